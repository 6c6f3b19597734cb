// Journal and hibernation checks: directly on restart pages written into the journal of a built
// volume, and through read-write mounts of built images, which must leave the image unchanged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/layout.h"
#include "ntfs/logfile.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

using ntfsbuild::Volume;

// The text must match in full, including its trailing newline, so the expected messages in the
// tables below end in \n just as the log calls write them.
bool logged(const TestLog &log, uint32_t level, const std::string &function, const std::string &text)
{
	for (const auto &r : log.records)
		if (r.level == level && r.function == function && r.text == text)
			return true;
	return false;
}

// Joins the records into one string for failure messages. Trace records that start with "Entering"
// are dropped, since rfind with position 0 tests the start of the text alone. A newline is added
// where a record has none, so that records never run together.
std::string dump(const TestLog &log)
{
	std::string s;
	for (const auto &r : log.records)
		if (r.level != LOG_LEVEL_TRACE || r.text.rfind("Entering", 0) != 0)
			s += r.function + ": " + r.text + (r.text.empty() || r.text.back() != '\n' ? "\n" : "");
	return s;
}

// 16u << 20 is 16 MiB, which keeps the images small, as many tests here build one per case. The
// kind selects how the builder fills the journal.
Volume small_volume(ntfsbuild::LogFileKind kind = ntfsbuild::LogFileKind::Clean)
{
	Volume v;
	v.geom.volume_size = 16u << 20;
	v.logfile = kind;
	return v;
}

