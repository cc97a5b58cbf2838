// Annotations: the iterator handle, the default lookups and the text of a
// located element.
#include "engine/core/annotation.h"

#include <cstdio>

namespace zefra {

std::string LocalizedNote::Hex() const
{
    char buf[64];
    // Start 0x401000 with size 32 gives "401000+20"; two 64-bit values need at most 34 bytes with
    // the plus sign and terminator, so the buffer cannot truncate.
    std::snprintf(buf, sizeof buf, "%llX+%llX", static_cast<unsigned long long>(m_start),
                  static_cast<unsigned long long>(m_size));
    return buf;
}

Annotation::iterator& Annotation::iterator::operator=(iterator&& other) noexcept
{
    // Without this test a self-move would delete the implementation and leave the handle null.
    if (this != &other) {
        delete m_impl;
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

bool Annotation::iterator::operator==(const iterator& other) const
{
    const bool endA = AtEnd();
    const bool endB = other.AtEnd();
    // Settling the end cases here keeps a null m_impl from being dereferenced below.
    if (endA || endB)
        return endA == endB;
    return m_impl->Equals(*other.m_impl);
}

const Note* Annotation::iterator::Get() const
{
    if (AtEnd())
        return nullptr;
    const Note* note = nullptr;
    m_impl->Get(note);
    return note;
}

Address Annotation::iterator::GetAddress() const
{
    if (AtEnd())
        return kNoAddress;
    const Note* note = nullptr;
    // The note is discarded; Get requires the out parameter.
    return m_impl->Get(note);
}

Annotation::~Annotation() = default;

Annotation::iterator Annotation::find(Address a) const
{
    iterator it = find_or_next(a);
    if (it.AtEnd())
        return it;
    const Note* note = nullptr;
    const Address start = it.GetImpl()->Get(note);
    if (start == a)
        return it;
    // For an element at 0x1000 of size 0x10, address 0x1008 matches only when FindContains() is
    // true; 0xFF8 reaches the same element but fails Contains, giving the end.
    if (FindContains()) {
        auto* located = dynamic_cast<const LocalizedNote*>(note);
        if (located && located->Contains(a))
            return it;
    }
    return end();
}

std::string Annotation::GetNiceID() const
{
    return TagToString(GetTag()) + " " + GetTypeName();
}

} // namespace zefra
