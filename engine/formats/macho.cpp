// Mach-O files: thin ones (32 and 64 bits, both byte orders: header, load
// commands, segments and sections, and the entry point that LC_MAIN gives,
// or else the program counter of LC_UNIXTHREAD's thread state), and
// universal ("fat") ones, which hold one thin file a processor. A universal
// file lists its slices as virtual files and is analysed as its first slice
// of a known processor: the slice's regions and structures at their place
// in the universal file.
#include "engine/formats/format.h"

#include "engine/core/file.h"
#include "engine/core/text.h"

#include <algorithm>

namespace zefra {

namespace {

// The processor of a Mach-O cputype, and its name in a universal file's
// slice list.
int MachArchitecture(std::uint32_t cpu)
{
    switch (cpu) {
    case 7: return ARCH_X86;
    case 0x01000007: return ARCH_AMD64;
    case 12: return ARCH_ARM;
    case 0x0100000C: return ARCH_ARM64;
    case 18: return ARCH_PPC;
    case 0x01000012: return ARCH_PPC64;
    default: return ARCH_NONE;
    }
}

std::string SliceName(std::uint32_t cpu, std::uint32_t subtype)
{
    subtype &= 0x00FFFFFF; // the capability bits are no part of the name
    switch (cpu) {
    case 7: return "i386";
    case 0x01000007: return subtype == 8 ? "x86_64h" : "x86_64";
    case 12: return subtype == 9 ? "armv7" : subtype == 11 ? "armv7s" : subtype == 12 ? "armv7k" : "arm";
    case 0x0100000C: return subtype == 2 ? "arm64e" : "arm64";
    case 0x0200000C: return "arm64_32";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    default: return "cpu" + std::to_string(cpu) + "." + std::to_string(subtype);
    }
}

// One slice of a universal file.
struct Slice {
    std::string name;
    std::uint32_t cpu = 0, subtype = 0, align = 0;
    std::uint64_t offset = 0, size = 0;
};

constexpr std::uint32_t kMaxSlices = 32;

// The slices of a universal file, or none when the bytes are not one. The
// magic is shared with Java class files, whose version numbers would read
// as 45 slices or more; a universal file also has every slice inside the
// file, after its header and table, aligned as it says.
std::vector<Slice> ReadSlices(const File& file, bool& is64)
{
    std::vector<Slice> slices;
    const std::uint8_t* head = file.Read(0, 8);
    if (!head)
        return slices;
    auto be32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    const std::uint32_t magic = be32(head), count = be32(head + 4);
    if ((magic != 0xCAFEBABEu && magic != 0xCAFEBABFu) || count == 0 || count > kMaxSlices)
        return slices;
    is64 = magic == 0xCAFEBABFu;
    const std::uint64_t entry = is64 ? 32 : 20;
    const std::uint64_t tableEnd = 8 + entry * count;
    const std::uint8_t* table = file.Read(8, entry * count);
    if (!table)
        return slices;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = table + entry * i;
        Slice s;
        s.cpu = be32(p);
        s.subtype = be32(p + 4);
        if (is64) {
            s.offset = std::uint64_t{be32(p + 8)} << 32 | be32(p + 12);
            s.size = std::uint64_t{be32(p + 16)} << 32 | be32(p + 20);
            s.align = be32(p + 24);
        } else {
            s.offset = be32(p + 8);
            s.size = be32(p + 12);
            s.align = be32(p + 16);
        }
        if (s.size == 0 || s.offset < tableEnd || s.offset > file.GetSize() || s.size > file.GetSize() - s.offset ||
            s.align > 20 || (s.offset & ((std::uint64_t{1} << s.align) - 1)) != 0)
            return {};
        s.name = SliceName(s.cpu, s.subtype);
        slices.push_back(s);
    }
    // Slices do not overlap; repeated names get a number.
    std::vector<Slice> byOffset = slices;
    std::sort(byOffset.begin(), byOffset.end(), [](const Slice& a, const Slice& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i].offset < byOffset[i - 1].offset + byOffset[i - 1].size)
            return {};
    for (std::size_t i = 0; i < slices.size(); ++i) {
        int same = 0;
        for (std::size_t k = 0; k < i; ++k)
            same += slices[k].name == slices[i].name || slices[k].name.rfind(slices[i].name + "-", 0) == 0;
        if (same)
            slices[i].name += "-" + std::to_string(same + 1);
    }
    return slices;
}

// The slices as virtual files, each unpacked as a copy of its bytes.
class UniversalFileSystem : public VirtualFileSystem {
public:
    UniversalFileSystem(std::shared_ptr<File> file, std::vector<Slice> slices)
        : m_file(std::move(file)), m_slices(std::move(slices))
    {
    }

