// Names, the default upcase table and the text conversions, on both targets.
#include "ntfs/unistr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntfs/logging.h"
#include "win32.h"

using namespace std::literals;

namespace {

// Copies each unit of s, so 0 units inside a literal built with the s suffix are kept and no
// terminating 0 is added. The result may therefore only be passed on with an explicit length;
// tests that need the terminator push it themselves.
std::vector<ntfschar> units(const std::u16string &s)
{
	return std::vector<ntfschar>(s.begin(), s.end());
}

// Renders units as four-digit hex separated by blanks, so a failed comparison prints every unit,
// zeros included. With n = 0 the result is empty and p is not read.
std::string hex_units(const ntfschar *p, size_t n)
{
	std::string out;
	// A blank, four digits and the terminator take 6 of the 8 bytes.
	char b[8];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%s%04X", i ? " " : "", p[i]);
		out += b;
	}
	return out;
}

// The byte counterpart of hex_units, with two digits a byte. Embedded zeros survive only if the
// caller built s with a length; a plain char pointer ends at the first one.
std::string hex_bytes(const std::string &s)
{
	std::string out;
	char b[8];
	for (size_t i = 0; i < s.size(); i++) {
		// The cast matters where char is signed: 0xE9 would otherwise be promoted to a negative
		// int, print as FFFFFFE9 and be cut off by the size of b.
		snprintf(b, sizeof(b), "%s%02X", i ? " " : "", (unsigned char)s[i]);
		out += b;
	}
	return out;
}

// Builds a fresh table on every call, so no test can see another's changes. The builder takes its
// size in bytes, not entries, hence the multiplication.
std::vector<ntfschar> default_table()
{
	std::vector<ntfschar> t(NTFS_UPCASE_DEFAULT_LEN);
	ntfs_upcase_default_build(t.data(), (uint32_t)(t.size() * sizeof(ntfschar)));
	return t;
}

// ---- comparisons and collation ----

struct NameCase {
	// Label shown through SCOPED_TRACE when the row fails.
	const char *what;
	std::u16string a, b;
	// 0 compares the units as they are, 1 maps both sides through the upcase table first.
	int ic;
	uint32_t upcase_len;  // entries of the default table the comparison may use
	// Compared with EXPECT_EQ, so the function has to return exactly 1 or 0, not just something
	// nonzero.
	int equal;
	// Exactly -1, 0 or 1; a plain difference of units would fail the row.
	int collate;
};

// Runs both functions over every row with the same arguments, which also pins down where they
// differ: for a\0x and a\0y equality stops at the 0 unit and says 1, while collation goes on to x
// and y and says -1.
TEST(UnistrNames, EqualityAndCollation)
{
	const uint32_t FULL = NTFS_UPCASE_DEFAULT_LEN;
	// A table length of 0x62 covers the units 0 to 0x61, so a (0x61) still becomes A, while b
	// (0x62) stays and sorts after B (0x42). The pair a and B changes its order with the case
	// rule: 0x41 against 0x42 gives -1, and 0x61 against 0x42 gives 1.
	const NameCase cases[] = {
		{"different lengths, exact", u"ab", u"abc", 0, FULL, 0, -1},
		{"different lengths, ignoring case", u"ab", u"ABC", 1, FULL, 0, -1},
		{"longer sorts after its prefix", u"abc", u"ab", 0, FULL, 0, 1},
		{"two empty names", u"", u"", 0, FULL, 1, 0},
		{"two empty names, ignoring case", u"", u"", 1, FULL, 1, 0},
		{"abc and ABC ignoring case", u"abc", u"ABC", 1, FULL, 1, 0},
		{"ABC before abc exactly", u"ABC", u"abc", 0, FULL, 0, -1},
		{"abc after ABC exactly", u"abc", u"ABC", 0, FULL, 0, 1},
		{"abd after abc", u"abd", u"abc", 0, FULL, 0, 1},
		{"abd after ABC ignoring case", u"abd", u"ABC", 1, FULL, 0, 1},
		{"case rule decides the order", u"a", u"B", 1, FULL, 0, -1},
		{"case rule decides the order, exact", u"a", u"B", 0, FULL, 0, 1},
		{"accented through the table", u"\u00e9t\u00e9", u"\u00c9T\u00c9", 1, FULL, 1, 0},
		{"unit inside a short table", u"a", u"A", 1, 0x62, 1, 0},
		{"unit at upcase_len stays", u"b", u"B", 1, 0x62, 0, 1},
		{"unit past upcase_len stays", u"\uff41", u"\uff21", 1, 0xFF41, 0, 1},
		{"same unit past a full table", u"\uff41", u"\uff21", 1, FULL, 1, 0},
		{"equal up to a 0 unit, exact", u"a\0x"s, u"a\0y"s, 0, FULL, 1, -1},
		{"equal up to a 0 unit, ignoring case", u"a\0x"s, u"A\0y"s, 1, FULL, 1, -1},
		{"units compare unsigned", u"\uffff", u"a", 0, FULL, 0, 1},
		{"units compare unsigned, ignoring case", u"\uffff", u"a", 1, FULL, 0, 1},
	};
	const std::vector<ntfschar> up = default_table();
	for (const NameCase &c : cases) {
		SCOPED_TRACE(c.what);
		// For an empty name data() may be a null pointer, so the empty rows also require that a
		// length of 0 keeps the functions from reading through it.
		std::vector<ntfschar> a = units(c.a), b = units(c.b);
		EXPECT_EQ(ntfs_ucs_names_equal(a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size(),
		                               c.ic, up.data(), c.upcase_len),
		          c.equal);
		EXPECT_EQ(ntfs_ucs_names_collate(a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size(),
		                                 c.ic, up.data(), c.upcase_len),
		          c.collate);
	}
}

struct CmpCase {
	std::u16string a, b;
	// Upper limit on the units compared. Both strings must hold at least this many units or a 0
	// unit earlier, because units() adds no terminator.
	uint32_t n;
	int cmp, casecmp;
};

// Unlike the collation above, the counted comparisons treat a 0 unit as the end of the string, in
// the way strncmp does. So a\0x and a\0y give 0 here with n = 3, and ab against a gives 1 because
// b is compared with the 0 unit.
TEST(UnistrNames, CountedCompare)
{
	const CmpCase cases[] = {
		{u"abc", u"abd", 3, -1, -1},
		{u"abc", u"abd", 2, 0, 0},     // only n units count
		{u"abc", u"ABC", 3, 1, 0},
		{u"ab\0"s, u"a\0\0"s, 3, 1, 1},   // a longer string sorts after its prefix
		{u"a\0x"s, u"a\0y"s, 3, 0, 0},  // both end at the 0 unit
		{u"\uffff", u"a", 1, 1, 1},
		{u"x", u"y", 0, 0, 0},
	};
	const std::vector<ntfschar> up = default_table();
	for (const CmpCase &c : cases) {
		// The row index serves as label. The subtraction works only because c is a reference into
		// cases; a loop variable held by value would have an unrelated address.
		SCOPED_TRACE(std::to_string(&c - cases));
		std::vector<ntfschar> a = units(c.a), b = units(c.b);
		EXPECT_EQ(ntfs_ucs_cmp(a.data(), b.data(), c.n), c.cmp);
		EXPECT_EQ(ntfs_ucs_casecmp(a.data(), b.data(), c.n, up.data(), (uint32_t)up.size()),
		          c.casecmp);
	}
}