// Low byte first, as NTFS stores its fields: 0x1234 at 510 puts 0x34 at 510 and 0x12 at 511. The
// wide parameter lets put32 and put64 pass their value on unmasked, and the casts cut it down.
void put16(std::vector<uint8_t> &p, size_t at, uint64_t v)
{
	p[at] = static_cast<uint8_t>(v);
	p[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &p, size_t at, uint64_t v)
{
	put16(p, at, v);
	put16(p, at + 2, v >> 16);
}

void put64(std::vector<uint8_t> &p, size_t at, uint64_t v)
{
	put32(p, at, v);
	put32(p, at + 4, v >> 32);
}

// What a restart page holds, as Windows writes one; the defaults make a valid clean page for a
// 256 KiB journal.
struct PageSpec {
	uint32_t magic = MAGIC_RSTR;
	uint32_t page_size = 4096;
	uint32_t log_page_size = 4096;
	bool protect = true;  // update sequence array of page_size / 512 + 1 entries at 0x1E
	uint16_t usn = 7;
	int64_t chkdsk_lsn = 0;
	uint16_t ra_ofs = 0x30;
	int64_t lsn = 100;
	uint16_t log_clients = 1;
	// 0xFFFF ends a client list, so a head of 0xFFFF means an empty list. By default no client is
	// free and client 0 is in use.
	uint16_t free_list = 0xFFFF;
	uint16_t in_use_list = 0;
	// The flag is what makes the default page clean, because client 0 is still on the in use list.
	uint16_t flags = RESTART_AREA_CLEAN;
	uint16_t ca_ofs = 0x40;
	// The length covers the client array offset plus one 0xA0 byte client record, 0xE0 in all. A
	// test that changes ca_ofs or log_clients must change this too, unless the mismatch is what it
	// tests.
	uint16_t ra_len = 0x40 + 0xA0;
	uint64_t file_size = 256 * 1024;
	std::vector<std::pair<uint16_t, uint16_t>> clients = {{0xFFFF, 0xFFFF}};  // prev, next
	// Changes to the bytes after the update sequence was applied (a torn sector, a field the
	// fixup must not see).
	std::function<void(std::vector<uint8_t> &)> after;
};

// Works in three steps whose order matters: the fields are filled in, then the update sequence is
// applied over them, then the after hook runs. Fields changed through the spec are therefore
// covered by a matching update sequence, while bytes changed by the hook are not.
std::vector<uint8_t> make_page(const PageSpec &s)
{
	std::vector<uint8_t> p(s.page_size, 0);
	put16(p, 0x06, 0);
	put64(p, 0x08, static_cast<uint64_t>(s.chkdsk_lsn));
	put32(p, 0x10, s.page_size);
	put32(p, 0x14, s.log_page_size);
	put16(p, 0x18, s.ra_ofs);
	put16(p, 0x1A, 1);
	put16(p, 0x1C, 1);
	size_t ra = s.ra_ofs;
	put64(p, ra, static_cast<uint64_t>(s.lsn));
	put16(p, ra + 0x08, s.log_clients);
	put16(p, ra + 0x0A, s.free_list);
	put16(p, ra + 0x0C, s.in_use_list);
	put16(p, ra + 0x0E, s.flags);
	// Counts the significant bits of the file size, from which the sequence number bits follow.
	// For 256 KiB (2^18) the count is 19 and the field becomes 67 - 19 = 48. For 1 MiB it is 21
	// and 46, which is how the SequenceBits case gets a value that disagrees with the 256 KiB it
	// patches in afterwards.
	uint32_t bits = 0;
	for (uint64_t f = s.file_size; f; f >>= 1)
		bits++;
	put32(p, ra + 0x10, 67 - bits);
	put16(p, ra + 0x14, s.ra_len);
	put16(p, ra + 0x16, s.ca_ofs);
	put64(p, ra + 0x18, s.file_size);
	put16(p, ra + 0x24, 0x30);
	put16(p, ra + 0x26, 0x40);
	// The number of records written comes from the vector, not from log_clients, so a page can
	// claim more clients than it holds. Each record takes 0xA0 bytes, with the previous index at
	// 0x10 and the next one at 0x12. The bounds test keeps an odd area offset from writing beyond
	// the buffer.
	for (size_t i = 0; i < s.clients.size(); i++) {
		size_t c = ra + s.ca_ofs + i * 0xA0;
		if (c + 0x14 <= p.size()) {
			put16(p, c + 0x10, s.clients[i].first);
			put16(p, c + 0x12, s.clients[i].second);
		}
	}
	// The magic has not been written so far. The protected branch hands it to the helper together
	// with the array offset and sequence number; the other branch stores it directly and leaves
	// the words at the sector ends as they are.
	if (s.protect)
		test_mst_protect(p.data(), s.page_size, s.magic, 0x1E, s.usn);
	else
		memcpy(p.data(), &s.magic, 4);
	if (s.after)
		s.after(p);
	return p;
}

// A volume whose journal is written by the test, mounted read-only, with $LogFile and its data
// open. The journal starts out never written (all 0xFF).
class Journal {
public:
	// Builds the image and remembers where the journal lies on it, but does not mount yet. Tests
	// call write() as often as they need, then open(), then the functions under test.
	explicit Journal(uint64_t size = 256 * 1024)
	{
		Volume v = small_volume(ntfsbuild::LogFileKind::Empty);
		v.logfile_size = size;
		image_ = std::make_unique<TestImage>(v);
		runs_ = image_->built.file("/$LogFile").runs.at("");
	}
	// The attribute belongs to the inode and the inode to the volume, so they are closed in that
	// order. The members are destroyed after this body, so the volume is still mounted here.
	~Journal()
	{
		ntfs_attr_release(na);
		ntfs_inode_close(ni);
	}

	// Writes bytes at journal offset pos into the image (before open()).
	void write(uint64_t pos, const std::vector<uint8_t> &bytes)
	{
		uint32_t cs = image_->built.geom.cluster_size;
		// Goes cluster by cluster, since neighbouring journal clusters may lie in different runs
		// and so apart in the image. Each turn writes at most up to the end of the current
		// cluster.
		for (size_t done = 0; done < bytes.size();) {
			uint64_t vcn = (pos + done) / cs, in = (pos + done) % cs;
			uint64_t first = 0;
			const ntfsbuild::Run *run = nullptr;
			// first is the journal cluster at which the run r starts. With runs of 10 and 54
			// clusters, cluster 12 is not below 10, so first becomes 10 and the second run
			// matches; the cluster written is then its lcn + 2.
			for (const auto &r : runs_) {
				if (vcn < first + r.length) {
					run = &r;
					break;
				}
				first += r.length;
			}
			// A negative lcn has no place in the image to write to. A failed assertion leaves only
			// this function: the test is marked as failed, but its body goes on.
			ASSERT_TRUE(run && run->lcn >= 0) << "journal offset beyond its runs";
			size_t n = std::min<uint64_t>(bytes.size() - done, cs - in);
			std::vector<uint8_t> part(bytes.begin() + done, bytes.begin() + done + n);
			ntfsbuild::patch(image_->path(),
			                 image_->built.cluster_offset(run->lcn + (vcn - first)) + in, part);
			done += n;
		}
	}

	// Takes a spec in place of bytes. The page is made here, so later changes to the spec do not
	// reach the image.
	void write(uint64_t pos, const PageSpec &s) { write(pos, make_page(s)); }

	// Mounts read-only and opens $LogFile/$DATA.
	void open()
	{
		// The assertions return from open() alone, so after a failure the remaining pointers stay
		// NULL while the calling test continues.
		vol_ = mount_image(image_->path());
		ASSERT_TRUE(vol_) << strerror(errno);
		ni = ntfs_inode_open(vol_.get(), FILE_LogFile);
		ASSERT_TRUE(ni) << strerror(errno);
		na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
		ASSERT_TRUE(na) << strerror(errno);
	}

	ntfs_volume *vol() const { return vol_.get(); }
	const ntfsbuild::Built &built() const { return image_->built; }

	// Public because the tests pass them to the functions under test, and SizeLimit even changes
	// the data size in na. The destructor still closes them, so a test must not.
	ntfs_inode *ni = nullptr;
	ntfs_attr *na = nullptr;

private:
	std::unique_ptr<TestImage> image_;
	std::vector<ntfsbuild::Run> runs_;
	// Declared after the image and so destroyed before it: the volume is unmounted while its image
	// object still exists.
	VolumePtr vol_;
};

// Owns the page that ntfs_check_logfile hands out through &rp and releases it with free(). A NULL
// rp, left when no page was chosen, is fine for free(). Passing &rp again while it holds a page
// would leak that page.
struct RestartPage {
	RESTART_PAGE_HEADER *rp = nullptr;
	~RestartPage() { free(rp); }
};

// ---------------------------------------------------------------------------------------------
// Restart page checks: page 0 carries the variation, page 1 (at 4096) is a valid page with
// log_page_size 8192, so the choice shows which page survived.

struct PageCase {
	const char *label;
	// Changes the spec of page 0 before make_page() runs. It can set fields, or install an after
	// hook for bytes that must change once the page is protected.
	std::function<void(PageSpec &)> vary;
	const char *message;  // NULL: page 0 is accepted (and, more recent, chosen)
	const char *function;
};

// GoogleTest finds this overload through the type's namespace and prints the label in its output,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const PageCase &c, std::ostream *os)
{
	*os << c.label;
}

class RestartPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(RestartPageTest, SkippedOrChosen)
{
	const PageCase &c = GetParam();
	Journal j;
	PageSpec p0;
	// 300 against 200 on page 1 means that page 0 wins whenever it is accepted. If page 1 is
	// chosen, page 0 must have been refused.
	p0.lsn = 300;
	c.vary(p0);
	j.write(0, p0);
	PageSpec p1;
	p1.lsn = 200;
	p1.log_page_size = 8192;
	j.write(4096, p1);
	j.open();
	// Created after the mount, so the records searched below come from the check itself.
	TestLog log;
	RestartPage chosen;
	// The result is 1 in both kinds of case, because page 1 is valid and one good page is enough.
	// What differs is the page chosen and what was logged.
	ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1) << dump(log);
	ASSERT_TRUE(chosen.rp);
	if (c.message) {
		EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, c.function, c.message)) << dump(log);
		EXPECT_EQ(chosen.rp->log_page_size, 8192u);
	} else {
		// An accepted page must not cause a single error record, so a complaint that is logged and
		// then ignored fails the case as well.
		for (const auto &r : log.records)
			EXPECT_NE(r.level, LOG_LEVEL_ERROR) << r.function << ": " << r.text;
		EXPECT_EQ(chosen.rp->log_page_size, p0.log_page_size);
		EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_check_logfile",
		                   "Using first restart page as it is more recent.\n"));
	}
	EXPECT_FALSE(j.vol()->state & VOL_STATE_LOGFILE_EMPTY);
}