    std::string GetFormatName() const override { return "MachO"; }
    FileCategory GetCategory() const override { return CATEGORY_PROGRAM; }
    std::vector<VirtualFile> GetFiles() const override
    {
        std::vector<VirtualFile> files;
        for (const Slice& s : m_slices) {
            VirtualFile vf(ConvertFromUtf8Lossy(s.name), s.size);
            vf.method = "Mach-O slice";
            vf.attributes = "offset " + HexText(s.offset);
            files.push_back(std::move(vf));
        }
        return files;
    }
    FileUnpackingResult Open(const VirtualFile& wanted, const std::wstring&) const override
    {
        FileUnpackingResult result;
        for (const Slice& s : m_slices) {
            if (ConvertFromUtf8Lossy(s.name) != wanted.GetNormalizedPath())
                continue;
            const std::uint8_t* bytes = m_file->Read(s.offset, s.size);
            if (!bytes) {
                result.message = "the slice " + s.name + " lies past the end of the file";
                return result;
            }
            try {
                result.file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(bytes, bytes + s.size),
                                                           m_file->GetName() + L"." + wanted.GetPath(), L"");
                result.status = FileUnpackingResult::SUCCESS;
            } catch (const std::exception& e) {
                result.message = std::string("cannot copy the slice: ") + e.what();
            }
            return result;
        }
        result.message = "no such slice: " + ConvertToUtf8(wanted.GetPath());
        return result;
    }

private:
    std::shared_ptr<File> m_file;
    std::vector<Slice> m_slices;
};

// A segment's regions: its sections, as code when they hold instructions,
// and the bytes between them (the header and load commands at the start of
// __TEXT, padding) as the segment. As with the sections of other formats,
// only the sections of instructions count as executable: the rest of an
// executable segment is no code. Sections that leave the segment or overlap
// an earlier one are left to the segment.
void MapSegment(FormatBuilder& b, std::uint64_t table, std::uint64_t nsects, bool is64, const std::string& segment,
                std::uint64_t base, std::uint64_t fileoff, std::uint64_t filesize, std::uint64_t vmaddr,
                std::uint64_t vmsize, std::uint8_t flags, std::uint64_t limit)
{
    struct Section {
        std::string name;
        std::uint64_t addr, size, offset;
        std::uint32_t flags;
    };
    std::vector<Section> sections;
    const std::uint64_t entry = is64 ? 80 : 68;
    for (std::uint64_t i = 0; i < nsects; ++i) {
        const std::uint64_t p = table + i * entry;
        Section s;
        s.name = b.CStringAt(p, 16);
        s.addr = is64 ? b.U64At(p + 32) : b.U32At(p + 32);
        s.size = is64 ? b.U64At(p + 40) : b.U32At(p + 36);
        s.offset = b.U32At(p + (is64 ? 48 : 40));
        s.flags = b.U32At(p + (is64 ? 64 : 56));
        if (s.size && s.addr >= vmaddr && s.addr - vmaddr <= vmsize && s.size <= vmsize - (s.addr - vmaddr))
            sections.push_back(s);
    }
    std::sort(sections.begin(), sections.end(), [](const Section& x, const Section& y) { return x.addr < y.addr; });
    // File bytes of the segment from an address on, up to n bytes.
    auto bytesAt = [&](std::uint64_t va, std::uint64_t n) -> std::pair<std::uint64_t, std::uint64_t> {
        const std::uint64_t delta = va - vmaddr;
        if (delta >= filesize)
            return {0, 0};
        return {base + fileoff + delta, std::min(n, filesize - delta)};
    };
    const std::wstring segmentName = ConvertFromUtf8Lossy(segment);
    // A segment without sections holds code when it may run.
    const std::uint8_t data = static_cast<std::uint8_t>(flags & ~Region::EXECUTABLE);
    const std::uint8_t between = sections.empty() && (flags & Region::EXECUTABLE) ? flags | Region::CODE : data;
    std::uint64_t at = vmaddr;
    auto gap = [&](std::uint64_t to) {
        if (to > at) {
            const auto [offset, n] = bytesAt(at, to - at);
            b.AddRegion(segmentName, offset, n, at, to - at, between, true);
        }
    };
    for (const Section& s : sections) {
        if (s.addr < at)
            continue;
        gap(s.addr);
        // Zero-filled sections have no file bytes; code is what the section
        // says holds instructions.
        const std::uint32_t kind = s.flags & 0xFF;
        const bool zerofill = kind == 1 || kind == 0xC || kind == 0x12;
        const bool code = (s.flags & 0x80000400u) != 0 && (flags & Region::EXECUTABLE);
        const auto [offset, n] = zerofill || s.offset >= limit ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                                                               : bytesAt(s.addr, s.size);
        b.AddRegion(segmentName + L"," + ConvertFromUtf8Lossy(s.name), offset, n, s.addr, s.size,
                    code ? static_cast<std::uint8_t>(flags | Region::CODE) : data, true);
        at = s.addr + s.size;
    }
    gap(vmaddr + vmsize);
}

