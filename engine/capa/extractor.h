// The extraction of a file's features (engine internal): the extractor
// that reads the engine's analyses into a FeatureIndex, shared by the files
// of its feature families: the file as a whole (extract_file.cpp), the
// code's blocks and functions (extract_code.cpp) and its instructions
// (extract_instructions.cpp).
#pragma once

#include "engine/capa/features.h"
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <future>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zefra::capa::extraction {

constexpr std::size_t kMinString = 4;
constexpr std::size_t kMaxStringRead = 2048;
constexpr std::size_t kMaxFileStrings = 2000000;
constexpr std::size_t kStackStringChars = 8;
constexpr std::size_t kMaxEmbeddedPe = 1000;

inline bool Printable(std::uint32_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

// Extents from elements that may touch or overlap: each ends at the next
// start at the latest.
template <class Map>
std::vector<Extent> ExtentsOf(const Map& elements)
{
    std::vector<Extent> out;
    out.reserve(elements.size());
    for (const auto& [start, e] : elements)
        if (e.GetSize())
            out.push_back({start, e.GetEnd()});
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        out[i].end = std::min(out[i].end, out[i + 1].start);
    return out;
}

struct ImportName {
    std::string module; // lower case
    std::string name;   // as imported ("CreateFileA", "ord12")
};

// A call found in the code.
struct Call {
    Address site;
    Address target; // the called address (import slot for imports), or kNoAddress
    bool direct;    // a relative call to code
};

class Extractor {
    friend class CodeWalker;

public:
    Extractor(Analysis& analysis, FeatureIndex& index, std::vector<std::string>& notes, int threads, std::size_t perRun,
              bool keepFileStrings = true)
        : m_analysis(analysis), m_index(index), m_notes(notes), m_threads(std::max(threads, 1)),
          m_perRun(std::max<std::size_t>(perRun, 1)), m_keepFileStrings(keepFileStrings)
    {
    }

    void Run();

private:
    template <class T>
    std::shared_ptr<const T> Typed(Tag tag)
    {
        return std::dynamic_pointer_cast<const T>(m_analysis.GetAnnotation(tag));
    }

    void Characteristic(const char* name, Scope level, Address at)
    {
        m_index.Add(m_index.Intern(FeatureKind::CHARACTERISTIC, level, name), at);
    }

    // ---- everywhere ----

    void Globals();

    // The operating system an ELF file names in its identification.
    std::string ElfOs() const;

    // ---- the file ----

    // The symbols are read on the threads, in slices of their own indexes
    // taken over in order (long demangled names make the names the larger
    // part of the work).
    void Symbols_();

    // The features of a symbol; an import, or the function of a stub.
    static std::optional<ImportName> Symbol_(FeatureIndex& index, Address at, const Symbol& symbol);

    template <class Add>
    static void AddImport(const Add& add, const std::string& module, const std::string& name)
    {
        const std::string lower = AsciiLower(name);
        add(FeatureKind::IMPORT, lower);
        if (!module.empty())
            add(FeatureKind::IMPORT, module + "." + lower);
        if (Ordinal(name)) {
            add(FeatureKind::IMPORT, "#" + name.substr(3));
            if (!module.empty())
                add(FeatureKind::IMPORT, module + ".#" + name.substr(3));
        }
    }

    static bool Ordinal(const std::string& name)
    {
        return name.size() > 3 && name.compare(0, 3, "ord") == 0 &&
               std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    void Sections();

    // The strings of the file's bytes. Strings that code builds (of the
    // DYNAMIC kind) are left out: they are added by a later computation
    // that the scan does not wait for, so which of them it would see
    // would depend on timing.
    void FileStrings();
    // Without a rule that reads them, the distinct texts of the first
    // `counted` strings of the file are only counted (for the log): on a
    // thread of its own, beside the next families of features (nothing of
    // the count changes them); Run adds the count before the code's.
    // `before`: the kept strings before each slice of m_perRun strings.
    void CountFileStrings(std::vector<std::size_t> before, std::size_t counted);
    // A kept string's place in the list and the digest of its text.
    struct TextDigest {
        std::uint64_t hash;
        std::uint32_t string;
        bool valid;
    };
    // The count of the distinct texts of the first `counted` kept strings,
    // with room for their `counted` digests; `before` as CountFileStrings's,
    // for slices of `perRun` strings.
    static std::size_t CountDistinctTexts(const Strings& strings, const std::vector<std::size_t>& before,
                                          TextDigest* digests, std::size_t counted, int threads, std::size_t perRun);

    // Names of functions: recognised library functions and names the file
    // itself gives.
    void FunctionNames();

    // The names of the elements as function names at their addresses, made
    // on the threads; with `names`, the names in UTF-8 are also kept there.
    template <class Named>
    void FunctionNames(const std::vector<std::pair<Address, Named>>& elements, std::vector<std::string>* names)
    {
        if (names)
            names->assign(elements.size(), std::string());
        InSlices(elements.size(), [&](FeatureIndex& part, std::size_t i) {
            std::string name = ConvertToUtf8(elements[i].second->GetName());
            part.Add(part.Intern(FeatureKind::FUNCTION_NAME, Scope::FILE, name), elements[i].first);
            if (names)
                (*names)[i] = std::move(name);
        });
    }

    // Calls read(part, i) for the items [0, count) on the threads, in slices
    // that each fill an index of their own, and takes the slices over in
    // order: the same entries and places as one pass over the items.
    void InSlices(std::size_t count, const std::function<void(FeatureIndex&, std::size_t)>& read);
    // Reads `count` parts a round at a time: read(parts, from) fills the
    // parts [from, from + parts.size()) of the round, which are taken over
    // in order before the next round. The same entries and places as
    // taking over all parts at once, with only a round of them held.
    void InRounds(std::size_t count, const std::function<void(std::vector<FeatureIndex>&, std::size_t)>& read);

    // PE files inside the file, also when XOR-encoded with one byte: "MZ"
    // whose header offset leads to "PE\0\0" under the same key.
    void EmbeddedPe();
    // The file offsets where EmbeddedPe finds an executable (at most
    // kMaxEmbeddedPe): the bytes alone decide them, so that they are looked
    // for beside the steps before it.
    static std::vector<std::uint64_t> FindEmbeddedPe(const File& file, int threads);

    // ---- the code ----

    void Instances();

    // The basic blocks rules look at: those of the control flow, except that
    // a block runs on across a call that returns. The block the return
    // begins joins the call's block when nothing else leads into it and it
    // starts no function.
    std::vector<Extent> Blocks() const;

    // The block starting at start.
    bool OnlyReturnedTo(Address start, const BasicBlock& block) const;

    bool IsFunctionStart(Address ea) const
    {
        const std::size_t f = m_index.functions.Find(ea);
        return f != Extents::npos && m_index.functions.StartOf(f) == ea;
    }

    // The instructions, on the threads, in runs that each start where a
    // serial walk would start afresh.
    void Code();

    // Where the runs of instructions start (indices into the list): about
    // `perRun` apart, each at an instruction of another basic block than
    // the code instruction before it, where a walk forgets what it knew of
    // the block before (registers, a stack string being built).
    std::vector<std::size_t> RunStarts(std::size_t perRun) const;

    // The basic block feature at each block's start, and tight loops.
    void BlockFeatures(FeatureId block);

    // Loops, recursion and calls, per function.
    void FunctionFeatures();

    // A cycle among the function's blocks (an edge back to a block on the
    // current path of a depth-first walk).
    bool HasLoop(const Extent& f) const;

    Analysis& m_analysis;
    FeatureIndex& m_index;
    std::vector<std::string>& m_notes;
    const int m_threads;
    const std::size_t m_perRun;
    const bool m_keepFileStrings;
    std::shared_ptr<File> m_file;
    std::shared_ptr<MappingAnnotation> m_mapping;
    std::shared_ptr<const FileType> m_fileType;
    std::shared_ptr<const Symbols> m_symbols;
    std::shared_ptr<const CFG> m_cfg;
    std::shared_ptr<const Assembly> m_assembly;
    std::shared_ptr<const Functions> m_functions;
    std::shared_ptr<const Strings> m_strings;
    // The digests the count fills, taken on this thread: the allocator then
    // gives their memory back to the arena that reads the code after it.
    std::unique_ptr<TextDigest[]> m_stringDigests;
    std::future<std::size_t> m_stringsCounted; // CountFileStrings's count, while it is made
    std::future<std::vector<std::uint64_t>> m_embeddedPe; // FindEmbeddedPe's places, while they are found
    const InstructionList* m_instructions = nullptr;
    int m_architecture = ARCH_NONE;
    ZydisDecoder m_decoder{};

    std::map<Address, ImportName> m_imports; // import slots
    std::map<Address, std::string> m_named;  // named stubs and library functions
    std::vector<Call> m_calls;
};

// Reads the instructions [first, last) of the extractor's list into `index`
// and `calls`, as the serial walk over all instructions would there.
void WalkCode(const Extractor& extractor, FeatureIndex& index, std::vector<Call>& calls, std::size_t first,
              std::size_t last);

} // namespace zefra::capa::extraction
