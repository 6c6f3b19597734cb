// korvel: copies one attribute of a file on an NTFS volume to a file or to standard output.
// Options, usage and version texts, the extraction driver and the copy loop. Standard output
// carries extracted data only; every message goes to standard error through the log facility.
#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel_version.h"
#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/unistr.h"
#include "ntfs/version.h"
#include "ntfs/volume.h"
#include "file_identity.h"
#include "output_file.h"
#include "stdout_binary.h"
#include "utils.h"

namespace {

const char *const EXEC_NAME = "korvel";
const char *const VERSION = KORVEL_VERSION;
const char *const DEVELOPERS = "Developers' email address: (none)\n";
const char *const LICENCE =
	"korvel is distributed under the terms of its licence; see https://korvel.invalid/licence";
// The copy is defined by reads of 4096 bytes a pass (COPY_PIECE); it is done by reads of
// COPY_WINDOW bytes wherever those give the same bytes and messages (see copy_plain). One pass
// per 4 KiB cost three system calls and held korvel at a quarter of a plain cat; 1 MiB windows
// cut that to nothing while memory stays flat.
constexpr size_t COPY_PIECE = 4096;
constexpr size_t COPY_WINDOW = 1u << 20;
// Device reads land in the buffer directly only when it is sector-aligned; a page also suits
// the host's copy.
constexpr size_t BUFFER_ALIGNMENT = 4096;
// The index block size field of an $INDEX_ROOT value.
constexpr uint32_t INDEX_ROOT_BLOCK_SIZE_OFFSET = 8;

struct options {
	char *device = nullptr;
	char *file = nullptr;
	int64_t inode = -1;
	int32_t attr = -1;
	ntfschar *attr_name = nullptr;
	uint32_t attr_name_len = 0;
	char *output = nullptr;
	int force = 0;
	int quiet = 0;
	int verbose = 0;
};

options opts;

// In table order: the n-th name (from 1) stands for type n * 0x10.
const char *const ATTRIBUTE_NAMES[] = {
	"$STANDARD_INFORMATION", "$ATTRIBUTE_LIST", "$FILE_NAME", "$OBJECT_ID",
	"$SECURITY_DESCRIPTOR", "$VOLUME_NAME", "$VOLUME_INFORMATION", "$DATA",
	"$INDEX_ROOT", "$INDEX_ALLOCATION", "$BITMAP", "$REPARSE_POINT",
	"$EA_INFORMATION", "$EA", "$PROPERTY_SET", "$LOGGED_UTILITY_STREAM",
};

}  // namespace

static void version(void)
{
	ntfs_log_info("\n%s v%s (libmerrow %s) - Concatenate files and print on the standard "
	              "output.\n\n", EXEC_NAME, VERSION, ntfs_library_version());
	ntfs_log_info("Copyright (c) 2026 The korvel developers\n");
	ntfs_log_info("Written by the korvel team: the command line and the extraction driver,\n");
	ntfs_log_info("the read-only NTFS library libmerrow and its LZNT1 decoder,\n");
	ntfs_log_info("and the damage scanner dashmire that runs korvel.\n");
	ntfs_log_info("\n%s\n%s\n", LICENCE, DEVELOPERS);
}

static void usage(void)
{
	ntfs_log_info("\nUsage: %s [options] device [file]\n\n"
	              "    -a, --attribute TYPE       Display this attribute type\n"
	              "    -n, --attribute-name NAME  Display this attribute name\n"
	              "    -i, --inode NUM            Display this inode\n\n"
	              "    -f, --force                Use less caution\n"
	              "    -h, --help                 Print this help\n"
	              "    -o, --output-file FILE     Output file\n"
	              "    -q, --quiet                Less output\n"
	              "    -V, --version              Version information\n"
	              "    -v, --verbose              More output\n\n",
	              EXEC_NAME);
	ntfs_log_info("%s\n", DEVELOPERS);
}

