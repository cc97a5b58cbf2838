/*
 * Detects what format a file has and then serves the result: names, regions, headers and, for a
 * container, its entries. The parsing itself sits behind two hooks that are installed at run time;
 * Detect clears the old state, records what it is about to read and hands the object to the hook.
 * A run compares that record with the present file and options to decide whether a published
 * result can be kept. Entries are looked up by normalised path and unpacked through the
 * container's file system, with results shared per file type while a guard lives. The caches, the
 * openers and the detection hooks are process-wide, each behind its own mutex.
 */
#include "engine/core/filetype.h"
#include "engine/core/vfscache.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"
#include "engine/core/field.h"
#include "engine/core/file.h"

#include <algorithm>

#include <map>
#include <mutex>
#include <stdexcept>

namespace zefra {

FieldAccess FileTypeLayout::operator[](const std::string& field) const
{
    // A null entry counts as a missing field, so the dereference below cannot hit one.
    auto it = m_fields.find(field);
    if (it == m_fields.end() || !it->second)
        throw std::out_of_range("no field " + field + " in the layout");
    return *it->second;
}

std::vector<std::string> FileTypeLayout::GetFieldNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, access] : m_fields)
        names.push_back(name);
    return names;
}

std::wstring VirtualFile::GetNormalizedPath() const
{
    // "\a//b/" becomes "a/b/": the leading and the doubled separator go, a trailing one stays. "."
    // and ".." are left as they are; ResolvePath deals with those.
    std::wstring out;
    out.reserve(m_path.size());
    for (wchar_t c : m_path) {
        if (c == L'\\')
            c = L'/';
        if (c == L'/' && (out.empty() || out.back() == L'/'))
            continue; // no leading or doubled separators
        out.push_back(c);
    }
    return out;
}

std::wstring VirtualFile::ResolvePath(const std::wstring& folder, const std::wstring& path)
{
    if (path.empty() || path[0] == L'/' || path[0] == L'\\' || (path.size() >= 2 && path[1] == L':'))
        return {};
    // Both walks push onto this one stack, so the ".." of the path can remove segments that the
    // folder put there.
    std::vector<std::wstring> segments;
    auto walk = [&](const std::wstring& text) {
        std::wstring segment;
        // Runs one step past the end, so that the end of the text closes the last segment as a
        // separator would.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != L'/' && text[i] != L'\\') {
                segment.push_back(text[i]);
                continue;
            }
            if (segment == L"..") {
                // Nothing left to remove means the path climbs above the root: "../../c" from "x"
                // removes x, then fails here.
                if (segments.empty())
                    return false;
                segments.pop_back();
            } else if (!segment.empty() && segment != L".") {
                segments.push_back(segment);
            }
            segment.clear();
        }
        return true;
    };
    // The folder has to be walked before the path; the || keeps that order and stops at the first
    // failure.
    if ((!folder.empty() && (folder[0] == L'/' || folder[0] == L'\\')) || !walk(folder) || !walk(path))
        return {};
    // The root needs a text of its own, because an empty result already means that the path leaves
    // the container.
    if (segments.empty())
        return L"."; // the container's root
    std::wstring out;
    for (const auto& segment : segments)
        out += (out.empty() ? L"" : L"/") + segment;
    return out;
}

std::wstring VirtualFile::GetLinkedPath() const
{
    if (link.empty())
        return {};
    if (hardLink)
        return ResolvePath(L"", link);
    // For the entry "a/b/l" with the link "../c" the folder is "a/b" and the result "a/c". An
    // entry without a separator lies in the root, hence the empty folder.
    const std::wstring path = GetNormalizedPath();
    const std::size_t slash = path.rfind(L'/');
    return ResolvePath(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash), link);
}

const VirtualFile* FileType::FindVirtualFile(const std::wstring& path) const
{
    // Both sides are normalised, so "a\b" finds "a/b". With duplicates the first entry wins. The
    // pointer leads into m_vfs and dangles once the type is detected again or destroyed.
    const std::wstring wanted = VirtualFile(path, 0).GetNormalizedPath();
    for (const auto& file : m_vfs)
        if (file.GetNormalizedPath() == wanted)
            return &file;
    return nullptr;
}

