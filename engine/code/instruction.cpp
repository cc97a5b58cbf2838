// The decoders behind the instructions, and what an instruction tells about
// itself: its tokens, references, encoding and details, decoded again from
// the file's bytes when asked.
#include "engine/code/instruction.h"

#include "engine/code/codecontext.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <ranges>
#include <stdexcept>

namespace zefra {

namespace {

// A context that decodes nothing: files of no known architecture still get
// data items that read their bytes.
class DataContext : public CodeContext {
public:
    // Create tests for this zero before pairing an ARM decoder with its sibling, so the fallback
    // gets none.
    int GetArchitecture() const override { return 0; }
    unsigned GetPointerWidth() const override { return 4; }
    unsigned GetMaxLength() const override { return 1; }
    unsigned GetAlignment() const override { return 1; }
    bool Decode(const std::uint8_t*, std::size_t, std::uint64_t, DecodedInstruction&, std::uint8_t) const override
    {
        // With nothing decoded, an instruction asked for its first operand's target answers
        // kNoAddress.
        return false;
    }
    void Tokenize(const std::uint8_t*, std::size_t, std::uint64_t va, bool,
                  std::vector<Instruction::InstructionToken>& tokens, std::uint8_t) const override
    {
        tokens.push_back({TOKEN_ERROR, va, L"(bad)"});
    }
    void GetReferences(const std::uint8_t*, std::size_t, std::uint64_t, std::vector<OperandReference>&,
                       std::uint8_t) const override
    {
    }
    bool GetEncodingParts(const std::uint8_t*, std::size_t, std::uint64_t, std::vector<Instruction::EncodingPart>&,
                          std::uint8_t) const override
    {
        return false;
    }
    bool GetDetails(const std::uint8_t*, std::size_t, std::uint64_t, std::vector<std::pair<std::string, std::string>>&,
                    std::uint8_t) const override
    {
        return false;
    }
};

} // namespace

// ---- context ----------------------------------------------------------------

namespace {

// The live contexts by number (0 is none). Instructions are read on any
// thread: a number's slot is read without the lock.
constexpr std::size_t kContextSlots = 1u << 16;
// Static storage starts every slot as null, and the constructor hands out numbers from 1 up, so
// slot 0 stays empty.
std::atomic<const CodeContext*> g_contexts[kContextSlots];
std::mutex g_contextsMutex;
std::size_t g_nextContextSlot = 1; // where the search for a free slot begins

} // namespace

CodeContext::CodeContext()
{
    std::lock_guard<std::mutex> lock(g_contextsMutex);
    // Tries each of the 65535 usable slots at most once, going on from the last number handed out
    // and wrapping from 65535 to 1. A freed number is taken again only when the search comes round
    // to it; until then a leftover ContextRef reads null.
    for (std::size_t n = 1; n < kContextSlots; ++n) {
        const std::size_t slot = g_nextContextSlot;
        g_nextContextSlot = slot + 1 < kContextSlots ? slot + 1 : 1;
        // A relaxed load is enough here: slots are written only under the mutex held now.
        if (!g_contexts[slot].load(std::memory_order_relaxed)) {
            m_id = static_cast<std::uint16_t>(slot);
            // Pairs with the acquire load in Lookup: a thread that sees this pointer also sees
            // what was written before it, m_id included.
            g_contexts[slot].store(this, std::memory_order_release);
            return;
        }
    }
    throw std::length_error("too many instruction decoders open at once");
}

CodeContext::~CodeContext()
{
    std::lock_guard<std::mutex> lock(g_contextsMutex);
    // From here on a ContextRef with this number reads null. The table does not keep a context
    // alive, so whoever uses instructions must keep hold of the context that decodes them.
    g_contexts[m_id].store(nullptr, std::memory_order_release);
}

std::uint16_t ContextRef::IdOf(const CodeContext* context)
{
    return context ? context->m_id : 0;
}

const CodeContext* ContextRef::Lookup(std::uint16_t id)
{
    // No range check is needed: a 16-bit id can only reach the 65536 slots there are.
    return g_contexts[id].load(std::memory_order_acquire);
}

// An instruction keeps its place, summary and decoder in 32 bytes.
static_assert(sizeof(void*) != 8 || sizeof(Instruction) == 32);

// Never returns null: when no decoder is made, a DataContext takes its place. The file and mapping
// may be null too, in which case ReadAt gives no bytes.
std::shared_ptr<CodeContext> CodeContext::Create(int architecture, bool bigEndian, std::shared_ptr<File> file,
                                                 std::shared_ptr<const MappingAnnotation> mapping, bool sparcV9)
{
    std::shared_ptr<CodeContext> c;
    if (architecture == ARCH_X86 || architecture == ARCH_AMD64)
        c = MakeX86Context(architecture == ARCH_AMD64);
    else if (architecture != ARCH_NONE)
        c = MakeCapstoneContext(architecture, bigEndian, sparcV9);
    if (!c)
        c = std::make_shared<DataContext>();
    // 32-bit ARM code mixes the ARM and Thumb instruction sets: each
    // context of the pair decodes one, and instructions point at theirs.
    if (architecture == ARCH_ARM || architecture == ARCH_ARM_THUMB) {
        // The sibling is a full context of its own and draws its own number, so a ContextRef tells
        // ARM instructions from Thumb ones by which of the two it names.
        auto other = MakeCapstoneContext(architecture == ARCH_ARM ? ARCH_ARM_THUMB : ARCH_ARM, bigEndian);
        if (other && c->GetArchitecture() != 0) {
            // The sibling gets copies of the file and mapping, which must happen before both are
            // moved into the main context below.
            other->m_file = file;
            other->m_mapping = mapping;
            // The sibling points back without owning, as two owning pointers would keep each other
            // alive. It must therefore not be used after the main context is gone.
            other->m_sibling = c.get();
            // Taken before the move on the next line, which may leave `other` empty.
            c->m_sibling = other.get();
            c->m_ownedSibling = std::move(other);
        }
    }
    c->m_file = std::move(file);
    c->m_mapping = std::move(mapping);
    return c;
}

std::shared_ptr<CodeContext> CodeContext::Create(const FileType& type, std::shared_ptr<File> file,
                                                 std::shared_ptr<const MappingAnnotation> mapping)
{
    return Create(type.GetArchitecture(), InstructionsAreBigEndian(type), std::move(file), std::move(mapping),
                  IsSparcV8Plus(type));
}

bool IsSparcV8Plus(const FileType& type)
{
    if (type.GetArchitecture() != ARCH_SPARC || type.GetFiletypeName() != "ELF" || !type.GetFile())
        return false;
    // e_machine, in the file's byte order (SPARC files are big-endian).
    const std::uint8_t* machine = type.GetFile()->Read(18, 2);
    // The bytes 00 12 give 0 << 8 | 0x12 = 18, which ELF calls EM_SPARC32PLUS. An unreadable
    // header counts as no.
    return machine && (machine[0] << 8 | machine[1]) == 18;
}

bool InstructionsAreBigEndian(const FileType& type)
{
    const auto layout = type.GetLayout();
    if (!layout || !layout->IsBigEndian())
        return false;
    switch (type.GetArchitecture()) {
    // A64 instructions are little-endian even where the data is big-endian.
    case ARCH_ARM64:
        return false;
    case ARCH_ARM:
    case ARCH_ARM_THUMB: {
        // ELF flag EF_ARM_BE8: data big-endian, instructions little-endian.
        if (type.GetFiletypeName() != "ELF" || !type.GetFile())
            return true;
        // e_flags lies at offset 36 of a 32-bit ELF header. The file is big-endian here, so the
        // flag 0x00800000 is stored as 00 80 00 00 and shows as bit 0x80 of the second byte.
        // Without readable flags the instructions are taken to be big-endian like the data.
        const std::uint8_t* flags = type.GetFile()->Read(36, 4);
        return !flags || !(flags[1] & 0x80);
    }
    default:
        return true;
    }
}

// Bit i of the mask stands for byte i of the instruction. One opcode byte followed by a four-byte
// offset sets bits 1 to 4, so the mask is 0x1E. On failure the mask is left 0.
bool CodeContext::GetOffsetMask(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, std::uint32_t& mask,
                                std::uint8_t itState) const
{
    mask = 0;
    std::vector<Instruction::EncodingPart> parts;
    if (!GetEncodingParts(bytes, n, va, parts, itState))
        return false;
    std::uint64_t at = 0;
    for (const Instruction::EncodingPart& part : parts) {
        // Offset bytes from the 32nd on have no bit in the mask and are left out.
        if (part.role & Instruction::ROLE_OFFSET)
            for (std::uint64_t i = at; i < at + part.size && i < 32; ++i)
                mask |= std::uint32_t{1} << i;
        // Positions come from adding up the sizes, so the parts must be in byte order and leave no
        // gaps.
        at += part.size;
    }
    return true;
}

// Returns how many bytes were copied, which may be fewer than max: the copy stops at the end of
// the region's file bytes or of the file, whichever comes first. Zero means nothing could be read.
std::size_t CodeContext::ReadAt(Address ea, std::uint8_t* buf, std::size_t max) const
{
    if (!m_file || !m_mapping)
        return 0;
    const Region* region = m_mapping->GetRegion(ea);
    // An address can lie in a region but past the part the file backs; there are no bytes to give
    // for it.
    if (!region || ea - region->GetStart() >= region->GetFileSize())
        return 0;
    // In a region with 0x200 file bytes, an address 0x1F8 into it leaves 8, so a request for 16 is
    // cut to 8.
    const std::uint64_t inRegion = region->GetFileSize() - (ea - region->GetStart());
    const std::uint64_t offset = region->GetOffset() + (ea - region->GetStart());
    std::uint64_t n = std::min<std::uint64_t>(max, inRegion);
    // Checked before the subtraction below, which would wrap to a huge count for an offset past
    // the end.
    if (offset >= m_file->GetSize())
        return 0;
    n = std::min<std::uint64_t>(n, m_file->GetSize() - offset);
    const std::uint8_t* p = m_file->Read(offset, n);
    if (!p)
        return 0;
    std::copy(p, p + n, buf);
    return static_cast<std::size_t>(n);
}

std::uint64_t CodeContext::Ea2Va(Address ea) const
{
    return m_mapping ? m_mapping->Ea2Va(ea) : kNoAddress;
}

Address CodeContext::Va2Ea(std::uint64_t va) const
{
    return m_mapping ? m_mapping->Va2Ea(va) : kNoAddress;
}

std::wstring FormatNumber(std::uint64_t value, bool hex)
{
    // The longest results are 20 decimal digits, or 18 characters for 0x and 16 hexadecimal
    // digits, so 32 always suffices.
    wchar_t buf[32];
    if (hex)
        std::swprintf(buf, 32, L"0x%llx", static_cast<unsigned long long>(value));
    else
        std::swprintf(buf, 32, L"%llu", static_cast<unsigned long long>(value));
    return buf;
}

std::wstring FormatSigned(std::int64_t value, bool hex)
{
    if (value >= 0)
        return FormatNumber(static_cast<std::uint64_t>(value), hex);
    // Negating as unsigned also works for the lowest 64-bit value, whose positive counterpart does
    // not fit in a signed one. For -5 it yields 5, printed as -0x5 or -5.
    return L"-" + FormatNumber(0 - static_cast<std::uint64_t>(value), hex);
}

// ---- instruction ------------------------------------------------------------

std::vector<std::uint8_t> Instruction::GetBytes() const
{
    std::vector<std::uint8_t> out;
    if (!context || m_size == 0)
        return out;
    // At most 64 bytes are given, however long the instruction or data item is.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, 64)));
    // ReadAt fills the vector at its full length first; the resize then trims it to what was
    // really read.
    out.resize(context->ReadAt(m_start, out.data(), out.size()));
    return out;
}

std::uint64_t Instruction::GetFirstOperandTarget() const
{
    if (!context || IsData())
        return kNoAddress;
    // Enough for x86, whose instructions take at most 15 bytes. Anything longer than 16 bytes is
    // decoded from its first 16 only, here and in the other methods with this buffer.
    std::uint8_t buf[16];
    const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, sizeof buf));
    DecodedInstruction d;
    // itState is handed back to the decoder because a Thumb instruction's condition comes from an
    // earlier "it", not from its own bytes.
    if (!n || !context->Decode(buf, n, context->Ea2Va(m_start), d, itState))
        return kNoAddress;
    return d.firstOperand;
}