// The type for a name of the table (with or without its "$"), else the number; 0 when neither.
static int32_t parse_attribute(const char *value)
{
	for (size_t i = 0; i < sizeof(ATTRIBUTE_NAMES) / sizeof(ATTRIBUTE_NAMES[0]); i++) {
		const char *name = ATTRIBUTE_NAMES[i];
		if (strcmp(value, name) == 0 || strcmp(value, name + 1) == 0)
			return static_cast<int32_t>((i + 1) * 0x10);
	}
	long long num = strtoll(value, nullptr, 0);
	if (num >= 1 && num <= 256)
		return static_cast<int32_t>(num);
	return 0;
}

// Parses argv into opts. 1 when extraction may go on; 0 after help, version or any error.
static int parse_options(int argc, char **argv)
{
	static const char *const sopt = "-a:fh?i:n:o:qVv";
	static const struct option lopt[] = {
		{"attribute", required_argument, nullptr, 'a'},
		{"attribute-name", required_argument, nullptr, 'n'},
		{"force", no_argument, nullptr, 'f'},
		{"help", no_argument, nullptr, 'h'},
		{"inode", required_argument, nullptr, 'i'},
		{"output-file", required_argument, nullptr, 'o'},
		{"quiet", no_argument, nullptr, 'q'},
		{"version", no_argument, nullptr, 'V'},
		{"verbose", no_argument, nullptr, 'v'},
		{nullptr, 0, nullptr, 0},
	};
	int help = 0;
	int ver = 0;
	int err = 0;
	int c;

	opterr = 0;  // unknown options show the usage text, not the scanner's messages
	for (;;) {
		// The scanner reads its option from argv[optind] and moves optind on only after the
		// last letter of a cluster, so the index before the call names the argument it scanned.
		int at = optind;
		c = getopt_long(argc, argv, sopt, lopt, nullptr);
		if (c == -1)
			break;
		const char *scanned = at > 0 && at < argc ? argv[at] : "";
		switch (c) {
		case 1:  // a non-option argument, in place
			if (!opts.device) {
				opts.device = optarg;
			} else if (!opts.file) {
				opts.file = optarg;
			} else {
				ntfs_log_error("You must specify exactly one file.\n");
				err++;
			}
			break;
		case 'a':
			if (opts.attr != -1) {
				ntfs_log_error("You must specify exactly one attribute.\n");
				err++;
			} else {
				int32_t type = parse_attribute(optarg);
				if (type > 0) {
					opts.attr = type;
				} else {
					ntfs_log_error("Couldn't parse attribute.\n");
					err++;
				}
			}
			break;
		case 'f':
			opts.force++;
			break;
		case 'h':
		case '?':
			if (strncmp(scanned, "--log-", 6) == 0) {
				if (!ntfs_log_parse_option(scanned))
					err++;
			} else {
				help++;
			}
			break;
		case 'i':
			if (opts.inode != -1) {
				ntfs_log_error("You must specify exactly one inode.\n");
				err++;
			} else if (!utils_parse_size(optarg, &opts.inode, 0)) {
				ntfs_log_error("Couldn't parse inode number.\n");
				err++;
			}
			break;
		case 'n': {
			ntfschar *name = nullptr;
			int len = ntfs_mbstoucs(optarg, &name, 0);
			if (len < 0) {
				ntfs_log_perror("Invalid attribute name '%s'", optarg);
				err++;
			} else {
				free(opts.attr_name);
				opts.attr_name = name;
				opts.attr_name_len = static_cast<uint32_t>(len);
			}
			break;
		}
		case 'o':
			free(opts.output);
			opts.output = strdup(optarg);
			if (!opts.output) {
				ntfs_log_perror("Couldn't copy the output file name");
				err++;
			}
			break;
		case 'q':
			opts.quiet++;
			ntfs_log_levels_clear(LOG_LEVEL_QUIET);
			break;
		case 'V':
			ver++;
			break;
		case 'v':
			opts.verbose++;
			ntfs_log_levels_set(LOG_LEVEL_VERBOSE);
			break;
		default:
			ntfs_log_error("Unknown option '%s'.\n", scanned);
			err++;
			break;
		}
	}

	// The log options count like -v and -q.
	if (ntfs_log_levels_get() & LOG_LEVEL_VERBOSE)
		opts.verbose++;
	if (!(ntfs_log_levels_get() & LOG_LEVEL_QUIET))
		opts.quiet++;

	if (!help && !ver) {
		if (!opts.device) {
			ntfs_log_error("You must specify a device.\n");
			err++;
		} else if (!opts.file) {
			if (opts.inode == -1) {
				ntfs_log_error("You must specify a file or inode with the -i option.\n");
				err++;
			}
		} else if (opts.inode != -1) {
			ntfs_log_error("You can't specify both a file and inode.\n");
			err++;
		}
		if (opts.quiet && opts.verbose) {
			ntfs_log_error("You may not use --quiet and --verbose at the same time.\n");
			err++;
		}
	}

	if (ver)
		version();
	if (help || err)
		usage();
	return !(help || ver || err);
}