namespace {

// The files kept for the file types that have guards, by file type; an
// entry lives from the first guard of its file type to the last, which
// keeps the file type alive meanwhile.
struct UnpackCache {
    int guards = 0;
    std::uint64_t bytes = 0;
    std::map<std::wstring, std::shared_ptr<File>> files;
};
std::mutex& UnpackCacheMutex()
{
    // Built on the first call, so it is usable even from the static initialisers of other source
    // files.
    static std::mutex mutex;
    return mutex;
}
std::map<const FileType*, UnpackCache>& UnpackCaches()
{
    static std::map<const FileType*, UnpackCache> caches;
    return caches;
}

} // namespace

VirtualFileCacheGuard::VirtualFileCacheGuard(std::shared_ptr<const FileType> type) : m_type(std::move(type))
{
    if (!m_type)
        return;
    std::lock_guard<std::mutex> lock(UnpackCacheMutex());
    // The first guard creates the entry here. Open only looks entries up, so without a guard
    // nothing is kept.
    ++UnpackCaches()[m_type.get()].guards;
}

VirtualFileCacheGuard::~VirtualFileCacheGuard()
{
    if (!m_type)
        return;
    // Declared outside the locked block so that it outlives the lock; the swap leaves an empty map
    // for the erase.
    std::map<std::wstring, std::shared_ptr<File>> released;
    {
        std::lock_guard<std::mutex> lock(UnpackCacheMutex());
        auto found = UnpackCaches().find(m_type.get());
        if (found != UnpackCaches().end() && --found->second.guards == 0) {
            released.swap(found->second.files);
            UnpackCaches().erase(found);
        }
    }
    // The files go here, outside the lock.
}

FileUnpackingResult FileType::Open(const VirtualFile& file, const std::wstring& password) const
{
    FileUnpackingResult result;
    if (m_fileSystem) {
        const std::wstring key = file.GetNormalizedPath();
        {
            std::lock_guard<std::mutex> lock(UnpackCacheMutex());
            const auto cache = UnpackCaches().find(this);
            if (cache != UnpackCaches().end()) {
                if (auto found = cache->second.files.find(key); found != cache->second.files.end()) {
                    result.status = FileUnpackingResult::SUCCESS;
                    result.file = found->second;
                    return result;
                }
            }
        }
        try {
            // Unpacked without the lock; kept while a guard lives, within
            // the budget.
            result = m_fileSystem->Open(file, password);
            if (result.status == FileUnpackingResult::SUCCESS && result.file) {
                std::lock_guard<std::mutex> lock(UnpackCacheMutex());
                const auto cache = UnpackCaches().find(this);
                const std::uint64_t size = result.file->GetSize();
                // The budget test subtracts instead of adding, so a huge size cannot overflow a
                // sum; the bytes kept never exceed the limit, as each addition passes this test
                // under the lock. When two threads unpack the same entry at once, the second
                // emplace fails and its size is not counted twice.
                if (cache != UnpackCaches().end() &&
                    size <= VirtualFileCacheGuard::kMaxCachedBytes - cache->second.bytes &&
                    cache->second.files.emplace(key, result.file).second)
                    cache->second.bytes += size;
            }
            return result;
        } catch (const std::exception& e) {
            result.status = FileUnpackingResult::FAILURE;
            result.message = e.what();
            return result;
        }
    }
    result.status = FileUnpackingResult::FAILURE;
    result.message = "file type " + m_name + " has no virtual file system";
    return result;
}

namespace {
std::mutex& VfsMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::vector<VirtualFileSystemOpener>& VfsOpeners()
{
    static std::vector<VirtualFileSystemOpener> openers;
    return openers;
}
} // namespace

void RegisterVirtualFileSystem(VirtualFileSystemOpener opener)
{
    if (!opener)
        return;
    std::lock_guard<std::mutex> lock(VfsMutex());
    VfsOpeners().push_back(std::move(opener));
}

