// 'SYMS': the symbols a file's format names.
//
// PE: the entry point ("EntryPoint"), TLS callbacks, exports (by name, else
// "ord<n>"; forwarded exports as labels), imports and delay-load imports at
// their import-address-table slots as "module.function" (module in lower
// case without its extension), and the COFF symbol table when the linker
// kept one (the debug names of GNU toolchains).
// ELF: the entry point, init/fini array entries, the init and fini
// functions of the dynamic section ("_init", "_fini"), the dynamic symbol
// table (defined global symbols as exports, with the version a shared object
// gives them: "realpath@@GLIBC_2.3", "realpath@GLIBC_2.2.5"), the static
// symbol table (a relocatable object's at the addresses the engine gives
// its sections, read whatever "dbg_disable" says: it is what the linker
// reads), imports at their GOT slots (from the dynamic relocations,
// "library.function" when the version needs name the library) and, on x86
// and x86-64, the PLT stubs that jump through those slots ("function@plt").
//
// 32-bit ARM code addresses are shown without their Thumb bit, which the
// symbol keeps as a flag.
// "dbg_disable" keeps to what the loader needs (no static symbol table, no
// COFF symbols); "dbg_demangle_symbols" demangles C++ names;
// "dbg_deobfuscate_symbols" replaces unreadable names by
// "#obfuscated_id_#<n>". Every count and offset read from the file is
// bounded; a damaged table logs a warning and the others are still read.
#include "engine/code/symbols.h"

#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/formats/pelite.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace zefra {

std::string DemangleName(const std::string& mangled)
{
    if (mangled.size() > kMaxDemangledInput)
        return {};
    std::size_t skip = 0;
    if (mangled.compare(0, 2, "_Z") == 0)
        skip = 0;
    else if (mangled.compare(0, 3, "__Z") == 0)
        skip = 1;
    else
        return {};
    int status = 0;
    char* out = abi::__cxa_demangle(mangled.c_str() + skip, nullptr, nullptr, &status);
    if (!out)
        return {};
    std::string text = status == 0 ? std::string(out) : std::string();
    std::free(out);
    return text;
}

bool IsObfuscatedName(const std::string& name)
{
    if (name.empty())
        return false;
    std::wstring wide;
    if (!TryConvertFromUtf8(name, wide))
        return true;
    bool printableAscii = false;
    for (wchar_t c : wide) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            return true;
        if (c < 0x7F)
            printableAscii = true;
    }
    return !printableAscii;
}

