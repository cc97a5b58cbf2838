// Annotation tags: four-character codes packed into 32 bits, first character
// in the most significant byte ('SYMS' == 0x53594D53). Shorter tags such as
// 'CFG' leave the top bytes zero, exactly as a C multi-character constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zefra {

using Tag = std::uint32_t;

constexpr Tag MakeTag(std::string_view text) noexcept
{
    Tag tag = 0;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i)
        tag = (tag << 8) | static_cast<unsigned char>(text[i]);
    return tag;
}

// The printable form of a tag, leading zero bytes dropped ("CFG", "SYMS").
// Bytes outside printable ASCII are written as \xNN so that a corrupted tag
// never produces control characters in logs.
std::string TagToString(Tag tag);

} // namespace zefra