// Checks that length and copy both stop at the first 0 unit or at maxlen, whichever comes first,
// and that the free function copes with names that were never allocated.
TEST(UnistrNames, LengthDupAndFree)
{
	// Seven units with a 0 at index 3, so a limit of 7 gives length 3 and a limit of 2 gives
	// length 2.
	std::vector<ntfschar> s = units(u"abc\0def"s);
	EXPECT_EQ(ntfs_ucs_len(s.data(), (uint32_t)s.size()), 3u);
	EXPECT_EQ(ntfs_ucs_len(s.data(), 2), 2u);
	EXPECT_EQ(ntfs_ucs_len(s.data(), 0), 0u);

	// The expected copy is the shorter of maxlen and the distance to the 0 unit: 7 gives abc, 2
	// gives ab, and 0 gives a name that is only a terminator, not a null pointer.
	struct {
		uint32_t maxlen;
		std::u16string want;
	} dups[] = {{7, u"abc"}, {2, u"ab"}, {0, u""}};
	for (const auto &d : dups) {
		SCOPED_TRACE(d.maxlen);
		ntfschar *copy = ntfs_ucs_dup(s.data(), d.maxlen);
		ASSERT_NE(copy, nullptr);
		// The copy has to be memory of its own, since it is handed to ntfs_ucs_free while s still
		// owns its units.
		EXPECT_NE(copy, s.data());
		std::vector<ntfschar> want = units(d.want);
		// The terminator is expected even where maxlen cuts the name short: with 2 the source goes
		// on with c, but the copy has to end in 0.
		want.push_back(0);
		EXPECT_EQ(std::vector<ntfschar>(copy, copy + want.size()), want);
		ntfs_ucs_free(copy);
	}

	// The shared empty name survives being "freed" (a real free of it would abort under ASan).
	EXPECT_EQ(AT_UNNAMED[0], 0);
	ntfs_ucs_free(AT_UNNAMED);
	ntfs_ucs_free(nullptr);
	EXPECT_EQ(AT_UNNAMED[0], 0);
}

// ---- the default upcase table ----

struct UpcaseEntry {
	// An index into the table and the value expected there. A unit whose upper equals itself
	// states that the table leaves it alone.
	uint16_t unit, upper;
};

