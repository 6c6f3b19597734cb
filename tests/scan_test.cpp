// The scanner's working part: the size and repeated-data tests with their report lines, the
// walk, the rescue with its swap under injected failures, the korvel command, and the command
// line. Sizes, attributes and failures come through the scanner's service table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#endif

#include "front.h"
#include "scan.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Injected failures: the n-th call (from 1) of a service fails; 0 never.
struct injection {
	// Each limit is compared with its own call counter further down. Counters start at 0 and are
	// raised before the comparison, so a limit of 0 can never match.
	int move_fails_at = 0;
	int delete_fails_at = 0;
	int flush_fails_at = 0;
	int flush_dir_fails_at = 0;
	int set_attr_fails_at = 0;
	// These count calls even when no failure is set, so a limit refers to a position in the whole
	// sequence since inj was last replaced. Start a new sequence by assigning a fresh injection,
	// not by changing a limit alone.
	int moves = 0, deletes = 0, flushes = 0, flush_dirs = 0, set_attrs = 0;
	bool compression_fails = false;
	bool fake_size = false;  // answer every on-disk size query with the three values below
	DWORD size_low = 0, size_high = 0, size_error = NO_ERROR;
	std::vector<std::string> compressed_names;  // names that list with the compressed attribute
	// Raised by fake_find_first for every attempt to open a listing, so 0 proves that no directory
	// was walked.
	int listings = 0;
	std::string payload;
	std::vector<korvel_command> commands;
};

// Global because the service table holds plain function pointers, which leave the fakes no other
// way to reach their settings. SetUp replaces it as a whole, so nothing carries over from one test
// to the next.
injection inj;

// Matches exactly one call: with fails_at 2 the first call passes, the second fails and the third
// passes again. The swap tests depend on this, since a rollback rename has to work after the
// failed one.
bool hit(int &count, int fails_at)
{
	return ++count == fails_at;
}

// The untyped pointer is what FindFirstFileExA fills, and here it is taken as WIN32_FIND_DATAA.
// The match is on the bare name, so "p" marks a file of that name in whatever directory it is
// listed, but not "p.rsq".
void mark_compressed(LPVOID data)
{
	WIN32_FIND_DATAA *fd = (WIN32_FIND_DATAA *)data;
	for (const std::string &n : inj.compressed_names)
		if (n == fd->cFileName)
			fd->dwFileAttributes |= FILE_ATTRIBUTE_COMPRESSED;
}

// The first entry of a listing comes back from this call and not from FindNextFileA, so it has to
// be marked here too or a compressed file listed first would be missed. The call is counted before
// it is forwarded, so a failed open counts as well.
HANDLE WINAPI fake_find_first(LPCSTR name, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                              LPVOID filter, DWORD extra)
{
	inj.listings++;
	HANDLE h = scan_sys_default.FindFirstFileExA(name, level, data, op, filter, extra);
	if (h != INVALID_HANDLE_VALUE)
		mark_compressed(data);
	return h;
}

BOOL WINAPI fake_find_next(HANDLE h, LPWIN32_FIND_DATAA data)
{
	BOOL ok = scan_sys_default.FindNextFileA(h, data);
	if (ok)
		mark_compressed(data);
	return ok;
}

DWORD WINAPI fake_size(LPCSTR path, LPDWORD high)
{
	if (!inj.fake_size)
		return scan_sys_default.GetCompressedFileSizeA(path, high);
	*high = inj.size_high;
	// Set even when it is NO_ERROR. A low word of 0xFFFFFFFF is both a valid size and the failure
	// value, and the last error is what tells them apart; a stale error from an earlier call would
	// turn a size into a failure.
	SetLastError(inj.size_error);
	return inj.size_low;
}

BOOL WINAPI fake_move(LPCSTR from, LPCSTR to, DWORD flags)
{
	if (hit(inj.moves, inj.move_fails_at)) {
		SetLastError(ERROR_ACCESS_DENIED);
		return FALSE;
	}
	return scan_sys_default.MoveFileExA(from, to, flags);
}

BOOL WINAPI fake_delete(LPCSTR path)
{
	if (hit(inj.deletes, inj.delete_fails_at)) {
		SetLastError(ERROR_ACCESS_DENIED);
		return FALSE;
	}
	return scan_sys_default.DeleteFileA(path);
}

BOOL WINAPI fake_set_attributes(LPCSTR path, DWORD attributes)
{
	if (hit(inj.set_attrs, inj.set_attr_fails_at)) {
		SetLastError(ERROR_ACCESS_DENIED);
		return FALSE;
	}
	return scan_sys_default.SetFileAttributesA(path, attributes);
}

BOOL WINAPI fake_flush(HANDLE h)
{
	if (hit(inj.flushes, inj.flush_fails_at)) {
		SetLastError(ERROR_IO_DEVICE);
		return FALSE;
	}
	return scan_sys_default.FlushFileBuffers(h);
}

BOOL fake_flush_directory(const char *dir)
{
	if (hit(inj.flush_dirs, inj.flush_dir_fails_at))
		return FALSE;
	return scan_sys_default.flush_directory(dir);
}

BOOL WINAPI fake_ioctl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD returned, LPOVERLAPPED overlapped)
{
	// The control that sets compression is answered here and never reaches the file system, so the
	// outcome is the same on every test machine. Other control codes go through to the real
	// service.
	if (code == FSCTL_SET_COMPRESSION) {
		if (inj.compression_fails) {
			SetLastError(ERROR_INVALID_FUNCTION);
			return FALSE;
		}
		// Not every test file system knows compression; an uncompressed new file is the answer.
		if (returned)
			*returned = 0;
		return TRUE;
	}
	return scan_sys_default.DeviceIoControl(h, code, in, in_size, out, out_size, returned, overlapped);
}

// The command is laid out as korvel, -o, output file, so the third argument is the file to write.
// A shorter command gives an empty name instead of reading past the end of the vector.
std::string rescue_target(const korvel_command &cmd)
{
	return cmd.argv.size() > 2 ? cmd.argv[2] : std::string();
}

