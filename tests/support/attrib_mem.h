// Helpers of the attribute tests that work on records in memory: an MFT record assembled
// attribute by attribute, an attribute list, an inode and volume around them (extent records
// placed in the base inode's cache, so no device is needed), and a log recorder.
#ifndef KORVEL_TESTS_ATTRIB_MEM_H
#define KORVEL_TESTS_ATTRIB_MEM_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"

namespace attrmem {

constexpr uint32_t REC_SIZE = 1024;

inline std::vector<ntfschar> u16(const char *s)
{
	std::vector<ntfschar> v;
	for (; *s; s++)
		v.push_back(static_cast<unsigned char>(*s));
	return v;
}

inline void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
inline void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
inline void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// One MFT record in a malloc'd buffer of exactly REC_SIZE bytes, so that ASan sees any read past it.
class Record {
public:
	explicit Record(uint16_t seq = 1, MFT_REF base = 0)
	    : buf_(static_cast<uint8_t *>(calloc(1, REC_SIZE)))
	{
		put32(buf_, 0x454C4946);
		put16(buf_ + 0x10, seq);
		put16(buf_ + 0x14, 0x38);
		put16(buf_ + 0x16, MFT_REC_IN_USE);
		put32(buf_ + 0x1C, REC_SIZE);
		put64(buf_ + 0x20, base);
		pos_ = 0x38;
		end();
	}
	~Record() { free(buf_); }
	Record(const Record &) = delete;
	Record &operator=(const Record &) = delete;

	// Offsets of the attribute records added, in order.
	std::vector<uint32_t> offsets;

	uint32_t resident(uint32_t type, const char *name, const std::vector<uint8_t> &value)
	{
		std::vector<ntfschar> n = u16(name);
		uint32_t value_ofs = align8(0x18 + 2 * n.size());
		uint32_t len = align8(value_ofs + value.size());
		uint8_t *a = begin(type, len, 0, n, 0x18);
		put32(a + 0x10, static_cast<uint32_t>(value.size()));
		put16(a + 0x14, static_cast<uint16_t>(value_ofs));
		if (!value.empty())
			memcpy(a + value_ofs, value.data(), value.size());
		return finish(len);
	}

	uint32_t nonresident(uint32_t type, const char *name, int64_t lowest, int64_t highest,
	                     const std::vector<uint8_t> &pairs, int64_t allocated = 0,
	                     int64_t data = 0, int64_t initialized = 0, uint16_t flags = 0,
	                     uint8_t unit = 0)
	{
		std::vector<ntfschar> n = u16(name);
		uint32_t header = (flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE)) ? 0x48 : 0x40;
		uint32_t mp_ofs = align8(header + 2 * n.size());
		uint32_t len = align8(mp_ofs + pairs.size());
		uint8_t *a = begin(type, len, 1, n, header);
		put16(a + 0x0C, flags);
		put64(a + 0x10, lowest);
		put64(a + 0x18, highest);
		put16(a + 0x20, static_cast<uint16_t>(mp_ofs));
		a[0x22] = unit;
		put64(a + 0x28, allocated);
		put64(a + 0x30, data);
		put64(a + 0x38, initialized);
		if (header == 0x48)
			put64(a + 0x40, allocated);
		memcpy(a + mp_ofs, pairs.data(), pairs.size());
		return finish(len);
	}

	MFT_RECORD *mrec() { return reinterpret_cast<MFT_RECORD *>(buf_); }
	uint8_t *bytes() { return buf_; }
	ATTR_RECORD *attr(size_t i) { return reinterpret_cast<ATTR_RECORD *>(buf_ + offsets.at(i)); }
	ATTR_RECORD *end_marker() { return reinterpret_cast<ATTR_RECORD *>(buf_ + pos_); }

private:
	static uint32_t align8(size_t x) { return static_cast<uint32_t>((x + 7) & ~size_t(7)); }

	uint8_t *begin(uint32_t type, uint32_t len, uint8_t nonres, const std::vector<ntfschar> &n,
	               uint32_t name_ofs)
	{
		if (pos_ + len + 8 > REC_SIZE)
			throw std::runtime_error("record full");
		uint8_t *a = buf_ + pos_;
		memset(a, 0, len + 8);
		put32(a, type);
		put32(a + 4, len);
		a[8] = nonres;
		a[9] = static_cast<uint8_t>(n.size());
		put16(a + 0x0A, static_cast<uint16_t>(name_ofs));
		put16(a + 0x0E, instance_++);
		if (!n.empty())
			memcpy(a + name_ofs, n.data(), 2 * n.size());
		return a;
	}

	uint32_t finish(uint32_t len)
	{
		uint32_t at = pos_;
		offsets.push_back(at);
		pos_ += len;
		end();
		return at;
	}

	void end()
	{
		put32(buf_ + pos_, 0xFFFFFFFF);
		put32(buf_ + 0x18, pos_ + 8);
	}

