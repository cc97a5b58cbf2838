/*
 * Looks for structural oddities in PE, ELF and archive files and publishes them as records with
 * the places they concern. Compute takes a copy of the registered scanners, lets Python scanners
 * replace or join them, and runs each one with its own scan context. A scanner reports file ranges
 * to its context, which turns them into addresses and collects records. When the scan returns
 * normally, those records become address-bound instances through AddRecord; when it throws, they
 * are dropped and the next scanner runs.
 */
#include "engine/data/anomalies.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/formats/pelite.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace zefra {

namespace {

// Guards the list returned by Scanners(); hold it for every access to that list.
std::mutex& ScannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::shared_ptr<const AnomalyScanner>>& Scanners()
{
    static std::vector<std::shared_ptr<const AnomalyScanner>> scanners;
    return scanners;
}

std::wstring W(const std::string& text)
{
    return ConvertFromUtf8Lossy(text);
}

std::wstring Hex(std::uint64_t value)
{
    // The longest result is "0x" with 16 digits and the terminator, 19 characters, so 24 are
    // enough.
    wchar_t buf[24];
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"0x%llX", static_cast<unsigned long long>(value));
    return buf;
}

// ---- PE ---------------------------------------------------------------------------

constexpr std::uint32_t kScnExecute = 0x20000000, kScnWrite = 0x80000000;

