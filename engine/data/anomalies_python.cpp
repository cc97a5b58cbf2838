// Anomaly scanners written in Python: the "*.py" files of the "anomalies"
// data folder (a file of the user data folder's "anomalies" replaces the
// shipped one of the same name). Each file is one scanner named after the
// file; each class of it with a `scan` method is one anomaly, named after
// the class, so that the anomaly preview finds "class <name>" in the file.
//
// scan(ctx) returns or yields (description, [(file offset, size), ...]) for
// each occurrence; the class attributes `level` (0..3) and `category` give
// the rest of the record. Before the file runs, the engine sets TRACE, ODD,
// WARNING and ERROR in its namespace. The context offers the file's size and
// bytes, its type, category and metadata, the entries of a container, the
// PE or ELF headers as the engine's bounded reader sees them, and the PE
// checksum.
//
// Everything here runs on the thread that called Run (the anomalies
// computation is registered with usesPython), under the interpreter lock and
// then Python's global lock.
#include "engine/data/anomalies.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/text.h"
#include "engine/data/rulecache.h"
#include "engine/formats/pelite.h"
#include "engine/python/python.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>

namespace py = pybind11;

namespace zefra {

namespace {

// The byte code of a scanner file, kept in the environment's cache folder
// so that a later process does not compile the file's text again. A cache
// file answers only to the digest of the file's path and text and of the
// interpreter's version and optimisation level; one that is damaged, or
// that the interpreter does not read back as code, is compiled again.
constexpr std::string_view kCodeCacheKind = "anomaly scanner code";
constexpr std::size_t kMaxCodeCacheFile = std::size_t{64} << 20;

// What one run of one scanner may report: a runaway script is cut short.
constexpr std::size_t kMaxReportsPerClass = 10000;
constexpr std::size_t kMaxPlacesPerReport = 100000;

// The context handed to the scripts. It outlives the scan when a script
// keeps it: it is closed then, and every use raises an error.
class ScriptContext {
public:
    explicit ScriptContext(AnomalyScanContext& scan) : m_scan(&scan) {}

    void Close() { m_scan = nullptr; }

