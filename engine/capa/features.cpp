// Extraction of the features capability rules look at, from the engine's own
// analyses. x86 and x86-64 instructions are decoded again with Zydis for
// their operands; other architectures give their mnemonics, immediates and
// references through the instruction tokens.
#include "engine/capa/features.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/components.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

namespace zefra::capa {

// ---- the index --------------------------------------------------------------

std::uint64_t FeatureIndex::Hash(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                                 std::uint8_t operand)
{
    std::uint64_t h = text.empty() ? 0 : std::hash<std::string_view>{}(text);
    h ^= (number + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= static_cast<std::uint64_t>(kind) << 40 | static_cast<std::uint64_t>(level) << 48 |
         static_cast<std::uint64_t>(operand) << 56;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

std::size_t FeatureIndex::Slot(std::uint64_t hash, FeatureKind kind, Scope level, std::string_view text,
                               std::uint64_t number, std::uint8_t operand) const
{
    const std::size_t mask = m_table.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const FeatureId id = m_table[slot];
        if (id == kNone)
            return slot;
        if (m_hashes[id] != hash)
            continue;
        const ExtractedFeature& f = m_features[id];
        if (f.kind == kind && f.level == level && f.number == number && f.operand == operand && f.text == text)
            return slot;
    }
}

void FeatureIndex::Grow()
{
    Rehash(std::max<std::size_t>(64, m_table.size() * 2));
}

void FeatureIndex::Rehash(std::size_t slots)
{
    std::vector<FeatureId> table(slots, kNone);
    for (FeatureId id = 0; id < m_features.size(); ++id)
        Place(id, table);
    m_table = std::move(table);
}

void FeatureIndex::Place(FeatureId id, std::vector<FeatureId>& table) const
{
    const std::size_t mask = table.size() - 1;
    std::size_t slot = m_hashes[id] & mask;
    while (table[slot] != kNone)
        slot = (slot + 1) & mask;
    table[slot] = id;
}

std::size_t FeatureIndex::SlotsFor(std::size_t entries) const
{
    std::size_t slots = std::max<std::size_t>(64, m_table.size());
    while (2 * entries > slots)
        slots *= 2;
    return slots;
}

FeatureId FeatureIndex::Intern(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                               std::uint8_t operand)
{
    if (2 * (m_features.size() + 1) > m_table.size())
        Grow();
    const std::uint64_t hash = Hash(kind, level, text, number, operand);
    const std::size_t slot = Slot(hash, kind, level, text, number, operand);
    if (m_table[slot] != kNone)
        return m_table[slot];
    const auto id = static_cast<FeatureId>(m_features.size());
    ExtractedFeature& f = m_features.emplace_back();
    f.kind = kind;
    f.level = level;
    f.text = std::string(text);
    f.number = number;
    f.operand = operand;
    m_hashes.push_back(hash);
    m_table[slot] = id;
    m_byKind[static_cast<int>(kind)].push_back(id);
    return id;
}

void FeatureIndex::Reserve(std::size_t entries, int threads)
{
    if (threads > 1)
        ReserveLarge(m_features, entries, threads);
    else
        m_features.reserve(entries);
    m_hashes.reserve(entries);
    const std::size_t slots = SlotsFor(entries);
    if (slots > m_table.size())
        Rehash(slots);
}

void FeatureIndex::AddFar(FeatureId id, Address at)
{
    ExtractedFeature& f = m_features[id];
    if (!f.far) {
        m_far.emplace_back();
        f.far = static_cast<std::uint32_t>(m_far.size());
    }
    m_far[f.far - 1].push_back(at);
}

const std::vector<Address>& FeatureIndex::Far(const ExtractedFeature& f) const
{
    static const std::vector<Address> kNoPlaces;
    return f.far ? m_far[f.far - 1] : kNoPlaces;
}

void FeatureIndex::AddGlobal(FeatureKind kind, std::string_view text)
{
    m_features[Intern(kind, Scope::INSTRUCTION, text)].global = true;
}

FeatureId FeatureIndex::Find(FeatureKind kind, Scope level, std::string_view text, std::uint64_t number,
                             std::uint8_t operand) const
{
    if (m_table.empty())
        return kNone;
    return m_table[Slot(Hash(kind, level, text, number, operand), kind, level, text, number, operand)];
}

namespace {

bool SameFeature(const ExtractedFeature& a, const ExtractedFeature& b)
{
    return a.kind == b.kind && a.level == b.level && a.number == b.number && a.operand == b.operand && a.text == b.text;
}

// A feature of a part: the part and the feature's entry in it.
struct PartFeature {
    std::uint32_t part;
    FeatureId feature;
    bool operator==(const PartFeature& o) const { return part == o.part && feature == o.feature; }
};

} // namespace

std::vector<std::vector<FeatureIndex::FirstOf>> FeatureIndex::FindFirsts(const std::vector<FeatureIndex>& parts,
                                                                        int threads) const
{
    // The features of the parts are shared out by the top bits of their
    // hash: each share is looked up here and among its own share only.
    constexpr unsigned kShareBits = 6;
    constexpr std::size_t kShares = std::size_t{1} << kShareBits;
    auto shareOf = [](std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kShareBits)); };
    // Each part's features ordered by share, and where each share begins.
    struct Shares {
        std::vector<FeatureId> order;
        std::array<std::uint32_t, kShares + 1> start{};
    };
    std::vector<Shares> byShare(parts.size());
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            Shares& s = byShare[p];
            const auto& hashes = parts[p].m_hashes;
            for (std::uint64_t h : hashes)
                ++s.start[shareOf(h) + 1];
            for (std::size_t i = 0; i < kShares; ++i)
                s.start[i + 1] += s.start[i];
            std::array<std::uint32_t, kShares> next;
            std::copy(s.start.begin(), s.start.end() - 1, next.begin());
            s.order.resize(hashes.size());
            for (FeatureId k = 0; k < hashes.size(); ++k)
                s.order[next[shareOf(hashes[k])]++] = k;
        }
    });
    std::vector<std::vector<FirstOf>> firsts(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p)
        firsts[p].resize(parts[p].size());
    ForRanges(kShares, 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t share = first; share < last; ++share) {
            std::size_t count = 0;
            for (const Shares& s : byShare)
                count += s.start[share + 1] - s.start[share];
            // Open addressing over the share's first occurrences.
            std::size_t slots = 16;
            while (slots < 2 * count)
                slots *= 2;
            constexpr PartFeature kEmpty{~std::uint32_t{0}, kNone};
            std::vector<PartFeature> table(slots, kEmpty);
            for (std::uint32_t p = 0; p < parts.size(); ++p) {
                const Shares& s = byShare[p];
                for (std::uint32_t i = s.start[share]; i < s.start[share + 1]; ++i) {
                    const FeatureId k = s.order[i];
                    const ExtractedFeature& f = parts[p].m_features[k];
                    const std::uint64_t hash = parts[p].m_hashes[k];
                    if (!m_table.empty()) {
                        const FeatureId here = m_table[Slot(hash, f.kind, f.level, f.text, f.number, f.operand)];
                        if (here != kNone) {
                            firsts[p][k] = {true, here, 0};
                            continue;
                        }
                    }
                    std::size_t slot = hash & (slots - 1);
                    for (; !(table[slot] == kEmpty); slot = (slot + 1) & (slots - 1)) {
                        const PartFeature& o = table[slot];
                        if (parts[o.part].m_hashes[o.feature] == hash && SameFeature(parts[o.part].m_features[o.feature], f))
                            break;
                    }
                    if (table[slot] == kEmpty)
                        table[slot] = {p, k};
                    firsts[p][k] = {false, table[slot].feature, table[slot].part};
                }
            }
        }
    });
    return firsts;
}