// The index block size from the first $INDEX_ROOT of the record; 0 without one.
static uint32_t index_block_size(ntfs_inode *inode)
{
	ATTR_RECORD *rec = find_first_attribute(AT_INDEX_ROOT, inode->mrec);
	if (!rec)
		return 0;
	const uint8_t *base = reinterpret_cast<const uint8_t *>(rec);
	// A damaged record must not send the read outside the attribute.
	if (rec->non_resident || rec->value_length < INDEX_ROOT_BLOCK_SIZE_OFFSET + 4 ||
	    static_cast<uint64_t>(rec->value_offset) + rec->value_length > rec->length)
		return 0;
	uint32_t size;
	memcpy(&size, base + rec->value_offset + INDEX_ROOT_BLOCK_SIZE_OFFSET, sizeof(size));
	return size;
}

// Blocks of the MFT and of directory indexes are read whole into the copy buffer. The sizes come
// from the volume (an index block size is any 32-bit value on disk), so anything that is not a
// power of two from 512 bytes (one update sequence unit) to 64 KiB is refused rather than
// allocated.
constexpr uint32_t MIN_BLOCK_SIZE = 512;
constexpr uint32_t MAX_BLOCK_SIZE = 65536;

// What the copy loop ended with.
enum cat_result {
	CAT_COPIED,         // the whole attribute was written
	CAT_NOT_FOUND,      // the attribute could not be opened, or its block size is refused
	CAT_READ_FAILED,    // a read failed; what came before it was written
	CAT_OUTPUT_FAILED,  // a write failed, already reported
};

// The copy buffer: `data` is `raw` moved up to the next multiple of BUFFER_ALIGNMENT.
struct copy_buffer {
	void *raw;
	uint8_t *data;
	size_t size;
};

// false when the memory cannot be had; b is unchanged then.
static bool buffer_alloc(copy_buffer *b, size_t size)
{
	void *raw = malloc(size + BUFFER_ALIGNMENT - 1);
	if (!raw)
		return false;
	uintptr_t at = reinterpret_cast<uintptr_t>(raw);
	at = (at + BUFFER_ALIGNMENT - 1) & ~static_cast<uintptr_t>(BUFFER_ALIGNMENT - 1);
	b->raw = raw;
	b->data = reinterpret_cast<uint8_t *>(at);
	b->size = size;
	return true;
}

// What a trial read of one window found.
struct window_result {
	int64_t usable;  // bytes at the offset that stand for passes of COPY_PIECE bytes
	bool whole;      // they are all the passes would give up to the next window (or the end)
	bool deferred;   // it stopped where an extent of the run list is to be mapped
};

