// Archives, string scanning and carving.
#include "tests/fuzz/fuzz_support.h"

#include "engine/data/strings.h"
#include "engine/formats/archive.h"
#include "engine/formats/carving.h"
#include "engine/zefra.h"

#include <algorithm>

QUORIX_FUZZ_TARGET(archive)
{
    auto file = fuzz::MakeFile(data, size);
    auto fs = zefra::ArchiveFileSystem::Open(file);
    if (!fs)
        return 0;
    fs->GetMetadata();
    // Unpack the first entries with a small limit, with and without a
    // password: a bomb must stop at the limit.
    const auto files = fs->GetFiles();
    for (std::size_t i = 0; i < std::min<std::size_t>(files.size(), 4); ++i) {
        fs->Open(files[i], L"", std::uint64_t{1} << 20);
        fs->Open(files[i], L"password", std::uint64_t{1} << 20);
    }
    return 0;
}

QUORIX_FUZZ_TARGET(strings)
{
    // The minimum length comes from the first byte; the rest is scanned on
    // one thread and on several, which must agree.
    if (size == 0)
        return 0;
    const std::size_t minChars = 1 + data[0] % 8;
    const auto one = zefra::ScanStrings(data + 1, size - 1, minChars, 1);
    const auto many = zefra::ScanStrings(data + 1, size - 1, minChars, 4);
    if (one.size() != many.size())
        __builtin_trap();
    for (std::size_t i = 0; i < one.size(); ++i) {
        if (one[i].offset != many[i].offset || one[i].size != many[i].size || one[i].text != many[i].text)
            __builtin_trap();
        if (one[i].offset + one[i].size > size - 1 || one[i].text.size() < minChars)
            __builtin_trap();
        const std::wstring text = one[i].text.ToWstring();
        zefra::ScoreString(text, zefra::ClassifyString(text));
        zefra::StringDanger(text);
    }
    return 0;
}

QUORIX_FUZZ_TARGET(carving)
{
    auto file = fuzz::MakeFile(data, size);
    bool truncated = false;
    for (const auto& carved : zefra::CarveFiles(*file, truncated)) {
        if (carved.offset == 0 || carved.size == 0 || carved.offset + carved.size > size)
            __builtin_trap();
    }
    return 0;
}
