// C type headers: arbitrary text through the header reader of the user
// types (preprocessor, declarations, layout). A type that fits a small
// buffer is then laid over it and walked as the structure view shows it:
// every member's value read, down to a bounded depth and count.
#include "tests/fuzz/fuzz_target.h"

#include "engine/core/field.h"
#include "engine/types/cparse.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The largest type laid over bytes: the structure view lays a type only
// where the file holds all of it.
constexpr std::uint64_t kMaxLaid = 4096;

void Walk(const zefra::FieldAccess& access, int depth, std::size_t& budget)
{
    (void)access.Read(256);
    (void)access.ReadEnum();
    if (depth > 64)
        return;
    const std::size_t count = access.GetCount();
    for (std::size_t i = 0; i < count && budget > 0; ++i, --budget)
        Walk(access[i], depth + 1, budget);
}

} // namespace

QUORIX_FUZZ_TARGET(ctypes)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<zefra::ctypes::DefinedType> types;
    try {
        types = zefra::ctypes::ParseHeader("fuzz.h", text);
    } catch (const std::runtime_error&) {
        return 0; // a header the reader refuses says so; anything else escapes and fails
    }
    std::size_t budget = 20000;
    for (const auto& type : types) {
        if (!type.field)
            continue;
        const std::uint64_t bytes = type.field->GetSize();
        if (bytes == 0 || bytes > kMaxLaid)
            continue;
        // The header's own bytes, repeated, as the bytes the type is laid on.
        std::vector<std::uint8_t> laid(bytes);
        for (std::uint64_t i = 0; i < bytes; ++i)
            laid[i] = size ? data[i % size] : 0;
        const auto file = fuzz::MakeFile(laid.data(), laid.size());
        Walk(zefra::FieldAccess(file, type.field, 0, 0, type.name), 0, budget);
    }
    return 0;
}