Symbol::Symbol(Address start, std::uint64_t size, Type type, std::wstring name, std::wstring fullName)
    : LocalizedNote(start, size), m_type(type)
{
    if (fullName.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("symbol name too long");
    m_fullLength = static_cast<std::uint32_t>(fullName.size());
    // The name is most often the full name or its end: it is then kept
    // once, as a place in the full name.
    if (name.size() <= fullName.size() &&
        fullName.compare(fullName.size() - name.size(), name.size(), name) == 0) {
        m_nameStart = static_cast<std::uint32_t>(fullName.size() - name.size());
    } else {
        m_nameStart = m_fullLength;
        fullName += name;
    }
    m_text = CompactText(fullName);
}

void Symbols::Add(const Symbol& symbol)
{
    AddKept(m_symbols.emplace_back(symbol));
}

void Symbols::Add(Symbol&& symbol)
{
    AddKept(m_symbols.emplace_back(std::move(symbol)));
}

void Symbols::Add(std::shared_ptr<const Symbol> symbol)
{
    AddOwned(std::move(symbol));
}

namespace {

constexpr std::size_t kMaxSymbolsTotal = 2000000;
constexpr std::size_t kMaxNameLength = 4096;

// Bounded little- or big-endian reads; std::out_of_range past the end.
class Reader {
public:
    Reader(const File& file, bool bigEndian = false) : m_file(&file), m_be(bigEndian) {}
    std::uint64_t Size() const { return m_file->GetSize(); }
    const File& GetFile() const { return *m_file; }
    bool Fits(std::uint64_t offset, std::uint64_t n) const { return offset <= Size() && n <= Size() - offset; }
    std::uint64_t Get(std::uint64_t offset, unsigned width) const
    {
        const std::uint8_t* p = m_file->Read(offset, width);
        if (!p)
            throw std::out_of_range("read past the end of the file");
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v |= std::uint64_t{p[m_be ? width - 1 - i : i]} << (8 * i);
        return v;
    }
    std::uint8_t U8(std::uint64_t o) const { return static_cast<std::uint8_t>(Get(o, 1)); }
    std::uint16_t U16(std::uint64_t o) const { return static_cast<std::uint16_t>(Get(o, 2)); }
    std::uint32_t U32(std::uint64_t o) const { return static_cast<std::uint32_t>(Get(o, 4)); }
    std::uint64_t U64(std::uint64_t o) const { return Get(o, 8); }
    // Zero-terminated bytes of at most `limit` (cut at the end of the file).
    std::string CString(std::uint64_t offset, std::size_t limit) const { return std::string(CStringView(offset, limit)); }
    // The same bytes in place in the file.
    std::string_view CStringView(std::uint64_t offset, std::size_t limit) const
    {
        if (offset >= Size())
            return {};
        const std::uint64_t n = std::min<std::uint64_t>(limit, Size() - offset);
        const auto* p = reinterpret_cast<const char*>(m_file->Read(offset, n));
        if (!p)
            return {};
        return {p, strnlen(p, n)};
    }

private:
    const File* m_file;
    bool m_be;
};

// "KERNEL32.dll" -> "kernel32"; "libc.so.6" -> "libc".
std::string ModuleName(const std::string& file)
{
    std::string base = AsciiLower(file);
    const std::size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos)
        base.erase(0, slash + 1);
    const std::size_t so = base.find(".so");
    if (so != std::string::npos && so > 0 && (so + 3 == base.size() || base[so + 3] == '.')) {
        base.resize(so);
        return base;
    }
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base;
}

// Linker-made markers ("__RUNTIME_PSEUDO_RELOC_LIST__", "_GLOBAL_OFFSET_TABLE_",
// "__imp_CreateFileA", ...) rather than names from the program's source.
std::wstring Widen(std::string_view text)
{
    return ConvertFromUtf8Lossy(text);
}

bool IsLinkerName(std::string_view name)
{
    static const std::set<std::string, std::less<>> known = {"_GLOBAL_OFFSET_TABLE_", "_DYNAMIC", "_edata", "_end",
                                                "__bss_start", "_etext", "__ehdr_start", "__executable_start",
                                                "__dso_handle", "_fini", "_init", "__GNU_EH_FRAME_HDR"};
    if (known.count(name))
        return true;
    if (name.compare(0, 6, "__imp_") == 0 || name.compare(0, 7, "___imp_") == 0)
        return true;
    return name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

// Copies of texts, kept side by side in large blocks for as long as the
// arena lives: hundreds of thousands of symbol names without an allocation
// each.
class TextArena {
public:
    std::string_view Keep(std::string_view text)
    {
        const std::size_t need = text.size();
        if (need > m_left) {
            const std::size_t size = std::max(need, kBlock);
            m_blocks.push_back(std::unique_ptr<char[]>(new char[size]));
            m_next = m_blocks.back().get();
            m_left = size;
        }
        char* at = m_next;
        std::memcpy(at, text.data(), need);
        m_next += need;
        m_left -= need;
        return {at, text.size()};
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
};

// The symbols read, in the order they are read. Their names (conversion,
// demangling) are made when the reading ends, on the analysis' threads, and
// the symbols are then added in address order (in reading order at one
// address).
class Collector {
public:
    Collector(Symbols& out, const MappingAnnotation& mapping, bool demangle, bool deobfuscate, int threads)
        : m_out(out), m_mapping(mapping), m_demangle(demangle), m_deobfuscate(deobfuscate), m_threads(threads)
    {
    }

    // The threads the reading may use.
    int Threads() const { return m_threads; }

    // About how many symbols the reading will add to those read so far.
    void Expect(std::size_t count)
    {
        count = std::min(m_pending.size() + count, kMaxSymbolsTotal);
        ReserveLarge(m_pending, count, m_threads);
        Resize(2 * count);
    }

    // Adds a symbol at an analysis address; names are raw bytes from the
    // file. Duplicates (same address, type and name as the file spells it)
    // and unmapped addresses are dropped; names that only read alike (two
    // mangled names of one demangled text) are both kept.
    void Add(Address ea, std::uint64_t size, Symbol::Type type, std::string_view raw,
             std::string_view module = {}, std::string_view suffix = {},
             std::uint64_t recordOffset = kNoAddress, bool thumb = false)
    {
        if (ea == kNoAddress || raw.empty() || m_pending.size() >= kMaxSymbolsTotal || !m_mapping.ContainsEa(ea))
            return;
        Pending key;
        key.ea = ea;
        key.type = type;
        key.raw = raw;
        key.module = module;
        key.suffix = suffix;
        std::uint32_t& slot = Slot(key);
        if (slot)
            return; // the same symbol again
        // The texts stay with the collector (the caller's may not).
        key.raw = m_texts.Keep(raw);
        // A table's imports share their module: it is kept once.
        if (!module.empty() && module != m_lastModule)
            m_lastModule = m_texts.Keep(module);
        key.module = module.empty() ? std::string_view() : m_lastModule;
        key.suffix = suffix.empty() ? std::string_view() : m_texts.Keep(suffix);
        // A size that leaves its region is not believed.
        const Region* region = m_mapping.GetRegion(ea);
        if (size == 0 || !region || size > region->GetEnd() - ea)
            size = 1;
        key.size = size;
        key.record = recordOffset != kNoAddress ? m_mapping.Off2Ea(recordOffset) : kNoAddress;
        key.thumb = thumb;
        m_pending.push_back(key);
        slot = static_cast<std::uint32_t>(m_pending.size());
        if (2 * m_pending.size() > m_slots.size())
            Resize(2 * m_pending.size());
    }

    std::size_t GetCount() const { return m_pending.size(); }

    // Makes the names of the symbols read and adds the symbols, in address
    // order and in reading order at one address.
    void Finish()
    {
        std::vector<std::uint32_t>().swap(m_slots);
        std::vector<std::uint32_t> worked; // symbols whose names take work, in reading order
        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            if (TakesWork(m_pending[i].raw))
                worked.push_back(static_cast<std::uint32_t>(i));
        }
        std::vector<std::uint8_t> unreadable(worked.size(), 0);
        std::vector<Symbol> made = WorkedSymbols(worked, unreadable);
        // Unreadable names are numbered in reading order.
        std::unordered_map<std::string_view, std::size_t> numbers;
        for (std::size_t k = 0; k < worked.size(); ++k) {
            const Pending& p = m_pending[worked[k]];
            if (unreadable[k]) {
                auto [it, added] = numbers.emplace(p.raw, numbers.size());
                made[k] = MakeSymbol(p, L"#obfuscated_id_#" + std::to_wstring(it->second));
            }
            m_pending[worked[k]].worked = static_cast<std::uint32_t>(k);
        }
        // The other names are plain text: each of their symbols is made as
        // it is added, so that no second copy of them is made first. The
        // set's index then grows at its end.
        std::vector<std::uint32_t> order(m_pending.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return m_pending[a].ea < m_pending[b].ea; });
        for (std::uint32_t i : order) {
            const Pending& p = m_pending[i];
            if (p.worked != kPlain) {
                m_out.Add(std::move(made[p.worked]));
                continue;
            }
            std::wstring name;
            AppendWide(name, p.raw);
            m_out.Add(MakeSymbol(p, std::move(name)));
        }
        std::vector<Pending>().swap(m_pending);
    }

private:
    static constexpr std::uint32_t kPlain = ~std::uint32_t{0};
    struct Pending {
        Address ea = kNoAddress;
        std::uint64_t size = 0;
        Address record = kNoAddress;
        Symbol::Type type = Symbol::LABEL;
        bool thumb = false;
        std::uint32_t worked = kPlain; // its place among the names that took work
        std::string_view raw, module, suffix; // in m_texts
    };

    // Whether a name may be unreadable or mangled. Most names are printable
    // ASCII, which is never obfuscated, and do not start as mangled names
    // do: their wide form is all they need.
    bool TakesWork(std::string_view raw) const
    {
        if (m_deobfuscate && !IsPrintableAscii(raw))
            return true;
        return m_demangle && Mangled(raw);
    }

    static bool Mangled(std::string_view raw) { return raw.compare(0, 2, "_Z") == 0 || raw.compare(0, 3, "__Z") == 0; }

    // Those symbols, made on the analysis' threads, their names demangled
    // when they demangle; unreadable ones are only marked. Each is made at
    // once: the wide form of a long demangled name is short-lived.
    std::vector<Symbol> WorkedSymbols(const std::vector<std::uint32_t>& worked,
                                      std::vector<std::uint8_t>& unreadable) const
    {
        std::vector<Symbol> made = FreshVector<Symbol>(worked.size(), m_threads);
        // Several slices a thread, so that a thread slowed by long names
        // does not hold the others back.
        const std::size_t slice =
            std::max<std::size_t>(16, worked.size() / (8 * static_cast<std::size_t>(std::max(m_threads, 1))) + 1);
        ForRanges(worked.size(), slice, m_threads, [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                const Pending& p = m_pending[worked[k]];
                const std::string_view raw = p.raw;
                if (m_deobfuscate && !IsPrintableAscii(raw) && IsObfuscatedName(std::string(raw))) {
                    unreadable[k] = 1;
                    continue;
                }
                const std::string d = m_demangle && Mangled(raw) ? DemangleName(std::string(raw)) : std::string();
                made[k] = MakeSymbol(p, d.empty() ? Widen(raw) : Widen(d));
            }
        });
        return made;
    }

    static bool IsPrintableAscii(std::string_view text)
    {
        for (char c : text)
            if (c < 0x20 || c > 0x7E)
                return false;
        return !text.empty();
    }

    // Appends the wide form of UTF-8 text; ASCII, the usual text, without
    // a copy in between.
    static void AppendWide(std::wstring& out, std::string_view text)
    {
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            out.append(text.begin(), text.end());
        else
            out += Widen(text);
    }

    static Symbol MakeSymbol(const Pending& p, std::wstring name)
    {
        AppendWide(name, p.suffix);
        std::wstring full;
        full.reserve(p.module.size() + 1 + name.size());
        if (!p.module.empty()) {
            AppendWide(full, p.module);
            full += L'.';
        }
        full += name;
        Symbol symbol(p.ea, p.size, p.type, std::move(name), std::move(full));
        symbol.record = p.record;
        symbol.thumb = p.thumb;
        return symbol;
    }

    // Two symbols are the same when their address, type and the text
    // module + "." + name + suffix are. Each is found by its hash in an open
    // table of the symbols' numbers (index + 1; 0 for a free slot).
    template <class F>
    static void ForEachByte(const Pending& p, F f)
    {
        for (char c : p.module)
            f(c);
        f('.');
        for (char c : p.raw)
            f(c);
        for (char c : p.suffix)
            f(c);
    }
    static std::uint64_t Hash(const Pending& p)
    {
        std::uint64_t h = 1469598103934665603ull ^ (p.ea * 0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(p.type);
        ForEachByte(p, [&h](char c) { h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull; });
        return h ^ (h >> 29);
    }
    static bool Same(const Pending& x, const Pending& y)
    {
        if (x.ea != y.ea || x.type != y.type ||
            x.module.size() + x.raw.size() + x.suffix.size() != y.module.size() + y.raw.size() + y.suffix.size())
            return false;
        if (x.module.size() == y.module.size() && x.raw.size() == y.raw.size())
            return x.module == y.module && x.raw == y.raw && x.suffix == y.suffix;
        std::string joined;
        ForEachByte(x, [&joined](char c) { joined += c; });
        std::size_t at = 0;
        bool same = true;
        ForEachByte(y, [&](char c) { same = same && joined[at++] == c; });
        return same;
    }
    std::uint32_t& Slot(const Pending& p)
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = Hash(p) & mask;; i = (i + 1) & mask) {
            std::uint32_t& slot = m_slots[i];
            if (!slot || Same(m_pending[slot - 1], p))
                return slot;
        }
    }
    // At least `count` slots (a power of two), the symbols placed again.
    void Resize(std::size_t count)
    {
        std::size_t size = 64;
        while (size < count)
            size *= 2;
        if (size <= m_slots.size())
            return;
        m_slots.assign(size, 0);
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            Slot(m_pending[i]) = static_cast<std::uint32_t>(i + 1);
    }

    Symbols& m_out;
    const MappingAnnotation& m_mapping;
    bool m_demangle;
    bool m_deobfuscate;
    int m_threads;
    std::vector<Pending> m_pending;
    TextArena m_texts;
    std::string_view m_lastModule; // in m_texts
    std::vector<std::uint32_t> m_slots = std::vector<std::uint32_t>(64, 0);
};

