// Host-safe names (the scheme is in names.h), PATH text to UTF-16, JSON strings.
#include "names.h"

#include <cstdio>
#include <cstring>

namespace {

const char HEX[] = "0123456789ABCDEF";

void put_byte_escape(std::string &out, unsigned b)
{
	out += '%';
	out += HEX[(b >> 4) & 0xF];
	out += HEX[b & 0xF];
}

void put_utf8(std::string &out, uint32_t c)
{
	if (c < 0x80) {
		out += static_cast<char>(c);
	} else if (c < 0x800) {
		out += static_cast<char>(0xC0 | (c >> 6));
		out += static_cast<char>(0x80 | (c & 0x3F));
	} else if (c < 0x10000) {
		out += static_cast<char>(0xE0 | (c >> 12));
		out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (c & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | (c >> 18));
		out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (c & 0x3F));
	}
}

// The c < 0x80 test must come before the cast to char: U+013A would otherwise narrow to 0x3A and
// match ':'. Unit 0 is caught by the first test, so strchr never matches its own terminator.
bool needs_escape(ntfschar c)
{
	return c < 0x20 || c == 0x7F || (c < 0x80 && strchr("<>:\"/\\|?*%", static_cast<char>(c)));
}

uint16_t upper_ascii(ntfschar c)
{
	return c >= 'a' && c <= 'z' ? static_cast<uint16_t>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or before the first dot.
bool reserved_device(const ntfschar *name, size_t len)
{
	size_t base = 0;
	while (base < len && name[base] != '.')
		base++;
	// Reads name[0] to name[2] unchecked, so it may be called only once base is known to be at
	// least 3.
	auto is = [&](const char *w) {
		for (size_t i = 0; i < 3; i++)
			if (upper_ascii(name[i]) != static_cast<uint16_t>(w[i]))
				return false;
		return true;
	};
	if (base == 3)
		return is("CON") || is("PRN") || is("AUX") || is("NUL");
	if (base == 4 && name[3] >= '1' && name[3] <= '9')
		return is("COM") || is("LPT");
	return false;
}

}  // namespace

std::string names_escape(const ntfschar *name, size_t len)
{
	// A real escape has hex digits or 'u' after its '%', so a lone "%" can't be the result of any
	// other name.
	if (len == 0)
		return "%";
	std::string out;
	out.reserve(len + 8);
	size_t keep = len;  // units before the trailing run of dots and spaces
	while (keep > 0 && (name[keep - 1] == '.' || name[keep - 1] == ' '))
		keep--;
	bool reserved = reserved_device(name, len);
	for (size_t i = 0; i < len; i++) {
		ntfschar c = name[i];
		// Each unit that gets here is below 0x80, so two hex digits are enough. For a reserved
		// name one changed letter will do: "con.txt" becomes "%63on.txt".
		if (i >= keep || needs_escape(c) || (i == 0 && reserved)) {
			put_byte_escape(out, c);
		} else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && name[i + 1] >= 0xDC00 &&
		           name[i + 1] <= 0xDFFF) {
			// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, written as four bytes.
			put_utf8(out, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
			                       (name[i + 1] - 0xDC00));
			// The low half is already used; without this step it would come out again as a lone
			// "%uDE00".
			i++;
		} else if (c >= 0xD800 && c <= 0xDFFF) {
			out += "%u";
			for (int shift = 12; shift >= 0; shift -= 4)
				out += HEX[(c >> shift) & 0xF];
		} else {
			put_utf8(out, c);
		}
	}
	return out;
}

std::string names_with_suffix(const std::string &escaped, unsigned n, size_t limit,
                              size_t (*measure)(const std::string &))
{
	// With n zero there is no suffix, and the call only trims the name to limit.
	std::string suffix = n ? "%~" + std::to_string(n) : std::string();
	// The extension stays after the suffix when it is short and not the whole name.
	size_t dot = escaped.rfind('.');
	// The 16 bytes include the dot. A leading dot, as in ".profile", starts the stem and not an
	// extension.
	if (dot == std::string::npos || dot == 0 || escaped.size() - dot > 16)
		dot = escaped.size();
	std::string stem = escaped.substr(0, dot), ext = escaped.substr(dot);
	for (;;) {
		std::string name = stem + suffix + ext;
		if (measure(name) <= limit || (stem.empty() && ext.empty()))
			return name;
		// Once the stem is used up the extension takes its place and is cut in turn, now in front
		// of the suffix. When both are empty the bare suffix is returned even if it exceeds limit,
		// which ends the loop.
		if (stem.empty()) {
			stem.swap(ext);
			continue;
		}
		// Cut whole characters, and never inside an escape.
		size_t cut = stem.size() - 1;
		// Continuation bytes are 10xxxxxx, so this stops at the lead byte of the last character.
		while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
			cut--;
		// For "a%2E" cut starts at 3, finds '%' at 1 and leaves "a"; a "%uXXXX" goes as a whole
		// six bytes.
		if (cut >= 2 && stem[cut - 2] == '%')
			cut -= 2;
		else if (cut >= 1 && stem[cut - 1] == '%')
			cut -= 1;
		else if (cut >= 5 && stem[cut - 5] == '%' && stem[cut - 4] == 'u')
			cut -= 5;
		stem.resize(cut);
	}
}

std::u16string names_utf8_to_utf16(const std::string &s)
{
	std::u16string out;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
	size_t n = s.size(), i = 0;
	while (i < n) {
		uint32_t c = p[i];
		// The lead byte's top bits give the number of continuation bytes; 4 marks a byte that
		// can't start a character.
		size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
		bool ok = extra < 4 && i + extra < n;
		if (ok && extra)
			c &= 0x3Fu >> extra;
		for (size_t k = 1; ok && k <= extra; k++) {
			if ((p[i + k] & 0xC0) != 0x80)
				ok = false;
			else
				c = (c << 6) | (p[i + k] & 0x3F);
		}
		// Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 gives
		// U+FFFD twice, then 'A'.
		if (!ok || c > 0x10FFFF) {
			out += u'\uFFFD';
			i++;
			continue;
		}
		i += extra + 1;
		if (c >= 0x10000) {
			c -= 0x10000;
			out += static_cast<char16_t>(0xD800 + (c >> 10));
			out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
		} else {
			out += static_cast<char16_t>(c);
		}
	}
	return out;
}

std::string names_json(const std::string &s)
{
	std::string out = "\"";
	// The unsigned type keeps bytes from 0x80 up out of the c < 0x20 branch, so multi-byte UTF-8
	// passes through unchanged.
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\u%04x", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out + "\"";
}
