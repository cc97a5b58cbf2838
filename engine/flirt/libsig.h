// Library signature files and the matching of their definitions against the
// functions of a program.
//
// A signature file is text that scripts/make-libsigs writes from static
// libraries (its header describes the format): per library function its
// leading bytes with the bytes that relocations patch left open, a CRC-32 of
// the rest (patched bytes taken as 0), its size, its names and the places it
// refers to other symbols. A function of the program matches a definition
// when its bytes agree with the leading bytes, the rest gives the same CRC
// and the size fits; the references then decide between definitions of the
// same bytes and confirm small ones.
#pragma once

#include "engine/core/annotation.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zefra {

class CacheReader;
class CacheWriter;
class File;
class MappingAnnotation;

namespace flirt {

constexpr std::size_t kLeadSize = 32;
// Bounds of what a signature file may ask for.
constexpr std::uint32_t kMaxFunctionSize = 1u << 20;
constexpr std::size_t kMaxLineLength = 1u << 20;

struct Reference {
    enum Kind : char { RELATIVE = 'R', ABSOLUTE = 'A', IMAGE_RELATIVE = 'N', OTHER = 'S' };
    std::uint32_t offset = 0;
    Kind kind = OTHER;
    std::uint8_t width = 4;
    std::int64_t correction = 0;
    std::string name;      // empty: refers to no named symbol
    std::string canonical; // the name's CanonicalName
    bool indirect = false; // the target is a pointer cell holding the named symbol's address ("*NAME")
};

struct Definition {
    std::array<std::uint8_t, kLeadSize> lead{};
    std::array<std::uint8_t, kLeadSize> mask{}; // 0xFF fixed byte, 0 patched byte
    std::uint32_t leadSize = 0;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    std::vector<std::string> names; // the first is shown
    std::vector<std::string> canonicals;
    std::vector<Reference> references;
    std::uint32_t library = 0;      // index into the set's libraries
    // Definitions of one size whose patched bytes after the lead are the
    // same have the same key: the checksum of a place is computed once.
    std::uint64_t restKey = 0;
};

class SignatureSet {
public:
    // Reads a signature file's text. Lines that cannot be read are left out,
    // each with "line N: what is wrong" in `problems`; a file without a
    // readable "format libsig 1" and "arch" line yields no set (null).
    static std::shared_ptr<SignatureSet> Parse(std::string_view text, std::vector<std::string>& problems);
    // The architecture Parse would give the text's set, read from its
    // header lines alone (no definition is read); 0 when Parse would report
    // a problem before the first definition, or yield no set.
    static int HeaderArchitecture(std::string_view text);
    // Parse through a file of the cache folder (none when the folder is
    // empty): the set and the problems read back when the file was written
    // for this very text, else parsed and the file written for the next time.
    // A cache file that is damaged, or holds what no text could give, is
    // ignored and written again.
    static std::shared_ptr<SignatureSet> ParseCached(std::string_view text, const std::filesystem::path& source,
                                                     const std::filesystem::path& cacheFolder,
                                                     std::vector<std::string>& problems);
    // What ParseCached keeps a text by.
    static std::string ContentKey(std::string_view text);
    // What ParseCached gave the text of that key (ContentKey) read from
    // `source`, taken from the cache folder without the text: the problems
    // are added to `problems`; nothing when the folder holds none for it.
    static std::optional<std::shared_ptr<SignatureSet>> ReadCached(const std::filesystem::path& source,
                                                                   const std::filesystem::path& cacheFolder,
                                                                   std::string_view key,
                                                                   std::vector<std::string>& problems);
    // The file in the cache folder that keeps what was taken from `source`:
    // `extension` ".bin" holds the parsed set.
    static std::filesystem::path CacheFileOf(const std::filesystem::path& source,
                                             const std::filesystem::path& cacheFolder, std::string_view extension);

    // The engine's architecture number (ARCH_X86 or ARCH_AMD64).
    int GetArchitecture() const { return m_architecture; }
    const std::vector<Definition>& GetDefinitions() const { return m_definitions; }
    const std::string& GetLibrary(std::uint32_t index) const { return m_libraries.at(index); }

private:
    // The set as records of a cache file, and read back from them (throws
    // CacheDamaged for records that cannot be a set Parse gave).
    void Store(CacheWriter& out) const;
    static std::shared_ptr<SignatureSet> Restore(CacheReader& in);

