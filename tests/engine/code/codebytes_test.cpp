// Instruction bytes read in place (CodeBytes): every read gives what the
// context's copying reader gives, whatever region the read before it was
// in, and every address conversion what the mapping's gives.
#include "engine/code/codecontext.h"
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace codebytes_test {

using namespace zefra;

namespace {

// The bytes, count and virtual address of one read, from either reader.
struct Read {
    std::vector<std::uint8_t> bytes;
    std::uint64_t va = kNoAddress;
    bool operator==(const Read&) const = default;
};

Read Copied(const CodeContext& context, Address ea, std::size_t max)
{
    Read r;
    r.bytes.resize(max);
    r.bytes.resize(context.ReadAt(ea, r.bytes.data(), max));
    r.va = context.Ea2Va(ea);
    return r;
}

Read InPlace(CodeBytes& reader, Address ea, std::size_t max)
{
    Read r;
    std::size_t n = 1234;
    const std::uint8_t* p = reader.At(ea, max, n);
    EXPECT_EQ(p == nullptr, n == 0);
    if (p)
        r.bytes.assign(p, p + n);
    r.va = reader.Ea2Va(ea);
    return r;
}

} // namespace

// Regions whose file bytes stop before their end, run past the end of the
// file or lie wholly past it, one without virtual addresses, and gaps
// between them; read at every address in a shuffled order (fixed seed), so
// that each read may come from another region than the one before.
TEST(CodeBytes, GivesWhatReadAtGives)
{
    std::vector<std::uint8_t> data(0x300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto file = std::make_shared<FileBuffer>(data, L"code.bin", L"");
    Analysis analysis(file, nullptr);
    auto mapping = std::make_shared<MappingAnnotation>(analysis);
    // start, size, file offset, file size, virtual address, has one
    ASSERT_TRUE(mapping->AddRegion(Region(0x1000, 0x100, 0x000, 0x80, 0x400000, true, L"tail without bytes")));
    ASSERT_TRUE(mapping->AddRegion(Region(0x1100, 0x100, 0x280, 0x100, 0x500000, true, L"past the file's end")));
    ASSERT_TRUE(mapping->AddRegion(Region(0x2000, 0x40, 0x400, 0x40, 0x600000, true, L"wholly past it")));
    ASSERT_TRUE(mapping->AddRegion(Region(0x2040, 0x20, 0x100, 0x20, 0, false, L"no virtual address")));
    ASSERT_TRUE(mapping->AddRegion(Region(0x3000, 0x10, 0x2F8, 0x10, 0x700000, true, L"last bytes")));
    // Virtual ranges that overlap an earlier one's, or wrap past the top.
    ASSERT_TRUE(mapping->AddRegion(Region(0x4000, 0x100, 0, 0, 0x400080, true, L"overlapping")));
    ASSERT_TRUE(mapping->AddRegion(Region(0x5000, 0x20000, 0, 0, ~0ull - 0xFFFF, true, L"wrapping")));
    auto context = CodeContext::Create(ARCH_AMD64, false, file, mapping);

    std::vector<Address> addresses;
    for (Address ea = 0xFF0; ea < 0x3020; ++ea)
        addresses.push_back(ea);
    std::shuffle(addresses.begin(), addresses.end(), std::mt19937(45));
    CodeBytes reader(*context);
    for (std::size_t max : {1, 5, 16}) {
        for (Address ea : addresses) {
            SCOPED_TRACE(testing::Message() << "ea 0x" << std::hex << ea << " max " << std::dec << max);
            const Read expected = Copied(*context, ea, max);
            ASSERT_EQ(InPlace(reader, ea, max), expected);
        }
    }
    // Virtual addresses back to addresses, around the start and end of
    // every range.
    for (std::uint64_t base : {0ull, 0x400000ull, 0x400080ull, 0x500000ull, 0x600000ull, 0x700000ull, ~0ull - 0xFFFF}) {
        for (std::uint64_t va = base - 0x20; va != base + 0x120; ++va) {
            SCOPED_TRACE(testing::Message() << "va 0x" << std::hex << va);
            ASSERT_EQ(reader.Va2Ea(va), context->Va2Ea(va));
        }
    }
    EXPECT_EQ(reader.Va2Ea(0x4000C0), 0x10C0u); // the first region holding it
    EXPECT_EQ(reader.Va2Ea(0x100), kNoAddress);   // not the wrapped range's

    // A few reads by hand: cut at the end of the region's file bytes and at
    // the end of the file.
    EXPECT_EQ(InPlace(reader, 0x107E, 16).bytes, (std::vector<std::uint8_t>{data[0x7E], data[0x7F]}));
    EXPECT_EQ(InPlace(reader, 0x117F, 16).bytes, std::vector<std::uint8_t>{data[0x2FF]});
    EXPECT_EQ(InPlace(reader, 0x2041, 2).bytes, (std::vector<std::uint8_t>{data[0x101], data[0x102]}));
}

// Without a mapping nothing has bytes, as with ReadAt.
TEST(CodeBytes, NothingWithoutAMapping)
{
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(64, 0x90), L"code.bin", L"");
    auto context = CodeContext::Create(ARCH_X86, false, file, nullptr);
    CodeBytes reader(*context);
    std::size_t n = 1;
    EXPECT_EQ(reader.At(0, 16, n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reader.Ea2Va(0), kNoAddress);
    EXPECT_EQ(reader.Va2Ea(0), kNoAddress);
}

} // namespace codebytes_test