// Runs in process in place of the tool: it keeps the command for later checks, writes the payload
// over the rescue file and reports success. What the rescue then does with the copy is therefore
// decided by inj.payload alone.
int fake_korvel(const korvel_command &cmd)
{
	inj.commands.push_back(cmd);
	std::ofstream(rescue_target(cmd), std::ios::binary) << inj.payload;
	return 0;
}

bool not_a_terminal(void)
{
	return false;
}

bool a_terminal(void)
{
	return true;
}


void write_file(const fs::path &p, const std::string &bytes)
{
	std::ofstream(p, std::ios::binary) << bytes;
}

// size bytes that never repeat over a tail, the last tail_len of them set to tail_byte.
std::string content(size_t size, size_t tail_len = 0, char tail_byte = 0)
{
	std::string s(size, '\0');
	// The values run from 1 to 251 and come round again after 251 bytes, since 7 and 251 have no
	// common factor. Neighbours always differ and no byte is zero, so a run of equal bytes can
	// only come from the tail set below.
	for (size_t i = 0; i < size; i++)
		s[i] = (char)(1 + (i * 7) % 251);
	// The min keeps the unsigned start from wrapping when the tail is longer than the content; the
	// whole string is then filled with tail_byte.
	for (size_t i = size - std::min(size, tail_len); i < size; i++)
		s[i] = tail_byte;
	return s;
}

// Gives each test an empty directory as its current directory and a service table whose fakes pass
// calls on unless inj says otherwise. Tests can therefore use bare names such as "f" and compare
// reports literally.
class ScanTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Counts the fixtures set up in this process. Together with the process id it keeps
		// directories apart, both between tests and between test programs running at once.
		static int serial;
		dir = fs::temp_directory_path() / ("scan_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
		fs::remove_all(dir);
		fs::create_directories(dir);
		saved_cwd = fs::current_path();
		fs::current_path(dir);
		inj = injection();
		// Start from the real services and then replace single entries, so entries not named below
		// keep working. The fakes forward to scan_sys_default and not to scan_sys, where they
		// would find themselves and recurse. run_korvel stays real here, so a test that reaches
		// the rescue sets its own.
		scan_sys = scan_sys_default;
		scan_sys.FindFirstFileExA = fake_find_first;
		scan_sys.FindNextFileA = fake_find_next;
		scan_sys.GetCompressedFileSizeA = fake_size;
		scan_sys.MoveFileExA = fake_move;
		scan_sys.DeleteFileA = fake_delete;
		scan_sys.SetFileAttributesA = fake_set_attributes;
		scan_sys.FlushFileBuffers = fake_flush;
		scan_sys.flush_directory = fake_flush_directory;
		scan_sys.DeviceIoControl = fake_ioctl;
		// Fixed to no terminal so that the expected console text does not depend on how the tests
		// were started. Tests of the progress line switch to a_terminal themselves.
		scan_sys.stdout_is_terminal = not_a_terminal;
		log = fopen("log.txt", "w");
		ASSERT_TRUE(log);
	}
	void TearDown() override
	{
		// close_log has already closed the file in many tests and left a null pointer, so this
		// closes it just for the others.
		if (log)
			fclose(log);
		scan_sys = scan_sys_default;
		// Step out of the test directory before deleting it, as Windows refuses to remove a
		// directory that is the current one of a process.
		fs::current_path(saved_cwd);
		std::error_code ec;
		// Some tests leave read-only files behind, which can block their deletion, so the owner's
		// rights are added back first.
		for (auto &e : fs::recursive_directory_iterator(dir, ec))
			fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
		fs::remove_all(dir, ec);
	}
	// The log's text (read in text mode: line ends as "\n").
	std::string close_log()
	{
		// Closing flushes what the scanner wrote, so the text read below is complete. The log
		// cannot be written afterwards, which makes this the last step of a test unless it opens a
		// new one.
		fclose(log);
		log = nullptr;
		std::ifstream f("log.txt");
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}
	// Splits the size into the two words the service returns: 4 GiB + 12288 becomes high 1 and low
	// 0x3000. The answer then holds for any path until inj is replaced.
	void disk_size(uint64_t bytes, DWORD error = NO_ERROR)
	{
		inj.fake_size = true;
		inj.size_low = (DWORD)bytes;
		inj.size_high = (DWORD)(bytes >> 32);
		inj.size_error = error;
	}
	// The full path the rescue sees for name in the test directory.
	std::string full(const std::string &name)
	{
		// On success the service returns the length without the terminating zero, which is just
		// what the string constructor needs.
		char buf[MAX_PATH];
		DWORD n = GetFullPathNameA(name.c_str(), sizeof(buf), buf, nullptr);
		return std::string(buf, n);
	}
	fs::path dir;
	fs::path saved_cwd;
	FILE *log = nullptr;
};

// ---- the size and repeated-data tests, and the report line ----

struct check_case {
	const char *name;
	std::string bytes;   // the file as it is on disk
	// Passed to check_file on its own and not taken from bytes, so a row can list 10000 for a file
	// that holds 9000, as when it shrank after the listing.
	uint64_t size;       // as listed
	uint64_t on_disk;
	uint32_t flags;
	const char *report;  // expected log text after the path line; "" for no report
};

