// The characters of a found string where they are stored, read in place:
// strings keep their characters in the narrowest width that holds every one
// of them (1, 2 or 4 bytes a character), in buffers shared by many strings,
// and a reader walks them through this view instead of a wide copy.
#pragma once

#include "engine/core/indexediterator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zefra {

// A view of `length` characters of `width` bytes each (1, 2 or 4, in the
// machine's byte order) that someone else keeps alive. Characters read as
// wchar_t code points, as the wide text of the engine holds them.
class StringChars {
public:
    using const_iterator = IndexedIterator<StringChars, wchar_t>;

    StringChars() = default;
    StringChars(const std::uint8_t* data, std::size_t length, std::uint8_t width)
        : m_data(data), m_length(length), m_width(width)
    {
    }

    std::size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    // Bytes a character: 1, 2 or 4.
    std::uint8_t width() const { return m_width; }
    // The stored bytes: size() * width() of them.
    const std::uint8_t* data() const { return m_data; }

    wchar_t operator[](std::size_t i) const
    {
        if (m_width == 1)
            return static_cast<wchar_t>(m_data[i]);
        if (m_width == 2) {
            std::uint16_t unit;
            std::memcpy(&unit, m_data + 2 * i, 2);
            return static_cast<wchar_t>(unit);
        }
        std::uint32_t u;
        std::memcpy(&u, m_data + 4 * i, 4);
        return static_cast<wchar_t>(u);
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_length}; }

    // The first min(count, size()) characters, appended to `out`.
    void AppendTo(std::wstring& out, std::size_t count = std::wstring::npos) const
    {
        const std::size_t n = std::min(count, m_length);
        const std::size_t at = out.size();
        out.resize(at + n);
        if (m_width == 1) {
            std::copy(m_data, m_data + n, out.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            for (std::size_t i = 0; i < n; ++i)
                out[at + i] = (*this)[i];
        }
    }
    // The characters as wide text (a copy).
    std::wstring ToWstring() const
    {
        std::wstring out;
        AppendTo(out);
        return out;
    }

    friend bool operator==(const StringChars& a, std::wstring_view b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const StringChars& a, const StringChars& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_length = 0;
    std::uint8_t m_width = 1;
};

// The narrowest width (1, 2 or 4 bytes a character) that holds every
// character of the text, and the text's characters in that width appended
// to `out`.
std::uint8_t NarrowestWidth(std::wstring_view text);
void AppendChars(std::wstring_view text, std::uint8_t width, std::vector<std::uint8_t>& out);
// The characters in UTF-8 into `out`, as TryConvertToUtf8 gives their wide
// text (false for a surrogate or a value past Unicode's), one-byte
// characters without a wide copy.
bool TryConvertToUtf8(const StringChars& chars, std::string& out);

} // namespace zefra
