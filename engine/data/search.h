// Searching the analysed file: the five kinds of search pattern and the
// results component 'FIND'.
//
// A pattern is built from what the user typed; a text the pattern cannot use
// throws InvalidPatternSyntax whose what() tells the user what to change. A
// default-constructed FindPattern is the empty pattern: searching with it
// clears the results. Analysis::SearchInFile hands a pattern to the analysis;
// the next run searches and publishes the matches, ascending by address.
#pragma once

#include "engine/core/annotation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class Analysis;

// The text of a pattern cannot be used; what() says why, for the user.
class InvalidPatternSyntax : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One match: [start, start + size) in analysis addresses.
struct FoundRange {
    Address start = 0;
    std::uint64_t size = 0;
};

// At most this many matches are kept; the run logs a warning beyond.
constexpr std::size_t kMaxSearchMatches = 1000000;

class FindPattern {
public:
    FindPattern() = default;
    virtual ~FindPattern() = default;

    // True for the empty pattern (nothing to search for).
    virtual bool IsEmpty() const { return true; }
    // Tags of the components the search reads (computed before it).
    virtual std::vector<Tag> GetDependencies() const { return {}; }
    // Appends the matches in the analysis (any order, at most `limit`);
    // answers false when it stopped early (limit reached, or a regular
    // expression gave up), with the reason in `note`.
    virtual bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                        std::string& note) const;
    // What is searched, for logs ("hex 0d 1? 56").
    virtual std::wstring GetDescription() const { return L""; }
};

// Bytes written as hexadecimal digits, two per byte, spaces between bytes
// optional; "?" stands for any half-byte ("0d 1? 56 fd").
class HexPattern : public FindPattern {
public:
    explicit HexPattern(const std::string& text);
    bool IsEmpty() const override { return m_values.empty(); }
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;

private:
    std::vector<std::uint8_t> m_values;
    std::vector<std::uint8_t> m_masks; // bits that must equal m_values
    std::string m_text;
};

// A number ("1234", "-5", "0x1f", "1.5") in the chosen byte orders,
// encodings (integer, IEEE float: 4 bytes for Dword, 8 for Qword) and sizes.
class NumberPattern : public FindPattern {
public:
    NumberPattern(const std::string& text, bool lsb, bool msb, bool integer, bool floating, bool byte, bool word,
                  bool dword, bool qword);
    bool IsEmpty() const override { return m_needles.empty(); }
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;
    // The byte sequences searched for.
    const std::vector<std::vector<std::uint8_t>>& GetNeedles() const { return m_needles; }

private:
    std::vector<std::vector<std::uint8_t>> m_needles;
    std::string m_text;
};

// A text in the chosen encodings (ASCII, UTF-16LE, UTF-8). Without case
// sensitivity, ASCII letters match either case. `onlyReferenced` keeps the
// matches inside strings of 'STR' that something refers to.
class StringPattern : public FindPattern {
public:
    StringPattern(const std::wstring& text, bool ascii, bool utf16, bool utf8, bool caseSensitive,
                  bool onlyReferenced);
    bool IsEmpty() const override { return m_needles.empty(); }
    std::vector<Tag> GetDependencies() const override;
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override { return L"text " + m_text; }

private:
    struct Needle {
        std::vector<std::uint8_t> bytes;
        std::vector<bool> fold;
    };
    std::vector<Needle> m_needles;
    std::wstring m_text;
    bool m_caseSensitive;
    bool m_onlyReferenced;
};

// A PCRE2 regular expression (UTF-8 text) run over the file's bytes. `utf`:
// the expression is read as UTF-8 and matches UTF-8 characters; bytes that
// are not valid UTF-8 never match a character. Empty matches are skipped.
class RegexPattern : public FindPattern {
public:
    RegexPattern(const std::string& text, bool dotAll, bool caseSensitive, bool multiLine, bool utf);
    ~RegexPattern() override;
    RegexPattern(const RegexPattern&) = delete;
    RegexPattern& operator=(const RegexPattern&) = delete;
    bool IsEmpty() const override { return m_code == nullptr; }
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;

private:
    struct Compiled;
    Compiled* m_code = nullptr;
    std::string m_text;
};

