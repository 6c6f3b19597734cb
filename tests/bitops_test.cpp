// The shared little-endian loads and the power-of-two test.
#include "ntfs/bitops.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Bitops, LittleEndianLoadsTakeEveryByteUnsigned)
{
	// High bits set in every byte: a load that sign-extends or shifts a promoted int shows here.
	const uint8_t b[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
	EXPECT_EQ(le16_at(b), 0x9281u);
	EXPECT_EQ(le32_at(b), 0xB4A39281u);
	EXPECT_EQ(le64_at(b), 0xF8E7D6C5B4A39281ull);
	EXPECT_EQ(sle64_at(b), static_cast<int64_t>(0xF8E7D6C5B4A39281ull));
	const uint8_t minus_one[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(sle64_at(minus_one), -1);
	EXPECT_EQ(le32_at(minus_one), 0xFFFFFFFFu);
}

TEST(Bitops, PowerOfTwo)
{
	const struct {
		uint64_t value;
		bool power;
	} cases[] = {
		{0, false}, {1, true}, {2, true}, {3, false}, {512, true}, {768, false},
		{0x80000000u, true}, {0x80000001u, false}, {1ull << 63, true}, {UINT64_MAX, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_power_of_two(c.value), c.power) << c.value;
}

}  // namespace