void FeatureIndex::Absorb(std::vector<FeatureIndex>& parts, int threads)
{
    // The first occurrence of each part's feature: an entry here already,
    // or the first part feature of its kind, which becomes a new entry
    // (in part order) and is taken over whole, places and all.
    auto firsts = FindFirsts(parts, threads);
    auto isNew = [&](std::size_t p, FeatureId k) {
        const FirstOf& f = firsts[p][k];
        return !f.here && f.part == p && f.id == k;
    };
    std::vector<std::size_t> base(parts.size() + 1, m_features.size());
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            std::size_t fresh = 0;
            for (FeatureId k = 0; k < parts[p].size(); ++k)
                fresh += isNew(p, k);
            base[p + 1] = fresh;
        }
    });
    for (std::size_t p = 0; p < parts.size(); ++p)
        base[p + 1] += base[p];
    // The entry of each part's feature here: new ones numbered first.
    std::vector<std::vector<FeatureId>> ids(parts.size());
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            ids[p].assign(parts[p].size(), kNone);
            auto next = static_cast<FeatureId>(base[p]);
            for (FeatureId k = 0; k < parts[p].size(); ++k)
                if (isNew(p, k))
                    ids[p][k] = next++;
        }
    });
    // Room grows by half at least: the index takes over parts several times.
    if (base.back() > m_features.capacity())
        ReserveLarge(m_features, std::max(base.back(), m_features.size() + m_features.size() / 2), threads);
    m_features.resize(base.back());
    m_hashes.resize(base.back());
    std::vector<std::vector<FeatureId>> madeGlobal(parts.size());
    std::vector<std::vector<FeatureId>> movedFar(parts.size()); // new entries holding a part's far places
    ForRanges(parts.size(), 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            for (FeatureId k = 0; k < parts[p].size(); ++k) {
                const FirstOf& f = firsts[p][k];
                ExtractedFeature& feature = parts[p].m_features[k];
                if (isNew(p, k)) {
                    m_hashes[ids[p][k]] = parts[p].m_hashes[k];
                    m_features[ids[p][k]] = std::move(feature);
                    feature.at.clear(); // moved: its places are in already
                    if (feature.far) {
                        movedFar[p].push_back(ids[p][k]);
                        feature.far = 0;
                    }
                    continue;
                }
                ids[p][k] = f.here ? f.id : ids[f.part][f.id];
                if (feature.global)
                    madeGlobal[p].push_back(ids[p][k]);
                std::string().swap(feature.text); // an entry here has it
            }
            // Only the parts' places are read from here on.
            std::vector<FeatureId>().swap(parts[p].m_table);
            std::vector<std::uint64_t>().swap(parts[p].m_hashes);
            for (auto& kind : parts[p].m_byKind)
                std::vector<FeatureId>().swap(kind);
        }
    });
    decltype(firsts)().swap(firsts);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        for (FeatureId id : madeGlobal[p])
            m_features[id].global = true;
        for (FeatureId id : movedFar[p]) {
            m_far.push_back(std::move(parts[p].m_far[m_features[id].far - 1]));
            m_features[id].far = static_cast<std::uint32_t>(m_far.size());
        }
        unreadableInstructions += parts[p].unreadableInstructions;
    }
    const std::size_t slots = SlotsFor(m_features.size());
    if (slots > m_table.size())
        Rehash(slots); // with the new entries
    else
        for (std::size_t id = base.front(); id < m_features.size(); ++id)
            Place(static_cast<FeatureId>(id), m_table);
    for (std::size_t id = base.front(); id < m_features.size(); ++id)
        m_byKind[static_cast<int>(m_features[id].kind)].push_back(static_cast<FeatureId>(id));
    AppendPlaces(parts, ids, threads);
}

void FeatureIndex::AppendPlaces(std::vector<FeatureIndex>& parts, const std::vector<std::vector<FeatureId>>& ids,
                                int threads)
{
    // For each entry, the part features whose places it takes, in part order.
    std::vector<std::size_t> first(m_features.size() + 1);
    for (const auto& part : ids)
        for (FeatureId id : part)
            ++first[id + 1];
    for (std::size_t id = 0; id < m_features.size(); ++id)
        first[id + 1] += first[id];
    std::vector<std::pair<std::uint32_t, FeatureId>> sources(first.back()); // part, feature of the part
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t p = 0; p < ids.size(); ++p)
            for (FeatureId k = 0; k < ids[p].size(); ++k)
                sources[next[ids[p][k]]++] = {static_cast<std::uint32_t>(p), k};
    }
    ForRanges(m_features.size(), 1024, threads, [&](std::size_t from, std::size_t to) {
        for (std::size_t id = from; id < to; ++id) {
            if (first[id] == first[id + 1])
                continue;
            std::vector<std::uint32_t>& at = m_features[id].at;
            std::size_t total = at.size();
            for (std::size_t s = first[id]; s < first[id + 1]; ++s)
                total += parts[sources[s].first].m_features[sources[s].second].at.size();
            at.reserve(total);
            for (std::size_t s = first[id]; s < first[id + 1]; ++s) {
                auto& more = parts[sources[s].first].m_features[sources[s].second].at;
                at.insert(at.end(), more.begin(), more.end());
                // Released at once: the parts and the index would otherwise
                // hold every place twice until the end.
                std::vector<std::uint32_t>().swap(more);
            }
        }
    });
    // The far places, in part order too (a feature is once in a part).
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (parts[p].m_far.empty())
            continue;
        for (FeatureId k = 0; k < parts[p].m_features.size(); ++k)
            if (const std::uint32_t far = parts[p].m_features[k].far)
                for (Address a : parts[p].m_far[far - 1])
                    AddFar(ids[p][k], a);
    }
    ForRanges(parts.size(), 1, threads, [&](std::size_t from, std::size_t to) {
        for (std::size_t p = from; p < to; ++p)
            parts[p] = FeatureIndex();
    });
}

void FeatureIndex::Finish(int threads)
{
    // Places mostly come in ascending order already.
    ForRanges(m_features.size(), 4096, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t id = first; id < last; ++id) {
            auto& at = m_features[id].at;
            if (!std::is_sorted(at.begin(), at.end()))
                std::sort(at.begin(), at.end());
            // Lists that grew by doubling hold up to as much room again,
            // kept for as long as the index lives.
            if (at.size() >= 16 && at.capacity() - at.size() > at.size() / 4)
                at.shrink_to_fit();
        }
    });
    for (auto& far : m_far)
        std::sort(far.begin(), far.end());
}

void FeatureIndex::FinishOne(FeatureId id)
{
    std::sort(m_features[id].at.begin(), m_features[id].at.end());
    if (m_features[id].far)
        std::sort(m_far[m_features[id].far - 1].begin(), m_far[m_features[id].far - 1].end());
}

namespace {

bool Below(std::uint32_t place, Address a)
{
    return place < a;
}

} // namespace

std::size_t FeatureIndex::Count(FeatureId id, const Extent& extent) const
{
    const ExtractedFeature& f = m_features[id];
    const auto& at = f.at;
    const auto& far = Far(f);
    if (f.global)
        return 1;
    if (extent.start == 0 && extent.end == kNoAddress)
        return at.size() + far.size();
    // Positions in the near places followed by the far ones.
    auto position = [&](Address a) {
        return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), a, Below) - at.begin()) +
               static_cast<std::size_t>(std::lower_bound(far.begin(), far.end(), a) - far.begin());
    };
    return position(extent.end) - position(extent.start);
}

void FeatureIndex::Collect(FeatureId id, const Extent& extent, std::vector<Address>& out) const
{
    const ExtractedFeature& f = m_features[id];
    const auto& at = f.at;
    auto first = std::lower_bound(at.begin(), at.end(), extent.start, Below);
    auto last = std::lower_bound(first, at.end(), extent.end, Below);
    out.insert(out.end(), first, last);
    if (!f.far)
        return;
    const auto& far = Far(f);
    auto from = std::lower_bound(far.begin(), far.end(), extent.start);
    auto to = std::lower_bound(from, far.end(), extent.end);
    for (auto it = from; it != to; ++it)
        if (*it != kNoAddress)
            out.push_back(*it);
}

std::size_t FeatureIndex::PlaceCount(FeatureId id) const
{
    return m_features[id].at.size() + Far(m_features[id]).size();
}

std::vector<Address> FeatureIndex::Places(FeatureId id) const
{
    const ExtractedFeature& f = m_features[id];
    std::vector<Address> out(f.at.begin(), f.at.end());
    const auto& far = Far(f);
    out.insert(out.end(), far.begin(), far.end());
    return out;
}

Extents::Extents(std::shared_ptr<const InstructionList> list, std::vector<std::uint32_t> code)
    : m_list(std::move(list)), m_code(std::move(code)), m_count(m_code.empty() ? m_list->size() : m_code.size())
{
}