// Every entry of the default table that is not the identity, written out one by one from the
// three lists (each of them also agrees with the simple upper-case mapping of Unicode).
constexpr UpcaseEntry EXPECTED_UPCASE[] = {
	{0x0061, 0x0041}, {0x0062, 0x0042}, {0x0063, 0x0043}, {0x0064, 0x0044}, {0x0065, 0x0045}, {0x0066, 0x0046},
	{0x0067, 0x0047}, {0x0068, 0x0048}, {0x0069, 0x0049}, {0x006A, 0x004A}, {0x006B, 0x004B}, {0x006C, 0x004C},
	{0x006D, 0x004D}, {0x006E, 0x004E}, {0x006F, 0x004F}, {0x0070, 0x0050}, {0x0071, 0x0051}, {0x0072, 0x0052},
	{0x0073, 0x0053}, {0x0074, 0x0054}, {0x0075, 0x0055}, {0x0076, 0x0056}, {0x0077, 0x0057}, {0x0078, 0x0058},
	{0x0079, 0x0059}, {0x007A, 0x005A}, {0x00E0, 0x00C0}, {0x00E1, 0x00C1}, {0x00E2, 0x00C2}, {0x00E3, 0x00C3},
	{0x00E4, 0x00C4}, {0x00E5, 0x00C5}, {0x00E6, 0x00C6}, {0x00E7, 0x00C7}, {0x00E8, 0x00C8}, {0x00E9, 0x00C9},
	{0x00EA, 0x00CA}, {0x00EB, 0x00CB}, {0x00EC, 0x00CC}, {0x00ED, 0x00CD}, {0x00EE, 0x00CE}, {0x00EF, 0x00CF},
	{0x00F0, 0x00D0}, {0x00F1, 0x00D1}, {0x00F2, 0x00D2}, {0x00F3, 0x00D3}, {0x00F4, 0x00D4}, {0x00F5, 0x00D5},
	{0x00F6, 0x00D6}, {0x00F8, 0x00D8}, {0x00F9, 0x00D9}, {0x00FA, 0x00DA}, {0x00FB, 0x00DB}, {0x00FC, 0x00DC},
	{0x00FD, 0x00DD}, {0x00FE, 0x00DE}, {0x00FF, 0x0178}, {0x0101, 0x0100}, {0x0103, 0x0102}, {0x0105, 0x0104},
	{0x0107, 0x0106}, {0x0109, 0x0108}, {0x010B, 0x010A}, {0x010D, 0x010C}, {0x010F, 0x010E}, {0x0111, 0x0110},
	{0x0113, 0x0112}, {0x0115, 0x0114}, {0x0117, 0x0116}, {0x0119, 0x0118}, {0x011B, 0x011A}, {0x011D, 0x011C},
	{0x011F, 0x011E}, {0x0121, 0x0120}, {0x0123, 0x0122}, {0x0125, 0x0124}, {0x0127, 0x0126}, {0x0129, 0x0128},
	{0x012B, 0x012A}, {0x012D, 0x012C}, {0x012F, 0x012E}, {0x0133, 0x0132}, {0x0135, 0x0134}, {0x0137, 0x0136},
	{0x013A, 0x0139}, {0x013C, 0x013B}, {0x013E, 0x013D}, {0x0140, 0x013F}, {0x0142, 0x0141}, {0x0144, 0x0143},
	{0x0146, 0x0145}, {0x0148, 0x0147}, {0x014B, 0x014A}, {0x014D, 0x014C}, {0x014F, 0x014E}, {0x0151, 0x0150},
	{0x0153, 0x0152}, {0x0155, 0x0154}, {0x0157, 0x0156}, {0x0159, 0x0158}, {0x015B, 0x015A}, {0x015D, 0x015C},
	{0x015F, 0x015E}, {0x0161, 0x0160}, {0x0163, 0x0162}, {0x0165, 0x0164}, {0x0167, 0x0166}, {0x0169, 0x0168},
	{0x016B, 0x016A}, {0x016D, 0x016C}, {0x016F, 0x016E}, {0x0171, 0x0170}, {0x0173, 0x0172}, {0x0175, 0x0174},
	{0x0177, 0x0176}, {0x017A, 0x0179}, {0x017C, 0x017B}, {0x017E, 0x017D}, {0x0183, 0x0182}, {0x0185, 0x0184},
	{0x0188, 0x0187}, {0x018C, 0x018B}, {0x0192, 0x0191}, {0x0199, 0x0198}, {0x01A1, 0x01A0}, {0x01A3, 0x01A2},
	{0x01A5, 0x01A4}, {0x01A8, 0x01A7}, {0x01AD, 0x01AC}, {0x01B0, 0x01AF}, {0x01B4, 0x01B3}, {0x01B6, 0x01B5},
	{0x01B9, 0x01B8}, {0x01BD, 0x01BC}, {0x01C6, 0x01C4}, {0x01C9, 0x01C7}, {0x01CC, 0x01CA}, {0x01CE, 0x01CD},
	{0x01D0, 0x01CF}, {0x01D2, 0x01D1}, {0x01D4, 0x01D3}, {0x01D6, 0x01D5}, {0x01D8, 0x01D7}, {0x01DA, 0x01D9},
	{0x01DC, 0x01DB}, {0x01DD, 0x018E}, {0x01DF, 0x01DE}, {0x01E1, 0x01E0}, {0x01E3, 0x01E2}, {0x01E5, 0x01E4},
	{0x01E7, 0x01E6}, {0x01E9, 0x01E8}, {0x01EB, 0x01EA}, {0x01ED, 0x01EC}, {0x01EF, 0x01EE}, {0x01F3, 0x01F1},
	{0x01F5, 0x01F4}, {0x01FB, 0x01FA}, {0x01FD, 0x01FC}, {0x01FF, 0x01FE}, {0x0201, 0x0200}, {0x0203, 0x0202},
	{0x0205, 0x0204}, {0x0207, 0x0206}, {0x0209, 0x0208}, {0x020B, 0x020A}, {0x020D, 0x020C}, {0x020F, 0x020E},
	{0x0211, 0x0210}, {0x0213, 0x0212}, {0x0215, 0x0214}, {0x0217, 0x0216}, {0x0253, 0x0181}, {0x0254, 0x0186},
	{0x0256, 0x0189}, {0x0257, 0x018A}, {0x0259, 0x018F}, {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194},
	{0x0268, 0x0197}, {0x0269, 0x0196}, {0x026F, 0x019C}, {0x0272, 0x019D}, {0x0275, 0x019F}, {0x0283, 0x01A9},
	{0x0288, 0x01AE}, {0x028A, 0x01B1}, {0x028B, 0x01B2}, {0x0292, 0x01B7}, {0x03AC, 0x0386}, {0x03AD, 0x0388},
	{0x03AE, 0x0389}, {0x03AF, 0x038A}, {0x03B1, 0x0391}, {0x03B2, 0x0392}, {0x03B3, 0x0393}, {0x03B4, 0x0394},
	{0x03B5, 0x0395}, {0x03B6, 0x0396}, {0x03B7, 0x0397}, {0x03B8, 0x0398}, {0x03B9, 0x0399}, {0x03BA, 0x039A},
	{0x03BB, 0x039B}, {0x03BC, 0x039C}, {0x03BD, 0x039D}, {0x03BE, 0x039E}, {0x03BF, 0x039F}, {0x03C0, 0x03A0},
	{0x03C1, 0x03A1}, {0x03C2, 0x03A3}, {0x03C3, 0x03A3}, {0x03C4, 0x03A4}, {0x03C5, 0x03A5}, {0x03C6, 0x03A6},
	{0x03C7, 0x03A7}, {0x03C8, 0x03A8}, {0x03C9, 0x03A9}, {0x03CA, 0x03AA}, {0x03CB, 0x03AB}, {0x03CC, 0x038C},
	{0x03CD, 0x038E}, {0x03CE, 0x038F}, {0x03E3, 0x03E2}, {0x03E5, 0x03E4}, {0x03E7, 0x03E6}, {0x03E9, 0x03E8},
	{0x03EB, 0x03EA}, {0x03ED, 0x03EC}, {0x03EF, 0x03EE}, {0x0430, 0x0410}, {0x0431, 0x0411}, {0x0432, 0x0412},
	{0x0433, 0x0413}, {0x0434, 0x0414}, {0x0435, 0x0415}, {0x0436, 0x0416}, {0x0437, 0x0417}, {0x0438, 0x0418},
	{0x0439, 0x0419}, {0x043A, 0x041A}, {0x043B, 0x041B}, {0x043C, 0x041C}, {0x043D, 0x041D}, {0x043E, 0x041E},
	{0x043F, 0x041F}, {0x0440, 0x0420}, {0x0441, 0x0421}, {0x0442, 0x0422}, {0x0443, 0x0423}, {0x0444, 0x0424},
	{0x0445, 0x0425}, {0x0446, 0x0426}, {0x0447, 0x0427}, {0x0448, 0x0428}, {0x0449, 0x0429}, {0x044A, 0x042A},
	{0x044B, 0x042B}, {0x044C, 0x042C}, {0x044D, 0x042D}, {0x044E, 0x042E}, {0x044F, 0x042F}, {0x0451, 0x0401},
	{0x0452, 0x0402}, {0x0453, 0x0403}, {0x0454, 0x0404}, {0x0455, 0x0405}, {0x0456, 0x0406}, {0x0457, 0x0407},
	{0x0458, 0x0408}, {0x0459, 0x0409}, {0x045A, 0x040A}, {0x045B, 0x040B}, {0x045C, 0x040C}, {0x045E, 0x040E},
	{0x045F, 0x040F}, {0x0461, 0x0460}, {0x0463, 0x0462}, {0x0465, 0x0464}, {0x0467, 0x0466}, {0x0469, 0x0468},
	{0x046B, 0x046A}, {0x046D, 0x046C}, {0x046F, 0x046E}, {0x0471, 0x0470}, {0x0473, 0x0472}, {0x0475, 0x0474},
	{0x0477, 0x0476}, {0x0479, 0x0478}, {0x047B, 0x047A}, {0x047D, 0x047C}, {0x047F, 0x047E}, {0x0481, 0x0480},
	{0x0491, 0x0490}, {0x0493, 0x0492}, {0x0495, 0x0494}, {0x0497, 0x0496}, {0x0499, 0x0498}, {0x049B, 0x049A},
	{0x049D, 0x049C}, {0x049F, 0x049E}, {0x04A1, 0x04A0}, {0x04A3, 0x04A2}, {0x04A5, 0x04A4}, {0x04A7, 0x04A6},
	{0x04A9, 0x04A8}, {0x04AB, 0x04AA}, {0x04AD, 0x04AC}, {0x04AF, 0x04AE}, {0x04B1, 0x04B0}, {0x04B3, 0x04B2},
	{0x04B5, 0x04B4}, {0x04B7, 0x04B6}, {0x04B9, 0x04B8}, {0x04BB, 0x04BA}, {0x04BD, 0x04BC}, {0x04BF, 0x04BE},
	{0x04C2, 0x04C1}, {0x04C4, 0x04C3}, {0x04C8, 0x04C7}, {0x04CC, 0x04CB}, {0x04D1, 0x04D0}, {0x04D3, 0x04D2},
	{0x04D5, 0x04D4}, {0x04D7, 0x04D6}, {0x04D9, 0x04D8}, {0x04DB, 0x04DA}, {0x04DD, 0x04DC}, {0x04DF, 0x04DE},
	{0x04E1, 0x04E0}, {0x04E3, 0x04E2}, {0x04E5, 0x04E4}, {0x04E7, 0x04E6}, {0x04E9, 0x04E8}, {0x04EB, 0x04EA},
	{0x04EF, 0x04EE}, {0x04F1, 0x04F0}, {0x04F3, 0x04F2}, {0x04F5, 0x04F4}, {0x04F9, 0x04F8}, {0x0561, 0x0531},
	{0x0562, 0x0532}, {0x0563, 0x0533}, {0x0564, 0x0534}, {0x0565, 0x0535}, {0x0566, 0x0536}, {0x0567, 0x0537},
	{0x0568, 0x0538}, {0x0569, 0x0539}, {0x056A, 0x053A}, {0x056B, 0x053B}, {0x056C, 0x053C}, {0x056D, 0x053D},
	{0x056E, 0x053E}, {0x056F, 0x053F}, {0x0570, 0x0540}, {0x0571, 0x0541}, {0x0572, 0x0542}, {0x0573, 0x0543},
	{0x0574, 0x0544}, {0x0575, 0x0545}, {0x0576, 0x0546}, {0x0577, 0x0547}, {0x0578, 0x0548}, {0x0579, 0x0549},
	{0x057A, 0x054A}, {0x057B, 0x054B}, {0x057C, 0x054C}, {0x057D, 0x054D}, {0x057E, 0x054E}, {0x057F, 0x054F},
	{0x0580, 0x0550}, {0x0581, 0x0551}, {0x0582, 0x0552}, {0x0583, 0x0553}, {0x0584, 0x0554}, {0x0585, 0x0555},
	{0x0586, 0x0556}, {0x1E01, 0x1E00}, {0x1E03, 0x1E02}, {0x1E05, 0x1E04}, {0x1E07, 0x1E06}, {0x1E09, 0x1E08},
	{0x1E0B, 0x1E0A}, {0x1E0D, 0x1E0C}, {0x1E0F, 0x1E0E}, {0x1E11, 0x1E10}, {0x1E13, 0x1E12}, {0x1E15, 0x1E14},
	{0x1E17, 0x1E16}, {0x1E19, 0x1E18}, {0x1E1B, 0x1E1A}, {0x1E1D, 0x1E1C}, {0x1E1F, 0x1E1E}, {0x1E21, 0x1E20},
	{0x1E23, 0x1E22}, {0x1E25, 0x1E24}, {0x1E27, 0x1E26}, {0x1E29, 0x1E28}, {0x1E2B, 0x1E2A}, {0x1E2D, 0x1E2C},
	{0x1E2F, 0x1E2E}, {0x1E31, 0x1E30}, {0x1E33, 0x1E32}, {0x1E35, 0x1E34}, {0x1E37, 0x1E36}, {0x1E39, 0x1E38},
	{0x1E3B, 0x1E3A}, {0x1E3D, 0x1E3C}, {0x1E3F, 0x1E3E}, {0x1E41, 0x1E40}, {0x1E43, 0x1E42}, {0x1E45, 0x1E44},
	{0x1E47, 0x1E46}, {0x1E49, 0x1E48}, {0x1E4B, 0x1E4A}, {0x1E4D, 0x1E4C}, {0x1E4F, 0x1E4E}, {0x1E51, 0x1E50},
	{0x1E53, 0x1E52}, {0x1E55, 0x1E54}, {0x1E57, 0x1E56}, {0x1E59, 0x1E58}, {0x1E5B, 0x1E5A}, {0x1E5D, 0x1E5C},
	{0x1E5F, 0x1E5E}, {0x1E61, 0x1E60}, {0x1E63, 0x1E62}, {0x1E65, 0x1E64}, {0x1E67, 0x1E66}, {0x1E69, 0x1E68},
	{0x1E6B, 0x1E6A}, {0x1E6D, 0x1E6C}, {0x1E6F, 0x1E6E}, {0x1E71, 0x1E70}, {0x1E73, 0x1E72}, {0x1E75, 0x1E74},
	{0x1E77, 0x1E76}, {0x1E79, 0x1E78}, {0x1E7B, 0x1E7A}, {0x1E7D, 0x1E7C}, {0x1E7F, 0x1E7E}, {0x1E81, 0x1E80},
	{0x1E83, 0x1E82}, {0x1E85, 0x1E84}, {0x1E87, 0x1E86}, {0x1E89, 0x1E88}, {0x1E8B, 0x1E8A}, {0x1E8D, 0x1E8C},
	{0x1E8F, 0x1E8E}, {0x1E91, 0x1E90}, {0x1E93, 0x1E92}, {0x1E95, 0x1E94}, {0x1EA1, 0x1EA0}, {0x1EA3, 0x1EA2},
	{0x1EA5, 0x1EA4}, {0x1EA7, 0x1EA6}, {0x1EA9, 0x1EA8}, {0x1EAB, 0x1EAA}, {0x1EAD, 0x1EAC}, {0x1EAF, 0x1EAE},
	{0x1EB1, 0x1EB0}, {0x1EB3, 0x1EB2}, {0x1EB5, 0x1EB4}, {0x1EB7, 0x1EB6}, {0x1EB9, 0x1EB8}, {0x1EBB, 0x1EBA},
	{0x1EBD, 0x1EBC}, {0x1EBF, 0x1EBE}, {0x1EC1, 0x1EC0}, {0x1EC3, 0x1EC2}, {0x1EC5, 0x1EC4}, {0x1EC7, 0x1EC6},
	{0x1EC9, 0x1EC8}, {0x1ECB, 0x1ECA}, {0x1ECD, 0x1ECC}, {0x1ECF, 0x1ECE}, {0x1ED1, 0x1ED0}, {0x1ED3, 0x1ED2},
	{0x1ED5, 0x1ED4}, {0x1ED7, 0x1ED6}, {0x1ED9, 0x1ED8}, {0x1EDB, 0x1EDA}, {0x1EDD, 0x1EDC}, {0x1EDF, 0x1EDE},
	{0x1EE1, 0x1EE0}, {0x1EE3, 0x1EE2}, {0x1EE5, 0x1EE4}, {0x1EE7, 0x1EE6}, {0x1EE9, 0x1EE8}, {0x1EEB, 0x1EEA},
	{0x1EED, 0x1EEC}, {0x1EEF, 0x1EEE}, {0x1EF1, 0x1EF0}, {0x1EF3, 0x1EF2}, {0x1EF5, 0x1EF4}, {0x1EF7, 0x1EF6},
	{0x1EF9, 0x1EF8}, {0x1F00, 0x1F08}, {0x1F01, 0x1F09}, {0x1F02, 0x1F0A}, {0x1F03, 0x1F0B}, {0x1F04, 0x1F0C},
	{0x1F05, 0x1F0D}, {0x1F06, 0x1F0E}, {0x1F07, 0x1F0F}, {0x1F10, 0x1F18}, {0x1F11, 0x1F19}, {0x1F12, 0x1F1A},
	{0x1F13, 0x1F1B}, {0x1F14, 0x1F1C}, {0x1F15, 0x1F1D}, {0x1F20, 0x1F28}, {0x1F21, 0x1F29}, {0x1F22, 0x1F2A},
	{0x1F23, 0x1F2B}, {0x1F24, 0x1F2C}, {0x1F25, 0x1F2D}, {0x1F26, 0x1F2E}, {0x1F27, 0x1F2F}, {0x1F30, 0x1F38},
	{0x1F31, 0x1F39}, {0x1F32, 0x1F3A}, {0x1F33, 0x1F3B}, {0x1F34, 0x1F3C}, {0x1F35, 0x1F3D}, {0x1F36, 0x1F3E},
	{0x1F37, 0x1F3F}, {0x1F40, 0x1F48}, {0x1F41, 0x1F49}, {0x1F42, 0x1F4A}, {0x1F43, 0x1F4B}, {0x1F44, 0x1F4C},
	{0x1F45, 0x1F4D}, {0x1F51, 0x1F59}, {0x1F53, 0x1F5B}, {0x1F55, 0x1F5D}, {0x1F57, 0x1F5F}, {0x1F60, 0x1F68},
	{0x1F61, 0x1F69}, {0x1F62, 0x1F6A}, {0x1F63, 0x1F6B}, {0x1F64, 0x1F6C}, {0x1F65, 0x1F6D}, {0x1F66, 0x1F6E},
	{0x1F67, 0x1F6F}, {0x1F70, 0x1FBA}, {0x1F71, 0x1FBB}, {0x1F72, 0x1FC8}, {0x1F73, 0x1FC9}, {0x1F74, 0x1FCA},
	{0x1F75, 0x1FCB}, {0x1F76, 0x1FDA}, {0x1F77, 0x1FDB}, {0x1F78, 0x1FF8}, {0x1F79, 0x1FF9}, {0x1F7A, 0x1FEA},
	{0x1F7B, 0x1FEB}, {0x1F7C, 0x1FFA}, {0x1F7D, 0x1FFB}, {0x1FB0, 0x1FB8}, {0x1FB1, 0x1FB9}, {0x1FD0, 0x1FD8},
	{0x1FD1, 0x1FD9}, {0x1FE0, 0x1FE8}, {0x1FE1, 0x1FE9}, {0x1FE5, 0x1FEC}, {0x2170, 0x2160}, {0x2171, 0x2161},
	{0x2172, 0x2162}, {0x2173, 0x2163}, {0x2174, 0x2164}, {0x2175, 0x2165}, {0x2176, 0x2166}, {0x2177, 0x2167},
	{0x2178, 0x2168}, {0x2179, 0x2169}, {0x217A, 0x216A}, {0x217B, 0x216B}, {0x217C, 0x216C}, {0x217D, 0x216D},
	{0x217E, 0x216E}, {0x217F, 0x216F}, {0x24D0, 0x24B6}, {0x24D1, 0x24B7}, {0x24D2, 0x24B8}, {0x24D3, 0x24B9},
	{0x24D4, 0x24BA}, {0x24D5, 0x24BB}, {0x24D6, 0x24BC}, {0x24D7, 0x24BD}, {0x24D8, 0x24BE}, {0x24D9, 0x24BF},
	{0x24DA, 0x24C0}, {0x24DB, 0x24C1}, {0x24DC, 0x24C2}, {0x24DD, 0x24C3}, {0x24DE, 0x24C4}, {0x24DF, 0x24C5},
	{0x24E0, 0x24C6}, {0x24E1, 0x24C7}, {0x24E2, 0x24C8}, {0x24E3, 0x24C9}, {0x24E4, 0x24CA}, {0x24E5, 0x24CB},
	{0x24E6, 0x24CC}, {0x24E7, 0x24CD}, {0x24E8, 0x24CE}, {0x24E9, 0x24CF}, {0xFF41, 0xFF21}, {0xFF42, 0xFF22},
	{0xFF43, 0xFF23}, {0xFF44, 0xFF24}, {0xFF45, 0xFF25}, {0xFF46, 0xFF26}, {0xFF47, 0xFF27}, {0xFF48, 0xFF28},
	{0xFF49, 0xFF29}, {0xFF4A, 0xFF2A}, {0xFF4B, 0xFF2B}, {0xFF4C, 0xFF2C}, {0xFF4D, 0xFF2D}, {0xFF4E, 0xFF2E},
	{0xFF4F, 0xFF2F}, {0xFF50, 0xFF30}, {0xFF51, 0xFF31}, {0xFF52, 0xFF32}, {0xFF53, 0xFF33}, {0xFF54, 0xFF34},
	{0xFF55, 0xFF35}, {0xFF56, 0xFF36}, {0xFF57, 0xFF37}, {0xFF58, 0xFF38}, {0xFF59, 0xFF39}, {0xFF5A, 0xFF3A},
};