// A text looked for in the parsed structures ('FSTC'): in field names, field
// values (numbers compare as numbers when the text is one: decimal or 0x...)
// and the user comments at the fields. Case does not matter.
class StructurePattern : public FindPattern {
public:
    StructurePattern(const std::string& text, bool names, bool values, bool comments);
    bool IsEmpty() const override { return m_text.empty() || !(m_names || m_values || m_comments); }
    std::vector<Tag> GetDependencies() const override;
    bool Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                std::string& note) const override;
    std::wstring GetDescription() const override;

private:
    std::string m_text;
    std::wstring m_lower;
    bool m_isNumber = false;
    std::uint64_t m_number = 0;
    bool m_names;
    bool m_values;
    bool m_comments;
};

// ---- 'FIND' -------------------------------------------------------------------

class SearchResult : public LocalizedNote, public CategorizedNote {
public:
    SearchResult() = default;
    SearchResult(Address start, std::uint64_t size)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::MATCH)) {}
};

// The matches of the last search, one per start address (the longest when
// several start at one address), ascending.
class SearchResults : public MapAnnotation<SearchResult> {
    ZEFRA_COMPONENT(SearchResults, "FIND")
public:
    explicit SearchResults(Analysis& analysis) : MapAnnotation(analysis) {}
    SearchResults(Analysis& analysis, std::shared_ptr<const FindPattern> pattern);

    // Searches with the pattern given at construction.
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    bool IsDisplayable() const override { return true; }

    // The pattern searched for; never null (the empty pattern when none).
    const std::shared_ptr<const FindPattern>& GetPattern() const { return m_pattern; }
    // Whether the search stopped before the end of the file.
    bool IsTruncated() const { return m_truncated; }

private:
    std::shared_ptr<const FindPattern> m_pattern = std::make_shared<FindPattern>();
    bool m_truncated = false;
};

// The 'FIND' computation of a pattern (null: the empty pattern).
struct Computation;
Computation MakeSearchComputation(std::shared_ptr<const FindPattern> pattern);

// Offsets in [0, size) where `needle` matches `haystack`, overlapping ones
// included: masks[i] selects the bits of byte i that must equal needle[i]
// (empty masks: all bits); where fold[i] is set, an ASCII letter matches
// either case (empty fold: nowhere). Calls found(offset) for each, ascending;
// found returns false to stop. Exposed for tests and benchmarks.
void FindBytes(const std::uint8_t* haystack, std::size_t size, const std::vector<std::uint8_t>& needle,
               const std::vector<std::uint8_t>& masks, const std::vector<bool>& fold,
               const std::function<bool(std::size_t)>& found);

// A needle for FindMaskedNeedles: byte i matches the bytes b where
// (b & masks[i]) == values[i] (values hold no bit outside their mask). An
// empty needle, or one with fewer or more masks than values, matches
// nowhere.
struct MaskedNeedle {
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> masks;
};

// The needle of FindBytes' needle, masks and fold as a MaskedNeedle.
MaskedNeedle MakeMaskedNeedle(const std::vector<std::uint8_t>& needle, const std::vector<std::uint8_t>& masks,
                              const std::vector<bool>& fold);

// Offsets in [0, size) where the needles match, overlapping ones included,
// in one pass over the haystack: calls found(needle index, offset),
// ascending by offset and, at one offset, in the needles' order; found
// returns false to stop. Each needle's matches are those FindBytes gives.
// Exposed for tests and benchmarks.
void FindMaskedNeedles(const std::uint8_t* haystack, std::size_t size, const std::vector<MaskedNeedle>& needles,
                       const std::function<bool(std::size_t, std::size_t)>& found);

} // namespace zefra
