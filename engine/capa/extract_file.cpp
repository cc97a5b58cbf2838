// Features of the file as a whole: os, arch and format, imports and
// exports, sections, the strings of the file, function names and embedded
// PE files; and the order in which the extraction reads them.
#include "engine/capa/extractor.h"

#include "engine/core/cost.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace zefra::capa {

namespace extraction {

namespace {

// Whether the string of the file is looked at: those built at run time
// (found in code) are features of the code.
bool IsKeptString(const String& string)
{
    return string.GetKind() != String::DYNAMIC;
}

// For slices of `perSlice` strings of the list: how many kept strings come
// before each slice (entry p), and in all (the last entry).
std::vector<std::size_t> KeptBeforeSlices(const std::vector<std::shared_ptr<const String>>& all, std::size_t perSlice,
                                          int threads)
{
    const std::size_t slices = (all.size() + perSlice - 1) / perSlice;
    std::vector<std::size_t> before(slices + 1);
    ForRanges(slices, 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p)
            for (std::size_t i = p * perSlice; i < std::min(all.size(), (p + 1) * perSlice); ++i)
                before[p + 1] += IsKeptString(*all[i]);
    });
    for (std::size_t p = 0; p < slices; ++p)
        before[p + 1] += before[p];
    return before;
}

} // namespace

void Extractor::Run()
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
    if (m_file) {
        try {
            m_embeddedPe = std::async(std::launch::async, [file = m_file, threads = m_threads,
                                                           meter = CostMeter::Current()] {
                CostScope scope(meter); // it works for the scan
                return FindEmbeddedPe(*file, threads);
            });
        } catch (const std::system_error&) {
            // No thread to spare: EmbeddedPe looks in its turn.
        }
    }
    // The instances of the scopes are found beside the features of the
    // file: they read only the code's analyses.
    std::future<void> instances;
    try {
        instances = std::async(std::launch::async, [this, meter = CostMeter::Current()] {
            CostScope scope(meter); // it works for the scan
            Instances();
        });
    } catch (const std::system_error&) {
        // No thread to spare: found in their turn.
    }
    Globals();
    Symbols_();
    Sections();
    FileStrings();
    FunctionNames();
    EmbeddedPe();
    // The count ends before the code is read: what it holds (some bytes a
    // string) is not held beside what reading the code takes.
    if (m_stringsCounted.valid())
        m_index.countedOnly += m_stringsCounted.get();
    m_stringDigests.reset();
    if (instances.valid())
        instances.get();
    else
        Instances();
    Code();
    m_index.Finish(m_threads);
}

void Extractor::Globals()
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

std::string Extractor::ElfOs() const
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

void Extractor::Symbols_()
{
    if (!m_symbols)
        return;
    // The notes are listed here and looked at on the threads.
    std::vector<std::pair<Address, const LocalizedNote*>> symbols;
    symbols.reserve(m_symbols->GetIndex().size());
    for (const auto& [at, note] : m_symbols->GetIndex())
        symbols.emplace_back(at, note);
    // Imports and named stubs, for the code.
    std::vector<std::optional<ImportName>> named(symbols.size());
    std::vector<std::uint8_t> imported(symbols.size());
    InSlices(symbols.size(), [&](FeatureIndex& part, std::size_t i) {
        const auto* symbol = dynamic_cast<const Symbol*>(symbols[i].second);
        if (!symbol)
            return;
        named[i] = Symbol_(part, symbols[i].first, *symbol);
        imported[i] = symbol->GetType() == Symbol::IMPORT;
    });
    // In ascending order, the symbols go to the maps' ends; the last
    // symbol of an address is kept.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!named[i])
            continue;
        const Address at = symbols[i].first;
        if (imported[i])
            m_imports.emplace_hint(m_imports.end(), at, ImportName())->second = std::move(*named[i]);
        else
            m_named.emplace_hint(m_named.end(), at, std::string())->second = std::move(named[i]->name);
    }
}

std::optional<ImportName> Extractor::Symbol_(FeatureIndex& index, Address at, const Symbol& symbol)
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

void Extractor::Sections()
{
    for (const Region& r : m_mapping->GetRegions())
        if (r.GetSection() != 0)
            m_index.Add(m_index.Intern(FeatureKind::SECTION, Scope::FILE, ConvertToUtf8(r.GetName())), r.GetStart());
}