// These names are compared with the function recorded in the log, so each case also pins down
// which step refused the page. Renaming one of the functions means changing its string here.
constexpr const char *HEADER = "ntfs_check_restart_page_header";
constexpr const char *AREA = "ntfs_check_restart_area";
constexpr const char *CLIENTS = "ntfs_check_log_client_array";
constexpr const char *LOAD = "ntfs_check_and_load_restart_page";

// Patches a field in the protected page (first sector, outside the sector's last word).
std::function<void(PageSpec &)> patched(size_t at, uint64_t value, unsigned width)
{
	// Both lambdas capture by copy, since they run long after the arguments are gone. The value is
	// stored low byte first: patched(0x06, 8, 2) writes 08 00. The hook replaces one set earlier,
	// so a case that needs several patches writes its own.
	return [=](PageSpec &s) {
		s.after = [=](std::vector<uint8_t> &p) {
			for (unsigned i = 0; i < width; i++)
				p[at + i] = static_cast<uint8_t>(value >> (8 * i));
		};
	};
}

// The bounds follow from the area's fixed fields taking 0x28 bytes. At 472 they end at 512 and
// just fit; at 480 they would end at 520. In the case that fits, the last field lies at 472 + 0x26
// = 510, where the sequence number sits, so the case sets usn to 0x40, the value that field
// normally holds. TornSectorUnderArea stretches the area to 0x30 + 0x1E0 = 528, past byte 510.
const PageCase page_cases[] = {
        {"Valid", [](PageSpec &) {}, nullptr, nullptr},
        {"SystemPageTooSmall", patched(0x10, 256, 4), "$LogFile uses unsupported page size.\n", HEADER},
        {"LogPageNotPowerOfTwo", [](PageSpec &s) { s.log_page_size = 3072; },
         "$LogFile uses unsupported page size.\n", HEADER},
        {"Version10", patched(0x1A, 0, 2),
         "$LogFile version 1.0 is not supported.  (This driver supports version 1.1 only.)\n", HEADER},
        {"Version20", [](PageSpec &s) { s.after = [](std::vector<uint8_t> &p) { put16(p, 0x1A, 0); put16(p, 0x1C, 2); }; },
         "$LogFile version 2.0 is not supported.  (This driver supports version 1.1 only.)\n", HEADER},
        // A 4096-byte page needs 9 entries.
        {"UsaCount8", patched(0x06, 8, 2),
         "$LogFile restart page specifies inconsistent update sequence array count.\n", HEADER},
        {"UsaInHeader", patched(0x04, 0x1C, 2),
         "$LogFile restart page specifies inconsistent update sequence array offset.\n", HEADER},
        {"UsaPastFirstSector", patched(0x04, 0x1F0, 2),
         "$LogFile restart page specifies inconsistent update sequence array offset.\n", HEADER},
        {"AreaMisaligned", patched(0x18, 0x34, 2),
         "$LogFile restart page specifies inconsistent restart area offset.\n", HEADER},
        {"AreaInsideUsa", patched(0x18, 0x28, 2),
         "$LogFile restart page specifies inconsistent restart area offset.\n", HEADER},
        {"ChkdskLsnOnRstr", patched(0x08, 5, 8),
         "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified.\n", HEADER},
        // The area's fields must lie in the 512 bytes read: at 480 they would end past them.
        {"AreaEndsPastFirstSector", [](PageSpec &s) { s.ra_ofs = 480; s.ca_ofs = 24; s.ra_len = 24 + 0xA0; },
         "$LogFile restart area specifies inconsistent file offset.\n", AREA},
        // Its last field is read from the raw sector, where the update sequence number lies.
        {"AreaAtLastPlaceThatFits", [](PageSpec &s) { s.ra_ofs = 472; s.ca_ofs = 32; s.ra_len = 32 + 0xA0; s.usn = 0x40; },
         nullptr, nullptr},
        {"ClientArrayMisaligned", [](PageSpec &s) { s.ca_ofs = 0x44; s.ra_len = 0x44 + 0xA0; },
         "$LogFile restart area specifies inconsistent client array offset.\n", AREA},
        {"ClientArrayPastFirstSector", [](PageSpec &s) { s.ca_ofs = 0x1D8; s.ra_len = 0x1D8 + 0xA0; },
         "$LogFile restart area specifies inconsistent client array offset.\n", AREA},
        {"AreaLengthShort", [](PageSpec &s) { s.ra_len = 0x40; },
         "$LogFile restart area is out of bounds of the system page size specified by the restart "
         "page header and/or the specified restart area length is inconsistent.\n", AREA},
        {"AreaPastPage", [](PageSpec &s) { s.ra_len = 0xFF00; },
         "$LogFile restart area is out of bounds of the system page size specified by the restart "
         "page header and/or the specified restart area length is inconsistent.\n", AREA},
        // 2048 clients are 5 x 65536 bytes: a length taken modulo 65536 would look like the bare
        // offset, and the walk would read client 1000 far past the page.
        {"ClientCountWrapsSixteenBits", [](PageSpec &s) { s.log_clients = 2048; s.free_list = 1000; },
         "$LogFile restart area is out of bounds of the system page size specified by the restart "
         "page header and/or the specified restart area length is inconsistent.\n", AREA},
        {"FreeListOverflows", [](PageSpec &s) { s.free_list = 1; },
         "$LogFile restart area specifies overflowing client free and/or in use lists.\n", AREA},
        {"InUseListOverflows", [](PageSpec &s) { s.in_use_list = 1; },
         "$LogFile restart area specifies overflowing client free and/or in use lists.\n", AREA},
        {"SequenceBits", [](PageSpec &s) { s.file_size = 1 << 20; s.after = [](std::vector<uint8_t> &p) { put64(p, 0x30 + 0x18, 256 * 1024); }; },
         "$LogFile restart area specifies inconsistent sequence number bits.\n", AREA},
        {"RecordHeaderLength", patched(0x30 + 0x24, 0x31, 2),
         "$LogFile restart area specifies inconsistent log record header length.\n", AREA},
        {"PageDataOffset", patched(0x30 + 0x26, 0x41, 2),
         "$LogFile restart area specifies inconsistent log page data offset.\n", AREA},
        // The area reaches past byte 510, into the torn sector.
        {"TornSectorUnderArea", [](PageSpec &s) { s.ra_len = 0x1E0; s.after = [](std::vector<uint8_t> &p) { p[1022] ^= 0xFF; }; },
         "Multi sector transfer error detected in $LogFile restart page.\n", LOAD},
        {"FreeListLoops", [](PageSpec &s) { s.log_clients = 3; s.ra_len = 0x40 + 3 * 0xA0; s.free_list = 0; s.in_use_list = 2;
                                            // Client 0 leads to 1 and client 1 back to 0, so the
                                            // free list has no end. A walk has to be limited by
                                            // the number of clients, or it would never return.
                                            s.clients = {{0xFFFF, 1}, {0, 0}, {0xFFFF, 0xFFFF}}; },
         "$LogFile log client array is corrupt.\n", CLIENTS},
        {"InUseHeadHasPrevious", [](PageSpec &s) { s.log_clients = 2; s.ra_len = 0x40 + 2 * 0xA0; s.in_use_list = 1;
                                                   // The in use list starts at client 1, yet that
                                                   // client names 0 as its previous one. The head of a
                                                   // list must have 0xFFFF there.
                                                   s.clients = {{0xFFFF, 0xFFFF}, {0, 0xFFFF}}; },
         "$LogFile log client array is corrupt.\n", CLIENTS},
        {"NextClientOverflows", [](PageSpec &s) { s.clients = {{0xFFFF, 5}}; },
         "$LogFile log client array is corrupt.\n", CLIENTS},
        {"TwoListsWithinBudget", [](PageSpec &s) { s.log_clients = 3; s.ra_len = 0x40 + 3 * 0xA0; s.free_list = 0; s.in_use_list = 2;
                                                   // The free list visits 0 and 1 and the in use list
                                                   // visits 2, three visits for three clients. Both
                                                   // walks together may use up the count exactly
                                                   // without being taken for a loop.
                                                   s.clients = {{0xFFFF, 1}, {0, 0xFFFF}, {0xFFFF, 0xFFFF}}; },
         nullptr, nullptr},
        // Not protected: neither the array nor its words at the sector ends are looked at.
        {"UnprotectedChkdsk", [](PageSpec &s) { s.magic = MAGIC_CHKD; s.protect = false; s.chkdsk_lsn = 300;
                                                // The chkdsk LSN and the LSN in the area are both
                                                // 300 here, so this page beats the 200 of page 1 by
                                                // either one.
                                                s.after = [](std::vector<uint8_t> &p) { put16(p, 510, 0x1234); put16(p, 1022, 0x5678); }; },
         nullptr, nullptr},
};