// Runs one part of the reading; a damaged part logs a warning.
template <class F>
void Part(Analysis& analysis, const char* what, F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        analysis.Error(1, std::string("damaged ") + what + ": " + e.what(), Symbols::tag, 0);
    }
}

// ---- PE ----------------------------------------------------------------------

class PeSymbols {
public:
    PeSymbols(Analysis& analysis, const File& file, const PeLite& pe, const MappingAnnotation& mapping,
              Collector& out)
        : m_analysis(analysis), m_r(file), m_pe(pe), m_map(mapping), m_out(out)
    {
    }

    void Read(bool debugNames)
    {
        if (m_pe.entryRva)
            m_out.Add(Ea(Code(m_pe.entryRva)), 1, Symbol::ENTRY_POINT, "EntryPoint", std::string(), std::string(),
                      kNoAddress, Thumb(m_pe.entryRva));
        try {
            m_out.Expect(CountImports());
        } catch (const std::exception&) {
            // only a reservation; the reading below reports the damage
        }
        Part(m_analysis, "export directory", [&] { Exports(); });
        Part(m_analysis, "import directory", [&] { Imports(); });
        Part(m_analysis, "delay-load import directory", [&] { DelayImports(); });
        Part(m_analysis, "TLS directory", [&] { TlsCallbacks(); });
        if (debugNames)
            Part(m_analysis, "COFF symbol table", [&] { CoffSymbols(); });
    }

private:
    Address Ea(std::uint64_t rva) const { return rva > 0xFFFFFFFFull ? kNoAddress : m_map.Rva2Ea(static_cast<std::uint32_t>(rva)); }
    // ARM images (Thumb-2 code) give code addresses with the Thumb bit set.
    bool Arm() const { return m_pe.machine == 0x1c0 || m_pe.machine == 0x1c2 || m_pe.machine == 0x1c4; }
    std::uint64_t Code(std::uint64_t rva) const { return Arm() ? rva & ~1ull : rva; }
    bool Thumb(std::uint64_t rva) const { return Arm() && (rva & 1); }
    std::pair<std::uint32_t, std::uint32_t> Directory(std::size_t i) const
    {
        return i < m_pe.directories.size() ? m_pe.directories[i] : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    }
    std::uint64_t Off(std::uint64_t rva) const
    {
        return rva > 0xFFFFFFFFull ? kNoAddress : m_pe.Rva2Off(static_cast<std::uint32_t>(rva));
    }
    std::uint64_t Need(std::uint64_t rva) const
    {
        const std::uint64_t o = Off(rva);
        if (o == kNoAddress)
            throw std::out_of_range("address outside the file");
        return o;
    }
    std::string NameAt(std::uint64_t rva) const { return std::string(NameViewAt(rva)); }
    std::string_view NameViewAt(std::uint64_t rva) const
    {
        const std::uint64_t o = Off(rva);
        return o == kNoAddress ? std::string_view() : m_r.CStringView(o, 512);
    }