void Extractor::FileStrings()
{
    if (!m_strings)
        return;
    const auto& all = m_strings->GetStrings();
    auto kept = [&](std::size_t i) { return IsKeptString(*all[i]); };
    // Slices of the list, each into an index of its own, taken over in
    // order; each slice first learns how many kept strings come before it.
    const std::size_t kSlice = m_perRun;
    std::vector<std::size_t> before = KeptBeforeSlices(all, kSlice, m_threads);
    const std::size_t slices = before.size() - 1;
    if (before[slices] > kMaxFileStrings)
        m_notes.push_back("more than " + std::to_string(kMaxFileStrings) +
                          " strings in the file: the rest is not looked at");
    if (!m_keepFileStrings) {
        const std::size_t counted = std::min(before[slices], kMaxFileStrings);
        CountFileStrings(std::move(before), counted);
        m_strings.reset();
        return;
    }
    m_index.Reserve(m_index.size() + std::min(before[slices], kMaxFileStrings));
    // The slices are read a round of them at a time, each round taken over
    // before the next: a large file's strings are not held twice over, in
    // the parts and in the index, until the last slice is read.
    InRounds(slices, [&](std::vector<FeatureIndex>& parts, std::size_t from) {
        ForRanges(parts.size(), 1, m_threads, [&](std::size_t first, std::size_t last) {
            std::string text;
            for (std::size_t q = first; q < last; ++q) {
                const std::size_t p = from + q;
                parts[q].Reserve(std::min(before[p + 1] - before[p], kSlice));
                std::size_t rank = before[p];
                for (std::size_t i = p * kSlice; i < std::min(all.size(), (p + 1) * kSlice) && rank < kMaxFileStrings;
                     ++i) {
                    if (!kept(i))
                        continue;
                    ++rank;
                    if (TryConvertToUtf8(all[i]->GetChars(), text))
                        parts[q].Add(parts[q].Intern(FeatureKind::STRING, Scope::FILE, text), all[i]->GetStart());
                }
            }
        });
    });
    // Nothing later reads the strings: a newer component that replaces
    // them (the strings that code builds) frees this one sooner.
    m_strings.reset();
}

void Extractor::CountFileStrings(std::vector<std::size_t> before, std::size_t counted)
{
    std::shared_ptr<const Strings> strings = m_strings;
    m_stringDigests.reset(new TextDigest[counted]);
    TextDigest* digests = m_stringDigests.get();
    try {
        m_stringsCounted = std::async(std::launch::async, [strings, before, digests, counted, threads = m_threads,
                                                           perRun = m_perRun, meter = CostMeter::Current()] {
            CostScope scope(meter); // it works for the scan
            return CountDistinctTexts(*strings, before, digests, counted, threads, perRun);
        });
    } catch (const std::system_error&) {
        // No thread to spare: counted here and now.
        m_index.countedOnly += CountDistinctTexts(*strings, before, digests, counted, m_threads, m_perRun);
        m_stringDigests.reset();
    }
}