	uint8_t *buf_;
	uint32_t pos_;
	uint16_t instance_ = 0;
};

// An attribute list value, entries 8-byte aligned as Windows writes them.
class List {
public:
	void entry(uint32_t type, const char *name, int64_t lowest_vcn, MFT_REF ref, uint16_t instance)
	{
		std::vector<ntfschar> n = u16(name);
		size_t len = (0x1A + 2 * n.size() + 7) & ~size_t(7);
		size_t at = bytes.size();
		bytes.resize(at + len);
		uint8_t *e = bytes.data() + at;
		put32(e, type);
		put16(e + 4, static_cast<uint16_t>(len));
		e[6] = static_cast<uint8_t>(n.size());
		e[7] = 0x1A;
		put64(e + 8, static_cast<uint64_t>(lowest_vcn));
		put64(e + 0x10, ref);
		put16(e + 0x18, instance);
		if (!n.empty())
			memcpy(e + 0x1A, n.data(), 2 * n.size());
		offsets.push_back(static_cast<uint32_t>(at));
	}
	std::vector<uint8_t> bytes;
	std::vector<uint32_t> offsets;
};

// A volume record with the default upcase table and 1024-byte records, 4096-byte clusters.
struct Volume {
	Volume()
	{
		upcase.resize(NTFS_UPCASE_DEFAULT_LEN);
		ntfs_upcase_default_build(upcase.data(), NTFS_UPCASE_DEFAULT_LEN * 2);
		vol.upcase = upcase.data();
		vol.upcase_len = NTFS_UPCASE_DEFAULT_LEN;
		vol.mft_record_size = REC_SIZE;
		vol.cluster_size = 4096;
		vol.cluster_size_bits = 12;
		vol.state = VOL_STATE_READ_ONLY;
	}
	std::vector<ntfschar> upcase;
	ntfs_volume vol{};
};

// A base inode over a record, optionally with an attribute list (copied into an exact-size
// malloc'd buffer) and extent inodes in its cache. Nothing here goes near a device.
struct Inode {
	Inode(Volume &v, uint64_t mft_no, Record &rec)
	{
		ni.vol = &v.vol;
		ni.mft_no = mft_no;
		ni.mrec = rec.mrec();
	}
	~Inode()
	{
		free(ni.attr_list);
		for (ntfs_inode *x : extents)
			delete x;
	}
	void set_list(const std::vector<uint8_t> &bytes)
	{
		free(ni.attr_list);
		ni.attr_list = static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1));
		memcpy(ni.attr_list, bytes.data(), bytes.size());
		ni.attr_list_size = static_cast<uint32_t>(bytes.size());
		ni.state |= INODE_HAS_ATTR_LIST;
	}
	void add_extent(uint64_t mft_no, Record &rec)
	{
		auto *x = new ntfs_inode{};
		x->vol = ni.vol;
		x->mft_no = mft_no;
		x->mrec = rec.mrec();
		x->nr_extents = -1;
		x->base_inode = &ni;
		extents.push_back(x);
		ni.extent_inodes = extents.data();
		ni.nr_extents = static_cast<int32_t>(extents.size());
	}
	ntfs_inode ni{};
	std::vector<ntfs_inode *> extents;
};

// Records every log message (formatted) with its function, at every level, while it lives.
class LogRecorder {
public:
	struct Entry {
		std::string function;
		std::string file;
		uint32_t level;
		std::string text;
	};
	LogRecorder() : levels_(ntfs_log_levels_get())
	{
		current() = this;
		ntfs_log_levels_set(0xFFFFFFFF);
		ntfs_log_set_sink(handler);
	}
	~LogRecorder()
	{
		ntfs_log_set_sink(nullptr);
		ntfs_log_levels_clear(0xFFFFFFFF);
		ntfs_log_levels_set(levels_);
		current() = nullptr;
	}
	bool has(const std::string &text) const
	{
		for (const Entry &e : entries)
			if (e.text == text)
				return true;
		return false;
	}
	const Entry *find(const std::string &text) const
	{
		for (const Entry &e : entries)
			if (e.text == text)
				return &e;
		return nullptr;
	}
	// The messages above trace level, joined, for failure output.
	std::string summary() const
	{
		std::string s;
		for (const Entry &e : entries)
			if (e.level != LOG_LEVEL_TRACE)
				s += e.function + ": " + e.text;
		return s;
	}
	std::vector<Entry> entries;

private:
	static LogRecorder *&current()
	{
		static LogRecorder *r;
		return r;
	}
	static int handler(const char *function, const char *file, int, uint32_t level, void *,
	                   const char *format, va_list args)
	{
		char buf[1024];
		vsnprintf(buf, sizeof(buf), format, args);
		if (current())
			current()->entries.push_back({function, file, level, buf});
		return 0;
	}
	uint32_t levels_;
};

inline std::vector<uint8_t> bytes(const char *s)
{
	return std::vector<uint8_t>(s, s + strlen(s));
}

}  // namespace attrmem

#endif