// Checks the PE headers against each other and against the file size. Single header faults are
// reported as they are found, while section faults are gathered first so that each kind gives one
// record listing all its sections.
class PeLayoutScanner : public AnomalyScanner {
public:
    std::string GetName() const override { return "pe_layout"; }
    void Scan(AnomalyScanContext& ctx) const override
    {
        const File& file = ctx.GetFile();
        // The shared pointer must outlive pe, which is a reference into it.
        const std::shared_ptr<const PeLite> headers = PeHeadersFor(ctx.GetFileType().get(), file);
        const PeLite& pe = *headers;
        if (!pe.valid)
            return;
        const std::uint64_t fileSize = file.GetSize();
        const std::wstring cat = L"PE";
        // The DOS header takes 0x40 bytes, so a smaller offset puts the PE signature within it.
        // The location is the e_lfanew field itself, 4 bytes at 0x3C.
        if (pe.peOffset < 0x40)
            ctx.ReportAtOffsets(ANOMALY_ODD, L"PeHeaderInDosHeader", cat,
                                L"The PE header starts inside the DOS header (e_lfanew " + Hex(pe.peOffset) + L").",
                                {{0x3C, 4}});
        if (pe.sectionCount > PeLite::kMaxSections)
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"TooManySections", cat,
                                L"The header declares " + std::to_wstring(pe.sectionCount) +
                                    L" sections, more than loaders accept.",
                                {{pe.peOffset + 6, 2}});
        // The declared count is capped before the comparison, so a count above the limit is not
        // also called truncated. If 5 sections are declared and 3 were read, 3 is below 5 and the
        // table is reported.
        if (pe.sections.size() < std::min<std::size_t>(pe.sectionCount, PeLite::kMaxSections))
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"TruncatedSectionTable", cat,
                                L"The section table runs past the end of the file.", {{pe.peOffset + 6, 2}});
        // A power of two shares no bit with the number below it: 0x200 & 0x1FF is 0, while 0x300 &
        // 0x2FF is 0x200 and is reported. Zero is skipped.
        if (pe.fileAlignment && (pe.fileAlignment & (pe.fileAlignment - 1)))
            ctx.ReportAtOffsets(ANOMALY_ODD, L"InvalidFileAlignment", cat,
                                L"The file alignment " + Hex(pe.fileAlignment) + L" is not a power of two.",
                                {{pe.optionalOffset + 36, 4}});

        bool entryFound = false;
        std::uint64_t lastVirtualEnd = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> beyond, wx, overlapping;
        for (std::size_t i = 0; i < pe.sections.size(); ++i) {
            const auto& s = pe.sections[i];
            // The larger of the two sizes counts as the section's extent, so an entry point is
            // still found when the virtual size is zero or below the raw size.
            const std::uint64_t span = std::max(s.virtualSize, s.rawSize);
            // Subtracting after the first test cannot go below zero, and it avoids an address sum
            // that might wrap. For a section at 0x1000 with span 0x500, entry 0x14FF is inside and
            // 0x1500 is not.
            if (pe.entryRva >= s.virtualAddress && pe.entryRva - s.virtualAddress < span) {
                entryFound = true;
                if ((s.characteristics & kScnWrite) && !(s.characteristics & kScnExecute))
                    ctx.ReportAtOffsets(ANOMALY_WARNING, L"EntryPointInWritableSection", cat,
                                        L"The entry point lies in the writable, non-executable section " +
                                            W(s.name) + L".",
                                        {{s.headerOffset, 40}});
            }
            // The end is kept in 64 bits, so a section reaching past 4 GiB compares as larger than
            // SizeOfImage instead of wrapping to a small value.
            lastVirtualEnd = std::max<std::uint64_t>(lastVirtualEnd, static_cast<std::uint64_t>(s.virtualAddress) + span);
            const std::uint64_t rawStart = pe.RawStart(s);
            // Sections without file data are skipped, since their raw offset has no meaning. In a
            // file of 0x1000 bytes, data at 0xE00 of size 0x400 ends at 0x1200 and is reported.
            if (s.rawSize && rawStart + s.rawSize > fileSize)
                beyond.emplace_back(s.headerOffset, 40);
            if ((s.characteristics & kScnExecute) && (s.characteristics & kScnWrite))
                wx.emplace_back(s.headerOffset, 40);
            // Comparing with earlier sections alone meets each pair once, and the later section is
            // the one reported. The break lists it once however many it overlaps. Ranges that
            // merely touch, such as [0x400, 0x600) and [0x600, 0x800), do not overlap.
            for (std::size_t j = 0; j < i; ++j) {
                const auto& o = pe.sections[j];
                const std::uint64_t oStart = pe.RawStart(o);
                if (s.rawSize && o.rawSize && rawStart < oStart + o.rawSize && oStart < rawStart + s.rawSize) {
                    overlapping.emplace_back(s.headerOffset, 40);
                    break;
                }
            }
        }
        // 0x2000 is the DLL flag. A DLL may have no entry point, given as RVA 0, so that case is
        // not reported below.
        const bool dll = (pe.characteristics & 0x2000) != 0;
        // An entry in no section falls into one of two cases. With SizeOfHeaders 0x400, entry
        // 0x200 lies in the headers, and 0x9000 past all sections lies outside.
        if (!entryFound && !(dll && pe.entryRva == 0) && pe.entryRva >= pe.sizeOfHeaders)
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"EntryPointOutsideSections", cat,
                                L"The entry point RVA " + Hex(pe.entryRva) + L" lies in no section.",
                                {{pe.optionalOffset + 16, 4}});
        else if (!entryFound && pe.entryRva != 0 && pe.entryRva < pe.sizeOfHeaders)
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"EntryPointInHeaders", cat,
                                L"The entry point RVA " + Hex(pe.entryRva) + L" lies in the headers.",
                                {{pe.optionalOffset + 16, 4}});
        if (!beyond.empty())
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"SectionBeyondEndOfFile", cat,
                                L"Section data extends past the end of the file: the file is truncated or the "
                                L"section table is forged.",
                                beyond);
        if (!wx.empty())
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"WritableExecutableSection", cat,
                                L"A section is both writable and executable, as unpacking stubs need.", wx);
        if (!overlapping.empty())
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"OverlappingSections", cat,
                                L"The file data of two sections overlap.", overlapping);
        // The end is the highest over all sections, whatever their order in the table. An image
        // size equal to it is accepted.
        if (pe.sectionAlignment && lastVirtualEnd > pe.sizeOfImage)
            ctx.ReportAtOffsets(ANOMALY_ODD, L"SizeOfImageTooSmall", cat,
                                L"SizeOfImage " + Hex(pe.sizeOfImage) + L" is below the end of the last section " +
                                    Hex(lastVirtualEnd) + L".",
                                {{pe.optionalOffset + 56, 4}});
        // A zero checksum means none was stored, so the computation is skipped for it.
        if (pe.checksum != 0)
            if (const std::uint32_t actual = PeChecksum(file, pe.checksumOffset); actual != pe.checksum)
                ctx.ReportAtOffsets(ANOMALY_ODD, L"InvalidChecksum", cat,
                                    L"The header checksum " + Hex(pe.checksum) + L" does not match the file (" +
                                        Hex(actual) + L").",
                                    {{pe.checksumOffset, 4}});
        // One day (86400 seconds) of slack keeps clock differences from being reported. Both sides
        // are widened to signed 64 bits so the addition and comparison hold for every 32-bit
        // stamp. The all-ones stamp is left out.
        const std::time_t now = std::time(nullptr);
        if (static_cast<std::int64_t>(pe.timestamp) > static_cast<std::int64_t>(now) + 86400 && pe.timestamp < 0xFFFFFFFF)
            ctx.ReportAtOffsets(ANOMALY_ODD, L"TimestampInFuture", cat,
                                L"The link time stamp lies in the future.", {{pe.peOffset + 8, 4}});
        // Directory 4 is the certificate table, whose first value is a file offset, not an RVA. A
        // signature after the sections therefore moves the end forward. With sections ending at
        // 0x1000, a table there of 0x200 bytes and a file of 0x1300 bytes, the overlay is the
        // 0x100 bytes at 0x1200.
        std::uint64_t rawEnd = pe.RawEnd();
        if (pe.directories.size() > 4 && pe.directories[4].first && pe.directories[4].second &&
            pe.directories[4].first >= rawEnd)
            rawEnd = std::max<std::uint64_t>(rawEnd, static_cast<std::uint64_t>(pe.directories[4].first) + pe.directories[4].second);
        // Without sections there is no last section to measure from, so nothing is reported.
        if (rawEnd < fileSize && !pe.sections.empty())
            ctx.ReportAtOffsets(ANOMALY_TRACE, L"Overlay", cat,
                                std::to_wstring(fileSize - rawEnd) + L" bytes follow the last section (overlay).",
                                {{rawEnd, fileSize - rawEnd}});
    }
};

