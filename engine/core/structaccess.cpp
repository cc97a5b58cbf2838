// Structure elements and their children.
#include "engine/core/structaccess.h"

#include "engine/core/text.h"

namespace zefra {

StructAccess::StructAccess(const FieldAccess& access_, Address address, const Structure* structure_)
    : LocalizedNote(address, access_.GetSize()), CategorizedNote(static_cast<int>(NoteCategory::HEADERS)),
      m_access(access_), m_displayName(ConvertFromUtf8Lossy(access_.GetName())), m_structure(structure_)
{
}

StructAccess StructAccess::Child(std::size_t index) const
{
    return MakeChild(m_access[index]);
}

StructAccess StructAccess::Child(const std::string& name) const
{
    return MakeChild(m_access[name]);
}

StructAccess StructAccess::MakeChild(const FieldAccess& child) const
{
    // Children lie inside their parent; the difference is taken in unsigned
    // arithmetic, so a child before its parent still lands at the matching
    // address rather than failing.
    StructAccess out(child, GetStart() + (child.GetOffset() - m_access.GetOffset()), m_structure);
    out.m_category = m_category;
    out.m_parent = m_access.GetOffset();
    return out;
}

} // namespace zefra