// The label becomes part of the test name, so labels must be unique within a table and hold
// nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RestartPageTest, ::testing::ValuesIn(page_cases),
                         [](const ::testing::TestParamInfo<PageCase> &i) {
	                         return std::string(i.param.label);
                         });

TEST(JournalTest, UnprotectedChkdskPageIsCopiedAsItIs)
{
	Journal j;
	PageSpec p;
	p.magic = MAGIC_CHKD;
	p.protect = false;
	p.chkdsk_lsn = 9;
	// Kept so that the page handed back can be compared with it byte by byte. The odd words at 510
	// and 1022 would show a fixup, which would have refused or replaced them.
	std::vector<uint8_t> bytes = make_page(p);
	put16(bytes, 510, 0x1234);
	put16(bytes, 1022, 0x5678);
	j.write(0, bytes);
	j.open();
	RestartPage chosen;
	ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1);
	ASSERT_TRUE(chosen.rp);
	EXPECT_EQ(memcmp(chosen.rp, bytes.data(), bytes.size()), 0);
	EXPECT_EQ(ntfs_is_logfile_clean(j.na, chosen.rp), 1);
}

TEST(JournalTest, MoreRecentPageIsChosen)
{
	// The two pages differ in log_page_size, which tells them apart afterwards. In the middle case
	// the LSNs are equal and the first page wins: the second must be strictly more recent.
	struct {
		int64_t lsn0, lsn1;
		uint32_t chosen_log_page;
		const char *message;
	} cases[] = {{100, 200, 8192, "Using second restart page as it is more recent.\n"},
	             {200, 200, 4096, "Using first restart page as it is more recent.\n"},
	             {300, 200, 4096, "Using first restart page as it is more recent.\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lsn0);
		Journal j;
		PageSpec p0, p1;
		p0.lsn = c.lsn0;
		p1.lsn = c.lsn1;
		p1.log_page_size = 8192;
		j.write(0, p0);
		j.write(4096, p1);
		j.open();
		TestLog log;
		RestartPage chosen;
		ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1) << dump(log);
		ASSERT_TRUE(chosen.rp);
		EXPECT_EQ(chosen.rp->log_page_size, c.chosen_log_page);
		EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_check_logfile", c.message)) << dump(log);
		EXPECT_TRUE(logged(log, LOG_LEVEL_TRACE, "ntfs_check_logfile", "Done.\n"));
		// The caller may also pass no page at all.
		EXPECT_EQ(ntfs_check_logfile(j.na, nullptr), 1);
	}
}

