// 'ASMB': instructions and the data items between them, the linear decode
// used when the control-flow analysis is switched off, and instructions as
// text with the names the analyses found.
#include "engine/code/assembly.h"

#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"

#include <algorithm>

namespace zefra {

// Tokens are made first and names put in afterwards, so a name changes only the returned string.
// Tokens handed back through out keep their original text.
std::wstring Instruction::Disassemble(bool hex, bool names, const std::shared_ptr<const FileStructure>&,
                                      const std::shared_ptr<const Functions>& functions,
                                      const std::shared_ptr<const Symbols>& symbols,
                                      const std::shared_ptr<const Strings>&, std::vector<InstructionToken>* out) const
{
    std::vector<InstructionToken> local;
    std::vector<InstructionToken>& tokens = out ? *out : local;
    tokens.clear();
    Tokenize(tokens, hex);
    std::wstring text;
    for (const auto& t : tokens) {
        std::wstring piece = t.text;
        if (names && context && (t.kind == TOKEN_ADDRESS || t.kind == TOKEN_IMMEDIATE || t.kind == TOKEN_NUMBER_ADDRESS)) {
            // A value that maps to no place in the file gives kNoAddress and stays a number.
            const Address ea = context->Va2Ea(t.value);
            if (ea != kNoAddress) {
                if (functions)
                    if (const Function* f = functions->FindAt(ea))
                        piece = f->GetName();
                // Functions come first: symbols are asked only while piece is still the token's
                // own text, so a function name is not replaced by a symbol at the same address.
                if (piece == t.text && symbols) {
                    auto at = symbols->GetSymbolsAt(ea);
                    if (!at.empty())
                        piece = at.front()->GetName();
                }
            }
        }
        text += piece;
    }
    return text;
}

namespace {

// Linear decode of the executable regions (no control-flow analysis).
std::shared_ptr<InstructionList> DecodeLinear(const CodeContext& context, const MappingAnnotation& mapping)
{
    auto list = std::make_shared<InstructionList>();
    // Callers get an empty list, not null, when there is no architecture or no file to decode.
    if (context.GetArchitecture() == 0 || !context.GetFile())
        return list;
    const File& file = *context.GetFile();
    // Without executable regions (raw code) every region is decoded.
    bool anyExecutable = false;
    std::uint64_t bytes = 0;
    for (const auto& [start, region] : mapping.GetElements())
        anyExecutable = anyExecutable || region.IsExecutable() || region.IsCode();
    // The condition must match the one in the decode loop below, or the reservation counts other
    // regions than those decoded. With 1000 bytes it asks for 1000 / 2 + 16 = 516 entries.
    for (const auto& [start, region] : mapping.GetElements())
        if (!anyExecutable || region.IsExecutable() || region.IsCode())
            bytes += region.GetFileSize();
    // Room for the shortest instructions on average: capacity never written
    // costs no memory, and the list is not copied while it grows.
    list->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 2 + 16, 1ull << 28)));
    // At least 1, so that the loop moves on past undecodable bytes even with an alignment of 0.
    // With an alignment of 4 it tries again 4 bytes later.
    const unsigned step = std::max(1u, context.GetAlignment());
    for (const auto& [start, region] : mapping.GetElements()) {
        if (anyExecutable && !region.IsExecutable() && !region.IsCode())
            continue;
        const std::vector<std::uint8_t> code = file.ReadCopyVector(region.GetOffset(), region.GetFileSize());
        // A region without a virtual address has kNoAddress here. It is passed on as it is below,
        // because adding an offset to it would make a false address.
        const std::uint64_t va = region.Ea2Va(start);
        for (std::size_t at = 0; at < code.size();) {
            // The decoder is offered no more than what is left of the region, so an instruction
            // can't run on into bytes that were not read.
            const std::size_t n = std::min<std::size_t>(context.GetMaxLength(), code.size() - at);
            DecodedInstruction d;
            // A length of 0 counts as a failure too; otherwise at would not advance and the loop
            // would not end.
            if (!context.Decode(code.data() + at, n, va == kNoAddress ? kNoAddress : va + at, d) || d.length == 0) {
                at += step; // undecodable bytes stay data
                continue;
            }
            Instruction insn(start + at, d.length, d.type);
            insn.flags = InstructionFlags(d);
            insn.SetTraits(d.traits, d.traitCount);
            // A plain pointer: the context has to outlive the list. Adopt therefore stores both
            // together.
            insn.context = &context;
            list->push_back(insn);
            at += d.length;
        }
    }
    return list;
}

} // namespace

// ---- iteration over instructions and data items -------------------------------

class AssemblyIterator : public AnnotationIterator {
public:
    // A new iterator stands at the end with no current item. Seek or SetEnd has to place it before
    // use, and the assembly must outlive it.
    explicit AssemblyIterator(const Assembly& owner) : m_owner(owner) {}

