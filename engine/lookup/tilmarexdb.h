// The offline similarity databases of 'TLMX' and the hashes both sides
// agree on.
//
// Item hashes: the normalised bytes of a function (each instruction's bytes
// in address order, the bytes of operands that hold addresses set to zero)
// give "tlsh:<digest>" when they are 256 bytes or more and the TLSH library
// gives a digest for them, else "exact:<sha256 hex>"; a string gives
// "exact:<sha256 hex>" of its UTF-8 text.
//
// Database files: "*.tdb" in the "tilmarex" folders of the data and user
// data directories, one collection a file, UTF-8 text:
//
//   tilmarex-db 1
//   # comment (lines starting with '#' and empty lines are skipped)
//   <hash>\t<kind>\t<level>\t<identification>[\t<family>]
//
// hash: "tlsh:" with the 70 hexadecimal digits of a digest, or "exact:"
// with the 64 of a SHA-256; kind: 0 function, 1 string; level: 0-255 (0
// clean, 1 unknown, 2 library, higher malicious); identification: what the
// item is ("libgcc: __udivti3"), not empty; family: optional, a name the
// hits are gathered under. Fields hold no tab; a line ends with "\n"
// (a "\r" before it is dropped). The first line must be the header.
#pragma once

#include "engine/lookup/lookuptypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Tlsh;

namespace zefra {

class Assembly;
class CFG;
class Instruction;

// What is wrong with a database file, the file's path and the line number
// in the text.
class TilmarexDatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TilmarexEntry {
    std::string hash;
    TilmarexKind kind = TilmarexKind::Function;
    SimilarityLevel level = SimilarityLevel::Unknown;
    std::string identification;
    std::string family; // may be empty
};

// The bytes of one instruction as they enter the hash: the address parts
// of its encoding (Instruction::ROLE_OFFSET: relative branch and call
// targets, absolute and RIP-relative displacements, immediates inside the
// image) set to zero. Appended to `out`; nothing for an instruction whose
// bytes the file cannot give.
void AppendNormalisedInstruction(const Instruction& instruction, std::vector<std::uint8_t>& out);

// "tlsh:<digest>" or "exact:<sha256 hex>" as described above.
std::string ExactTilmarexHash(const std::uint8_t* data, std::size_t size);
// The SHA-256 of the bytes, the digest of "exact:" hashes; false when the
// cryptographic library cannot give it (ExactTilmarexHash then falls back).
using TilmarexSha256 = std::array<std::uint8_t, 32>;
bool TilmarexSha256Of(const std::uint8_t* data, std::size_t size, TilmarexSha256& digest);
// "exact:<sha256 hex>" of a digest.
std::string ExactTilmarexHash(const TilmarexSha256& digest);
std::string HashTilmarexBytes(const std::uint8_t* data, std::size_t size);

// The similarity of two TLSH digests (hexadecimal text, no prefix):
// max(0, 100 - distance); -1 when either is no digest.
int TilmarexSimilarity(const std::string& a, const std::string& b);

// One loaded database file.
struct TilmarexDatabase {
    std::filesystem::path path;
    std::vector<TilmarexEntry> entries;
    // The TLSH digests of the entries as ReadTilmarexDatabase parsed them to
    // check them, one an entry (null for the others), which TilmarexIndex::Add
    // takes rather than parsing them again; empty for entries made otherwise.
    std::vector<std::shared_ptr<::Tlsh>> digests;
};

// Reads one database file; throws TilmarexDatabaseError ("<path>:<line>:
// <what>") for a malformed one and for one that cannot be read.
TilmarexDatabase ReadTilmarexDatabase(const std::filesystem::path& path);
// Writes entries in the format above; throws std::runtime_error when the
// file cannot be written or an entry cannot be stored (a tab or line break
// in a text, a malformed hash).
void WriteTilmarexDatabase(const std::filesystem::path& path, const std::vector<TilmarexEntry>& entries);

// The entries of several databases indexed for lookups: exact hashes by
// hash, TLSH digests by their length code for the fuzzy search. The index
// refers to the databases' entries and keeps the databases alive.
class TilmarexIndex {
public:
    void Add(const TilmarexDatabase& database);
    void Add(std::shared_ptr<const TilmarexDatabase> database);
    std::size_t size() const { return m_size; }
    // Whether an entry is of the kind: items of a kind no entry has cannot
    // hit.
    bool HasKind(TilmarexKind kind) const;
    // Whether an "exact:" entry of any kind has the digest: an item whose
    // digest none has needs no hash text and no lookup.
    bool HasExact(const TilmarexSha256& digest) const;

    struct Hit {
        const TilmarexEntry* entry = nullptr;
        int similarity = 0; // 100 for an exact hit
    };
    // Entries with the same hash and kind; with `threshold` at 100 or less
    // and a TLSH hash, also the best TLSH entry of the kind whose
    // similarity reaches it (when no exact one does). Safe to call from
    // several threads at once.
    std::vector<Hit> Find(const std::string& hash, TilmarexKind kind, int threshold) const;

private:
    struct Fuzzy;
    std::vector<std::shared_ptr<const TilmarexDatabase>> m_databases;
    std::size_t m_size = 0;
    std::array<std::size_t, kTilmarexKindCount> m_kinds{};
    // (The keys are the entries' own hashes.)
    std::unordered_multimap<std::string_view, const TilmarexEntry*> m_byHash;
    std::vector<TilmarexSha256> m_exact; // sorted
    std::shared_ptr<Fuzzy> m_fuzzy;
};

// The databases of several files indexed together, and what was wrong with
// those that could not be read ("<path>:<line>: <what>", in the files'
// order).
struct TilmarexCollections {
    std::shared_ptr<const TilmarexIndex> index;
    std::vector<std::string> errors;
};
// Reads and indexes the files, or gives the index made for the same files
// before when none of them changed its size or modification time since
// (each file is read once for as long as it keeps both, whichever set of
// files it belongs to). A set with a file that could not be read is not
// kept: the file is tried again next time. Safe to call from several
// threads at once; the few sets used last are kept.
TilmarexCollections LoadTilmarexCollections(const std::vector<std::filesystem::path>& files);

// The "*.tdb" files of the "tilmarex" folders of the two directories
// (either may be empty), sorted by name within each folder. Files that
// cannot be read throw as ReadTilmarexDatabase does.
std::vector<std::filesystem::path> FindTilmarexDatabases(const std::filesystem::path& dataDir,
                                                         const std::filesystem::path& userDataDir);

} // namespace zefra