// Runs every row through check_file with one shared log and compares the text once at the end. A
// row that wrongly reports something, or wrongly stays silent, shows up as a difference in the
// whole text.
TEST_F(ScanTest, SizeAndTailTestsReportAsTheTableSays)
{
	// 12000 bytes are two full blocks of 4096 and a tail of 12000 - 8192 = 3808, so the 0xDF bytes
	// begin exactly at the block boundary.
	std::string exact_12000 = content(12000, 3808, (char)0xDF);
	std::string exact_12000_continued = exact_12000;
	// Byte 8191 is the last one before the boundary. With it the run of 0xDF starts too early, and
	// exact mode then expects no report.
	exact_12000_continued[8191] = (char)0xDF;
	// The repeated bytes start at 12000 - 512 = 11488. That satisfies the normal comparison but
	// leaves most of the 3808 byte tail unrepeated, so the same file tells the two modes apart.
	std::string normal_12000 = content(12000, 512, 0x41);  // byte 11487 is no 0x41
	std::string shifted_12000 = normal_12000;
	shifted_12000[11488] = 0x42;  // the region's first byte: the repeat code would differ
	std::string exact_8192 = content(8192, 4096, (char)0xDF);
	const check_case cases[] = {
		{"larger, tail not repeated", content(10000), 10000, 12288, 0,
		 "# size=000002710 compressed=000003000 status=[Larger than normal]\n"},
		{"larger, tail of 0x41", content(10000, 512, 0x41), 10000, 12288, 0,
		 "# size=000002710 compressed=000003000 status=[Repeated data and Larger than normal] repcode=41 \n"},
		{"larger, tail of zeros is no repeated data", content(10000, 512, 0), 10000, 12288, 0,
		 "# size=000002710 compressed=000003000 status=[Larger than normal]\n"},
		{"tail 904 of a normal size is good", content(5000, 512, 0x41), 5000, 4096, 0, ""},
		{"tail 3072 of a normal size is good", content(7168, 512, 0x41), 7168, 4096, 0, ""},
		{"tail 3073 is tested at a normal size", content(7169, 512, 0x41), 7169, 4096, 0,
		 "# size=000001C01 compressed=000001000 status=[Repeated data] repcode=41 \n"},
		{"high word 0, low word in eight digits", content(0x12AB), 0x12AB, 0x2000, 0,
		 "# size=0000012AB compressed=000002000 status=[Larger than normal]\n"},
		{"exact: last 3808 bytes all 0xDF", exact_12000, 12000, 8192, SCAN_EXACT,
		 "# size=000002EE0 compressed=000002000 status=[Repeated data] repcode=DF \n"},
		{"exact: byte before the tail is 0xDF", exact_12000_continued, 12000, 8192, SCAN_EXACT, ""},
		{"exact: tail of 0x41 is not the marker", normal_12000, 12000, 8192, SCAN_EXACT, ""},
		{"normal: bytes 11488 to 11999", normal_12000, 12000, 8192, 0,
		 "# size=000002EE0 compressed=000002000 status=[Repeated data] repcode=41 \n"},
		{"normal: region starts at 11488", shifted_12000, 12000, 8192, 0, ""},
		{"exact: 8192 bytes larger, last 4096 tested", exact_8192, 8192, 12288, SCAN_EXACT,
		 "# size=000002000 compressed=000003000 status=[Repeated data and Larger than normal] repcode=DF \n"},
		{"exact and rescue: exact length, normal comparison", content(12000, 3808, 0x41), 12000, 8192,
		 SCAN_EXACT | SCAN_RESCUE,
		 "# size=000002EE0 compressed=000002000 status=[Repeated data] repcode=41 \n"},
		{"exact and rescue: 512 bytes are not enough", content(12000, 512, 0x41), 12000, 8192,
		 SCAN_EXACT | SCAN_RESCUE, ""},
		{"empty file with blocks on disk: region of length 0", std::string(), 0, 4096, 0,
		 "# size=000000000 compressed=000001000 status=[Larger than normal]\n"},
		{"empty file, exact mode", std::string(), 0, 4096, SCAN_EXACT,
		 "# size=000000000 compressed=000001000 status=[Larger than normal]\n"},
		{"file shrank since it was listed", content(9000, 512, 0x41), 10000, 12288, 0,
		 "# size=000002710 compressed=000003000 status=[Larger than normal]\n"},
		{"file shrank, exact mode", content(9000, 4096, (char)0xDF), 10000, 12288, SCAN_EXACT,
		 "# size=000002710 compressed=000003000 status=[Larger than normal]\n"},
	};
	std::string expected;
	for (const check_case &c : cases) {
		SCOPED_TRACE(c.name);
		write_file("f", c.bytes);
		disk_size(c.on_disk);
		check_file("f", (DWORD)c.size, (DWORD)(c.size >> 32), log, c.flags, false);
		// The path line belongs to a report, so a row without one adds nothing to the expected
		// log, not even its name.
		if (*c.report)
			expected += std::string("f\n") + c.report;
	}
	EXPECT_EQ(close_log(), expected);
}

// On a terminal the newline ends the progress line. Off a terminal there is none, so the file's
// path comes first on a line of its own; a file without report lines is not named.
TEST_F(ScanTest, ConsoleGetsTheReportAfterANewline)
{
	write_file("f", content(10000, 512, 0x41));
	write_file("good", content(12288));
	disk_size(12288);
	const std::string report =
		"\n# size=000002710 compressed=000003000 status=[Repeated data and Larger than normal] repcode=41 \n\n";
	testing::internal::CaptureStdout();
	EXPECT_EQ(check_file("good", 12288, 0, log, 0, true), 0);
	// The result combines both findings: 3 is repeated data and larger than normal, 2 in a later
	// test is larger alone, 0 is a good file and -1 a failed size query.
	EXPECT_EQ(check_file("f", 10000, 0, log, 0, false), 3);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "f\n" + report);
	scan_sys.stdout_is_terminal = a_terminal;
	testing::internal::CaptureStdout();
	EXPECT_EQ(check_file("f", 10000, 0, log, 0, false), 3);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), report);
}

TEST_F(ScanTest, SizesAbove4GiBUseBothWords)
{
	// A sparse file of 4 GiB + 10000 bytes whose last 512 bytes repeat.
	uint64_t size = (1ull << 32) + 10000;
	{
		std::ofstream f("big", std::ios::binary);
		// Seeking past the end before writing leaves a hole, so on a file system with sparse files
		// just the last 512 bytes take up space.
		f.seekp((std::streamoff)(size - 512));
		f << std::string(512, 'A');
	}
	ASSERT_EQ(fs::file_size("big"), size);
	disk_size((1ull << 32) + 12288);
	// The cast keeps the low 32 bits, 10000, and the high word 1 is passed beside it. A scanner
	// that dropped the high word would read at offset 9488 of the hole, find zeros and not report
	// repeated data.
	EXPECT_EQ(check_file("big", (DWORD)size, 1, log, 0, false), 3);
	// A low word of 2 GiB or more is no negative size.
	write_file("f", content(10000));
	disk_size(0x80003000ull);
	// The file really holds 10000 bytes, so the tail of the listed size lies past its end and only
	// the size test has something to report, hence 2. Taken as signed, 0x80003000 would be
	// negative and the comparison would go wrong.
	EXPECT_EQ(check_file("f", 0x80002710u, 0, log, SCAN_EXACT, false), 2);
	EXPECT_EQ(close_log(),
	          "big\n# size=100002710 compressed=100003000 status=[Repeated data and Larger than normal] repcode=41 \n"
	          "f\n# size=080002710 compressed=080003000 status=[Larger than normal]\n");
}