// 512-byte system pages: the 512 bytes read are the whole page, and the second lies at 512.
TEST(JournalTest, SmallSystemPages)
{
	Journal j;
	PageSpec p0, p1;
	// The system page size decides where the second page is looked for. An update sequence array
	// for 512 bytes has 512 / 512 + 1 = 2 entries, and the default area ends at 0x30 + 0xE0 = 272,
	// well inside the page.
	p0.page_size = p1.page_size = 512;
	p0.lsn = 1;
	p1.lsn = 2;
	p1.log_page_size = 8192;
	j.write(0, p0);
	j.write(512, p1);
	j.open();
	RestartPage chosen;
	ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1);
	ASSERT_TRUE(chosen.rp);
	EXPECT_EQ(chosen.rp->log_page_size, 8192u);
	EXPECT_EQ(chosen.rp->magic, MAGIC_RSTR);  // the fixup was applied to the copy
}

TEST(JournalTest, EmptyJournal)
{
	// No page is written, so the whole journal keeps its 0xFF fill. That counts as success without
	// a page: the result is 1, chosen.rp stays NULL and the state bit is set, and it is this bit
	// that lets the clean test accept a NULL page.
	Journal j;
	j.open();
	TestLog log;
	RestartPage chosen;
	EXPECT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1);
	EXPECT_EQ(chosen.rp, nullptr);
	EXPECT_TRUE(j.vol()->state & VOL_STATE_LOGFILE_EMPTY);
	EXPECT_TRUE(logged(log, LOG_LEVEL_TRACE, "ntfs_check_logfile", "Done.  ($LogFile is empty.)\n"));
	EXPECT_EQ(ntfs_is_logfile_clean(j.na, nullptr), 1);
	EXPECT_TRUE(logged(log, LOG_LEVEL_TRACE, "ntfs_is_logfile_clean", "Done.  ($LogFile is empty.)\n"));
	// Known empty: the journal is not read again.
	TestLog again;
	EXPECT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1);
	// The second log holds the records of the repeated call, and a read would show up there under
	// ntfs_attr_pread.
	for (const auto &r : again.records)
		EXPECT_NE(r.function, "ntfs_attr_pread");
}

struct ScanCase {
	const char *label;
	// Runs on a journal that is not open yet, since the pages must be in the image before it is
	// mounted.
	std::function<void(Journal &)> write;
	const char *message;
	const char *function;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
	*os << c.label;
}

class JournalRefusedTest : public ::testing::TestWithParam<ScanCase> {};

// The journal is refused (result 0) with the message.
TEST_P(JournalRefusedTest, Refused)
{
	const ScanCase &c = GetParam();
	Journal j;
	c.write(j);
	j.open();
	TestLog log;
	RestartPage chosen;
	EXPECT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 0);
	EXPECT_EQ(chosen.rp, nullptr);
	EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, c.function, c.message)) << dump(log);
	// A refused journal must not be marked empty, because the clean test accepts an empty journal
	// without looking at a page.
	EXPECT_FALSE(j.vol()->state & VOL_STATE_LOGFILE_EMPTY);
}

const char *const NO_RESTART_PAGE = "Did not find any restart pages in $LogFile and it was not empty.\n";