// Builds the expected table independently, as the identity overlaid with EXPECTED_UPCASE, and
// compares all entries. This way an entry changed by mistake is caught as well as one that is
// missing.
TEST(UnistrUpcase, DefaultTableEqualsTheListsEntryByEntry)
{
	// Guards the list itself. A row entered twice would leave the expected table unchanged, so
	// only the count would show it.
	EXPECT_EQ(sizeof(EXPECTED_UPCASE) / sizeof(EXPECTED_UPCASE[0]), 636u);
	std::vector<ntfschar> want(NTFS_UPCASE_DEFAULT_LEN);
	for (uint32_t u = 0; u < want.size(); u++)
		want[u] = (ntfschar)u;
	// This has to come after the identity fill, which would otherwise overwrite the mapped
	// entries.
	for (const UpcaseEntry &e : EXPECTED_UPCASE)
		want[e.unit] = e.upper;
	const std::vector<ntfschar> got = default_table();
	int mismatches = 0;
	for (uint32_t u = 0; u < want.size(); u++) {
		// The counter goes up only for a mismatch, and after 20 reports the loop keeps counting
		// silently. A badly broken table thus gives a readable log, and the check after the loop
		// still fails with the full total.
		if (got[u] != want[u] && ++mismatches <= 20)
			ADD_FAILURE() << std::hex << "entry 0x" << u << ": got 0x" << got[u] << ", want 0x"
			              << want[u];
	}
	EXPECT_EQ(mismatches, 0);
}

