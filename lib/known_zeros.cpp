// The attribute read's knowledge of zeros in a reuse buffer (see known_zeros.h): one known range,
// kept true by forgetting what is written and widened by the holes cleared.
#include "known_zeros.h"

#include <cstring>

namespace {

// The part of [p, p + n) inside z's buffer, as offsets [*from, *to) into it; false when they
// share nothing.
bool overlap(const ntfs_known_zeros *z, const uint8_t *p, uint64_t n, size_t *from, size_t *to)
{
	if (!z || !n)
		return false;
	uintptr_t base = reinterpret_cast<uintptr_t>(z->buffer);
	uintptr_t at = reinterpret_cast<uintptr_t>(p);
	uint64_t size = z->size;
	uint64_t lo, hi;
	if (at < base) {
		if (n <= base - at)
			return false;
		lo = 0;
		hi = n - (base - at);
	} else {
		if (at - base >= size)
			return false;
		lo = at - base;
		hi = n > UINT64_MAX - lo ? UINT64_MAX : lo + n;
	}
	*from = static_cast<size_t>(lo);
	*to = static_cast<size_t>(hi < size ? hi : size);
	return true;
}

}  // namespace

// Of the known range, the larger part left on either side is kept.
void known_zeros_forget(ntfs_known_zeros *z, const uint8_t *p, uint64_t n)
{
	size_t from, to;
	if (!overlap(z, p, n, &from, &to) || to <= z->begin || from >= z->end)
		return;
	size_t left = from > z->begin ? from - z->begin : 0;
	size_t right = z->end > to ? z->end - to : 0;
	if (left >= right)
		z->end = z->begin + left;
	else
		z->begin = to;
}

// Zeros written anywhere keep what is known true.
void known_zeros_clear(ntfs_known_zeros *z, uint8_t *p, size_t n)
{
	size_t from, to;
	if (!overlap(z, p, n, &from, &to) || to - from != n) {
		memset(p, 0, n);
		return;
	}
	size_t zb = z->begin, ze = z->end;
	if (zb >= ze || to <= zb || from >= ze) {
		memset(p, 0, n);
	} else {
		if (from < zb)
			memset(p, 0, zb - from);
		if (to > ze)
			memset(z->buffer + ze, 0, to - ze);
	}
	if (zb >= ze || to < zb || from > ze) {
		// Apart from the known range: keep the larger of the two.
		if (zb < ze && ze - zb >= to - from)
			return;
		z->begin = from;
		z->end = to;
		return;
	}
	z->begin = from < zb ? from : zb;
	z->end = to > ze ? to : ze;
}