    const InstructionList& List() const { return *m_owner.m_instructions; }
    const MappingAnnotation& Mapping() const { return *m_owner.m_mapping; }

    // Places the iterator on the item holding a, else the first one after it.
    AnnotationIterator* Seek(Address a) override
    {
        m_end = false;
        const auto& list = List();
        // An instruction holding a wins.
        std::size_t i = m_owner.LowerBound(a);
        // LowerBound may also return an instruction that starts after a, hence the test of the
        // start.
        if (i < list.size() && list[i].GetStart() <= a) {
            m_index = i;
            Hold(list[i]);
            return this;
        }
        // Even when a lies in data, the index is kept: it names the next instruction, where
        // MakeData has to stop.
        m_index = i;
        const Region* region = Mapping().GetRegion(a);
        if (!region) {
            // The next region after a.
            auto& regions = Mapping().GetElements();
            auto it = regions.upper_bound(a);
            if (it == regions.end()) {
                SetEnd();
                return this;
            }
            // The key found is greater than a, so repeated calls only move forward and come to an
            // end.
            return Seek(it->first);
        }
        // The item starts at a itself, even in the middle of an aligned group: seeking 0x1003
        // gives an item from 0x1003, not from 0x1000.
        MakeData(a, *region);
        return this;
    }
    bool AtEnd() const override { return m_end; }
    bool AtBegin() const override
    {
        if (m_end)
            return false;
        const auto& regions = Mapping().GetElements();
        return regions.empty() || m_current->GetStart() <= regions.begin()->first;
    }
    void Next() override
    {
        if (m_end)
            return;
        const auto& list = List();
        const Address end = m_current->GetEnd();
        // The address of the current item tells its kind: m_data is a data item, otherwise it is
        // an instruction and m_index is its own index.
        if (m_current != &m_data) {
            // An overlapping instruction starting inside this one comes next.
            if (m_index + 1 < list.size() && list[m_index + 1].GetStart() < end) {
                ++m_index;
                Hold(list[m_index]);
                return;
            }
        }
        // kNoAddress marks "no address", so an item ending there has nothing after it to seek.
        if (end == kNoAddress) {
            SetEnd();
            return;
        }
        Seek(end);
    }
    void Previous() override
    {
        const auto& regions = Mapping().GetElements();
        if (regions.empty())
            return;
        // From the end, the walk back starts at the end of the mapping, which makes the last item
        // the previous one.
        Address start = m_end ? Mapping().GetEnd() : m_current->GetStart();
        // Nothing lies before address 0, and start - 1 would wrap around.
        if (start == 0)
            return;
        // The item ending at start: an instruction, or the data before it.
        const auto& list = List();
        std::size_t i = m_owner.LowerBound(start - 1);
        if (i < list.size() && list[i].GetStart() <= start - 1) {
            // Hold does not clear the end mark, so it is cleared here for a step back from the
            // end.
            m_end = false;
            m_index = i;
            Hold(list[i]);
            return;
        }
        const Region* region = Mapping().GetRegion(start - 1);
        if (!region) {
            // The byte before start is in no region: go on from the end of the nearest region
            // below. If there is none, the iterator stays where it is.
            auto it = regions.upper_bound(start - 1);
            if (it == regions.begin())
                return;
            --it;
            start = it->second.GetEnd();
            region = &it->second;
        }
        // Data before start, aligned like the items of a forward walk.
        Address from = region->GetStart();
        const Address fileEnd = region->GetStart() + region->GetFileSize();
        // Past the file's bytes the gap is one item, so it begins at fileEnd. Otherwise round down
        // to an item boundary: with items of 8 bytes, a start of 0x1010 gives 0x100F & ~7 =
        // 0x1008.
        if (start > fileEnd) {
            from = std::max(from, fileEnd);
        } else {
            from = std::max(from, (start - 1) & ~(Instruction::kDataItemSize - 1));
        }
        // An instruction ending inside that group moves the beginning up: if it ends at 0x100A,
        // the data before 0x1010 starts at 0x100A, not at 0x1008.
        if (i > 0 && list[i - 1].GetEnd() > from && list[i - 1].GetEnd() < start)
            from = list[i - 1].GetEnd();
        Seek(from);
    }
    // The note lies inside the iterator, for instructions as well as for data, so moving or
    // destroying the iterator invalidates what out points to.
    Address Get(const Note*& out) const override
    {
        out = m_end ? nullptr : m_current;
        return m_end ? kNoAddress : m_current->GetStart();
    }
    // Positions are compared by start and size, not by pointer, since each iterator has its own
    // copy of the item. The end test comes first because m_current is null there.
    bool Equals(const AnnotationIterator& other) const override
    {
        auto* o = dynamic_cast<const AssemblyIterator*>(&other);
        if (!o || &o->m_owner != &m_owner)
            return false;
        if (m_end || o->m_end)
            return m_end == o->m_end;
        return m_current->GetStart() == o->m_current->GetStart() && m_current->GetSize() == o->m_current->GetSize();
    }
    void SetEnd()
    {
        m_end = true;
        m_current = nullptr;
        m_index = List().size();
    }

private:
    // The instructions are kept as records: the current one is made here.
    void Hold(const Instruction& instruction)
    {
        m_item = instruction;
        m_current = &m_item;
    }
    // Needs m_index to be the first instruction after a, as Seek leaves it; the item stops there,
    // or at the end of the region.
    void MakeData(Address a, const Region& region)
    {
        const auto& list = List();
        Address limit = region.GetEnd();
        if (m_index < list.size())
            limit = std::min(limit, list[m_index].GetStart());
        const Address fileEnd = region.GetStart() + region.GetFileSize();
        std::uint8_t flags = Instruction::DATA;
        Address end;
        if (a >= fileEnd) {
            end = limit;
            flags |= Instruction::NO_FILE_BYTES;
        } else {
            // The item ends at the next aligned boundary unless an instruction or the file's bytes
            // end it sooner. With items of 8 bytes, a = 0x1003 gives (0x1003 | 7) + 1 = 0x1008.
            // The item size must be a power of two for this.
            end = std::min({limit, fileEnd, (a | (Instruction::kDataItemSize - 1)) + 1});
        }
        // An item holds at least one byte, so that Next moves forward.
        if (end <= a)
            end = a + 1;
        m_data = Instruction(a, end - a, INSN_OTHER);
        m_data.flags = flags;
        m_data.context = m_owner.m_context.get();
        m_current = &m_data;
    }