// Repeats a few telling entries by hand, so that a failure names a familiar character instead of a
// position in the long list.
TEST(UnistrUpcase, NamedEntries)
{
	// 0x00F7 lies between letters that map 0x20 down, yet must stay as it is. 0x00FF maps upward
	// to 0x0178, outside that pattern. 0x03C2 shares its upper case 0x03A3 with 0x03C3, so the
	// mapping cannot be reversed.
	const UpcaseEntry cases[] = {
		{'a', 'A'},       {0x00E9, 0x00C9}, {0x00FF, 0x0178}, {0x0101, 0x0100},
		{0x03C2, 0x03A3}, {0xFF41, 0xFF21}, {0x00F7, 0x00F7}, {'A', 'A'},
		{0x04C0, 0x04C0}, // a one-unit alternating pair changes nothing
	};
	const std::vector<ntfschar> t = default_table();
	for (const UpcaseEntry &c : cases)
		EXPECT_EQ(t[c.unit], c.upper) << std::hex << "unit 0x" << c.unit;
}

// The size argument may be larger or smaller than the full table and may be odd. Both blocks fill
// a buffer with 0xCC first, so that any byte written beyond the size shows up.
TEST(UnistrUpcase, TableSizeInBytesIsHonoured)
{
	const std::vector<ntfschar> full = default_table();

	// Larger than 65536 entries, odd byte count: everything past the table is zeroed.
	{
		// Two whole entries and one single byte more than the full table, so zeroing in whole
		// units alone would leave the last byte at 0xCC.
		const uint32_t size = NTFS_UPCASE_DEFAULT_LEN * 2 + 5;
		// A byte buffer, because an odd size cannot be expressed in ntfschar elements. The 16
		// extra bytes are the guard area checked last.
		std::vector<uint8_t> buf(size + 16, 0xCC);
		ntfs_upcase_default_build((ntfschar *)buf.data(), size);
		EXPECT_EQ(memcmp(buf.data(), full.data(), NTFS_UPCASE_DEFAULT_LEN * 2), 0);
		for (uint32_t i = NTFS_UPCASE_DEFAULT_LEN * 2; i < size; i++)
			EXPECT_EQ(buf[i], 0) << "byte " << i;
		for (uint32_t i = size; i < buf.size(); i++)
			EXPECT_EQ(buf[i], 0xCC) << "byte " << i << " past the table was written";
	}
	// Shorter than the lists reach: the entries it has are right and nothing past it changes.
	{
		// 513 bytes: the entries 0 to 0xFF and half an entry.
		const uint32_t size = 0x100 * 2 + 1;
		// The buffer has room for a full table although the builder is told 513 bytes. A stray
		// write for a later entry, such as 0x0101 at byte 0x202, then lands inside the buffer and
		// is reported instead of damaging the heap.
		std::vector<uint8_t> buf(NTFS_UPCASE_DEFAULT_LEN * 2, 0xCC);
		ntfs_upcase_default_build((ntfschar *)buf.data(), size);
		// Includes entry 0xFF, whose value 0x0178 is larger than any index in this short table.
		// Only the index is bound by the size, not the value.
		EXPECT_EQ(memcmp(buf.data(), full.data(), 0x100 * 2), 0);
		// Byte 0x200 is the odd one at the end; it belongs to no whole entry and has to be zeroed.
		EXPECT_EQ(buf[0x200], 0);
		// ASSERT stops at the first changed byte, since a stray fill could otherwise report over
		// 130,000 of them.
		for (uint32_t i = size; i < buf.size(); i++)
			ASSERT_EQ(buf[i], 0xCC) << "byte " << i << " past the table was written";
	}
}