std::vector<VirtualFileSystemOpener> GetVirtualFileSystemOpeners()
{
    // Has to come before the lock: the built-ins register their openers through
    // RegisterVirtualFileSystem, which takes the same non-recursive mutex.
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(VfsMutex());
    // Returns a copy, so callers can run the openers without holding the lock.
    return VfsOpeners();
}

namespace {
std::mutex& DetectionMutex()
{
    static std::mutex mutex;
    return mutex;
}
FormatDetection& InstalledDetection()
{
    static FormatDetection detection;
    return detection;
}
FormatDetection GetFormatDetection()
{
    // Before the lock for the same reason as with the openers: installing the built-ins goes
    // through SetFormatDetection.
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(DetectionMutex());
    return InstalledDetection();
}
} // namespace

void SetFormatDetection(FormatDetection detection)
{
    std::lock_guard<std::mutex> lock(DetectionMutex());
    InstalledDetection() = detection;
}

// The analysis' options are not read here and warnings are not logged; Compute and ComputeForRun
// do both.
FileType::FileType(Analysis& analysis) : MapAnnotation(analysis), m_layout(std::make_shared<FileTypeLayout>())
{
    m_file = analysis.GetFile();
    Detect(std::string(), 0);
}

// A null file gives an undetected type, which ComputeForRun relies on. The layout is built from
// m_file, not from the moved-from parameter; m_file is declared first and so is set by then.
FileType::FileType(Analysis& analysis, std::shared_ptr<File> file, const std::string& forcedType,
                   int forcedArchitecture)
    : MapAnnotation(analysis), m_file(std::move(file)), m_layout(std::make_shared<FileTypeLayout>(m_file))
{
    if (m_file)
        Detect(forcedType, forcedArchitecture);
}

namespace {

// The forced type and architecture the analysis' options ask for; a bad
// option is logged and taken as none.
std::pair<std::string, int> ForcedByOptions(Analysis& analysis)
{
    std::string forced;
    std::int64_t arch = 0;
    // Each option has its own try, so a bad one does not discard the other.
    try {
        forced = analysis.GetOptionString("filetype_force", std::string());
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option filetype_force is not a text", FileType::tag, 0);
    }
    try {
        arch = analysis.GetOptionInt("architecture_force", 0);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option architecture_force is not an integer", FileType::tag, 0);
    }
    // Checked while still 64 bits wide: 4294967297 would narrow to 1 and pass as x86. Numbers from
    // 23 to 29 are accepted although no architecture has them yet.
    if (arch < 0 || arch >= ARCH_COUNT) {
        analysis.Error(4, "option architecture_force: no architecture " + std::to_string(arch), FileType::tag, 0);
        arch = 0;
    }
    return {forced, static_cast<int>(arch)};
}

void LogWarnings(Analysis& analysis, const FileType& type)
{
    for (const auto& w : type.GetWarnings())
        analysis.Error(1, w, FileType::tag, 0);
}

} // namespace

// Detects unconditionally and in place, so pointers and references into the old results become
// invalid.
void FileType::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto [forced, arch] = ForcedByOptions(analysis);
    m_file = analysis.GetFile();
    Detect(forced, arch);
    LogWarnings(analysis, *this);
}

std::shared_ptr<FileType> FileType::ComputeForRun(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto [forced, arch] = ForcedByOptions(analysis);
    // The analysis detects its file's type when it is created, and the
    // first run asks for it again: parsing a large executable twice costs
    // as much as many a component.
    auto published = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(tag));
    if (published && published->DetectedAs(analysis.GetFile(), forced, arch)) {
        LogWarnings(analysis, *published);
        return published;
    }
    // A new object, because detecting again on the published one would change it under whoever
    // holds it. The null file keeps the constructor from detecting, so that Detect runs once,
    // below.
    auto type = std::make_shared<FileType>(analysis, nullptr);
    type->m_file = analysis.GetFile();
    type->Detect(forced, arch);
    LogWarnings(analysis, *type);
    return type;
}