// Reads one window at offset on trial, through runs already decoded only and with every log
// record held back, so that the trial changes nothing a later read sees. Its bytes stand for
// passes of COPY_PIECE bytes when nothing was logged and the window came whole (or up to the
// end of the data, or nothing at the end): those passes would have found the same bytes
// through the same steps, none of them logging. A trial that stopped where a run list extent
// had to be mapped stands for the whole passes before that place; the pass that maps is then
// made as ever. Anything else (a failure, a short read, a message) is read again pass by pass,
// so that a damaged volume gives the same partial output and messages as ever.
static window_result read_window(ntfs_attr *attr, int64_t offset, uint8_t *buffer)
{
	ntfs_read_options trial;
	trial.may_map = false;
	trial.may_read_ahead = true;
	int64_t got;
	{
		ntfs_log_hold hold;
		got = ntfs_attr_pread(attr, offset, COPY_WINDOW, buffer, &trial);
		if (hold.held())
			return {0, false, false};
	}
	bool deferred = trial.stopped_at_mapping;
	if (deferred) {
		int64_t passes = got > 0 ? got / static_cast<int64_t>(COPY_PIECE) : 0;
		return {passes * static_cast<int64_t>(COPY_PIECE), false, true};
	}
	if (got == static_cast<int64_t>(COPY_WINDOW) || got == 0 ||
	    (got > 0 && offset + got == attr->data_size))
		return {got, true, false};
	return {0, false, false};
}

// Holes in a regular output file. Where the attribute has unstored clusters (sparse runs, the
// unstored part of compression units), whole pieces of HOLE_PIECE zero bytes, aligned in the
// output, are seeked over instead of written, and the length is set at the end: the bytes read
// back are the same, and a sparse file stays sparse. Zero pieces elsewhere in such an attribute
// become holes too; which of its zeros were stored says nothing about the file's contents.
constexpr size_t HOLE_PIECE = 4096;

struct hole_output {
	bool on;
	int64_t end;     // output offset of the next byte
	int64_t stream;  // offset the stream stands at; below end after a skipped piece
};

static hole_output holes;

// Whether the attribute's allocation has clusters that are not stored: its compressed size
// (the clusters stored, kept for compressed and sparse attributes only) falls short of its
// allocation. The unnamed $DATA says so by its flags also when nothing at all is stored.
static bool has_holes(const ntfs_attr *attr)
{
	if (!(attr->state & NA_NON_RESIDENT) || attr->compressed_size >= attr->allocated_size)
		return false;
	if (attr->compressed_size > 0)
		return true;
	return attr->type == AT_DATA && attr->name == AT_UNNAMED &&
	       (attr->ni->flags & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED));
}

static bool all_zero(const uint8_t *p, size_t n)
{
	static const uint8_t zeros[HOLE_PIECE] = {};
	return memcmp(p, zeros, n) == 0;
}

static bool output_failed(void)
{
	ntfs_log_perror("ERROR: Couldn't output all data!");
	return false;
}

// Writes n bytes at holes.end, leaving whole zero pieces unwritten.
static bool output_with_holes(FILE *out, const uint8_t *buffer, size_t n)
{
	size_t done = 0;
	while (done < n) {
		// A stretch of pieces that are all data, or all zeros.
		size_t first = HOLE_PIECE - static_cast<size_t>(holes.end % HOLE_PIECE);
		size_t len = first < n - done ? first : n - done;
		bool zero = len == HOLE_PIECE && all_zero(buffer + done, len);
		while (done + len + HOLE_PIECE <= n &&
		       all_zero(buffer + done + len, HOLE_PIECE) == zero)
			len += HOLE_PIECE;
		if (!zero && done + len < n && n - done - len < HOLE_PIECE)
			len = n - done;  // the short tail goes with the data before it
		if (!zero) {
			if (holes.stream != holes.end && output_file_seek(out, holes.end) != 0)
				return output_failed();
			if (fwrite(buffer + done, 1, len, out) != len)
				return output_failed();
			holes.stream = holes.end + static_cast<int64_t>(len);
		}
		holes.end += static_cast<int64_t>(len);
		done += len;
	}
	return true;
}

// Writes n bytes of buffer to out; false after reporting a short write.
static bool output(FILE *out, const uint8_t *buffer, size_t n)
{
	if (holes.on)
		return output_with_holes(out, buffer, n);
	if (fwrite(buffer, 1, n, out) == n)
		return true;
	return output_failed();
}