// ---- conversions ----

// Each test starts and ends in the C locale.
class UnistrConvert : public ::testing::Test {
protected:
	// The locale belongs to the whole process, so a test that changed it would otherwise influence
	// the ones after it.
	void SetUp() override { setlocale(LC_ALL, "C"); }
	// Runs even when an ASSERT has left the test body early, which a reset at the end of the test
	// would not.
	void TearDown() override { setlocale(LC_ALL, "C"); }
};

// A null *out asks for an allocated result. The return value counts units without the terminator,
// 12 for this name, while the buffer holds 13; the caller releases it with free.
TEST_F(UnistrConvert, MbstoucsAllocates)
{
	ntfschar *out = nullptr;
	ASSERT_EQ(ntfs_mbstoucs("hiberfil.sys", &out, 0), 12) << strerror(errno);
	ASSERT_NE(out, nullptr);
	std::vector<ntfschar> want = units(u"hiberfil.sys");
	want.push_back(0);
	EXPECT_EQ(std::vector<ntfschar>(out, out + 13), want);
	free(out);
}

// Each failure returns -1 and tells its reason through errno: ENAMETOOLONG for empty text, EINVAL
// for a null text or a null place for the result. errno is cleared before every call, so a value
// left by an earlier one cannot satisfy the check.
TEST_F(UnistrConvert, MbstoucsFailures)
{
	ntfschar *out = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_mbstoucs("", &out, 0), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(out, nullptr);  // and LeakSanitizer sees nothing left behind

	errno = 0;
	EXPECT_EQ(ntfs_mbstoucs(nullptr, &out, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_mbstoucs("abc", nullptr, 0), -1);
	EXPECT_EQ(errno, EINVAL);
}

// With a buffer from the caller the capacity counts units and includes the terminator, so abc
// needs 4. Capacity 0 with a non-null pointer is a buffer without room, not a request to allocate,
// and the empty text is refused even with space for 10.
TEST_F(UnistrConvert, MbstoucsCallerBuffer)
{
	const struct {
		const char *text;
		uint32_t capacity;
		int result;
	} cases[] = {
		{"abc", 100, 3}, {"abc", 4, 3},  // exactly room for the terminating unit
		{"abc", 3, -1},  {"abc", 1, -1}, {"abc", 0, -1}, {"", 10, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.capacity));
		// The eight extra units are the guard area. They also keep the vector non-empty at
		// capacity 0, so that out is a real pointer there and not a request to allocate.
		std::vector<ntfschar> buf(c.capacity + 8, 0xCCCC);
		ntfschar *out = buf.data();
		errno = 0;
		ASSERT_EQ(ntfs_mbstoucs(c.text, &out, c.capacity), c.result);
		// Neither success nor failure may replace the caller's pointer.
		EXPECT_EQ(out, buf.data());
		if (c.result < 0) {
			EXPECT_EQ(errno, ENAMETOOLONG);
		} else {
			// Every row that succeeds converts abc, so the expected units can be fixed here.
			std::vector<ntfschar> want = units(u"abc");
			want.push_back(0);
			EXPECT_EQ(std::vector<ntfschar>(buf.begin(), buf.begin() + 4), want);
		}
		// Only units past the capacity have to stay untouched; what a failed call leaves inside
		// the buffer is not checked.
		for (size_t i = c.capacity; i < buf.size(); i++)
			ASSERT_EQ(buf[i], 0xCCCC) << "unit " << i << " past the buffer was written";
	}
}

// Text outside ASCII goes through the ANSI code page: on Windows the system code page, on POSIX
// the character set of the environment's locale, whatever locale the program has set.
struct MbCase {
	const char *what;
	const char *text;
	// Units without the terminator. In the rows for invalid text these are the units of the
	// code-page call, since ntfs_mbstoucs gives no result for them.
	std::u16string want;
};

// Converts one row with an allocated result and compares it as hex text. An ASSERT in here ends
// only this helper, so a loop in the calling test goes on with its next row.
void check_mbstoucs(const MbCase &c)
{
	SCOPED_TRACE(c.what);
	ntfschar *out = nullptr;
	int n = ntfs_mbstoucs(c.text, &out, 0);
	ASSERT_EQ(n, (int)c.want.size()) << strerror(errno);
	std::vector<ntfschar> want = units(c.want);
	// Reads n + 1 units to bring the terminator into the comparison: the single unit of the euro
	// sign is expected as "20AC 0000".
	EXPECT_EQ(hex_units(out, n + 1), hex_units(want.data(), want.size()) + (n ? " 0000" : "0000"));
	free(out);
}

#ifdef _WIN32
TEST_F(UnistrConvert, MbstoucsNonAscii)
{
	// The bytes in the cases have their meaning only in code page 1252; under another one the same
	// bytes are other characters.
	if (GetACP() != 1252)
		GTEST_SKIP() << "ANSI code page is " << GetACP() << ", cases are written for 1252";
	// The literal is split after \xFF because b is a hex digit and would otherwise be read as part
	// of the escape.
	const MbCase cases[] = {
		{"latin small e acute", "\xE9t\xE9", u"\u00e9t\u00e9"},
		{"euro sign", "\x80", u"\u20ac"},
		{"every byte maps in 1252", "a\xFF" "b", u"a\u00ffb"},
	};
	for (const MbCase &c : cases)
		check_mbstoucs(c);
	// The code page does not follow the C runtime's locale.
	ASSERT_NE(setlocale(LC_ALL, ".932"), nullptr);
	// In code page 932 the byte 0xE9 starts a double-byte character and would swallow the t, so
	// this case would come out differently if the conversion followed the runtime's locale.
	check_mbstoucs(cases[0]);
}
#else
// Sets LC_ALL in the environment for one test and puts the old value back.
class EnvironmentLocale {
public:
	explicit EnvironmentLocale(const char *value)
	{
		// The old value has to be copied before setenv, which may invalidate the pointer that
		// getenv returned.
		const char *old = getenv("LC_ALL");
		had_ = old != nullptr;
		if (had_)
			old_ = old;
		// LC_ALL takes precedence over LC_CTYPE and LANG, so this one variable is enough to decide
		// the locale, unless value is empty.
		setenv("LC_ALL", value, 1);
	}
	// Runs at the end of the scope, including an early return by ASSERT. It separates a variable
	// that was unset from one that was empty, because putting back an empty value would not
	// restore the former.
	~EnvironmentLocale()
	{
		if (had_)
			setenv("LC_ALL", old_.c_str(), 1);
		else
			unsetenv("LC_ALL");
	}

private:
	// Tells whether LC_ALL existed at all; old_ is empty both for an unset and for an empty
	// variable.
	bool had_ = false;
	std::string old_;
};

