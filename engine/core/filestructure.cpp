// The file-structure component: the file type's structures at their
// analysis addresses, and the chains of nested fields at an address.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "engine/core/user.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <optional>
#include <tuple>
#include <vector>

namespace zefra {

namespace {

// Counts the top access too, so a chain built by FullAccess holds at most 64 steps however deeply
// the fields nest.
constexpr std::size_t kMaxDepth = 64;
// Caps the linear member search at 1,048,576 members; an offset held by a later member gets -1.
constexpr std::size_t kMaxMemberScan = 1u << 20;

// Index of the child of `parent` whose bytes hold the file offset, or -1.
long ChildAt(const FieldAccess& parent, std::uint64_t offset)
{
    const Field* field = parent.GetField();
    if (!field)
        return -1;
    const int type = field->GetType();
    if (type == FIELD_ARRAY) {
        // Elements share one size, so the index comes from a division instead of a scan. With
        // 4-byte elements and an array at 0x100, offset 0x10B gives 11 / 4 = 2. The check before
        // it keeps out a zero divisor and an unsigned difference that would wrap.
        auto* array = static_cast<const ArrayField*>(field);
        const std::uint64_t n = array->GetElementField()->GetSize();
        if (n == 0 || offset < parent.GetOffset())
            return -1;
        const std::uint64_t index = (offset - parent.GetOffset()) / n;
        return index < array->GetElementCount() ? static_cast<long>(index) : -1;
    }
    if (type == FIELD_BITS) {
        auto* bits = dynamic_cast<const BitField*>(field);
        if (!bits || offset < parent.GetOffset() || offset - parent.GetOffset() >= bits->GetSize())
            return -1;
        // The children of a bit field are numbered by bit, and the answer is the lowest bit of the
        // byte at the offset. In a 4-byte big-endian field the first byte is the most significant
        // one: 4 - 1 - 0 = 3, so index 24. In a little-endian field the same byte gives index 0.
        const std::uint64_t byte = offset - parent.GetOffset();
        const std::uint64_t lowByte = bits->IsBigEndian() ? bits->GetSize() - 1 - byte : byte;
        return static_cast<long>(lowByte * 8);
    }
    if (type == FIELD_STRUCTURE) {
        const std::size_t count = std::min<std::size_t>(parent.GetCount(), kMaxMemberScan);
        // The first member whose half-open interval holds the offset wins, which settles the case
        // of members sharing bytes. An empty interval never matches.
        for (std::size_t i = 0; i < count; ++i) {
            const FieldAccess child = parent[i];
            const auto [first, last] = child.GetFileInterval();
            if (offset >= first && offset < last)
                return static_cast<long>(i);
        }
    }
    return -1;
}

// Where a structure of n bytes at `start` goes among the placed ones (the
// element after it, as an insertion hint); none when it overlaps one of them
// or is empty.
template <class Map>
std::optional<typename Map::iterator> FreePlace(Map& elements, Address start, std::uint64_t n)
{
    // Refuses a run whose end wraps around the address space, since the comparisons below rely on
    // start + n being the true end.
    if (n == 0 || start + n < start)
        return std::nullopt;
    // The placed elements never overlap, so only two neighbours matter: the first one at or after
    // `start` and the one just before it. With [0x10, 0x20) placed, a run at 0x18 is refused
    // because 0x20 > 0x18, while one at 0x20 fits, as touching ends are allowed.
    auto next = elements.lower_bound(start);
    if (next != elements.end() && next->first < start + n)
        return std::nullopt;
    if (next != elements.begin() && std::prev(next)->second.GetEnd() > start)
        return std::nullopt;
    return next;
}

} // namespace

// Elements are keyed by start address. A refusal leaves the map as it was, and the caller has to
// report it.
bool FileStructure::Add(const StructAccess& structure)
{
    const auto place = FreePlace(m_elements, structure.GetStart(), structure.GetSize());
    if (!place)
        return false;
    m_elements.emplace_hint(*place, structure.GetStart(), structure);
    return true;
}

void FileStructure::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    // Each run starts from an empty map, so a return for want of a file type or mapping leaves no
    // structures of an earlier run behind.
    m_elements.clear();
    auto fileType = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    auto mapping = analysis.GetMapping();
    if (!fileType || !mapping)
        return;
    // The user's types go in first and so keep their place; a parsed structure that overlaps one
    // is then counted as unplaced.
    PlaceUserTypes(analysis);
    std::size_t unplaced = 0;
    for (const auto& parsed : fileType->GetStructures()) {
        if (!parsed.access)
            continue;
        const Address ea = mapping->Off2Ea(parsed.access->GetOffset());
        if (ea == kNoAddress) {
            ++unplaced;
            continue;
        }
        // Made in place: a structure access is no small copy, and an
        // import-heavy file has hundreds of thousands of them.
        const auto place = FreePlace(m_elements, ea, parsed.access->GetSize());
        if (!place) {
            ++unplaced;
            continue;
        }
        StructAccess& s =
            m_elements
                .emplace_hint(*place, std::piecewise_construct, std::forward_as_tuple(ea),
                              std::forward_as_tuple(*parsed.access, ea,
                                                    dynamic_cast<const Structure*>(parsed.access->GetField())))
                ->second;
        s.SetDisplayName(parsed.name);
        s.SetCategory(static_cast<int>(parsed.category));
        s.SetParent(parsed.parent);
    }
    // A structure whose container was not placed (it overlapped another or
    // lay outside the mapping) stands at the top level: it stays reachable.
    std::vector<std::uint64_t> placed;
    // Parents are named by file offset while the map is ordered by address, so the offsets are
    // collected and sorted separately for the binary search.
    placed.reserve(m_elements.size());
    for (const auto& [address, structure] : m_elements)
        placed.push_back(structure.GetOffset());
    std::sort(placed.begin(), placed.end());
    // All ones marks the top level. A structure naming its own offset as parent is moved there
    // too, or a walk up the parents would stay on it.
    for (auto& [address, structure] : m_elements)
        if (structure.GetParent() == structure.GetOffset() ||
            !std::binary_search(placed.begin(), placed.end(), structure.GetParent()))
            structure.SetParent(~std::uint64_t{0});
    if (unplaced)
        analysis.Error(1, std::to_string(unplaced) + " structures overlap others or lie outside the mapping", tag, 0);
}

