// 'CFG': code discovery and basic blocks; 'FUNC': functions; 'LOOP': loops.
#include "engine/cfg.h"

#include "engine/analysis.h"
#include "engine/codecontext.h"
#include "engine/components.h"
#include "engine/field.h"
#include "engine/file.h"
#include "engine/filetype.h"
#include "engine/mapping.h"
#include "engine/structure.h"
#include "engine/user.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace zefra {

namespace {

// Turns the file's bytes into instructions, cuts these into basic blocks, groups the blocks into
// functions and finds the loops in them. Discovery follows control flow from known starts and then
// sweeps what is left, recording instructions, leaders, failed places and function starts.
// CFG::Compute sorts the instructions, builds blocks between the leaders and links them with
// edges. Functions::Compute walks those edges from each start up to the next one, and
// Loops::Compute walks each function again for back edges, so the three run in that order. kNone
// marks an address or value that does not exist.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The bytes of one region the analysis may decode, read once.
struct CodeRegion {
    Address start = 0;
    std::vector<std::uint8_t> bytes; // the region's file bytes
    // Same length as bytes, so one offset serves both. Walk may turn 2 into 1 or 3 when a branch
    // leads into the middle of an instruction, but 1 and 3 are final.
    std::vector<std::uint8_t> state; // per byte: 0 unknown, 1 instruction start, 2 inside, 3 failed
    bool executable = false;
};

// One instruction found, with what the block builder needs.
struct Found {
    struct Summary {
        std::uint8_t length, type, traitCount;
        Instruction::Trait traits[3];
        bool controlFlow, fallsThrough, isCall, isJump;
        std::uint64_t firstOperand;
    };
    Address ea;
    Summary d;
    Address targetEa; // mapped direct target, or kNone
};

Found::Summary Summarise(const DecodedInstruction& d)
{
    Found::Summary s{d.length, d.type, d.traitCount, {d.traits[0], d.traits[1], d.traits[2]},
                     d.controlFlow, d.fallsThrough, d.isCall, d.isJump, d.firstOperand};
    return s;
}

// Finds instructions with a queue of addresses and one state per byte. AddStart records and queues
// a start without decoding it; its code is walked when Flush works off the queue. A sweep
// therefore has to flush before a later step may rely on the byte states.
class Discovery {
public:
    Discovery(const CodeContext& context, const MappingAnnotation& mapping, const File& file)
        : m_context(context), m_mapping(mapping)
    {
        // When some region is marked executable or as code, the others are left out below. When
        // none is, every region with file bytes is kept and treated as executable.
        bool anyExecutable = false;
        for (const auto& [start, region] : mapping.GetElements())
            anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
        for (const auto& [start, region] : mapping.GetElements()) {
            const bool exec = region.IsExecutable() || region.IsCode();
            if (anyExecutable && !exec)
                continue;
            if (region.GetFileSize() == 0)
                continue;
            CodeRegion r;
            r.start = start;
            r.executable = exec || !anyExecutable;
            r.bytes = file.ReadCopyVector(region.GetOffset(), region.GetFileSize());
            // Sized by the bytes actually read, not by the region's stated size, so an index below
            // bytes.size() is valid in both.
            r.state.assign(r.bytes.size(), 0);
            if (!r.bytes.empty())
                m_regions.push_back(std::move(r));
        }
    }

    CodeRegion* RegionOf(Address ea)
    {
        // Needs m_regions in ascending order of start. With regions at 0x1000 and 0x3000, address
        // 0x1800 finds the second, steps back to the first and compares offset 0x800 with its
        // bytes; an address in the gap after those bytes yields null.
        auto it = std::upper_bound(m_regions.begin(), m_regions.end(), ea,
                                   [](Address a, const CodeRegion& r) { return a < r.start; });
        if (it == m_regions.begin())
            return nullptr;
        --it;
        return ea - it->start < it->bytes.size() ? &*it : nullptr;
    }
    bool IsCode(Address ea) { return RegionOf(ea) != nullptr; }

    bool DecodeAt(Address ea, DecodedInstruction& d)
    {
        CodeRegion* r = RegionOf(ea);
        if (!r)
            return false;
        const std::size_t at = static_cast<std::size_t>(ea - r->start);
        const std::size_t n = std::min<std::size_t>(r->bytes.size() - at, m_context.GetMaxLength());
        // A length of 0 counts as a failure; Walk and LooksLikeCode advance by the length and
        // would otherwise stay in place.
        return m_context.Decode(r->bytes.data() + at, n, m_context.Ea2Va(ea), d) && d.length > 0;
    }