    AnomalyScanContext& Scan() const
    {
        if (!m_scan)
            throw std::runtime_error("the anomaly scan is over");
        return *m_scan;
    }
    std::uint64_t GetSize() const { return Scan().GetFile().GetSize(); }
    // The bytes of [offset, offset + size) inside the file (shorter at its
    // end, empty past it).
    py::bytes ReadBytes(std::uint64_t offset, std::uint64_t size) const
    {
        const std::string bytes = Scan().GetFile().ReadCopy(offset, std::min<std::uint64_t>(size, 1u << 30));
        return py::bytes(bytes);
    }
    std::string GetFileType() const
    {
        const auto& type = Scan().GetFileType();
        return type ? type->GetFiletypeName() : "unknown";
    }
    int GetCategory() const
    {
        const auto& type = Scan().GetFileType();
        return type ? static_cast<int>(type->GetCategory()) : 0;
    }
    std::wstring GetMetadata(const std::string& group, const std::string& key) const
    {
        if (const auto& type = Scan().GetFileType())
            for (const auto& g : type->GetMetadata())
                if (g.name == group)
                    for (const auto& [k, v] : g.entries)
                        if (k == key)
                            return v;
        return {};
    }
    // Those published with the file type (read when it has none), taken on
    // first use.
    py::object GetPe()
    {
        if (!m_pe) {
            m_pe = PeHeadersFor(Scan().GetFileType().get(), Scan().GetFile());
            m_peObject = m_pe->valid ? py::cast(*m_pe) : py::none();
        }
        return m_peObject;
    }
    py::object GetElf()
    {
        if (!m_elf) {
            m_elf = ElfHeadersFor(Scan().GetFileType().get(), Scan().GetFile());
            m_elfObject = m_elf->valid ? py::cast(*m_elf) : py::none();
        }
        return m_elfObject;
    }
    // The entries of a container (archive members, slices), as listed.
    std::vector<VirtualFile> GetFiles() const
    {
        const auto& type = Scan().GetFileType();
        return type ? type->GetVirtualFileSystem() : std::vector<VirtualFile>();
    }
    std::uint32_t GetPeChecksum()
    {
        GetPe();
        return m_pe->valid ? PeChecksum(Scan().GetFile(), m_pe->checksumOffset) : 0;
    }

private:
    AnomalyScanContext* m_scan;
    std::shared_ptr<const PeLite> m_pe;
    std::shared_ptr<const ElfLite> m_elf;
    py::object m_peObject, m_elfObject;
};

// The classes the scripts see, made once per process in a module of their
// own (kept for the life of the interpreter, which is never finalised).
void MakeClasses()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    static auto* module = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("quorix_anomalies")));
    py::module_& m = *module;

    py::class_<PeSection>(m, "PeSection")
        .def_readonly("name", &PeSection::name)
        .def_readonly("virtual_size", &PeSection::virtualSize)
        .def_readonly("virtual_address", &PeSection::virtualAddress)
        .def_readonly("raw_size", &PeSection::rawSize)
        .def_readonly("raw_offset", &PeSection::rawOffset)
        .def_readonly("characteristics", &PeSection::characteristics)
        .def_readonly("header_offset", &PeSection::headerOffset);
    py::class_<PeLite>(m, "PeHeaders")
        .def_readonly("pe_offset", &PeLite::peOffset)
        .def_readonly("machine", &PeLite::machine)
        .def_readonly("section_count", &PeLite::sectionCount)
        .def_readonly("timestamp", &PeLite::timestamp)
        .def_readonly("optional_size", &PeLite::optionalSize)
        .def_readonly("characteristics", &PeLite::characteristics)
        .def_readonly("optional_offset", &PeLite::optionalOffset)
        .def_readonly("magic", &PeLite::magic)
        .def_readonly("entry_rva", &PeLite::entryRva)
        .def_readonly("image_base", &PeLite::imageBase)
        .def_readonly("section_alignment", &PeLite::sectionAlignment)
        .def_readonly("file_alignment", &PeLite::fileAlignment)
        .def_readonly("size_of_image", &PeLite::sizeOfImage)
        .def_readonly("size_of_headers", &PeLite::sizeOfHeaders)
        .def_readonly("checksum", &PeLite::checksum)
        .def_readonly("checksum_offset", &PeLite::checksumOffset)
        .def_readonly("directory_count", &PeLite::directoryCount)
        .def_readonly("directories", &PeLite::directories)
        .def_readonly("directory_offset", &PeLite::directoryOffset)
        .def_readonly("sections", &PeLite::sections)
        .def_property_readonly("is64", &PeLite::Is64)
        .def_property_readonly("max_sections", [](const PeLite&) { return PeLite::kMaxSections; })
        .def("rva_to_offset", &PeLite::Rva2Off)
        .def("raw_end", &PeLite::RawEnd);
    py::class_<ElfSegment>(m, "ElfSegment")
        .def_readonly("type", &ElfSegment::type)
        .def_readonly("flags", &ElfSegment::flags)
        .def_readonly("offset", &ElfSegment::offset)
        .def_readonly("vaddr", &ElfSegment::vaddr)
        .def_readonly("file_size", &ElfSegment::fileSize)
        .def_readonly("mem_size", &ElfSegment::memSize);
    py::class_<ElfSection>(m, "ElfSection")
        .def_readonly("name", &ElfSection::name)
        .def_readonly("type", &ElfSection::type)
        .def_readonly("flags", &ElfSection::flags)
        .def_readonly("addr", &ElfSection::addr)
        .def_readonly("offset", &ElfSection::offset)
        .def_readonly("size", &ElfSection::size);
    py::class_<ElfLite>(m, "ElfHeaders")
        .def_readonly("is64", &ElfLite::is64)
        .def_readonly("big_endian", &ElfLite::bigEndian)
        .def_readonly("type", &ElfLite::type)
        .def_readonly("machine", &ElfLite::machine)
        .def_readonly("entry", &ElfLite::entry)
        .def_readonly("ph_offset", &ElfLite::phOffset)
        .def_readonly("sh_offset", &ElfLite::shOffset)
        .def_readonly("header_size", &ElfLite::headerSize)
        .def_readonly("ph_entry_size", &ElfLite::phEntrySize)
        .def_readonly("ph_count", &ElfLite::phCount)
        .def_readonly("sh_entry_size", &ElfLite::shEntrySize)
        .def_readonly("sh_count", &ElfLite::shCount)
        .def_readonly("sh_string_index", &ElfLite::shStringIndex)
        .def_readonly("segments", &ElfLite::segments)
        .def_readonly("sections", &ElfLite::sections)
        .def("extent", &ElfLite::Extent);
    py::class_<VirtualFile>(m, "VirtualFile")
        .def_property_readonly("path", [](const VirtualFile& f) { return f.GetPath(); })
        .def_property_readonly("size", &VirtualFile::GetSize)
        .def_readonly("link", &VirtualFile::link)
        .def_readonly("hard_link", &VirtualFile::hardLink)
        .def_property_readonly("linked_path", [](const VirtualFile& f) -> py::object {
            if (f.link.empty())
                return py::none();
            const std::wstring path = f.GetLinkedPath();
            return path.empty() ? py::none() : py::cast(path);
        });
    py::class_<ScriptContext, std::shared_ptr<ScriptContext>>(m, "AnomalyContext")
        .def_property_readonly("files", &ScriptContext::GetFiles)
        .def_property_readonly("size", &ScriptContext::GetSize)
        .def("read", &ScriptContext::ReadBytes, py::arg("offset"), py::arg("size"))
        .def_property_readonly("file_type", &ScriptContext::GetFileType)
        .def_property_readonly("category", &ScriptContext::GetCategory)
        .def("metadata", &ScriptContext::GetMetadata, py::arg("group"), py::arg("key"))
        .def_property_readonly("pe", &ScriptContext::GetPe)
        .def_property_readonly("elf", &ScriptContext::GetElf)
        .def("pe_checksum", &ScriptContext::GetPeChecksum)
        .def_property_readonly("now", [](const ScriptContext&) { return static_cast<std::int64_t>(std::time(nullptr)); });
}