// Where the thread state of LC_UNIXTHREAD keeps the program counter of a
// processor: the flavor of its general registers, the index of the counter
// (eip, rip, pc, pc, srr0, srr0) and the width of a register.
struct ThreadCounter {
    std::uint32_t flavor, index, width;
};

bool ThreadCounterOf(std::uint32_t cpu, ThreadCounter& out)
{
    switch (cpu) {
    case 7: out = {1, 10, 4}; return true;           // x86_THREAD_STATE32
    case 0x01000007: out = {4, 16, 8}; return true;  // x86_THREAD_STATE64
    case 12: out = {1, 15, 4}; return true;          // ARM_THREAD_STATE
    case 0x0100000C: out = {6, 32, 8}; return true;  // ARM_THREAD_STATE64
    case 18: out = {1, 0, 4}; return true;           // PPC_THREAD_STATE
    case 0x01000012: out = {5, 0, 8}; return true;   // PPC_THREAD_STATE64
    default: return false;
    }
}

// The program counter an LC_UNIXTHREAD command at `here` (of `size` bytes)
// starts the program at: the command holds thread states one after the
// other, each a flavor, a count of 32-bit words and the words. False, with
// a warning, when no state of the processor's general registers holds it.
bool ReadThreadCounter(FormatBuilder& b, std::uint64_t here, std::uint64_t size, std::uint32_t cpu,
                       std::uint64_t& pc)
{
    ThreadCounter want{};
    if (!ThreadCounterOf(cpu, want)) {
        b.Warn("LC_UNIXTHREAD: no thread state is known for the processor; the file has no entry point");
        return false;
    }
    const std::uint64_t end = here + size;
    for (std::uint64_t at = here + 8; at + 8 <= end;) {
        const std::uint32_t flavor = b.U32At(at);
        const std::uint64_t bytes = 4ull * b.U32At(at + 4);
        if (bytes > end - at - 8) {
            b.Warn("LC_UNIXTHREAD: the thread state of flavor " + std::to_string(flavor) + " (" +
                   std::to_string(bytes / 4) + " words) runs past the end of its load command");
            return false;
        }
        if (flavor == want.flavor) {
            if (bytes < (want.index + 1ull) * want.width) {
                b.Warn("LC_UNIXTHREAD: the thread state of flavor " + std::to_string(flavor) + " (" +
                       std::to_string(bytes / 4) + " words) ends before its program counter");
                return false;
            }
            const std::uint64_t counter = at + 8 + std::uint64_t{want.index} * want.width;
            pc = want.width == 8 ? b.U64At(counter) : b.U32At(counter);
            return true;
        }
        at += 8 + bytes;
    }
    b.Warn("LC_UNIXTHREAD: no thread state of flavor " + std::to_string(want.flavor) +
           " (the processor's registers); the file has no entry point");
    return false;
}

