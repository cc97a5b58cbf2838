// Component types of the data analyses: known constants ('CONS'), strings
// ('STR'), entropy and digests ('ETPY') and anomalies ('ANOM'). The search
// results ('FIND') are in search.h.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/multiannotation.h"
#include "engine/core/text.h"
#include "engine/data/constants.h"
#include "engine/data/stringchars.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zefra {

class MappingAnnotation;

// ---- constants ('CONS') ---------------------------------------------------------

class Constant : public LocalizedNote, public NamedNote, public CategorizedNote {
public:
    Constant() = default;
    Constant(Address start, std::uint64_t size, std::wstring name, std::string family, bool inCode)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::DATA)),
          m_name(std::move(name)), m_family(std::move(family)), m_inCode(inCode) {}
    std::wstring GetName() const override { return m_name; }
    const std::string& GetFamily() const { return m_family; }
    bool IsInCode() const { return m_inCode; }
    // Set for a constant found inside code, as an instruction operand.
    bool GetFlag() const { return m_inCode; }

private:
    std::wstring m_name;
    std::string m_family;
    bool m_inCode = false;
};

// The known constants found in the file's mapped bytes (constants.cpp); the
// scanner that found them answers for single numbers too.
class Constants : public MapAnnotation<Constant> {
    ZEFRA_COMPONENT(Constants, "CONS")
public:
    explicit Constants(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP")}; }
    bool HasMenuEntries() const override { return true; }
    // Null until computed.
    const std::shared_ptr<const SigScanner>& GetScanner() const { return m_scanner; }
    // Places a constant; refused (false) when it overlaps another one.
    bool Add(const Constant& constant);

private:
    std::shared_ptr<const SigScanner> m_scanner;
};

// ---- strings ('STR') ------------------------------------------------------------

class String : public LocalizedNote, public NamedNote, public ScriptableNote {
public:
    enum Kind : std::uint8_t { SCAN = 0, METADATA = 1, USER = 2, DYNAMIC = 3 };
    enum Codec : std::uint8_t { ASCII = 0, UTF16 = 1, UTF8 = 2, NONE = 3 };
    String() = default;
    // A string that keeps its own copy of the text.
    String(Address start, std::uint64_t size, std::uint8_t kind, std::uint8_t codec, std::wstring_view text);
    // A copy keeps its own copy of the characters, wherever the original's
    // lie: it may outlive them.
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(String other) noexcept;
    ~String() override;
    std::wstring GetName() const override { return GetText(); }
    // A script reaches the string through the 'STR' component at its start.
    std::wstring GetScriptSnippet(const std::shared_ptr<Analysis>& analysis) const override;
    std::string GetScriptHelp() const override;
    std::uint8_t GetKind() const { return m_kind; }
    std::uint8_t GetSubKind() const { return m_codec; }
    Codec GetCodec() const { return static_cast<Codec>(m_codec); }
    const std::optional<std::string>& GetTag() const { return TraitsAt(m_traits).tag; }
    // Tags are few: each is kept once for the whole program and shared.
    void SetTag(std::string_view tag);
    // The characters where they are stored, valid as long as the string:
    // what a reader walks or compares without a copy.
    StringChars GetChars() const { return {m_chars, m_length, m_width}; }
    // The text, made from the stored characters on each call.
    std::wstring GetText() const { return GetChars().ToWstring(); }
    std::size_t GetCharCount() const { return m_length; }
    // The text as shown in a character set (TextInCharset; 5 gives it
    // unchanged).
    std::wstring GetText(AsciiCharset charset) const { return TextInCharset(GetText(), charset); }
    // The text in a character set, cut after `maxChars` characters with
    // `ellipsis` appended when it is longer.
    std::wstring GetDisplayText(std::size_t maxChars, std::wstring_view ellipsis, AsciiCharset charset) const;
    // What the string suggests the file does (StringDanger), or empty. The
    // texts are few: each is kept once for the whole program and shared.
    const std::wstring& GetDanger() const { return TraitsAt(m_traits).danger; }
    void SetDanger(std::wstring_view danger);

private:
    friend class Strings;
    // A string whose characters lie in a buffer that its owner keeps alive
    // at least as long as the string (`length` characters of `width` bytes
    // each at `chars`).
    String(Address start, std::uint64_t size, std::uint8_t kind, std::uint8_t codec, const std::uint8_t* chars,
           std::uint32_t length, std::uint8_t width)
        : LocalizedNote(start, size), m_kind(kind), m_codec(codec), m_width(width), m_length(length), m_chars(chars)
    {
    }
    // A copy that reads the original's characters where they are: its
    // owner keeps them alive (Strings::SetXrefCounts).
    struct SharedChars {};
    String(const String& other, SharedChars);