UserTypeDefinitions FileStructure::ParseTypesDefinitions() const
{
    const auto environment = m_analysis->GetEnvironment();
    if (!environment)
        throw std::runtime_error("the analysis has no environment to read types from");
    std::vector<std::string> problems;
    auto types = std::make_shared<const UserTypeDefinitions>(ReadUserTypes(*environment, &problems));
    // The definitions are read before the lock is taken, so other threads wait only for the swap.
    // If reading throws, the previous definitions and problems stay in place.
    std::lock_guard<std::mutex> lock(m_typesMutex);
    m_types = types;
    m_typeProblems = std::move(problems);
    return *types;
}

std::vector<std::string> FileStructure::GetTypeProblems() const
{
    std::lock_guard<std::mutex> lock(m_typesMutex);
    return m_typeProblems;
}

// Builds the access without placing it; PlaceUserTypes hands the result to Add. An unknown type,
// an unmapped offset or a size that does not fit is reported by throwing.
StructAccess FileStructure::InstanciateType(std::uint64_t offset, const std::string& name) const
{
    std::shared_ptr<const UserTypeDefinitions> types;
    {
        // The lock covers only the pointer copy. It must be released before ParseTypesDefinitions,
        // which takes the same non-recursive mutex. The local pointer keeps the definitions alive
        // even if another thread swaps in new ones.
        std::lock_guard<std::mutex> lock(m_typesMutex);
        types = m_types;
    }
    if (!types) {
        ParseTypesDefinitions();
        std::lock_guard<std::mutex> lock(m_typesMutex);
        types = m_types;
    }
    const auto definition = types->find(name);
    if (definition == types->end())
        throw std::runtime_error("unknown type " + name);
    const auto file = m_analysis->GetFile();
    const auto mapping = m_analysis->GetMapping();
    char where[32];
    std::snprintf(where, sizeof where, "#%" PRIx64, offset);
    if (!file || offset >= file->GetSize())
        throw std::runtime_error(std::string("offset ") + where + " lies past the end of the file");
    const Address ea = mapping ? mapping->Off2Ea(offset) : kNoAddress;
    if (ea == kNoAddress)
        throw std::runtime_error(std::string("offset ") + where + " is not mapped");
    const std::shared_ptr<const Field> field = definition->second.Build(*file, offset);
    if (!field)
        throw std::runtime_error("type " + name + " has no definition");
    const std::uint64_t size = field->GetSize();
    if (size == 0)
        throw std::runtime_error("type " + name + " has no bytes");
    // The offset is already known to lie inside the file, so the subtraction cannot wrap. In a
    // 0x100-byte file at offset 0xF8, 8 bytes remain and a 12-byte type is refused.
    if (size > file->GetSize() - offset)
        throw std::runtime_error("type " + name + " (" + std::to_string(size) + " bytes) runs past the end of the file");
    if (ea + size < ea)
        throw std::runtime_error("type " + name + " runs past the end of the address space");
    StructAccess access(FieldAccess(file, field, offset, 0, name), ea, dynamic_cast<const Structure*>(field.get()));
    access.SetDisplayName(ConvertFromUtf8Lossy(name));
    return access;
}