std::size_t Extractor::CountDistinctTexts(const Strings& strings, const std::vector<std::size_t>& before,
                                          TextDigest* digests, std::size_t counted, int threads, std::size_t perRun)
{
    // The kept strings (the first `counted` of them), as their texts would
    // be entered: a digest of each text, sorted, and the strings of equal
    // digests compared, so that the count is exact. Two valid texts are
    // equal when their characters are (UTF-8 writes each character in one
    // way), which are compared where they are stored.
    const auto& all = strings.GetStrings();
    // Slices of the list (`before`: the kept strings before each), each of
    // which writes the digests of its kept strings in place.
    const std::size_t slices = before.size() - 1;
    const std::size_t size = std::min(counted, before[slices]);
    ForRanges(slices, 1, threads, [&](std::size_t first, std::size_t last) {
        std::string text;
        for (std::size_t p = first; p < last; ++p) {
            std::size_t rank = before[p];
            for (std::size_t i = p * perRun; i < std::min(all.size(), (p + 1) * perRun) && rank < size; ++i) {
                if (!IsKeptString(*all[i]))
                    continue;
                const bool valid = TryConvertToUtf8(all[i]->GetChars(), text);
                digests[rank++] = {valid ? std::hash<std::string_view>{}(text) : 0, static_cast<std::uint32_t>(i), valid};
            }
        }
    });
    TextDigest* const end = std::remove_if(digests, digests + size, [](const TextDigest& d) { return !d.valid; });
    const std::size_t valid = static_cast<std::size_t>(end - digests);
    // Copies of a text have one digest: the digests are put into buckets by
    // their top bits, and the distinct texts of each bucket counted on their
    // own, the buckets side by side.
    constexpr unsigned kBucketBits = 10;
    constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
    auto bucketOf = [](const TextDigest& d) { return static_cast<std::size_t>(d.hash >> (64 - kBucketBits)); };
    // Counted in parts of `perRun` digests (at most 64 of them) side by
    // side, then moved into their buckets in place.
    const std::size_t perPart = std::max(perRun, valid / 64 + 1);
    const std::size_t parts = (valid + perPart - 1) / perPart;
    std::vector<std::size_t> counts(parts * kBuckets);
    ForRanges(parts, 1, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t q = first; q < last; ++q)
            for (std::size_t i = q * perPart; i < std::min(valid, (q + 1) * perPart); ++i)
                ++counts[q * kBuckets + bucketOf(digests[i])];
    });
    std::vector<std::size_t> bucketStart(kBuckets + 1);
    for (std::size_t b = 0; b < kBuckets; ++b) {
        bucketStart[b + 1] = bucketStart[b];
        for (std::size_t q = 0; q < parts; ++q)
            bucketStart[b + 1] += counts[q * kBuckets + b];
    }
    // Each digest out of place goes to the next free place of its bucket,
    // taking the one there along, until one that belongs where it started.
    std::vector<std::size_t> next(bucketStart.begin(), bucketStart.end() - 1);
    for (std::size_t b = 0; b < kBuckets; ++b) {
        for (std::size_t i = next[b]; i < bucketStart[b + 1]; i = ++next[b]) {
            TextDigest d = digests[i];
            for (std::size_t to = bucketOf(d); to != b; to = bucketOf(d))
                std::swap(d, digests[next[to]++]);
            digests[i] = d;
        }
    }
    auto same = [](const StringChars& a, const StringChars& b) {
        if (a.size() != b.size())
            return false;
        if (a.width() == b.width())
            return std::memcmp(a.data(), b.data(), a.size() * a.width()) == 0;
        return std::equal(a.begin(), a.end(), b.begin());
    };
    std::vector<std::size_t> distinctIn(kBuckets);
    ForRanges(kBuckets, 16, threads, [&](std::size_t first, std::size_t last) {
        std::vector<StringChars> seen; // the distinct texts of one digest
        for (std::size_t b = first; b < last; ++b) {
            TextDigest* const from = digests + bucketStart[b];
            TextDigest* const to = digests + bucketStart[b + 1];
            std::sort(from, to, [](const TextDigest& x, const TextDigest& y) { return x.hash < y.hash; });
            std::size_t distinct = 0;
            for (TextDigest* i = from; i < to;) {
                TextDigest* last = i + 1;
                while (last < to && last->hash == i->hash)
                    ++last;
                if (last == i + 1) {
                    ++distinct;
                } else {
                    seen.clear();
                    for (TextDigest* k = i; k < last; ++k) {
                        const StringChars chars = all[k->string]->GetChars();
                        if (std::none_of(seen.begin(), seen.end(), [&](const StringChars& s) { return same(s, chars); }))
                            seen.push_back(chars);
                    }
                    distinct += seen.size();
                }
                i = last;
            }
            distinctIn[b] = distinct;
        }
    });
    std::size_t distinct = 0;
    for (std::size_t n : distinctIn)
        distinct += n;
    return distinct;
}

void Extractor::InRounds(std::size_t count, const std::function<void(std::vector<FeatureIndex>&, std::size_t)>& read)
{
    // Two parts a thread a round: the threads stay busy, and the parts held
    // at once stay few whatever the size of the file.
    const std::size_t round = 2 * static_cast<std::size_t>(std::max(m_threads, 1));
    for (std::size_t from = 0; from < count; from += round) {
        std::vector<FeatureIndex> parts(std::min(round, count - from));
        read(parts, from);
        m_index.Absorb(parts, m_threads);
    }
}