bool FileType::DetectedAs(const std::shared_ptr<File>& file, const std::string& forcedType,
                          int forcedArchitecture) const
{
    // Compares the file object and its write count, not the bytes: a count of 3 at detection and 4
    // now forces a new detection. "auto" is folded to empty just as Detect stores it, so the two
    // spellings match.
    return file && file == m_file && !file->WasTruncated() && file->GetWriteCount() == m_writeCount &&
           (forcedType == "auto" ? std::string() : forcedType) == m_forcedType &&
           forcedArchitecture == m_forcedArchitecture;
}

// A new member that a parser fills has to be cleared here too, or Compute would carry its value
// from one detection into the next. The file, the layout and the record of the last detection are
// left to Detect.
void FileType::Reset()
{
    m_elements.clear();
    m_regions.clear();
    m_structures.clear();
    m_fileSystem.reset();
    m_name = "unknown";
    m_architecture = 0;
    m_category = CATEGORY_UNKNOWN;
    m_isText = false;
    m_pointerSize = 4;
    m_entryPoint = kNoAddress;
    m_imageBase = 0;
    m_headers.reset();
    m_metadata.clear();
    m_vfs.clear();
}


void FileType::Detect(const std::string& forcedType, int forcedArchitecture)
{
    Reset();
    m_warnings.clear();
    m_forcedType = forcedType == "auto" ? std::string() : forcedType;
    m_forcedArchitecture = forcedArchitecture;
    // Read before the bytes are: a write during the detection makes the
    // count differ afterwards.
    m_writeCount = m_file ? m_file->GetWriteCount() : 0;
    if (!m_file) {
        m_layout = std::make_shared<FileTypeLayout>();
        return;
    }
    const FormatDetection detection = GetFormatDetection();
    // The hook gets the forced type as given, "auto" included, and is left to provide the layout;
    // without a hook the layout has the file but no fields.
    if (detection.detect)
        detection.detect(*this, forcedType, forcedArchitecture);
    else
        m_layout = std::make_shared<FileTypeLayout>(m_file);
}

Address FileType::OffsetToAddress(std::uint64_t offset) const
{
    // The first region that maps the offset decides when several do.
    for (const auto& r : m_regions) {
        const Address ea = r.Off2Ea(offset);
        if (ea != kNoAddress)
            return ea;
    }
    return kNoAddress;
}

std::vector<std::string> FileType::GetKnownFiletypes()
{
    const FormatDetection detection = GetFormatDetection();
    if (detection.knownTypes)
        return detection.knownTypes();
    return {"unknown"};
}

std::string GetArchitectureName(int architecture)
{
    // Indexed by the Architecture numbers, so the order must follow that enum: 20 gives "thumb",
    // 22 "hppa", and 23 is past the end and gives "unknown".
    static const char* const names[] = {"none", "x86", "amd64", "arm", "arm64", "mips", "mips64", "ppc",
                                        "ppc64", "sparc", "sparc64", "riscv32", "riscv64", "ia64", "m68k",
                                        "s390", "sh", "alpha", "loongarch64", "cil", "thumb", "avr", "hppa"};
    if (architecture >= 0 && architecture < static_cast<int>(sizeof names / sizeof names[0]))
        return names[architecture];
    return "unknown";
}

void FileTypeLayout::Set(const std::string& field, const FieldAccess& access)
{
    // Held by pointer because the header only forward-declares FieldAccess; code that copies or
    // destroys one belongs in this source file.
    m_fields[field] = std::make_shared<FieldAccess>(access);
}

// Takes just the file from the layout, not its byte order.
FieldAccess::FieldAccess(const FileTypeLayout& layout, std::shared_ptr<const Field> field_, std::uint64_t offset_,
                         std::uint8_t flag_, std::string name_)
    : FieldAccess(layout.GetFile(), std::move(field_), offset_, flag_, std::move(name_))
{
}

} // namespace zefra
