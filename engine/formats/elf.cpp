// ELF files (32 and 64 bits, both byte orders): header, program headers,
// section headers, dynamic section and symbol tables.
#include "engine/formats/format.h"
#include "engine/formats/pelite.h"

#include <algorithm>

namespace zefra {

namespace {

// Bounds the rows of a symbol table's structure, whose number comes from the file; the count given
// in the metadata is the bounded one too.
constexpr std::uint64_t kMaxSymbols = 1u << 20;
// Counted over all relocation tables of the file together, not for each one.
constexpr std::size_t kMaxRelocationNotes = 16384;

// Maps e_machine to the engine's architecture. The word size is needed as well, since MIPS (8) and
// RISC-V (243) use one number for both widths. An unlisted number gives ARCH_NONE, on which
// ParseElf warns unless the number is 0.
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
    case 18: return ARCH_SPARC; // SPARC V8+: 32-bit code that may use V9 instructions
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

// Names of the relocation types of the common machines; others are shown
// by number.
std::string RelocationName(std::uint16_t machine, std::uint32_t type)
{
    // Indexed by the type number, so no entry may be removed or moved: the empty strings hold the
    // places of 39 and 40 and keep GOTPCRELX at 41.
    static const char* const x86_64[] = {
        "NONE", "64", "PC32", "GOT32", "PLT32", "COPY", "GLOB_DAT", "JUMP_SLOT", "RELATIVE", "GOTPCREL", "32",
        "32S", "16", "PC16", "8", "PC8", "DTPMOD64", "DTPOFF64", "TPOFF64", "TLSGD", "TLSLD", "DTPOFF32",
        "GOTTPOFF", "TPOFF32", "PC64", "GOTOFF64", "GOTPC32", "GOT64", "GOTPCREL64", "GOTPC64", "GOTPLT64",
        "PLTOFF64", "SIZE32", "SIZE64", "GOTPC32_TLSDESC", "TLSDESC_CALL", "TLSDESC", "IRELATIVE",
        "RELATIVE64", "", "", "GOTPCRELX", "REX_GOTPCRELX"};
    static const char* const i386[] = {
        "NONE", "32", "PC32", "GOT32", "PLT32", "COPY", "GLOB_DAT", "JMP_SLOT", "RELATIVE", "GOTOFF", "GOTPC",
        "32PLT", "", "", "TLS_TPOFF", "TLS_IE", "TLS_GOTIE", "TLS_LE", "TLS_GD", "TLS_LDM", "16", "PC16", "8",
        "PC8", "TLS_GD_32", "TLS_GD_PUSH", "TLS_GD_CALL", "TLS_GD_POP", "TLS_LDM_32", "TLS_LDM_PUSH",
        "TLS_LDM_CALL", "TLS_LDM_POP", "TLS_LDO_32", "TLS_IE_32", "TLS_LE_32", "TLS_DTPMOD32", "TLS_DTPOFF32",
        "TLS_TPOFF32", "SIZE32", "TLS_GOTDESC", "TLS_DESC_CALL", "TLS_DESC", "IRELATIVE", "GOT32X"};
    // Pairs of number and name instead of an indexed array, because the numbers are sparse: they
    // start at 257 and jump to 1024.
    static const std::pair<std::uint32_t, const char*> aarch64[] = {
        {257, "ABS64"}, {258, "ABS32"}, {259, "ABS16"}, {260, "PREL64"}, {261, "PREL32"}, {262, "PREL16"},
        {263, "MOVW_UABS_G0"}, {264, "MOVW_UABS_G0_NC"}, {265, "MOVW_UABS_G1"}, {266, "MOVW_UABS_G1_NC"},
        {267, "MOVW_UABS_G2"}, {268, "MOVW_UABS_G2_NC"}, {269, "MOVW_UABS_G3"}, {273, "LD_PREL_LO19"},
        {274, "ADR_PREL_LO21"}, {275, "ADR_PREL_PG_HI21"}, {276, "ADR_PREL_PG_HI21_NC"},
        {277, "ADD_ABS_LO12_NC"}, {278, "LDST8_ABS_LO12_NC"}, {279, "TSTBR14"}, {280, "CONDBR19"},
        {282, "JUMP26"}, {283, "CALL26"}, {284, "LDST16_ABS_LO12_NC"}, {285, "LDST32_ABS_LO12_NC"},
        {286, "LDST64_ABS_LO12_NC"}, {299, "LDST128_ABS_LO12_NC"}, {309, "GOT_LD_PREL19"},
        {311, "ADR_GOT_PAGE"}, {312, "LD64_GOT_LO12_NC"}, {1024, "COPY"}, {1025, "GLOB_DAT"},
        {1026, "JUMP_SLOT"}, {1027, "RELATIVE"}, {1032, "IRELATIVE"}};
    static const std::pair<std::uint32_t, const char*> arm[] = {
        {2, "ABS32"}, {3, "REL32"}, {10, "THM_CALL"}, {20, "COPY"}, {21, "GLOB_DAT"}, {22, "JUMP_SLOT"},
        {23, "RELATIVE"}, {24, "GOTOFF32"}, {25, "BASE_PREL"}, {26, "GOT_BREL"}, {27, "PLT32"}, {28, "CALL"},
        {29, "JUMP24"}, {30, "THM_JUMP24"}, {38, "TARGET1"}, {40, "V4BX"}, {41, "TARGET2"}, {42, "PREL31"},
        {43, "MOVW_ABS_NC"}, {44, "MOVT_ABS"}, {47, "THM_MOVW_ABS_NC"}, {48, "THM_MOVT_ABS"},
        {51, "THM_JUMP19"}, {102, "THM_JUMP11"}, {103, "THM_JUMP8"}};
    const char* name = nullptr;
    const char* prefix = "R_";
    // The test against the table's length guards the index; a number past the end leaves name
    // null.
    if (machine == 62 && type < std::size(x86_64)) {
        name = x86_64[type], prefix = "R_X86_64_";
    } else if (machine == 3 && type < std::size(i386)) {
        name = i386[type], prefix = "R_386_";
    } else if (machine == 183) {
        for (const auto& [value, text] : aarch64)
            if (value == type)
                name = text, prefix = "R_AARCH64_";
    } else if (machine == 40) {
        for (const auto& [value, text] : arm)
            if (value == type)
                name = text, prefix = "R_ARM_";
    }
    // Covers a number that no table has as well as the gaps inside one: type 39 of machine 62
    // becomes "relocation type 39".
    if (!name || !*name)
        return "relocation type " + std::to_string(type);
    return prefix + std::string(name);
}

// Bytes the relocation writes: 8 for the 64-bit kinds, 2 and 1 for the
// small ones of x86, 4 for the rest (instructions of fixed width and
// 32-bit words).
unsigned RelocationWidth(std::uint16_t machine, std::uint32_t type)
{
    // Uses the numbers of the x86_64 table above: type 1 (64) writes 8 bytes, 12 (16) two, 14 (8)
    // one and 2 (PC32) four. AnnotateRelocations needs the width for its bounds test and to choose
    // the field.
    if (machine == 62) {
        switch (type) {
        case 1: case 16: case 17: case 18: case 24: case 25: case 27: case 28: case 29: case 30: case 31:
        case 33: case 38: return 8;
        case 12: case 13: return 2;
        case 14: case 15: return 1;
        default: return 4;
        }
    }
    // On i386, 20 and 21 are the 16-bit kinds, 22 and 23 the 8-bit ones.
    if (machine == 3)
        return type == 20 || type == 21 ? 2 : type == 22 || type == 23 ? 1 : 4;
    if (machine == 183)
        return type == 257 || type == 260 ? 8 : type == 259 || type == 262 ? 2 : 4;
    return 4;
}

// Writes the addend as a signed suffix to a symbol's name, and nothing for 0: -4 becomes " - 0x4".
std::string Addend(std::int64_t addend)
{
    if (addend == 0)
        return {};
    // Negates as unsigned, because the lowest 64-bit value has no positive counterpart and
    // negating it as signed would overflow.
    const std::uint64_t magnitude = addend < 0 ? 0 - static_cast<std::uint64_t>(addend) : static_cast<std::uint64_t>(addend);
    return (addend < 0 ? " - " : " + ") + HexText(magnitude);
}

// The relocations of a relocatable object, shown where they apply: each
// is a structure over the bytes it would change, named by its type, its
// symbol and its addend ("R_X86_64_PLT32 puts - 0x4"). Nothing is applied.
void AnnotateRelocations(FormatBuilder& b, const ElfLite& elf, const std::vector<std::uint64_t>& placed)
{
    // `placed` is indexed by section number and must hold an entry for every section of
    // elf.sections; ParseElf calls this for relocatable objects alone, where the layout has filled
    // it.
    const bool is64 = elf.is64, be = elf.bigEndian;
    const unsigned word = is64 ? 8 : 4;
    const std::uint64_t symbolSize = is64 ? 24 : 16;
    std::size_t annotated = 0;
    bool capped = false;
    for (const ElfSection& rel : elf.sections) {
        // Types 4 and 9 are the tables with and without addends. The info field names the section
        // to be changed and the link field the symbol table; both are checked before they serve as
        // indices.
        if ((rel.type != 4 && rel.type != 9) || rel.info >= elf.sections.size() || rel.link >= elf.sections.size())
            continue;
        const ElfSection& target = elf.sections[rel.info];
        const ElfSection& symtab = elf.sections[rel.link];
        // A target that the layout gave no place, or one of type 8, which has no bytes in the
        // file, offers nothing to put a note on.
        if (placed[rel.info] == kNotPlaced || target.type == 8 || !b.Fits(rel.offset, rel.size))
            continue;
        const ElfSection* strtab = symtab.link < elf.sections.size() ? &elf.sections[symtab.link] : nullptr;
        // Three words with an addend, two without: 24 or 16 bytes in a 64-bit file, 12 or 8 in a
        // 32-bit one. The division below ignores a rest shorter than an entry.
        const std::uint64_t entry = (rel.type == 4 ? 3 : 2) * std::uint64_t{word};
        const std::uint64_t n = rel.size / entry;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Leaves this table only; later ones stop at their first entry in the same way, as
            // `annotated` no longer grows.
            if (annotated == kMaxRelocationNotes) {
                capped = true;
                break;
            }
            const std::uint64_t p = rel.offset + i * entry;
            const std::uint64_t where = is64 ? b.U64At(p) : b.U32At(p);
            const std::uint64_t info = is64 ? b.U64At(p + 8) : b.U32At(p + 4);
            // The 32-bit addend is read as unsigned and has to be sign-extended: 0xFFFFFFFC is -4.
            // A table of type 9 keeps its addends in the bytes to be changed, so 0 is used here.
            const std::int64_t addend =
                rel.type == 4 ? (is64 ? static_cast<std::int64_t>(b.U64At(p + 16))
                                      : static_cast<std::int32_t>(b.U32At(p + 8)))
                              : 0;
            // In a 64-bit file the low half is the type and the high half the symbol: 0x500000004
            // is type 4, symbol 5. In a 32-bit file the type has the low 8 bits: 0x502 is type 2,
            // symbol 5.
            const std::uint32_t kind = is64 ? static_cast<std::uint32_t>(info) : static_cast<std::uint32_t>(info & 0xFF);
            const std::uint64_t index = is64 ? info >> 32 : info >> 8;
            const unsigned width = RelocationWidth(elf.machine, kind);
            // In a relocatable object `where` counts from the start of the target section. The
            // first test keeps the subtraction from wrapping, the second keeps the whole field
            // inside the section.
            if (where >= target.size || target.size - where < width)
                continue;
            // The symbol's name; a section symbol is named by its section.
            std::string symbol;
            const std::uint64_t record = symtab.offset + index * symbolSize;
            // Index 0 means no symbol. When a check fails the symbol stays empty, and the note is
            // named by its type and addend alone.
            if (index != 0 && symtab.type == 2 && index < symtab.size / symbolSize && b.Fits(record, symbolSize)) {
                const std::uint32_t nameOffset = b.U32At(record);
                // The two classes order the fields of a symbol differently, hence offsets 4 and 6
                // against 12 and 14; AddDynamicAndSymbols describes the same two layouts.
                const std::uint8_t symbolInfo = b.U8At(record + (is64 ? 4 : 12));
                const std::uint16_t shndx = b.U16At(record + (is64 ? 6 : 14));
                if ((symbolInfo & 15) == 3 && shndx < elf.sections.size())
                    symbol = elf.sections[shndx].nameText;
                else if (strtab && nameOffset < strtab->size)
                    symbol = b.CStringAt(strtab->offset + nameOffset, std::min<std::uint64_t>(strtab->size - nameOffset, 512));
            }
            std::string name = RelocationName(elf.machine, kind);
            if (!symbol.empty())
                name += " " + symbol + Addend(addend);
            else if (addend != 0)
                name += " " + HexText(static_cast<std::uint64_t>(addend));
            const FieldPtr field = width == 8 ? U64(be) : width == 2 ? U16(be) : width == 1 ? U8() : U32(be);
            // Counts towards the limit only when the structure was really added.
            if (b.AddStructure(field, target.offset + where, Widen(name), std::string(), NoteCategory::REFERENCE))
                ++annotated;
        }
    }
    if (capped)
        b.Warn("more than " + std::to_string(kMaxRelocationNotes) + " relocations: only the first are shown");
}

// The field types of the headers in the file's class and byte order.
struct ElfFields {
    bool is64 = false;
    bool be = false;
    // off and vaddr are as wide as addr, but typed as a file offset and as a virtual address
    // instead of a plain number.
    FieldPtr half, word, addr, off, vaddr, xword;
};

// Builds each field once. The functions that describe the headers and tables share these objects,
// so their structures all follow the same class and byte order.
ElfFields MakeElfFields(bool is64, bool be)
{
    ElfFields f;
    f.is64 = is64;
    f.be = be;
    f.half = U16(be);
    f.word = U32(be);
    f.addr = is64 ? U64(be) : U32(be);
    f.off = std::make_shared<PointerField>(is64 ? FIELD_POINTER_OFFSET64 : FIELD_POINTER_OFFSET32, "", nullptr, be);
    f.vaddr = std::make_shared<PointerField>(is64 ? FIELD_POINTER_VA64 : FIELD_POINTER_VA32, "", nullptr, be);
    f.xword = is64 ? U64(be) : U32(be);
    return f;
}

// The ELF header's structure.
void AddElfHeader(FormatBuilder& b, const ElfFields& f)
{
    const bool is64 = f.is64, be = f.be;
    const FieldPtr &half = f.half, &word = f.word, &off = f.off, &vaddr = f.vaddr;
    auto ident = std::make_shared<Structure>("e_ident");
    ident->Add("EI_MAG", std::make_shared<StringField>(FIELD_STRING, "", 4, false));
    ident->Add("EI_CLASS", std::make_shared<U8Field>("", std::vector<std::pair<std::string, std::uint8_t>>{
                                                             {"ELFCLASS32", 1}, {"ELFCLASS64", 2}}));
    ident->Add("EI_DATA", std::make_shared<U8Field>("", std::vector<std::pair<std::string, std::uint8_t>>{
                                                            {"ELFDATA2LSB", 1}, {"ELFDATA2MSB", 2}}));
    ident->Add("EI_VERSION", U8()).Add("EI_OSABI", U8()).Add("EI_ABIVERSION", U8());
    // Brings the identification to 16 bytes: 4 of magic, 5 single bytes and 7 of padding.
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
    // With these fields the structure comes to 64 or 52 bytes, the size that ParseElf has already
    // checked to be in the file.
    header2->Add("e_machine", half).Add("e_version", word).Add("e_entry", vaddr).Add("e_phoff", off);
    header2->Add("e_shoff", off).Add("e_flags", word).Add("e_ehsize", half).Add("e_phentsize", half);
    header2->Add("e_phnum", half).Add("e_shentsize", half).Add("e_shnum", half).Add("e_shstrndx", half);
    b.AddStructure(header2, 0, L"ELF header", "ELF_HEADER");
}

// The program headers' structures and the interpreter's name.
void AddProgramHeaders(FormatBuilder& b, const ElfFields& f, const ElfLite& elf)
{
    const bool is64 = f.is64, be = f.be;
    const FieldPtr &addr = f.addr, &off = f.off, &vaddr = f.vaddr, &xword = f.xword;
    const std::uint64_t phoff = elf.phOffset;
    const std::uint16_t phentsize = elf.phEntrySize;
    const std::uint16_t phnum = elf.phCount;
    auto phdr = std::make_shared<Structure>(is64 ? "Elf64_Phdr" : "Elf32_Phdr");
    std::vector<std::pair<std::string, std::uint32_t>> ptypes = {
        {"PT_NULL", 0}, {"PT_LOAD", 1}, {"PT_DYNAMIC", 2}, {"PT_INTERP", 3}, {"PT_NOTE", 4}, {"PT_SHLIB", 5},
        {"PT_PHDR", 6}, {"PT_TLS", 7}, {"PT_GNU_EH_FRAME", 0x6474e550}, {"PT_GNU_STACK", 0x6474e551},
        {"PT_GNU_RELRO", 0x6474e552}, {"PT_GNU_PROPERTY", 0x6474e553}};
    const FieldPtr ptype = be ? FieldPtr(std::make_shared<U32FieldBE>("", ptypes))
                              : FieldPtr(std::make_shared<U32Field>("", ptypes));
    const FieldPtr pflags = std::make_shared<BitField>("", 4, be, std::vector<std::string>{"PF_X", "PF_W", "PF_R"});
    phdr->Add("p_type", ptype);
    // The flags stand second in the 64-bit form, which keeps the 8-byte fields aligned, and next
    // to last in the 32-bit one. The structure comes to 56 or 32 bytes.
    if (is64)
        phdr->Add("p_flags", pflags);
    phdr->Add("p_offset", off).Add("p_vaddr", vaddr).Add("p_paddr", addr).Add("p_filesz", xword);
    phdr->Add("p_memsz", xword);
    if (!is64)
        phdr->Add("p_flags", pflags);
    phdr->Add("p_align", xword);

    const std::vector<ElfSegment>& segments = elf.segments;
    // Entries larger than the known structure are accepted, since the segments are already read.
    // The array of structures is added for an exact match only, because its elements follow each
    // other without gaps.
    if (phoff && phnum && phentsize >= phdr->GetSize()) {
        const std::uint64_t n = segments.size();
        if (n < phnum)
            b.Warn("the program headers run past the end of the file");
        if (n && phentsize == phdr->GetSize())
            b.AddStructure(std::make_shared<ArrayField>("", phdr, n), phoff, L"Program headers", "PROGRAM_HEADERS");
        // Type 3 names the program interpreter. Its length comes from the file, so the check and
        // the read both stop at 4096 bytes.
        for (const auto& s : segments)
            if (s.type == 3 && b.Fits(s.offset, std::min<std::uint64_t>(s.fileSize, 4096)) && s.fileSize)
                b.AddMetadata("ELF", "Interpreter", b.CStringAt(s.offset, std::min<std::uint64_t>(s.fileSize, 4096)));
    }
}

// The section headers' structures (with the extended counts of section 0);
// the sections, none when their table cannot be read.
std::vector<ElfSection> AddSectionHeaders(FormatBuilder& b, const ElfFields& f, const ElfLite& elf)
{
    const bool is64 = f.is64, be = f.be;
    const FieldPtr &word = f.word, &off = f.off, &vaddr = f.vaddr, &xword = f.xword;
    const std::uint64_t shoff = elf.shOffset;
    const std::uint16_t shentsize = elf.shEntrySize;
    const std::uint64_t shnum = elf.sectionCount;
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
    // A name's place in the list is its bit number, so the empty strings for bits 3 and 8 must
    // stay: SHF_MERGE is bit 4 (0x10) and SHF_GROUP bit 9 (0x200).
    shdr->Add("sh_flags", std::make_shared<BitField>("", is64 ? 8 : 4, be,
                                                     std::vector<std::string>{"SHF_WRITE", "SHF_ALLOC",
                                                                              "SHF_EXECINSTR", "", "SHF_MERGE",
                                                                              "SHF_STRINGS", "SHF_INFO_LINK",
                                                                              "SHF_LINK_ORDER", "", "SHF_GROUP",
                                                                              "SHF_TLS", "SHF_COMPRESSED"}));
    shdr->Add("sh_addr", vaddr).Add("sh_offset", off).Add("sh_size", xword).Add("sh_link", word);
    shdr->Add("sh_info", word).Add("sh_addralign", xword).Add("sh_entsize", xword);

    std::vector<ElfSection> sections;
    // When not even one whole header fits in the file the result stays empty, and AddElfRegions
    // then builds its regions from the segments.
    if (shoff && shentsize >= shdr->GetSize() && b.Fits(shoff, shentsize)) {
        const std::uint64_t n = elf.sections.size();
        if (n < shnum)
            b.Warn("the section headers run past the end of the file");
        if (n && shentsize == shdr->GetSize())
            b.AddStructure(std::make_shared<ArrayField>("", shdr, n), shoff, L"Section headers", "SECTION_HEADERS");
        sections = elf.sections;
        // Uses the entry size the file declares, so the region covers the table even when its
        // entries are larger than the structure.
        b.AddFileRegion(L"section headers", shoff, n * shentsize, false);
    }
    return sections;
}

// The image base: the lowest loadable address, page-aligned (0 for a
// relocatable object).
std::uint64_t ElfImageBase(const ElfLite& elf, const std::vector<ElfSection>& sections)
{
    // All ones means that no address has been found yet, and it lets std::min accept the first one
    // it meets.
    std::uint64_t base = ~std::uint64_t{0};
    // Type 1 marks a loaded segment. Clearing the low 12 bits rounds down to a multiple of 0x1000:
    // the addresses 0x400040 and 0x601E10 give a base of 0x400000.
    for (const auto& s : elf.segments)
        if (s.type == 1 && s.memSize)
            base = std::min(base, s.vaddr & ~std::uint64_t{0xFFF});
    // The sections are consulted only when no segment gave an address. Flag 2 marks those that
    // occupy memory, and an address of 0 counts as not set.
    if (base == ~std::uint64_t{0}) {
        for (const auto& s : sections)
            if ((s.flags & 2) && s.addr)
                base = std::min(base, s.addr & ~std::uint64_t{0xFFF});
    }
    if (base == ~std::uint64_t{0} || elf.type == 1)
        base = 0;
    return base;
}

// Regions: allocated sections at their addresses (a relocatable object has
// none: the engine lays its sections out, `placed`); the file's head (ELF
// and program headers) where a loadable segment maps it. Sections the
// program does not load keep their names without an address.
void AddElfRegions(FormatBuilder& b, const ElfLite& elf, const std::vector<ElfSection>& sections,
                   std::uint64_t base, const std::vector<std::uint64_t>& placed)
{
    const bool relocatable = elf.type == 1;
    // Decides further down whether the segments become regions themselves or merely supply the
    // file's head.
    bool anySection = false;
    // Starts at the file size, as an upper bound that the sections with bytes in the file lower
    // one by one.
    std::uint64_t firstSectionOffset = b.GetSize();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ElfSection& s = sections[i];
        const std::wstring name = Widen(s.nameText.empty() ? "section" : s.nameText);
        if (!s.IsAllocated()) {
            // Type 0 is an unused header and type 8 has no bytes, so neither has a range of the
            // file to name.
            if (s.type != 0 && s.type != 8)
                b.AddFileRegion(name, s.offset, s.size, true);
            continue;
        }
        // Thread-local data without bytes takes no room in the image: its address range can
        // overlap the sections that follow, which need that place.
        if (s.size == 0 || s.IsThreadLocalWithoutBytes())
            continue;
        const std::uint64_t addr = relocatable ? placed[i] : s.addr;
        // Leaves out sections that the layout did not place and, in a linked file, those whose
        // address lies below the image base.
        if (addr == kNotPlaced || (!relocatable && addr < base))
            continue;
        std::uint8_t flags = Region::READABLE;
        // In section flags 1 is writable and 4 executable. The segment flags further down differ:
        // there 1 is executable, 2 writable and 4 readable, so the two tests must not be merged.
        if (s.flags & 1)
            flags |= Region::WRITABLE;
        if (s.flags & 4)
            flags |= Region::EXECUTABLE | Region::CODE;
        const bool nobits = s.type == 8;
        // A section of type 8 takes s.size bytes of memory and none of the file. The last argument
        // is set for the dynamic section and both kinds of symbol table.
        b.AddRegion(name, nobits ? 0 : s.offset, nobits ? 0 : s.size, addr, s.size, flags, true,
                    s.type == 6 || s.type == 2 || s.type == 11);
        anySection = true;
        // Type 8 is left out, since its offset does not stand for bytes in the file and could cut
        // the head region short.
        if (!nobits)
            firstSectionOffset = std::min(firstSectionOffset, s.offset);
    }
    b.SetExtent(elf.Extent());
    for (const auto& seg : elf.segments) {
        if (seg.type != 1 || !seg.fileSize)
            continue;
        // No section gave a region, for instance because the section headers were removed, so the
        // loaded segments stand in for them. The memory size is raised to the file size where it
        // is smaller.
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
            // Stops at the first section so that the head does not run into it: with sections from
            // 0x318 on and a segment of 0x640 bytes, the head is 0x318 bytes long.
            const std::uint64_t n = std::min(firstSectionOffset, seg.fileSize);
            b.AddRegion(L"header", 0, n, seg.vaddr, n, Region::READABLE, false);
        }
    }}

