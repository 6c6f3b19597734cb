// A stand-in for the volume, inode, directory and attribute layers of libmerrow, linked into
// korvel_fake (korvel's own driver and utilities) so the CLI tests can drive every road of the
// driver: failures a real image cannot give on demand (a read failing halfway), what the options
// were parsed into, and that everything acquired is released.
//
// The device name says what the volume holds: "fake:" and comma-separated words:
//   size=N      every attribute holds N bytes; byte i is i % 251
//   record=N    the volume's MFT record size (default 1024)
//   index=N     the inode's record has an $INDEX_ROOT whose index block size field is N
//   noinode     opening the file or inode fails with ENOENT
//   noattr      opening the attribute fails with ENOENT
//   readfail=N  reads at or past byte N fail with EIO
// Every call the driver makes is logged at info level, so its arguments and the order of the
// releases show on standard error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/volume.h"

namespace {

struct fake_setup {
	int64_t size = 0;
	uint32_t record = 1024;
	bool has_index = false;
	uint32_t index = 0;
	bool noinode = false;
	bool noattr = false;
	int64_t readfail = -1;
};

fake_setup setup;

constexpr uint32_t FAKE_RECORD_BYTES = 1024;

bool parse_number(const std::string &word, const char *key, uint64_t *value)
{
	size_t n = strlen(key);
	if (word.compare(0, n, key) != 0 || word.size() == n)
		return false;
	*value = strtoull(word.c_str() + n, nullptr, 0);
	return true;
}

bool parse_setup(const char *name)
{
	if (strncmp(name, "fake:", 5) != 0)
		return false;
	std::string rest = name + 5;
	size_t start = 0;
	while (start <= rest.size()) {
		size_t end = rest.find(',', start);
		if (end == std::string::npos)
			end = rest.size();
		std::string word = rest.substr(start, end - start);
		uint64_t v;
		if (parse_number(word, "size=", &v))
			setup.size = static_cast<int64_t>(v);
		else if (parse_number(word, "record=", &v))
			setup.record = static_cast<uint32_t>(v);
		else if (parse_number(word, "index=", &v))
			setup.has_index = true, setup.index = static_cast<uint32_t>(v);
		else if (parse_number(word, "readfail=", &v))
			setup.readfail = static_cast<int64_t>(v);
		else if (word == "noinode")
			setup.noinode = true;
		else if (word == "noattr")
			setup.noattr = true;
		else if (!word.empty())
			return false;
		start = end + 1;
	}
	return true;
}

// An MFT record with an $INDEX_ROOT (when asked for) and the end marker.
MFT_RECORD *make_record(void)
{
	uint8_t *b = static_cast<uint8_t *>(calloc(1, FAKE_RECORD_BYTES));
	if (!b)
		return nullptr;
	MFT_RECORD *m = reinterpret_cast<MFT_RECORD *>(b);
	m->magic = MAGIC_FILE;
	m->attrs_offset = 0x38;
	uint32_t pos = m->attrs_offset;
	if (setup.has_index) {
		ATTR_RECORD *a = reinterpret_cast<ATTR_RECORD *>(b + pos);
		a->type = AT_INDEX_ROOT;
		a->length = 0x38;
		a->value_offset = 0x18;
		a->value_length = 0x20;
		uint8_t *value = b + pos + a->value_offset;
		uint32_t type = AT_FILE_NAME, collation = 1;
		memcpy(value, &type, 4);
		memcpy(value + 4, &collation, 4);
		memcpy(value + 8, &setup.index, 4);
		pos += a->length;
	}
	uint32_t end = AT_END;
	memcpy(b + pos, &end, 4);
	m->bytes_in_use = pos + 8;
	m->bytes_allocated = FAKE_RECORD_BYTES;
	return m;
}

ntfs_inode *open_fake_inode(ntfs_volume *vol, uint64_t mft_no)
{
	if (setup.noinode) {
		errno = ENOENT;
		return nullptr;
	}
	ntfs_inode *ni = static_cast<ntfs_inode *>(calloc(1, sizeof(ntfs_inode)));
	if (!ni)
		return nullptr;
	ni->mrec = make_record();
	if (!ni->mrec) {
		free(ni);
		return nullptr;
	}
	ni->vol = vol;
	ni->mft_no = mft_no;
	return ni;
}

std::string hex_name(const ntfschar *name, uint32_t len)
{
	std::string s;
	char unit[8];
	for (uint32_t i = 0; i < len; i++) {
		snprintf(unit, sizeof(unit), "%s%04x", i ? " " : "", name[i]);
		s += unit;
	}
	return s;
}

// Bytes of the attribute from pos, at most count, that a read may place; -1 with EIO at the
// failing offset.
int64_t readable(int64_t pos, int64_t count)
{
	if (setup.readfail >= 0 && pos + count > setup.readfail) {
		if (pos >= setup.readfail) {
			errno = EIO;
			return -1;
		}
		count = setup.readfail - pos;
	}
	if (pos >= setup.size)
		return 0;
	return count < setup.size - pos ? count : setup.size - pos;
}

void fill(int64_t pos, int64_t count, void *b)
{
	uint8_t *p = static_cast<uint8_t *>(b);
	for (int64_t i = 0; i < count; i++)
		p[i] = static_cast<uint8_t>((pos + i) % 251);
}

}  // namespace