std::size_t Extents::LowerBound(Address a) const
{
    std::size_t first = 0, count = size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (StartOf(first + half) < a) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

std::size_t Extents::Find(Address a) const
{
    // The last instance starting at `a` or before.
    std::size_t first = 0, count = size();
    while (count > 0) {
        const std::size_t half = count / 2;
        if (StartOf(first + half) <= a) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    if (first == 0)
        return npos;
    return a < (*this)[first - 1].end ? first - 1 : npos;
}

// ---- extraction -------------------------------------------------------------

namespace {

constexpr std::size_t kMinString = 4;
constexpr std::size_t kMaxStringRead = 2048;
constexpr std::size_t kMaxFileStrings = 2000000;
constexpr std::size_t kStackStringChars = 8;
constexpr std::size_t kMaxEmbeddedPe = 1000;

bool Printable(std::uint32_t c)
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
    Extractor(Analysis& analysis, FeatureIndex& index, std::vector<std::string>& notes, int threads, std::size_t perRun)
        : m_analysis(analysis), m_index(index), m_notes(notes), m_threads(std::max(threads, 1)),
          m_perRun(std::max<std::size_t>(perRun, 1))
    {
    }

    void Run()
    {
        m_file = m_analysis.GetFile();
        m_mapping = m_analysis.GetMapping();
        m_fileType = Typed<FileType>(FileType::tag);
        m_symbols = Typed<Symbols>(Symbols::tag);
        m_cfg = Typed<CFG>(CFG::tag);
        m_assembly = Typed<Assembly>(Assembly::tag);
        m_functions = Typed<Functions>(Functions::tag);
        m_strings = Typed<Strings>(Strings::tag);
        for (auto [tag, what] : {std::pair{MakeTag("CFG"), "basic blocks"}, {MakeTag("ASMB"), "instructions"},
                                 {MakeTag("FUNC"), "functions"}, {MakeTag("SYMS"), "imports and exports"},
                                 {MakeTag("STR"), "strings of the file"}})
            if (!m_analysis.HasAnnotation(tag))
                m_notes.push_back(std::string("no ") + what + " ('" + TagToString(tag) + "'): rules looking at them do not match");
        Globals();
        Symbols_();
        Sections();
        FileStrings();
        FunctionNames();
        EmbeddedPe();
        Instances();
        Code();
        m_index.Finish(m_threads);
    }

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

    void Globals()
    {
        if (!m_fileType)
            return;
        const std::string type = AsciiLower(m_fileType->GetFiletypeName());
        bool dotnet = false;
        for (const auto& group : m_fileType->GetMetadata())
            for (const auto& [key, value] : group.entries)
                if (key == ".NET" && value == L"yes")
                    dotnet = true;
        if (type == "pe") {
            m_index.AddGlobal(FeatureKind::FORMAT, dotnet ? "dotnet" : "pe");
            m_index.AddGlobal(FeatureKind::OS, "windows");
        } else if (type == "elf") {
            m_index.AddGlobal(FeatureKind::FORMAT, "elf");
            m_index.AddGlobal(FeatureKind::OS, ElfOs());
        } else if (type.find("macho") != std::string::npos) {
            m_index.AddGlobal(FeatureKind::OS, "macos");
        }
        const int arch = m_fileType->GetArchitecture();
        m_architecture = arch;
        if (arch == ARCH_X86)
            m_index.AddGlobal(FeatureKind::ARCH, "i386");
        else if (arch == ARCH_AMD64)
            m_index.AddGlobal(FeatureKind::ARCH, "amd64");
        else if (arch != ARCH_NONE)
            m_index.AddGlobal(FeatureKind::ARCH, AsciiLower(GetArchitectureName(arch)));
        m_index.bits = m_fileType->GetPointerSize() * 8;
        if (arch == ARCH_X86)
            m_index.bits = 32;
        else if (arch == ARCH_AMD64)
            m_index.bits = 64;
    }

    // The operating system an ELF file names in its identification.
    std::string ElfOs() const
    {
        const std::uint8_t* ident = m_file ? m_file->Read(0, 16) : nullptr;
        static const std::map<int, const char*> names = {
            {1, "hpux"},   {2, "netbsd"},  {3, "linux"},   {4, "hurd"},    {5, "86open"},   {6, "solaris"},
            {7, "aix"},    {8, "irix"},    {9, "freebsd"}, {10, "tru64"},  {11, "modesto"}, {12, "openbsd"},
            {13, "openvms"}, {14, "nsk"},  {15, "aros"},   {16, "fenixos"}, {17, "cloud"}};
        if (ident) {
            auto it = names.find(ident[7]);
            if (it != names.end())
                return it->second;
        }
        return "linux"; // the generic System V value; the other systems set their own
    }

    // ---- the file ----

    // The symbols are read on the threads, in slices of their own indexes
    // taken over in order (long demangled names make the names the larger
    // part of the work).
    void Symbols_()
    {
        if (!m_symbols)
            return;
        std::vector<std::pair<Address, const Symbol*>> symbols;
        symbols.reserve(m_symbols->GetIndex().size());
        for (const auto& [at, note] : m_symbols->GetIndex())
            if (const auto* s = dynamic_cast<const Symbol*>(note))
                symbols.emplace_back(at, s);
        // Imports and named stubs, for the code.
        std::vector<std::optional<ImportName>> named(symbols.size());
        InSlices(symbols.size(), [&](FeatureIndex& part, std::size_t i) {
            named[i] = Symbol_(part, symbols[i].first, *symbols[i].second);
        });
        // In ascending order, the symbols go to the maps' ends; the last
        // symbol of an address is kept.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (!named[i])
                continue;
            const Address at = symbols[i].first;
            if (symbols[i].second->GetType() == Symbol::IMPORT)
                m_imports.emplace_hint(m_imports.end(), at, ImportName())->second = std::move(*named[i]);
            else
                m_named.emplace_hint(m_named.end(), at, std::string())->second = std::move(named[i]->name);
        }
    }

    // The features of a symbol; an import, or the function of a stub.
    static std::optional<ImportName> Symbol_(FeatureIndex& index, Address at, const Symbol& symbol)
    {
        auto add = [&](FeatureKind kind, const std::string& text) { index.Add(index.Intern(kind, Scope::FILE, text), at); };
        const Symbol::Type type = symbol.GetType();
        if (type != Symbol::IMPORT && type != Symbol::EXPORT && type != Symbol::LABEL && type != Symbol::FUNCTION)
            return std::nullopt;
        const std::string name = ConvertToUtf8(symbol.GetName());
        switch (type) {
        case Symbol::IMPORT: {
            const std::string full = ConvertToUtf8(symbol.GetFullName());
            std::string module = full.size() > name.size() + 1 ? AsciiLower(full.substr(0, full.size() - name.size() - 1))
                                                                 : std::string();
            AddImport(add, module, name);
            return ImportName{std::move(module), name};
        }
        case Symbol::EXPORT:
            add(FeatureKind::EXPORT, AsciiLower(name));
            break;
        case Symbol::LABEL: {
            // Forwarded exports: "name -> library.function".
            const auto arrow = name.find(" -> ");
            if (arrow == std::string::npos)
                break;
            add(FeatureKind::EXPORT, AsciiLower(name.substr(0, arrow)));
            add(FeatureKind::EXPORT, AsciiLower(name.substr(arrow + 4)));
            index.Add(index.Intern(FeatureKind::CHARACTERISTIC, Scope::FILE, "forwarded export"), at);
            break;
        }
        case Symbol::FUNCTION:
            // Stubs of imported functions in ELF files ("puts@plt").
            if (name.size() > 4 && name.compare(name.size() - 4, 4, "@plt") == 0)
                return ImportName{std::string(), name.substr(0, name.size() - 4)};
            break;
        default:
            break;
        }
        return std::nullopt;
    }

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

    void Sections()
    {
        for (const Region& r : m_mapping->GetRegions())
            if (r.GetSection() != 0)
                m_index.Add(m_index.Intern(FeatureKind::SECTION, Scope::FILE, ConvertToUtf8(r.GetName())), r.GetStart());
    }

    // The strings of the file's bytes. Strings that code builds (of the
    // DYNAMIC kind) are left out: they are added by a later computation
    // that the scan does not wait for, so which of them it would see
    // would depend on timing.
    void FileStrings()
    {
        if (!m_strings)
            return;
        const auto& all = m_strings->GetStrings();
        auto kept = [&](std::size_t i) { return all[i]->GetKind() != String::DYNAMIC; };
        // Slices of the list, each into an index of its own, taken over in
        // order; each slice first learns how many kept strings come before it.
        const std::size_t kSlice = m_perRun;
        const std::size_t slices = (all.size() + kSlice - 1) / kSlice;
        std::vector<std::size_t> before(slices + 1);
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t p = first; p < last; ++p)
                for (std::size_t i = p * kSlice; i < std::min(all.size(), (p + 1) * kSlice); ++i)
                    before[p + 1] += kept(i);
        });
        for (std::size_t p = 0; p < slices; ++p)
            before[p + 1] += before[p];
        if (before[slices] > kMaxFileStrings)
            m_notes.push_back("more than " + std::to_string(kMaxFileStrings) +
                              " strings in the file: the rest is not looked at");
        std::vector<FeatureIndex> parts(slices);
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
            std::string text;
            for (std::size_t p = first; p < last; ++p) {
                parts[p].Reserve(std::min(before[p + 1] - before[p], kSlice));
                std::size_t rank = before[p];
                for (std::size_t i = p * kSlice; i < std::min(all.size(), (p + 1) * kSlice) && rank < kMaxFileStrings; ++i) {
                    if (!kept(i))
                        continue;
                    ++rank;
                    if (TryConvertToUtf8(all[i]->GetText(), text))
                        parts[p].Add(parts[p].Intern(FeatureKind::STRING, Scope::FILE, text), all[i]->GetStart());
                }
            }
        });
        m_index.Reserve(m_index.size() + std::min(before[slices], kMaxFileStrings), m_threads);
        m_index.Absorb(parts, m_threads);
    }

    // Names of functions: recognised library functions and names the file
    // itself gives.
    void FunctionNames()
    {
        if (auto flirt = m_analysis.GetAnnotation(MakeTag("FLRT"))) {
            std::vector<std::pair<Address, const NamedNote*>> named;
            for (auto it = flirt->begin(); !it.AtEnd(); ++it)
                if (const auto* n = dynamic_cast<const NamedNote*>(it.Get()))
                    named.emplace_back(it.GetAddress(), n);
            const auto names = FunctionNames(named);
            for (std::size_t i = 0; i < named.size(); ++i)
                m_named.emplace(named[i].first, names[i]);
        }
        if (!m_functions)
            return;
        std::vector<std::pair<Address, const Function*>> functions;
        for (const auto& [start, f] : m_functions->GetElements())
            if (!f.HasDefaultName())
                functions.emplace_back(start, &f);
        FunctionNames(functions);
    }

    // The names of the elements as function names at their addresses, made
    // on the threads; returns the names in UTF-8.
    template <class Named>
    std::vector<std::string> FunctionNames(const std::vector<std::pair<Address, Named>>& elements)
    {
        std::vector<std::string> names(elements.size());
        InSlices(elements.size(), [&](FeatureIndex& part, std::size_t i) {
            names[i] = ConvertToUtf8(elements[i].second->GetName());
            part.Add(part.Intern(FeatureKind::FUNCTION_NAME, Scope::FILE, names[i]), elements[i].first);
        });
        return names;
    }

    // Calls read(part, i) for the items [0, count) on the threads, in slices
    // that each fill an index of their own, and takes the slices over in
    // order: the same entries and places as one pass over the items.
    void InSlices(std::size_t count, const std::function<void(FeatureIndex&, std::size_t)>& read)
    {
        // A few slices a thread, so that the threads share the work evenly.
        const std::size_t kSlice =
            std::clamp<std::size_t>(count / (4 * static_cast<std::size_t>(m_threads)), 1, m_perRun);
        std::vector<FeatureIndex> parts((count + kSlice - 1) / kSlice);
        ForRanges(parts.size(), 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t p = first; p < last; ++p) {
                const std::size_t end = std::min(count, (p + 1) * kSlice);
                parts[p].Reserve(end - p * kSlice); // an entry an item, mostly
                for (std::size_t i = p * kSlice; i < end; ++i)
                    read(parts[p], i);
            }
        });
        m_index.Absorb(parts, m_threads);
    }

    // PE files inside the file, also when XOR-encoded with one byte: "MZ"
    // whose header offset leads to "PE\0\0" under the same key.
    void EmbeddedPe()
    {
        if (!m_file)
            return;
        const std::uint64_t size = m_file->GetSize();
        const std::uint8_t* b = size ? m_file->Read(0, size) : nullptr;
        if (!b || size < 0x41)
            return;
        // The first kMaxEmbeddedPe of each slice, then of the file.
        constexpr std::size_t kSlice = std::size_t{1} << 22;
        const std::uint64_t last = size - 0x40; // of the places looked at
        const std::size_t slices = static_cast<std::size_t>((last + kSlice - 1) / kSlice);
        std::vector<std::vector<std::uint64_t>> found(slices);
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t end) {
            for (std::size_t slice = first; slice < end; ++slice) {
                const std::uint64_t to = std::min<std::uint64_t>(last + 1, (slice + 1) * std::uint64_t{kSlice});
                for (std::uint64_t i = std::max<std::uint64_t>(1, slice * std::uint64_t{kSlice});
                     i < to && found[slice].size() < kMaxEmbeddedPe; ++i) {
                    const std::uint8_t k = b[i] ^ 'M';
                    if ((b[i + 1] ^ k) != 'Z')
                        continue;
                    const std::uint32_t lfanew = static_cast<std::uint32_t>(b[i + 0x3C] ^ k) |
                                                 static_cast<std::uint32_t>(b[i + 0x3D] ^ k) << 8 |
                                                 static_cast<std::uint32_t>(b[i + 0x3E] ^ k) << 16 |
                                                 static_cast<std::uint32_t>(b[i + 0x3F] ^ k) << 24;
                    if (lfanew < 0x40 || lfanew > 0x10000 || i + lfanew + 4 > size)
                        continue;
                    const std::uint8_t* pe = b + i + lfanew;
                    if ((pe[0] ^ k) != 'P' || (pe[1] ^ k) != 'E' || (pe[2] ^ k) != 0 || (pe[3] ^ k) != 0)
                        continue;
                    found[slice].push_back(i);
                }
            }
        });
        std::size_t count = 0;
        for (const auto& slice : found)
            for (std::uint64_t i : slice)
                if (count++ < kMaxEmbeddedPe)
                    Characteristic("embedded pe", Scope::FILE, m_mapping->Off2Ea(i));
    }

    // ---- the code ----

    void Instances()
    {
        if (m_functions)
            m_index.functions = ExtentsOf(m_functions->GetElements());
        if (m_cfg)
            m_index.blocks = Blocks();
        const InstructionList* list = m_assembly ? &m_assembly->GetInstructions() : m_cfg ? &m_cfg->GetInstructions() : nullptr;
        if (!list)
            return;
        m_instructions = list;
        // The positions of the instructions (not data) in slices: counted,
        // then written in place; none when every item is an instruction.
        constexpr std::size_t kSlice = std::size_t{1} << 16;
        const std::size_t slices = (list->size() + kSlice - 1) / kSlice;
        std::vector<std::size_t> at(slices + 1);
        auto code = [&](std::size_t i) { return !(*list)[i].IsData() && (*list)[i].GetSize(); };
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s)
                for (std::size_t i = s * kSlice; i < std::min(list->size(), (s + 1) * kSlice); ++i)
                    at[s + 1] += code(i);
        });
        for (std::size_t s = 0; s < slices; ++s)
            at[s + 1] += at[s];
        std::vector<std::uint32_t> positions;
        if (at[slices] < list->size()) {
            positions = FreshVector<std::uint32_t>(at[slices], m_threads);
            ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
                for (std::size_t s = first; s < last; ++s) {
                    std::size_t k = at[s];
                    for (std::size_t i = s * kSlice; i < std::min(list->size(), (s + 1) * kSlice); ++i)
                        if (code(i))
                            positions[k++] = static_cast<std::uint32_t>(i);
                }
            });
        }
        // The index keeps the list alive (or the component holding it).
        std::shared_ptr<const InstructionList> shared =
            m_cfg && m_cfg->GetInstructionList().get() == list ? m_cfg->GetInstructionList()
            : m_assembly ? std::shared_ptr<const InstructionList>(m_assembly, list)
                         : std::shared_ptr<const InstructionList>(m_cfg, list);
        m_index.instructions = Extents(std::move(shared), std::move(positions));
    }

    // The basic blocks rules look at: those of the control flow, except that
    // a block runs on across a call that returns. The block the return
    // begins joins the call's block when nothing else leads into it and it
    // starts no function.
    std::vector<Extent> Blocks() const
    {
        std::vector<Extent> blocks = ExtentsOf(m_cfg->GetElements());
        std::vector<std::uint8_t> joins(blocks.size());
        ForRanges(blocks.size(), 1 << 14, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i)
                joins[i] = blocks[i - 1].end == blocks[i].start && OnlyReturnedTo(blocks[i].start);
        });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (joins[i])
                blocks[kept - 1].end = blocks[i].end;
            else
                blocks[kept++] = blocks[i];
        }
        blocks.resize(kept);
        return blocks;
    }

    bool OnlyReturnedTo(Address start) const
    {
        const auto& elements = m_cfg->GetElements();
        auto it = elements.find(start);
        if (it == elements.end() || it->second.predecessors.size() != 1 || IsFunctionStart(start))
            return false;
        const BasicBlock::Edge& from = it->second.predecessors[0];
        if (from.kind != BasicBlock::FALL_THROUGH)
            return false;
        const Instruction* call = m_cfg->GetInstructionAt(from.address);
        return call && call->type == INSN_CALL && call->GetEnd() == start;
    }

    bool IsFunctionStart(Address ea) const
    {
        const std::size_t f = m_index.functions.Find(ea);
        return f != Extents::npos && m_index.functions.StartOf(f) == ea;
    }

    // The instructions, on the threads, in runs that each start where a
    // serial walk would start afresh; defined after CodeWalker.
    void Code();

    // Where the runs of instructions start (indices into the list): about
    // m_perRun apart, each at an instruction of another basic block than
    // the code instruction before it, where a walk forgets what it knew of
    // the block before (registers, a stack string being built).
    std::vector<std::size_t> RunStarts() const
    {
        const InstructionList& list = *m_instructions;
        auto code = [&](std::size_t i) { return !list[i].IsData() && list[i].GetSize(); };
        auto blockOf = [&](std::size_t i) { return m_index.blocks.Find(list[i].GetStart()); };
        std::vector<std::size_t> starts{0};
        for (std::size_t want = m_perRun; want < list.size(); want += m_perRun) {
            std::size_t i = std::max(want, starts.back() + 1);
            std::size_t before = i;
            while (before > 0 && !code(before - 1))
                --before;
            if (before == 0)
                continue;
            const std::size_t previous = blockOf(before - 1);
            for (; i < list.size(); ++i)
                if (code(i) && blockOf(i) != previous)
                    break;
            if (i == list.size())
                break;
            starts.push_back(i);
        }
        return starts;
    }

    // The basic block feature at each block's start, and tight loops.
    void BlockFeatures(FeatureId block)
    {
        const auto& elements = m_cfg->GetElements();
        constexpr std::size_t kSlice = std::size_t{1} << 14;
        const std::size_t slices = (elements.size() + kSlice - 1) / kSlice;
        std::vector<std::vector<Address>> starts(slices), tight(slices);
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s) {
                auto it = elements.begin() + static_cast<std::ptrdiff_t>(s * kSlice);
                auto end = elements.begin() + static_cast<std::ptrdiff_t>(std::min(elements.size(), (s + 1) * kSlice));
                for (; it != end; ++it) {
                    const auto& [start, bb] = *it;
                    // A block joined to the one before it is no block of its own.
                    const std::size_t b = m_index.blocks.Find(start);
                    const Address firstOf = b != Extents::npos ? m_index.blocks.StartOf(b) : start;
                    if (firstOf == start)
                        starts[s].push_back(start);
                    for (const auto& edge : bb.successors)
                        if (edge.kind != BasicBlock::CALL && edge.address == firstOf)
                            tight[s].push_back(firstOf);
                }
            }
        });
        for (const auto& s : starts)
            for (Address a : s)
                m_index.Add(block, a);
        for (const auto& s : tight)
            for (Address a : s)
                Characteristic("tight loop", Scope::BASIC_BLOCK, a);
    }

    // Loops, recursion and calls, per function.
    void FunctionFeatures()
    {
        const auto& functions = m_index.functions;
        // The function of each call, and whether it is the first call of
        // its function to its target.
        constexpr std::size_t kOutside = ~std::size_t{0};
        std::vector<std::size_t> owner(m_calls.size(), kOutside);
        ForRanges(m_calls.size(), 1 << 14, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                if (const std::size_t f = functions.Find(m_calls[i].site); f != Extents::npos)
                    owner[i] = f;
        });
        std::vector<std::uint32_t> order;
        for (std::size_t i = 0; i < m_calls.size(); ++i)
            if (owner[i] != kOutside && m_calls[i].target != kNoAddress)
                order.push_back(static_cast<std::uint32_t>(i));
        auto key = [&](std::uint32_t i) { return std::pair{owner[i], m_calls[i].target}; };
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return key(a) < key(b); });
        std::vector<std::uint8_t> firstToTarget(m_calls.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            if (k == 0 || key(order[k - 1]) != key(order[k]))
                firstToTarget[order[k]] = 1;
        // Direct callers of each address: distinct call sites.
        std::vector<std::pair<Address, Address>> callers;
        for (std::size_t i = 0; i < m_calls.size(); ++i) {
            const Call& c = m_calls[i];
            if (owner[i] == kOutside)
                continue;
            if (firstToTarget[i])
                Characteristic("calls from", Scope::FUNCTION, c.site);
            if (c.direct && c.target == functions[owner[i]].start)
                Characteristic("recursive call", Scope::FUNCTION, c.site);
            if (c.direct)
                callers.push_back({c.target, c.site});
        }
        std::sort(callers.begin(), callers.end());
        callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
        std::vector<std::uint8_t> loops(functions.size());
        if (m_cfg)
            ForRanges(functions.size(), 256, m_threads, [&](std::size_t first, std::size_t last) {
                for (std::size_t k = first; k < last; ++k)
                    loops[k] = HasLoop(functions[k]);
            });
        for (std::size_t k = 0; k < functions.size(); ++k) {
            const Extent f = functions[k];
            auto from = std::lower_bound(callers.begin(), callers.end(), std::pair{f.start, Address{0}});
            for (auto it = from; it != callers.end() && it->first == f.start; ++it)
                Characteristic("calls to", Scope::FUNCTION, f.start);
            if (loops[k])
                Characteristic("loop", Scope::FUNCTION, f.start);
        }
    }

    // A cycle among the function's blocks (an edge back to a block on the
    // current path of a depth-first walk).
    bool HasLoop(const Extent& f) const
    {
        const auto& elements = m_cfg->GetElements();
        auto first = elements.lower_bound(f.start);
        auto last = elements.lower_bound(f.end);
        std::map<Address, std::uint8_t> state; // 0 new, 1 on the path, 2 done
        for (auto it = first; it != last; ++it)
            state[it->first] = 0;
        for (auto& [root, s] : state) {
            if (s != 0)
                continue;
            std::vector<std::pair<const BasicBlock*, std::size_t>> path;
            path.push_back({&elements.at(root), 0});
            state[root] = 1;
            while (!path.empty()) {
                auto& [block, next] = path.back();
                if (next >= block->successors.size()) {
                    state[block->GetStart()] = 2;
                    path.pop_back();
                    continue;
                }
                const auto& edge = block->successors[next++];
                if (edge.kind == BasicBlock::CALL)
                    continue;
                auto target = state.find(edge.address);
                if (target == state.end())
                    continue; // leaves the function
                if (target->second == 1)
                    return true;
                if (target->second == 0) {
                    target->second = 1;
                    path.push_back({&elements.at(edge.address), 0});
                }
            }
        }
        return false;
    }

    Analysis& m_analysis;
    FeatureIndex& m_index;
    std::vector<std::string>& m_notes;
    const int m_threads;
    const std::size_t m_perRun;
    std::shared_ptr<File> m_file;
    std::shared_ptr<MappingAnnotation> m_mapping;
    std::shared_ptr<const FileType> m_fileType;
    std::shared_ptr<const Symbols> m_symbols;
    std::shared_ptr<const CFG> m_cfg;
    std::shared_ptr<const Assembly> m_assembly;
    std::shared_ptr<const Functions> m_functions;
    std::shared_ptr<const Strings> m_strings;
    const InstructionList* m_instructions = nullptr;
    int m_architecture = ARCH_NONE;
    ZydisDecoder m_decoder{};

    std::map<Address, ImportName> m_imports; // import slots
    std::map<Address, std::string> m_named;  // named stubs and library functions
    std::vector<Call> m_calls;
};