// Each case leaves the scan without a usable page, either because every candidate is refused or
// because the scan stops before reaching a good one. The function column tells whether the final
// message or an earlier step is expected.
const ScanCase scan_cases[] = {
        {"BothPagesBad", [](Journal &j) { PageSpec p; p.log_page_size = 100; j.write(0, p); j.write(4096, p); },
         NO_RESTART_PAGE, "ntfs_check_logfile"},
        // A log record page ends the scan: the restart page after it is never seen.
        {"RecordPageFirst", [](Journal &j) { PageSpec r; r.magic = MAGIC_RCRD; j.write(0, r); j.write(4096, PageSpec{}); },
         NO_RESTART_PAGE, "ntfs_check_logfile"},
        // Page 0 refused; the valid page at 8192 is not where a second page may be.
        {"SecondPageMisplaced", [](Journal &j) {
	         PageSpec bad;
	         bad.log_page_size = 100;
	         j.write(0, bad);
	         // Zeros replace the 0xFF fill of a page never written. The scan passes over them and
	         // reaches 8192, where the position is refused although the page itself is valid.
	         j.write(4096, std::vector<uint8_t>(4096, 0));
	         j.write(8192, PageSpec{});
         },
         "Found restart area in incorrect position in $LogFile.\n", HEADER},
        // A restart page larger than the journal can never be read whole.
        // (Only an unprotected page can be that large: an update sequence array could not cover it.)
        {"PageLargerThanJournal", [](Journal &j) {
	         PageSpec p;
	         p.magic = MAGIC_CHKD;
	         p.protect = false;
	         j.write(0, p);
	         // Overwrites the system page size at 0x10 with 0x40000000, which is 1 GiB against a
	         // journal of 256 KiB. An array for it would need 2097153 entries, more than its
	         // 16-bit count can hold.
	         j.write(0x10, std::vector<uint8_t>{0, 0, 0, 0x40});
         },
         "Failed to read whole restart page into the buffer.\n", LOAD},
};

INSTANTIATE_TEST_SUITE_P(Cases, JournalRefusedTest, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<ScanCase> &i) {
	                         return std::string(i.param.label);
                         });

// 204800 bytes is the smallest journal; below it the journal is refused before any read.
TEST(JournalTest, SizeLimit)
{
	// 204800 is 50 pages of 4096 bytes. The case with 4095 bytes more shows that a size ending
	// inside a page is accepted too.
	struct {
		uint64_t data_size;
		int result;
	} cases[] = {{204800, 1}, {204799, 0}, {204800 + 4095, 1}, {8192, 0}, {0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.data_size);
		Journal j;
		j.write(0, PageSpec{});
		j.open();
		// Changes the size in the open attribute alone; the journal in the image keeps its 256 KiB
		// and its valid first page. The result therefore depends on the size check and not on
		// missing data.
		j.na->data_size = static_cast<int64_t>(c.data_size);
		TestLog log;
		EXPECT_EQ(ntfs_check_logfile(j.na, nullptr), c.result) << dump(log);
		EXPECT_EQ(logged(log, LOG_LEVEL_ERROR, "ntfs_check_logfile", "$LogFile is too small.\n"),
		          c.result == 0);
	}
}

// A torn second sector under a restart area that lies within the first 510 bytes: the page is
// accepted as the fixup left it ("BAAD"), and the clean test refuses it.
TEST(JournalTest, TornSectorOutsideTheAreaReachesTheCleanTest)
{
	Journal j;
	PageSpec p;
	// Byte 1022 starts the last word of the second sector (2 x 512 - 2), so that word no longer
	// equals the sequence number. The area ends at 0x30 + 0xE0 = 272, before byte 510, unlike in
	// TornSectorUnderArea, where the same damage gets the page refused.
	p.after = [](std::vector<uint8_t> &b) { b[1022] ^= 0xFF; };
	j.write(0, p);
	j.open();
	TestLog log;
	RestartPage chosen;
	ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1) << dump(log);
	ASSERT_TRUE(chosen.rp);
	EXPECT_EQ(chosen.rp->magic, MAGIC_BAAD);
	EXPECT_EQ(ntfs_is_logfile_clean(j.na, chosen.rp), 0);
	EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "ntfs_is_logfile_clean",
	                   "Restart page buffer is invalid.  This is probably a bug in that the "
	                   "$LogFile should have been consistency checked before calling this "
	                   "function.\n"));
}

TEST(JournalTest, CleanShutdown)
{
	// Either sign is enough for a clean journal: no client in use, or the clean flag. Only the
	// second case has neither, with client 0 in use and no flag, and it alone is dirty.
	struct {
		uint16_t in_use;
		uint16_t flags;
		int clean;
	} cases[] = {{0, RESTART_AREA_CLEAN, 1}, {0, 0, 0}, {0xFFFF, 0, 1}, {0xFFFF, RESTART_AREA_CLEAN, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.in_use) + "/" + std::to_string(c.flags));
		Journal j;
		PageSpec p;
		p.in_use_list = c.in_use;
		p.flags = c.flags;
		j.write(0, p);
		j.open();
		TestLog log;
		RestartPage chosen;
		ASSERT_EQ(ntfs_check_logfile(j.na, &chosen.rp), 1) << dump(log);
		EXPECT_EQ(ntfs_is_logfile_clean(j.na, chosen.rp), c.clean);
		const char *text = c.clean ? "Done.  $LogFile indicates a clean shutdown.\n"
		                           : "Done.  $LogFile indicates a dirty shutdown.\n";
		EXPECT_TRUE(logged(log, c.clean ? LOG_LEVEL_TRACE : LOG_LEVEL_DEBUG,
		                   "ntfs_is_logfile_clean", text));
	}
	// This journal has a page and has not been marked empty, so a NULL page is an error here,
	// while EmptyJournal gets 1 for the same argument.
	Journal j;
	j.write(0, PageSpec{});
	j.open();
	TestLog log;
	EXPECT_EQ(ntfs_is_logfile_clean(j.na, nullptr), 0);
	EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "ntfs_is_logfile_clean", "Restart page header is NULL.\n"));
}