std::string PythonErrorText(const py::error_already_set& e)
{
    std::string text = e.what();
    // The first line names the exception; the traceback follows.
    if (const auto eol = text.find('\n'); eol != std::string::npos)
        text.resize(eol);
    return text;
}

class PythonAnomalyScanner : public AnomalyScanner {
public:
    PythonAnomalyScanner(std::shared_ptr<ZScript> python, std::filesystem::path file)
        : m_python(std::move(python)), m_file(std::move(file)), m_name(m_file.stem().string())
    {
    }

    std::string GetName() const override { return m_name; }
    std::wstring GetScript() const override { return m_file.wstring(); }

    void Scan(AnomalyScanContext& context) const override
    {
        std::lock_guard<std::recursive_mutex> lock(m_python->GetPybindLock());
        py::gil_scoped_acquire gil;
        MakeClasses();
        auto script = std::make_shared<ScriptContext>(context);
        try {
            RunClasses(context, script);
        } catch (const py::error_already_set& e) {
            script->Close();
            throw std::runtime_error(PythonErrorText(e));
        } catch (...) {
            script->Close();
            throw;
        }
        script->Close();
    }

private:
    // Runs the file afresh (an edited scanner counts at the next run) and
    // then each of its anomaly classes in the order they are defined.
    void RunClasses(AnomalyScanContext& context, const std::shared_ptr<ScriptContext>& script) const
    {
        // Compiled from its text rather than imported, so that no byte code
        // is written beside the data files.
        std::ifstream in(m_file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + m_file.string());
        const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string moduleName = "quorix_anomaly_" + m_name;
        py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New(moduleName.c_str()));
        if (!module)
            throw py::error_already_set();
        module.attr("__file__") = PathToPython(m_file);
        const std::pair<const char*, int> levels[] = {
            {"TRACE", ANOMALY_TRACE}, {"ODD", ANOMALY_ODD}, {"WARNING", ANOMALY_WARNING}, {"ERROR", ANOMALY_ERROR}};
        for (const auto& [name, level] : levels)
            module.attr(name) = level;
        py::module_ builtins = py::module_::import("builtins");
        py::object code = Compiled(context.GetAnalysis(), source);
        builtins.attr("exec")(code, module.attr("__dict__"));

