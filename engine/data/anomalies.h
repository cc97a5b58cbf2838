// The anomaly framework ('ANOM'). A scanner looks at the analysed file and
// reports anomalies: a level, a name, a category, a description and the
// places where it occurs. Each report becomes an AnomalyRecord shared by one
// AnomalyInstance per place.
//
// The scanners are the Python files of the "anomalies" data folder (each
// anomaly a class named after it), whose records name their file so that the
// anomaly preview can open it, and scanners registered process-wide: the
// native ones below, which check executable and archive layouts where no
// interpreter runs. A Python file replaces the registered scanner of its
// name.
#pragma once

#include "engine/core/annotation.h"
#include "engine/data/components.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class Analysis;
class File;
class FileType;
class MappingAnnotation;

enum AnomalyLevel : int { ANOMALY_TRACE = 0, ANOMALY_ODD = 1, ANOMALY_WARNING = 2, ANOMALY_ERROR = 3 };

// What a scanner sees while it runs, and where it reports.
class AnomalyScanContext {
public:
    AnomalyScanContext(Analysis& analysis, std::shared_ptr<File> file, std::shared_ptr<FileType> fileType,
                       std::shared_ptr<MappingAnnotation> mapping, std::wstring script);

    Analysis& GetAnalysis() const { return m_analysis; }
    const File& GetFile() const { return *m_file; }
    const std::shared_ptr<FileType>& GetFileType() const { return m_fileType; }
    const std::shared_ptr<MappingAnnotation>& GetMapping() const { return m_mapping; }

    // Reports an anomaly at file ranges (offset, size); ranges without an
    // address are kept in the record with the address all ones.
    void ReportAtOffsets(int level, std::wstring name, std::wstring category, std::wstring description,
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
    // Reports an anomaly at address ranges (address, size).
    void ReportAtAddresses(int level, std::wstring name, std::wstring category, std::wstring description,
                           std::vector<std::pair<Address, std::uint64_t>> ranges);

    std::vector<std::shared_ptr<const AnomalyRecord>> TakeRecords() { return std::move(m_records); }

private:
    Analysis& m_analysis;
    std::shared_ptr<File> m_file;
    std::shared_ptr<FileType> m_fileType;
    std::shared_ptr<MappingAnnotation> m_mapping;
    std::wstring m_script;
    std::vector<std::shared_ptr<const AnomalyRecord>> m_records;
};

class AnomalyScanner {
public:
    virtual ~AnomalyScanner() = default;
    // Unique among the registered scanners.
    virtual std::string GetName() const = 0;
    // The Python file that holds the scanner; empty for a native one.
    virtual std::wstring GetScript() const { return {}; }
    // Reports what it finds through the context. Throwing is logged and
    // ends only this scanner.
    virtual void Scan(AnomalyScanContext& context) const = 0;
};

// Adds a scanner, replacing a registered one of the same name.
void RegisterAnomalyScanner(std::shared_ptr<const AnomalyScanner> scanner);
std::vector<std::shared_ptr<const AnomalyScanner>> GetAnomalyScanners();
// The native scanners ("pe_layout", "elf_layout", "archive"). They stand in
// for the Python scanners of the same names when no interpreter runs.
void RegisterNativeAnomalyScanners();
// The Python scanners of the analysis' environment: one a "*.py" file of the
// "anomalies" data folder (the user data folder's copy first), named after
// the file. None without an environment or a running interpreter. Scanning
// with them takes the interpreter lock: only on the thread that called Run.
std::vector<std::shared_ptr<const AnomalyScanner>> FindPythonAnomalyScanners(const Analysis& analysis);

} // namespace zefra