    Address MapVa(std::uint64_t va) const { return va == kNone ? kNone : m_context.Va2Ea(va); }

    // Follows the code from ea; every reached start is queued.
    void Descend(Address ea)
    {
        m_queue.push_back(ea);
        while (!m_queue.empty()) {
            Address a = m_queue.front();
            m_queue.pop_front();
            Walk(a);
        }
    }

    void AddStart(Address ea, std::uint8_t source, const std::wstring& name)
    {
        if (ea == kNone || !IsCode(ea))
            return;
        // An address reported several times stays one start: the lowest source number wins, while
        // the first name that is not empty stays, whatever source it came from.
        auto [it, inserted] = m_starts.emplace(ea, CFG::FunctionStart{ea, source, name});
        if (!inserted) {
            if (source < it->second.source)
                it->second.source = source;
            if (it->second.name.empty() && !name.empty())
                it->second.name = name;
        }
        m_leaders.insert(ea);
        m_queue.push_back(ea);
    }

    // Whether a run of code starting at ea looks like code: it decodes up to
    // a block end without invalid or privileged instructions, and (with the
    // transition score) its instruction types follow each other plausibly.
    bool LooksLikeCode(Address ea, bool scored)
    {
        // Tests up to 64 instructions without changing any byte state, so a rejected address
        // leaves no trace and can be tried again by another sweep.
        int score = 0;
        std::uint8_t previous = INSN_INVALID;
        Address a = ea;
        for (int count = 0; count < 64; ++count) {
            CodeRegion* r = RegionOf(a);
            if (!r)
                return false;
            const std::uint8_t s = r->state[a - r->start];
            // At count 0 the address itself is already decoded, so it is no new find. Later it
            // means that the run meets a known instruction start.
            if (s == 1)
                return count > 0 && (!scored || score >= 0); // joins known code
            if (s == 2 || s == 3)
                return false;
            DecodedInstruction d;
            if (!DecodeAt(a, d))
                return false;
            if (d.type == INSN_INVALID || (d.type == INSN_PRIVILEGED && !d.padding))
                return false;
            if (d.padding && count == 0)
                return false;
            if (d.isJump || d.isCall) {
                const Address t = MapVa(d.target);
                if (t == kNone || !IsCode(t))
                    return false; // a branch out of the code
            }
            if (scored) {
                // The types push, push, move, call add 0 + 2 + 2 + 1 = 5. The sum is judged only
                // where the run ends, so a poor pair can be made up for by later ones.
                score += TransitionScore(previous, d.type);
                previous = d.type;
            }
            // A lone instruction that ends the flow is too little evidence, so at least one other
            // has to come before it.
            if (d.controlFlow && !d.fallsThrough)
                return count >= 1 && (!scored || score >= 0);
            a += d.length;
        }
        return !scored || score >= 0;
    }

    // Hand-weighted plausibility of one instruction type following another.
    static int TransitionScore(std::uint8_t from, std::uint8_t to)
    {
        if (from == INSN_COMPARE && (to == INSN_CJUMP || to == INSN_MOVE))
            return 3;
        if (from == INSN_PUSH && (to == INSN_PUSH || to == INSN_MOVE || to == INSN_SUB || to == INSN_CALL))
            return 2;
        if ((from == INSN_MOVE || from == INSN_MEMORY) && (to == INSN_MOVE || to == INSN_MEMORY || to == INSN_CALL))
            return 1;
        // Penalises a conditional jump after a type not listed here: a move before it gives -2,
        // while an INSN_AND before it falls through to 0.
        if (to == INSN_CJUMP && from != INSN_COMPARE && from != INSN_AND && from != INSN_SUB && from != INSN_ADD &&
            from != INSN_XOR && from != INSN_OR && from != INSN_SHR && from != INSN_SHL)
            return -2;
        if (to == INSN_FPU || to == INSN_STRING || to == INSN_OTHER)
            return -1;
        if (to == INSN_SIMD && from != INSN_SIMD && from != INSN_MOVE && from != INSN_MEMORY)
            return -1;
        return 0;
    }

    void CoderefSweep()
    {
        // Values in operands that point at decodable code become starts.
        std::vector<Address> candidates;
        candidates.swap(m_coderefs);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (Address t : candidates) {
            CodeRegion* r = RegionOf(t);
            if (r && r->state[t - r->start] == 0 && LooksLikeCode(t, false))
                AddStart(t, CFG::FunctionStart::CODEREF, {});
            else if (r && r->state[t - r->start] == 1 && !m_starts.count(t) && m_leaders.count(t) == 0)
                ; // inside known code: not a function start of its own
        }
        Flush();
    }