// ---- ELF ----------------------------------------------------------------------------

class ElfLayoutScanner : public AnomalyScanner {
public:
    std::string GetName() const override { return "elf_layout"; }
    void Scan(AnomalyScanContext& ctx) const override
    {
        const File& file = ctx.GetFile();
        // As for PE, the pointer is held because elf refers into what it owns.
        const std::shared_ptr<const ElfLite> headers = ElfHeadersFor(ctx.GetFileType().get(), file);
        const ElfLite& elf = *headers;
        if (!elf.valid)
            return;
        const std::uint64_t fileSize = file.GetSize();
        const std::wstring cat = L"ELF";
        // The sizes the format gives a program header and a section header, for 64-bit and 32-bit
        // files.
        const std::uint64_t phEntry = elf.is64 ? 56 : 32, shEntry = elf.is64 ? 64 : 40;
        // Adds with saturation: a sum that wraps becomes the largest 64-bit value. Offset
        // 0xFFFFFFFFFFFFFFF0 plus 0x20 would wrap to 0x10 and look as if it lay inside the file;
        // saturated, it exceeds the file size and is reported.
        auto end = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? ~std::uint64_t{0} : a + b; };

        // The location is the header field holding the table's offset, whose position and width
        // depend on the class: 8 bytes at 32, or 4 bytes at 28.
        if (elf.phCount && end(elf.phOffset, std::uint64_t{elf.phCount} * elf.phEntrySize) > fileSize)
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"ProgramHeadersBeyondEndOfFile", cat,
                                L"The program header table runs past the end of the file.",
                                {{elf.is64 ? 32u : 28u, elf.is64 ? 8u : 4u}});
        if (elf.shCount && end(elf.shOffset, std::uint64_t{elf.shCount} * elf.shEntrySize) > fileSize)
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"SectionHeadersBeyondEndOfFile", cat,
                                L"The section header table runs past the end of the file.",
                                {{elf.is64 ? 40u : 32u, elf.is64 ? 8u : 4u}});
        // Types 2 and 3 are executables and shared objects, which can load without section
        // headers; other types are not reported. The branch below checks the name table index:
        // with 30 sections, 29 is accepted and 30 is not. Indices from 0xFF00 up are reserved
        // values, not plain section numbers.
        if (elf.shCount == 0 && (elf.type == 2 || elf.type == 3))
            ctx.ReportAtOffsets(ANOMALY_ODD, L"NoSectionHeaders", cat,
                                L"The file has no section headers (stripped or packed).",
                                {{elf.is64 ? 60u : 48u, 2}});
        else if (elf.shCount && elf.shStringIndex >= elf.shCount && elf.shStringIndex < 0xFF00)
            ctx.ReportAtOffsets(ANOMALY_ODD, L"InvalidSectionNameTable", cat,
                                L"The section name table index " + std::to_wstring(elf.shStringIndex) +
                                    L" names no section.",
                                {{elf.is64 ? 62u : 50u, 2}});
        // Larger entries are accepted, and the entry size of an empty table is ignored.
        if ((elf.phCount && elf.phEntrySize < phEntry) || (elf.shCount && elf.shEntrySize < shEntry))
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"InvalidHeaderEntrySize", cat,
                                L"A header table declares entries smaller than the format's.",
                                {{elf.is64 ? 54u : 42u, 2}});

        bool entryFound = false, anyLoad = false;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> beyond, wx, fileOverMem;
        for (std::size_t i = 0; i < elf.segments.size(); ++i) {
            const auto& s = elf.segments[i];
            // Findings point at the segment's entry in the program header table, not at its data,
            // which may lie outside the file.
            const std::pair<std::uint64_t, std::uint64_t> where{elf.phOffset + i * elf.phEntrySize, elf.phEntrySize};
            if (s.type != 1)
                continue; // PT_LOAD only
            anyLoad = true;
            if (end(s.offset, s.fileSize) > fileSize)
                beyond.push_back(where);
            // Bit 1 is execute and bit 2 is write.
            if ((s.flags & 1) && (s.flags & 2))
                wx.push_back(where);
            // The opposite, more memory than file bytes, is normal: the rest is zero-filled, as
            // for .bss.
            if (s.fileSize > s.memSize)
                fileOverMem.push_back(where);
            // The segment must also be executable, so an entry point in a data segment counts as
            // not found. Subtracting after the first test avoids a wrap for segments near the top
            // of the address space.
            if (elf.entry >= s.vaddr && elf.entry - s.vaddr < s.memSize && (s.flags & 1))
                entryFound = true;
        }
        // An entry of 0 means there is none, and a file without loaded segments, such as an object
        // file, has nothing to compare with.
        if (anyLoad && elf.entry != 0 && !entryFound)
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"EntryPointOutsideSegments", cat,
                                L"The entry point " + Hex(elf.entry) + L" lies in no executable segment.",
                                {{24, elf.is64 ? 8u : 4u}});
        if (!beyond.empty())
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"SegmentBeyondEndOfFile", cat,
                                L"Segment data extends past the end of the file: the file is truncated.", beyond);
        if (!wx.empty())
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"WritableExecutableSegment", cat,
                                L"A loaded segment is both writable and executable.", wx);
        if (!fileOverMem.empty())
            ctx.ReportAtOffsets(ANOMALY_ODD, L"SegmentFileSizeAboveMemorySize", cat,
                                L"A loaded segment holds more file bytes than it maps.", fileOverMem);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sectionsBeyond;
        for (std::size_t i = 0; i < elf.sections.size(); ++i) {
            const auto& s = elf.sections[i];
            // Type 8 (NOBITS) takes no space in the file and type 0 marks an unused entry, so
            // their offset and size say nothing about file data.
            if (s.type != 8 && s.type != 0 && end(s.offset, s.size) > fileSize)
                sectionsBeyond.emplace_back(elf.shOffset + i * elf.shEntrySize, elf.shEntrySize);
        }
        if (!sectionsBeyond.empty())
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"SectionBeyondEndOfFile", cat,
                                L"Section data extends past the end of the file.", sectionsBeyond);
    }
};

