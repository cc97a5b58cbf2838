/*
 * Checks that a structure access moves its file offset and its address together when it steps to a
 * child, and that reading goes through the child's own field type. A small hand-made structure
 * field supplies the children, and a byte buffer with the structure at offset 3 supplies the
 * values. Starting away from zero makes a child that ignores its parent's offset show up.
 */
#include "engine/core/structaccess.h"

#include "engine/core/file.h"

#include <gtest/gtest.h>

namespace structaccess_test {

namespace {

std::shared_ptr<zefra::File> Buffer(const std::vector<std::uint8_t>& bytes)
{
    return std::make_shared<zefra::FileBuffer>(bytes, L"buffer", L"");
}

// A two-member structure (u16 at +0, u32 at +2) for the child arithmetic.
class PairField : public zefra::Field {
public:
    PairField() : Field(zefra::FIELD_STRUCTURE, "Pair") {}
    std::uint64_t GetSize() const override { return 6; }
    zefra::FieldValue GetDefault() const override { return zefra::FieldValue(false); }
    zefra::FieldValue Read(const zefra::File&, std::uint64_t, std::uint8_t, std::uint64_t) const override
    {
        throw std::runtime_error("a structure has no value");
    }
    std::size_t GetChildCount(const zefra::FieldAccess&) const override { return 2; }
    zefra::FieldAccess GetChild(const zefra::FieldAccess& a, std::size_t i) const override
    {
        if (i == 0)
            return zefra::FieldAccess(a.GetFile(), std::make_shared<zefra::U16Field>(), a.GetOffset(), 0, "first");
        if (i == 1)
            return zefra::FieldAccess(a.GetFile(), std::make_shared<zefra::U32Field>(), a.GetOffset() + 2, 0, "second");
        // Other indexes go to the base class, so this override defines only the two members.
        return Field::GetChild(a, i);
    }
    zefra::FieldAccess GetChild(const zefra::FieldAccess& a, const std::string& n) const override
    {
        return n == "second" ? GetChild(a, 1) : Field::GetChild(a, n);
    }
};

TEST(StructAccess, ChildrenKeepTheirPlaceAndReadThroughTheirField)
{
    // Three bytes of padding, then the members in little-endian order: 34 12 reads as 0x1234 and
    // 78 56 34 12 as 0x12345678.
    auto file = Buffer({0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12});
    zefra::FieldAccess top(file, std::make_shared<PairField>(), 3, 0, "pair");
    zefra::StructAccess s(top, 0x401003, nullptr);
    EXPECT_EQ(s.GetStart(), 0x401003u);
    EXPECT_EQ(s.GetSize(), 6u);
    EXPECT_EQ(s.GetName(), L"pair");
    EXPECT_EQ(s.GetParent(), ~0ull);
    EXPECT_EQ(s.GetAccess().GetCount(), 2u);

    const zefra::StructAccess second = s.Child(1);
    // The member's distance of 2 is added to both positions: address 0x401003 becomes 0x401005 and
    // offset 3 becomes 5.
    EXPECT_EQ(second.GetStart(), 0x401005u);
    EXPECT_EQ(second.GetSize(), 4u);
    EXPECT_EQ(second.GetFieldName(), "second");
    // A child's parent is given as the file offset of the enclosing structure, while the top
    // access above reports all ones for none.
    EXPECT_EQ(second.GetParent(), 3u);
    EXPECT_EQ(std::get<std::uint32_t>(second.Read()), 0x12345678u);
    EXPECT_EQ(std::get<std::uint16_t>(s.Child(0).Read()), 0x1234u);
    EXPECT_EQ(s.Child("second").GetStart(), 0x401005u);
    EXPECT_THROW(s.Child(2), std::out_of_range);
    EXPECT_THROW(s.Read(), std::runtime_error);

    // Copies are independent values.
    zefra::StructAccess copy = second;
    EXPECT_EQ(copy.GetOffset(), 5u);
}

} // namespace

} // namespace structaccess_test