ntfs_volume *ntfs_mount(const char *name, uint32_t flags)
{
	if (!parse_setup(name)) {
		errno = ENOENT;
		return nullptr;
	}
	ntfs_volume *vol = static_cast<ntfs_volume *>(calloc(1, sizeof(ntfs_volume)));
	if (!vol)
		return nullptr;
	vol->mft_record_size = setup.record;
	ntfs_log_info("fake: mounted, flags 0x%x\n", flags);
	return vol;
}

int ntfs_umount(ntfs_volume *vol, bool force)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	free(vol);
	ntfs_log_info("fake: unmounted%s\n", force ? ", forced" : "");
	return 0;
}

ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *vol, ntfs_inode *parent, const char *pathname)
{
	ntfs_log_info("fake: open path '%s'%s\n", pathname, parent ? " below a parent" : "");
	return open_fake_inode(vol, 64);
}

ntfs_inode *ntfs_inode_open(ntfs_volume *vol, MFT_REF mref)
{
	ntfs_log_info("fake: open inode %" PRIu64 "\n", static_cast<uint64_t>(mref));
	return open_fake_inode(vol, MREF(mref));
}

int ntfs_inode_close(ntfs_inode *ni)
{
	if (!ni)
		return 0;
	free(ni->mrec);
	free(ni);
	ntfs_log_info("fake: inode closed\n");
	return 0;
}

ntfs_attr_search_ctx *ntfs_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec)
{
	ntfs_attr_search_ctx *ctx =
		static_cast<ntfs_attr_search_ctx *>(calloc(1, sizeof(ntfs_attr_search_ctx)));
	if (!ctx)
		return nullptr;
	ctx->ntfs_ino = ni;
	ctx->mrec = mrec ? mrec : ni->mrec;
	return ctx;
}

void ntfs_put_search_ctx(ntfs_attr_search_ctx *ctx)
{
	free(ctx);
}

int ntfs_attr_lookup(ATTR_TYPES type, const ntfschar *, uint32_t, int, VCN, const uint8_t *,
                     uint32_t, ntfs_attr_search_ctx *ctx)
{
	uint8_t *b = reinterpret_cast<uint8_t *>(ctx->mrec);
	for (uint32_t pos = ctx->mrec->attrs_offset; pos + 8 <= FAKE_RECORD_BYTES;) {
		ATTR_RECORD *a = reinterpret_cast<ATTR_RECORD *>(b + pos);
		if (a->type == AT_END || a->length == 0)
			break;
		if (a->type == type) {
			ctx->attr = a;
			return 0;
		}
		pos += a->length;
	}
	errno = ENOENT;
	return -1;
}

ntfs_attr *ntfs_attr_open(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len)
{
	if (name)
		ntfs_log_info("fake: open attribute 0x%x named %s\n", type,
		              hex_name(name, name_len).c_str());
	else
		ntfs_log_info("fake: open attribute 0x%x without a name (length %u)\n", type, name_len);
	if (setup.noattr) {
		errno = ENOENT;
		return nullptr;
	}
	ntfs_attr *na = static_cast<ntfs_attr *>(calloc(1, sizeof(ntfs_attr)));
	if (!na)
		return nullptr;
	na->ni = ni;
	na->type = type;
	na->data_size = setup.size;
	return na;
}

void ntfs_attr_release(ntfs_attr *na)
{
	if (!na)
		return;
	free(na);
	ntfs_log_info("fake: attribute released\n");
}

void ntfs_attr_reuse_buffer(ntfs_attr *, void *, size_t) {}

int64_t ntfs_attr_pread(ntfs_attr *, int64_t pos, int64_t count, void *b, ntfs_read_options *)
{
	int64_t n = readable(pos, count);
	if (n > 0)
		fill(pos, n, b);
	return n;
}

int64_t ntfs_attr_mst_pread(ntfs_attr *, int64_t pos, int64_t bk_cnt, uint32_t bk_size, void *dst)
{
	int64_t n = readable(pos, bk_cnt * bk_size);
	if (n < 0)
		return -1;
	int64_t blocks = n / bk_size;
	if (blocks == 0 && setup.readfail >= 0 && pos + bk_size > setup.readfail &&
	    pos + bk_size <= setup.size) {
		errno = EIO;  // the failure lies inside the first block
		return -1;
	}
	fill(pos, blocks * bk_size, dst);
	return blocks;
}