// ---- archives -------------------------------------------------------------------------

std::wstring MetadataValue(const FileType& type, const std::string& group, const std::string& key)
{
    // The first matching entry wins. A missing entry and an empty value both come back empty, and
    // the callers treat them alike.
    for (const auto& g : type.GetMetadata())
        if (g.name == group)
            for (const auto& [k, v] : g.entries)
                if (k == key)
                    return v;
    return {};
}

// Works from the metadata and entry list of the file type instead of parsing the archive itself,
// so the group and key names must match what the file type publishes. Its findings are located at
// the whole file.
class ArchiveScanner : public AnomalyScanner {
public:
    std::string GetName() const override { return "archive"; }
    void Scan(AnomalyScanContext& ctx) const override
    {
        const auto& type = ctx.GetFileType();
        if (!type || (type->GetCategory() != CATEGORY_ARCHIVE && type->GetCategory() != CATEGORY_FILESYSTEM))
            return;
        const std::uint64_t fileSize = ctx.GetFile().GetSize();
        const std::wstring cat = L"Archive";
        const std::wstring error = MetadataValue(*type, "Archive", "Listing error");
        if (!error.empty())
            ctx.ReportAtOffsets(ANOMALY_ERROR, L"DamagedArchive", cat,
                                L"The archive cannot be read to its end: " + error, {{0, fileSize}});
        const std::wstring declared = MetadataValue(*type, "Archive", "Declared size");
        // Stays 0 when no size is declared or the text is no number or does not fit, which turns
        // the ratio test off. Otherwise the total must exceed 64 MiB and be at least 200 times the
        // file: 1 MiB declaring 200 MiB is reported, 199 MiB is not.
        std::uint64_t total = 0;
        try {
            total = declared.empty() ? 0 : std::stoull(declared);
        } catch (const std::exception&) {
            total = 0;
        }
        // Ratios real data never reaches: a compression bomb.
        if (total > (std::uint64_t{64} << 20) && fileSize && total / fileSize >= 200)
            ctx.ReportAtOffsets(ANOMALY_WARNING, L"CompressionBomb", cat,
                                L"The entries unpack to " + std::to_wstring(total >> 20) + L" MiB from " +
                                    std::to_wstring(fileSize) + L" bytes.",
                                {{0, fileSize}});
        if (MetadataValue(*type, "Archive", "Encrypted") == L"yes")
            ctx.ReportAtOffsets(ANOMALY_TRACE, L"EncryptedEntries", cat,
                                L"Some entries are encrypted; opening them needs a password.", {{0, fileSize}});
        // Unpacked as they are, such links write or read outside the
        // folder the archive goes to.
        for (const VirtualFile& f : type->GetVirtualFileSystem())
            if (!f.link.empty() && f.GetLinkedPath().empty())
                ctx.ReportAtOffsets(ANOMALY_WARNING, L"LinkOutsideArchive", cat,
                                    L"The " + std::wstring(f.hardLink ? L"hard" : L"symbolic") + L" link " +
                                        f.GetPath() + L" leads outside the archive, to " + f.link + L".",
                                    {{0, fileSize}});
    }
};

} // namespace

