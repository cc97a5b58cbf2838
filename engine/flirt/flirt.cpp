// 'FLRT': the library functions of a program, from the signature files of
// the "flirt" data folders.
#include "engine/flirt/flirt.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/rulecache.h"
#include "engine/flirt/libsig.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <variant>

namespace zefra {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultMinNoReferenceSize = 8;
constexpr std::uintmax_t kMaxSignatureFileSize = 256ull << 20;
constexpr const char* kExtension = ".libsig";

// Signature files read once per process, and again when they change. A
// file for another architecture than the analysis' is read no further than
// its header until an analysis needs it.
struct CachedFile {
    fs::file_time_type time;
    std::uintmax_t size = 0;
    int architecture = 0; // of the header, when only the header was read
    std::shared_ptr<const flirt::SignatureSet> set;
    std::vector<std::string> problems;
};
std::mutex g_cacheMutex;
std::map<fs::path, CachedFile> g_cache;
// Held while a file is read: two analyses that want one file read it once.
std::mutex g_readMutex;

// The signature files of the data folder's "flirt" and of the user data
// folder's; a user file replaces the shipped file of the same name.
std::vector<fs::path> SignatureFiles(const AnalysisEnvironment& environment)
{
    std::map<fs::path, fs::path> byName;
    for (const fs::path& root : {environment.GetDataPath(), environment.GetUserDataPath()}) {
        if (root.empty())
            continue;
        std::error_code error;
        for (fs::directory_iterator it(root / "flirt", error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == kExtension && it->is_regular_file(error))
                byName[it->path().filename()] = it->path();
        }
    }
    std::vector<fs::path> files;
    for (auto& [name, path] : byName)
        files.push_back(std::move(path));
    return files;
}

// What a signature file's bytes gave when they were read, kept in the cache
// folder beside its parsed set: the architecture of its header and the key
// of its bytes, with the stamp the file had. While the file keeps a stamp
// that was settled when it was read, a later process takes these instead
// of reading it again: a file for another architecture is not read at all.
struct SourceRecord {
    FileStamp stamp;
    int architecture = 0; // SignatureSet::HeaderArchitecture
    std::string key;      // SignatureSet::ContentKey
};
constexpr std::string_view kSourceKind = "libsig source 1";
constexpr std::size_t kMaxSourceRecord = 4096;

fs::path SourceRecordFile(const fs::path& path, const fs::path& cacheFolder)
{
    return flirt::SignatureSet::CacheFileOf(path, cacheFolder, ".source");
}

std::optional<SourceRecord> ReadSourceRecord(const fs::path& path, const fs::path& cacheFolder)
{
    const auto payload = ReadCacheFile(SourceRecordFile(path, cacheFolder), kSourceKind, path.string(),
                                       kMaxSourceRecord);
    if (!payload)
        return std::nullopt;
    try {
        CacheReader in(*payload);
        SourceRecord record;
        record.stamp = ReadStamp(in);
        record.architecture = static_cast<int>(in.U32());
        record.key = in.Text();
        if (!in.AtEnd() || (record.architecture != 0 && record.architecture != ARCH_X86 &&
                            record.architecture != ARCH_AMD64))
            return std::nullopt;
        return record;
    } catch (const CacheDamaged&) {
        return std::nullopt;
    }
}

void WriteSourceRecord(const fs::path& path, const fs::path& cacheFolder, const SourceRecord& record)
{
    CacheWriter out;
    WriteStamp(out, record.stamp);
    out.U32(static_cast<std::uint32_t>(record.architecture));
    out.Text(record.key);
    WriteCacheFile(SourceRecordFile(path, cacheFolder), kSourceKind, path.string(), out.Data());
}

// The signature file at `path`, read whole when it is for `architecture`.
CachedFile Load(const fs::path& path, int architecture, const fs::path& cacheFolder)
{
    std::lock_guard<std::mutex> reading(g_readMutex);
    CachedFile loaded;
    std::error_code error;
    loaded.time = fs::last_write_time(path, error);
    if (!error)
        loaded.size = fs::file_size(path, error);
    if (error) {
        loaded.problems.push_back("cannot be read: " + error.message());
        return loaded;
    }
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find(path);
        if (it != g_cache.end() && it->second.time == loaded.time && it->second.size == loaded.size &&
            (!it->second.architecture || it->second.architecture != architecture))
            return it->second;
    }
    auto keep = [&] {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        g_cache[path] = loaded;
        return loaded;
    };
    if (loaded.size > kMaxSignatureFileSize) {
        loaded.problems.push_back("too large (more than " + std::to_string(kMaxSignatureFileSize >> 20) + " MB)");
        return keep();
    }
    // Asked for before the bytes are read: a change while they are read
    // gives the file another stamp than the one kept with them.
    const std::optional<FileStamp> stamp = cacheFolder.empty() ? std::nullopt : StampOf(path);
    if (stamp) {
        if (const auto record = ReadSourceRecord(path, cacheFolder); record && record->stamp == *stamp) {
            if (record->architecture && record->architecture != architecture) {
                loaded.architecture = record->architecture;
                return keep();
            }
            if (auto set = flirt::SignatureSet::ReadCached(path, cacheFolder, record->key, loaded.problems)) {
                loaded.set = std::move(*set);
                return keep();
            }
        }
    }
    const std::int64_t readAt = StampNow();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const int header = flirt::SignatureSet::HeaderArchitecture(text.view());
    if (!in && !in.eof()) {
        loaded.problems.push_back("cannot be read");
        return keep();
    }
    if (header && header != architecture)
        loaded.architecture = header;
    else
        loaded.set = flirt::SignatureSet::ParseCached(text.view(), path, cacheFolder, loaded.problems);
    if (stamp && stamp->size == text.view().size() && Settled(*stamp, readAt))
        WriteSourceRecord(path, cacheFolder, {*stamp, header, flirt::SignatureSet::ContentKey(text.view())});
    return keep();
}