// ---------------------------------------------------------------------------------------------
// Read-write mounts: the checks run, and nothing is written.

struct RwCase {
	const char *label;
	// Runs on the description before the image is built, whereas damage runs on the finished
	// image. Either may be empty and is then skipped.
	std::function<void(Volume &)> describe;
	std::function<void(const ntfsbuild::Built &)> damage;
	// 0 means that the mount must succeed; otherwise the mount must fail with this errno.
	int err;
	uint32_t level;
	const char *function;
	// With NULL no log record is looked for, and level and function are ignored.
	const char *message;
};

void PrintTo(const RwCase &c, std::ostream *os)
{
	*os << c.label;
}

class ReadWriteMountTest : public ::testing::TestWithParam<RwCase> {};

TEST_P(ReadWriteMountTest, ChecksWithoutWriting)
{
	const RwCase &c = GetParam();
	Volume v = small_volume();
	if (c.describe)
		c.describe(v);
	TestImage img(v);
	if (c.damage)
		c.damage(img.built);
	// Taken after the deliberate damage and before the mount, so a difference at the end can only
	// come from the mount or unmount.
	std::string before = file_md5(img.path());
	{
		TestLog log;
		errno = 0;
		// Flags of 0 ask for a read-write mount. The volume goes out of scope before the image is
		// hashed again, so writes made while unmounting would be noticed too.
		VolumePtr vol = mount_image(img.path(), 0);
		if (c.err) {
			EXPECT_FALSE(vol);
			EXPECT_EQ(errno, c.err) << strerror(errno);
		} else {
			ASSERT_TRUE(vol) << strerror(errno) << "\n" << dump(log);
			EXPECT_FALSE(vol->state & VOL_STATE_READ_ONLY);
			EXPECT_FALSE(vol->dev->state & DEV_STATE_READ_ONLY);
		}
		if (c.message) {
			EXPECT_TRUE(logged(log, c.level, c.function, c.message)) << dump(log);
		}
	}
	EXPECT_EQ(file_md5(img.path()), before);
}

// Changes a field of an MFT record and, if the record is mirrored, the same field in the mirror,
// so that the two copies still agree and the mount fails for the intended reason. The offset must
// point into an attribute of the main copy, which is how the record is found.
void patch_both(const ntfsbuild::Built &b, uint64_t offset, uint64_t value, unsigned width)
{
	const ntfsbuild::AttrLocation *found = nullptr;
	for (const auto &a : b.attrs)
		if (offset >= a.offset && offset < a.offset + a.length)
			found = &a;
	ASSERT_TRUE(found);
	// The position within the record is the same in both copies, so it is added to the start of
	// the mirror record below.
	uint64_t in_rec = offset - b.record_offset(found->record);
	ntfsbuild::patch_le(b.image, offset, value, width);
	if (found->record < b.mftmirr_records)
		ntfsbuild::patch_le(b.image, b.record_offset(found->record, true) + in_rec, value, width);
}

// Lets a case choose the file's exact size. 100 bytes are too few for a header and the mount is
// refused, while 4096 zero bytes are a complete header that does not indicate hibernation.
ntfsbuild::File hiberfile(size_t size)
{
	ntfsbuild::File f;
	f.path = "/hiberfil.sys";
	ntfsbuild::Stream s;
	s.data.assign(size, 0);
	f.streams.push_back(s);
	return f;
}