AnomalyScanContext::AnomalyScanContext(Analysis& analysis, std::shared_ptr<File> file,
                                       std::shared_ptr<FileType> fileType, std::shared_ptr<MappingAnnotation> mapping,
                                       std::wstring script)
    : m_analysis(analysis), m_file(std::move(file)), m_fileType(std::move(fileType)), m_mapping(std::move(mapping)),
      m_script(std::move(script))
{
}

void AnomalyScanContext::ReportAtOffsets(int level, std::wstring name, std::wstring category,
                                         std::wstring description,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges)
{
    std::vector<std::pair<Address, std::uint64_t>> located;
    // Without a mapping the file offset itself serves as the address.
    for (const auto& [offset, size] : ranges)
        located.emplace_back(m_mapping ? m_mapping->Off2Ea(offset) : offset, size);
    ReportAtAddresses(level, std::move(name), std::move(category), std::move(description), std::move(located));
}

void AnomalyScanContext::ReportAtAddresses(int level, std::wstring name, std::wstring category,
                                           std::wstring description,
                                           std::vector<std::pair<Address, std::uint64_t>> ranges)
{
    auto record = std::make_shared<AnomalyRecord>();
    // Levels outside 0 to 3 are pulled to the nearest end, so 7 becomes 3 and -1 becomes 0.
    record->level = std::clamp(level, 0, 3);
    record->name = std::move(name);
    record->category = std::move(category);
    record->description = std::move(description);
    record->script = m_script;
    record->locations = std::move(ranges);
    m_records.push_back(std::move(record));
}

