// The user's own annotations: bookmarks, comments, highlights, labels, types,
// functions and variable aliases. They are what a project file keeps.
//
// Like every component they are immutable once published: an edit (see
// undo.h) copies the published component, changes the copy and publishes it.
// The Set/Remove members below are for such unpublished copies only.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/debuginfo.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zefra {

// An address-ordered map of user elements, one per start address.
template <class E>
class UserMapAnnotation : public MapAnnotation<E> {
public:
    using MapAnnotation<E>::MapAnnotation;

    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }

    // For unpublished copies: the element at exactly `start`, set or removed.
    void SetElement(Address start, E element) { this->m_elements.insert_or_assign(start, std::move(element)); }
    bool RemoveElement(Address start) { return this->m_elements.erase(start) != 0; }
    void CopyElements(const UserMapAnnotation& other) { this->m_elements = other.m_elements; }
};

// The bookmark numbers (0..9) set at one address, as a bit mask.
class UserBookmark : public LocalizedNote {
public:
    UserBookmark() = default;
    UserBookmark(Address address, std::uint16_t numbers) : LocalizedNote(address, 1), m_numbers(numbers) {}
    std::uint16_t GetNumbers() const { return m_numbers; }
    bool Has(unsigned n) const { return n < 10 && (m_numbers >> n) & 1u; }

private:
    friend class UserBookmarks;
    std::uint16_t m_numbers = 0;
};

class UserBookmarks : public UserMapAnnotation<UserBookmark> {
    ZEFRA_COMPONENT(UserBookmarks, "USBK")
public:
    explicit UserBookmarks(Analysis& analysis) : UserMapAnnotation(analysis) {}
    // A copy of `other` (of the same analysis) with bookmark n moved to the
    // address (removed for kNoAddress).
    UserBookmarks(Analysis& analysis, const UserBookmarks& other, unsigned n, Address address);

    bool IsDisplayable() const override { return true; }

    // The address of bookmark n, or kNoAddress.
    Address GetBookmark(unsigned n) const;
    // For unpublished copies: bookmark n (0..9) at the address; kNoAddress
    // removes it. Out-of-range numbers are ignored.
    void SetBookmark(unsigned n, Address address);
};

class UserComment : public LocalizedNote {
public:
    UserComment() = default;
    UserComment(Address address, std::wstring text) : LocalizedNote(address, 1), m_text(std::move(text)) {}
    const std::wstring& GetText() const { return m_text; }
    // The text split into lines (at \n; a trailing \r is dropped).
    std::vector<std::wstring> Expand() const;

private:
    std::wstring m_text;
};

class UserComments : public UserMapAnnotation<UserComment> {
    ZEFRA_COMPONENT(UserComments, "COMM")
public:
    explicit UserComments(Analysis& analysis) : UserMapAnnotation(analysis) {}
    bool IsDisplayable() const override { return true; }
};

// A named, commented range of one of the note categories.
class UserHighlight : public LocalizedNote, public NamedNote, public CategorizedNote {
public:
    UserHighlight() = default;
    UserHighlight(Address start, std::uint64_t size, NoteCategory category, std::wstring name, std::wstring text)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(category)), m_name(std::move(name)),
          m_text(std::move(text)) {}
    std::wstring GetName() const override { return m_name; }
    NoteCategory GetNoteCategory() const { return static_cast<NoteCategory>(m_category); }
    // The comment.
    const std::wstring& GetText() const { return m_text; }
    std::vector<std::wstring> Expand() const;

private:
    std::wstring m_name;
    std::wstring m_text;
};

// Highlights never overlap: setting one trims the ranges of those it covers.
class UserHighlights : public UserMapAnnotation<UserHighlight> {
    ZEFRA_COMPONENT(UserHighlights, "USHL")
public:
    explicit UserHighlights(Analysis& analysis) : UserMapAnnotation(analysis) {}
    bool IsDisplayable() const override { return true; }
    bool HasMenuEntries() const override { return true; }

    // For unpublished copies: clears [start, end) of every highlight (parts
    // outside the range stay, split in two when needed).
    void ClearRange(Address start, Address end);
};

class UserLabel : public LocalizedNote, public NamedNote {
public:
    UserLabel() = default;
    UserLabel(Address address, std::wstring name) : LocalizedNote(address, 1), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

class UserLabels : public UserMapAnnotation<UserLabel> {
    ZEFRA_COMPONENT(UserLabels, "USLB")
public:
    explicit UserLabels(Analysis& analysis) : UserMapAnnotation(analysis) {}
};

// A type the user applied at an address: the type's name (the structure
// parser's dotted name) and the size it covers.
class UserType : public LocalizedNote, public NamedNote {
public:
    UserType() = default;
    // A type by name, not yet placed (the edit places it); an empty name
    // stands for "no type" and removes the one at the address.
    explicit UserType(std::string typeName, std::uint64_t size = 1)
        : LocalizedNote(0, size ? size : 1), m_typeName(std::move(typeName)) {}
    UserType(Address address, std::uint64_t size, std::string typeName)
        : LocalizedNote(address, size ? size : 1), m_typeName(std::move(typeName)) {}
    std::wstring GetName() const override;
    const std::string& GetTypeName() const { return m_typeName; }
    // The same type placed at another address.
    UserType PlacedAt(Address address) const { return UserType(address, m_size, m_typeName); }

private:
    std::string m_typeName;
};

class UserTypes : public UserMapAnnotation<UserType> {
    ZEFRA_COMPONENT(UserTypes, "USTP")
public:
    explicit UserTypes(Analysis& analysis) : UserMapAnnotation(analysis) {}
};

// The function starts the user forced: DebugFunction records at
// [start, start + 1).
class UserFunctions : public UserMapAnnotation<DebugFunction> {
    ZEFRA_COMPONENT(UserFunctions, "USFN")
public:
    explicit UserFunctions(Analysis& analysis) : UserMapAnnotation(analysis) {}
};

// The variable renames of one function.
class UserAlias {
public:
    // The user's name for the variable, or the name itself.
    std::wstring GetNewVariableName(const std::wstring& name) const;
    // An empty alias, or the name itself, removes the rename.
    void SetVariableName(const std::wstring& name, const std::wstring& alias);
    const std::map<std::wstring, std::wstring>& GetNames() const { return m_names; }
    bool empty() const { return m_names.empty(); }

private:
    std::map<std::wstring, std::wstring> m_names;
};

class UserAliases : public Annotation {
    ZEFRA_COMPONENT(UserAliases, "USAL")
public:
    explicit UserAliases(Analysis& analysis) : Annotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
    // Number of functions with renamed variables.
    std::size_t size() const override { return m_aliases.size(); }

    // The alias set of the function starting at the address, or null.
    const UserAlias* GetAlias(Address function) const;
    const std::map<Address, UserAlias>& GetAliases() const { return m_aliases; }

    // For unpublished copies.
    void CopyAliases(const UserAliases& other) { m_aliases = other.m_aliases; }
    void SetVariableName(Address function, const std::wstring& name, const std::wstring& alias);

private:
    std::map<Address, UserAlias> m_aliases;
};

} // namespace zefra