TEST_F(ScanTest, OnDiskSizeOfAllOnesLowWordFailsOnlyWithAnError)
{
	write_file("f", content(4096));
	// 4 GiB - 1 bytes on disk is a size: its tail 4095 is tested and found good.
	disk_size(0xFFFFFFFFull);
	EXPECT_EQ(check_file("f", 0xFFFFFFFFu, 0, log, 0, false), 0);
	// The same low word as before, now with an error set, is a failed query: the result is -1 and
	// the log gets a single line in place of a report.
	disk_size(0xFFFFFFFFull, ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(check_file("f", 10000, 0, log, 0, false), -1);
	EXPECT_EQ(close_log(), "# GetCFS failed: f\n");
}

TEST_F(ScanTest, UnreadableFileGivesOpenErrThenItsSizeReport)
{
	disk_size(12288);
	// The size query is faked and succeeds although the file does not exist. The failed open is
	// logged when the tail is tested, before the report, and does not hold back the size finding.
	check_file("missing", 10000, 0, log, 0, false);
	EXPECT_EQ(close_log(), "# OpenErr: missing\nmissing\n# size=000002710 compressed=000003000 status=[Larger than normal]\n");
}

TEST_F(ScanTest, RepeatedTailLeavesTheRepeatCode)
{
	write_file("f", content(1000, 100, 0x41));
	int code = -1;
	// The arguments are offset 900 and length 100, exactly the repeated bytes of a 1000 byte file.
	// Starting at 899 takes in one ordinary byte, and a length of 101 ends at 1001, past the end;
	// both give 0.
	EXPECT_EQ(check_repeated_tail("f", 900, 100, &code, log, 0), 1);
	EXPECT_EQ(code, 0x41);
	EXPECT_EQ(check_repeated_tail("f", 899, 101, &code, log, 0), 0);
	EXPECT_EQ(check_repeated_tail("f", 900, 101, &code, log, 0), 0);  // past the end
	EXPECT_EQ(check_repeated_tail("f", 1000, 0, &code, log, SCAN_EXACT), 0);
}

// ---- the walk ----

TEST_F(ScanTest, WalkExaminesCompressedFilesAndReportsCompressedDirectories)
{
	fs::create_directories("root/zipped/deep");
	write_file("root/a.doc", content(10000, 512, 0x41));
	// The same damage as a.doc but without the compressed attribute, so its absence from the log
	// shows that the walk skipped it and not that its contents were good.
	write_file("root/plain.doc", content(10000, 512, 0x41));
	write_file("root/zipped/deep/b.doc", content(10000, 512, 0x41));
	// "deep" is left unmarked on purpose: b.doc must still be found, which shows that the walk
	// goes down into directories whatever their own attribute is.
	inj.compressed_names = {"a.doc", "zipped", "b.doc"};
	disk_size(12288);
	std::string sep(1, SCAN_PATH_SEPARATOR);
	testing::internal::CaptureStdout();
	scan_directory("root", log, SCAN_REPORT_DIRS);
	std::string out = testing::internal::GetCapturedStdout();
	std::string text = close_log();
	std::string line = "# size=000002710 compressed=000003000 status=[Repeated data and Larger than normal] repcode=41 \n";
	std::string zipped = "root" + sep + "zipped";
	EXPECT_NE(text.find("root" + sep + "a.doc\n" + line), std::string::npos) << text;
	EXPECT_NE(text.find("# Info: Compression directory: " + zipped + "\n"), std::string::npos) << text;
	EXPECT_NE(text.find(zipped + sep + "deep" + sep + "b.doc\n" + line), std::string::npos) << text;
	EXPECT_EQ(text.find("plain.doc"), std::string::npos) << text;
	EXPECT_NE(out.find("\n# Info: Compression directory: " + zipped + "\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Scanning"), std::string::npos) << "progress off a terminal: " << out;
	// Without the progress line each reported file is named on a line of its own before its
	// report; the good one is not named at all.
	EXPECT_NE(out.find("root" + sep + "a.doc\n\n" + line), std::string::npos) << out;
	EXPECT_NE(out.find(zipped + sep + "deep" + sep + "b.doc\n\n" + line), std::string::npos) << out;
}

TEST_F(ScanTest, WalkWithAllExaminesEveryFileAndKeepsOneSeparator)
{
	fs::create_directories("root");
	write_file("root/plain.doc", content(10000, 512, 0x41));
	disk_size(12288);
	// The root already ends in a separator. The expected path below has just that one, so the walk
	// must not add a second before the file name.
	std::string root = (dir / "root").string() + SCAN_PATH_SEPARATOR;
	scan_directory(root.c_str(), log, SCAN_ALL);
	scan_directory("no such directory", log, SCAN_ALL);
	EXPECT_EQ(close_log(), root + "plain.doc\n# size=000002710 compressed=000003000 "
	                              "status=[Repeated data and Larger than normal] repcode=41 \n");
}

TEST_F(ScanTest, UncompressedFileFoundWithAllIsNeverRescued)
{
	write_file("f", content(10000, 512, 0x41));
	disk_size(12288);
	scan_sys.run_korvel = fake_korvel;
	// The last argument tells check_file that the file is not compressed. The damage is still
	// reported, as the result 3 shows, but no command is started even though rescue and swap are
	// both asked for.
	EXPECT_EQ(check_file("f", 10000, 0, log, SCAN_ALL | SCAN_RESCUE | SCAN_SWAP, false), 3);
	EXPECT_TRUE(inj.commands.empty());
	EXPECT_FALSE(fs::exists("f.rsq"));
}

TEST_F(ScanTest, ProgressLineOnATerminal)
{
	scan_sys.stdout_is_terminal = a_terminal;
	testing::internal::CaptureStdout();
	show_progress("C:\\a");
	show_progress(std::string(100, 'x').c_str());
	// The path gets a field of 69 characters: the 4 of "C:\a" are filled up with 65 spaces and 100
	// are cut to 69. With "Scanning " and the closing space a line takes 79 columns, so it does
	// not wrap at 80 and the carriage return goes back to its start, where the next path
	// overwrites the old one.
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "Scanning C:\\a" + std::string(69 - 4, ' ') + " \r" + "Scanning " + std::string(69, 'x') + " \r");
}