    void DatarefSweep(const File& file, unsigned pointerWidth, bool bigEndian)
    {
        // Goes through the mapped regions rather than m_regions, because pointers to code also lie
        // in data that is left out there.
        for (const auto& [start, region] : m_mapping.GetElements()) {
            if (region.GetFileSize() < pointerWidth || region.IsResource())
                continue;
            const std::uint64_t limit = std::min<std::uint64_t>(region.GetFileSize(), 256ull << 20);
            const std::uint8_t* p = file.Read(region.GetOffset(), limit);
            if (!p)
                continue;
            // Steps by whole pointers from the region's start, so a pointer that is not aligned to
            // its width there is passed over.
            for (std::uint64_t i = 0; i + pointerWidth <= limit; i += pointerWidth) {
                std::uint64_t v = 0;
                for (unsigned k = 0; k < pointerWidth; ++k) {
                    // The bytes 12 34 56 78 read with width 4 give 0x12345678 in big-endian order
                    // and 0x78563412 otherwise.
                    const unsigned shift = bigEndian ? 8 * (pointerWidth - 1 - k) : 8 * k;
                    v |= static_cast<std::uint64_t>(p[i + k]) << shift;
                }
                if (v == 0)
                    continue;
                const Address t = MapVa(v);
                if (t == kNone)
                    continue;
                CodeRegion* r = RegionOf(t);
                if (!r || !r->executable || r->state[t - r->start] != 0)
                    continue;
                // Scored, since a plain number in data can happen to equal a code address.
                if (LooksLikeCode(t, true))
                    AddStart(t, CFG::FunctionStart::DATAREF, {});
            }
            // Walking after each region lets the next one see the new states and skip what is now
            // known.
            Flush();
        }
    }

    void LinearSweep(bool scored)
    {
        for (auto& r : m_regions) {
            if (!r.executable)
                continue;
            const unsigned step = std::max(1u, m_context.GetAlignment());
            std::size_t i = 0;
            while (i < r.bytes.size()) {
                if (r.state[i] != 0) {
                    ++i;
                    continue;
                }
                // Skip filler between functions.
                if (r.bytes[i] == 0xCC || r.bytes[i] == 0x90 || r.bytes[i] == 0x00) {
                    ++i;
                    continue;
                }
                if (i % step) {
                    ++i;
                    continue;
                }
                const Address ea = r.start + i;
                // From offset 0x23 a rejected run goes on at (0x23 | 15) + 1 = 0x30. An accepted
                // one is walked at once, so that the state check above steps over its bytes.
                if (LooksLikeCode(ea, scored)) {
                    AddStart(ea, CFG::FunctionStart::SWEEP, {});
                    Flush();
                    // Keeps the loop moving should the walk have left this byte unknown.
                    if (r.state[i] == 0)
                        ++i;
                } else {
                    // Data: move to the next aligned place.
                    i = (i | 15) + 1;
                }
            }
        }
    }

    void Flush()
    {
        // Walk appends to the queue while it is worked off. The loop still ends, because a byte
        // that has reached state 1 or 3 is not decoded again.
        while (!m_queue.empty()) {
            Address a = m_queue.front();
            m_queue.pop_front();
            Walk(a);
        }
    }

