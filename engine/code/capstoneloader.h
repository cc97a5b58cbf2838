// capstone, loaded the first time a decoder of an architecture other than
// x86 is made (engine internal). Most files are x86 code, which never needs
// it, and the library's relocations are a large part of every program's
// start when it is linked.
#pragma once

#include <capstone/capstone.h>

#include <string>

namespace zefra {

// The library's functions the decoders call.
struct CapstoneApi {
    decltype(&cs_open) open = nullptr;
    decltype(&cs_option) option = nullptr;
    decltype(&cs_disasm) disasm = nullptr;
    decltype(&cs_free) free = nullptr;
    decltype(&cs_close) close = nullptr;
    decltype(&cs_group_name) groupName = nullptr;
};

// The file name the library is loaded by: the major version of the headers
// the decoders are built with.
inline constexpr const char* kCapstoneLibrary = "libcapstone.so.4";
static_assert(CS_API_MAJOR == 4, "the decoders are written for capstone 4");

// The functions, loaded on the first call (any thread; later calls return
// at once); null when the library or one of its functions cannot be
// loaded, for good: CapstoneLoadError then says why.
const CapstoneApi* LoadCapstone();

// Why LoadCapstone failed, naming the library; empty before it is tried and
// when it loaded.
std::string CapstoneLoadError();

} // namespace zefra