        py::object context_object = py::cast(script);
        // A copy: the scans may change the module's names.
        py::list values(module.attr("__dict__").attr("values")());
        for (py::handle value : values) {
            if (!PyType_Check(value.ptr()) || !py::hasattr(value, "scan") ||
                !py::str(value.attr("__module__")).equal(py::str(moduleName)))
                continue;
            const std::string className = py::str(value.attr("__name__"));
            try {
                RunClass(context, py::reinterpret_borrow<py::object>(value), className, context_object);
            } catch (const py::error_already_set& e) {
                ReportFailure(context, className, PythonErrorText(e));
            } catch (const std::exception& e) {
                ReportFailure(context, className, e.what()); // a value of the wrong type
            }
        }
    }

    // The file's text compiled, from the cache folder when it holds the byte
    // code of this very text (written there when it did not).
    py::object Compiled(const Analysis& analysis, const std::string& source) const
    {
        py::module_ builtins = py::module_::import("builtins");
        auto compile = [&] { return builtins.attr("compile")(py::bytes(source), PathToPython(m_file), "exec"); };
        const auto environment = analysis.GetEnvironment();
        const std::filesystem::path folder = environment ? environment->GetCachePath() : std::filesystem::path();
        if (folder.empty())
            return compile();
        py::module_ sys = py::module_::import("sys");
        const std::string key = CacheKey()
                                    .Add(py::str(sys.attr("version")).cast<std::string>())
                                    .Add(py::int_(sys.attr("hexversion")).cast<std::uint64_t>())
                                    .Add(py::int_(sys.attr("flags").attr("optimize")).cast<std::uint64_t>())
                                    .Add(m_file.string())
                                    .Add(source)
                                    .Finish();
        const std::filesystem::path file =
            folder / ("anomaly-" + CacheKey().Add(m_file.string()).Finish().substr(0, 24) + ".bin");
        py::module_ marshal = py::module_::import("marshal");
        if (auto bytes = ReadCacheFile(file, kCodeCacheKind, key, kMaxCodeCacheFile)) {
            try {
                py::object code = marshal.attr("loads")(py::bytes(*bytes));
                if (PyCode_Check(code.ptr()))
                    return code;
            } catch (const py::error_already_set&) {
                // Not code: compiled again below.
            }
        }
        py::object code = compile();
        try {
            const std::string bytes = py::bytes(marshal.attr("dumps")(code));
            WriteCacheFile(file, kCodeCacheKind, key, bytes);
        } catch (const py::error_already_set&) {
            // Kept without: compiled again next time.
        }
        return code;
    }

    void ReportFailure(AnomalyScanContext& context, const std::string& className, const std::string& why) const
    {
        context.GetAnalysis().Error(1, "anomaly " + className + " of " + m_file.filename().string() + " failed: " + why,
                                    Anomalies::tag, 0);
    }

    void RunClass(AnomalyScanContext& context, const py::object& cls, const std::string& className,
                  const py::object& script) const
    {
        const int level = py::int_(py::getattr(cls, "level", py::int_(static_cast<int>(ANOMALY_ODD))));
        const std::wstring category = py::str(py::getattr(cls, "category", py::str(""))).cast<std::wstring>();
        const std::wstring name = ConvertFromUtf8Lossy(className);
        py::object result = cls().attr("scan")(script);
        if (result.is_none())
            return;
        std::size_t reports = 0;
        for (py::handle item : py::iter(result)) {
            if (++reports > kMaxReportsPerClass) {
                context.GetAnalysis().Error(1, "anomaly " + className + " reports too much; the rest is dropped",
                                            Anomalies::tag, 0);
                break;
            }
            if (!py::isinstance<py::tuple>(item) && !py::isinstance<py::list>(item))
                throw py::type_error("scan must yield (description, places)");
            auto report = py::reinterpret_borrow<py::sequence>(item);
            if (report.size() != 2)
                throw py::value_error("scan must yield (description, places)");
            std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
            for (py::handle place : py::iter(report[1])) {
                if (places.size() == kMaxPlacesPerReport)
                    break;
                auto pair = place.cast<std::pair<std::uint64_t, std::uint64_t>>();
                places.push_back(pair);
            }
            context.ReportAtOffsets(level, name, category, py::str(report[0]).cast<std::wstring>(), places);
        }
    }

    std::shared_ptr<ZScript> m_python;
    std::filesystem::path m_file;
    std::string m_name;
};

} // namespace

std::vector<std::shared_ptr<const AnomalyScanner>> FindPythonAnomalyScanners(const Analysis& analysis)
{
    auto environment = analysis.GetEnvironment();
    auto python = analysis.GetPyEnv();
    if (!environment || !python || !Py_IsInitialized())
        return {};
    // The shipped files and the user's, the user's copy first.
    std::map<std::string, std::filesystem::path> files;
    for (const auto& folder : {environment->GetDataPath(), environment->GetUserDataPath()}) {
        std::error_code ec;
        if (folder.empty() || !std::filesystem::is_directory(folder / "anomalies", ec))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "anomalies", ec)) {
            const auto& path = entry.path();
            if (path.extension() == ".py" && path.filename().string()[0] != '_' && entry.is_regular_file(ec))
                files[path.filename().string()] = environment->ResolveDataPath(std::filesystem::path("anomalies") /
                                                                               path.filename());
        }
    }
    std::vector<std::shared_ptr<const AnomalyScanner>> scanners;
    for (const auto& [name, path] : files)
        if (!path.empty())
            scanners.push_back(std::make_shared<PythonAnomalyScanner>(python, path));
    return scanners;
}

} // namespace zefra
