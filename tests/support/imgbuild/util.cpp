// Small pieces of the image builder: MD5 (RFC 1321), UTF-8 to UTF-16, the upcase table, the
// mapping-pairs encoder, update sequence protection, and file access to built images.
#include "imgbuild/internal.h"
#include "imgbuild/ntfsbuild.h"

#include <algorithm>
#include <cstring>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ntfsbuild {
namespace detail {

// Supplies the byte-level groundwork for building NTFS test images and altering them afterwards.
// ImageFile creates an image and writes at absolute offsets, while the patch and read functions
// reopen a finished image by path on each call. Fill content depends just on seed and absolute
// offset, so a Generator can be asked for any slice in any order. Errors go to fail, and the code
// after such calls relies on it not returning. Sealing a record with apply_fixups must follow its
// last content change, because it moves the sector-end words into the update sequence array.
void apply_fixups(uint8_t *rec, size_t len, uint16_t usn)
{
	uint16_t ofs = get16(rec + 4), count = get16(rec + 6);
	// The count includes the slot of the number itself, so count - 1 sectors are protected: a
	// 1024-byte record has count 3 and an array of 6 bytes. Both the last sector end and the array
	// must lie inside len, or the loop would write past the record.
	if (count == 0 || (size_t)(count - 1) * 512 > len || ofs + 2u * count > len)
		fail("bad update sequence geometry");
	put16(rec + ofs, usn);
	for (unsigned i = 1; i < count; i++) {
		uint8_t *end = rec + i * 512 - 2;
		// The real word is saved in slot i before the number replaces it; the other order would
		// lose the data. For i = 1 it sits at bytes 510 and 511.
		memcpy(rec + ofs + 2 * i, end, 2);
		put16(end, usn);
	}
}

namespace {
constexpr uint32_t MD5_K[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t MD5_S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
			       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
			       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
			       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// Needs c from 1 to 31, since a shift by 32 is undefined; the counts in MD5_S run from 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned c) { return (x << c) | (x >> (32 - c)); }
}  // namespace

Md5::Md5() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::block(const uint8_t *p)
{
	uint32_t m[16];
	// Assembling the words byte by byte keeps the result independent of host byte order and of the
	// alignment of p.
	for (int i = 0; i < 16; i++)
		m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
		       (uint32_t)p[4 * i + 3] << 24;
	uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
	// The four rounds unrolled per RFC 1321; message word order g(i) per round.
#define MD5_STEP(f, w, x, y, z, i, g)                                          \
	w += f(x, y, z) + MD5_K[i] + m[g];                                     \
	w = rotl(w, MD5_S[i]) + x;
// Bitwise choice: y where x has a 1 bit, z where it has a 0. F2 reuses it with z as the selector.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
	// The argument order rotates instead of the values, so after four steps each variable is back
	// in its own role. That is why the loops advance by 4.
	for (unsigned i = 0; i < 16; i += 4) {
		MD5_STEP(F1, a, b, c, d, i, i);
		MD5_STEP(F1, d, a, b, c, i + 1, i + 1);
		MD5_STEP(F1, c, d, a, b, i + 2, i + 2);
		MD5_STEP(F1, b, c, d, a, i + 3, i + 3);
	}
	for (unsigned i = 16; i < 32; i += 4) {
		// For i = 16 the four steps take message words 1, 6, 11 and 0.
		MD5_STEP(F2, a, b, c, d, i, (5 * i + 1) % 16);
		MD5_STEP(F2, d, a, b, c, i + 1, (5 * (i + 1) + 1) % 16);
		MD5_STEP(F2, c, d, a, b, i + 2, (5 * (i + 2) + 1) % 16);
		MD5_STEP(F2, b, c, d, a, i + 3, (5 * (i + 3) + 1) % 16);
	}
	for (unsigned i = 32; i < 48; i += 4) {
		MD5_STEP(F3, a, b, c, d, i, (3 * i + 5) % 16);
		MD5_STEP(F3, d, a, b, c, i + 1, (3 * (i + 1) + 5) % 16);
		MD5_STEP(F3, c, d, a, b, i + 2, (3 * (i + 2) + 5) % 16);
		MD5_STEP(F3, b, c, d, a, i + 3, (3 * (i + 3) + 5) % 16);
	}
	for (unsigned i = 48; i < 64; i += 4) {
		MD5_STEP(F4, a, b, c, d, i, (7 * i) % 16);
		MD5_STEP(F4, d, a, b, c, i + 1, (7 * (i + 1)) % 16);
		MD5_STEP(F4, c, d, a, b, i + 2, (7 * (i + 2)) % 16);
		MD5_STEP(F4, b, c, d, a, i + 3, (7 * (i + 3)) % 16);
	}
#undef MD5_STEP
#undef F1
#undef F2
#undef F3
#undef F4
	h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d;
}

// Tops up a partly filled buffer first, then hashes whole blocks straight from the input and keeps
// the rest. On return fill_ is below 64, which hex() needs for its padding. With 10 bytes
// buffered, 100 more complete one block with 54 and leave 46.
void Md5::update(const uint8_t *p, size_t n)
{
	if (!n) return;
	total_ += n;
	if (fill_) {
		size_t k = std::min(n, 64 - fill_);
		memcpy(buf_ + fill_, p, k);
		fill_ += k; p += k; n -= k;
		// Still short of a block: going on would copy to the start of buf_ and overwrite what was
		// gathered.
		if (fill_ < 64) return;
		block(buf_);
		fill_ = 0;
	}
	for (; n >= 64; p += 64, n -= 64) block(p);
	memcpy(buf_, p, n);
	fill_ = n;
}

// Pads by way of update(), so it changes the state; a second call would hash the padding as well.
std::string Md5::hex()
{
	// Taken before the padding, which update() also adds to total_.
	uint64_t bits = total_ * 8;
	uint8_t pad[72] = {0x80};
	// Pads to 56 bytes modulo 64, leaving 8 for the length. With fill_ 3 it is 53 bytes; with
	// fill_ 56 the length no longer fits, so 64 bytes carry it into the next block. That is also
	// the largest case, within pad.
	size_t padlen = (fill_ < 56 ? 56 : 120) - fill_;
	update(pad, padlen);
	uint8_t len[8];
	put64(len, bits);
	update(len, 8);
	static const char *digits = "0123456789abcdef";
	std::string s;
	// Each word is printed low byte first, so 0x67452301 would give 01234567.
	for (uint32_t w : h_)
		for (int i = 0; i < 4; i++) {
			uint8_t byte = (uint8_t)(w >> (8 * i));
			s += digits[byte >> 4];
			s += digits[byte & 15];
		}
	return s;
}

// Empties an existing file of that name and extends it to full size at once, so ranges that are
// not written later read as zeros.
ImageFile::ImageFile(const std::string &path, uint64_t size) : path_(path)
{
	f_ = fopen(path.c_str(), "wb+");
	if (!f_) fail("cannot create " + path);
#ifdef _WIN32
	int r = _chsize_s(_fileno(f_), (long long)size);
#else
	int r = ftruncate(fileno(f_), (off_t)size);
#endif
	// The destructor does not run for an object whose constructor throws, so the file is closed
	// here before failing.
	if (r != 0) { fclose(f_); fail("cannot size " + path); }
}

// stdio may hold buffered writes until this close, so code that reopens the image by path should
// run after it.
ImageFile::~ImageFile() { fclose(f_); }

// Plain fseek takes a long, which has 32 bits on Windows and could not reach offsets past 2 GiB;
// hence the 64-bit variants.
static void seek_to(FILE *f, uint64_t off)
{
#ifdef _WIN32
	int r = _fseeki64(f, (long long)off, SEEK_SET);
#else
	int r = fseeko(f, (off_t)off, SEEK_SET);
#endif
	if (r != 0) fail("seek failed");
}

void ImageFile::write(uint64_t off, const void *p, size_t n)
{
	if (!n) return;
	seek_to(f_, off);
	if (fwrite(p, 1, n, f_) != n) fail("write failed on " + path_);
}

// Writes through a buffer of at most 1 MiB, so large ranges do not need memory of their own size:
// 2.5 MiB takes three writes. With n zero the loop does not run.
void ImageFile::fill(uint64_t off, uint8_t byte, uint64_t n)
{
	std::vector<uint8_t> chunk((size_t)std::min<uint64_t>(n, 1 << 20), byte);
	for (uint64_t done = 0; done < n;) {
		size_t k = (size_t)std::min<uint64_t>(n - done, chunk.size());
		write(off + done, chunk.data(), k);
		done += k;
	}
}

}  // namespace detail

using namespace detail;

std::string md5_hex(const uint8_t *data, size_t len)
{
	Md5 m;
	m.update(data, len);
	return m.hex();
}

// The lead byte gives the sequence length and the top bits of the code point; each following byte
// adds six more. Thus C3 A9 becomes 3 << 6 | 0x29 = 0xE9.
std::u16string utf8_to_utf16(const std::string &s)
{
	std::u16string out;
	for (size_t i = 0; i < s.size();) {
		uint8_t c = (uint8_t)s[i];
		uint32_t cp;
		int n;
		if (c < 0x80) { cp = c; n = 1; }
		else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
		else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
		else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
		else fail("invalid UTF-8 in \"" + s + "\"");
		// Checked before the continuation bytes are looked at, so a sequence cut off by the end of
		// the string is not read past it.
		if (i + n > s.size()) fail("truncated UTF-8 in \"" + s + "\"");
		for (int k = 1; k < n; k++) {
			if (((uint8_t)s[i + k] & 0xC0) != 0x80) fail("invalid UTF-8 in \"" + s + "\"");
			cp = cp << 6 | ((uint8_t)s[i + k] & 0x3F);
		}
		i += n;
		// Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
		// giving 0xD83D and 0xDE00.
		if (cp >= 0x10000) {
			cp -= 0x10000;
			out += (char16_t)(0xD800 + (cp >> 10));
			out += (char16_t)(0xDC00 + (cp & 0x3FF));
		} else {
			out += (char16_t)cp;
		}
	}
	return out;
}

// Upper-case mapping of the scripts test names use, built from the Unicode case pairs by block
// rather than copied from any table: ASCII, Latin-1, Latin Extended-A/B pairs, Greek, Cyrillic,
// Armenian, Latin Extended Additional and full-width Latin.
std::vector<uint16_t> default_upcase()
{
	std::vector<uint16_t> t(65536);
	// Starts from identity, so characters without a mapping below stay as they are.
	for (uint32_t i = 0; i < 65536; i++) t[i] = (uint16_t)i;
	auto range = [&](uint32_t first, uint32_t last, int delta) {
		for (uint32_t i = first; i <= last; i++) t[i] = (uint16_t)(i + delta);
	};
	// The parity of first decides which code points count as upper case, so blocks where it
	// changes need separate calls. pairs(0x139, 0x148) maps 0x13A to 0x139 and lastly 0x148 to
	// 0x147.
	auto pairs = [&](uint32_t first, uint32_t last) {  // each upper letter followed by its lower
		for (uint32_t i = first; i + 1 <= last; i += 2) t[i + 1] = (uint16_t)i;
	};
	range('a', 'z', -32);
	range(0xE0, 0xF6, -32);
	// The split leaves out 0xF7, the division sign, which has no case.
	range(0xF8, 0xFE, -32);
	t[0xFF] = 0x178;
	// Stops before 0x130 and 0x131, the dotted and dotless i, which are not a case pair of each
	// other.
	pairs(0x100, 0x12F);
	pairs(0x132, 0x137);
	pairs(0x139, 0x148);
	pairs(0x14A, 0x177);
	pairs(0x179, 0x17E);
	pairs(0x1A0, 0x1A5);
	pairs(0x1DE, 0x1EF);
	pairs(0x1F8, 0x21F);
	range(0x3B1, 0x3C1, -32);
	range(0x3C3, 0x3CB, -32);
	// Final sigma shares its capital with 0x3C3; the -32 of its neighbours would give 0x3A2, which
	// is unassigned.
	t[0x3C2] = 0x3A3;
	t[0x3AC] = 0x386;
	range(0x3AD, 0x3AF, -37);
	t[0x3CC] = 0x38C;
	range(0x3CD, 0x3CE, -63);
	range(0x430, 0x44F, -32);
	range(0x450, 0x45F, -80);
	pairs(0x460, 0x481);
	pairs(0x48A, 0x4BF);
	pairs(0x4D0, 0x4FF);
	range(0x561, 0x586, -48);
	pairs(0x1E00, 0x1E95);
	pairs(0x1EA0, 0x1EFF);
	range(0x24D0, 0x24E9, -26);
	range(0xFF41, 0xFF5A, -32);
	return t;
}

// Each run becomes a header byte with the two field widths, the length, and the LCN as a
// difference from the previous one. A single run of 0x18 clusters at LCN 0x5634 encodes as 21 18
// 34 56 00.
std::vector<uint8_t> encode_mapping_pairs(const std::vector<Run> &runs)
{
	// Both fields are signed little-endian numbers in the fewest bytes that keep the sign.
	auto width = [](int64_t v) {
		// The sign bit counts: length 200 needs the two bytes C8 00, as C8 alone would read back
		// as -56.
		unsigned n = 1;
		while (n < 8 && !(v >= -(int64_t(1) << (8 * n - 1)) && v < (int64_t(1) << (8 * n - 1)))) n++;
		return n;
	};
	std::vector<uint8_t> out;
	int64_t prev = 0;
	for (const Run &r : runs) {
		if (r.length == 0) fail("zero-length run");
		unsigned lw = width((int64_t)r.length);
		// The header's place is reserved here because the LCN width is not known until the delta
		// is computed.
		size_t hdr = out.size();
		out.push_back(0);
		for (unsigned i = 0; i < lw; i++) out.push_back((uint8_t)(r.length >> (8 * i)));
		unsigned dw = 0;
		if (r.lcn != -1) {  // a hole carries no LCN field
			// Holes leave prev alone, so runs at 100, a hole and 90 store 100, nothing and -10.
			int64_t delta = r.lcn - prev;
			dw = width(delta);
			for (unsigned i = 0; i < dw; i++) out.push_back((uint8_t)((uint64_t)delta >> (8 * i)));
			prev = r.lcn;
		}
		out[hdr] = (uint8_t)(dw << 4 | lw);
	}
	// A zero header ends the list. It cannot be mistaken for a run, whose length width is at least
	// 1; an empty list is just this byte.
	out.push_back(0);
	return out;
}

namespace {
uint64_t mix64(uint64_t x)  // splitmix64 finaliser: a counter-based generator, seekable
{
	x += 0x9E3779B97F4A7C15ULL;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
	return x ^ (x >> 31);
}

// Hashes the absolute 8-byte word number, so slices agree however they are cut: from offset 5 it
// gives bytes 5 to 7 of word 0, then word 1.
void fill_random(uint64_t seed, uint64_t off, uint8_t *out, size_t len)
{
	for (size_t i = 0; i < len;) {
		uint64_t word = (off + i) / 8;
		uint64_t r = mix64(seed * 0x100000001B3ULL ^ word);
		size_t k = (size_t)((off + i) % 8);
		for (; k < 8 && i < len; k++, i++) out[i] = (uint8_t)(r >> (8 * k));
	}
}

// Words chosen per 64-byte line from the line number, so any offset can be produced directly.
void fill_text(uint64_t seed, uint64_t off, uint8_t *out, size_t len)
{
	static const char *words[] = {"ntfs ", "cluster ", "record ", "index ", "stream ", "volume ",
				      "sector ", "journal ", "bitmap ", "extent ", "upcase ", "name\n"};
	for (size_t i = 0; i < len;) {
		uint64_t line = (off + i) / 64;
		char buf[64];
		uint64_t r = mix64(seed ^ (line * 31));
		size_t n = 0;
		while (n < 64) {
			const char *w = words[r % 12];
			r = r / 12 + 7;
			for (size_t k = 0; w[k] && n < 64; k++) buf[n++] = w[k];
		}
		for (size_t k = (size_t)((off + i) % 64); k < 64 && i < len; k++, i++) out[i] = (uint8_t)buf[k];
	}
}
}  // namespace

Generator fill_generator(Fill kind, uint64_t seed)
{
	return [kind, seed](uint64_t off, uint8_t *out, size_t len) {
		switch (kind) {
		case Fill::Zero: memset(out, 0, len); return;
		case Fill::Random: fill_random(seed, off, out, len); return;
		case Fill::Text: fill_text(seed, off, out, len); return;
		case Fill::Mixed:
			// Of every four 64 KiB blocks the first is zeros, the third random and the other two
			// text.
			for (size_t i = 0; i < len;) {
				uint64_t blk = (off + i) / 65536;
				// Stops at the block border: 100 bytes from offset 65530 are split into 6 and 94.
				size_t k = (size_t)std::min<uint64_t>(len - i, 65536 - (off + i) % 65536);
				switch (blk % 4) {
				case 0: memset(out + i, 0, k); break;
				case 2: fill_random(seed + blk, off + i, out + i, k); break;
				default: fill_text(seed + blk, off + i, out + i, k); break;
				}
				i += k;
			}
			return;
		}
	};
}

std::vector<uint8_t> generate(const Generator &g, size_t len)
{
	std::vector<uint8_t> v(len);
	if (len) g(0, v.data(), len);
	return v;
}

// Mode rb+ requires an existing file, so a wrong path fails instead of creating an empty image.
// read_bytes opens this way too and so needs write access.
static FILE *open_rw(const std::string &image)
{
	FILE *f = fopen(image.c_str(), "rb+");
	if (!f) fail("cannot open " + image);
	return f;
}

// Writes raw image bytes without regard to update sequences; a caller changing a sector-end word
// of a sealed record must aim at its array slot instead.
void patch(const std::string &image, uint64_t offset, const std::vector<uint8_t> &bytes)
{
	FILE *f = open_rw(image);
	seek_to(f, offset);
	size_t n = fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
	if (n != bytes.size()) fail("patch failed");
}

void patch_le(const std::string &image, uint64_t offset, uint64_t value, unsigned width)
{
	if (width < 1 || width > 8) fail("bad width");
	std::vector<uint8_t> b(width);
	for (unsigned i = 0; i < width; i++) b[i] = (uint8_t)(value >> (8 * i));
	patch(image, offset, b);
}

// Returns fewer than len bytes when the file ends first, so callers have to check the size.
std::vector<uint8_t> read_bytes(const std::string &image, uint64_t offset, size_t len)
{
	FILE *f = open_rw(image);
	seek_to(f, offset);
	std::vector<uint8_t> b(len);
	size_t n = fread(b.data(), 1, len, f);
	fclose(f);
	b.resize(n);
	return b;
}

// Makes one 512-byte sector of a sealed record look like an interrupted write. Units count from 0,
// so with an array count of 3, units 0 and 1 are accepted.
void tear_sector(const std::string &image, uint64_t offset, unsigned unit)
{
	std::vector<uint8_t> hdr = read_bytes(image, offset, 8);
	if (hdr.size() < 8) fail("no record there");
	uint16_t usa_ofs = get16(&hdr[4]), usa_count = get16(&hdr[6]);
	if (unit + 1 >= usa_count) fail("unit outside the update sequence");
	uint16_t usn = get16(read_bytes(image, offset + usa_ofs, 2).data());
	// XOR with a nonzero constant makes the word differ from the number whatever that is.
	patch_le(image, offset + (uint64_t)(unit + 1) * 512 - 2, (uint16_t)(usn ^ 0x5A5A), 2);
}

}  // namespace ntfsbuild