// A thin Mach-O file at file offset `base`, of at most `limit` bytes; false
// when the bytes there are not one. What it builds is placed at its file
// offsets (base added).
bool ParseThin(FormatBuilder& b, std::uint64_t base, std::uint64_t limit)
{
    if (limit < 28 || !b.Fits(base, 28))
        return false;
    b.SetBigEndian(false);
    const std::uint32_t magic = b.U32At(base); // read little-endian first
    bool is64 = false, be = false;
    switch (magic) {
    case 0xFEEDFACEu: break;
    case 0xFEEDFACFu: is64 = true; break;
    case 0xCEFAEDFEu: be = true; break;
    case 0xCFFAEDFEu: be = true; is64 = true; break;
    default: return false;
    }
    b.SetBigEndian(be);
    const std::uint64_t headerSize = is64 ? 32 : 28;
    if (limit < headerSize || !b.Fits(base, headerSize))
        return false;
    b.SetName("MachO");
    b.SetCategory(CATEGORY_PROGRAM);

    const FieldPtr word = U32(be);
    std::vector<std::pair<std::string, std::uint32_t>> cpus = {
        {"CPU_TYPE_X86", 7}, {"CPU_TYPE_X86_64", 0x01000007}, {"CPU_TYPE_ARM", 12}, {"CPU_TYPE_ARM64", 0x0100000C},
        {"CPU_TYPE_POWERPC", 18}, {"CPU_TYPE_POWERPC64", 0x01000012}};
    std::vector<std::pair<std::string, std::uint32_t>> filetypes = {
        {"MH_OBJECT", 1}, {"MH_EXECUTE", 2}, {"MH_FVMLIB", 3}, {"MH_CORE", 4}, {"MH_PRELOAD", 5},
        {"MH_DYLIB", 6}, {"MH_DYLINKER", 7}, {"MH_BUNDLE", 8}, {"MH_DYLIB_STUB", 9}, {"MH_DSYM", 10},
        {"MH_KEXT_BUNDLE", 11}};
    auto enum32 = [&](std::vector<std::pair<std::string, std::uint32_t>> t) -> FieldPtr {
        if (be)
            return std::make_shared<U32FieldBE>("", std::move(t));
        return std::make_shared<U32Field>("", std::move(t));
    };
    auto header = std::make_shared<Structure>(is64 ? "mach_header_64" : "mach_header");
    header->Add("magic", word).Add("cputype", enum32(cpus)).Add("cpusubtype", word);
    header->Add("filetype", enum32(filetypes)).Add("ncmds", word).Add("sizeofcmds", word).Add("flags", word);
    if (is64)
        header->Add("reserved", word);
    b.AddStructure(header, base, L"Mach-O header", "MACH_HEADER");

    const std::uint32_t cpu = b.U32At(base + 4);
    const std::uint32_t filetype = b.U32At(base + 12);
    const std::uint32_t ncmds = b.U32At(base + 16);
    const std::uint32_t sizeofcmds = b.U32At(base + 20);
    b.SetArchitecture(MachArchitecture(cpu), is64 ? 8 : 4);
    if (MachArchitecture(cpu) == ARCH_NONE)
        b.Warn("Mach-O processor " + HexText(cpu) + " is no processor the engine knows: its code is shown as data");

    auto command = std::make_shared<Structure>("load_command");
    command->Add("cmd", enum32({{"LC_SEGMENT", 1}, {"LC_SYMTAB", 2}, {"LC_UNIXTHREAD", 5}, {"LC_DYSYMTAB", 0xB},
                                {"LC_LOAD_DYLIB", 0xC}, {"LC_ID_DYLIB", 0xD}, {"LC_LOAD_DYLINKER", 0xE},
                                {"LC_SEGMENT_64", 0x19}, {"LC_UUID", 0x1B}, {"LC_CODE_SIGNATURE", 0x1D},
                                {"LC_DYLD_INFO_ONLY", 0x80000022}, {"LC_FUNCTION_STARTS", 0x26},
                                {"LC_MAIN", 0x80000028}, {"LC_DATA_IN_CODE", 0x29},
                                {"LC_SOURCE_VERSION", 0x2A}, {"LC_BUILD_VERSION", 0x32}}));
    command->Add("cmdsize", word);

    const FieldPtr addr = is64 ? U64(be) : U32(be);
    auto section = std::make_shared<Structure>(is64 ? "section_64" : "section");
    section->Add("sectname", std::make_shared<StringField>(FIELD_STRING, "", 16, true));
    section->Add("segname", std::make_shared<StringField>(FIELD_STRING, "", 16, true));
    section->Add("addr", addr).Add("size", addr).Add("offset", word).Add("align", word).Add("reloff", word);
    section->Add("nreloc", word).Add("flags", word).Add("reserved1", word).Add("reserved2", word);
    if (is64)
        section->Add("reserved3", word);

    // Offsets below are the slice's own; `end` bounds the load commands.
    std::uint64_t at = headerSize;
    const std::uint64_t end = std::min<std::uint64_t>({headerSize + sizeofcmds, limit, b.GetSize() - base});
    std::uint64_t entryOffset = ~std::uint64_t{0};
    std::uint64_t textVmaddr = ~std::uint64_t{0}, textFileoff = 0, imageBase = ~std::uint64_t{0};
    std::uint64_t threadEntry = 0;
    bool hasThreadEntry = false;
    std::size_t done = 0;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(ncmds, 65536) && at + 8 <= end; ++i) {
        const std::uint32_t cmd = b.U32At(base + at);
        const std::uint32_t size = b.U32At(base + at + 4);
        if (size < 8 || at + size > end) {
            b.Warn("load command " + std::to_string(i) + " has a bad size");
            break;
        }
        const std::uint64_t here = base + at;
        if ((cmd == 1 || cmd == 0x19) && size >= (is64 ? 72u : 56u)) {
            auto segment = std::make_shared<Structure>(is64 ? "segment_command_64" : "segment_command");
            segment->Add("cmd", word).Add("cmdsize", word);
            segment->Add("segname", std::make_shared<StringField>(FIELD_STRING, "", 16, true));
            segment->Add("vmaddr", addr).Add("vmsize", addr).Add("fileoff", addr).Add("filesize", addr);
            segment->Add("maxprot", word).Add("initprot", word).Add("nsects", word).Add("flags", word);
            const std::uint64_t fixed = segment->GetSize();
            const std::uint64_t nsects = std::min<std::uint64_t>(b.U32At(here + fixed - 8), (size - fixed) / section->GetSize());
            if (nsects)
                segment->Add("sections", std::make_shared<ArrayField>("", section, nsects));
            const std::string name = b.CStringAt(here + 8, 16);
            b.AddStructure(segment, here, Widen(name.empty() ? "segment" : name));
            const std::uint64_t vmaddr = is64 ? b.U64At(here + 24) : b.U32At(here + 24);
            const std::uint64_t vmsize = is64 ? b.U64At(here + 32) : b.U32At(here + 28);
            const std::uint64_t fileoff = is64 ? b.U64At(here + 40) : b.U32At(here + 32);
            std::uint64_t filesize = is64 ? b.U64At(here + 48) : b.U32At(here + 36);
            const std::uint32_t prot = b.U32At(here + (is64 ? 60 : 44));
            if (name == "__TEXT") {
                textVmaddr = vmaddr;
                textFileoff = fileoff;
            }
            if (name != "__PAGEZERO" && vmsize)
                imageBase = std::min(imageBase, vmaddr);
            std::uint8_t flags = 0;
            if (prot & 1)
                flags |= Region::READABLE;
            if (prot & 2)
                flags |= Region::WRITABLE;
            if (prot & 4)
                flags |= Region::EXECUTABLE;
            // A segment's bytes end with its slice.
            filesize = fileoff >= limit ? 0 : std::min(filesize, limit - fileoff);
            if (name != "__PAGEZERO")
                MapSegment(b, here + fixed, nsects, is64, name, base, fileoff, filesize, vmaddr,
                           std::max(vmsize, filesize), flags, limit);
        } else if (cmd == 0x80000028 && size >= 24) {
            entryOffset = b.U64At(here + 8);
            auto main = std::make_shared<Structure>("entry_point_command");
            main->Add("cmd", word).Add("cmdsize", word).Add("entryoff", U64(be)).Add("stacksize", U64(be));
            b.AddStructure(main, here, L"LC_MAIN");
        } else if (cmd == 5) {
            // The initial thread of programs without LC_MAIN: its program
            // counter is the entry point.
            auto thread = std::make_shared<Structure>("thread_command");
            thread->Add("cmd", word).Add("cmdsize", word);
            if (size >= 16) {
                thread->Add("flavor", word).Add("count", word);
                const std::uint64_t words = std::min<std::uint64_t>(b.U32At(here + 12), (size - 16) / 4);
                if (words)
                    thread->Add("state", std::make_shared<ArrayField>("", word, words));
            }
            b.AddStructure(thread, here, L"LC_UNIXTHREAD");
            std::uint64_t pc = 0;
            if (!hasThreadEntry && ReadThreadCounter(b, here, size, cpu, pc)) {
                threadEntry = pc;
                hasThreadEntry = true;
            }
        } else if ((cmd == 0xC || cmd == 0xD) && size > 24) {
            const std::uint32_t nameOffset = b.U32At(here + 8);
            if (nameOffset < size)
                b.AddMetadata("Mach-O", cmd == 0xC ? "Library" : "Identity",
                              b.CStringAt(here + nameOffset, size - nameOffset));
            b.AddStructure(command, here, L"Load command");
        } else if (cmd == 0x1B && size >= 24) {
            auto uuid = std::make_shared<Structure>("uuid_command");
            uuid->Add("cmd", word).Add("cmdsize", word).Add("uuid", std::make_shared<GUIDField>(false));
            b.AddStructure(uuid, here, L"LC_UUID");
            b.AddMetadata("Mach-O", "UUID", std::get<std::string>(GUIDField(false).Read(b.GetFile(), here + 8, 0, 0)));
        } else {
            b.AddStructure(command, here, L"Load command");
        }
        at += size;
        ++done;
    }
    if (imageBase != ~std::uint64_t{0})
        b.SetImageBase(imageBase);
    if (entryOffset != ~std::uint64_t{0} && textVmaddr != ~std::uint64_t{0})
        b.SetEntryVa(textVmaddr + (entryOffset - textFileoff));
    else if (hasThreadEntry)
        b.SetEntryVa(threadEntry);
    b.AddMetadata("Mach-O", "Class", std::string(is64 ? "64-bit" : "32-bit"));
    b.AddMetadata("Mach-O", "Byte order", std::string(be ? "big-endian" : "little-endian"));
    for (const auto& [name, value] : filetypes)
        if (value == filetype)
            b.AddMetadata("Mach-O", "Type", name);
    b.AddMetadata("Mach-O", "Load commands", std::to_string(done));
    return true;
}

