// Mach-O files (thin, 32 and 64 bits, both byte orders): header, load
// commands, segments and sections.
#include "engine/formats/format.h"

#include <algorithm>

namespace zefra {

bool ParseMachO(FormatBuilder& b)
{
    if (b.GetSize() < 28)
        return false;
    const std::uint32_t magic = b.U32At(0); // read little-endian first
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
    if (!b.Fits(0, headerSize))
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
    b.AddStructure(header, 0, L"Mach-O header", "MACH_HEADER");

    const std::uint32_t cpu = b.U32At(4);
    const std::uint32_t filetype = b.U32At(12);
    const std::uint32_t ncmds = b.U32At(16);
    const std::uint32_t sizeofcmds = b.U32At(20);
    switch (cpu) {
    case 7: b.SetArchitecture(ARCH_X86, 4); break;
    case 0x01000007: b.SetArchitecture(ARCH_AMD64, 8); break;
    case 12: b.SetArchitecture(ARCH_ARM, 4); break;
    case 0x0100000C: b.SetArchitecture(ARCH_ARM64, 8); break;
    case 18: b.SetArchitecture(ARCH_PPC, 4); break;
    case 0x01000012: b.SetArchitecture(ARCH_PPC64, 8); break;
    default: b.SetArchitecture(ARCH_NONE, is64 ? 8 : 4); break;
    }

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

    std::uint64_t at = headerSize;
    const std::uint64_t end = std::min<std::uint64_t>(headerSize + sizeofcmds, b.GetSize());
    std::uint64_t entryOffset = ~std::uint64_t{0};
    std::uint64_t textVmaddr = ~std::uint64_t{0}, textFileoff = 0, base = ~std::uint64_t{0};
    std::size_t done = 0;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(ncmds, 65536) && at + 8 <= end; ++i) {
        const std::uint32_t cmd = b.U32At(at);
        const std::uint32_t size = b.U32At(at + 4);
        if (size < 8 || at + size > end) {
            b.Warn("load command " + std::to_string(i) + " has a bad size");
            break;
        }
        if ((cmd == 1 || cmd == 0x19) && size >= (is64 ? 72u : 56u)) {
            auto segment = std::make_shared<Structure>(is64 ? "segment_command_64" : "segment_command");
            segment->Add("cmd", word).Add("cmdsize", word);
            segment->Add("segname", std::make_shared<StringField>(FIELD_STRING, "", 16, true));
            segment->Add("vmaddr", addr).Add("vmsize", addr).Add("fileoff", addr).Add("filesize", addr);
            segment->Add("maxprot", word).Add("initprot", word).Add("nsects", word).Add("flags", word);
            const std::uint64_t fixed = segment->GetSize();
            const std::uint64_t nsects = std::min<std::uint64_t>(b.U32At(at + fixed - 8), (size - fixed) / section->GetSize());
            if (nsects)
                segment->Add("sections", std::make_shared<ArrayField>("", section, nsects));
            const std::string name = b.CStringAt(at + 8, 16);
            b.AddStructure(segment, at, Widen(name.empty() ? "segment" : name));
            const std::uint64_t vmaddr = is64 ? b.U64At(at + 24) : b.U32At(at + 24);
            const std::uint64_t vmsize = is64 ? b.U64At(at + 32) : b.U32At(at + 28);
            const std::uint64_t fileoff = is64 ? b.U64At(at + 40) : b.U32At(at + 32);
            const std::uint64_t filesize = is64 ? b.U64At(at + 48) : b.U32At(at + 36);
            const std::uint32_t prot = b.U32At(at + (is64 ? 60 : 44));
            if (name == "__TEXT") {
                textVmaddr = vmaddr;
                textFileoff = fileoff;
            }
            if (name != "__PAGEZERO" && vmsize)
                base = std::min(base, vmaddr);
            std::uint8_t flags = 0;
            if (prot & 1)
                flags |= Region::READABLE;
            if (prot & 2)
                flags |= Region::WRITABLE;
            if (prot & 4)
                flags |= Region::EXECUTABLE | Region::CODE;
            if (name != "__PAGEZERO")
                b.AddRegion(Widen(name), fileoff, filesize, vmaddr, std::max(vmsize, filesize), flags, true);
        } else if (cmd == 0x80000028 && size >= 24) {
            entryOffset = b.U64At(at + 8);
            auto main = std::make_shared<Structure>("entry_point_command");
            main->Add("cmd", word).Add("cmdsize", word).Add("entryoff", U64(be)).Add("stacksize", U64(be));
            b.AddStructure(main, at, L"LC_MAIN");
        } else if ((cmd == 0xC || cmd == 0xD) && size > 24) {
            const std::uint32_t nameOffset = b.U32At(at + 8);
            if (nameOffset < size)
                b.AddMetadata("Mach-O", cmd == 0xC ? "Library" : "Identity",
                              b.CStringAt(at + nameOffset, size - nameOffset));
            b.AddStructure(command, at, L"Load command");
        } else if (cmd == 0x1B && size >= 24) {
            auto uuid = std::make_shared<Structure>("uuid_command");
            uuid->Add("cmd", word).Add("cmdsize", word).Add("uuid", std::make_shared<GUIDField>(false));
            b.AddStructure(uuid, at, L"LC_UUID");
            b.AddMetadata("Mach-O", "UUID", std::get<std::string>(GUIDField(false).Read(b.GetFile(), at + 8, 0, 0)));
        } else {
            b.AddStructure(command, at, L"Load command");
        }
        at += size;
        ++done;
    }
    if (base != ~std::uint64_t{0})
        b.SetImageBase(base);
    if (entryOffset != ~std::uint64_t{0} && textVmaddr != ~std::uint64_t{0})
        b.SetEntryVa(textVmaddr + (entryOffset - textFileoff));
    b.AddMetadata("Mach-O", "Class", std::string(is64 ? "64-bit" : "32-bit"));
    b.AddMetadata("Mach-O", "Byte order", std::string(be ? "big-endian" : "little-endian"));
    for (const auto& [name, value] : filetypes)
        if (value == filetype)
            b.AddMetadata("Mach-O", "Type", name);
    b.AddMetadata("Mach-O", "Load commands", std::to_string(done));
    return true;
}

} // namespace zefra