// A scanner's name is its identity: registering the same name again replaces the earlier scanner
// in its place in the list, so registering twice does not run it twice. Null is ignored.
void RegisterAnomalyScanner(std::shared_ptr<const AnomalyScanner> scanner)
{
    if (!scanner)
        return;
    // GetName runs under this lock, so it must not register or list scanners itself; the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(ScannerMutex());
    auto& list = Scanners();
    for (auto& s : list) {
        if (s->GetName() == scanner->GetName()) {
            s = std::move(scanner);
            return;
        }
    }
    list.push_back(std::move(scanner));
}

// Returns a copy, so scans run without the lock, and the shared pointers keep a scanner alive even
// if it is replaced meanwhile.
std::vector<std::shared_ptr<const AnomalyScanner>> GetAnomalyScanners()
{
    std::lock_guard<std::mutex> lock(ScannerMutex());
    return Scanners();
}

void RegisterNativeAnomalyScanners()
{
    RegisterAnomalyScanner(std::make_shared<PeLayoutScanner>());
    RegisterAnomalyScanner(std::make_shared<ElfLayoutScanner>());
    RegisterAnomalyScanner(std::make_shared<ArchiveScanner>());
}

void Anomalies::AddRecord(std::shared_ptr<const AnomalyRecord> record)
{
    if (!record)
        return;
    // Each location gets an instance of its own, all sharing the one record. A location without an
    // address gets none, but the record is still listed below, even if it has no location at all.
    for (const auto& [address, size] : record->locations)
        if (address != kNoAddress)
            AddOwned(std::make_shared<AnomalyInstance>(address, size, record));
    m_records.push_back(std::move(record));
}

void Anomalies::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("no file");
    // The file type and the mapping may be null here; scanners that use them must check, as the
    // archive scanner does.
    auto fileType = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    auto mapping = analysis.GetMapping();
    auto scanners = GetAnomalyScanners();
    // A Python scanner with a built-in's name, such as "archive", takes its place for this run.
    // The change is made to the local copy, so the registry keeps the built-in.
    for (auto& python : FindPythonAnomalyScanners(analysis)) {
        auto same = std::find_if(scanners.begin(), scanners.end(),
                                 [&](const auto& s) { return s->GetName() == python->GetName(); });
        if (same != scanners.end())
            *same = std::move(python);
        else
            scanners.push_back(std::move(python));
    }
    for (const auto& scanner : scanners) {
        // A fresh context for each scanner keeps its records apart and stamps them with its
        // script.
        AnomalyScanContext scan(analysis, file, fileType, mapping, scanner->GetScript());
        try {
            scanner->Scan(scan);
        } catch (const std::exception& e) {
            // The failure is logged under this component's tag and the partial records go with the
            // context, so one broken scanner does not cost the others their results.
            analysis.Error(1, "anomaly scanner " + scanner->GetName() + " failed: " + e.what(), tag, 0);
            continue;
        }
        for (auto& record : scan.TakeRecords())
            AddRecord(std::move(record));
    }
}

// Null means either that the index has nothing for the address or that what it has is not an
// anomaly instance.
const AnomalyInstance* Anomalies::GetAnomalyAt(Address a) const
{
    auto it = m_index.find(a);
    return it == m_index.end() ? nullptr : dynamic_cast<const AnomalyInstance*>(it->second);
}

} // namespace zefra