// A universal file: its header and slice table, its slices as virtual
// files, and the first slice of a known processor analysed in place.
bool ParseUniversal(FormatBuilder& b)
{
    bool is64 = false;
    const std::vector<Slice> slices = ReadSlices(b.GetFile(), is64);
    if (slices.empty())
        return false;
    b.SetName("MachO");
    b.SetCategory(CATEGORY_PROGRAM);
    b.SetBigEndian(true);
    auto arch = std::make_shared<Structure>(is64 ? "fat_arch_64" : "fat_arch");
    arch->Add("cputype", U32(true)).Add("cpusubtype", U32(true));
    if (is64)
        arch->Add("offset", U64(true)).Add("size", U64(true)).Add("align", U32(true)).Add("reserved", U32(true));
    else
        arch->Add("offset", U32(true)).Add("size", U32(true)).Add("align", U32(true));
    auto header = std::make_shared<Structure>("fat_header");
    header->Add("magic", U32(true)).Add("nfat_arch", U32(true));
    header->Add("fat_arch", std::make_shared<ArrayField>("", arch, slices.size()));
    b.AddStructure(header, 0, L"Universal header", "FAT_HEADER");
    b.SetFileSystem(std::make_shared<UniversalFileSystem>(b.GetFilePtr(), slices));

    std::string names;
    for (const Slice& s : slices)
        names += (names.empty() ? "" : ", ") + s.name;
    b.AddMetadata("Mach-O", "Universal", std::to_string(slices.size()) + " slices: " + names);

    const Slice* analysed = nullptr;
    for (const Slice& s : slices) {
        if (MachArchitecture(s.cpu) == ARCH_NONE || !b.Fits(s.offset, 8))
            continue;
        bool thin = false;
        try {
            thin = ParseThin(b, s.offset, s.size);
        } catch (const std::out_of_range& e) {
            b.Warn("the slice " + s.name + " is damaged: " + e.what());
            thin = true; // what it built stays
        }
        if (thin) {
            analysed = &s;
            break;
        }
    }
    if (!analysed) {
        b.SetBigEndian(true);
        b.SetArchitecture(ARCH_NONE, 4);
        b.Warn("no slice of the universal file is of a processor the engine decodes");
        return true;
    }
    b.AddMetadata("Mach-O", "Analysed slice", analysed->name + " at " + HexText(analysed->offset));
    std::uint64_t end = 0;
    for (const Slice& s : slices) {
        end = std::max(end, s.offset + s.size);
        if (&s != analysed)
            b.AddFileRegion(ConvertFromUtf8Lossy(s.name + " slice"), s.offset, s.size, false);
    }
    b.SetExtent(end);
    return true;
}

} // namespace

bool ParseMachO(FormatBuilder& b)
{
    return ParseThin(b, 0, b.GetSize()) || ParseUniversal(b);
}

} // namespace zefra