    std::vector<Found>& GetFound() { return m_found; }
    std::set<Address>& GetLeaders() { return m_leaders; }
    std::set<Address>& GetFailures() { return m_failures; }
    std::map<Address, CFG::FunctionStart>& GetStarts() { return m_starts; }

private:
    void Walk(Address a)
    {
        // Follows one straight line of code until it ends, fails or meets decoded code; branch
        // targets go to the queue instead of being followed here.
        for (;;) {
            CodeRegion* r = RegionOf(a);
            if (!r) {
                m_failures.insert(a);
                return;
            }
            std::uint8_t& s = r->state[a - r->start];
            // State 2 does not stop the walk: a branch into the middle of an instruction is
            // decoded too, and the instructions found may then overlap.
            if (s == 1 || s == 3)
                return; // decoded (or failed) before
            DecodedInstruction d;
            if (!DecodeAt(a, d)) {
                s = 3;
                m_failures.insert(a);
                return;
            }
            s = 1;
            // Marks only unknown bytes, so the start of an overlapping instruction keeps its 1.
            // The bound guards against a length beyond the region's bytes.
            for (std::size_t k = 1; k < d.length && a - r->start + k < r->state.size(); ++k)
                if (r->state[a - r->start + k] == 0)
                    r->state[a - r->start + k] = 2;
            Found f{a, Summarise(d), MapVa(d.target)};
            m_found.push_back(f);
            if (!d.isCall && !d.isJump) {
                // Operand values that point at code: candidates of the code-reference sweep.
                for (std::uint64_t v : {d.values[0], d.values[1], d.memoryAddress}) {
                    // A value without a mapping, or one outside the kept regions, is dropped. The
                    // rest waits in m_coderefs until CoderefSweep judges it, as a number may equal
                    // a code address by chance.
                    const Address t = MapVa(v);
                    if (t != kNone && IsCode(t))
                        m_coderefs.push_back(t);
                }
            }
            if (f.targetEa != kNone) {
                if (d.isCall) {
                    AddStartNoQueue(f.targetEa, CFG::FunctionStart::CALL);
                    m_queue.push_back(f.targetEa);
                } else if (d.isJump) {
                    // Recorded without asking IsCode. A target outside the kept regions is put
                    // down as failed when Walk reaches it, and being a leader it can become a
                    // one-byte error block in CFG::Compute.
                    m_leaders.insert(f.targetEa);
                    m_queue.push_back(f.targetEa);
                }
            }
            if (d.controlFlow && !d.isCall)
                m_leaders.insert(a + d.length);
            if (d.isCall)
                m_leaders.insert(a + d.length);
            if (!d.fallsThrough)
                return;
            if (a + d.length < a)
                return;
            a += d.length;
        }
    }

    // Used for call targets, which Walk queues itself. No name is known there, so an existing one
    // stays and only a lower source number is taken over.
    void AddStartNoQueue(Address ea, std::uint8_t source)
    {
        if (!IsCode(ea))
            return;
        auto [it, inserted] = m_starts.emplace(ea, CFG::FunctionStart{ea, source, {}});
        if (!inserted && source < it->second.source)
            it->second.source = source;
        m_leaders.insert(ea);
    }

    const CodeContext& m_context;
    const MappingAnnotation& m_mapping;
    std::vector<CodeRegion> m_regions;
    std::deque<Address> m_queue;
    std::vector<Found> m_found;
    std::vector<Address> m_coderefs;
    std::set<Address> m_leaders;
    std::set<Address> m_failures;
    std::map<Address, CFG::FunctionStart> m_starts;
};

// Takes up to 8 bytes, the width of the result. A failed read gives 0 with ok false, and since 0
// is also a real value the caller has to look at ok.
std::uint64_t ReadNumber(const File& file, std::uint64_t offset, unsigned width, bool bigEndian, bool& ok)
{
    const std::uint8_t* p = file.Read(offset, width);
    ok = p != nullptr;
    if (!p)
        return 0;
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k)
        v |= static_cast<std::uint64_t>(p[k]) << (bigEndian ? 8 * (width - 1 - k) : 8 * k);
    return v;
}

const ParsedStructure* FindStructure(const FileType& type, const std::wstring& name)
{
    // A structure without access is passed over, so callers may use the access of the result
    // unchecked.
    for (const auto& s : type.GetStructures())
        if (s.name == name && s.access)
            return &s;
    return nullptr;
}

std::wstring ReadName(const File& file, std::uint64_t offset)
{
    if (offset == kNone)
        return {};
    const std::string s = file.ReadCStringAscii(offset, 512);
    return std::wstring(s.begin(), s.end());
}

} // namespace

