// The whole volume: the input is a packed image (fuzz_common.h; at most 1 MiB unpacked), mounted
// read-only from memory. Every record of $MFT (up to 128) is opened and every attribute read
// whole; then the tree is walked from the root (depth at most 4, at most 256 names), each name
// found in an index looked up again through the library and, when ASCII, resolved as a path.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/mft.h"

namespace {

constexpr size_t IMAGE_CAP = 1u << 20;
constexpr int MAX_DEPTH = 4;

struct walk {
	ntfs_volume *vol;
	int names_left = 256;
};

// The names of the entries of one index node (header at hdr, bytes up to end), bounds-checked
// here since these bytes have not been through the library.
void node_names(const uint8_t *hdr, const uint8_t *end, std::vector<std::u16string> &out)
{
	if (end - hdr < 16)
		return;
	uint32_t first, used;
	memcpy(&first, hdr, 4);
	memcpy(&used, hdr + 4, 4);
	if (used > static_cast<uint64_t>(end - hdr))
		return;
	const uint8_t *p = hdr + first, *stop = hdr + used;
	while (p >= hdr && p + 16 <= stop && out.size() < 64) {
		uint16_t len, key, flags;
		memcpy(&len, p + 8, 2);
		memcpy(&key, p + 10, 2);
		memcpy(&flags, p + 12, 2);
		if (flags & ENTRY_IS_LAST || len < 16 || len > stop - p)
			break;
		if (key >= 0x42 && 16 + key <= len) {
			uint8_t nlen = p[16 + 0x40];
			if (0x42 + 2u * nlen <= key) {
				std::u16string n(nlen, u'\0');
				memcpy(n.data(), p + 16 + 0x42, 2u * nlen);
				out.push_back(n);
			}
		}
		p += len;
	}
}

std::vector<std::u16string> dir_names(ntfs_inode *dir)
{
	std::vector<std::u16string> names;
	int64_t size = 0;
	auto *root = static_cast<uint8_t *>(ntfs_attr_readall(dir, AT_INDEX_ROOT, NAME_I30, 4, &size));
	if (!root)
		return names;
	uint32_t block_size = 0;
	if (size >= 0x20) {
		memcpy(&block_size, root + 8, 4);
		node_names(root + 0x10, root + size, names);
	}
	free(root);
	if (block_size < 512 || block_size > 65536 || (block_size & (block_size - 1)))
		return names;
	ntfs_attr *na = ntfs_attr_open(dir, AT_INDEX_ALLOCATION, NAME_I30, 4);
	if (!na)
		return names;
	std::vector<uint8_t> blk(block_size);
	for (int64_t pos = 0; pos < na->data_size && pos < 16 * int64_t(block_size); pos += block_size)
		if (ntfs_attr_mst_pread(na, pos, 1, block_size, blk.data()) == 1)
			node_names(blk.data() + 0x18, blk.data() + block_size, names);
	ntfs_attr_release(na);
	return names;
}

void walk_dir(walk &w, ntfs_inode *dir, const std::string &path, int depth)
{
	for (const std::u16string &n : dir_names(dir)) {
		if (w.names_left-- <= 0)
			return;
		std::vector<ntfschar> u(n.begin(), n.end());
		MFT_REF mref = ntfs_inode_lookup_by_name(dir, u.data(), static_cast<int32_t>(u.size()));
		std::string sub = path + "/";
		bool ascii = true;
		for (char16_t c : n) {
			ascii = ascii && c > 0 && c < 0x80 && c != '/';
			sub += static_cast<char>(c);
		}
		if (ascii) {
			ntfs_inode *ni = ntfs_pathname_to_inode(w.vol, nullptr, sub.c_str());
			ntfs_inode_close(ni);
		}
		if (mref == static_cast<MFT_REF>(-1) || MREF(mref) == dir->mft_no)
			continue;
		ntfs_inode *ni = ntfs_inode_open(w.vol, mref);
		if (!ni)
			continue;
		if (depth < MAX_DEPTH && (ni->mrec->flags & MFT_REC_DIRECTORY))
			walk_dir(w, ni, sub, depth + 1);
		ntfs_inode_close(ni);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	if (size > IMAGE_CAP)
		return 0;
	TestDevice dev(fuzz::unpack_image(data, size, IMAGE_CAP), "fuzzvol");
	ntfs_volume *vol = ntfs_device_mount(dev.dev(), MS_RDONLY);
	if (!vol)
		return 0;
	int64_t records = std::min<int64_t>(vol->mft_na ? vol->mft_na->data_size >> vol->mft_record_size_bits : 0, 128);
	for (int64_t r = 0; r < records; r++) {
		ntfs_inode *ni = ntfs_inode_open(vol, static_cast<MFT_REF>(r));
		if (!ni)
			continue;
		fuzz::read_all_attributes(ni, 1 << 20);
		ntfs_inode_close(ni);
	}
	walk w{vol};
	ntfs_inode *root = ntfs_inode_open(vol, 5);
	if (root) {
		walk_dir(w, root, "", 0);
		ntfs_inode_close(root);
	}
	ntfs_device_umount(vol);
	return 0;
}
