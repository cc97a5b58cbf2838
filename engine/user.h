// The user's own annotations: bookmarks, comments, highlights, labels, types,
// functions and variable aliases. They are what a project file keeps.
#pragma once

#include "engine/annotation.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zefra {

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

class UserBookmarks : public MapAnnotation<UserBookmark> {
    ZEFRA_COMPONENT(UserBookmarks, "USBK")
public:
    explicit UserBookmarks(Analysis& analysis) : MapAnnotation(analysis) {}
    // A copy of `other` (of the same analysis) with bookmark n moved to the
    // address (removed for kNoAddress).
    UserBookmarks(Analysis& analysis, const UserBookmarks& other, unsigned n, Address address);

    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    bool IsDisplayable() const override { return true; }

    // The address of bookmark n, or kNoAddress.
    Address GetBookmark(unsigned n) const;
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

class UserComments : public MapAnnotation<UserComment> {
    ZEFRA_COMPONENT(UserComments, "COMM")
public:
    explicit UserComments(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    bool IsDisplayable() const override { return true; }
};

class UserHighlight : public LocalizedNote, public NamedNote {
public:
    UserHighlight() = default;
    UserHighlight(Address start, std::uint64_t size, std::wstring name, std::uint8_t colour, std::wstring text)
        : LocalizedNote(start, size), m_name(std::move(name)), m_colour(colour), m_text(std::move(text)) {}
    std::wstring GetName() const override { return m_name; }
    // Palette index 0..15.
    std::uint8_t GetColour() const { return m_colour; }
    const std::wstring& GetText() const { return m_text; }
    std::vector<std::wstring> Expand() const;

private:
    std::wstring m_name;
    std::uint8_t m_colour = 0;
    std::wstring m_text;
};

class UserHighlights : public MapAnnotation<UserHighlight> {
    ZEFRA_COMPONENT(UserHighlights, "USHL")
public:
    explicit UserHighlights(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    bool IsDisplayable() const override { return true; }
};

class UserLabel : public LocalizedNote, public NamedNote {
public:
    UserLabel() = default;
    UserLabel(Address address, std::wstring name) : LocalizedNote(address, 1), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

class UserLabels : public MapAnnotation<UserLabel> {
    ZEFRA_COMPONENT(UserLabels, "USLB")
public:
    explicit UserLabels(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
};

// A type the user applied at an address: the type's name and its size.
class UserType : public LocalizedNote, public NamedNote {
public:
    UserType() = default;
    UserType(Address address, std::uint64_t size, std::wstring typeName)
        : LocalizedNote(address, size), m_typeName(std::move(typeName)) {}
    std::wstring GetName() const override { return m_typeName; }

private:
    std::wstring m_typeName;
};

class UserTypes : public MapAnnotation<UserType> {
    ZEFRA_COMPONENT(UserTypes, "USTP")
public:
    explicit UserTypes(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
};

// A function start the user forced, with its name.
class UserFunction : public LocalizedNote, public NamedNote {
public:
    UserFunction() = default;
    UserFunction(Address address, std::uint64_t size, std::wstring name)
        : LocalizedNote(address, size), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

class UserFunctions : public MapAnnotation<UserFunction> {
    ZEFRA_COMPONENT(UserFunctions, "USFN")
public:
    explicit UserFunctions(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
};

// The variable renames of one function.
class UserAlias {
public:
    // The user's name for the variable, or the name itself.
    std::wstring GetNewVariableName(const std::wstring& name) const;
    void SetVariableName(const std::wstring& name, const std::wstring& alias) { m_names[name] = alias; }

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
    std::size_t size() const override { return m_aliases.size(); }

    // The alias set of the function starting at the address, or null.
    const UserAlias* GetAlias(Address function) const;

private:
    std::map<Address, UserAlias> m_aliases;
};

} // namespace zefra