void FileStructure::PlaceUserTypes(Analysis& analysis)
{
    const auto applied = std::dynamic_pointer_cast<UserTypes>(analysis.GetAnnotation(UserTypes::tag));
    const auto mapping = analysis.GetMapping();
    if (!applied || applied->GetElements().empty() || !mapping)
        return;
    // Set only after the definitions were read, which happens once per call and only when some
    // type is applied. The handler below uses it to tell a failed read, which ends the loop, from
    // the failure of a single type, which is reported at its address while the rest go on.
    bool read = false;
    for (const auto& [address, type] : applied->GetElements()) {
        try {
            if (!read) {
                ParseTypesDefinitions();
                read = true;
                for (const std::string& problem : GetTypeProblems())
                    analysis.Error(1, "type file left out: " + problem, tag, 0);
            }
            const std::uint64_t offset = mapping->Ea2Off(address);
            if (offset == kNoAddress)
                throw std::runtime_error("the address is not in the file");
            StructAccess s = InstanciateType(offset, type.GetTypeName());
            if (!Add(s))
                throw std::runtime_error("it overlaps another applied type");
        } catch (const std::exception& e) {
            analysis.Error(2, "type " + type.GetTypeName() + " not applied: " + e.what(), tag, address);
            if (!read)
                return; // the definitions cannot be read: every type would fail alike
        }
    }
}

std::vector<StructAccess> FileStructure::FullAccess(Address a) const
{
    const StructAccess* top = FindContaining(a);
    if (!top)
        return {};
    return FullAccess(*top, a);
}

// The chain runs from the outermost structure to the innermost field found, and is empty when
// `top` does not hold the address.
std::vector<StructAccess> FileStructure::FullAccess(const StructAccess& top, Address a)
{
    std::vector<StructAccess> chain;
    if (!top.Contains(a))
        return chain;
    chain.push_back(top);
    while (chain.size() < kMaxDepth) {
        const StructAccess& current = chain.back();
        // Turns the address into a file offset by its distance from the start of the step: with
        // start 0x401000 at offset 0x400, address 0x401010 gives 0x410.
        const std::uint64_t offset = current.GetOffset() + (a - current.GetStart());
        long index = -1;
        try {
            index = ChildAt(current.GetAccess(), offset);
        } catch (const std::exception&) {
            // A failed lookup ends the descent and keeps the steps found so far.
            index = -1;
        }
        if (index < 0)
            break;
        // `current` refers into the vector, so the child is made before push_back, which may move
        // the elements and leave that reference dangling.
        StructAccess child = current.Child(static_cast<std::size_t>(index));
        if (child.GetSize() == 0)
            break;
        chain.push_back(std::move(child));
    }
    return chain;
}

std::wstring FileStructure::GetFullPath(const StructAccess& step, bool withStructure) const
{
    // The chain is found again from the start address of the step, because the names of its
    // containers are needed for the path.
    const auto chain = FullAccess(step.GetStart());
    std::wstring path;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const StructAccess& s = chain[i];
        if (i == 0) {
            if (withStructure)
                path = s.GetName();
        } else {
            const Field* parent = chain[i - 1].GetField();
            if (parent && parent->GetType() == FIELD_ARRAY) {
                auto* array = static_cast<const ArrayField*>(parent);
                const std::uint64_t n = array->GetElementField()->GetSize();
                // The index is recovered from the offsets: an element at 0x250 in an array at
                // 0x200 with 0x28-byte elements gives 0x50 / 0x28 = 2.
                const std::uint64_t index = n ? (s.GetOffset() - chain[i - 1].GetOffset()) / n : 0;
                path += L"[" + std::to_wstring(index) + L"]";
            } else {
                // Without the structure's name the path starts empty, and the first member must
                // not get a leading dot.
                if (!path.empty())
                    path += L".";
                path += std::wstring(s.GetFieldName().begin(), s.GetFieldName().end());
            }
        }
        // The offset alone is not enough: a first member starts at the same offset as its
        // container, so the field is compared as well.
        if (s.GetOffset() == step.GetOffset() && s.GetField() == step.GetField())
            break;
    }
    return path;
}

} // namespace zefra
