/*
 * Checks the packing of short names into 32-bit tags and the way back to printable text.
 */
#include "engine/core/tag.h"

#include <gtest/gtest.h>

namespace tag_test {

namespace {

TEST(Tag, PacksFirstCharacterHighest)
{
    EXPECT_EQ(zefra::MakeTag("SYMS"), 0x53594D53u);
    EXPECT_EQ(zefra::MakeTag("CFG"), 0x00434647u);
    // Same value as the compiler's multi-character constant.
    EXPECT_EQ(zefra::MakeTag("XREF"), static_cast<zefra::Tag>('XREF'));
    EXPECT_EQ(zefra::MakeTag("STR"), static_cast<zefra::Tag>('STR'));
}

TEST(Tag, PrintsWithoutLeadingZerosAndEscapesControlBytes)
{
    EXPECT_EQ(zefra::TagToString(zefra::MakeTag("SYMS")), "SYMS");
    EXPECT_EQ(zefra::TagToString(zefra::MakeTag("CFG")), "CFG");
    // Only zero bytes ahead of the first character are dropped; the one after 0x41 ('A') is inside
    // the tag and prints as an escape.
    EXPECT_EQ(zefra::TagToString(0x41000142u), "A\\x00\\x01B");
    EXPECT_EQ(zefra::TagToString(0), "");
}

} // namespace

} // namespace tag_test