    void Exports()
    {
        const auto [rva, size] = Directory(0);
        if (!rva)
            return;
        const std::uint64_t at = Need(rva);
        const std::uint32_t base = m_r.U32(at + 16);
        const std::uint32_t functions = std::min<std::uint32_t>(m_r.U32(at + 20), 65536);
        const std::uint32_t names = std::min<std::uint32_t>(m_r.U32(at + 24), 65536);
        const std::uint32_t fRva = m_r.U32(at + 28), nRva = m_r.U32(at + 32), oRva = m_r.U32(at + 36);
        std::multimap<std::uint32_t, std::string> named;
        for (std::uint32_t i = 0; i < names; ++i) {
            const std::uint64_t n = Off(std::uint64_t{nRva} + 4ull * i), o = Off(std::uint64_t{oRva} + 2ull * i);
            if (n == kNoAddress || o == kNoAddress)
                break;
            const std::string name = NameAt(m_r.U32(n));
            if (!name.empty())
                named.emplace(m_r.U16(o), name);
        }
        for (std::uint32_t i = 0; i < functions; ++i) {
            const std::uint64_t slot = Off(std::uint64_t{fRva} + 4ull * i);
            if (slot == kNoAddress)
                break;
            const std::uint32_t target = m_r.U32(slot);
            if (!target)
                continue;
            const bool forwarded = target >= rva && target - rva < size;
            std::vector<std::string> list;
            auto [first, last] = named.equal_range(i);
            for (auto it = first; it != last; ++it)
                list.push_back(it->second);
            if (list.empty())
                list.push_back("ord" + std::to_string(std::uint64_t{base} + i));
            for (const auto& name : list) {
                if (forwarded)
                    m_out.Add(Ea(target), 1, Symbol::LABEL, name, std::string(), " -> " + NameAt(target), slot);
                else
                    m_out.Add(Ea(Code(target)), 1, Symbol::EXPORT, name, std::string(), std::string(), slot,
                              Thumb(target));
            }
        }
    }

    // The names of one import table: thunks at `lookup`, slots at `slots`.
    void ImportTable(const std::string& dll, std::uint64_t lookup, std::uint64_t slots)
    {
        const unsigned width = m_pe.Is64() ? 8 : 4;
        const std::uint64_t ordinalFlag = m_pe.Is64() ? 0x8000000000000000ull : 0x80000000ull;
        const std::string module = ModuleName(dll);
        for (std::uint64_t k = 0; k < 65536 && m_imports < 200000; ++k) {
            const std::uint64_t o = Off(lookup + width * k);
            if (o == kNoAddress)
                break;
            const std::uint64_t v = m_r.Get(o, width);
            if (v == 0)
                break;
            ++m_imports;
            std::string ordinal;
            std::string_view name;
            if (v & ordinalFlag) {
                ordinal = "ord" + std::to_string(v & 0xFFFF);
                name = ordinal;
            } else {
                name = NameViewAt((v & 0x7FFFFFFF) + 2);
            }
            if (name.empty())
                continue;
            m_out.Add(Ea(slots + width * k), width, Symbol::IMPORT, name, module, {}, o);
        }
    }

    // About how many imports the import directory lists (its thunks, within
    // the limits the reading keeps to), to make room for them at once.
    std::size_t CountImports() const
    {
        const unsigned width = m_pe.Is64() ? 8 : 4;
        std::size_t count = 0;
        ImportDescriptors([&](std::uint32_t, std::uint64_t lookup, std::uint64_t) {
            for (std::uint64_t k = 0; k < 65536 && count < 200000; ++k) {
                const std::uint64_t o = Off(lookup + width * k);
                if (o == kNoAddress || !m_r.Fits(o, width) || m_r.Get(o, width) == 0)
                    break;
                ++count;
            }
            return count < 200000;
        });
        return count;
    }

    // Calls f(name, lookup, slots) with the addresses of each descriptor of
    // the import directory, until f answers false.
    template <class F>
    void ImportDescriptors(F f) const
    {
        const auto [rva, size] = Directory(1);
        if (!rva)
            return;
        for (std::uint64_t i = 0; i < 4096; ++i) {
            const std::uint64_t d = Off(std::uint64_t{rva} + 20 * i);
            if (d == kNoAddress || !m_r.Fits(d, 20))
                break;
            const std::uint32_t oft = m_r.U32(d), nameRva = m_r.U32(d + 12), ft = m_r.U32(d + 16);
            if (!oft && !nameRva && !ft)
                break;
            if (!f(nameRva, PeImportNameTable(m_r.GetFile(), m_pe, oft, ft), ft))
                break;
        }
    }

    void Imports()
    {
        ImportDescriptors([&](std::uint32_t name, std::uint64_t lookup, std::uint64_t slots) {
            ImportTable(NameAt(name), lookup, slots);
            return true;
        });
    }

    void DelayImports()
    {
        const auto [rva, size] = Directory(13);
        if (!rva)
            return;
        for (std::uint64_t i = 0; i < 4096; ++i) {
            const std::uint64_t d = Off(std::uint64_t{rva} + 32 * i);
            if (d == kNoAddress || !m_r.Fits(d, 32))
                break;
            const std::uint32_t attributes = m_r.U32(d);
            std::uint64_t name = m_r.U32(d + 4), iat = m_r.U32(d + 12), nt = m_r.U32(d + 16);
            if (!name && !iat && !nt)
                break;
            if (!(attributes & 1)) {
                // Old form: virtual addresses instead of relative ones.
                const std::uint64_t base = m_pe.imageBase;
                if (name < base || iat < base || nt < base)
                    continue;
                name -= base;
                iat -= base;
                nt -= base;
            }
            ImportTable(NameAt(name), nt, iat);
        }
    }