    // The tag and the danger text together: the pairs are few, each kept
    // once for the whole program and shared.
    struct Traits {
        std::optional<std::string> tag;
        std::wstring danger;
        auto operator<=>(const Traits&) const = default;
    };
    void SetTraits(const std::optional<std::string>& tag, std::wstring_view danger);
    // The pair of a number: 0 is no tag and no danger.
    static const Traits& TraitsAt(std::uint32_t number);
    class TraitsTable;
    static TraitsTable& TheTraits();

    // The characters are kept in the narrowest width (1, 2 or 4 bytes) that
    // holds every one of them: in a buffer of the component shared by many
    // strings, or in one of the string's own (m_owned). The members are
    // packed: a large file has millions of strings.
    std::uint8_t m_kind = SCAN;
    std::uint8_t m_codec = ASCII;
    std::uint8_t m_width : 3 = 1;
    bool m_owned : 1 = false;

public:
    std::uint8_t score = 0;

private:
    std::uint32_t m_length = 0;
    const std::uint8_t* m_chars = nullptr;
    // The number of the string's tag and danger pair (TraitsAt).
    std::uint32_t m_traits = 0;

public:
    std::uint32_t xrefCount = 0;
};

// The strings found in the file (strings.cpp): printable runs of at least
// "str_minsize" characters in ASCII, UTF-8 and UTF-16LE. Runs inside the
// file's parsed structures ('FSTC') are of the metadata kind.
class Strings : public MultiAnnotation {
    ZEFRA_COMPONENT(Strings, "STR")
public:
    Strings() = default;
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP"), MakeTag("FSTC")}; }

    // The strings by start address (strings starting at one address in the
    // order they were added), read as the multimap of other sets is. The
    // components made one from another by the code's results share the
    // entries of the strings they were made from: each keeps only the
    // strings it added, in an array of its own, and the entries whose
    // string it replaced by a copy (a changed count of references).
    class Index {
    public:
        using value_type = std::pair<Address, const LocalizedNote*>;
        class const_iterator {
        public:
            using iterator_category = std::bidirectional_iterator_tag;
            using value_type = Index::value_type;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = value_type;
            // What `it->first` and `it->second` read.
            struct Arrow {
                value_type item;
                const value_type* operator->() const { return &item; }
            };

            const_iterator() = default;
            value_type operator*() const { return m_index->At(m_shared, m_added); }
            Arrow operator->() const { return {**this}; }
            const_iterator& operator++()
            {
                if (m_index->NextIsAdded(m_shared, m_added))
                    ++m_added;
                else
                    ++m_shared;
                return *this;
            }
            const_iterator operator++(int)
            {
                const_iterator before = *this;
                ++*this;
                return before;
            }
            const_iterator& operator--()
            {
                if (m_index->PreviousIsAdded(m_shared, m_added))
                    --m_added;
                else
                    --m_shared;
                return *this;
            }
            const_iterator operator--(int)
            {
                const_iterator before = *this;
                --*this;
                return before;
            }
            friend bool operator==(const const_iterator& a, const const_iterator& b)
            {
                return a.m_shared == b.m_shared && a.m_added == b.m_added;
            }
            // By place in the index (iterators of one index).
            friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b)
            {
                return a.m_shared + a.m_added <=> b.m_shared + b.m_added;
            }

        private:
            friend class Index;
            const_iterator(const Index* index, std::size_t shared, std::size_t added)
                : m_index(index), m_shared(shared), m_added(added)
            {
            }
            const Index* m_index = nullptr;
            std::size_t m_shared = 0; // entries of the shared array before this one
            std::size_t m_added = 0;  // entries of the added array before this one
        };

        Index() = default;
        // Iterators point at the index they walk: it stays where it is.
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;