// Reads a run of instructions into a FeatureIndex of its own, as the serial
// walk over all instructions would: what it finds depends only on the run.
class CodeWalker {
public:
    CodeWalker(const Extractor& extractor, FeatureIndex& index, std::vector<Call>& calls)
        : m_index(index), m_calls(calls), m_extractor(extractor), m_file(extractor.m_file),
          m_mapping(extractor.m_mapping), m_assembly(extractor.m_assembly), m_imports(extractor.m_imports),
          m_named(extractor.m_named), m_decoder(extractor.m_decoder), m_architecture(extractor.m_architecture)
    {
        m_index.bits = extractor.m_index.bits;
        if (DecoderReady())
            m_mnemonics.assign(ZYDIS_MNEMONIC_MAX_VALUE + 1, FeatureIndex::kNone);
    }

    // Instructions [first, last) of the list.
    void Walk(std::size_t first, std::size_t last)
    {
        const InstructionList& list = *m_extractor.m_instructions;
        const Extents& blocks = m_extractor.m_index.blocks;
        const bool x86 = DecoderReady();
        // The first block ending after the run's start.
        std::size_t blockIndex = 0;
        if (first < last) {
            const Address from = list[first].GetStart();
            for (std::size_t count = blocks.size(); count > 0;) {
                const std::size_t half = count / 2;
                if (blocks[blockIndex + half].end <= from) {
                    blockIndex += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
        }
        std::size_t current = Extents::npos;
        for (std::size_t k = first; k < last; ++k) {
            const Instruction& insn = list[k];
            if (insn.IsData() || !insn.GetSize())
                continue;
            const Address ea = insn.GetStart();
            // Entering another basic block ends what was known of its registers
            // and of the stack string being built.
            while (blockIndex < blocks.size() && blocks[blockIndex].end <= ea)
                ++blockIndex;
            const std::size_t b =
                blockIndex < blocks.size() && blocks.StartOf(blockIndex) <= ea ? blockIndex : Extents::npos;
            if (b != current) {
                EndBlock();
                current = b;
                m_blockStart = b != Extents::npos ? blocks.StartOf(b) : kNoAddress;
            }
            if (x86)
                X86(insn);
            else
                Generic(insn);
        }
        EndBlock();
    }

private:
    std::uint64_t Offset(Address ea) const { return m_mapping->Ea2Off(ea); }

    // File bytes at an address, at most `max`, within its region.
    const std::uint8_t* Bytes(Address ea, std::size_t max, std::size_t& n) const
    {
        n = 0;
        const Region* r = m_mapping->GetRegion(ea);
        if (!r || !m_file)
            return nullptr;
        const std::uint64_t off = r->Ea2Off(ea);
        if (off == kNoAddress)
            return nullptr;
        const std::uint64_t end = r->GetOffset() + r->GetFileSize();
        n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - off));
        const std::uint8_t* p = n ? m_file->Read(off, n) : nullptr;
        if (!p)
            n = 0;
        return p;
    }