    const Assembly& m_owner;
    // Index of the current instruction or, on a data item, of the next instruction; the list's
    // size at the end.
    std::size_t m_index = 0;
    // Points to m_item or m_data of this same object, or is null at the end. A memberwise copy
    // would still point into the object it was copied from.
    const Instruction* m_current = nullptr;
    Instruction m_item;
    Instruction m_data;
    bool m_end = true;
};

// ---- the component ----------------------------------------------------------

namespace {
const InstructionList& EmptyList()
{
    static const InstructionList empty;
    return empty;
}
} // namespace

// Both pointers start with empty objects, so iterating before Compute finds no regions and gives
// the end.
Assembly::Assembly(Analysis& analysis)
    : Annotation(analysis), m_instructions(std::make_shared<InstructionList>()),
      m_mapping(std::make_shared<MappingAnnotation>(analysis))
{
}

Assembly::~Assembly() = default;

std::vector<Tag> Assembly::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("CFG")};
}

// Nothing is copied. The mapping is taken from the context, so data items fill gaps in the same
// regions the context works with. Without a context the earlier mapping, width and architecture
// stay.
void Assembly::Adopt(std::shared_ptr<const CodeContext> context, std::shared_ptr<const InstructionList> list)
{
    m_context = std::move(context);
    m_instructions = list ? std::move(list) : std::make_shared<InstructionList>();
    if (m_context) {
        m_mapping = m_context->GetMappingPtr();
        m_pointerWidth = m_context->GetPointerWidth();
        m_architecture = m_context->GetArchitecture();
    }
}

void Assembly::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    // A control-flow analysis without a context has nothing to share, and the linear decode below
    // is used instead.
    if (auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag)); cfg && cfg->GetContext()) {
        Adopt(cfg->GetContext(), cfg->GetInstructionList());
        return;
    }
    std::shared_ptr<const MappingAnnotation> mapping = analysis.GetMapping();
    auto type = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    auto context = type ? CodeContext::Create(*type, analysis.GetFile(), mapping)
                        : CodeContext::Create(ARCH_NONE, false, analysis.GetFile(), mapping);
    // The file names an architecture but the context ended up with none: report it and carry on,
    // so the component still gets a context and a list.
    if (type && type->GetArchitecture() != ARCH_NONE && context->GetArchitecture() == ARCH_NONE)
        analysis.Error(1, NoDecoderText(type->GetArchitecture()), tag, 0);
    auto list = DecodeLinear(*context, *mapping);
    Adopt(context, list);
}

std::size_t Assembly::LowerBound(Address a) const
{
    const auto& list = GetInstructions();
    // First instruction whose end is after a; instructions sorted by start,
    // and an overlapped one may end after a later one starts.
    const std::size_t i = list.UpperBound(a);
    if (i > 0 && list[i - 1].Contains(a))
        return i - 1;
    return i;
}

std::vector<std::uint8_t> Assembly::GetNopPattern() const
{
    return m_context ? m_context->GetNopPattern() : std::vector<std::uint8_t>{};
}