// What the dynamic section says of the file's kind.
struct ElfDynamicFacts {
    // Whether the file names itself as a library; ParseElf uses it with flags1 to tell a
    // position-independent executable from a shared object.
    bool soname = false;
    std::uint64_t flags1 = 0;
};

// The dynamic section with the needed libraries, the symbol tables and the
// string tables.
ElfDynamicFacts AddDynamicAndSymbols(FormatBuilder& b, const ElfFields& f, const std::vector<ElfSection>& sections)
{
    const bool is64 = f.is64, be = f.be;
    const FieldPtr &half = f.half, &word = f.word, &vaddr = f.vaddr, &xword = f.xword;
    ElfDynamicFacts facts;
    bool& soname = facts.soname;
    std::uint64_t& flags1 = facts.flags1;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ElfSection& s = sections[i];
        // What follows shows or reads the section's bytes, so a section that has none, or that
        // reaches past the end of the file, is passed over.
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
                // The link field names the string table into which the values of the name entries
                // point.
                const ElfSection& strtab = sections[s.link];
                std::size_t needed = 0;
                for (std::uint64_t k = 0; k < n && needed < 1024; ++k) {
                    const std::uint64_t e = s.offset + k * dyn->GetSize();
                    const std::uint64_t tagv = is64 ? b.U64At(e) : b.U32At(e);
                    const std::uint64_t val = is64 ? b.U64At(e + 8) : b.U32At(e + 4);
                    // Tag 0 closes the table; entries after it carry no meaning.
                    if (tagv == 0)
                        break;
                    // Tag 14 is the library's own name, 0x6ffffffb a word of flags and tag 1 a
                    // needed library. The name counts as present even when its text lies outside
                    // the string table.
                    if (tagv == 14)
                        soname = true;
                    else if (tagv == 0x6ffffffb)
                        flags1 = val;
                    if ((tagv == 1 || tagv == 14) && val < strtab.size) {
                        b.AddMetadata("ELF", tagv == 1 ? "Needed" : "SONAME", b.CStringAt(strtab.offset + val, 256));
                        ++needed;
                    }
                }
            }
        } else if (s.type == 2 || s.type == 11) {
            auto sym = std::make_shared<Structure>(is64 ? "Elf64_Sym" : "Elf32_Sym");
            if (is64) {
                // The 64-bit form puts the small fields before the value, which keeps the value
                // aligned to 8 bytes; it takes 24 bytes, the 32-bit form 16.
                sym->Add("st_name", word).Add("st_info", U8()).Add("st_other", U8()).Add("st_shndx", half);
                sym->Add("st_value", vaddr).Add("st_size", U64(be));
            } else {
                sym->Add("st_name", word).Add("st_value", vaddr).Add("st_size", word).Add("st_info", U8());
                sym->Add("st_other", U8()).Add("st_shndx", half);
            }
            const std::uint64_t n = std::min(s.size / sym->GetSize(), kMaxSymbols);
            if (n)
                b.AddStructure(std::make_shared<ArrayField>("", sym, n), s.offset,
                               Widen(s.nameText.empty() ? "Symbol table" : s.nameText), s.type == 2 ? "SYMTAB" : "DYNSYM",
                               NoteCategory::REFERENCE);
            b.AddMetadata("ELF", s.type == 2 ? "Symbols" : "Dynamic symbols", std::to_string(n));
        } else if (s.type == 3 && !s.nameText.empty()) {
            // The whole table becomes one string field; the single names are read from it where a
            // symbol or a dynamic entry refers to them.
            b.AddStructure(std::make_shared<StringField>(FIELD_STRING, "", s.size, false), s.offset, Widen(s.nameText));
        }
    }
    return facts;
}

} // namespace