namespace ntfsbuild {

namespace {
// Timestamps count units of 100 ns from the start of 1601.
constexpr uint64_t NT_PER_SEC = 10000000;
constexpr int64_t DAYS_1601_TO_1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	// Years are counted from March, which puts the leap day last; January and February belong to
	// the year before.
	y -= m <= 2;
	// Division truncates toward zero, so negative years are shifted first to round down.
	int64_t era = (y >= 0 ? y : y - 399) / 400;
	unsigned yoe = (unsigned)(y - era * 400);
	unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	// For 1970-01-01 the era is 4 and doe 135080; 584388 + 135080 - 719468 gives 0.
	return era * 146097 + (int64_t)doe - 719468;
}
}  // namespace

uint64_t parse_time(const std::string &iso)
{
	auto bad = [&]() { detail::fail("bad time \"" + iso + "\" (YYYY-MM-DDTHH:MM:SS[.fffffff][Z], UTC)"); };
	const char *p = iso.c_str();
	auto num = [&](int digits) {
		int64_t v = 0;
		for (int i = 0; i < digits; i++, p++) {
			// The string's terminating zero is no digit, so short input stops here before p can
			// pass the end.
			if (*p < '0' || *p > '9') bad();
			v = v * 10 + (*p - '0');
		}
		return v;
	};
	auto sep = [&](char c) { if (*p++ != c) bad(); };
	int64_t y = num(4);
	sep('-');
	int64_t mo = num(2);
	sep('-');
	int64_t d = num(2);
	if (*p != 'T' && *p != 't' && *p != ' ') bad();
	p++;
	int64_t h = num(2);
	sep(':');
	int64_t mi = num(2);
	sep(':');
	int64_t s = num(2);
	int64_t frac = 0;
	if (*p == '.') {
		p++;
		int n = 0;
		for (; *p >= '0' && *p <= '9'; p++, n++) {
			if (n >= 7) bad();  // finer than the 100 ns the field holds
			frac = frac * 10 + (*p - '0');
		}
		if (!n) bad();
		// Scales to seven digits: ".5" becomes 5000000 units.
		for (; n < 7; n++) frac *= 10;
	}
	if (*p == 'Z' || *p == 'z') p++;
	if (*p) bad();
	static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	// The month is tested before it indexes mdays. February passes with 29 days here, and the leap
	// year test follows.
	if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || s > 59) bad();
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	if (mo == 2 && d == 29 && !leap) bad();
	int64_t days = days_from_civil(y, (unsigned)mo, (unsigned)d) + DAYS_1601_TO_1970;
	return ((uint64_t)days * 86400 + (uint64_t)(h * 3600 + mi * 60 + s)) * NT_PER_SEC + (uint64_t)frac;
}

// Reverses parse_time, with all seven fraction digits so that no precision is lost. Years above
// 9999 print with more digits than parse_time accepts.
std::string format_time(uint64_t nt)
{
	uint64_t secs = nt / NT_PER_SEC, frac = nt % NT_PER_SEC;
	int64_t z = (int64_t)(secs / 86400) - DAYS_1601_TO_1970 + 719468;
	uint64_t sod = secs % 86400;
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	unsigned doe = (unsigned)(z - era * 146097);
	unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t y = (int64_t)yoe + era * 400;
	unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	unsigned mp = (5 * doy + 2) / 153;
	unsigned d = doy - (153 * mp + 2) / 5 + 1;
	// Month 0 is March, so 10 and 11 are January and February, which the next line moves into the
	// following calendar year.
	unsigned m = mp < 10 ? mp + 3 : mp - 9;
	y += m <= 2;
	char b[48];
	snprintf(b, sizeof b, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lluZ", (long long)y, m, d, (unsigned)(sod / 3600),
		 (unsigned)(sod / 60 % 60), (unsigned)(sod % 60), (unsigned long long)frac);
	return b;
}

}  // namespace ntfsbuild