// ---- comparison and the rescue file ----

TEST_F(ScanTest, CompareFilesByLengthAndContents)
{
	std::string big = content(200000);
	std::string other = big;
	other[150000] ^= 1;  // in the third 64 KiB block
	write_file("a", big);
	write_file("same", big);
	write_file("other", other);
	write_file("short", big.substr(0, 199999));
	write_file("empty", "");
	write_file("empty2", "");
	EXPECT_EQ(compare_files("a", "same"), 0);
	EXPECT_EQ(compare_files("a", "other"), 1);
	// A different length gives -1, the same as a file that cannot be opened, while 1 is kept for
	// equal lengths with different contents. The rescue tests show why this matters: a short copy
	// is thrown away, not kept.
	EXPECT_EQ(compare_files("a", "short"), -1);
	EXPECT_EQ(compare_files("empty", "empty2"), 0);
	EXPECT_EQ(compare_files("a", "missing"), -1);
	EXPECT_EQ(compare_files("missing", "a"), -1);
}

TEST_F(ScanTest, RescueFileIsCreatedEmptyAndRemovedWhenCompressionStaysOn)
{
	EXPECT_EQ(create_rescue_file("r.rsq", false), 0);
	EXPECT_EQ(fs::file_size("r.rsq"), 0u);
	write_file("r.rsq", "old");
	EXPECT_EQ(create_rescue_file("r.rsq", false), -1);  // an existing one blocks without force
	EXPECT_EQ(file_text("r.rsq"), "old");
	EXPECT_EQ(create_rescue_file("r.rsq", true), 0);
	EXPECT_EQ(fs::file_size("r.rsq"), 0u);
	fs::remove("r.rsq");
	inj.compression_fails = true;
	// If compression cannot be switched off, creation fails and the new file is removed again, so
	// a failed attempt does not leave an empty file that would block the next one.
	EXPECT_EQ(create_rescue_file("r.rsq", false), -1);
	EXPECT_FALSE(fs::exists("r.rsq"));
}

#ifndef _WIN32
// A link planted under the rescue name must not let -f truncate whatever it points at.
TEST_F(ScanTest, ForcedRescueFileReplacesAPlantedLinkNotItsTarget)
{
	write_file("precious", "keep me");
	fs::create_symlink("precious", "r.rsq");
	// Opening the name for truncation would follow the link and empty "precious". The name has to
	// be deleted first and created anew, which leaves a regular file in place of the link.
	EXPECT_EQ(create_rescue_file("r.rsq", true), 0);
	EXPECT_EQ(file_text("precious"), "keep me");
	EXPECT_FALSE(fs::is_symlink("r.rsq"));
	EXPECT_EQ(fs::file_size("r.rsq"), 0u);
}

// Wine's file system answers the control as a volume without compression does, so this runs on
// POSIX only.
TEST_F(ScanTest, RescueFileTurnsCompressionOffThroughTheRealService)
{
	// Where the file system has no compression flag the new file is uncompressed: success.
	scan_sys.DeviceIoControl = scan_sys_default.DeviceIoControl;
	EXPECT_EQ(create_rescue_file("r.rsq", false), 0);
	EXPECT_TRUE(fs::exists("r.rsq"));
}
#endif

// ---- rescue and swap ----

class RescueTest : public ScanTest {
protected:
	void SetUp() override
	{
		// The base has to run first: it replaces inj and the service table, so a payload or a
		// run_korvel set before it would be lost.
		ScanTest::SetUp();
		original = content(10000, 512, 0x41);
		rescued = content(10000, 0, 0);
		// The payload now differs from the original in its first byte as well as in its last 512,
		// while the length stays 10000. That makes it a usable copy that is neither identical nor
		// short.
		rescued[0] = 'R';
		write_file("p", original);
		inj.payload = rescued;
		scan_sys.run_korvel = fake_korvel;
		disk_size(12288);
	}
	// Runs the rescue through check_file and returns the rescue lines of the report.
	std::string rescue(uint32_t flags)
	{
		// Goes through check_file, so the size report comes first in the log. It is checked here
		// and cut off, and a caller compares just what the rescue added. The log is closed
		// afterwards, so a second call needs a newly opened one.
		check_file("p", 10000, 0, log, SCAN_RESCUE | flags, true);
		std::string text = close_log();
		std::string head = "p\n# size=000002710 compressed=000003000 status=[Repeated data and Larger than normal] repcode=41 \n";
		EXPECT_EQ(text.substr(0, head.size()), head);
		return text.size() > head.size() ? text.substr(head.size()) : std::string();
	}
	// Names what a file holds, so that a failure does not print 10000 bytes.
	std::string holds(const fs::path &p)
	{
		if (!fs::exists(p))
			return "nothing";
		std::string b = file_text(p);
		return b == original ? "original" : b == rescued ? "rescued" : "other " + std::to_string(b.size());
	}
	std::string original, rescued;
};