// Exported and symbol-table functions of the file's format: (address, name, source).
std::vector<CFG::FunctionStart> CollectFormatFunctions(const FileType& type, const MappingAnnotation& mapping,
                                                       const File& file)
{
    std::vector<CFG::FunctionStart> out;
    const bool be = type.GetLayout() && type.GetLayout()->IsBigEndian();
    // PE exports.
    if (const ParsedStructure* eat = FindStructure(type, L"Export address table")) {
        const std::uint64_t at = eat->access->GetOffset();
        const std::uint64_t count = std::min<std::uint64_t>(eat->access->GetSize() / 4, 65536);
        std::vector<std::wstring> names(count);
        const ParsedStructure* ent = FindStructure(type, L"Export name table");
        const ParsedStructure* eot = FindStructure(type, L"Export ordinal table");
        if (ent && eot) {
            const std::uint64_t n = std::min<std::uint64_t>(ent->access->GetSize() / 4, eot->access->GetSize() / 2);
            for (std::uint64_t i = 0; i < n; ++i) {
                bool ok1 = false, ok2 = false;
                const std::uint64_t rva = ReadNumber(file, ent->access->GetOffset() + 4 * i, 4, false, ok1);
                const std::uint64_t ordinal = ReadNumber(file, eot->access->GetOffset() + 2 * i, 2, false, ok2);
                // The ordinal is an index into the address table: a pair with ordinal 3 names
                // entry 3. An index past the table is dropped before it can write outside names.
                if (ok1 && ok2 && ordinal < count) {
                    const Address nameEa = mapping.Rva2Ea(static_cast<std::uint32_t>(rva));
                    names[ordinal] = ReadName(file, nameEa == kNone ? kNone : mapping.Ea2Off(nameEa));
                }
            }
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            bool ok = false;
            const std::uint64_t rva = ReadNumber(file, at + 4 * i, 4, false, ok);
            if (!ok || rva == 0)
                continue;
            const Address ea = mapping.Rva2Ea(static_cast<std::uint32_t>(rva));
            if (ea != kNone)
                out.push_back({ea, CFG::FunctionStart::EXPORT, names[i]});
        }
    }
    // ELF symbol tables: functions with a value.
    for (const auto& [tableName, stringsName] :
         {std::pair<std::wstring, std::wstring>{L".symtab", L".strtab"}, {L".dynsym", L".dynstr"}}) {
        const ParsedStructure* table = FindStructure(type, tableName);
        if (!table)
            continue;
        const std::uint64_t size = table->access->GetSize();
        const auto* array = dynamic_cast<const ArrayField*>(table->access->GetField());
        if (!array || array->GetElementCount() == 0)
            continue;
        // Tells the two ELF layouts apart: 240 bytes for 10 entries give 24, the 64-bit form, and
        // 160 bytes give 16, the 32-bit form. Any other quotient skips the table.
        const std::uint64_t entry = size / array->GetElementCount();
        if (entry != 16 && entry != 24)
            continue;
        const bool is64 = entry == 24;
        const ParsedStructure* strings = FindStructure(type, stringsName);
        const std::uint64_t strAt = strings ? strings->access->GetOffset() : kNone;
        const std::uint64_t strSize = strings ? strings->access->GetSize() : 0;
        const std::uint64_t count = std::min<std::uint64_t>(array->GetElementCount(), 1u << 20);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t e = table->access->GetOffset() + i * entry;
            bool ok = true, okv = true;
            const std::uint64_t nameOff = ReadNumber(file, e, 4, be, ok);
            const std::uint64_t info = ReadNumber(file, e + (is64 ? 4 : 12), 1, be, ok);
            const std::uint64_t shndx = ReadNumber(file, e + (is64 ? 6 : 14), 2, be, ok);
            const std::uint64_t value = ReadNumber(file, e + (is64 ? 8 : 4), is64 ? 8 : 4, be, okv);
            // The low four bits of info are the symbol type, where 2 is a function. Section index
            // 0 means that the symbol is defined elsewhere, so it has no code here.
            if (!ok || !okv || (info & 0xF) != 2 || shndx == 0 || value == 0)
                continue;
            const Address ea = mapping.Va2Ea(value);
            if (ea == kNone)
                continue;
            std::wstring name;
            if (strAt != kNone && nameOff < strSize)
                name = ReadName(file, strAt + nameOff);
            out.push_back({ea, tableName == L".symtab" ? CFG::FunctionStart::SYMBOL : CFG::FunctionStart::EXPORT,
                           name});
        }
    }
    return out;
}

// ---- CFG ----------------------------------------------------------------------

std::vector<Tag> CFG::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("USFN")};
}