    void TlsCallbacks()
    {
        const auto [rva, size] = Directory(9);
        if (!rva)
            return;
        const std::uint64_t at = Need(rva);
        const unsigned width = m_pe.Is64() ? 8 : 4;
        const std::uint64_t list = m_r.Get(at + 3 * width, width);
        if (list < m_pe.imageBase)
            return;
        for (std::uint64_t n = 0; n < 256; ++n) {
            const std::uint64_t o = Off(list - m_pe.imageBase + width * n);
            if (o == kNoAddress)
                break;
            const std::uint64_t va = m_r.Get(o, width);
            if (!va)
                break;
            m_out.Add(m_map.Va2Ea(va), 1, Symbol::ENTRY_POINT, "TlsCallback_" + std::to_string(n), std::string(),
                      std::string(), o);
        }
    }

    void CoffSymbols()
    {
        const std::uint64_t table = m_r.U32(m_pe.peOffset + 12);
        const std::uint64_t count = std::min<std::uint64_t>(m_r.U32(m_pe.peOffset + 16), 1u << 21);
        if (!table || !count || !m_r.Fits(table, 18 * count))
            return;
        const std::uint64_t strings = table + 18 * count;
        const std::uint64_t stringsSize = m_r.Fits(strings, 4) ? m_r.U32(strings) : 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t s = table + 18 * i;
            const std::uint8_t aux = m_r.U8(s + 17);
            const std::uint8_t storage = m_r.U8(s + 16);
            const std::int16_t section = static_cast<std::int16_t>(m_r.U16(s + 12));
            const std::uint16_t type = m_r.U16(s + 14);
            const std::uint32_t value = m_r.U32(s + 8);
            std::string name;
            if (m_r.U32(s) == 0) {
                const std::uint32_t offset = m_r.U32(s + 4);
                if (offset >= 4 && offset < stringsSize)
                    name = m_r.CString(strings + offset, std::min<std::uint64_t>(kMaxNameLength, stringsSize - offset));
            } else {
                name = m_r.CString(s, 8);
            }
            i += aux;
            // External and static symbols of a section; not the section's own
            // name, nor the .bf/.ef/.lf records of the older debug format.
            if (storage != 2 && storage != 3 && storage != 6)
                continue;
            if (section < 1 || static_cast<std::size_t>(section) > m_pe.sections.size() || name.empty() || name[0] == '.')
                continue;
            const PeSection& sec = m_pe.sections[section - 1];
            const Address ea = Ea(std::uint64_t{sec.virtualAddress} + value);
            // A global symbol of a code section without a type is a function
            // too: what assembly defines (import stubs, "___chkstk_ms").
            const bool code = (sec.characteristics & 0x20000020u) != 0;
            Symbol::Type kind;
            if ((type >> 4) == 2)
                kind = Symbol::FUNCTION;
            else if (IsLinkerName(name))
                kind = Symbol::INTERNAL;
            else if (code && storage == 2)
                kind = Symbol::FUNCTION;
            else if (code)
                kind = Symbol::LABEL;
            else
                kind = Symbol::VARIABLE;
            m_out.Add(ea, 1, kind, name, std::string(), std::string(), s);
        }
    }

    Analysis& m_analysis;
    Reader m_r;
    const PeLite& m_pe;
    const MappingAnnotation& m_map;
    Collector& m_out;
    std::size_t m_imports = 0;
};

// ---- ELF ---------------------------------------------------------------------

struct ElfSec {
    std::string name;
    std::uint32_t type = 0, link = 0;
    std::uint64_t flags = 0, addr = 0, offset = 0, size = 0, entsize = 0;
};

struct ElfSym {
    std::string_view name; // in the file
    std::uint64_t value = 0, size = 0, record = 0;
    std::uint8_t info = 0, other = 0;
    std::uint16_t shndx = 0;
};

class ElfSymbols {
public:
    ElfSymbols(Analysis& analysis, const File& file, const ElfLite& elf, const MappingAnnotation& mapping,
               Collector& out, int arch)
        : m_analysis(analysis), m_file(file), m_elf(elf), m_r(file), m_map(mapping), m_out(out), m_arch(arch)
    {
    }

    void Read(bool debugNames)
    {
        if (!Headers())
            return;
        std::uint64_t entries = 0;
        for (const ElfSec& s : m_sections)
            if (s.type == 2 || s.type == 11)
                entries += s.size / (m_is64 ? 24 : 16);
        m_out.Expect(static_cast<std::size_t>(std::min<std::uint64_t>(entries, kMaxSymbolsTotal)));
        if (m_type == 1) {
            // A relocatable object: its symbol table is what the linker
            // reads, at the addresses the engine gave its sections.
            for (std::size_t i = 0; i < m_sections.size(); ++i)
                if (m_sections[i].type == 2)
                    Part(m_analysis, "symbol table", [&] { Table(i, false); });
            return;
        }
        if (m_entry)
            m_out.Add(m_map.Va2Ea(Code(m_entry)), 1, Symbol::ENTRY_POINT, "EntryPoint", std::string(), std::string(),
                      kNoAddress, Thumb(m_entry));
        Part(m_analysis, "init and fini arrays", [&] { InitArrays(); });
        Part(m_analysis, "dynamic section", [&] { InitFini(); });
        Part(m_analysis, "version definitions", [&] { VersionDefinitions(); });
        for (std::size_t i = 0; i < m_sections.size(); ++i) {
            const ElfSec& s = m_sections[i];
            if (s.type == 11)
                Part(m_analysis, "dynamic symbol table", [&] {Table(i, true); });
        }
        if (debugNames) {
            for (std::size_t i = 0; i < m_sections.size(); ++i)
                if (m_sections[i].type == 2)
                    Part(m_analysis, "symbol table", [&] { Table(i, false); });
        }
        Part(m_analysis, "version needs", [&] { VersionNeeds(); });
        Part(m_analysis, "dynamic relocations", [&] { Relocations(); });
        if (m_elf.machine == 8)
            Part(m_analysis, "MIPS global offset table", [&] { MipsGot(); });
        if (m_arch == ARCH_X86 || m_arch == ARCH_AMD64)
            Part(m_analysis, "PLT", [&] { PltStubs(); });
    }

private:
    std::uint64_t Word(std::uint64_t o) const { return m_is64 ? m_r.U64(o) : m_r.U32(o); }
    // Code addresses of 32-bit ARM carry the Thumb bit.
    bool Arm() const { return m_arch == ARCH_ARM || m_arch == ARCH_ARM_THUMB; }
    std::uint64_t Code(std::uint64_t va) const { return Arm() ? va & ~1ull : va; }
    bool Thumb(std::uint64_t va) const { return Arm() && (va & 1); }