TEST_F(RescueTest, KeptCopyLinesByFlags)
{
	// Without swap the copy stays beside the original. With swap the original becomes p.bak and
	// the copy takes its name, and without a backup p.bak is deleted again, which is why that
	// row's report has no rename line.
	struct {
		uint32_t flags;
		const char *lines;
		bool rsq, bak;
		bool p_is_rescued;
	} cases[] = {
		{0, "# create p.rsq\n", true, false, false},
		{SCAN_SWAP, "# rename original file to p.bak\n# recover p\n", false, true, true},
		{SCAN_SWAP | SCAN_NO_BACKUP, "# recover p\n", false, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		std::error_code ec;
		fs::remove("p.rsq", ec);
		fs::remove("p.bak", ec);
		write_file("p", original);
		log = fopen("log.txt", "w");
		EXPECT_EQ(rescue(c.flags), c.lines);
		EXPECT_EQ(fs::exists("p.rsq"), c.rsq);
		EXPECT_EQ(fs::exists("p.bak"), c.bak);
		EXPECT_EQ(holds("p"), c.p_is_rescued ? "rescued" : "original");
		if (c.rsq) {
			EXPECT_EQ(holds("p.rsq"), "rescued");
		}
		if (c.bak) {
			EXPECT_EQ(holds("p.bak"), "original");
		}
	}
	ASSERT_EQ(inj.commands.size(), 3u);
}

TEST_F(RescueTest, IdenticalOrUnusableCopyIsRemovedWithoutRescueLines)
{
	// Three copies that must not be kept: one equal to the damaged file, one of the wrong length
	// and an empty one. Each gives 0, which is neither a kept copy (1) nor a failure (-1).
	for (const std::string &payload : {original, std::string("short"), std::string()}) {
		inj.payload = payload;
		EXPECT_EQ(rescue_file("p", SCAN_SWAP), 0);
		EXPECT_FALSE(fs::exists("p.rsq"));
		EXPECT_EQ(holds("p"), "original");
	}
	EXPECT_EQ(rescue(SCAN_SWAP), "");
}

TEST_F(RescueTest, ExistingRescueOrBackupBlocksUnlessForced)
{
	write_file("p.rsq", "earlier");
	testing::internal::CaptureStdout();
	EXPECT_EQ(rescue_file("p", 0), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "# Failed to create " + full("p") + ".rsq");
	EXPECT_EQ(file_text("p.rsq"), "earlier");
	// The existing rescue file stops the attempt before korvel is started, so the earlier copy
	// cannot be overwritten.
	EXPECT_TRUE(inj.commands.empty());
	EXPECT_EQ(rescue_file("p", SCAN_FORCE), 1);
	EXPECT_EQ(holds("p.rsq"), "rescued");

	fs::remove("p.rsq");
	write_file("p.bak", "older backup");
	// With swap an existing backup blocks too. No rescue file may be left behind, and both the
	// original and the older backup stay as they were.
	EXPECT_EQ(rescue_file("p", SCAN_SWAP), -1);
	EXPECT_FALSE(fs::exists("p.rsq"));
	EXPECT_EQ(holds("p"), "original");
	EXPECT_EQ(file_text("p.bak"), "older backup");
	rescue_report report;
	EXPECT_EQ(rescue_file("p", SCAN_SWAP | SCAN_FORCE, &report), 1);
	EXPECT_EQ(report, RESCUE_REPORT_RENAME_RECOVER);
	EXPECT_EQ(holds("p"), "rescued");
	EXPECT_EQ(holds("p.bak"), "original");
}

TEST_F(RescueTest, FailedCreationReportsTheFileWithoutRescueLines)
{
	write_file("p.rsq", "earlier");
	testing::internal::CaptureStdout();
	std::string lines = rescue(SCAN_SWAP);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(lines, "");
	// The search with rfind at position 0 tests for a prefix. The path line has to come out before
	// the rescue prints its message, and the message has no line end of its own, so the newline
	// before the size report ends it.
	EXPECT_EQ(out.rfind("p\n# Failed to create " + full("p") + ".rsq\n# size=", 0), 0u) << out;
}

TEST_F(RescueTest, ReadOnlyBackupGoesOnlyWithForce)
{
	// Taking away the write bits is what makes the file show the read-only attribute.
	fs::permissions("p", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
	                fs::perm_options::remove);
	rescue_report report;
	EXPECT_EQ(rescue_file("p", SCAN_SWAP | SCAN_NO_BACKUP, &report), 1);
	// The backup stays and the report says so.
	EXPECT_EQ(report, RESCUE_REPORT_RENAME_RECOVER);
	EXPECT_EQ(holds("p.bak"), "original");
	EXPECT_EQ(holds("p"), "rescued");
	EXPECT_NE(GetFileAttributesA("p") & FILE_ATTRIBUTE_READONLY, 0u);  // the original's attributes

	// The swapped file took over the read-only attribute, so it is cleared before the original is
	// written back and then set again. The backup of the first round is cleared and removed for
	// the same reason, as it would otherwise be in the way.
	SetFileAttributesA("p", FILE_ATTRIBUTE_NORMAL);
	write_file("p", original);
	SetFileAttributesA("p", FILE_ATTRIBUTE_READONLY);
	SetFileAttributesA("p.bak", FILE_ATTRIBUTE_NORMAL);
	fs::remove("p.bak");
	// With force the backup's attributes are reset before the delete, so the deletion now succeeds
	// and the report names just the recovery.
	EXPECT_EQ(rescue_file("p", SCAN_SWAP | SCAN_NO_BACKUP | SCAN_FORCE, &report), 1);
	EXPECT_EQ(report, RESCUE_REPORT_RECOVER);
	EXPECT_FALSE(fs::exists("p.bak"));
	EXPECT_EQ(holds("p"), "rescued");
}

// Every rename, delete and flush of a swap failing in turn: the original is never lost.
TEST_F(RescueTest, InjectedFailuresNeverLoseTheOriginal)
{
	struct step {
		const char *name;
		// A pointer to the member of injection that a row sets, so one loop can drive each kind of
		// failure. The second pair below is for rows where the clean-up after the first failure
		// has to fail as well.
		int injection::*fails_at;
		int at;
		// What rescue_file returns: -1 when no copy was kept, 1 when one was, including the rolled
		// back swap, where the copy stays as p.rsq.
		int result;
		rescue_report report;
		bool p_rescued, bak, rsq;  // what is on disk afterwards
		int injection::*also_fails_at = nullptr;
		int also_at = 0;
	};
	// With -f the first delete is the rescue name's removal before it is created.
	const step steps[] = {
		{"flush of the copy", &injection::flush_fails_at, 1, -1, RESCUE_REPORT_NONE, false, false, false},
		{"flush of the copy and its removal", &injection::flush_fails_at, 1, -1, RESCUE_REPORT_NONE, false, false, true,
		 &injection::delete_fails_at, 2},
		{"first rename", &injection::move_fails_at, 1, -1, RESCUE_REPORT_NONE, false, false, false},
		{"first rename and the copy's removal", &injection::move_fails_at, 1, -1, RESCUE_REPORT_NONE, false, false, true,
		 &injection::delete_fails_at, 2},
		{"second rename, rolled back", &injection::move_fails_at, 2, 1, RESCUE_REPORT_CREATE, false, false, true},
		{"directory flush", &injection::flush_dir_fails_at, 1, 1, RESCUE_REPORT_RENAME_RECOVER, true, true, false},
		{"attribute copy", &injection::set_attr_fails_at, 1, 1, RESCUE_REPORT_RENAME_RECOVER, true, true, false},
		{"backup attribute reset", &injection::set_attr_fails_at, 2, 1, RESCUE_REPORT_RENAME_RECOVER, true, true, false},
		{"backup delete", &injection::delete_fails_at, 2, 1, RESCUE_REPORT_RENAME_RECOVER, true, true, false},
		{"final directory flush", &injection::flush_dir_fails_at, 2, 1, RESCUE_REPORT_RECOVER, true, false, false},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.name);
		std::error_code ec;
		fs::remove("p.rsq", ec);
		fs::remove("p.bak", ec);
		write_file("p", original);
		// Counters have to start at 0 for each row, or the positions in the table would be off by
		// the calls of the rows before. As this also wipes what SetUp put in, the payload and the
		// faked size are set again.
		injection fresh;
		fresh.payload = rescued;
		fresh.fake_size = true;
		inj = fresh;
		inj.*(s.fails_at) = s.at;
		if (s.also_fails_at)
			inj.*(s.also_fails_at) = s.also_at;
		rescue_report report;
		// Swap, no backup and force together take the longest path. Renames: original to p.bak,
		// copy to p, then a rollback if needed. Deletes: old rescue name, then the backup, or the
		// copy after an early failure. Attributes: copied to the new file, then reset on the
		// backup. Directory flushes: one after the swap and one after the backup is gone.
		EXPECT_EQ(rescue_file("p", SCAN_SWAP | SCAN_NO_BACKUP | SCAN_FORCE, &report), s.result);
		EXPECT_EQ(report, s.report);
		EXPECT_EQ(holds("p"), s.p_rescued ? "rescued" : "original");
		EXPECT_EQ(fs::exists("p.bak"), s.bak);
		if (s.bak) {
			EXPECT_EQ(holds("p.bak"), "original");
		}
		EXPECT_EQ(fs::exists("p.rsq"), s.rsq);
		if (s.rsq) {
			EXPECT_EQ(holds("p.rsq"), "rescued");
		}
	}
}