// The last row shows that the result counts units, not characters: U+1F600 less 0x10000 is 0xF600,
// which splits into 0xD83D and 0xDE00, so a count of 2 is expected.
const MbCase UTF8_CASES[] = {
	{"two-byte character", "\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
	{"three-byte character", "\xE2\x82\xAC", u"\u20ac"},
	{"above U+FFFF: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
};

// Bytes that are no UTF-8: the code-page call without flags replaces each one, as on Windows;
// ntfs_mbstoucs refuses the name (EILSEQ), which with replacement characters could never match.
const MbCase UTF8_INVALID_CASES[] = {
	{"invalid byte", "a\xFF" "b", u"a\ufffdb"},
	{"each byte of a cut sequence", "\xE2\x82", u"\ufffd\ufffd"},
	{"cut sequence before ASCII", "\xE2\x82" "a", u"\ufffd\ufffda"},
	{"encoded surrogate", "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
};

// Feeds the same bytes to both layers: the code-page call has to succeed with replacement
// characters, and ntfs_mbstoucs has to refuse them, with an allocated result as well as with the
// caller's buffer.
void check_invalid(const MbCase &c)
{
	SCOPED_TRACE(c.what);
	WCHAR buf[16];
	// A length of -1 stands for text up to its NUL, and the terminator is then converted and
	// counted. That is why one more than the expected units is asked for and n - 1 units are
	// compared.
	int n = MultiByteToWideChar(CP_ACP, 0, c.text, -1, buf, 16);
	ASSERT_EQ(n, (int)c.want.size() + 1) << strerror(errno);
	EXPECT_EQ(hex_units((const ntfschar *)buf, (size_t)n - 1),
	          hex_units(units(c.want).data(), c.want.size()));
	ntfschar *out = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_mbstoucs(c.text, &out, 0), -1);
	EXPECT_EQ(errno, EILSEQ);
	// After a refusal no allocation may be handed out.
	EXPECT_EQ(out, nullptr);
	std::vector<ntfschar> mine(8, 0xCCCC);
	ntfschar *given = mine.data();
	EXPECT_EQ(ntfs_mbstoucs(c.text, &given, 8), -1);
	EXPECT_EQ(errno, EILSEQ);
	EXPECT_EQ(given, mine.data());
}

// The tool converts -n before it sets the locale: a UTF-8 environment must give the same units
// while the program still runs in the C locale as after it has taken the environment's.
TEST_F(UnistrConvert, MbstoucsFollowsTheEnvironmentNotTheCurrentLocale)
{
	// Asks whether the system has this locale without changing the one in use. The object serves
	// no other purpose and is freed at once.
	locale_t probe = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
	if (!probe)
		GTEST_SKIP() << "locale C.UTF-8 is missing";
	freelocale(probe);
	// Has to be in place before the loop, because setlocale with an empty name reads the
	// environment.
	EnvironmentLocale env("C.UTF-8");
	// The empty name switches to the environment's locale. Going back to C afterwards shows that
	// nothing from the earlier rounds sticks, and the check after the loop relies on C being the
	// last entry.
	for (const char *current : {"C", "", "C"}) {
		ASSERT_NE(setlocale(LC_ALL, current), nullptr) << current;
		// setlocale with a null name only returns the current setting, so the trace shows what the
		// empty name resolved to.
		SCOPED_TRACE(std::string("current locale ") + setlocale(LC_ALL, nullptr));
		for (const MbCase &c : UTF8_CASES)
			check_mbstoucs(c);
		for (const MbCase &c : UTF8_INVALID_CASES)
			check_invalid(c);
	}
	// The program's locale is left as it was.
	EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

// The C and POSIX locales hold nothing beyond ASCII: they read as UTF-8, as does a locale the
// system lacks (which leaves C), even while the program runs in another locale.
TEST_F(UnistrConvert, MbstoucsReadsAsciiEnvironmentsAsUtf8)
{
	locale_t probe = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
	if (!probe)
		GTEST_SKIP() << "locale C.UTF-8 is missing";
	freelocale(probe);
	const char *envs[] = {"C", "POSIX", "xx_XX.bogus"};
	for (const char *value : envs) {
		SCOPED_TRACE(std::string("environment ") + value);
		// Declared inside the loop, so each value is taken back before the next one is set.
		EnvironmentLocale env(value);
		// Running in C.UTF-8 as well shows that the result depends on the environment's locale and
		// not on the one in use.
		for (const char *current : {"C", "C.UTF-8"}) {
			ASSERT_NE(setlocale(LC_ALL, current), nullptr) << current;
			SCOPED_TRACE(std::string("current locale ") + current);
			for (const MbCase &c : UTF8_CASES)
				check_mbstoucs(c);
			for (const MbCase &c : UTF8_INVALID_CASES)
				check_invalid(c);
		}
		setlocale(LC_ALL, "C");
	}
	// With nothing set at all the locale is C too.
	EnvironmentLocale all("");
	const char *lang = getenv("LANG"), *ctype = getenv("LC_CTYPE");
	// The copies are needed because changing the environment may invalidate the pointers from
	// getenv. From here on lang and ctype serve only to tell whether the variable existed.
	std::string saved_lang = lang ? lang : "", saved_ctype = ctype ? ctype : "";
	unsetenv("LANG");
	unsetenv("LC_CTYPE");
	// A fatal failure in the helper returns only from the helper, so the variables below are put
	// back in any case.
	check_mbstoucs(UTF8_CASES[0]);
	if (lang)
		setenv("LANG", saved_lang.c_str(), 1);
	if (ctype)
		setenv("LC_CTYPE", saved_ctype.c_str(), 1);
}
#endif

// What ntfs_mbstoucs relies on from the code-page call, checked against the real call under
// Wine and against our own on POSIX.
TEST_F(UnistrConvert, CodePageCallContract)
{
	WCHAR buf[8];
	memset(buf, 0xCC, sizeof(buf));
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 8), 4);  // the terminator counts
	EXPECT_EQ(buf[3], 0);
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);  // size only
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
	// Three units do not fit into two, and the call has to report 0, not the number of units it
	// could have stored.
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, buf, 2), 0);  // does not fit
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, buf, 8), 0);  // empty input
	// Refilled because the calls before may have changed the buffer, and the last check needs to
	// see which units stay untouched.
	memset(buf, 0xCC, sizeof(buf));
	// An explicit length carries the conversion across an embedded NUL.
	EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\0b", 3, buf, 8), 3);
	// The fourth unit still being CCCC proves that no terminator is added when a length is given.
	EXPECT_EQ(hex_units((const ntfschar *)buf, 4), "0061 0000 0062 CCCC");
}