void ApplyMagicMask(const Assembly& assembly, SelectedRange& range, unsigned roles)
{
    // Cleared before the early return, so calling with no roles removes an earlier mask.
    range.ClearMask();
    if (range.IsEmpty() || roles == 0)
        return;
    struct Span {
        Address begin;
        Address end;
        Mask keep;
    };
    std::vector<Span> spans;
    // Clips to the range, since the first and last instructions may reach beyond it, and joins
    // neighbouring spans with the same mask, so that SetMask is called less often.
    const auto add = [&](Address begin, Address end, Mask keep) {
        begin = std::max(begin, range.start);
        end = std::min(end, range.end);
        if (begin >= end)
            return;
        if (!spans.empty() && spans.back().keep == keep && spans.back().end == begin)
            spans.back().end = end;
        else
            spans.push_back({begin, end, keep});
    };
    const auto& list = assembly.GetInstructions();
    std::vector<Instruction::EncodingPart> parts;
    for (std::size_t i = assembly.LowerBound(range.start); i < list.size() && list[i].GetStart() < range.end; ++i) {
        const Instruction& insn = list[i];
        if (insn.IsData())
            continue;
        parts.clear();
        // An instruction whose parts can't be told keeps all its bytes in the mask.
        if (!insn.GetEncodingParts(parts))
            continue;
        Address at = insn.GetStart();
        for (const auto& part : parts) {
            const Address end = at + part.size;
            if (part.size && (part.role & roles)) {
                // For a register part only the last byte changes, and only in the half-bytes
                // naming registers: registerNibbles of 0x0F drops the low half and keeps the high
                // one.
                if (part.role == Instruction::ROLE_REGISTER)
                    add(end - 1, end, static_cast<Mask>(MASK_BYTE & ~part.registerNibbles));
                else
                    add(at, end, MASK_EXCLUDED);
            }
            // Parts follow one another without gaps, so at also moves past those whose role was
            // not asked for.
            at = end;
        }
    }
    for (const Span& span : spans)
        range.SetMask(span.begin, span.end, span.keep);
}

const InstructionList& Assembly::GetInstructions() const
{
    return m_instructions ? *m_instructions : EmptyList();
}

FoundInstruction Assembly::FindInstruction(Address a) const
{
    const auto& list = GetInstructions();
    const std::size_t i = LowerBound(a);
    if (i < list.size()) {
        Instruction insn = list[i];
        // LowerBound gives the next instruction when a lies in data, so the hit has to be checked.
        if (insn.Contains(a))
            return FoundInstruction(insn);
    }
    return nullptr;
}

FoundInstruction Assembly::GetInstructionAt(Address a) const
{
    FoundInstruction i = FindInstruction(a);
    // An instruction that starts inside another is still found by its own start, because
    // LowerBound prefers the later one.
    return i && i->GetStart() == a ? i : nullptr;
}

Address Assembly::GetInstructionStart(Address a) const
{
    const FoundInstruction i = FindInstruction(a);
    return i ? i->GetStart() : kNoAddress;
}

Annotation::iterator Assembly::begin() const
{
    auto* it = new AssemblyIterator(*this);
    const auto& regions = m_mapping->GetElements();
    // Without regions the iterator keeps its initial end state and equals end().
    if (!regions.empty())
        it->Seek(regions.begin()->first);
    return iterator(it);
}

Annotation::iterator Assembly::end() const
{
    auto* it = new AssemblyIterator(*this);
    it->SetEnd();
    return iterator(it);
}

Annotation::iterator Assembly::find_or_next(Address a) const
{
    auto* it = new AssemblyIterator(*this);
    it->Seek(a);
    return iterator(it);
}

Annotation::iterator Assembly::find(Address a) const
{
    auto* it = new AssemblyIterator(*this);
    it->Seek(a);
    const Note* note = nullptr;
    const Address start = it->Get(note);
    // For an unmapped address Seek moves on to the next region; that item does not hold a, so the
    // result becomes the end.
    if (!note || !static_cast<const LocalizedNote*>(note)->Contains(a) || start > a)
        it->SetEnd();
    return iterator(it);
}

Annotation::iterator Assembly::find_or_previous(Address a) const
{
    auto* it = new AssemblyIterator(*this);
    it->Seek(a);
    const Note* note = nullptr;
    // At the end Get returns kNoAddress, which would equal an a of kNoAddress; the null test
    // catches that case. With an instruction at 0x1000 and a = 0x1002, the starts differ and the
    // item before 0x1000 is taken.
    if (it->Get(note) != a || !note) {
        // The item before the one find_or_next gives; none before the first.
        if (!it->AtEnd() && it->AtBegin())
            it->SetEnd();
        else
            it->Previous();
    }
    return iterator(it);
}

} // namespace zefra
