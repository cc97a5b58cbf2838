// ELF files (32 and 64 bits, both byte orders): header, program headers,
// section headers, dynamic section and symbol tables.
#include "engine/formats/format.h"
#include "engine/formats/pelite.h"

#include <algorithm>

namespace zefra {

namespace {

constexpr std::uint64_t kMaxHeaders = 65535;
constexpr std::uint64_t kMaxSymbols = 1u << 20;

int ElfArchitecture(std::uint16_t machine, bool is64)
{
    switch (machine) {
    case 3: return ARCH_X86;
    case 62: return ARCH_AMD64;
    case 40: return ARCH_ARM;
    case 183: return ARCH_ARM64;
    case 8: return is64 ? ARCH_MIPS64 : ARCH_MIPS;
    case 20: return ARCH_PPC;
    case 21: return ARCH_PPC64;
    case 2: return ARCH_SPARC;
    case 43: return ARCH_SPARC64;
    case 243: return is64 ? ARCH_RISCV64 : ARCH_RISCV32;
    case 50: return ARCH_IA64;
    case 4: return ARCH_M68K;
    case 22: return ARCH_S390;
    case 42: return ARCH_SH;
    case 0x9026: return ARCH_ALPHA;
    case 258: return ARCH_LOONGARCH64;
    case 83: return ARCH_AVR;
    case 15: return ARCH_HPPA;
    default: return ARCH_NONE;
    }
}

} // namespace

bool ParseElf(FormatBuilder& b)
{
    if (b.GetSize() < 16 || b.U32At(0) != 0x464C457Fu)
        return false;
    const std::uint8_t cls = b.U8At(4), data = b.U8At(5);
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2))
        return false;
    const bool is64 = cls == 2;
    const bool be = data == 2;
    b.SetBigEndian(be);
    const std::uint64_t headerSize = is64 ? 64 : 52;
    if (!b.Fits(0, headerSize))
        return false;
    b.SetName("ELF");
    b.SetCategory(CATEGORY_PROGRAM);

    const FieldPtr half = U16(be), word = U32(be), addr = is64 ? U64(be) : U32(be);
    const FieldPtr off = std::make_shared<PointerField>(is64 ? FIELD_POINTER_OFFSET64 : FIELD_POINTER_OFFSET32, "",
                                                        nullptr, be);
    const FieldPtr vaddr = std::make_shared<PointerField>(is64 ? FIELD_POINTER_VA64 : FIELD_POINTER_VA32, "", nullptr, be);
    const FieldPtr xword = is64 ? U64(be) : U32(be);

    auto ident = std::make_shared<Structure>("e_ident");
    ident->Add("EI_MAG", std::make_shared<StringField>(FIELD_STRING, "", 4, false));
    ident->Add("EI_CLASS", std::make_shared<U8Field>("", std::vector<std::pair<std::string, std::uint8_t>>{
                                                             {"ELFCLASS32", 1}, {"ELFCLASS64", 2}}));
    ident->Add("EI_DATA", std::make_shared<U8Field>("", std::vector<std::pair<std::string, std::uint8_t>>{
                                                            {"ELFDATA2LSB", 1}, {"ELFDATA2MSB", 2}}));
    ident->Add("EI_VERSION", U8()).Add("EI_OSABI", U8()).Add("EI_ABIVERSION", U8());
    ident->Add("EI_PAD", std::make_shared<UnspecifiedField>("", 7));
    // e_type with its names in the file's byte order.
    std::vector<std::pair<std::string, std::uint16_t>> types = {
        {"ET_NONE", 0}, {"ET_REL", 1}, {"ET_EXEC", 2}, {"ET_DYN", 3}, {"ET_CORE", 4}};
    auto header2 = std::make_shared<Structure>(is64 ? "Elf64_Ehdr" : "Elf32_Ehdr");
    header2->Add("e_ident", ident);
    if (be)
        header2->Add("e_type", std::make_shared<U16FieldBE>("", types));
    else
        header2->Add("e_type", std::make_shared<U16Field>("", types));
    header2->Add("e_machine", half).Add("e_version", word).Add("e_entry", vaddr).Add("e_phoff", off);
    header2->Add("e_shoff", off).Add("e_flags", word).Add("e_ehsize", half).Add("e_phentsize", half);
    header2->Add("e_phnum", half).Add("e_shentsize", half).Add("e_shnum", half).Add("e_shstrndx", half);
    b.AddStructure(header2, 0, L"ELF header", "ELF_HEADER");

    // The numbers of the headers come from the engine's bounded ELF reader;
    // this parser adds their structures, regions and metadata.
    const ElfLite elf = ReadElf(b.GetFile(), 0, ElfReadLimits{kMaxHeaders, kMaxHeaders});
    const std::uint16_t type = elf.type;
    const std::uint16_t machine = elf.machine;
    const std::uint64_t entry = elf.entry;
    const std::uint64_t phoff = elf.phOffset;
    const std::uint64_t shoff = elf.shOffset;
    const std::uint16_t phentsize = elf.phEntrySize;
    const std::uint16_t phnum = elf.phCount;
    const std::uint16_t shentsize = elf.shEntrySize;
    const std::uint64_t shnum = elf.sectionCount;
    b.SetArchitecture(ElfArchitecture(machine, is64), is64 ? 8 : 4);

    // Program headers.
    auto phdr = std::make_shared<Structure>(is64 ? "Elf64_Phdr" : "Elf32_Phdr");
    std::vector<std::pair<std::string, std::uint32_t>> ptypes = {
        {"PT_NULL", 0}, {"PT_LOAD", 1}, {"PT_DYNAMIC", 2}, {"PT_INTERP", 3}, {"PT_NOTE", 4}, {"PT_SHLIB", 5},
        {"PT_PHDR", 6}, {"PT_TLS", 7}, {"PT_GNU_EH_FRAME", 0x6474e550}, {"PT_GNU_STACK", 0x6474e551},
        {"PT_GNU_RELRO", 0x6474e552}, {"PT_GNU_PROPERTY", 0x6474e553}};
    const FieldPtr ptype = be ? FieldPtr(std::make_shared<U32FieldBE>("", ptypes))
                              : FieldPtr(std::make_shared<U32Field>("", ptypes));
    const FieldPtr pflags = std::make_shared<BitField>("", 4, be, std::vector<std::string>{"PF_X", "PF_W", "PF_R"});
    phdr->Add("p_type", ptype);
    if (is64)
        phdr->Add("p_flags", pflags);
    phdr->Add("p_offset", off).Add("p_vaddr", vaddr).Add("p_paddr", addr).Add("p_filesz", xword);
    phdr->Add("p_memsz", xword);
    if (!is64)
        phdr->Add("p_flags", pflags);
    phdr->Add("p_align", xword);

    const std::vector<ElfSegment>& segments = elf.segments;
    if (phoff && phnum && phentsize >= phdr->GetSize()) {
        const std::uint64_t n = segments.size();
        if (n < phnum)
            b.Warn("the program headers run past the end of the file");
        if (n && phentsize == phdr->GetSize())
            b.AddStructure(std::make_shared<ArrayField>("", phdr, n), phoff, L"Program headers", "PROGRAM_HEADERS");
        for (const auto& s : segments)
            if (s.type == 3 && b.Fits(s.offset, std::min<std::uint64_t>(s.fileSize, 4096)) && s.fileSize)
                b.AddMetadata("ELF", "Interpreter", b.CStringAt(s.offset, std::min<std::uint64_t>(s.fileSize, 4096)));
    }

    // Section headers (with the extended counts of section 0).
    auto shdr = std::make_shared<Structure>(is64 ? "Elf64_Shdr" : "Elf32_Shdr");
    std::vector<std::pair<std::string, std::uint32_t>> stypes = {
        {"SHT_NULL", 0}, {"SHT_PROGBITS", 1}, {"SHT_SYMTAB", 2}, {"SHT_STRTAB", 3}, {"SHT_RELA", 4},
        {"SHT_HASH", 5}, {"SHT_DYNAMIC", 6}, {"SHT_NOTE", 7}, {"SHT_NOBITS", 8}, {"SHT_REL", 9},
        {"SHT_DYNSYM", 11}, {"SHT_INIT_ARRAY", 14}, {"SHT_FINI_ARRAY", 15}, {"SHT_GROUP", 17},
        {"SHT_GNU_HASH", 0x6ffffff6}, {"SHT_GNU_verdef", 0x6ffffffd}, {"SHT_GNU_verneed", 0x6ffffffe},
        {"SHT_GNU_versym", 0x6fffffff}};
    shdr->Add("sh_name", word);
    shdr->Add("sh_type", be ? FieldPtr(std::make_shared<U32FieldBE>("", stypes))
                            : FieldPtr(std::make_shared<U32Field>("", stypes)));
    shdr->Add("sh_flags", std::make_shared<BitField>("", is64 ? 8 : 4, be,
                                                     std::vector<std::string>{"SHF_WRITE", "SHF_ALLOC",
                                                                              "SHF_EXECINSTR", "", "SHF_MERGE",
                                                                              "SHF_STRINGS", "SHF_INFO_LINK",
                                                                              "SHF_LINK_ORDER", "", "SHF_GROUP",
                                                                              "SHF_TLS", "SHF_COMPRESSED"}));
    shdr->Add("sh_addr", vaddr).Add("sh_offset", off).Add("sh_size", xword).Add("sh_link", word);
    shdr->Add("sh_info", word).Add("sh_addralign", xword).Add("sh_entsize", xword);

    // Named as the section name table gives them.
    struct Section {
        std::string name;
        std::uint32_t type;
        std::uint64_t flags, addr, offset, size, entsize;
        std::uint32_t link;
    };
    std::vector<Section> sections;
    if (shoff && shentsize >= shdr->GetSize() && b.Fits(shoff, shentsize)) {
        const std::uint64_t n = elf.sections.size();
        if (n < shnum)
            b.Warn("the section headers run past the end of the file");
        if (n && shentsize == shdr->GetSize())
            b.AddStructure(std::make_shared<ArrayField>("", shdr, n), shoff, L"Section headers", "SECTION_HEADERS");
        for (const auto& s : elf.sections)
            sections.push_back({s.nameText, s.type, s.flags, s.addr, s.offset, s.size, s.entsize, s.link});
    }

    // Image base: the lowest loadable address, page-aligned.
    std::uint64_t base = ~std::uint64_t{0};
    for (const auto& s : segments)
        if (s.type == 1 && s.memSize)
            base = std::min(base, s.vaddr & ~std::uint64_t{0xFFF});
    if (base == ~std::uint64_t{0}) {
        for (const auto& s : sections)
            if ((s.flags & 2) && s.addr)
                base = std::min(base, s.addr & ~std::uint64_t{0xFFF});
    }
    if (base == ~std::uint64_t{0})
        base = 0;
    b.SetImageBase(base);

    // Regions: loadable sections at their addresses; the file's head (ELF
    // and program headers) where a loadable segment maps it.
    bool anySection = false;
    std::uint64_t firstSectionOffset = b.GetSize();
    for (const auto& s : sections) {
        if (!(s.flags & 2) || s.size == 0 || (type != 1 && s.addr < base))
            continue;
        if (type == 1)
            continue; // relocatable objects have no addresses
        std::uint8_t flags = Region::READABLE;
        if (s.flags & 1)
            flags |= Region::WRITABLE;
        if (s.flags & 4)
            flags |= Region::EXECUTABLE | Region::CODE;
        const bool nobits = s.type == 8;
        b.AddRegion(Widen(s.name.empty() ? "section" : s.name), nobits ? 0 : s.offset, nobits ? 0 : s.size, s.addr,
                    s.size, flags, true, s.type == 6 || s.type == 2 || s.type == 11);
        anySection = true;
        if (!nobits)
            firstSectionOffset = std::min(firstSectionOffset, s.offset);
    }
    for (const auto& seg : segments) {
        if (seg.type != 1 || !seg.fileSize)
            continue;
        if (!anySection) {
            std::uint8_t flags = 0;
            if (seg.flags & 4)
                flags |= Region::READABLE;
            if (seg.flags & 2)
                flags |= Region::WRITABLE;
            if (seg.flags & 1)
                flags |= Region::EXECUTABLE | Region::CODE;
            b.AddRegion(L"segment", seg.offset, seg.fileSize, seg.vaddr, std::max(seg.memSize, seg.fileSize), flags, true);
        } else if (seg.offset == 0 && firstSectionOffset > 0) {
            const std::uint64_t n = std::min(firstSectionOffset, seg.fileSize);
            b.AddRegion(L"header", 0, n, seg.vaddr, n, Region::READABLE, false);
        }
    }
    if (entry && type != 1)
        b.SetEntryVa(entry);

    // Dynamic section and symbol tables.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        if (s.type == 8 || !b.Fits(s.offset, s.size) || s.size == 0)
            continue;
        if (s.type == 6) {
            auto dyn = std::make_shared<Structure>(is64 ? "Elf64_Dyn" : "Elf32_Dyn");
            dyn->Add("d_tag", is64 ? S64(be) : S32(be)).Add("d_val", xword);
            const std::uint64_t n = s.size / dyn->GetSize();
            if (n)
                b.AddStructure(std::make_shared<ArrayField>("", dyn, n), s.offset, L"Dynamic section", "DYNAMIC",
                               NoteCategory::REFERENCE);
            // Needed libraries.
            if (s.link < sections.size()) {
                const Section& strtab = sections[s.link];
                std::size_t needed = 0;
                for (std::uint64_t k = 0; k < n && needed < 1024; ++k) {
                    const std::uint64_t e = s.offset + k * dyn->GetSize();
                    const std::uint64_t tagv = is64 ? b.U64At(e) : b.U32At(e);
                    const std::uint64_t val = is64 ? b.U64At(e + 8) : b.U32At(e + 4);
                    if (tagv == 0)
                        break;
                    if ((tagv == 1 || tagv == 14) && val < strtab.size) {
                        b.AddMetadata("ELF", tagv == 1 ? "Needed" : "SONAME", b.CStringAt(strtab.offset + val, 256));
                        ++needed;
                    }
                }
            }
        } else if (s.type == 2 || s.type == 11) {
            auto sym = std::make_shared<Structure>(is64 ? "Elf64_Sym" : "Elf32_Sym");
            if (is64) {
                sym->Add("st_name", word).Add("st_info", U8()).Add("st_other", U8()).Add("st_shndx", half);
                sym->Add("st_value", vaddr).Add("st_size", U64(be));
            } else {
                sym->Add("st_name", word).Add("st_value", vaddr).Add("st_size", word).Add("st_info", U8());
                sym->Add("st_other", U8()).Add("st_shndx", half);
            }
            const std::uint64_t n = std::min(s.size / sym->GetSize(), kMaxSymbols);
            if (n)
                b.AddStructure(std::make_shared<ArrayField>("", sym, n), s.offset,
                               Widen(s.name.empty() ? "Symbol table" : s.name), s.type == 2 ? "SYMTAB" : "DYNSYM",
                               NoteCategory::REFERENCE);
            b.AddMetadata("ELF", s.type == 2 ? "Symbols" : "Dynamic symbols", std::to_string(n));
        } else if (s.type == 3 && s.name != "") {
            b.AddStructure(std::make_shared<StringField>(FIELD_STRING, "", s.size, false), s.offset, Widen(s.name));
        }
    }

    // Metadata.
    b.AddMetadata("ELF", "Class", std::string(is64 ? "ELF64" : "ELF32"));
    b.AddMetadata("ELF", "Byte order", std::string(be ? "big-endian" : "little-endian"));
    static const char* const typeNames[] = {"none", "relocatable", "executable", "shared object", "core"};
    b.AddMetadata("ELF", "Type", type < 5 ? std::string(typeNames[type]) : HexText(type));
    b.AddMetadata("ELF", "Machine", GetArchitectureName(ElfArchitecture(machine, is64)) + " (" + std::to_string(machine) + ")");
    b.AddMetadata("ELF", "Entry point", HexText(entry));
    b.AddMetadata("ELF", "Sections", std::to_string(sections.size()));
    b.AddMetadata("ELF", "Segments", std::to_string(segments.size()));
    return true;
}

} // namespace zefra