    bool Headers()
    {
        const ElfLite& elf = m_elf;
        if (!elf.valid)
            return false;
        m_is64 = elf.is64;
        m_r = Reader(m_file, elf.bigEndian);
        m_type = elf.type;
        m_entry = elf.entry;
        if (m_type == 1)
            m_placed = ElfObjectLayout(elf);
        m_sections.reserve(elf.sections.size());
        for (const ElfSection& section : elf.sections) {
            ElfSec s;
            s.name = section.nameText;
            s.type = section.type;
            s.link = section.link;
            s.flags = section.flags;
            s.addr = section.addr;
            s.offset = section.offset;
            s.size = section.size;
            s.entsize = section.entsize;
            m_sections.push_back(std::move(s));
        }
        return true;
    }

    // The symbols of one table, read once and kept by section index.
    const std::vector<ElfSym>& Symbols(std::size_t index)
    {
        auto found = m_tables.find(index);
        if (found != m_tables.end())
            return found->second;
        std::vector<ElfSym>& list = m_tables[index];
        const ElfSec& s = m_sections[index];
        const std::uint64_t entry = m_is64 ? 24 : 16;
        if (s.link >= m_sections.size() || !m_r.Fits(s.offset, s.size))
            return list;
        const ElfSec& strtab = m_sections[s.link];
        const std::uint64_t n = std::min<std::uint64_t>(s.size / entry, 1u << 21);
        ReserveLarge(list, static_cast<std::size_t>(n), m_out.Threads());
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t p = s.offset + i * entry;
            ElfSym sym;
            sym.record = p;
            const std::uint32_t name = m_r.U32(p);
            if (m_is64) {
                sym.info = m_r.U8(p + 4);
                sym.other = m_r.U8(p + 5);
                sym.shndx = m_r.U16(p + 6);
                sym.value = m_r.U64(p + 8);
                sym.size = m_r.U64(p + 16);
            } else {
                sym.value = m_r.U32(p + 4);
                sym.size = m_r.U32(p + 8);
                sym.info = m_r.U8(p + 12);
                sym.other = m_r.U8(p + 13);
                sym.shndx = m_r.U16(p + 14);
            }
            if (name && name < strtab.size && strtab.type != 8)
                sym.name = m_r.CStringView(strtab.offset + name, std::min<std::uint64_t>(kMaxNameLength, strtab.size - name));
            list.push_back(std::move(sym));
        }
        return list;
    }

    void Table(std::size_t index, bool dynamic)
    {
        const std::vector<ElfSym>& list = Symbols(index);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ElfSym& sym = list[i];
            const unsigned type = sym.info & 15, bind = sym.info >> 4;
            if (sym.name.empty() || sym.shndx == 0 || sym.shndx >= 0xFF00)
                continue; // undefined (imports, below), absolute and common
            if (type == 3 || type == 4 || type == 6)
                continue; // sections, files, thread-local offsets
            if (sym.name[0] == '$' || sym.name.compare(0, 2, ".L") == 0)
                continue; // mapping symbols and local labels
            const bool function = type == 2 || type == 10;
            std::uint64_t va = function ? Code(sym.value) : sym.value;
            if (m_type == 1) {
                // Values count from the start of the symbol's section.
                if (sym.shndx >= m_placed.size() || m_placed[sym.shndx] == kNotPlaced)
                    continue;
                va += m_placed[sym.shndx];
            }
            const Address ea = m_map.Va2Ea(va);
            Symbol::Type kind;
            const unsigned visibility = sym.other & 3;
            if (dynamic && (bind == 1 || bind == 2) && (visibility == 0 || visibility == 3))
                kind = Symbol::EXPORT;
            else if (function)
                kind = Symbol::FUNCTION;
            else if (IsLinkerName(sym.name) || visibility == 1 || visibility == 2)
                kind = Symbol::INTERNAL;
            else if (type == 1)
                kind = Symbol::VARIABLE;
            else
                kind = Symbol::LABEL;
            m_out.Add(ea, sym.size, kind, sym.name, std::string(), dynamic ? VersionSuffix(i) : std::string(),
                      sym.record, function && Thumb(sym.value));
        }
    }

    // The versions a shared object defines (index -> name), but for its
    // base version, which names the file itself; and where the version
    // index of each dynamic symbol is.
    void VersionDefinitions()
    {
        for (const ElfSec& s : m_sections) {
            if (s.type == 0x6fffffff && m_r.Fits(s.offset, s.size)) {
                m_versym = &s;
            } else if (s.type == 0x6ffffffd && s.link < m_sections.size()) {
                const ElfSec& strtab = m_sections[s.link];
                std::uint64_t p = s.offset;
                for (int n = 0; n < 65536 && m_r.Fits(p, 20) && p - s.offset < s.size; ++n) {
                    const std::uint16_t flags = m_r.U16(p + 2), index = m_r.U16(p + 4), count = m_r.U16(p + 6);
                    const std::uint32_t aux = m_r.U32(p + 12), next = m_r.U32(p + 16);
                    // The first auxiliary entry names the version.
                    if (count && aux && m_r.Fits(p + aux, 8) && !(flags & 1)) {
                        const std::uint32_t name = m_r.U32(p + aux);
                        if (name < strtab.size)
                            m_versionNames[index & 0x7FFF] = m_r.CString(strtab.offset + name, 256);
                    }
                    if (!next)
                        break;
                    p += next;
                }
            }
        }
    }

    // "@@VERSION" for the default version of a defined dynamic symbol,
    // "@VERSION" for an older one that the file keeps for old programs.
    std::string VersionSuffix(std::size_t index) const
    {
        if (!m_versym || m_versionNames.empty() || index >= m_versym->size / 2)
            return {};
        const std::uint16_t v = m_r.U16(m_versym->offset + 2 * index);
        auto it = m_versionNames.find(v & 0x7FFF);
        if (it == m_versionNames.end() || it->second.empty())
            return {};
        return ((v & 0x8000) ? "@" : "@@") + it->second;
    }

    // Library of each dynamic symbol, from the version needs: versym index
    // -> vernaux "other" -> the file of its verneed entry.
    void VersionNeeds()
    {
        std::map<std::uint16_t, std::string> files; // version index -> library
        const ElfSec* versym = nullptr;
        for (const ElfSec& s : m_sections) {
            if (s.type == 0x6ffffffe && s.link < m_sections.size()) {
                const ElfSec& strtab = m_sections[s.link];
                std::uint64_t p = s.offset;
                for (int n = 0; n < 1024 && m_r.Fits(p, 16) && p < s.offset + s.size; ++n) {
                    const std::uint16_t count = m_r.U16(p + 2);
                    const std::uint32_t file = m_r.U32(p + 4), aux = m_r.U32(p + 8), next = m_r.U32(p + 12);
                    const std::string library = file < strtab.size ? m_r.CString(strtab.offset + file, 256) : "";
                    std::uint64_t a = p + aux;
                    for (int k = 0; k < count && k < 1024 && aux && m_r.Fits(a, 16); ++k) {
                        files[m_r.U16(a + 6) & 0x7FFF] = library;
                        const std::uint32_t step = m_r.U32(a + 12);
                        if (!step)
                            break;
                        a += step;
                    }
                    if (!next)
                        break;
                    p += next;
                }
            } else if (s.type == 0x6fffffff) {
                versym = &s;
            }
        }
        if (!versym || files.empty())
            return;
        const std::uint64_t n = std::min<std::uint64_t>(versym->size / 2, 1u << 21);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto it = files.find(m_r.U16(versym->offset + 2 * i) & 0x7FFF);
            if (it != files.end())
                m_libraries[i] = ModuleName(it->second);
        }
    }

    void Relocations()
    {
        const unsigned width = m_is64 ? 8 : 4;
        for (const ElfSec& s : m_sections) {
            if ((s.type != 4 && s.type != 9) || s.link >= m_sections.size() || m_sections[s.link].type != 11)
                continue;
            const std::vector<ElfSym>& symbols = Symbols(s.link);
            const std::uint64_t entry = (s.type == 4 ? 3 : 2) * std::uint64_t{width};
            const std::uint64_t n = std::min<std::uint64_t>(s.size / entry, 1u << 21);
            if (!m_r.Fits(s.offset, n * entry))
                continue;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t p = s.offset + i * entry;
                const std::uint64_t where = Word(p), info = Word(p + width);
                const std::uint64_t index = m_is64 ? info >> 32 : info >> 8;
                if (index == 0 || index >= symbols.size())
                    continue;
                const ElfSym& sym = symbols[index];
                if (sym.name.empty())
                    continue;
                if (sym.shndx != 0) {
                    // A function of this file called through its own
                    // linkage table: its stub is named, it is no import.
                    if (m_map.Va2Ea(where) != kNoAddress)
                        m_slots.emplace(where, sym.name);
                    continue;
                }
                auto library = m_libraries.find(index);
                const std::string module = library == m_libraries.end() ? std::string() : library->second;
                const Address slot = m_map.Va2Ea(where);
                m_out.Add(slot, width, Symbol::IMPORT, sym.name, module);
                if (slot != kNoAddress)
                    m_slots.emplace(where, sym.name);
            }
        }
    }

    // MIPS has no relocations for the functions it imports: the dynamic
    // symbols from DT_MIPS_GOTSYM on each have a slot in the global part of
    // the GOT, after its DT_MIPS_LOCAL_GOTNO local slots (readelf -A lists
    // them so). An undefined one is an import at its slot; an undefined
    // function's value, where it has one, is its lazy-binding stub in
    // .MIPS.stubs, which calls reach through the slot.
    void MipsGot()
    {
        const unsigned width = m_is64 ? 8 : 4;
        std::uint64_t got = 0, localSlots = 0, firstSymbol = 0, symbolCount = ~std::uint64_t{0};
        bool hasGot = false, hasFirst = false, hasLocal = false;
        for (const ElfSec& s : m_sections) {
            if (s.type != 6 || !m_r.Fits(s.offset, s.size))
                continue;
            const std::uint64_t n = std::min<std::uint64_t>(s.size / (2 * width), 4096);
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t tag = Word(s.offset + i * 2 * width), value = Word(s.offset + i * 2 * width + width);
                if (tag == 0)
                    break;
                if (tag == 3) // DT_PLTGOT
                    got = value, hasGot = true;
                else if (tag == 0x7000000a) // DT_MIPS_LOCAL_GOTNO
                    localSlots = value, hasLocal = true;
                else if (tag == 0x70000013) // DT_MIPS_GOTSYM
                    firstSymbol = value, hasFirst = true;
                else if (tag == 0x70000011) // DT_MIPS_SYMTABNO
                    symbolCount = value;
            }
            break;
        }
        std::size_t dynsym = m_sections.size();
        for (std::size_t i = 0; i < m_sections.size() && dynsym == m_sections.size(); ++i)
            if (m_sections[i].type == 11)
                dynsym = i;
        if (!hasGot || !hasLocal || !hasFirst || dynsym == m_sections.size())
            return;
        const std::vector<ElfSym>& symbols = Symbols(dynsym);
        const std::uint64_t end = std::min<std::uint64_t>(symbolCount, symbols.size());
        std::vector<std::pair<std::uint64_t, std::string_view>> stubs;
        for (std::uint64_t i = firstSymbol; i < end; ++i) {
            const ElfSym& sym = symbols[i];
            if (sym.shndx != 0 || sym.name.empty())
                continue;
            const std::uint64_t index = localSlots + (i - firstSymbol);
            if (index > (~std::uint64_t{0} - got) / width)
                break; // a slot beyond the address space: the counts are forged
            const std::uint64_t slot = got + index * width;
            auto library = m_libraries.find(i);
            m_out.Add(m_map.Va2Ea(slot), width, Symbol::IMPORT, sym.name,
                      library == m_libraries.end() ? std::string_view() : std::string_view(library->second));
            if ((sym.info & 15) == 2 && sym.value)
                stubs.emplace_back(sym.value, sym.name);
        }
        // Each stub runs to the next one, the last to the end of its section.
        std::sort(stubs.begin(), stubs.end());
        for (std::size_t k = 0; k < stubs.size(); ++k) {
            const std::uint64_t at = stubs[k].first;
            std::uint64_t next = k + 1 < stubs.size() ? stubs[k + 1].first : at + 1;
            if (k + 1 == stubs.size())
                for (const ElfSec& s : m_sections)
                    if ((s.flags & 2) && s.addr <= at && at - s.addr < s.size)
                        next = s.addr + s.size;
            m_out.Add(m_map.Va2Ea(at), next - at, Symbol::FUNCTION, stubs[k].second, std::string(), "@plt");
        }
    }

    // x86 PLT entries jump through their GOT slot: "jmp [rip+disp]" (ff 25),
    // "jmp [disp]" (ff 25, 32-bit) or "jmp [ebx+disp]" (ff a3, 32-bit PIC).
    void PltStubs()
    {
        if (m_slots.empty())
            return;
        std::uint64_t gotPlt = 0;
        for (const ElfSec& s : m_sections)
            if (s.name == ".got.plt" || (s.name == ".got" && !gotPlt))
                gotPlt = s.addr;
        for (const ElfSec& s : m_sections) {
            if (s.name.compare(0, 4, ".plt") != 0 || s.type == 8 || !(s.flags & 4) || !m_r.Fits(s.offset, s.size))
                continue;
            const std::uint64_t size = std::min<std::uint64_t>(s.size, 1u << 24);
            const std::uint8_t* bytes = m_file.Read(s.offset, size);
            if (!bytes)
                continue;
            const std::uint64_t stride = s.entsize >= 8 && s.entsize <= 32 ? s.entsize : 16;
            for (std::uint64_t i = 0; i + 6 <= size; ++i) {
                if (bytes[i] != 0xFF || (bytes[i + 1] != 0x25 && bytes[i + 1] != 0xA3))
                    continue;
                std::int32_t disp;
                std::memcpy(&disp, bytes + i + 2, 4);
                std::uint64_t slot;
                if (bytes[i + 1] == 0xA3)
                    slot = m_is64 ? 0 : static_cast<std::uint32_t>(gotPlt + disp);
                else if (m_is64)
                    slot = s.addr + i + 6 + static_cast<std::int64_t>(disp);
                else
                    slot = static_cast<std::uint32_t>(disp);
                auto it = m_slots.find(slot);
                if (it == m_slots.end())
                    continue;
                const std::uint64_t start = s.addr + (i / stride) * stride;
                m_out.Add(m_map.Va2Ea(start), stride, Symbol::FUNCTION, it->second, std::string(), "@plt");
            }
        }
    }

    void InitArrays()
    {
        const unsigned width = m_is64 ? 8 : 4;
        for (const ElfSec& s : m_sections) {
            const char* prefix = s.type == 14 ? "init_array_" : s.type == 15 ? "fini_array_" : s.type == 16 ? "preinit_array_" : nullptr;
            if (!prefix || !m_r.Fits(s.offset, s.size))
                continue;
            const std::uint64_t n = std::min<std::uint64_t>(s.size / width, 4096);
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t va = Word(s.offset + i * width);
                if (va == 0 || va == (m_is64 ? ~0ull : 0xFFFFFFFFull))
                    continue;
                m_out.Add(m_map.Va2Ea(Code(va)), 1, Symbol::ENTRY_POINT, prefix + std::to_string(i), std::string(),
                          std::string(), s.offset + i * width, Thumb(va));
            }
        }
    }

    // The functions the dynamic section names the loader's init and fini
    // functions (DT_INIT, DT_FINI).
    void InitFini()
    {
        const unsigned width = m_is64 ? 8 : 4;
        for (const ElfSec& s : m_sections) {
            if (s.type != 6 || !m_r.Fits(s.offset, s.size))
                continue;
            const std::uint64_t n = std::min<std::uint64_t>(s.size / (2 * width), 4096);
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t record = s.offset + i * 2 * width;
                const std::uint64_t tag = Word(record), va = Word(record + width);
                if (tag == 0)
                    break;
                if ((tag == 12 || tag == 13) && va)
                    m_out.Add(m_map.Va2Ea(Code(va)), 1, Symbol::ENTRY_POINT, tag == 12 ? "_init" : "_fini",
                              std::string(), std::string(), record, Thumb(va));
            }
        }
    }

    Analysis& m_analysis;
    const File& m_file;
    const ElfLite& m_elf;
    Reader m_r;
    const MappingAnnotation& m_map;
    Collector& m_out;
    int m_arch;
    bool m_is64 = false;
    std::uint16_t m_type = 0;
    std::uint64_t m_entry = 0;
    std::vector<ElfSec> m_sections;
    std::vector<std::uint64_t> m_placed; // section addresses of a relocatable object
    const ElfSec* m_versym = nullptr;    // the version index of each dynamic symbol
    std::map<std::uint16_t, std::string> m_versionNames; // versions the file defines
    std::map<std::size_t, std::vector<ElfSym>> m_tables;
    std::map<std::uint64_t, std::string> m_libraries; // dynamic symbol index -> library
    std::map<std::uint64_t, std::string> m_slots;     // GOT slot (virtual address) -> import name
};

} // namespace