// Answers false, with nothing claimed, until magic, class, byte order and header size are right.
// From SetName on the file counts as ELF: an exception after that keeps what was built, as
// FormatBuilder::Detect arranges.
bool ParseElf(FormatBuilder& b)
{
    // The bytes 7F 45 4C 46 read as a little-endian number, so this test has to come before
    // SetBigEndian.
    if (b.GetSize() < 16 || b.U32At(0) != 0x464C457Fu)
        return false;
    const std::uint8_t cls = b.U8At(4), data = b.U8At(5);
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2))
        return false;
    const bool is64 = cls == 2;
    const bool be = data == 2;
    // Has to precede the reads of multi-byte values further on: U16At, U32At and U64At are given
    // no byte order at the call.
    b.SetBigEndian(be);
    const std::uint64_t headerSize = is64 ? 64 : 52;
    if (!b.Fits(0, headerSize))
        return false;
    b.SetName("ELF");
    b.SetCategory(CATEGORY_PROGRAM);
    // The numbers of the headers come from the engine's bounded ELF reader,
    // published at once for the analyses; this parser adds their
    // structures, regions and metadata.
    const auto parsed = std::make_shared<const ElfLite>(ReadElf(b.GetFile(), 0, kParsedElfLimits));
    const ElfLite& elf = *parsed;
    b.SetParsedHeaders(PublishElfHeaders(parsed));

    const ElfFields fields = MakeElfFields(is64, be);
    AddElfHeader(b, fields);

    const std::uint16_t type = elf.type;
    const std::uint16_t machine = elf.machine;
    const std::uint64_t entry = elf.entry;
    b.SetArchitecture(ElfArchitecture(machine, is64), is64 ? 8 : 4);
    // Machine 0 means that none is stated, so it brings no warning.
    if (ElfArchitecture(machine, is64) == ARCH_NONE && machine != 0)
        b.Warn("ELF machine " + std::to_string(machine) +
               " is no processor the engine knows: its code is shown as data");

    AddProgramHeaders(b, fields, elf);
    const std::vector<ElfSection> sections = AddSectionHeaders(b, fields, elf);
    const std::vector<ElfSegment>& segments = elf.segments;
    // Worked out before the regions, because AddElfRegions compares section addresses with it.
    const std::uint64_t base = ElfImageBase(elf, sections);
    b.SetImageBase(base);

    const bool relocatable = type == 1;
    // Stays empty for a linked file; AddElfRegions and AnnotateRelocations index it for a
    // relocatable object alone.
    const std::vector<std::uint64_t> placed = relocatable ? ElfObjectLayout(elf) : std::vector<std::uint64_t>();
    AddElfRegions(b, elf, sections, base, placed);
    // An entry of 0 means that there is none, and an object file is not yet linked, so it has no
    // address to start at.
    if (entry && type != 1)
        b.SetEntryVa(entry);

    const ElfDynamicFacts facts = AddDynamicAndSymbols(b, fields, sections);

    // Metadata.
    b.AddMetadata("ELF", "Class", std::string(is64 ? "ELF64" : "ELF32"));
    b.AddMetadata("ELF", "Byte order", std::string(be ? "big-endian" : "little-endian"));
    if (relocatable)
        AnnotateRelocations(b, elf, placed);

    // Metadata. A position-independent executable has the type of a shared
    // object: the dynamic flag says what it is, or, in files older than the
    // flag, an interpreter without a library name of its own.
    static const char* const typeNames[] = {"none", "relocatable", "executable", "shared object", "core"};
    const bool interpreter = std::any_of(segments.begin(), segments.end(), [](const ElfSegment& s) { return s.type == 3; });
    // Type 3 alone does not decide. Bit 0x08000000 of the flags marks the executable; without it,
    // an interpreter counts only if there is no SONAME, so a shared library that can also be run
    // directly, with both, stays a shared object.
    const bool pie = type == 3 && ((facts.flags1 & 0x08000000u) || (interpreter && !facts.soname));
    // The test against 5 guards the index into typeNames; a type such as 0xFE00 is shown as a
    // number.
    b.AddMetadata("ELF", "Type", pie ? std::string("position-independent executable")
                                     : type < 5 ? std::string(typeNames[type]) : HexText(type));
    b.AddMetadata("ELF", "Machine", GetArchitectureName(ElfArchitecture(machine, is64)) + " (" + std::to_string(machine) + ")");
    b.AddMetadata("ELF", "Entry point", HexText(entry));
    // Counts the sections that AddSectionHeaders returned, which can be fewer than the header
    // declares.
    b.AddMetadata("ELF", "Sections", std::to_string(sections.size()));
    b.AddMetadata("ELF", "Segments", std::to_string(segments.size()));
    return true;
}

} // namespace zefra