        const_iterator begin() const { return {this, 0, 0}; }
        const_iterator end() const { return {this, SharedSize(), m_added.size()}; }
        std::size_t size() const { return SharedSize() + m_added.size(); }
        bool empty() const { return size() == 0; }
        const_iterator lower_bound(Address a) const;
        const_iterator upper_bound(Address a) const;
        std::pair<const_iterator, const_iterator> equal_range(Address a) const { return {lower_bound(a), upper_bound(a)}; }
        // The first string starting at a, else the end.
        const_iterator find(Address a) const;
        std::size_t count(Address a) const
        {
            const auto [first, last] = equal_range(a);
            return (last.m_shared - first.m_shared) + (last.m_added - first.m_added);
        }
        // Entries this index holds itself rather than shares: those it added
        // and those whose string it replaced.
        std::size_t OwnEntries() const { return m_added.size() + m_replaced.size(); }

    private:
        friend class Strings;
        std::size_t SharedSize() const { return m_shared ? m_shared->size() : 0; }
        // The entry of the shared array at i, with this index's replacement.
        value_type SharedAt(std::size_t i) const
        {
            const LocalizedNote* note = (*m_shared)[i];
            if (!m_replacedBits.empty() && (m_replacedBits[i / 64] >> (i % 64) & 1))
                return {note->GetStart(), Replacement(i)};
            return {note->GetStart(), note};
        }
        Address SharedStart(std::size_t i) const { return (*m_shared)[i]->GetStart(); }
        const LocalizedNote* Replacement(std::size_t i) const;
        // Of equal starts, the shared entries come first: they were there
        // before the added ones.
        bool NextIsAdded(std::size_t shared, std::size_t added) const
        {
            return added < m_added.size() && (shared == SharedSize() || m_added[added].first < SharedStart(shared));
        }
        bool PreviousIsAdded(std::size_t shared, std::size_t added) const
        {
            return added > 0 && (shared == 0 || m_added[added - 1].first >= SharedStart(shared - 1));
        }
        value_type At(std::size_t shared, std::size_t added) const
        {
            return NextIsAdded(shared, added) ? m_added[added] : SharedAt(shared);
        }

        // The shared entries are the strings alone, sorted by start (a
        // replacement starts where the string it replaces does): a large
        // file has millions of them.
        using SharedEntries = std::vector<const LocalizedNote*>;
        static std::shared_ptr<const SharedEntries> Share(const std::vector<value_type>& entries);
        std::shared_ptr<const SharedEntries> m_shared;
        bool m_sharedHasDynamic = false; // a DYNAMIC string among the shared entries
        std::vector<value_type> m_added; // sorted by start
        // Shared entries whose string is replaced here: a bit an entry, and
        // the replacements by entry, sorted.
        std::vector<std::uint64_t> m_replacedBits;
        std::vector<std::pair<std::size_t, const LocalizedNote*>> m_replaced;
    };
    iterator begin() const override;
    iterator end() const override;
    iterator find_or_next(Address a) const override;
    iterator find_or_previous(Address a) const override;
    // The string whose range holds a (the one starting last, when several do).
    iterator find(Address a) const override;
    std::size_t size() const override { return m_byStart.size(); }
    const Index& GetIndex() const { return m_byStart; }
    Index::const_iterator FindContaining(Address a) const;
    // The first string in address order that holds a, else the first after a.
    Index::const_iterator FindContainingOrAfter(Address a) const;

    // Sum of the strings' sizes in bytes.
    std::uint64_t GetTotalSize() const;
    // Every string, highest score first; equal scores in address order.
    const std::vector<std::shared_ptr<const String>>& GetStrings() const { return m_strings; }

