// How a structure's fields are laid out as text, one line each, where
// several places write them (the workspace's structure dump, the set-type
// dialog's preview).
#pragma once

#include <cstdint>

namespace zefra {
class Field;
}

/// Structures of an array listed one by one at most; a longer array is one
/// value.
inline constexpr std::uint64_t MaxListedArrayElements = 32;

/// Whether the parts of `field` are written inside its one value rather than
/// one per line: the bits of a bit field, and the elements of an array of
/// anything but structures or of more than MaxListedArrayElements
/// structures. False for any other field and for none.
bool ShowsPartsAsOneValue(const zefra::Field* field);