void CFG::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto type = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    std::shared_ptr<File> file = analysis.GetFile();
    const int arch = type ? type->GetArchitecture() : 0;
    auto context = CodeContext::Create(arch, file, mapping);
    // The instructions store a plain pointer to the context, so this member has to keep it alive
    // as long as they are used.
    m_context = context;
    auto list = std::make_shared<InstructionList>();
    m_instructions = list;
    if (!file || !mapping || context->GetArchitecture() == 0)
        return; // nothing to decode: no blocks

    Discovery discovery(*context, *mapping, *file);
    // Seeds: entry point, exports and symbols, the user's function starts.
    if (type && type->GetEntryPoint() != kNone)
        discovery.AddStart(type->GetEntryPoint(), FunctionStart::ENTRY, {});
    if (type)
        for (const auto& f : CollectFormatFunctions(*type, *mapping, *file))
            discovery.AddStart(f.address, f.source, f.name);
    // A start already named by the format keeps that name in AddStart; Functions::Compute looks
    // the user's function up again and lets its name win.
    if (auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag)))
        for (const auto& [start, fn] : user->GetElements())
            discovery.AddStart(start, FunctionStart::USER, fn.GetName());
    ctx.Progress(10);
    discovery.Flush();
    ctx.Progress(40);
    // The sweeps go from decoded operands over pointers in data to bare bytes, and each takes up
    // only addresses whose state is still unknown. Another order would let weaker evidence claim
    // bytes first.
    if (!analysis.GetOptionBool("cfg_disable_coderef_sweep", false))
        discovery.CoderefSweep();
    if (!analysis.GetOptionBool("cfg_disable_dataref_sweep", false))
        discovery.DatarefSweep(*file, context->GetPointerWidth(), type && type->GetLayout() && type->GetLayout()->IsBigEndian());
    ctx.Progress(60);
    if (!analysis.GetOptionBool("cfg_disable_linear_sweep", false))
        discovery.LinearSweep(!analysis.GetOptionBool("cfg_disable_markov", false));
    ctx.Progress(80);

    // Instructions in address order.
    auto& found = discovery.GetFound();
    // Walk records in discovery order, while the block builder and the binary searches in the
    // lookup methods need ascending addresses.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.ea < b.ea; });
    list->reserve(found.size());
    for (const auto& f : found) {
        Instruction insn(f.ea, f.d.length, f.d.type);
        insn.flags = static_cast<std::uint8_t>((f.d.controlFlow ? Instruction::CONTROL_FLOW : 0) |
                                               (f.d.firstOperand != kNone ? Instruction::HAS_TARGET : 0));
        insn.traitCount = f.d.traitCount;
        for (unsigned k = 0; k < 3; ++k)
            insn.traits[k] = f.d.traits[k];
        insn.context = context.get();
        list->push_back(insn);
    }

    // Blocks: runs of adjacent instructions between leaders.
    const auto& leaders = discovery.GetLeaders();
    const auto& failures = discovery.GetFailures();
    std::unordered_map<Address, std::size_t> lastOfBlock; // block start -> index of its last instruction
    std::size_t i = 0;
    while (i < found.size()) {
        const Address start = found[i].ea;
        std::size_t j = i;
        for (;;) {
            const Found& f = found[j];
            const Address next = f.ea + f.d.length;
            if (f.d.controlFlow)
                break;
            // With instructions at 0x10 of 2 bytes, at 0x12 of 3 bytes and a leader at 0x15, the
            // block covers 0x10 to 0x15. An overlapping instruction at 0x11 would end it at 0x12,
            // as its start is not the expected next one.
            if (j + 1 >= found.size() || found[j + 1].ea != next || leaders.count(next))
                break;
            ++j;
        }
        const Found& last = found[j];
        const Address end = last.ea + last.d.length;
        BasicBlock block(start, end - start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, 0xFFFFFFFFu)), 0);
        // The code runs straight into a place that failed to decode. The block takes in that first
        // bad byte and the ERROR flag, while the third argument keeps the length of the decoded
        // part.
        if (!last.d.controlFlow && failures.count(end)) {
            block = BasicBlock(start, end - start + 1, block.length, BasicBlock::ERROR);
        }
        m_elements.emplace(start, std::move(block));
        lastOfBlock[start] = j;
        i = j + 1;
        // Overlapping instructions that start inside this block begin blocks of their own.
    }
    // Failed places reached by a branch: one-byte error blocks.
    for (Address a : failures)
        if (leaders.count(a) && !m_elements.count(a) && !FindContaining(a))
            m_elements.emplace(a, BasicBlock(a, 1, 0, BasicBlock::ERROR));

    // Edges.
    for (auto& [start, block] : m_elements) {
        auto it = lastOfBlock.find(start);
        if (it == lastOfBlock.end())
            continue;
        const Found& last = found[it->second];
        const Address source = last.ea;
        const Address next = last.ea + last.d.length;
        if (last.targetEa != kNone && (last.d.isJump || last.d.isCall) && m_elements.count(last.targetEa))
            block.successors.push_back({last.targetEa, last.d.isCall ? BasicBlock::CALL : BasicBlock::JUMP});
        // A block with the ERROR flag gets no fall-through edge, as it already covers the failed
        // byte that follows. CONTINUES is set where the flow goes on without a decision: after a
        // plain instruction or a call, not after a conditional jump.
        if (last.d.fallsThrough && m_elements.count(next) && !(block.flags & BasicBlock::ERROR)) {
            block.successors.push_back({next, BasicBlock::FALL_THROUGH});
            if (!last.d.controlFlow || last.d.isCall)
                block.flags |= BasicBlock::CONTINUES;
        }
        (void)source;
    }
    for (auto& [start, block] : m_elements) {
        auto it = lastOfBlock.find(start);
        if (it == lastOfBlock.end())
            continue;
        // A predecessor holds the address of the last instruction of the block it comes from,
        // whereas a successor holds the start of a block.
        const Address source = found[it->second].ea;
        for (const auto& e : block.successors) {
            auto target = m_elements.find(e.address);
            if (target != m_elements.end())
                target->second.predecessors.push_back({source, e.kind});
        }
    }

    // Starts without a block are dropped. The map yields the others in ascending order, which
    // Functions::Compute needs to take the following entry as its upper bound.
    for (const auto& [ea, s] : discovery.GetStarts())
        if (m_elements.count(ea))
            m_starts.push_back(s);
    ctx.Progress(99);
}