// Conversion ends at the given length or at the first 0 unit, so ab\0c with length 4 gives ab. An
// empty name succeeds with 0 and an allocated empty string, whereas ntfs_mbstoucs refuses empty
// text.
TEST_F(UnistrConvert, UcstombsAllocates)
{
	const struct {
		std::u16string in;
		const char *want;
	} cases[] = {{u"Volume", "Volume"}, {u"ab\0c"s, "ab"}, {u"", ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		// A unit past ins_len that the C locale cannot represent: it must not be read.
		std::vector<ntfschar> in = units(c.in);
		in.push_back(0x263A);
		char *out = nullptr;
		// One less than the vector's size leaves the extra unit outside the range the function may
		// read.
		int n = ntfs_ucstombs(in.data(), (uint32_t)in.size() - 1, &out, 0);
		ASSERT_EQ(n, (int)strlen(c.want)) << strerror(errno);
		ASSERT_NE(out, nullptr);
		EXPECT_STREQ(out, c.want);
		free(out);
	}
}

// Mirrors the buffer test of the other direction: outs_len counts bytes including the terminator,
// so abc fits into 4 but not into 3, and 0 with a non-null pointer fails instead of allocating.
TEST_F(UnistrConvert, UcstombsCallerBufferAndArguments)
{
	std::vector<ntfschar> abc = units(u"abc");
	const struct {
		uint32_t outs_len;
		int result;
	} cases[] = {{4, 3}, {100, 3}, {3, -1}, {1, -1}, {0, -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.outs_len);
		std::string buf(c.outs_len + 8, '\xCC');
		char *out = buf.data();
		errno = 0;
		// abc holds no terminator, so the length 3 alone tells the function where to stop.
		ASSERT_EQ(ntfs_ucstombs(abc.data(), 3, &out, c.outs_len), c.result);
		EXPECT_EQ(out, buf.data());
		if (c.result < 0)
			EXPECT_EQ(errno, ENAMETOOLONG);
		else
			EXPECT_STREQ(out, "abc");
		for (size_t i = c.outs_len; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '\xCC') << "byte " << i << " past the buffer was written";
	}
	char *out = nullptr;
	errno = 0;
	// A null input is refused even though the length claims three units.
	EXPECT_EQ(ntfs_ucstombs(nullptr, 3, &out, 0), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_ucstombs(abc.data(), 3, nullptr, 0), -1);
	EXPECT_EQ(errno, EINVAL);
}

// One row: a locale, the units, and the bytes they become (nullptr: EILSEQ).
struct UcsCase {
	// Name for setlocale. The program's current locale decides this direction, while ntfs_mbstoucs
	// goes by the environment or the system code page.
	const char *locale;
	const char *what;
	std::u16string in;
	const char *want;
};

// Sets the locale for each row and converts. Units that cannot be represented make the whole
// conversion fail with EILSEQ; no replacement character is put in.
TEST_F(UnistrConvert, UcstombsThroughTheLocale)
{
	// Literals such as "\xd83d" "a" are split because the a would otherwise be taken as a further
	// hex digit of the escape.
	const UcsCase cases[] = {
		{"C", "ASCII", u"a~", "a~"},
		{"C", "not in the locale", u"a\u263a", nullptr},
		// Unit by unit, a surrogate stands alone in every locale of both C runtimes.
		{"C", "lone high surrogate", u"\xd83d" "a", nullptr},
		{"C", "lone low surrogate", u"a\xde00", nullptr},
		{"C", "surrogate pair", u"\U0001F600", nullptr},
#ifdef _WIN32
		{"C", "the C runtime's C locale passes Latin-1 through", u"\u00e9", "\xE9"},
		{".1252", "euro sign", u"\u20ac", "\x80"},
		{".1252", "e acute", u"\u00e9t\u00e9", "\xE9t\xE9"},
		{".1252", "not in 1252", u"\u3042", nullptr},
		{".1252", "lone high surrogate", u"\xd83d", nullptr},
		{".1252", "surrogate pair", u"\U0001F600", nullptr},
		{".932", "double-byte hiragana", u"\u3042a", "\x82\xA0" "a"},
		{".932", "lone low surrogate", u"\xde00", nullptr},
#else
		{"C", "nothing above ASCII in the C locale", u"\u00e9", nullptr},
		{"C.UTF-8", "two bytes", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
		{"C.UTF-8", "three bytes", u"\u20ac", "\xE2\x82\xAC"},
		// A 32-bit wchar_t holds code points: the pair is one character of four bytes.
		{"C.UTF-8", "surrogate pair", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},
		{"C.UTF-8", "lone high surrogate", u"\xd83d" "a", nullptr},
		{"C.UTF-8", "high surrogate at the end", u"a\xd83d", nullptr},
		{"C.UTF-8", "lone low surrogate", u"\xde00", nullptr},
		{"C.UTF-8", "low before high", u"\xde00\xd83d", nullptr},
#endif
	};
	for (const UcsCase &c : cases) {
		SCOPED_TRACE(std::string(c.locale) + ": " + c.what);
		// Only this row is passed over when the locale is not installed. GTEST_SKIP would return
		// from the test and drop the remaining rows with it.
		if (!setlocale(LC_ALL, c.locale)) {
			printf("[  SKIPPED ] locale %s is missing: %s\n", c.locale, c.what);
			continue;
		}
		std::vector<ntfschar> in = units(c.in);
		char *out = nullptr;
		errno = 0;
		int n = ntfs_ucstombs(in.data(), (uint32_t)in.size(), &out, 0);
		if (!c.want) {
			// Prints the bytes if the call succeeds unexpectedly. The null check is needed because
			// hex_bytes builds a std::string, which must not be made from a null pointer.
			EXPECT_EQ(n, -1) << hex_bytes(out ? out : "");
			EXPECT_EQ(errno, EILSEQ);
			EXPECT_EQ(out, nullptr);
			// A caller's buffer stays where it was.
			char buf[64];
			char *mine = buf;
			EXPECT_EQ(ntfs_ucstombs(in.data(), (uint32_t)in.size(), &mine, sizeof(buf)), -1);
			EXPECT_EQ(mine, buf);
		} else {
			// The result counts bytes, not units: in code page 932 the two units of the hiragana
			// row become three bytes. strlen is enough since no expected text contains a NUL.
			ASSERT_EQ(n, (int)strlen(c.want)) << strerror(errno);
			EXPECT_EQ(hex_bytes(out), hex_bytes(c.want));
			EXPECT_EQ(out[n], 0);
		}
		// Reached in the EILSEQ rows too, where out is null and free does nothing.
		free(out);
	}
}

// ---- names made from text ----

std::string last_log;

// Log sink that formats the message and keeps it in last_log, replacing the one before. Text
// beyond 255 characters is cut, while the return value is the full length as vsnprintf counts it.
int capture_log(const char *, const char *, int, uint32_t, void *, const char *format, va_list args)
{
	char b[256];
	int n = vsnprintf(b, sizeof(b), format, args);
	last_log = b;
	return n;
}

// Covers a normal name, the longest one allowed, one unit more, the empty name and a null text.
// Unlike ntfs_mbstoucs this function accepts empty text and returns the shared AT_UNNAMED with
// length 0.
TEST_F(UnistrConvert, Str2ucs)
{
	// 99 is none of the expected lengths, so the check fails if the function does not store one.
	uint32_t len = 99;
	ntfschar *name = ntfs_str2ucs("$I30", &len);
	ASSERT_NE(name, nullptr) << strerror(errno);
	EXPECT_EQ(len, 4u);
	// Five units are read for a length of 4, which shows that the name is terminated although the
	// length leaves that unit out.
	EXPECT_EQ(hex_units(name, 5), "0024 0049 0033 0030 0000");
	ntfs_ucs_free(name);

	// The limit counts units without the terminator: NTFS_MAX_NAME_LEN of them are accepted, and
	// one more gives ENAMETOOLONG.
	std::string longest(NTFS_MAX_NAME_LEN, 'x');
	name = ntfs_str2ucs(longest.c_str(), &len);
	ASSERT_NE(name, nullptr) << strerror(errno);
	EXPECT_EQ(len, NTFS_MAX_NAME_LEN);
	ntfs_ucs_free(name);

	errno = 0;
	EXPECT_EQ(ntfs_str2ucs((longest + "x").c_str(), &len), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);

	len = 99;
	// Compares the pointer itself, because callers may pass the result to ntfs_ucs_free, which
	// leaves this shared name alone.
	EXPECT_EQ(ntfs_str2ucs("", &len), AT_UNNAMED);
	EXPECT_EQ(len, 0u);

	// Installed only around the one call whose message is checked.
	ntfs_log_set_sink(capture_log);
	errno = 0;
	EXPECT_EQ(ntfs_str2ucs(nullptr, &len), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// Takes the sink out again so that later tests do not log into it; last_log keeps the message
	// for the check that follows.
	ntfs_log_set_sink(nullptr);
	EXPECT_EQ(last_log, "Couldn't convert '(null)' to Unicode");
}

} // namespace