std::vector<Reference> Instruction::GetOutgoingReferences() const
{
    std::vector<Reference> out;
    if (!context || IsData() || (flags & NO_REFERENCES))
        return out;
    std::uint8_t buf[16];
    const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, sizeof buf));
    if (!n)
        return out;
    std::vector<OperandReference> refs;
    context->GetReferences(buf, n, context->Ea2Va(m_start), refs, itState);
    for (const auto& r : refs) {
        const Address ea = context->Va2Ea(r.va);
        // A virtual address that maps nowhere in the file gives no reference.
        if (ea == kNoAddress)
            continue;
        Reference ref;
        ref.address = ea;
        ref.size = r.size;
        ref.flags = r.flags;
        // Flags of 4 (a branch target) give kind 0; flags of 1 (a memory read) give kind 1.
        ref.kind = (r.flags & 4) ? 0 : 1;
        out.push_back(ref);
    }
    return out;
}

void Instruction::Tokenize(std::vector<InstructionToken>& tokens, bool hex) const
{
    if (!context)
        return;
    const std::uint64_t va = context->Ea2Va(m_start);
    if (IsData()) {
        tokens.push_back({TOKEN_MNEMONIC, va, L"db"});
        tokens.push_back({TOKEN_SEPARATOR, 0, L" "});
        // Bytes the file does not hold are shown by their count alone: 100 of them read "db 100
        // dup(?)" in decimal.
        if (flags & NO_FILE_BYTES) {
            tokens.push_back({TOKEN_NUMBER, m_size, FormatNumber(m_size, hex)});
            tokens.push_back({TOKEN_DECORATOR, 0, L" dup(?)"});
            return;
        }
        std::uint8_t buf[kDataItemSize];
        // Only the first 8 bytes are listed, even if the item claims more. Two bytes 1 and 2 read
        // "db 1, 2" in decimal.
        const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, kDataItemSize));
        for (std::size_t i = 0; i < n; ++i) {
            if (i)
                tokens.push_back({TOKEN_SEPARATOR, 0, L", "});
            tokens.push_back({TOKEN_NUMBER, buf[i], FormatNumber(buf[i], hex)});
        }
        if (!n)
            tokens.push_back({TOKEN_ERROR, 0, L"?"});
        return;
    }
    std::uint8_t buf[16];
    const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, sizeof buf));
    if (!n) {
        tokens.push_back({TOKEN_ERROR, va, L"(unreadable)"});
        return;
    }
    context->Tokenize(buf, n, va, hex, tokens, itState);
}