// The errno shows which check refused: EOPNOTSUPP for a bad or dirty journal, EPERM for
// hibernation, EIO when the journal data cannot be opened. LogFileWithoutData turns the attribute
// type 0x80 into 0x81, so no $DATA attribute is found. BadVersion expects the final message of the
// scan, not the one about the version.
const RwCase rw_cases[] = {
        {"Clean", nullptr, nullptr, 0, 0, nullptr, nullptr},
        {"Empty", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::Empty; }, nullptr, 0,
         LOG_LEVEL_TRACE, "ntfs_check_logfile", "Done.  ($LogFile is empty.)\n"},
        {"Dirty", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::Dirty; }, nullptr, EOPNOTSUPP,
         LOG_LEVEL_DEBUG, "ntfs_is_logfile_clean", "Done.  $LogFile indicates a dirty shutdown.\n"},
        {"BadVersion", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::BadVersion; }, nullptr, EOPNOTSUPP,
         LOG_LEVEL_ERROR, "ntfs_check_logfile", NO_RESTART_PAGE},
        {"TornSector", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::TornSector; }, nullptr, EOPNOTSUPP,
         LOG_LEVEL_ERROR, "ntfs_is_logfile_clean",
         "Restart page buffer is invalid.  This is probably a bug in that the $LogFile should have "
         "been consistency checked before calling this function.\n"},
        {"TooSmall", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::TooSmall; }, nullptr, EOPNOTSUPP,
         LOG_LEVEL_ERROR, "ntfs_check_logfile", "$LogFile is too small.\n"},
        {"SmallestJournal", [](Volume &v) { v.logfile_size = 204800; }, nullptr, 0, 0, nullptr, nullptr},
        {"LogFileWithoutData", nullptr, [](const ntfsbuild::Built &b) { patch_both(b, b.attr("/$LogFile", ntfsbuild::AT_DATA).offset, 0x81, 4); },
         EIO, LOG_LEVEL_DEBUG, "ntfs_volume_check_logfile", "Failed to open $FILE_LogFile/$DATA\n"},
        {"HiberfileZero", [](Volume &v) { v.hiberfil = ntfsbuild::HiberKind::Zero; }, nullptr, 0, 0, nullptr, nullptr},
        {"HiberfileHibr", [](Volume &v) { v.hiberfil = ntfsbuild::HiberKind::Hibr; }, nullptr, EPERM,
         LOG_LEVEL_DEBUG, "ntfs_volume_check_hiberfile", "Windows is hibernated, refused to mount!\n"},
        {"HiberfileOther", [](Volume &v) { v.hiberfil = ntfsbuild::HiberKind::Other; }, nullptr, EPERM,
         LOG_LEVEL_DEBUG, "ntfs_volume_check_hiberfile", "Windows is hibernated, won't mount!\n"},
        {"HiberfileShort", [](Volume &v) { v.files.push_back(hiberfile(100)); }, nullptr, EPERM,
         LOG_LEVEL_DEBUG, "ntfs_volume_check_hiberfile", "Hibernated non-system partition, refused to mount!\n"},
        {"HiberfileExactlyAHeader", [](Volume &v) { v.files.push_back(hiberfile(4096)); }, nullptr, 0, 0, nullptr, nullptr},
        // A dirty journal is found before the hibernation file is looked at.
        {"DirtyAndHibernated", [](Volume &v) { v.logfile = ntfsbuild::LogFileKind::Dirty; v.hiberfil = ntfsbuild::HiberKind::Hibr; },
         nullptr, EOPNOTSUPP, LOG_LEVEL_DEBUG, "ntfs_is_logfile_clean", "Done.  $LogFile indicates a dirty shutdown.\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadWriteMountTest, ::testing::ValuesIn(rw_cases),
                         [](const ::testing::TestParamInfo<RwCase> &i) {
	                         return std::string(i.param.label);
                         });

// The check reads the root directory and the file without touching their access times (their
// inodes could not be closed dirty), and leaves the volume's own no-atime choice as it was.
TEST(HiberfileTest, CheckLeavesAccessTimesAlone)
{
	Volume v = small_volume();
	v.hiberfil = ntfsbuild::HiberKind::Zero;
	TestImage img(v);
	// Both settings are needed: a check that switches access times off for its own reads could
	// leave the bit set in the first case or clear it in the second.
	for (uint32_t flags : {0u, MS_NOATIME}) {
		SCOPED_TRACE(flags);
		VolumePtr vol = mount_image(img.path(), flags);
		ASSERT_TRUE(vol) << strerror(errno);
		EXPECT_EQ(vol->state & VOL_STATE_NO_ATIME, flags ? VOL_STATE_NO_ATIME : 0u);
		// The mount has already run this check once, being read-write; calling it again tests the
		// bit directly around the call.
		EXPECT_EQ(ntfs_volume_check_hiberfile(vol.get()), 0);
		EXPECT_EQ(vol->state & VOL_STATE_NO_ATIME, flags ? VOL_STATE_NO_ATIME : 0u);
		ntfs_inode *ni = ntfs_hiberfile_open(vol.get());
		ASSERT_TRUE(ni);
		EXPECT_FALSE(ni->state & INODE_DIRTY);
		EXPECT_EQ(ntfs_inode_close(ni), 0);
	}
}

// Neither check runs on a read-only mount.
TEST(ReadOnlyMountTest, HibernatedDirtyVolumeMounts)
{
	// The same combination as DirtyAndHibernated, which is refused with EOPNOTSUPP when mounted
	// read-write.
	Volume v = small_volume(ntfsbuild::LogFileKind::Dirty);
	v.hiberfil = ntfsbuild::HiberKind::Hibr;
	MountedVolume m(v);
	EXPECT_TRUE(m.vol) << strerror(m.err);
}

TEST(HiberfileTest, OpenFindsTheFileOrSaysThereIsNone)
{
	Volume v = small_volume();
	v.hiberfil = ntfsbuild::HiberKind::Zero;
	MountedVolume with(v);
	ASSERT_TRUE(with.vol) << strerror(with.err);
	ntfs_inode *ni = ntfs_hiberfile_open(with.vol);
	ASSERT_TRUE(ni) << strerror(errno);
	// The builder knows which record it gave the file, so this proves that the lookup found the
	// right inode and not just some inode.
	EXPECT_EQ(ni->mft_no, with.built().file("/hiberfil.sys").record);
	// Closed by hand, because the volume it belongs to is unmounted when the test ends.
	ntfs_inode_close(ni);

	MountedVolume without(small_volume());
	ASSERT_TRUE(without.vol) << strerror(without.err);
	TestLog log;
	// Cleared first, so that the value tested below was set by this call and not left over from an
	// earlier one.
	errno = 0;
	EXPECT_EQ(ntfs_hiberfile_open(without.vol), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_hiberfile_open", "Couldn't find file 'hiberfil.sys'.\n"));
	// Having no hibernation file is an error for the open function but a good result for the
	// check, which returns 0 so that the mount can go on.
	EXPECT_EQ(ntfs_volume_check_hiberfile(without.vol), 0);

	errno = 0;
	EXPECT_EQ(ntfs_hiberfile_open(nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

}  // namespace
