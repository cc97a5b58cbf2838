/*
 * Turns a packed 32-bit tag into readable text by walking its bytes from the most significant
 * down.
 */
#include "engine/core/tag.h"

#include <cstdio>

namespace zefra {

std::string TagToString(Tag tag)
{
    std::string out;
    bool leading = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char c = static_cast<unsigned char>(tag >> shift);
        // Only zeros before the first other byte are dropped; a later one prints as \x00.
        if (leading && c == 0)
            continue;
        leading = false;
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace zefra