bool Instruction::GetEncodingParts(std::vector<EncodingPart>& parts) const
{
    if (!context || m_size == 0)
        return false;
    if (IsData()) {
        if (flags & NO_FILE_BYTES)
            return false;
        // A data item is one part of its whole size, so it is answered without reading the file.
        // Its role stays ROLE_NONE.
        parts.push_back({8, m_size, "data"});
        return true;
    }
    std::uint8_t buf[16];
    const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, sizeof buf));
    return n && context->GetEncodingParts(buf, n, context->Ea2Va(m_start), parts, itState);
}

bool Instruction::GetDetails(std::vector<std::pair<std::string, std::string>>& details) const
{
    if (!context || IsData())
        return false;
    std::uint8_t buf[16];
    const std::size_t n = context->ReadAt(m_start, buf, std::min<std::uint64_t>(m_size, sizeof buf));
    return n && context->GetDetails(buf, n, context->Ea2Va(m_start), details, itState);
}

} // namespace zefra

// ---- list -------------------------------------------------------------------

namespace zefra {

namespace {

// Guards the side tables (long instructions, far starts) while threads set
// elements.
std::mutex g_wideSizesMutex;

using SideTable = std::vector<std::pair<std::size_t, std::uint64_t>>;

// The first entry of a side table at index i or after.
template <class Table>
auto FirstWideFrom(Table& table, std::size_t i)
{
    // Needs the table sorted by index. Being a template, it gives a const or a mutable iterator to
    // suit the table.
    return std::lower_bound(table.begin(), table.end(), i,
                            [](const std::pair<std::size_t, std::uint64_t>& w, std::size_t k) { return w.first < k; });
}

// Gives element i the value in the side table (when `kept`) or takes its
// entry out (when not). The caller holds g_wideSizesMutex.
void KeepInSideTable(SideTable& table, std::size_t i, bool kept, std::uint64_t value)
{
    // This is also where a new entry belongs, so inserting at it keeps the table sorted and
    // without duplicates.
    auto it = FirstWideFrom(table, i);
    const bool present = it != table.end() && it->first == i;
    if (kept && present)
        it->second = value;
    else if (kept)
        table.insert(it, {i, value});
    else if (present)
        table.erase(it);
}

// The first index of [from, to) where `before` no longer holds (it holds
// for a leading run of the indices only).
template <class Before>
std::size_t FirstIndex(std::size_t from, std::size_t to, Before before)
{
    const auto indices = std::views::iota(from, to);
    // A binary search over the indices themselves, so `before` is called only a logarithmic number
    // of times.
    const auto it = std::ranges::partition_point(indices, before);
    return it == indices.end() ? to : *it;
}

} // namespace

InstructionList::InstructionList(std::initializer_list<Instruction> instructions)
{
    m_records.reserve(instructions.size());
    for (const Instruction& i : instructions)
        push_back(i);
}

Instruction InstructionList::operator[](std::size_t i) const
{
    const Record& r = m_records[i];
    std::uint64_t size = r.size;
    // The marker sends the lookup to the side table; sizes of 0 to 254 are in the record itself.
    if (size == kWideSize) {
        auto it = FirstWideFrom(m_wideSizes, i);
        if (it != m_wideSizes.end() && it->first == i)
            size = it->second;
    }
    Instruction insn(StartOf(i), size, r.type);
    // Undoes the packing in Set: bits 0 to 3 stay, and bits 6 and 7 move down to 4 and 5.
    // NO_OFFSETS (32) is stored as 128, and 128 >> 2 gives 32 again.
    insn.flags = static_cast<std::uint8_t>((r.flags & 0x0F) | (r.flags >> 2 & 0x30));
    insn.traitCount = static_cast<std::uint8_t>(r.flags >> 4 & 3u);
    insn.m_traits = r.traits;
    insn.itState = r.itState;
    insn.context = r.context;
    return insn;
}

Address InstructionList::FarStart(std::size_t i) const
{
    auto it = FirstWideFrom(m_farStarts, i);
    // Reached through StartOf when the record holds the marker; with no entry in the table, the
    // marker itself is the answer.
    return it != m_farStarts.end() && it->first == i ? it->second : kFarStart;
}

Address InstructionList::StartAt(std::size_t i) const
{
    return StartOf(i);
}

std::size_t InstructionList::LowerBound(Address a) const
{
    // With no far starts every start is in its record, and the search can compare 32-bit values
    // directly. Both ways need the elements sorted by start.
    if (m_farStarts.empty()) {
        // All starts are below kFarStart here, so none is at or after a. The test also guards the
        // narrowing: 0x100000010 would otherwise be searched as 0x10.
        if (a >= kFarStart)
            return size();
        const auto narrow = static_cast<std::uint32_t>(a);
        auto it = std::lower_bound(m_records.begin(), m_records.end(), narrow,
                                   [](const Record& r, std::uint32_t v) { return r.start < v; });
        return static_cast<std::size_t>(it - m_records.begin());
    }
    // Far records all hold the same marker and cannot be ordered by it, so this search asks
    // StartOf for the real address.
    return FirstIndex(0, size(), [&](std::size_t i) { return StartOf(i) < a; });
}

// For starts 10, 14, 14, 20 and a = 14 this gives 3 where LowerBound gives 1. The result is an
// index into the whole list, not an offset from `from`.
std::size_t InstructionList::UpperBound(Address a, std::size_t from, std::size_t to) const
{
    if (m_farStarts.empty()) {
        if (a >= kFarStart)
            return to;
        const auto narrow = static_cast<std::uint32_t>(a);
        auto it = std::upper_bound(m_records.begin() + static_cast<std::ptrdiff_t>(from),
                                   m_records.begin() + static_cast<std::ptrdiff_t>(to), narrow,
                                   [](std::uint32_t v, const Record& r) { return v < r.start; });
        return static_cast<std::size_t>(it - m_records.begin());
    }
    return FirstIndex(from, to, [&](std::size_t i) { return !(a < StartOf(i)); });
}

std::size_t InstructionList::Find(Address a) const
{
    const std::size_t i = LowerBound(a);
    // Among elements with the same start, the first is found.
    return i < size() && StartOf(i) == a ? i : size();
}

void InstructionList::push_back(const Instruction& instruction)
{
    // The fresh record has size and start 0, neither of them a marker, so Set consults the side
    // tables only if the new values need them. Callers must append in address order for the
    // searches to work.
    m_records.emplace_back();
    Set(m_records.size() - 1, instruction);
}

void InstructionList::Set(std::size_t i, const Instruction& instruction)
{
    Record& r = m_records[i];
    const std::uint64_t size = instruction.GetSize();
    // A size of exactly 255 counts as wide as well, since that value is the marker.
    const bool wide = size >= kWideSize;
    const Address start = instruction.GetStart();
    const bool far = start >= kFarStart;
    // The old values are tested too, before they are overwritten below: an element of size 300
    // replaced by one of size 4 must lose its entry. Other elements take no lock, as threads
    // setting different ones write different records.
    if (wide || r.size == kWideSize || far || r.start == kFarStart) {
        // Two threads may need to change the same table even for different elements. Reads do not
        // take this lock, so they have to wait until the setting is done.
        std::lock_guard<std::mutex> lock(g_wideSizesMutex);
        if (wide || r.size == kWideSize)
            KeepInSideTable(m_wideSizes, i, wide, size);
        if (far || r.start == kFarStart)
            KeepInSideTable(m_farStarts, i, far, start);
    }
    r.start = far ? kFarStart : static_cast<std::uint32_t>(start);
    r.size = wide ? kWideSize : static_cast<std::uint8_t>(size);
    r.type = instruction.type;
    // CONTROL_FLOW with NO_REFERENCES (18) and two traits becomes 2 | 2 << 4 | 16 << 2 = 98.
    // operator[] must unpack the same layout.
    r.flags = static_cast<std::uint8_t>((instruction.flags & 0x0F) | (instruction.traitCount & 3u) << 4 |
                                        (instruction.flags & 0x30) << 2);
    r.itState = instruction.itState;
    r.traits = instruction.m_traits;
    r.context = instruction.context;
}

void InstructionList::resize(std::size_t n)
{
    if (n < m_records.size()) {
        std::lock_guard<std::mutex> lock(g_wideSizesMutex);
        // Entries from n on go with their records. Leftovers in m_farStarts would also keep the
        // searches on their slower path.
        m_wideSizes.erase(FirstWideFrom(m_wideSizes, n), m_wideSizes.end());
        m_farStarts.erase(FirstWideFrom(m_farStarts, n), m_farStarts.end());
    }
    // Elements added by growing are invalid ones with start 0 until Set fills them, so the
    // searches are of use only after that.
    m_records.resize(n);
}

void InstructionList::clear()
{
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<Record>().swap(m_records);
    m_wideSizes.clear();
    m_farStarts.clear();
}

} // namespace zefra