const InstructionList& CFG::GetInstructions() const
{
    static const InstructionList empty;
    return m_instructions ? *m_instructions : empty;
}

const Instruction* CFG::GetInstructionAt(Address a) const
{
    const auto& list = GetInstructions();
    auto it = std::lower_bound(list.begin(), list.end(), a,
                               [](const Instruction& i, Address v) { return i.GetStart() < v; });
    return it != list.end() && it->GetStart() == a ? &*it : nullptr;
}

Address CFG::GetInstructionStart(Address a, const BasicBlock* block) const
{
    if (!block)
        block = FindContaining(a);
    if (!block || !block->IsCode() || !block->Contains(a))
        return kNoAddress;
    // The last instruction of the block starting at or before a.
    const auto& list = GetInstructions();
    auto it = std::upper_bound(list.begin(), list.end(), a,
                               [](Address v, const Instruction& i) { return v < i.GetStart(); });
    // The search yields the first instruction after a, so the loop looks back from there. For an
    // instruction from 0x20 to 0x25 and a = 0x23, one step back gives 0x20. Instructions before
    // the block are not considered.
    while (it != list.begin()) {
        --it;
        if (it->GetStart() < block->GetStart())
            break;
        if (it->Contains(a))
            return it->GetStart();
        if (it->GetEnd() <= a)
            break;
    }
    return kNoAddress;
}

const BasicBlock* CFG::GetNextBlock(const BasicBlock& block) const
{
    auto it = m_elements.upper_bound(block.GetStart());
    return it == m_elements.end() ? nullptr : &it->second;
}

// ---- functions ------------------------------------------------------------------

std::wstring Function::GetLabel(Address va, bool localLabels) const
{
    if (va < vaStart || va - vaStart >= m_size)
        return {};
    if (va == vaStart)
        return GetName();
    wchar_t buf[48];
    // For a function foo at 0x401000 the address 0x401010 becomes loc_401010 or foo+0x10.
    if (localLabels)
        std::swprintf(buf, sizeof buf / sizeof buf[0], L"loc_%llX", static_cast<unsigned long long>(va));
    else
        std::swprintf(buf, sizeof buf / sizeof buf[0], L"+0x%llX", static_cast<unsigned long long>(va - vaStart));
    return localLabels ? std::wstring(buf) : GetName() + buf;
}

std::vector<Tag> Functions::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("USFN")};
}