    void Characteristic(const char* name, Scope level, Address at)
    {
        m_index.Add(m_index.Intern(FeatureKind::CHARACTERISTIC, level, name), at);
    }

    void EndBlock()
    {
        if (m_blockStart != kNoAddress && m_stackChars >= kStackStringChars)
            Characteristic("stack string", Scope::BASIC_BLOCK, m_blockStart);
        m_stackChars = 0;
        m_registers.clear();
        m_blockStart = kNoAddress;
    }

    void Instruction_(FeatureKind kind, std::string_view text, Address at)
    {
        m_index.Add(m_index.Intern(kind, Scope::INSTRUCTION, text), at);
    }

    void Number(Address at, std::uint64_t value, unsigned operand)
    {
        m_index.Add(m_index.Intern(FeatureKind::NUMBER, Scope::INSTRUCTION, {}, value), at);
        m_index.Add(m_index.Intern(FeatureKind::OPERAND_NUMBER, Scope::INSTRUCTION, {}, value,
                                   static_cast<std::uint8_t>(operand)),
                    at);
    }

    void OffsetFeature(Address at, std::int64_t value, unsigned operand)
    {
        const auto v = static_cast<std::uint64_t>(value);
        m_index.Add(m_index.Intern(FeatureKind::OFFSET, Scope::INSTRUCTION, {}, v), at);
        m_index.Add(m_index.Intern(FeatureKind::OPERAND_OFFSET, Scope::INSTRUCTION, {}, v,
                                   static_cast<std::uint8_t>(operand)),
                    at);
    }