void Extractor::FunctionNames()
{
    if (auto flirt = m_analysis.GetAnnotation(MakeTag("FLRT"))) {
        std::vector<std::pair<Address, const NamedNote*>> named;
        for (auto it = flirt->begin(); !it.AtEnd(); ++it)
            if (const auto* n = dynamic_cast<const NamedNote*>(it.Get()))
                named.emplace_back(it.GetAddress(), n);
        std::vector<std::string> names;
        FunctionNames(named, &names);
        for (std::size_t i = 0; i < named.size(); ++i)
            m_named.emplace(named[i].first, std::move(names[i]));
    }
    if (!m_functions)
        return;
    std::vector<std::pair<Address, const Function*>> functions;
    for (const auto& [start, f] : m_functions->GetElements())
        if (!f.HasDefaultName())
            functions.emplace_back(start, &f);
    FunctionNames(functions, nullptr); // their names are not needed later
}

void Extractor::InSlices(std::size_t count, const std::function<void(FeatureIndex&, std::size_t)>& read)
{
    // A few slices a thread, so that the threads share the work evenly; but
    // not so small that handing them out costs more than reading them: the
    // few hundred items of a small file are read on this thread.
    constexpr std::size_t kMinSlice = 512;
    const std::size_t kSlice = std::clamp<std::size_t>(count / (4 * static_cast<std::size_t>(m_threads)),
                                                       std::min(kMinSlice, m_perRun), m_perRun);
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

void Extractor::EmbeddedPe()
{
    if (!m_file)
        return;
    const std::vector<std::uint64_t> found = m_embeddedPe.valid() ? m_embeddedPe.get() : FindEmbeddedPe(*m_file, m_threads);
    for (std::uint64_t i : found)
        Characteristic("embedded pe", Scope::FILE, m_mapping->Off2Ea(i));
}

std::vector<std::uint64_t> Extractor::FindEmbeddedPe(const File& file, int threads)
{
    const std::uint64_t size = file.GetSize();
    const std::uint8_t* b = size ? file.Read(0, size) : nullptr;
    if (!b || size < 0x41)
        return {};
    // The first kMaxEmbeddedPe of each slice, then of the file.
    constexpr std::size_t kSlice = std::size_t{1} << 22;
    constexpr std::uint64_t kMzDifference = 0x0101010101010101ull * ('M' ^ 'Z');
    const std::uint64_t last = size - 0x40; // of the places looked at
    const std::size_t slices = static_cast<std::size_t>((last + kSlice - 1) / kSlice);
    std::vector<std::vector<std::uint64_t>> found(slices);
    ForRanges(slices, 1, threads, [&](std::size_t first, std::size_t end) {
        for (std::size_t slice = first; slice < end; ++slice) {
            const std::uint64_t to = std::min<std::uint64_t>(last + 1, (slice + 1) * std::uint64_t{kSlice});
            for (std::uint64_t i = std::max<std::uint64_t>(1, slice * std::uint64_t{kSlice});
                 i < to && found[slice].size() < kMaxEmbeddedPe; ++i) {
                // Eight places at a time while none has two bytes that
                // differ as 'M' and 'Z' do (a zero byte in the XOR of the
                // two runs with that difference).
                if (to - i >= 8) {
                    std::uint64_t x, y;
                    std::memcpy(&x, b + i, 8);
                    std::memcpy(&y, b + i + 1, 8);
                    const std::uint64_t v = x ^ y ^ kMzDifference;
                    if (!((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull)) {
                        i += 7;
                        continue;
                    }
                }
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
    std::vector<std::uint64_t> places;
    for (const auto& slice : found)
        for (std::uint64_t i : slice)
            if (places.size() < kMaxEmbeddedPe)
                places.push_back(i);
    return places;
}

} // namespace extraction

std::unique_ptr<FeatureIndex> ExtractFeatures(Analysis& analysis, std::vector<std::string>& notes, int threads,
                                              std::size_t perRun, bool keepFileStrings)
{
    auto index = std::make_unique<FeatureIndex>();
    extraction::Extractor(analysis, *index, notes, threads, perRun, keepFileStrings).Run();
    return index;
}

} // namespace zefra::capa