// One pass of COPY_PIECE bytes at *offset, as the copy was always made. CAT_COPIED with *ended
// set at the end of the attribute.
static cat_result copy_pass(ntfs_attr *attr, int64_t *offset, uint8_t *buffer, FILE *out,
                            bool *ended)
{
	int64_t bytes_read = ntfs_attr_pread(attr, *offset, COPY_PIECE, buffer);
	if (bytes_read < 0) {
		ntfs_log_perror("ERROR: Couldn't read file");
		return CAT_READ_FAILED;
	}
	if (bytes_read == 0) {
		*ended = true;
		return CAT_COPIED;
	}
	if (!output(out, buffer, static_cast<size_t>(bytes_read)))
		return CAT_OUTPUT_FAILED;
	*offset += bytes_read;
	return CAT_COPIED;
}

// The plain copy: 4096 bytes a pass, each read from where the one before ended, until a read
// gives nothing or fails; done window by window where a trial read can stand for the passes.
static cat_result copy_plain(ntfs_attr *attr, uint8_t *buffer, FILE *out)
{
	int64_t offset = 0;
	bool ended = false;
	while (!ended) {
		window_result w = read_window(attr, offset, buffer);
		if (w.whole && w.usable == 0)
			return CAT_COPIED;
		if (w.usable > 0) {
			if (!output(out, buffer, static_cast<size_t>(w.usable)))
				return CAT_OUTPUT_FAILED;
			offset += w.usable;
			if (w.whole)
				continue;
		}
		// Stopped where an extent is to be mapped: the one pass that maps it. Otherwise the
		// whole window pass by pass.
		int64_t until = offset + (w.deferred ? 1 : static_cast<int64_t>(COPY_WINDOW));
		cat_result r = CAT_COPIED;
		while (r == CAT_COPIED && !ended && offset < until)
			r = copy_pass(attr, &offset, buffer, out, &ended);
		if (r != CAT_COPIED)
			return r;
	}
	return CAT_COPIED;
}

// Copies the attribute to out: whole blocks with their update sequence removed when the block
// size is set, else as copy_plain does. The buffer grows to the block size when that is larger.
static cat_result cat(ntfs_inode *inode, ATTR_TYPES type, ntfschar *name, uint32_t namelen,
                      copy_buffer *buffer, FILE *out)
{
	ntfs_attr *attr = ntfs_attr_open(inode, type, name, namelen);
	if (!attr) {
		ntfs_log_error("Cannot find attribute type 0x%lx.\n", static_cast<long>(type));
		return CAT_NOT_FOUND;
	}

	// The read ends at the allocation (the copy then ends with status 1): say why.
	if ((attr->state & NA_NON_RESIDENT) && attr->data_size > attr->allocated_size)
		ntfs_log_error("Attribute type 0x%lx is damaged: its size (%lld bytes) is larger than "
		               "its allocation (%lld bytes); only the allocated bytes are copied.\n",
		               static_cast<long>(type), static_cast<long long>(attr->data_size),
		               static_cast<long long>(attr->allocated_size));

	uint32_t block_size = 0;
	if ((inode->mft_no == 0 || inode->mft_no == 1) && type == AT_DATA)
		block_size = inode->vol->mft_record_size;
	else if (type == AT_INDEX_ALLOCATION)
		block_size = index_block_size(inode);

	if (block_size && (block_size < MIN_BLOCK_SIZE || block_size > MAX_BLOCK_SIZE ||
	                   (block_size & (block_size - 1)))) {
		ntfs_log_error("Unsupported block size %u (not a power of two from %u to %u bytes).\n",
		               block_size, MIN_BLOCK_SIZE, MAX_BLOCK_SIZE);
		ntfs_attr_release(attr);
		return CAT_NOT_FOUND;
	}
	if (block_size > buffer->size) {
		void *old = buffer->raw;
		if (!buffer_alloc(buffer, block_size)) {
			ntfs_attr_release(attr);
			return CAT_NOT_FOUND;  // as when the copy buffer cannot be had: no message
		}
		free(old);
	}
	if (!block_size) {
		if (out != stdout && has_holes(attr) && output_file_is_regular(out)) {
			output_file_mark_sparse(out);
			holes = {true, 0, 0};
		}
		// Holes read into the buffer again and again (a sparse file) are then cleared once.
		ntfs_attr_reuse_buffer(attr, buffer->data, buffer->size);
		cat_result result = copy_plain(attr, buffer->data, out);
		ntfs_attr_release(attr);
		return result;
	}

	cat_result result = CAT_COPIED;
	int64_t offset = 0;
	for (;;) {
		int64_t bytes_read = ntfs_attr_mst_pread(attr, offset, 1, block_size, buffer->data);
		if (bytes_read < 0) {
			ntfs_log_perror("ERROR: Couldn't read file");
			result = CAT_READ_FAILED;
			break;
		}
		bytes_read *= block_size;
		if (bytes_read == 0)
			break;
		if (!output(out, buffer->data, static_cast<size_t>(bytes_read))) {
			result = CAT_OUTPUT_FAILED;
			break;
		}
		offset += bytes_read;
	}
	ntfs_attr_release(attr);
	return result;
}