    // A value that stands for a place in the file rather than a number.
    bool IsAddress(std::uint64_t va) const { return va >= 0x1000 && m_mapping->Va2Ea(va) != kNoAddress; }

    // The api names of an imported or otherwise named function: its name and,
    // for the ANSI / wide variants, the name without the final A or W.
    void Api(Address at, const std::string& module, const std::string& name)
    {
        if (name.empty())
            return;
        if (Extractor::Ordinal(name)) {
            if (!module.empty())
                Instruction_(FeatureKind::API, module + ".#" + name.substr(3), at);
            return;
        }
        std::string base = name;
        const auto version = base.find('@'); // "memcpy@GLIBC_2.14"
        if (version != std::string::npos && version > 0)
            base.resize(version);
        Instruction_(FeatureKind::API, AsciiLower(base), at);
        if (base.size() > 1 && (base.back() == 'A' || base.back() == 'W') &&
            std::islower(static_cast<unsigned char>(base[base.size() - 2])))
            Instruction_(FeatureKind::API, AsciiLower(base.substr(0, base.size() - 1)), at);
    }

    // The function called at a target: an import (through a stub that
    // jumps through its slot), or a named stub or library function.
    std::optional<ImportName> Callee(Address target)
    {
        auto cached = m_callees.find(target);
        if (cached != m_callees.end())
            return cached->second;
        std::optional<ImportName> out;
        if (auto named = m_named.find(target); named != m_named.end()) {
            out = ImportName{std::string(), named->second};
        } else if (auto slot = m_imports.find(target); slot != m_imports.end()) {
            out = slot->second;
        } else if (DecoderReady()) {
            std::size_t n = 0;
            const std::uint8_t* bytes = Bytes(target, 16, n);
            ZydisDecodedInstruction zi;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            if (bytes && ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, bytes, n, &zi, ops)) &&
                zi.mnemonic == ZYDIS_MNEMONIC_JMP && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY) {
                ZyanU64 abs;
                if (IsAbsolute(ops[0]) && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &ops[0], m_mapping->Ea2Va(target), &abs))) {
                    auto slot = m_imports.find(m_mapping->Va2Ea(abs));
                    if (slot != m_imports.end())
                        out = slot->second;
                }
            }
        }
        m_callees.emplace(target, out);
        return out;
    }

    bool DecoderReady() const { return m_architecture == ARCH_X86 || m_architecture == ARCH_AMD64; }

    static bool IsAbsolute(const ZydisDecodedOperand& op)
    {
        return op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP ||
               (op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE);
    }

    static bool IsStackRegister(ZydisRegister r)
    {
        const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
        return big == ZYDIS_REGISTER_RSP || big == ZYDIS_REGISTER_RBP;
    }

    static ZydisRegister Widest(ZydisRegister r) { return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r); }

    // A string at an address: ASCII or UTF-16LE, printable, terminated, at
    // least four characters.
    std::optional<std::string> StringAt(Address ea) const
    {
        std::size_t n = 0;
        const std::uint8_t* p = Bytes(ea, kMaxStringRead, n);
        if (!p || n < kMinString + 1)
            return std::nullopt;
        if (n >= 2 * kMinString + 2 && p[1] == 0 && Printable(p[0])) {
            std::wstring text;
            std::size_t i = 0;
            for (; i + 1 < n; i += 2) {
                const std::uint32_t c = p[i] | static_cast<std::uint32_t>(p[i + 1]) << 8;
                if (c == 0)
                    break;
                if (!(Printable(c) || (c >= 0xA0 && (c < 0xD800 || c > 0xDFFF))))
                    return std::nullopt;
                text += static_cast<wchar_t>(c);
            }
            if (i + 1 < n && text.size() >= kMinString)
                return ConvertToUtf8(text);
            return std::nullopt;
        }
        std::size_t i = 0;
        while (i < n && p[i] && Printable(p[i]))
            ++i;
        if (i < n && p[i] == 0 && i >= kMinString)
            return std::string(reinterpret_cast<const char*>(p), i);
        return std::nullopt;
    }

    // What a referenced place holds: a string (also behind one pointer), or
    // else its first bytes; nothing for code and import slots.
    void Referenced(Address at, std::uint64_t va)
    {
        const Address ea = m_mapping->Va2Ea(va);
        if (ea == kNoAddress || m_imports.count(ea))
            return;
        auto cached = m_references.find(ea);
        if (cached == m_references.end()) {
            FeatureId id = FeatureIndex::kNone;
            if (m_assembly && m_assembly->GetInstructionAt(ea)) {
                // Code (a function passed as an argument): neither text nor data.
            } else if (auto s = StringAt(ea)) {
                id = m_index.Intern(FeatureKind::STRING, Scope::INSTRUCTION, *s);
            } else {
                std::size_t n = 0;
                const unsigned width = m_index.bits == 64 ? 8 : 4;
                const std::uint8_t* p = Bytes(ea, 0x100, n);
                std::optional<std::string> behind;
                if (p && n >= width) {
                    std::uint64_t pointer = 0;
                    std::memcpy(&pointer, p, width);
                    if (IsAddress(pointer))
                        behind = StringAt(m_mapping->Va2Ea(pointer));
                }
                if (behind)
                    id = m_index.Intern(FeatureKind::STRING, Scope::INSTRUCTION, *behind);
                else if (p && n && std::any_of(p, p + n, [](std::uint8_t c) { return c != 0; }))
                    id = m_index.Intern(FeatureKind::BYTES, Scope::INSTRUCTION,
                                        std::string_view(reinterpret_cast<const char*>(p), n));
            }
            cached = m_references.emplace(ea, id).first;
        }
        if (cached->second != FeatureIndex::kNone)
            m_index.Add(cached->second, at);
    }

    void X86(const Instruction& insn)
    {
        const Address ea = insn.GetStart();
        const std::uint64_t off = Offset(ea);
        const std::uint8_t* bytes = off == kNoAddress || !m_file ? nullptr : m_file->Read(off, insn.GetSize());
        ZydisDecodedInstruction zi;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!bytes || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, bytes, insn.GetSize(), &zi, ops))) {
            ++m_index.unreadableInstructions;
            return;
        }
        const std::uint64_t va = m_mapping->Ea2Va(ea);
        Mnemonic(zi.mnemonic, ea);

        const bool isCall = zi.meta.category == ZYDIS_CATEGORY_CALL;
        const bool isJump = zi.meta.category == ZYDIS_CATEGORY_UNCOND_BR || zi.meta.category == ZYDIS_CATEGORY_COND_BR;
        std::uint64_t target = kNoAddress, slot = kNoAddress;
        ZydisRegister called = ZYDIS_REGISTER_NONE;
        bool viaMemory = false, viaRegisterMemory = false;
        for (unsigned i = 0; i < zi.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                if (op.imm.is_relative) {
                    ZyanU64 abs;
                    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &op, va, &abs)))
                        target = abs;
                    continue;
                }
                // The value as the instruction uses it: a signed immediate
                // is sign-extended to the operand size ("cmp eax, -52"
                // compares with 0xFFFFFFCC, not with the byte 0xCC it is
                // encoded as); an unsigned one keeps its own size.
                std::uint64_t value = op.imm.is_signed ? static_cast<std::uint64_t>(op.imm.value.s) : op.imm.value.u;
                const unsigned size = op.imm.is_signed && zi.operand_width ? zi.operand_width
                                      : op.size                            ? op.size
                                                                           : zi.operand_width;
                if (size > 0 && size < 64)
                    value &= (std::uint64_t{1} << size) - 1;
                if (IsAddress(value)) {
                    Referenced(ea, value);
                } else if (!StackAdjustment(zi, ops)) {
                    Number(ea, value, i);
                    // A 32-bit constant sign-extended into a 64-bit operand
                    // ("mov rcx, 0xFFFFFFFF80000001" for HKEY_CURRENT_USER) is
                    // also the constant as written.
                    if (size == 64 && value >= 0xFFFFFFFF80000000ull)
                        Number(ea, value & 0xFFFFFFFFull, i);
                }
                if (zi.mnemonic == ZYDIS_MNEMONIC_MOV && i == 1 && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                    IsStackRegister(ops[0].mem.base))
                    StackBytes(value, size);
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                Memory(zi, op, i, ea, va, slot, viaMemory, viaRegisterMemory);
            } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && i == 0 && (isCall || isJump)) {
                called = op.reg.value;
            }
        }
        if (zi.mnemonic == ZYDIS_MNEMONIC_XOR || zi.mnemonic == ZYDIS_MNEMONIC_PXOR || zi.mnemonic == ZYDIS_MNEMONIC_XORPS ||
            zi.mnemonic == ZYDIS_MNEMONIC_XORPD || zi.mnemonic == ZYDIS_MNEMONIC_VPXOR || zi.mnemonic == ZYDIS_MNEMONIC_VXORPS ||
            zi.mnemonic == ZYDIS_MNEMONIC_VXORPD || zi.mnemonic == ZYDIS_MNEMONIC_VPXORD || zi.mnemonic == ZYDIS_MNEMONIC_VPXORQ)
            NonZeroingXor(zi, ops, ea);
        TrackRegisters(zi, ops, slot);

        if (isCall) {
            Call call{ea, kNoAddress, false};
            if (target != kNoAddress) {
                const Address t = m_mapping->Va2Ea(target);
                if (target == va + zi.length)
                    Characteristic("call $+5", Scope::INSTRUCTION, ea);
                else if (t != kNoAddress)
                    CalledAt(ea, t);
                call = {ea, t, t != kNoAddress};
                CrossSection(ea, t);
            } else if (slot != kNoAddress && m_imports.count(slot)) {
                const ImportName& imp = m_imports.at(slot);
                Api(ea, imp.module, imp.name);
                call.target = slot;
            } else if (called != ZYDIS_REGISTER_NONE && m_registers.count(Widest(called))) {
                const Address s = m_registers.at(Widest(called));
                const ImportName& imp = m_imports.at(s);
                Api(ea, imp.module, imp.name);
                call.target = s;
                Characteristic("indirect call", Scope::INSTRUCTION, ea);
            } else if (called != ZYDIS_REGISTER_NONE || viaRegisterMemory || viaMemory) {
                Characteristic("indirect call", Scope::INSTRUCTION, ea);
            }
            m_calls.push_back(call);
            // A block runs on across calls: what the called function may
            // change is no longer known.
            for (ZydisRegister r : {ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8,
                                    ZYDIS_REGISTER_R9, ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11})
                m_registers.erase(r);
        } else if (isJump) {
            if (target != kNoAddress) {
                const Address t = m_mapping->Va2Ea(target);
                CrossSection(ea, t);
                // A tail call into an import.
                if (zi.meta.category == ZYDIS_CATEGORY_UNCOND_BR && t != kNoAddress && !IsFunctionStart(ea)) {
                    if (auto imp = Callee(t); imp && !imp->module.empty())
                        Api(ea, imp->module, imp->name);
                }
            } else if (slot != kNoAddress && m_imports.count(slot) && !IsFunctionStart(ea)) {
                const ImportName& imp = m_imports.at(slot);
                Api(ea, imp.module, imp.name);
            }
        }
    }

    // "sub esp, 0x40": the size of a stack frame, not a constant of the program.
    static bool StackAdjustment(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops)
    {
        return (zi.mnemonic == ZYDIS_MNEMONIC_ADD || zi.mnemonic == ZYDIS_MNEMONIC_SUB) &&
               ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && Widest(ops[0].reg.value) == ZYDIS_REGISTER_RSP;
    }

    void Mnemonic(ZydisMnemonic mnemonic, Address ea)
    {
        FeatureId& id = m_mnemonics[mnemonic];
        if (id == FeatureIndex::kNone) {
            const char* text = ZydisMnemonicGetString(mnemonic);
            id = m_index.Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, text ? text : "");
            // Other names of the same instruction that rules use.
            static const std::map<ZydisMnemonic, const char*> aliases = {
                {ZYDIS_MNEMONIC_RET, "retn"},   {ZYDIS_MNEMONIC_INT1, "icebp"},  {ZYDIS_MNEMONIC_PUSHAD, "pusha"},
                {ZYDIS_MNEMONIC_POPAD, "popa"}, {ZYDIS_MNEMONIC_PUSHFD, "pushf"}, {ZYDIS_MNEMONIC_POPFD, "popf"}};
            auto alias = aliases.find(mnemonic);
            m_aliases[mnemonic] = alias == aliases.end()
                                      ? FeatureIndex::kNone
                                      : m_index.Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, alias->second);
        }
        m_index.Add(id, ea);
        if (auto a = m_aliases.find(mnemonic); a != m_aliases.end() && a->second != FeatureIndex::kNone)
            m_index.Add(a->second, ea);
    }

    void Memory(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand& op, unsigned i, Address ea,
                std::uint64_t va, std::uint64_t& slot, bool& viaMemory, bool& viaRegisterMemory)
    {
        const auto& m = op.mem;
        const std::int64_t disp = m.disp.has_displacement ? m.disp.value : 0;
        const bool segmented = m.segment == ZYDIS_REGISTER_FS || m.segment == ZYDIS_REGISTER_GS;
        if (m.segment == ZYDIS_REGISTER_FS)
            Characteristic("fs access", Scope::INSTRUCTION, ea);
        else if (m.segment == ZYDIS_REGISTER_GS)
            Characteristic("gs access", Scope::INSTRUCTION, ea);
        if (segmented && m.base == ZYDIS_REGISTER_NONE && m.index == ZYDIS_REGISTER_NONE) {
            // The thread environment block: fs:[0x30] / gs:[0x60] is its
            // pointer to the process environment block.
            if ((m.segment == ZYDIS_REGISTER_FS && disp == 0x30 && m_index.bits == 32) ||
                (m.segment == ZYDIS_REGISTER_GS && disp == 0x60 && m_index.bits == 64))
                Characteristic("peb access", Scope::INSTRUCTION, ea);
            OffsetFeature(ea, disp, i);
            return;
        }
        if (IsAbsolute(op)) {
            ZyanU64 abs;
            if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&zi, &op, va, &abs)))
                return;
            const Address target = m_mapping->Va2Ea(abs);
            if (target != kNoAddress && m_imports.count(target)) {
                slot = target;
                return;
            }
            viaMemory = true;
            if (IsAddress(abs))
                Referenced(ea, abs);
            return;
        }
        viaRegisterMemory = true;
        if (IsStackRegister(m.base))
            return; // locals and arguments
        if (m.base == ZYDIS_REGISTER_NONE && IsAddress(static_cast<std::uint64_t>(disp)))
            Referenced(ea, static_cast<std::uint64_t>(disp)); // a table indexed by a register
        else
            OffsetFeature(ea, disp, i);
    }

    void NonZeroingXor(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops, Address ea)
    {
        const unsigned n = zi.operand_count_visible;
        if (n >= 2 && ops[n - 2].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[n - 1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ops[n - 2].reg.value == ops[n - 1].reg.value)
            return; // clearing a register
        // Stack cookies are XORed with the stack or frame pointer.
        for (unsigned i = 0; i < n; ++i)
            if (ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && IsStackRegister(ops[i].reg.value))
                return;
        Characteristic("nzxor", Scope::INSTRUCTION, ea);
    }

    // Registers loaded from import slots within the block ("mov esi,
    // [CreateFileA]; call esi").
    void TrackRegisters(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops, std::uint64_t slot)
    {
        for (unsigned i = 0; i < zi.operand_count; ++i)
            if (ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && (ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                m_registers.erase(Widest(ops[i].reg.value));
        if (zi.mnemonic == ZYDIS_MNEMONIC_MOV && slot != kNoAddress && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER)
            m_registers[Widest(ops[0].reg.value)] = slot;
    }

    void StackBytes(std::uint64_t value, unsigned bits)
    {
        std::size_t chars = 0;
        for (unsigned k = 0; k < bits / 8; ++k) {
            const auto c = static_cast<std::uint8_t>(value >> (8 * k));
            if (c == 0)
                continue;
            if (!Printable(c))
                return;
            ++chars;
        }
        m_stackChars += chars;
    }

    void CrossSection(Address from, Address to)
    {
        if (to == kNoAddress)
            return;
        const Region* a = m_mapping->GetRegion(from);
        const Region* b = m_mapping->GetRegion(to);
        if (a && b && a->GetStart() != b->GetStart() && !m_imports.count(to))
            Characteristic("cross section flow", Scope::INSTRUCTION, from);
    }

    void CalledAt(Address site, Address target)
    {
        if (auto imp = Callee(target))
            Api(site, imp->module, imp->name);
    }

    bool IsFunctionStart(Address ea) const { return m_extractor.IsFunctionStart(ea); }

    // Architectures other than x86: mnemonics, immediates and references.
    void Generic(const Instruction& insn)
    {
        const Address ea = insn.GetStart();
        std::vector<Instruction::InstructionToken> tokens;
        insn.Tokenize(tokens, true);
        unsigned operand = 0;
        for (const auto& t : tokens) {
            if (t.kind == TOKEN_MNEMONIC)
                Instruction_(FeatureKind::MNEMONIC, AsciiLower(ConvertToUtf8(t.text)), ea);
            else if (t.kind == TOKEN_SEPARATOR && t.text.find(L',') != std::wstring::npos)
                ++operand;
            else if (t.kind == TOKEN_IMMEDIATE && !IsAddress(t.value))
                Number(ea, t.value, operand);
        }
        for (const Reference& r : insn.GetOutgoingReferences()) {
            if (r.address == kNoAddress)
                continue;
            if (r.flags & 4) {
                if (insn.type == INSN_CALL) {
                    CalledAt(ea, r.address);
                    m_calls.push_back({ea, r.address, true});
                }
            } else if (auto imp = m_imports.find(r.address); imp != m_imports.end()) {
                if (insn.type == INSN_CALL || insn.type == INSN_MEMORY || insn.type == INSN_MOVE)
                    Api(ea, imp->second.module, imp->second.name);
            } else {
                Referenced(ea, m_mapping->Ea2Va(r.address));
            }
        }
    }

    FeatureIndex& m_index;
    std::vector<Call>& m_calls;
    const Extractor& m_extractor;
    const std::shared_ptr<File>& m_file;
    const std::shared_ptr<MappingAnnotation>& m_mapping;
    const std::shared_ptr<const Assembly>& m_assembly;
    const std::map<Address, ImportName>& m_imports;
    const std::map<Address, std::string>& m_named;
    const ZydisDecoder& m_decoder;
    const int m_architecture;
    std::vector<FeatureId> m_mnemonics;
    std::map<ZydisMnemonic, FeatureId> m_aliases;
    std::unordered_map<Address, std::optional<ImportName>> m_callees;
    std::unordered_map<Address, FeatureId> m_references;
    std::map<ZydisRegister, Address> m_registers; // register -> import slot, within a block
    Address m_blockStart = kNoAddress;
    std::size_t m_stackChars = 0;
};

void Extractor::Code()
{
    if (!m_instructions)
        return;
    if (m_architecture == ARCH_X86 || m_architecture == ARCH_AMD64)
        ZydisDecoderInit(&m_decoder, m_architecture == ARCH_AMD64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         m_architecture == ARCH_AMD64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    const FeatureId block = m_index.Intern(FeatureKind::BASIC_BLOCK, Scope::BASIC_BLOCK, "");
    const std::vector<std::size_t> starts = RunStarts();
    std::vector<FeatureIndex> parts(starts.size());
    std::vector<std::vector<Call>> calls(starts.size());
    ForRanges(starts.size(), 1, m_threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            parts[r].Reserve(m_perRun / 16); // a run of code finds about 1,500 on large programs
            CodeWalker(*this, parts[r], calls[r]).Walk(starts[r], r + 1 < starts.size() ? starts[r + 1] : m_instructions->size());
        }
    });
    m_index.Absorb(parts, m_threads);
    std::size_t count = 0;
    for (const auto& c : calls)
        count += c.size();
    m_calls.reserve(count);
    for (auto& c : calls) {
        m_calls.insert(m_calls.end(), c.begin(), c.end());
        std::vector<Call>().swap(c);
    }
    if (m_cfg)
        BlockFeatures(block);
    FunctionFeatures();
}

} // namespace

std::unique_ptr<FeatureIndex> ExtractFeatures(Analysis& analysis, std::vector<std::string>& notes, int threads,
                                              std::size_t perRun)
{
    auto index = std::make_unique<FeatureIndex>();
    Extractor(analysis, *index, notes, threads, perRun).Run();
    return index;
}

} // namespace zefra::capa
