// Symbol names as the 'SYMS' component shows them, open to tests.
#pragma once

#include <string>

namespace zefra {

// The readable form of an Itanium C++ ABI name ("_Z...", also with the extra
// leading underscore of 32-bit Windows and Mach-O, "__Z..."), through the
// C++ runtime's demangler; empty when the name is not such a name or does
// not demangle. Names of the other C++ ABI ("?name@@...") are not demangled:
// they are shown as the file spells them. Names longer than
// kMaxDemangledInput are left alone.
std::string DemangleName(const std::string& mangled);
constexpr std::size_t kMaxDemangledInput = 4096;

// Whether a name is made to be unreadable: bytes that are not UTF-8, control
// characters, or no printable ASCII character at all.
bool IsObfuscatedName(const std::string& name);

} // namespace zefra
