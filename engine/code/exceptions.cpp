// 'EXCP': try blocks from the exception data of x64 PE files.
//
// Every function entry of the exception directory (.pdata) names its unwind
// information; when that has an exception or termination handler, the data
// after the handler's address belongs to the handler. For the C handler of
// structured exception handling ("__C_specific_handler", found by name
// through the symbols, also behind an import jump) that data is a scope
// table: one record per __try with its range, its filter (1 for "always")
// and its target, where the __except block starts (0 for a __finally,
// whose record holds the address of its funclet in the filter's place). A handler whose name is unknown is
// read the same way only when every record of the table lies inside its
// function. Other handlers (C++ frame handlers) are not read.
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/formats/pelite.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace zefra {

namespace {

constexpr std::uint64_t kMaxFunctionEntries = 1u << 20;
constexpr std::uint32_t kMaxScopes = 4096;
constexpr std::size_t kMaxTryBlocks = 200000;

class ExceptionReader {
public:
    ExceptionReader(const File& file, const PeLite& pe, const MappingAnnotation& mapping,
                    std::shared_ptr<const Symbols> symbols)
        : m_file(file), m_pe(pe), m_map(mapping), m_symbols(std::move(symbols))
    {
    }

    std::map<std::pair<Address, std::uint64_t>, TryBlock> Read()
    {
        const auto dir = m_pe.directories.size() > 3 ? m_pe.directories[3] : std::pair<std::uint32_t, std::uint32_t>{};
        if (!dir.first || !dir.second)
            return {};
        const std::uint64_t count = std::min<std::uint64_t>(dir.second / 12, kMaxFunctionEntries);
        for (std::uint64_t i = 0; i < count && m_blocks.size() < kMaxTryBlocks; ++i) {
            const std::uint64_t e = Off(std::uint64_t{dir.first} + 12 * i);
            if (e == kNoAddress || !m_file.Read(e, 12))
                break;
            Function(U32(e), U32(e + 4), U32(e + 8));
        }
        return std::move(m_blocks);
    }

private:
    std::uint64_t Off(std::uint64_t rva) const
    {
        return rva > 0xFFFFFFFFull ? kNoAddress : m_pe.Rva2Off(static_cast<std::uint32_t>(rva));
    }
    std::uint32_t U32(std::uint64_t offset) const
    {
        const std::uint8_t* p = m_file.Read(offset, 4);
        if (!p)
            throw std::out_of_range("read past the end of the file");
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
    Address Ea(std::uint64_t rva) const
    {
        return rva > 0xFFFFFFFFull ? kNoAddress : m_map.Rva2Ea(static_cast<std::uint32_t>(rva));
    }

    // The name of the symbol at an address, without its module.
    std::wstring SymbolAt(Address ea) const
    {
        if (!m_symbols || ea == kNoAddress)
            return {};
        for (const Symbol* s : m_symbols->GetSymbolsAt(ea))
            return s->GetName();
        return {};
    }

    // The handler's name: a symbol at its address, or the import that a
    // "jmp [rip+disp]" there goes through.
    std::wstring HandlerName(std::uint32_t rva)
    {
        auto cached = m_handlerNames.find(rva);
        if (cached != m_handlerNames.end())
            return cached->second;
        std::wstring name = SymbolAt(Ea(rva));
        if (name.empty()) {
            const std::uint64_t o = Off(rva);
            const std::uint8_t* p = o == kNoAddress ? nullptr : m_file.Read(o, 6);
            if (p && p[0] == 0xFF && p[1] == 0x25) {
                const std::int32_t disp = static_cast<std::int32_t>(std::uint32_t{p[2]} | std::uint32_t{p[3]} << 8 |
                                                                    std::uint32_t{p[4]} << 16 | std::uint32_t{p[5]} << 24);
                name = SymbolAt(Ea(static_cast<std::uint64_t>(std::int64_t{rva} + 6 + disp)));
            }
        }
        m_handlerNames[rva] = name;
        return name;
    }

    void Function(std::uint32_t begin, std::uint32_t end, std::uint32_t unwind)
    {
        if (begin >= end || (unwind & 1))
            return; // empty, or a chained entry that points into .pdata
        const std::uint64_t u = Off(unwind);
        const std::uint8_t* head = u == kNoAddress ? nullptr : m_file.Read(u, 4);
        if (!head || (head[0] & 7) == 0 || (head[0] & 7) > 2)
            return;
        const unsigned flags = head[0] >> 3;
        if (!(flags & 3))
            return; // unwind information only
        const std::uint64_t handlerAt = std::uint64_t{unwind} + 4 + 2 * ((std::uint64_t{head[2]} + 1) & ~std::uint64_t{1});
        const std::uint64_t h = Off(handlerAt);
        if (h == kNoAddress || !m_file.Read(h, 8))
            return;
        const std::wstring name = HandlerName(U32(h));
        const bool cHandler = name.find(L"C_specific_handler") != std::wstring::npos;
        if (!cHandler && !name.empty())
            return; // a handler of another language
        ScopeTable(handlerAt + 4, begin, end, cHandler);
    }

    void ScopeTable(std::uint64_t rva, std::uint32_t begin, std::uint32_t end, bool trusted)
    {
        const std::uint64_t o = Off(rva);
        if (o == kNoAddress || !m_file.Read(o, 4))
            return;
        const std::uint32_t count = U32(o);
        if (count == 0 || count > kMaxScopes || !m_file.Read(o + 4, 16ull * count))
            return;
        struct Scope {
            std::uint32_t begin, end, handler, target;
        };
        std::vector<Scope> scopes;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t s = o + 4 + 16ull * i;
            Scope scope{U32(s), U32(s + 4), U32(s + 8), U32(s + 12)};
            const bool valid = scope.begin >= begin && scope.begin < scope.end && scope.end <= end &&
                               (scope.handler == 1 || Ea(scope.handler) != kNoAddress) &&
                               (scope.target == 0 || Ea(scope.target) != kNoAddress);
            if (!valid) {
                if (!trusted)
                    return; // not a scope table after all
                continue;
            }
            scopes.push_back(scope);
        }
        for (const Scope& scope : scopes) {
            const Address start = Ea(scope.begin);
            if (start == kNoAddress || m_blocks.size() >= kMaxTryBlocks)
                continue;
            TryBlock::ExceptionHandler handler;
            handler.tryStart = start;
            handler.trySize = scope.end - scope.begin;
            if (scope.target == 0) {
                handler.kind = 1; // __finally: the handler is the termination funclet
                handler.target = Ea(scope.handler);
            } else if (scope.handler == 1) {
                handler.kind = 0; // __except (EXCEPTION_EXECUTE_HANDLER): catches everything
                handler.typeName = L"...";
            } else {
                handler.kind = 2; // __except with a filter function
                handler.typeName = SymbolAt(Ea(scope.handler));
                if (handler.typeName.empty()) {
                    wchar_t text[32];
                    std::swprintf(text, 32, L"0x%llx",
                                  static_cast<unsigned long long>(m_map.Ea2Va(Ea(scope.handler))));
                    handler.typeName = text;
                }
            }
            if (scope.target != 0)
                handler.target = Ea(scope.target); // the __except block
            auto [it, added] = m_blocks.try_emplace({start, handler.trySize}, start, handler.trySize);
            it->second.handlers.push_back(std::move(handler));
        }
    }

    const File& m_file;
    const PeLite& m_pe;
    const MappingAnnotation& m_map;
    std::shared_ptr<const Symbols> m_symbols;
    std::map<std::uint32_t, std::wstring> m_handlerNames;
    std::map<std::pair<Address, std::uint64_t>, TryBlock> m_blocks;
};

} // namespace

void Exceptions::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    auto mapping = analysis.GetMapping();
    auto type = analysis.GetAnnotation<FileType>();
    if (!file || !mapping || !type)
        throw std::runtime_error("no file type");
    if (type->GetFiletypeName() != "PE")
        return;
    const std::shared_ptr<const PeLite> headers = PeHeadersFor(type.get(), *file);
    const PeLite& pe = *headers;
    if (!pe.valid || pe.machine != 0x8664)
        return;
    std::shared_ptr<const Symbols> symbols;
    if (analysis.HasAnnotation(Symbols::tag))
        symbols = analysis.GetAnnotation<Symbols>();
    try {
        // Sorted by start; at one start the wider block (the outer try) first.
        auto blocks = ExceptionReader(*file, pe, *mapping, symbols).Read();
        std::vector<TryBlock> list;
        for (auto& [key, block] : blocks)
            list.push_back(std::move(block));
        std::stable_sort(list.begin(), list.end(), [](const TryBlock& a, const TryBlock& b) {
            return a.GetStart() != b.GetStart() ? a.GetStart() < b.GetStart() : a.GetSize() > b.GetSize();
        });
        m_elements = std::move(list);
    } catch (const std::exception& e) {
        analysis.Error(1, std::string("damaged exception data: ") + e.what(), tag, 0);
    }
}

std::vector<TryBlock::ExceptionHandler> Exceptions::FindHandlers(Address a) const
{
    std::vector<TryBlock::ExceptionHandler> out;
    for (const auto& block : m_elements)
        if (block.Contains(a))
            out.insert(out.end(), block.handlers.begin(), block.handlers.end());
    return out;
}

} // namespace zefra
