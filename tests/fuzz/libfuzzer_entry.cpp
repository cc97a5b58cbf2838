// libFuzzer's entry point for one target, chosen by the build
// (QUORIX_FUZZ_ENTRY=QuorixFuzz_pe, ...).
#include <cstddef>
#include <cstdint>

extern "C" int QUORIX_FUZZ_ENTRY(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return QUORIX_FUZZ_ENTRY(data, size);
}