void Symbols::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    auto mapping = analysis.GetMapping();
    auto type = analysis.GetAnnotation<FileType>();
    if (!file || !mapping || !type)
        throw std::runtime_error("no file type");
    const bool debugNames = !analysis.GetOptionBool("dbg_disable", false);
    Collector collector(*this, *mapping, analysis.GetOptionBool("dbg_demangle_symbols", true),
                        analysis.GetOptionBool("dbg_deobfuscate_symbols", true), ThreadBudget(analysis));
    const std::string format = type->GetFiletypeName();
    if (format == "PE") {
        const std::shared_ptr<const PeLite> pe = PeHeadersFor(type.get(), *file);
        if (pe->valid)
            PeSymbols(analysis, *file, *pe, *mapping, collector).Read(debugNames);
    } else if (format == "ELF") {
        // The section table as the ELF parser read it, up to 65535 entries
        // (the segments are not needed).
        const std::shared_ptr<const ElfLite> elf = ElfHeadersFor(type.get(), *file, kParsedElfLimits);
        ElfSymbols(analysis, *file, *elf, *mapping, collector, type->GetArchitecture()).Read(debugNames);
    } else if (type->GetEntryPoint() != kNoAddress) {
        collector.Add(type->GetEntryPoint(), 1, Symbol::ENTRY_POINT, "EntryPoint");
    }
    collector.Finish();
    ctx.Progress(254);
}

std::vector<const Symbol*> Symbols::GetSymbolsAt(Address a) const
{
    std::vector<const Symbol*> out;
    auto [first, last] = m_index.equal_range(a);
    for (auto it = first; it != last; ++it)
        if (auto* s = dynamic_cast<const Symbol*>(it->second))
            out.push_back(s);
    return out;
}

const Symbol* Symbols::GetSymbolContaining(Address a) const
{
    auto it = FindContaining(a);
    return it == m_index.end() ? nullptr : dynamic_cast<const Symbol*>(it->second);
}

} // namespace zefra