    int m_architecture = 0;
    std::vector<std::string> m_libraries;
    std::vector<Definition> m_definitions;
};

// The name a reference or a symbol table entry stands for, so that the names
// of object files, of the program's symbol table and of its imports compare:
// without the "__imp_" of import slots and, on 32-bit x86 where
// `decorated` says that the name is as the compiler wrote it, without the
// leading underscore and the "@N" of stdcall names.
std::string CanonicalName(std::string_view name, bool decorated, bool x86);

// What the matcher reads of the program.
class Program {
public:
    // imageBaseDelta: how far the analysis moved the image from the base its
    // file was linked for (absolute addresses in the code are the file's).
    Program(const File& file, const MappingAnnotation& mapping, bool is64, std::uint64_t imageBaseDelta = 0);

    // The bytes at an address that the file holds without a gap, at most
    // `limit`; empty when there are none.
    std::span<const std::uint8_t> Bytes(Address ea, std::uint64_t limit) const;
    bool Is64() const { return m_is64; }

    // Names known before the matching (canonical forms): symbols at an
    // address, and the names of import slots.
    void AddName(Address ea, std::string canonical);
    void AddImport(Address slot, std::string canonical);
    // Names looked up when the matching asks for an address, besides those
    // added: lookup(ea, names, imports) appends the canonical names of the
    // address and of the import slot it is (the first of `imports` is
    // taken). Matching asks for few addresses, so a program with a large
    // symbol table converts only the names it needs.
    using NameLookup =
        std::function<void(Address ea, std::vector<std::string>& names, std::vector<std::string>& imports)>;
    void SetNameLookup(NameLookup lookup) { m_lookup = std::move(lookup); }
    // The canonical names known at an address: its own names and its import
    // slot's name (`names`), and for a jump through an import slot that
    // import's name (`weak`: such a jump may stand for another name of
    // the import).
    void NamesAt(Address ea, std::vector<std::string>& names, std::vector<std::string>& weak) const;

    // The analysis address a reference of the code points to (for an
    // indirect reference, the address its pointer cell holds), or kNoAddress.
    Address Target(Address start, const Reference& reference) const;

private:
    const File& m_file;
    const MappingAnnotation& m_mapping;
    bool m_is64;
    std::uint64_t m_delta;
    std::unordered_map<Address, std::vector<std::string>> m_names;
    std::unordered_map<Address, std::string> m_imports;
    NameLookup m_lookup;
};

struct Recognised {
    Address start = kNoAddress;
    const Definition* definition = nullptr;
    const SignatureSet* set = nullptr;
    bool confirmed = false; // a reference confirmed it
};

struct MatchStatistics {
    std::size_t starts = 0;     // function starts looked at
    std::size_t candidates = 0; // starts whose bytes matched at least one definition
    std::size_t ambiguous = 0;  // starts left unnamed: definitions of different names fit
    std::size_t tooSmall = 0;   // starts left unnamed: only small definitions no reference confirms
};

// The definitions of one architecture, indexed by their first bytes.
class Matcher {
public:
    explicit Matcher(std::vector<std::shared_ptr<const SignatureSet>> sets);
    std::size_t GetDefinitionCount() const { return m_entries.size(); }

    // The library functions at the starts (sorted or not), by start. A
    // definition that no reference confirms needs `minNoReferenceSize`
    // bytes. A start inside a function recognised before it is left out.
    std::vector<Recognised> Match(const Program& program, const std::vector<Address>& starts,
                                  std::uint64_t minNoReferenceSize, MatchStatistics* statistics = nullptr) const;

private:
    struct Entry {
        const Definition* definition;
        const SignatureSet* set;
    };
    struct Group {
        std::uint64_t mask; // of the first 8 bytes
        std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> entries;
    };
    void Candidates(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out,
                    std::vector<std::uint8_t>& scratch) const;

    std::vector<std::shared_ptr<const SignatureSet>> m_sets;
    std::vector<Entry> m_entries;
    std::vector<Group> m_groups;
    std::uint32_t m_longest = 0;
};

} // namespace flirt
} // namespace zefra