// Unlike fake_move this keeps failing from the second call on, so the rename that should put the
// original back fails as well.
BOOL WINAPI move_fails_from_second(LPCSTR from, LPCSTR to, DWORD flags)
{
	if (++inj.moves >= 2) {
		SetLastError(ERROR_ACCESS_DENIED);
		return FALSE;
	}
	return scan_sys_default.MoveFileExA(from, to, flags);
}

TEST_F(RescueTest, FailedRollbackLeavesTheOriginalUnderBak)
{
	// The second rename and the rollback after it both fail.
	scan_sys.MoveFileExA = move_fails_from_second;
	// The log has both lines because both files remain: the original under p.bak and the copy
	// under p.rsq, while the name p itself is gone. The report tells the user where each one is.
	EXPECT_EQ(rescue(SCAN_SWAP), "# rename original file to p.bak\n# create p.rsq\n");
	EXPECT_FALSE(fs::exists("p"));
	EXPECT_EQ(holds("p.bak"), "original");
	EXPECT_EQ(holds("p.rsq"), "rescued");
}

// ---- the korvel command ----

TEST_F(ScanTest, WindowsCommandLineAsTheToolReadsIt)
{
	std::string line;
	ASSERT_TRUE(korvel_command_line("D:\\data\\a.doc", "D:\\data\\a.doc.rsq", line));
	// The drive letter becomes the device argument, and the rest of the path is passed with
	// forward slashes as the path inside the volume. The output file keeps its Windows form.
	EXPECT_EQ(line, "korvel -o \"D:\\data\\a.doc.rsq\" \\\\.\\D: \"/data/a.doc\"");
	ASSERT_TRUE(korvel_command_line("c:\\100%\\%PATH% & x.doc", "c:\\100%\\%PATH% & x.doc.rsq", line));
	// Percent signs and the ampersand come through unchanged. No command interpreter reads this
	// line, so escaping them would give korvel a wrong name.
	EXPECT_EQ(line, "korvel -o \"c:\\100%\\%PATH% & x.doc.rsq\" \\\\.\\c: \"/100%/%PATH% & x.doc\"");
	// A share or a POSIX path has no drive letter, so no device can be named and no command line
	// is built.
	EXPECT_FALSE(korvel_command_line("\\\\server\\share\\a.doc", "\\\\server\\share\\a.doc.rsq", line));
	EXPECT_FALSE(korvel_command_line("/data/a.doc", "/data/a.doc.rsq", line));
}