    // A new component for the same analysis: this one's strings, those of
    // the DYNAMIC kind replaced by `built` (strings that code builds, found
    // by the code analysis; each given the DYNAMIC kind, a score and a
    // tag here). The strings kept are shared, not copied: the component is
    // published in place of this one, which does not change.
    std::shared_ptr<Strings> WithDynamicStrings(std::vector<String> built) const;
    // A component made of given strings (tests and scripts build sets by
    // hand), put in list order.
    static std::shared_ptr<Strings> FromList(std::vector<String> strings);
    // The number of references to an address (the cross references found
    // by the code analysis).
    using XrefCounter = std::function<std::uint32_t(Address)>;
    // As WithDynamicStrings, and with every string's xrefCount set to the
    // number of references to its start. Only the strings whose count
    // changes are copied; the others stay shared.
    std::shared_ptr<Strings> WithCodeResults(std::vector<String> built, bool replaceBuilt,
                                             const XrefCounter& xrefs) const;
    bool HasDynamicStrings() const;

private:
    void SetXrefCounts(const XrefCounter& xrefs);
    // Sorts entries added to the index by start, keeping the order of those
    // starting at one address, and notes the long strings. The first ones
    // make the array that components made from this one share; `scanned`
    // says they are strings of the file's bytes, none of the DYNAMIC kind.
    void IndexAdded(std::vector<Index::value_type> added, bool scanned = false);
    // Notes the long strings again after the index changed.
    void IndexChanged();

    std::vector<std::shared_ptr<const String>> m_strings;
    Index m_byStart;
    // A search walks back from an address over the strings that could hold
    // it, as far as the longest one below kLongString reaches; the few longer
    // ones are listed by their place in the index.
    static constexpr std::uint64_t kLongString = 0x10000;
    std::uint64_t m_shortReach = 0;
    std::vector<Index::const_iterator> m_long;
};

// ---- entropy and digests ('ETPY') -----------------------------------------------

// Entropy per block of "etpy_resolution" file bytes and the file's digests
// (entropy.cpp).
class Entropy : public Annotation {
    ZEFRA_COMPONENT(Entropy, "ETPY")
public:
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }

    explicit Entropy(Analysis& analysis) : Annotation(analysis) {}
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }

    // Entropy 0..255 of the file bytes behind the address range [begin, end):
    // the mean of the blocks it covers, weighted by the bytes covered; 0
    // while nothing is computed or when no file byte lies in the range.
    std::uint8_t GetEntropyForRange(Address begin, Address end) const;
    // Bytes per block, and the value of each block in file order.
    std::uint64_t GetResolution() const { return m_resolution; }
    const std::vector<std::uint8_t>& GetValues() const { return m_values; }
    std::string GetCrc32() const { return m_crc32; }
    // Digests as text; empty when not computed.
    std::string GetMd5() const { return m_md5; }
    std::string GetSha1() const { return m_sha1; }
    std::string GetSha256() const { return m_sha256; }
    std::string GetTlsh() const { return m_tlsh; }
    std::string GetImpHash() const { return m_impHash; }
    std::string GetRichHash() const { return m_richHash; }

protected:
    Address m_resolution = 0;
    std::vector<std::uint8_t> m_values; // one per m_resolution bytes
    std::string m_md5, m_sha1, m_sha256, m_tlsh, m_impHash, m_richHash, m_crc32;
    std::shared_ptr<const MappingAnnotation> m_mapping; // of the computing run
};

// ---- anomalies ('ANOM') ---------------------------------------------------------

struct AnomalyRecord {
    int level = 0; // 0 trace, 1 odd, 2 warning, 3 error
    std::wstring name;
    std::wstring category;
    std::wstring description;
    std::wstring script;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> locations;
};

class AnomalyInstance : public LocalizedNote, public CategorizedNote {
public:
    AnomalyInstance() = default;
    AnomalyInstance(Address start, std::uint64_t size, std::shared_ptr<const AnomalyRecord> record)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::ANOMALY)),
          m_record(std::move(record)) {}
    const std::shared_ptr<const AnomalyRecord>& GetRecord() const { return m_record; }

private:
    std::shared_ptr<const AnomalyRecord> m_record;
};

// The anomalies the scanners found (anomalies.h): one record per anomaly,
// one instance per place of it.
class Anomalies : public MultiAnnotation {
    ZEFRA_COMPONENT(Anomalies, "ANOM")
public:
    Anomalies() = default;
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FSTC")};
    }
    // An anomaly starting exactly at the address, or null.
    const AnomalyInstance* GetAnomalyAt(Address a) const;
    // Every record, in the order the scanners reported them.
    const std::vector<std::shared_ptr<const AnomalyRecord>>& GetRecords() const { return m_records; }
    // Adds a record and one instance per location (used while computing).
    void AddRecord(std::shared_ptr<const AnomalyRecord> record);

private:
    std::vector<std::shared_ptr<const AnomalyRecord>> m_records;
};

} // namespace zefra