void Functions::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    if (!cfg)
        return;
    auto user = std::dynamic_pointer_cast<UserFunctions>(analysis.GetAnnotation(UserFunctions::tag));
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    const auto& blocks = cfg->GetElements();
    const auto& starts = cfg->GetFunctionStarts();
    constexpr std::size_t kMaxBlocksPerFunction = 100000;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const Address s = starts[k].address;
        // The next start is a hard upper limit, so functions do not overlap. The last one has
        // kNone, which in effect limits nothing.
        const Address next = k + 1 < starts.size() ? starts[k + 1].address : kNone;
        // Blocks reachable without calls, from s, below the next start.
        Address end = s;
        std::uint32_t count = 0;
        std::vector<Address> stack{s};
        std::set<Address> seen{s};
        while (!stack.empty() && seen.size() < kMaxBlocksPerFunction) {
            const Address b = stack.back();
            stack.pop_back();
            auto it = blocks.find(b);
            if (it == blocks.end())
                continue;
            const BasicBlock& block = it->second;
            // The end is the highest block end reached, so a gap between blocks counts as part of
            // the function: blocks 0x1000 to 0x1020 and 0x1040 to 0x1060 give 0x60 bytes.
            end = std::max(end, std::min(block.GetEnd(), next));
            for (const auto& e : block.successors) {
                // With starts at 0x1000 and 0x1100, a jump from the first to 0x1200 is not
                // followed; it leaves the function like a call does.
                if (e.kind == BasicBlock::CALL || e.address < s || e.address >= next)
                    continue;
                if (seen.insert(e.address).second)
                    stack.push_back(e.address);
            }
        }
        for (Address b : seen)
            if (b < end && blocks.count(b))
                ++count;
        // A function covers at least one byte; with size 0, GetLabel would reject even its own
        // start.
        if (end <= s)
            end = s + 1;
        const Address va = mapping ? mapping->Ea2Va(s) : s;
        std::wstring name = starts[k].name;
        bool defaultName = false;
        FunctionPrototype prototype;
        const DebugFunction* userFn = user ? user->FindAt(s) : nullptr;
        // A name given by the user wins over the one from the format and brings the whole
        // prototype with it.
        if (userFn && !userFn->GetPrototypeName().empty()) {
            prototype = *userFn;
            name = prototype.GetPrototypeName();
        } else {
            if (name.empty()) {
                wchar_t buf[32];
                std::swprintf(buf, 32, L"sub_%llX", static_cast<unsigned long long>(va));
                name = buf;
                defaultName = true;
            }
            prototype = FunctionPrototype(name, L"", {}, Type{}, {}, false, false, false, Visbility::Default,
                                          CallingConvention::Unknown);
        }
        Function f(s, end - s, prototype, defaultName);
        f.blockCount = count;
        f.source = starts[k].source;
        f.vaStart = va;
        m_elements.emplace(s, std::move(f));
    }
    ctx.Progress(99);
}

// ---- loops ------------------------------------------------------------------------

std::vector<Tag> Loops::GetDependencies() const
{
    return {MakeTag("CFG"), MakeTag("FUNC")};
}

void Loops::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    auto functions = std::dynamic_pointer_cast<Functions>(analysis.GetAnnotation(Functions::tag));
    if (!cfg || !functions)
        return;
    const auto& blocks = cfg->GetElements();
    // Shared by all functions and keyed by header, so several back edges to one header widen a
    // single loop.
    std::map<Address, Address> loops; // header -> end
    for (const auto& [s, fn] : functions->GetElements()) {
        // Depth-first walk; an edge to a block on the walk's stack is a back
        // edge, and its target heads a loop.
        enum : std::uint8_t { NEW = 0, ACTIVE = 1, DONE = 2 };
        std::unordered_map<Address, std::uint8_t> state;
        // An explicit stack with the next edge to try in each frame replaces recursion, so a long
        // chain of blocks cannot exhaust the call stack.
        struct FrameT {
            Address block;
            std::size_t edge;
        };
        std::vector<FrameT> stack{{s, 0}};
        state[s] = ACTIVE;
        std::size_t visited = 0;
        while (!stack.empty() && visited < 100000) {
            FrameT& top = stack.back();
            auto it = blocks.find(top.block);
            if (it == blocks.end() || top.edge >= it->second.successors.size()) {
                state[top.block] = DONE;
                stack.pop_back();
                continue;
            }
            // The index moves on before a push, since push_back may reallocate the stack and leave
            // top dangling.
            const auto& e = it->second.successors[top.edge++];
            if (e.kind == BasicBlock::CALL || !fn.Contains(e.address))
                continue;
            auto& st = state[e.address];
            if (st == ACTIVE) {
                // A new header starts with end 0. Back edges to 0x10 from blocks ending at 0x30
                // and 0x40 give end 0x40, and so a loop of 0x30 bytes.
                Address& end = loops[e.address];
                end = std::max(end, it->second.GetEnd());
            } else if (st == NEW) {
                st = ACTIVE;
                ++visited;
                stack.push_back({e.address, 0});
            }
        }
    }
    // A header can lie after the block that jumps back to it, and the unsigned length would then
    // wrap; such a pair makes no loop.
    for (const auto& [header, end] : loops)
        if (end > header)
            m_elements.emplace(header, Loop(header, end - header));
    ctx.Progress(99);
}

} // namespace zefra