// Closes an output file, or flushes standard output: buffered data that a full disk refuses is
// lost only here. 0, or -1 after reporting it unless the copy loop already reported a loss.
static int close_output(FILE *out, cat_result copied)
{
	// Skipped pieces at the end are part of the file too.
	int failed = holes.on && holes.stream != holes.end ? output_file_set_length(out, holes.end) : 0;
	if (out == stdout)
		failed |= fflush(out);
	else
		failed |= fclose(out);
	if (failed == 0)
		return 0;
	if (copied != CAT_OUTPUT_FAILED)
		ntfs_log_perror("ERROR: Couldn't output all data!");
	return -1;
}

int main(int argc, char **argv)
{
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	// Extracted bytes must reach standard output untranslated.
	stdout_set_binary();

	if (!parse_options(argc, argv))
		return 1;

	utils_set_locale();

	ntfs_volume *vol = utils_mount_volume(opts.device, MS_RDONLY, opts.force);
	if (!vol) {
		ntfs_log_perror("ERROR: couldn't mount volume");
		return 1;
	}

	ntfs_inode *inode;
	if (opts.inode == -1)
		inode = ntfs_pathname_to_inode(vol, nullptr, opts.file);
	else
		inode = ntfs_inode_open(vol, static_cast<MFT_REF>(opts.inode));
	if (!inode) {
		// A path the locale's character set cannot hold names nothing on the volume.
		if (opts.inode == -1 && errno == EILSEQ)
			ntfs_log_perror("ERROR: Couldn't convert '%s' to Unicode", opts.file);
		else
			ntfs_log_perror("ERROR: Couldn't open inode");
		ntfs_umount(vol, false);
		return 1;
	}

	ATTR_TYPES type = opts.attr == -1 ? AT_DATA : static_cast<ATTR_TYPES>(opts.attr);

	FILE *out = stdout;
	if (opts.output) {
		// Opening for writing truncates: an output that is the device itself (under any name
		// or link) would destroy the volume being read.
		if (same_file(opts.output, opts.device)) {
			ntfs_log_error("Refusing to write to '%s': it is the device '%s' itself.\n",
			               opts.output, opts.device);
			ntfs_inode_close(inode);
			ntfs_umount(vol, false);
			return 1;
		}
		out = fopen(opts.output, "wb");
		if (!out) {
			ntfs_inode_close(inode);
			ntfs_umount(vol, false);
			return 1;
		}
	}

	copy_buffer buffer;
	if (!buffer_alloc(&buffer, COPY_WINDOW)) {
		ntfs_inode_close(inode);
		ntfs_umount(vol, false);
		return 1;
	}

	cat_result copied = cat(inode, type, opts.attr_name, opts.attr_name_len, &buffer, out);
	free(buffer.raw);
	if (copied == CAT_NOT_FOUND) {
		ntfs_inode_close(inode);
		ntfs_umount(vol, false);
		return 1;
	}
	// A copy cut short by a read or write error, or whose last buffered bytes never reached the
	// disk, ends with status 1: a caller must not take the partial output for the whole file.
	int lost = close_output(out, copied);
	ntfs_inode_close(inode);
	ntfs_umount(vol, false);
	return copied == CAT_COPIED && lost == 0 ? 0 : 1;
}