std::int64_t MinNoReferenceSize(Analysis& analysis)
{
    std::int64_t size = kDefaultMinNoReferenceSize;
    try {
        size = analysis.GetOptionInt("flirt_min_noref_fnsize", kDefaultMinNoReferenceSize);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option flirt_min_noref_fnsize is not an integer; 8 is used", FlirtMatches::tag, 0);
    }
    if (size < 0) {
        analysis.Error(4, "option flirt_min_noref_fnsize is negative; 0 is used", FlirtMatches::tag, 0);
        size = 0;
    }
    return size;
}

// The names the program's own tables give at an address, for the
// references to compare with: import slots, exports and the symbol table's
// names. Entry points are left out: their names are the engine's, not the
// program's.
void NamesOfSymbols(const Symbols& symbols, bool x86, Address ea, std::vector<std::string>& names,
                    std::vector<std::string>& imports)
{
    for (const Symbol* symbol : symbols.GetSymbolsAt(ea)) {
        std::string name = ConvertToUtf8(symbol->GetName());
        switch (symbol->GetType()) {
        case Symbol::IMPORT:
            imports.push_back(flirt::CanonicalName(name, false, x86));
            break;
        case Symbol::EXPORT:
            names.push_back(flirt::CanonicalName(name, false, x86));
            break;
        case Symbol::ENTRY_POINT:
        case Symbol::TYPEDEF:
            break;
        default:
            // Demangled C++ names are not what object files refer to.
            if (name.find_first_of(" (:") == std::string::npos)
                names.push_back(flirt::CanonicalName(name, true, x86));
        }
    }
}

} // namespace

void PreloadFlirtSignatures(const AnalysisEnvironment& environment, int architecture)
{
    if (architecture != ARCH_X86 && architecture != ARCH_AMD64)
        return;
    for (const fs::path& path : SignatureFiles(environment))
        Load(path, architecture, environment.GetCachePath());
}

void ForgetFlirtSignaturesRead()
{
    std::lock_guard<std::mutex> reading(g_readMutex);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cache.clear();
}

std::vector<Tag> FlirtMatches::GetDependencies() const
{
    return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS"), MakeTag("CFG")};
}

void FlirtMatches::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto type = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    const auto cfg = std::dynamic_pointer_cast<CFG>(analysis.GetAnnotation(CFG::tag));
    const auto file = analysis.GetFile();
    const auto environment = analysis.GetEnvironment();
    if (!type || !cfg || !file || !environment)
        return;
    const int architecture = type->GetArchitecture();
    if (architecture != ARCH_X86 && architecture != ARCH_AMD64)
        return;
    const std::int64_t minSize = MinNoReferenceSize(analysis);

    std::vector<std::shared_ptr<const flirt::SignatureSet>> sets;
    for (const fs::path& path : SignatureFiles(*environment)) {
        CachedFile loaded = Load(path, architecture, environment->GetCachePath());
        for (const std::string& problem : loaded.problems)
            analysis.Error(1, "signature file " + path.string() + ": " + problem, tag, 0);
        if (loaded.set && loaded.set->GetArchitecture() == architecture)
            sets.push_back(loaded.set);
    }
    if (sets.empty())
        return;

    const auto mapping = analysis.GetMapping();
    const bool x86 = architecture == ARCH_X86;
    flirt::Program program(*file, *mapping, !x86, mapping->GetImageBase() - type->GetImageBase());
    if (auto symbols = std::dynamic_pointer_cast<const Symbols>(analysis.GetAnnotation(Symbols::tag))) {
        program.SetNameLookup([symbols = std::move(symbols), x86](Address ea, std::vector<std::string>& names,
                                                                  std::vector<std::string>& imports) {
            NamesOfSymbols(*symbols, x86, ea, names, imports);
        });
    }
    std::vector<Address> starts;
    starts.reserve(cfg->GetFunctionStarts().size());
    for (const auto& start : cfg->GetFunctionStarts())
        starts.push_back(start.address);

    const flirt::Matcher matcher(std::move(sets));
    for (const flirt::Recognised& r : matcher.Match(program, starts, static_cast<std::uint64_t>(minSize))) {
        m_elements.emplace_hint(m_elements.end(), r.start,
                                FlirtMatch(r.start, r.definition->size,
                                           ConvertFromUtf8Lossy(r.definition->names.front()),
                                           ConvertFromUtf8Lossy(r.set->GetLibrary(r.definition->library))));
    }
    ctx.Progress(99);
}

} // namespace zefra
