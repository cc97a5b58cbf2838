// One entry point per parser, fed arbitrary bytes. Used two ways:
// - the replay driver (replay.cpp, every build) runs all the registered
//   targets over seed files and deterministic mutations of them, as a test;
// - with clang and QUORIX_LIBFUZZER, each target is also a libFuzzer
//   program of its own (libfuzzer_entry.cpp).
// A target returns 0; it may not crash, hang or throw on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class File;
}

namespace fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;
    TargetFunction run;
};

// The registered targets.
std::vector<Target>& Targets();
bool Register(const char* name, TargetFunction run);

// The bytes as an engine file (a copy: the engine keeps files alive).
std::shared_ptr<zefra::File> MakeFile(const std::uint8_t* data, std::size_t size);

} // namespace fuzz

// Defines the target `name`: a C function QuorixFuzz_<name> (what a
// libFuzzer program calls from LLVMFuzzerTestOneInput, libfuzzer_entry.cpp)
// registered with the replay driver.
#define QUORIX_FUZZ_TARGET(name)                                                                   \
    extern "C" int QuorixFuzz_##name(const std::uint8_t* data, std::size_t size);                  \
    [[maybe_unused]] static const bool name##Registered = fuzz::Register(#name, QuorixFuzz_##name); \
    extern "C" int QuorixFuzz_##name(const std::uint8_t* data, std::size_t size)
