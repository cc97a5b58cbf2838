// One parsed structure element, or one field inside it: where it lies (a
// located note, in analysis addresses), the access of its field in the file,
// its names, its category and the structure definition it belongs to.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/field.h"

#include <cstdint>
#include <string>

namespace zefra {

class Structure;

class StructAccess : public LocalizedNote, public NamedNote, public CategorizedNote {
public:
    StructAccess() = default;
    // The access of `access`'s field at `address`, inside `structure`; a
    // top-level element (no containing structure).
    StructAccess(const FieldAccess& access, Address address, const Structure* structure);
    StructAccess(const StructAccess&) = default;
    StructAccess& operator=(const StructAccess&) = default;

    // The name as shown (wide); set from the field's name unless given.
    std::wstring GetName() const override { return m_displayName; }
    void SetDisplayName(std::wstring name) { m_displayName = std::move(name); }
    void SetCategory(int category) { m_category = category; }

    // The name of the field inside its structure (narrow).
    const std::string& GetFieldName() const { return m_access.GetName(); }
    const FieldAccess& GetAccess() const { return m_access; }
    const Field* GetField() const { return m_access.GetField(); }
    std::uint64_t GetOffset() const { return m_access.GetOffset(); }
    // File offset of the containing element; all ones at the top level.
    std::uint64_t GetParent() const { return m_parent; }
    void SetParent(std::uint64_t offset) { m_parent = offset; }
    const Structure* GetStructure() const { return m_structure; }

    // The field's current value, read with no limit.
    FieldValue Read() const { return m_access.Read(0); }

    // The access of an element or member: it starts at this element's start
    // plus the distance between the two file offsets, in the same structure.
    StructAccess Child(std::size_t index) const;
    StructAccess Child(const std::string& name) const;

    // The address a pointer field points to; all ones for other fields.
    std::uint64_t GetTarget(const Analysis& analysis) const { return m_access.GetTarget(analysis); }

private:
    StructAccess MakeChild(const FieldAccess& child) const;

    FieldAccess m_access;
    std::wstring m_displayName;
    std::uint64_t m_parent = ~std::uint64_t{0};
    const Structure* m_structure = nullptr;
};

} // namespace zefra