// The stand-in korvel, started as the real one would be, records what it was given.
TEST_F(RescueTest, RescueStartsKorvelByItsBareNameWithoutAShell)
{
	// Puts the real starter back in place of fake_korvel, so this test covers the search for the
	// program and the passing of its arguments.
	scan_sys.run_korvel = scan_sys_default.run_korvel;
	std::string exe = std::string("korvel") + (SCAN_PATH_SEPARATOR == '\\' ? ".exe" : "");
	fs::copy_file(FAKE_KORVEL_PATH, exe);
	// A shell would expand or split several parts of this name. The recorded arguments below must
	// show it unchanged and in one piece.
	std::string name = "100% $(x) `y` & z.doc";
	write_file(name, original);
	write_file("korvel-payload", rescued);
#ifndef _WIN32
	// Maps the test directory to an image path, so the rescue names that image as the volume and
	// the file as a path from its root, "/" and the name. The image need not exist, as the test
	// program just records the argument.
	ASSERT_TRUE(posix_win32_register_mount(dir.string().c_str(), "/images/vol.img"));
#endif
	rescue_report report;
	EXPECT_EQ(rescue_file(name.c_str(), SCAN_SWAP, &report), 1);
	EXPECT_EQ(report, RESCUE_REPORT_RENAME_RECOVER);
	EXPECT_EQ(holds(name), "rescued");
	EXPECT_EQ(holds(name + ".bak"), "original");
	std::string p = full(name);
	std::string args = file_text("korvel-args.txt");
#ifdef _WIN32
	// Drops the two characters of the drive, "C:", so what is left starts at the root of the
	// volume; its separators are then turned round as the rescue does it.
	std::string q = p.substr(2);
	for (char &c : q)
		if (c == '\\')
			c = '/';
	EXPECT_EQ(args, "cmdline=korvel -o \"" + p + ".rsq\" \\\\.\\" + p[0] + ": \"" + q + "\"\n" +
	                "arg=korvel\narg=-o\narg=" + p + ".rsq\narg=\\\\.\\" + p[0] + ":\narg=" + q + "\n");
#else
	posix_win32_scan_unregister_all();
	EXPECT_EQ(args, "arg=korvel\narg=-o\narg=" + p + ".rsq\narg=/images/vol.img\narg=/" + name + "\n");
#endif
}

#ifdef _WIN32
// The current directory reached through a form without a drive letter at its start.
DWORD WINAPI full_path_without_drive(LPCSTR, DWORD size, LPSTR buf, LPSTR *)
{
	std::string net = "\\\\?\\" + (fs::current_path() / "p").string();
	// Keeps the contract of the real service: when the buffer is too small it returns the size
	// needed, which includes the terminating zero, and on success the length without it.
	if (size <= net.size())
		return (DWORD)net.size() + 1;
	strcpy(buf, net.c_str());
	return (DWORD)net.size();
}

TEST_F(ScanTest, PathWithoutADriveLetterRunsNothingAndRemovesTheRescueFile)
{
	write_file("p", content(10000, 512, 0x41));
	scan_sys.run_korvel = fake_korvel;
	scan_sys.GetFullPathNameA = full_path_without_drive;
	rescue_report report;
	// The rescue file is created before the missing drive letter stops the command, so it has to
	// be removed again. The result is 0, as for an unusable copy, and the original is not touched.
	EXPECT_EQ(rescue_file("p", SCAN_SWAP, &report), 0);
	EXPECT_EQ(report, RESCUE_REPORT_NONE);
	EXPECT_TRUE(inj.commands.empty());
	EXPECT_FALSE(fs::exists("p.rsq"));
	EXPECT_TRUE(fs::exists("p"));
}
#endif

// ---- the command line ----

class CommandLineTest : public RescueTest {
protected:
	// Calls the program's entry point with a name in front of the arguments, as a real start would
	// have it. Console output is captured and dropped, since these tests look at the log and the
	// files.
	int run(std::vector<std::string> args)
	{
		args.insert(args.begin(), "dashmire");
		std::vector<char *> argv;
		// The reference matters: argv keeps pointers into the strings of args, which must stay
		// alive and unmoved until the call returns. That is why the program name is inserted
		// before this loop.
		for (std::string &a : args)
			argv.push_back(a.data());
		// The array ends in a null pointer as the language promises for main, while the count
		// passed below leaves it out.
		argv.push_back(nullptr);
		testing::internal::CaptureStdout();
		int r = dashmire_main((int)args.size(), argv.data());
		testing::internal::GetCapturedStdout();
		return r;
	}
	std::string check_log()
	{
		// Reads the log the program creates for itself in the current directory, not the fixture's
		// log.txt.
		std::ifstream f(SCAN_LOG_NAME);
		return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	}
};

TEST_F(CommandLineTest, FlagsApplyToThePathsAfterThem)
{
	fs::create_directories("d");
	write_file("d/p", original);
	inj.compressed_names = {"p"};
	std::string line = "# size=000002710 compressed=000003000 status=[Repeated data and Larger than normal] repcode=41 \n";
	std::string p = std::string("d") + SCAN_PATH_SEPARATOR + "p";
	// The same directory is given before and after -r, so one run shows that an option acts just
	// on the paths that follow it.
	EXPECT_EQ(run({"d", "-r", "d"}), 0);
	// The first pass has no rescue; the second rescues; the repeated path is reported twice.
	EXPECT_EQ(check_log(), p + "\n" + line + p + "\n" + line + "# create " + p + ".rsq\n");
	EXPECT_EQ(inj.commands.size(), 1u);
	fs::remove("d/p.rsq");
	// A new run starts without the options of the last one and with a new log, so the text below
	// holds only this run's lines. The file is still the damaged original, as the run before kept
	// its copy beside it without swapping.
	EXPECT_EQ(run({"-s", "-r", "-n", "d"}), 0);
	EXPECT_EQ(check_log(), p + "\n" + line + "# recover " + p + "\n");
	EXPECT_EQ(holds("d/p"), "rescued");
}

TEST_F(CommandLineTest, LogIsCreatedWithoutPathsAndItsFailureScansNothing)
{
	EXPECT_EQ(run({"-a"}), 0);
	EXPECT_TRUE(fs::exists(SCAN_LOG_NAME));
	EXPECT_EQ(check_log(), "");
	fs::remove(SCAN_LOG_NAME);
	// A directory under the log's name makes its creation fail without any injected failure.
	fs::create_directory(SCAN_LOG_NAME);
	testing::internal::CaptureStderr();
	EXPECT_EQ(run({"-a", "."}), DASHMIRE_LOG_FAILED);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("Cannot create 00check.log : ", 0), 0u) << err;
	// The path "." was given but not listed: when the log cannot be created, the program ends
	// before it walks a directory.
	EXPECT_EQ(inj.listings, 0);
}

}  // namespace
