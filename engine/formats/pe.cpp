// Portable executables (32 and 64 bits): headers, sections, imports,
// exports, resources with version information, debug directory, Rich
// header, base relocations and TLS.
#include "engine/formats/format.h"
#include "engine/formats/pelite.h"

#include "engine/core/text.h"
#include "engine/core/cryptoloader.h"


#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>

namespace zefra {

namespace {

using S = std::shared_ptr<Structure>;

// These caps bound the walks whose lengths come from the file, so a damaged count or a missing
// terminator ends a loop early. kMaxThunks applies to one library, kMaxTotalImports to the sum
// over the libraries, and kMaxResources both to the directories visited and to the data entries
// counted.
constexpr std::size_t kMaxImportDlls = 4096;
constexpr std::size_t kMaxThunks = 65536;
constexpr std::size_t kMaxTotalImports = 200000;
constexpr std::size_t kMaxResources = 10000;
constexpr std::size_t kMaxRelocBlocks = 100000;

// A caller that has measured a string passes its length plus one, so the terminator is covered
// too. Fixed-width names pass their width, such as 8 for a section name, and the targets of name
// RVAs pass 0 because the layout cannot know the length.
FieldPtr Text(std::uint64_t n)
{
    return std::make_shared<StringField>(FIELD_STRING, "", n, true);
}

FieldPtr Enum16(std::vector<std::pair<std::string, std::uint16_t>> table)
{
    return std::make_shared<U16Field>("", std::move(table));
}

// The position in `names` is the bit number, counted from the lowest bit, and an empty string
// holds the place of a bit without a name. "DLL" stands at index 13 of the file characteristics,
// which is 0x2000.
FieldPtr Bits(unsigned bytes, std::vector<std::string> names)
{
    return std::make_shared<BitField>("", bytes, false, names);
}

// An address relative to the image base. `target` describes what lies at the far end, and null
// leaves it undescribed.
FieldPtr Rva(FieldPtr target = nullptr)
{
    return std::make_shared<PointerField>(FIELD_POINTER_RVA32, "", std::move(target));
}

// An absolute address with the image base included, as the TLS directory stores them; its width
// follows the image's bitness.
FieldPtr Va(bool is64, FieldPtr target = nullptr)
{
    return std::make_shared<PointerField>(is64 ? FIELD_POINTER_VA64 : FIELD_POINTER_VA32, "", std::move(target));
}

FieldPtr Offset32()
{
    return std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "", nullptr);
}

// Serves both as the enumeration of the Machine field and as the source of the "Machine" metadata.
// Parse cuts the first 19 characters of a name, so a new entry must begin with
// "IMAGE_FILE_MACHINE_".
const std::vector<std::pair<std::string, std::uint16_t>>& Machines()
{
    static const std::vector<std::pair<std::string, std::uint16_t>> t = {
        {"IMAGE_FILE_MACHINE_UNKNOWN", 0},  {"IMAGE_FILE_MACHINE_I386", 0x14c},
        {"IMAGE_FILE_MACHINE_AMD64", 0x8664}, {"IMAGE_FILE_MACHINE_ARM", 0x1c0},
        {"IMAGE_FILE_MACHINE_THUMB", 0x1c2}, {"IMAGE_FILE_MACHINE_ARMNT", 0x1c4},
        {"IMAGE_FILE_MACHINE_ARM64", 0xaa64}, {"IMAGE_FILE_MACHINE_IA64", 0x200},
        {"IMAGE_FILE_MACHINE_POWERPC", 0x1f0}, {"IMAGE_FILE_MACHINE_R4000", 0x166},
        {"IMAGE_FILE_MACHINE_RISCV64", 0x5064}};
    return t;
}

// Parse cuts the first 16 characters of a name for the metadata, so a new entry must begin with
// "IMAGE_SUBSYSTEM_".
const std::vector<std::pair<std::string, std::uint16_t>>& Subsystems()
{
    static const std::vector<std::pair<std::string, std::uint16_t>> t = {
        {"IMAGE_SUBSYSTEM_UNKNOWN", 0}, {"IMAGE_SUBSYSTEM_NATIVE", 1}, {"IMAGE_SUBSYSTEM_WINDOWS_GUI", 2},
        {"IMAGE_SUBSYSTEM_WINDOWS_CUI", 3}, {"IMAGE_SUBSYSTEM_OS2_CUI", 5}, {"IMAGE_SUBSYSTEM_POSIX_CUI", 7},
        {"IMAGE_SUBSYSTEM_WINDOWS_CE_GUI", 9}, {"IMAGE_SUBSYSTEM_EFI_APPLICATION", 10},
        {"IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER", 11}, {"IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER", 12},
        {"IMAGE_SUBSYSTEM_EFI_ROM", 13}, {"IMAGE_SUBSYSTEM_XBOX", 14},
        {"IMAGE_SUBSYSTEM_WINDOWS_BOOT_APPLICATION", 16}};
    return t;
}

const char* const kDirectoryNames[16] = {"Export", "Import", "Resource", "Exception", "Security", "BaseReloc",
                                         "Debug", "Architecture", "GlobalPtr", "TLS", "LoadConfig",
                                         "BoundImport", "IAT", "DelayImport", "COMDescriptor", "Reserved"};

// The MD5 digest of bytes given piece by piece, in lower-case hex; empty
// when the digest fails.
class Md5Text {
public:
    // Without the crypto library both pointers are null and m_ok stays false. The later calls then
    // test m_ok before they touch m_crypto, so the object can still be used and simply yields an
    // empty text.
    Md5Text() : m_crypto(LoadCrypto()), m_ctx(m_crypto ? m_crypto->EVP_MD_CTX_new() : nullptr)
    {
        m_ok = m_ctx && m_crypto->EVP_DigestInit_ex(m_ctx, m_crypto->EVP_md5(), nullptr);
        m_buffer.reserve(kBuffer);
    }
    ~Md5Text()
    {
        // A context exists only if m_crypto was loaded, so this one test covers both pointers.
        if (m_ctx)
            m_crypto->EVP_MD_CTX_free(m_ctx);
    }
    // A copy would hold the same context, and the two destructors would free it twice.
    Md5Text(const Md5Text&) = delete;
    Md5Text& operator=(const Md5Text&) = delete;

    void Add(std::string_view bytes)
    {
        // What is buffered goes to the digest before a piece that does not fit, which keeps the
        // bytes in order. With 65530 bytes waiting, a piece of 10 would make 65540, more than
        // 65536, so the buffer is emptied first.
        if (m_buffer.size() + bytes.size() > kBuffer)
            Flush();
        // A piece larger than the whole buffer is digested directly. The test above has then
        // flushed already, so nothing older is left behind in the buffer.
        if (bytes.size() > kBuffer)
            m_ok = m_ok && m_crypto->EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size());
        else
            m_buffer.append(bytes);
    }
    // Lets a caller that changes text character by character feed it without building a string,
    // while the digest still receives large pieces.
    void Add(char c)
    {
        if (m_buffer.size() == kBuffer)
            Flush();
        m_buffer.push_back(c);
    }
    // Finalizing ends the digest, so call this once, after the last Add. MD5 gives 16 bytes and
    // therefore 32 digits.
    std::string Hex()
    {
        Flush();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!m_ok || !m_crypto->EVP_DigestFinal_ex(m_ctx, digest, &n))
            return {};
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < n; ++i) {
            // The high half of the byte comes first: 0xA3 becomes "a3".
            out.push_back(hex[digest[i] >> 4]);
            out.push_back(hex[digest[i] & 15]);
        }
        return out;
    }

private:
    static constexpr std::size_t kBuffer = 1 << 16;
    // The buffer is cleared even after a failure, so it does not grow beyond kBuffer when the
    // digest is unavailable.
    void Flush()
    {
        m_ok = m_ok && m_crypto->EVP_DigestUpdate(m_ctx, m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }
    // Must stay declared before m_ctx: members are initialized in the order of declaration, and
    // the initializer of m_ctx reads this one.
    const CryptoApi* m_crypto;
    EVP_MD_CTX* m_ctx;
    // Once false it stays false, since each update is joined to it with &&. A single failed step
    // therefore makes Hex return an empty string instead of a wrong digest.
    bool m_ok = false;
    std::string m_buffer;
};

std::string Md5Hex(const std::string& bytes)
{
    Md5Text md5;
    md5.Add(bytes);
    return md5.Hex();
}

// What the parser keeps of a section header. rawPtr holds the start that the PE reader computed,
// which need not be the number in the header, and `span` is the length in memory that RvaToOffset
// accepts as belonging to the section.
struct Section {
    std::string name;
    std::uint32_t va, vsize, rawSize, rawPtr, characteristics;
    std::uint64_t span; // as PeSection::span
};

// Parse reads the headers first and fills the bitness, image base, header size and section list.
// The directory parsers rely on these through RvaToOffset, so they may run only afterwards.
// Results go to the FormatBuilder as structures, regions and metadata. Sections and resource
// counts accumulate, so an object serves for one parse.
class PeParser {
public:
    explicit PeParser(FormatBuilder& b) : b(b) {}

    bool Parse();

private:
    // File offset of an RVA, or all ones.
    std::uint64_t RvaToOffset(std::uint64_t rva) const;
    void ParseRich(std::uint32_t lfanew);
    // The zero-terminated bytes of at most `limit` at `offset` (cut at the
    // end of the file), in place: what FormatBuilder::CStringAt copies.
    std::string_view CStringViewAt(std::uint64_t offset, std::size_t limit) const;
    void ParseImports(std::uint32_t rva, std::uint32_t size);
    void ParseExports(std::uint32_t rva, std::uint32_t size);
    void ParseResources(std::uint32_t rva);
    // `parent`: the file offset of the directory listing this one (all ones
    // for the root).
    void ParseResourceDirectory(std::uint64_t base, std::uint64_t offset, int depth, std::uint32_t type,
                                std::uint64_t parent, std::set<std::uint64_t>& seen);
    void ParseVersion(std::uint64_t offset, std::uint32_t size);
    void ParseDebug(std::uint32_t rva, std::uint32_t size);
    void ParseRelocations(std::uint32_t rva, std::uint32_t size);
    void ParseTls(std::uint32_t rva);

    // Runs one part; a damaged part warns and the parse goes on.
    template <class F>
    void Part(const char* what, F f)
    {
        // The directory parsers throw out_of_range when their table cannot be reached, and the
        // text ends up behind the name of the part, as in "damaged relocations: relocations
        // outside the file". What the part had added before the throw is not taken back.
        try {
            f();
        } catch (const std::exception& e) {
            b.Warn(std::string("damaged ") + what + ": " + e.what());
        }
    }

    FormatBuilder& b;
    bool m_is64 = false;
    std::uint64_t m_imageBase = 0;
    std::uint64_t m_headerFileBytes = 0; // of the headers' memory, cut to the file
    std::vector<Section> m_sections;
    const PeLite* m_pe = nullptr; // the headers Parse read, while it runs
    // Data entries met so far in the whole resource tree. It is a member so that the recursive
    // calls share one limit and ParseResources can report the sum.
    std::size_t m_resources = 0;
};

// Nothing is copied, so the view must not outlive the bytes that File::Read returned. An offset at
// or past the end gives an empty view, and that test also keeps the subtraction below it from
// wrapping.
std::string_view PeParser::CStringViewAt(std::uint64_t offset, std::size_t limit) const
{
    const File& file = b.GetFile();
    if (offset >= file.GetSize())
        return {};
    const std::uint64_t n = std::min<std::uint64_t>(limit, file.GetSize() - offset);
    const auto* p = reinterpret_cast<const char*>(file.Read(offset, n));
    // strnlen stops after n bytes, so a string that the end of the file or the limit cuts off
    // needs no terminator.
    return p ? std::string_view(p, strnlen(p, n)) : std::string_view();
}

// Sections are tried in table order and the first match decides; the headers come last and map to
// themselves. With va 0x1000, rawPtr 0x400, rawSize 0x200 and span 0x1000, RVA 0x1010 gives offset
// 0x410, while 0x1300 lies in memory beyond the raw data and gives kNoAddress.
std::uint64_t PeParser::RvaToOffset(std::uint64_t rva) const
{
    for (const auto& s : m_sections) {
        if (rva >= s.va && rva - s.va < s.span) {
            if (rva - s.va >= s.rawSize)
                return kNoAddress; // zero-filled memory
            // rawPtr is widened before the addition so that the sum cannot wrap at 32 bits. The
            // result may still lie past the end of the file, which callers have to check before
            // relying on it.
            return std::uint64_t{s.rawPtr} + (rva - s.va);
        }
    }
    return rva < m_headerFileBytes ? rva : kNoAddress;
}

// Returns false, with nothing handed to the builder, when the file is shorter than a DOS header or
// the reader finds no valid PE. After that point damage leads to warnings and the result is true.
// The order matters: sections and header size must be known before a directory's RVA can be turned
// into a file offset.
bool PeParser::Parse()
{
    // The numbers of the headers come from the engine's bounded PE reader;
    // this parser adds their structures, regions and metadata.
    if (b.GetSize() < 0x40)
        return false;
    // Held by shared_ptr because the same headers are also published through the builder. m_pe
    // borrows the object and is valid while this local owner lives.
    const auto parsed = std::make_shared<const PeLite>(ReadPe(b.GetFile(), 0, PeLite::kAllSections));
    const PeLite& pe = *parsed;
    m_pe = parsed.get();
    if (!pe.valid)
        return false;
    b.SetParsedHeaders(PublishPeHeaders(parsed));
    const std::uint32_t lfanew = pe.peOffset;
    const std::uint64_t opt = pe.optionalOffset;
    const std::uint16_t magic = pe.magic;
    // 0x20b marks PE32+. This flag chooses the header layouts, the width of thunks and TLS
    // addresses, and the bit that marks an import by ordinal.
    m_is64 = magic == 0x20b;
    b.SetName("PE");
    b.SetCategory(CATEGORY_PROGRAM);

    // DOS header and stub.
    auto dos = std::make_shared<Structure>("IMAGE_DOS_HEADER");
    dos->Add("e_magic", U16()).Add("e_cblp", U16()).Add("e_cp", U16()).Add("e_crlc", U16());
    dos->Add("e_cparhdr", U16()).Add("e_minalloc", U16()).Add("e_maxalloc", U16()).Add("e_ss", U16());
    dos->Add("e_sp", U16()).Add("e_csum", U16()).Add("e_ip", U16()).Add("e_cs", U16());
    dos->Add("e_lfarlc", U16()).Add("e_ovno", U16()).Add("e_res", std::make_shared<ArrayField>("", U16(), 4));
    dos->Add("e_oemid", U16()).Add("e_oeminfo", U16()).Add("e_res2", std::make_shared<ArrayField>("", U16(), 10));
    // The 30 words before it take 60 bytes, which puts this field at 0x3C, the same place as the
    // separate layout below.
    dos->Add("e_lfanew", Offset32());
    b.AddStructure(dos, 0, L"IMAGE_DOS_HEADER", "IMAGE_DOS_HEADER");
    b.AddLayout("e_magic", U16(), 0);
    b.AddLayout("e_lfanew", U32(), 0x3C);
    Part("Rich header", [&] { ParseRich(lfanew); });

    // NT headers.
    const std::uint16_t machine = pe.machine;
    const std::uint16_t sectionCount = pe.sectionCount;
    const std::uint32_t timeStamp = pe.timestamp;
    const std::uint16_t optSize = pe.optionalSize;
    const std::uint16_t characteristics = pe.characteristics;

    auto fileHeader = std::make_shared<Structure>("IMAGE_FILE_HEADER");
    fileHeader->Add("Machine", Enum16(Machines())).Add("NumberOfSections", U16());
    fileHeader->Add("TimeDateStamp", std::make_shared<UnixTimeField>()).Add("PointerToSymbolTable", Offset32());
    fileHeader->Add("NumberOfSymbols", U32()).Add("SizeOfOptionalHeader", U16());
    fileHeader->Add("Characteristics",
                    Bits(2, {"RELOCS_STRIPPED", "EXECUTABLE_IMAGE", "LINE_NUMS_STRIPPED", "LOCAL_SYMS_STRIPPED",
                             "AGGRESIVE_WS_TRIM", "LARGE_ADDRESS_AWARE", "", "BYTES_REVERSED_LO", "32BIT_MACHINE",
                             "DEBUG_STRIPPED", "REMOVABLE_RUN_FROM_SWAP", "NET_RUN_FROM_SWAP", "SYSTEM", "DLL",
                             "UP_SYSTEM_ONLY", "BYTES_REVERSED_HI"}));

    auto dataDirectory = std::make_shared<Structure>("IMAGE_DATA_DIRECTORY");
    dataDirectory->Add("VirtualAddress", Rva()).Add("Size", U32());

    auto optional = std::make_shared<Structure>(m_is64 ? "IMAGE_OPTIONAL_HEADER64" : "IMAGE_OPTIONAL_HEADER32");
    optional->Add("Magic", Enum16({{"IMAGE_NT_OPTIONAL_HDR32_MAGIC", 0x10b}, {"IMAGE_NT_OPTIONAL_HDR64_MAGIC", 0x20b}}));
    optional->Add("MajorLinkerVersion", U8()).Add("MinorLinkerVersion", U8()).Add("SizeOfCode", U32());
    optional->Add("SizeOfInitializedData", U32()).Add("SizeOfUninitializedData", U32());
    optional->Add("AddressOfEntryPoint", Rva()).Add("BaseOfCode", Rva());
    // PE32+ has no BaseOfData; its 8-byte ImageBase takes up those four bytes as well. The fields
    // from SectionAlignment to DllCharacteristics thus have the same offsets in both formats.
    if (!m_is64)
        optional->Add("BaseOfData", Rva());
    optional->Add("ImageBase", m_is64 ? U64() : U32()).Add("SectionAlignment", U32()).Add("FileAlignment", U32());
    optional->Add("MajorOperatingSystemVersion", U16()).Add("MinorOperatingSystemVersion", U16());
    optional->Add("MajorImageVersion", U16()).Add("MinorImageVersion", U16());
    optional->Add("MajorSubsystemVersion", U16()).Add("MinorSubsystemVersion", U16());
    optional->Add("Win32VersionValue", U32()).Add("SizeOfImage", U32()).Add("SizeOfHeaders", U32());
    optional->Add("CheckSum", U32()).Add("Subsystem", Enum16(Subsystems()));
    optional->Add("DllCharacteristics",
                  Bits(2, {"", "", "", "", "", "HIGH_ENTROPY_VA", "DYNAMIC_BASE", "FORCE_INTEGRITY", "NX_COMPAT",
                           "NO_ISOLATION", "NO_SEH", "NO_BIND", "APPCONTAINER", "WDM_DRIVER", "GUARD_CF",
                           "TERMINAL_SERVER_AWARE"}));
    // The four stack and heap sizes are as wide as an address in the respective format.
    const FieldPtr word = m_is64 ? U64() : U32();
    optional->Add("SizeOfStackReserve", word).Add("SizeOfStackCommit", word);
    optional->Add("SizeOfHeapReserve", word).Add("SizeOfHeapCommit", word);
    optional->Add("LoaderFlags", U32()).Add("NumberOfRvaAndSizes", U32());
    // Has to be taken before the data directories are added. It comes to 96 bytes for PE32 and 112
    // for PE32+.
    const std::uint64_t fixedSize = optional->GetSize();
    // The structure shows as many directories as the header declares, at most 16, and no more than
    // SizeOfOptionalHeader has room for. A PE32+ header of 240 bytes leaves (240 - 112) / 8 = 16,
    // and one of 136 bytes leaves 3. The size is compared first because the subtraction would
    // otherwise go below zero.
    std::uint32_t directories = std::min<std::uint32_t>(pe.directoryCount, 16);
    if (optSize >= fixedSize)
        directories = std::min<std::uint64_t>(directories, (optSize - fixedSize) / 8);
    else
        directories = 0;
    if (directories)
        optional->Add("DataDirectory", std::make_shared<ArrayField>("", dataDirectory, directories));

    auto nt = std::make_shared<Structure>(m_is64 ? "IMAGE_NT_HEADERS64" : "IMAGE_NT_HEADERS");
    nt->Add("Signature", U32()).Add("FileHeader", fileHeader);
    // The signature takes 4 bytes and the file header 20, so the optional header begins at 24.
    nt->AddAt(24, "OptionalHeader", optional);
    // If the builder does not accept the complete NT headers, the file header is still offered on
    // its own.
    if (!b.AddStructure(nt, lfanew, L"IMAGE_NT_HEADERS", "IMAGE_NT_HEADERS"))
        b.AddStructure(fileHeader, lfanew + 4, L"IMAGE_FILE_HEADER", "IMAGE_FILE_HEADER");
    b.AddLayout("IMAGE_FILE_HEADER", fileHeader, lfanew + 4);
    b.AddLayout("IMAGE_OPTIONAL_HEADER", optional, opt);

    std::uint32_t entry = 0, sectionAlignment = 0x1000, subsystem = 0;
    std::uint32_t dirRva[16] = {}, dirSize[16] = {};
    // Fields past the end of the file read as 0.
    entry = pe.entryRva;
    m_imageBase = pe.imageBase;
    sectionAlignment = pe.Alignment();
    // Subsystem is at offset 68 in both formats, so this read needs no distinction by bitness.
    if (b.Fits(opt + 68, 2))
        subsystem = b.U16At(opt + 68);
    // The directories the loader reads, also those past a short optional
    // header (the structure above shows the declared header only).
    for (std::uint32_t i = 0; i < pe.directories.size() && i < 16; ++i)
        std::tie(dirRva[i], dirSize[i]) = pe.directories[i];
    if (!b.Fits(opt, fixedSize + 8ull * directories))
        b.Warn("damaged optional header: it runs past the end of the file");
    b.SetImageBase(m_imageBase);
    switch (machine) {
    case 0x14c: b.SetArchitecture(ARCH_X86, 4); break;
    case 0x8664: b.SetArchitecture(ARCH_AMD64, 8); break;
    case 0x1c0: b.SetArchitecture(ARCH_ARM, 4); break;
    case 0x1c2: case 0x1c4: b.SetArchitecture(ARCH_ARM_THUMB, 4); break; // ARMv7 images are Thumb-2 code
    case 0xaa64: b.SetArchitecture(ARCH_ARM64, 8); break;
    case 0x200: b.SetArchitecture(ARCH_IA64, 8); break;
    case 0x1f0: case 0x1f1: b.SetArchitecture(ARCH_PPC, 4); break; // with or without floating point
    case 0x166: case 0x168: case 0x169: b.SetArchitecture(ARCH_MIPS, 4); break; // R4000, R10000, WCE v2
    case 0x5064: b.SetArchitecture(ARCH_RISCV64, 8); break;
    default:
        // An unknown processor still gets an address width, taken from the header format. Machine
        // 0 is a defined value meaning "unknown", so it gives no warning.
        b.SetArchitecture(ARCH_NONE, m_is64 ? 8 : 4);
        if (machine != 0)
            b.Warn("PE machine " + HexText(machine) + " is no processor the engine knows: its code is shown as data");
        break;
    }
    // An entry RVA of 0 means that the image has no entry point, which is normal for a DLL;
    // setting it would mark the image base as code to start from.
    if (entry)
        b.SetEntryVa(m_imageBase + entry);

    // Section table.
    const std::uint64_t table = opt + optSize;
    auto sectionHeader = std::make_shared<Structure>("IMAGE_SECTION_HEADER");
    sectionHeader->Add("Name", Text(8)).Add("VirtualSize", U32()).Add("VirtualAddress", Rva());
    sectionHeader->Add("SizeOfRawData", U32()).Add("PointerToRawData", Offset32());
    sectionHeader->Add("PointerToRelocations", Offset32()).Add("PointerToLinenumbers", Offset32());
    sectionHeader->Add("NumberOfRelocations", U16()).Add("NumberOfLinenumbers", U16());
    // The index is the bit number, so 29 names 0x20000000, the same bit that the region flags
    // below test as executable.
    std::vector<std::string> scn(32);
    scn[5] = "CNT_CODE"; scn[6] = "CNT_INITIALIZED_DATA"; scn[7] = "CNT_UNINITIALIZED_DATA"; scn[9] = "LNK_INFO";
    scn[11] = "LNK_REMOVE"; scn[12] = "LNK_COMDAT"; scn[15] = "GPREL"; scn[24] = "LNK_NRELOC_OVFL";
    scn[25] = "MEM_DISCARDABLE"; scn[26] = "MEM_NOT_CACHED"; scn[27] = "MEM_NOT_PAGED"; scn[28] = "MEM_SHARED";
    scn[29] = "MEM_EXECUTE"; scn[30] = "MEM_READ"; scn[31] = "MEM_WRITE";
    sectionHeader->Add("Characteristics", Bits(4, scn));
    // The sections actually read, which can be fewer than the file header declares; structures and
    // loops use this number.
    const std::uint64_t count = pe.sections.size();
    if (count < sectionCount)
        b.Warn("the section table runs past the end of the file");
    if (count)
        b.AddStructure(std::make_shared<ArrayField>("", sectionHeader, count), table, L"Section headers",
                       "IMAGE_SECTION_HEADER");
    for (const PeSection& header : pe.sections) {
        Section s;
        s.name = header.name;
        s.vsize = header.virtualSize;
        s.va = header.virtualAddress;
        s.rawSize = header.rawSize;
        // Using the reader's start keeps the regions and RvaToOffset in agreement with the
        // engine's other users of these headers.
        s.rawPtr = static_cast<std::uint32_t>(pe.RawStart(header));
        s.characteristics = header.characteristics;
        s.span = header.span;
        m_sections.push_back(s);
    }

    // Regions: the headers, then each section. An image without sections
    // is mapped whole from the file, and all of it may run.
    m_headerFileBytes = std::min(pe.headerFileBytes, b.GetSize());
    if (m_sections.empty())
        b.AddRegion(L"image", 0, std::min(m_headerFileBytes, pe.headerSpan), m_imageBase,
                    std::max<std::uint64_t>(pe.headerSpan, 1),
                    Region::READABLE | Region::WRITABLE | Region::EXECUTABLE | Region::CODE, false);
    else
        b.AddRegion(L"header", 0, std::min(m_headerFileBytes, pe.headerSpan), m_imageBase,
                    std::max<std::uint64_t>(pe.headerSpan, 1), Region::READABLE, false);
    for (const auto& s : m_sections) {
        // A VirtualSize of 0 means that the raw size counts. The size is then rounded up to whole
        // alignment units: 0x1234 with an alignment of 0x1000 becomes 0x2000. Alignment() must not
        // return 0, because the rounding divides by it.
        std::uint64_t vsize = s.vsize ? s.vsize : s.rawSize;
        vsize = (vsize + sectionAlignment - 1) / sectionAlignment * sectionAlignment;
        std::uint8_t flags = 0;
        if (s.characteristics & 0x40000000u)
            flags |= Region::READABLE;
        if (s.characteristics & 0x80000000u)
            flags |= Region::WRITABLE;
        if (s.characteristics & 0x20000000u)
            flags |= Region::EXECUTABLE;
        if (s.characteristics & 0x20u)
            flags |= Region::CODE;
        // Whether directory d starts inside this section. An absent directory has RVA 0 and is
        // held by none. The comparison with s.va comes before the subtraction so that the unsigned
        // difference cannot wrap.
        auto holds = [&](int d) { return dirRva[d] && dirRva[d] >= s.va && dirRva[d] - s.va < vsize; };
        if (holds(2))
            flags |= Region::RESOURCE;
        // True for a section in which the export, import, import address or delay import table
        // starts.
        const bool index = holds(0) || holds(1) || holds(12) || holds(13);
        b.AddRegion(Widen(s.name), s.rawPtr, s.rawSize, m_imageBase + s.va, vsize, flags, true, index);
    }

    // Metadata of the headers.
    const std::string group = "PE";
    // A value that the table does not contain adds no "Machine" entry.
    for (const auto& [name, value] : Machines())
        if (value == machine)
            b.AddMetadata(group, "Machine", name.substr(19));
    b.AddMetadata(group, "Format", std::string(m_is64 ? "PE32+" : "PE32"));
    b.AddMetadata(group, "Compilation time", UnixTimeText(timeStamp));
    for (const auto& [name, value] : Subsystems())
        if (value == subsystem)
            b.AddMetadata(group, "Subsystem", name.substr(16));
    // Bit 13 of the file characteristics, 0x2000, separates a DLL from a program.
    b.AddMetadata(group, "Kind", std::string((characteristics & 0x2000) ? "DLL" : "executable"));
    b.AddMetadata(group, "Image base", HexText(m_imageBase));
    b.AddMetadata(group, "Entry point", HexText(m_imageBase + entry));
    b.AddMetadata(group, "Sections", std::to_string(m_sections.size()));

    // The numbers are the fixed positions in the PE data directory. Each call is a part of its
    // own, so a damaged export directory, for example, does not keep the imports from being read.
    Part("export directory", [&] { ParseExports(dirRva[0], dirSize[0]); });
    Part("import directory", [&] { ParseImports(dirRva[1], dirSize[1]); });
    Part("resource directory", [&] { ParseResources(dirRva[2]); });
    Part("debug directory", [&] { ParseDebug(dirRva[6], dirSize[6]); });
    Part("relocations", [&] { ParseRelocations(dirRva[5], dirSize[5]); });
    Part("TLS directory", [&] { ParseTls(dirRva[9]); });
    // Directory 14 is the header of the .NET runtime; its presence alone is recorded and its
    // contents are not read here.
    if (dirRva[14])
        b.AddMetadata(group, ".NET", std::string("yes"));
    if (dirRva[4] && dirSize[4] && b.Fits(dirRva[4], dirSize[4])) {
        // The certificate table is addressed by file offset.
        auto cert = std::make_shared<Structure>("WIN_CERTIFICATE");
        cert->Add("dwLength", U32()).Add("wRevision", U16()).Add("wCertificateType", U16());
        b.AddStructure(cert, dirRva[4], L"WIN_CERTIFICATE", "WIN_CERTIFICATE");
        // Records that a certificate table is present within the file. The signature itself is not
        // verified.
        b.AddMetadata(group, "Signed", std::string("yes"));
    }
    return true;
}

// The linker's Rich header lies between the DOS header and the PE header: "DanS", three padding
// words and pairs of id and count, all XORed with a key, then "Rich" and the key in clear. The end
// marker is therefore searched first, and the key behind it lets the backward search recognize the
// start.
void PeParser::ParseRich(std::uint32_t lfanew)
{
    const std::uint64_t end = std::min<std::uint64_t>(lfanew, b.GetSize());
    std::uint64_t richAt = 0;
    // The search begins after the 64 bytes of the DOS header and moves by whole words. The 8 bytes
    // required are the marker and the key after it, so the key is read from before the PE header
    // too.
    for (std::uint64_t at = 0x40; at + 8 <= end; at += 4) {
        if (b.U32At(at) == 0x68636952) { // "Rich"
            richAt = at;
            break;
        }
    }
    // No match can be at 0, since the search starts at 0x40, so 0 stands for "not found". The
    // whole gap is then marked as the DOS stub.
    if (!richAt) {
        if (end > 0x40)
            b.AddStructure(std::make_shared<UnspecifiedField>("", end - 0x40), 0x40, L"DOS stub");
        return;
    }
    const std::uint32_t key = b.U32At(richAt + 4);
    std::uint64_t start = 0;
    // The lower bound keeps at - 4 at 0x40 or above, so the DOS header is not searched for the
    // start marker.
    for (std::uint64_t at = richAt; at >= 0x40 + 4; at -= 4) {
        if ((b.U32At(at - 4) ^ key) == 0x536E6144) { // "DanS"
            start = at - 4;
            break;
        }
    }
    // "DanS" and the three padding words take 16 bytes. Requiring them here keeps the entry count
    // below from wrapping.
    if (!start || richAt - start < 16) {
        b.Warn("Rich header without its start marker");
        return;
    }
    if (start > 0x40)
        b.AddStructure(std::make_shared<UnspecifiedField>("", start - 0x40), 0x40, L"DOS stub");
    // With 72 bytes between the markers there are (72 - 16) / 8 = 7 entries.
    const std::uint64_t entries = (richAt - start - 16) / 8;
    auto entry = std::make_shared<Structure>("RICH_ENTRY");
    entry->Add("CompId", U32()).Add("Count", U32());
    auto rich = std::make_shared<Structure>("RICH_HEADER");
    rich->Add("DanS", U32()).Add("Padding", std::make_shared<ArrayField>("", U32(), 3));
    if (entries)
        rich->Add("Entries", std::make_shared<ArrayField>("", entry, entries));
    rich->Add("Rich", Text(4)).Add("Key", U32());
    b.AddStructure(rich, start, L"Rich header", "RICH_HEADER");

    std::string clear;
    // The hash covers the decoded words from "DanS" up to, but without, "Rich" and the key. Each
    // word is written lowest byte first, so the text has the byte order of the file whatever the
    // host's own order is.
    for (std::uint64_t at = start; at < richAt; at += 4) {
        const std::uint32_t v = b.U32At(at) ^ key;
        for (int i = 0; i < 4; ++i)
            clear.push_back(static_cast<char>(v >> (8 * i)));
    }
    b.AddMetadata("PE", "Rich hash", Md5Hex(clear));
    b.AddMetadata("PE", "Rich entries", std::to_string(entries));
}

// Marks the descriptors, the names, the thunk tables and the imported names, and computes the
// import hash along the way. The directory's size plays no part: the list ends at a descriptor of
// zeros, at the end of the file or at kMaxImportDlls.
void PeParser::ParseImports(std::uint32_t rva, std::uint32_t)
{
    if (!rva)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("import directory outside the file");
    auto descriptor = std::make_shared<Structure>("IMAGE_IMPORT_DESCRIPTOR");
    descriptor->Add("OriginalFirstThunk", Rva()).Add("TimeDateStamp", U32()).Add("ForwarderChain", U32());
    descriptor->Add("Name", Rva(Text(0))).Add("FirstThunk", Rva());
    // Counts the descriptors before the final zero one. The array added below includes one more
    // descriptor, the terminator, if the file has room for it.
    std::uint64_t n = 0;
    while (n < kMaxImportDlls && b.Fits(at + 20 * n, 20)) {
        bool zero = true;
        for (int i = 0; i < 5; ++i)
            zero = zero && b.U32At(at + 20 * n + 4 * i) == 0;
        if (zero)
            break;
        ++n;
    }
    // Each library's name belongs to the descriptors, and the library's
    // thunks and imported names to its name.
    const std::uint64_t descriptors =
        b.AddStructure(std::make_shared<ArrayField>("", descriptor, n + (b.Fits(at + 20 * n, 20) ? 1 : 0)), at,
                       L"Import descriptors", "IMAGE_IMPORT_DESCRIPTOR", NoteCategory::REFERENCE)
            ? at
            : kNoAddress;
    const unsigned width = m_is64 ? 8 : 4;
    const std::uint64_t ordinalFlag = m_is64 ? 0x8000000000000000ull : 0x80000000ull;
    // The import hash is of "module.function" in lower case for each
    // import, joined by commas, digested as the entries are read.
    Md5Text joined;
    std::unordered_map<std::size_t, S> byNameOfLength;
    std::size_t total = 0;
    std::size_t dllCount = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t d = at + 20 * i;
        const std::uint32_t nameRva = b.U32At(d + 12);
        const std::uint64_t nameAt = RvaToOffset(nameRva);
        // A name outside the file leaves an empty string. The library is still counted and its
        // functions still enter the hash, with nothing before the dot.
        std::string dll = nameAt == kNoAddress ? std::string() : b.CStringAt(nameAt, 256);
        // Thunks and names hang below the library's name. If that name could not be added, they go
        // below the descriptors instead.
        std::uint64_t library = descriptors;
        if (!dll.empty() && nameAt != kNoAddress &&
            b.AddStructure(Text(dll.size() + 1), nameAt, Widen(dll), "", NoteCategory::REFERENCE, descriptors))
            library = nameAt;
        ++dllCount;
        // The hash uses the library name in lower case without its extension, so "KERNEL32.dll"
        // becomes "kernel32". One extension at most is removed, and a name that is nothing but
        // ".dll" keeps it because of the size test.
        std::string base = AsciiLower(dll);
        for (const char* ext : {".dll", ".ocx", ".sys"}) {
            if (base.size() > 4 && base.compare(base.size() - 4, 4, ext) == 0) {
                base.resize(base.size() - 4);
                break;
            }
        }
        // Passes both tables of the descriptor, OriginalFirstThunk and FirstThunk, and gets back
        // the RVA of the one to read names from.
        const std::uint32_t ilt = PeImportNameTable(b.GetFile(), *m_pe, b.U32At(d), b.U32At(d + 16));
        const std::uint64_t thunks = RvaToOffset(ilt);
        if (thunks == kNoAddress)
            continue;
        std::uint64_t k = 0;
        auto thunkField = std::make_shared<PointerField>(m_is64 ? FIELD_POINTER_RVA64 : FIELD_POINTER_RVA32, "",
                                                         nullptr);
        // Stops at a zero thunk, at the end of the file, or at either limit. `total` runs on
        // across libraries, whereas k starts again for each.
        while (k < kMaxThunks && total < kMaxTotalImports && b.Fits(thunks + width * k, width)) {
            const std::uint64_t v = m_is64 ? b.U64At(thunks + width * k) : b.U32At(thunks + width * k);
            if (v == 0)
                break;
            ++k;
            // Tests the count before raising it, so a comma precedes every import except the very
            // first, across library borders as well.
            if (total++)
                joined.Add(',');
            joined.Add(base);
            joined.Add('.');
            // With the top bit set, the low 16 bits are an ordinal: the 32-bit thunk 0x80000011
            // adds "ord17" after the library's dot.
            if (v & ordinalFlag) {
                joined.Add("ord" + std::to_string(v & 0xFFFF));
            } else {
                // Otherwise the low 31 bits are the RVA of a 2-byte hint followed by the name,
                // hence the + 2 below. An RVA without bytes in the file adds no structure and
                // leaves the function part of the hash text empty.
                const std::uint64_t hint = RvaToOffset(v & 0x7FFFFFFF);
                if (hint != kNoAddress) {
                    const std::string_view function = CStringViewAt(hint + 2, 512);
                    // Lowered one character at a time into the digest's buffer, which avoids a
                    // temporary string for every import.
                    for (char c : function)
                        joined.Add(AsciiLower(c));
                    // One layout per name length, shared by the entries.
                    S& byName = byNameOfLength[function.size()];
                    if (!byName) {
                        byName = std::make_shared<Structure>("IMAGE_IMPORT_BY_NAME");
                        byName->Add("Hint", U16()).Add("Name", Text(function.size() + 1));
                    }
                    b.AddStructure(byName, hint, ConvertFromUtf8Lossy(function), "", NoteCategory::REFERENCE,
                                   library);
                }
            }
        }
        // Includes the terminating zero thunk if another slot fits before the end of the file;
        // otherwise the array has just the k thunks read.
        if (k)
            b.AddStructure(std::make_shared<ArrayField>("", thunkField, k + 1 <= (b.GetSize() - thunks) / width ? k + 1 : k),
                           thunks, L"Import thunks of " + Widen(dll), "", NoteCategory::REFERENCE, library);
        const std::uint32_t iat = b.U32At(d + 16);
        const std::uint64_t iatAt = RvaToOffset(iat);
        // The address table is marked separately unless it is the table the names were just read
        // from, which would add the same bytes twice.
        if (k && iatAt != kNoAddress && iatAt != thunks && b.Fits(iatAt, width * k))
            b.AddStructure(std::make_shared<ArrayField>("", thunkField, k), iatAt,
                           L"Import address table of " + Widen(dll), "", NoteCategory::REFERENCE, library);
    }
    b.AddMetadata("PE", "Imported libraries", std::to_string(dllCount));
    b.AddMetadata("PE", "Imported functions", std::to_string(total));
    // Without imports there is nothing to hash, and the digest of empty input would look like a
    // real value.
    if (total)
        b.AddMetadata("PE", "Import hash", joined.Hex());
}

// The directory gives two counts and three tables: function addresses, name addresses and a 16-bit
// ordinal for each name. Every table is handled by itself, so one that is missing or does not fit
// does not hide the others.
void PeParser::ParseExports(std::uint32_t rva, std::uint32_t)
{
    if (!rva)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("export directory outside the file");
    auto dir = std::make_shared<Structure>("IMAGE_EXPORT_DIRECTORY");
    dir->Add("Characteristics", U32()).Add("TimeDateStamp", std::make_shared<UnixTimeField>());
    dir->Add("MajorVersion", U16()).Add("MinorVersion", U16()).Add("Name", Rva(Text(0))).Add("Base", U32());
    dir->Add("NumberOfFunctions", U32()).Add("NumberOfNames", U32()).Add("AddressOfFunctions", Rva());
    dir->Add("AddressOfNames", Rva()).Add("AddressOfNameOrdinals", Rva());
    // Throwing here means that the fixed offsets read below, up to at + 36, belong to a directory
    // the builder has accepted.
    if (!b.AddStructure(dir, at, L"IMAGE_EXPORT_DIRECTORY", "IMAGE_EXPORT_DIRECTORY", NoteCategory::REFERENCE))
        throw std::out_of_range("export directory past the end of the file");
    const std::uint64_t nameAt = RvaToOffset(b.U32At(at + 12));
    if (nameAt != kNoAddress)
        b.AddMetadata("PE", "Export name", b.CStringAt(nameAt, 256));
    // Both counts come from the file, so they are capped before arrays and loops are sized by
    // them.
    const std::uint32_t functions = std::min<std::uint32_t>(b.U32At(at + 20), 65536);
    const std::uint32_t names = std::min<std::uint32_t>(b.U32At(at + 24), 65536);
    const std::uint64_t fAt = RvaToOffset(b.U32At(at + 28));
    const std::uint64_t nAt = RvaToOffset(b.U32At(at + 32));
    const std::uint64_t oAt = RvaToOffset(b.U32At(at + 36));
    if (functions && fAt != kNoAddress && b.Fits(fAt, 4ull * functions))
        b.AddStructure(std::make_shared<ArrayField>("", Rva(), functions), fAt, L"Export address table", "",
                       NoteCategory::REFERENCE, at);
    if (names && nAt != kNoAddress && b.Fits(nAt, 4ull * names)) {
        const std::uint64_t table =
            b.AddStructure(std::make_shared<ArrayField>("", Rva(Text(0)), names), nAt, L"Export name table", "",
                           NoteCategory::REFERENCE, at)
                ? nAt
                : at;
        // A name whose RVA has no bytes in the file, or that is empty, is skipped and the rest
        // continue. The names belong to the name table, or to the directory when that table could
        // not be added.
        for (std::uint32_t i = 0; i < names; ++i) {
            const std::uint64_t s = RvaToOffset(b.U32At(nAt + 4ull * i));
            if (s == kNoAddress)
                continue;
            const std::string name = b.CStringAt(s, 512);
            if (!name.empty())
                b.AddStructure(Text(name.size() + 1), s, Widen(name), "", NoteCategory::REFERENCE, table);
        }
    }
    if (names && oAt != kNoAddress && b.Fits(oAt, 2ull * names))
        b.AddStructure(std::make_shared<ArrayField>("", U16(), names), oAt, L"Export ordinal table", "",
                       NoteCategory::REFERENCE, at);
    b.AddMetadata("PE", "Exported functions", std::to_string(names));
}

// Offsets inside the resource tree count from its root, not from the image base, so the root's
// file offset goes down the recursion unchanged as `base`.
void PeParser::ParseResources(std::uint32_t rva)
{
    if (!rva)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("resource directory outside the file");
    std::set<std::uint64_t> seen;
    ParseResourceDirectory(at, at, 0, 0, kNoAddress, seen);
    b.AddMetadata("PE", "Resources", std::to_string(m_resources));
}

// The usual tree has three levels: type, name and language. `type` carries the identifier chosen
// at the root down to the leaves, because a data entry does not say what kind of resource it
// describes.
void PeParser::ParseResourceDirectory(std::uint64_t base, std::uint64_t offset, int depth, std::uint32_t type,
                                      std::uint64_t parent,
                                      std::set<std::uint64_t>& seen)
{
    // A directory seen before closes a loop; depth and count are bounded.
    if (depth > 8 || !seen.insert(offset).second || seen.size() > kMaxResources)
        return;
    const std::uint32_t named = b.U16At(offset + 12);
    const std::uint32_t ids = b.U16At(offset + 14);
    // Entries of 8 bytes start after the 16-byte header, and no more are taken than the file can
    // hold. In a file of 1000 bytes a directory at 960 has room for (1000 - 976) / 8 = 3. The
    // inner min makes the room 0 when the header runs past the end.
    const std::uint64_t count = std::min<std::uint64_t>(named + ids, (b.GetSize() - std::min(b.GetSize(), offset + 16)) / 8);
    auto entry = std::make_shared<Structure>("IMAGE_RESOURCE_DIRECTORY_ENTRY");
    entry->Add("Name", U32()).Add("OffsetToData", U32());
    auto dir = std::make_shared<Structure>("IMAGE_RESOURCE_DIRECTORY");
    dir->Add("Characteristics", U32()).Add("TimeDateStamp", std::make_shared<UnixTimeField>());
    dir->Add("MajorVersion", U16()).Add("MinorVersion", U16()).Add("NumberOfNamedEntries", U16());
    dir->Add("NumberOfIdEntries", U16());
    if (count)
        dir->Add("Entries", std::make_shared<ArrayField>("", entry, count));
    // What this directory lists belongs to it, or to the directory above
    // when it could not be listed.
    const std::uint64_t owner = b.AddStructure(dir, offset, depth == 0 ? L"Resource directory" : L"Resource subdirectory",
                                               "", NoteCategory::RESOURCE, parent)
                                    ? offset
                                    : parent;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = offset + 16 + 8 * i;
        const std::uint32_t name = b.U32At(e);
        const std::uint32_t data = b.U32At(e + 4);
        // At the root the entry's own name field is the type; on deeper levels that field is a
        // name or a language, so the inherited type is kept.
        const std::uint32_t id = depth == 0 ? name : type;
        // The high bit marks a subdirectory, and the other 31 bits are its offset from the root of
        // the tree.
        if (data & 0x80000000u) {
            ParseResourceDirectory(base, base + (data & 0x7FFFFFFF), depth + 1, id, owner, seen);
            continue;
        }
        if (++m_resources > kMaxResources)
            return;
        const std::uint64_t leaf = base + data;
        auto dataEntry = std::make_shared<Structure>("IMAGE_RESOURCE_DATA_ENTRY");
        dataEntry->Add("OffsetToData", Rva()).Add("Size", U32()).Add("CodePage", U32()).Add("Reserved", U32());
        if (!b.AddStructure(dataEntry, leaf, L"Resource data entry", "", NoteCategory::RESOURCE, owner))
            continue;
        // Unlike the offsets that lead here, the data entry stores an RVA, so it has to pass
        // through the section table.
        const std::uint64_t content = RvaToOffset(b.U32At(leaf));
        const std::uint32_t size = b.U32At(leaf + 4);
        // Type 16 is RT_VERSION, the one kind of resource whose content is read here.
        if (id == 16 && content != kNoAddress && b.Fits(content, size))
            ParseVersion(content, size);
    }
}

// Publishes the fixed file version and the name/value strings. A block with a different key is
// ignored without a warning.
void PeParser::ParseVersion(std::uint64_t offset, std::uint32_t size)
{
    // VS_VERSIONINFO: wLength, wValueLength, wType, szKey, padding, value,
    // padding, children (StringFileInfo / VarFileInfo).
    const std::uint64_t end = offset + std::min<std::uint32_t>(size, b.U16At(offset));
    const std::wstring key = b.GetFile().ReadCStringUtf16(offset + 6, 64, true).text;
    if (key != L"VS_VERSION_INFO")
        return;
    // The key has 15 characters and a terminator, 32 bytes in UTF-16, after three header words of
    // 6 bytes. The sum is rounded up to a multiple of 4: from offset 0x1000 the value starts at
    // 0x1028.
    std::uint64_t at = (offset + 6 + 32 + 3) & ~std::uint64_t{3};
    const std::uint16_t valueLength = b.U16At(offset + 2);
    // VS_FIXEDFILEINFO consists of 13 double words, or 52 bytes. Both the length and the signature
    // must match before the block is taken for one.
    if (valueLength >= 52 && b.U32At(at) == 0xFEEF04BDu) {
        auto fixed = std::make_shared<Structure>("VS_FIXEDFILEINFO");
        fixed->Add("dwSignature", U32()).Add("dwStrucVersion", U32()).Add("dwFileVersionMS", U32());
        fixed->Add("dwFileVersionLS", U32()).Add("dwProductVersionMS", U32()).Add("dwProductVersionLS", U32());
        fixed->Add("dwFileFlagsMask", U32()).Add("dwFileFlags", U32()).Add("dwFileOS", U32());
        fixed->Add("dwFileType", U32()).Add("dwFileSubtype", U32()).Add("dwFileDateMS", U32());
        fixed->Add("dwFileDateLS", U32());
        b.AddStructure(fixed, at, L"VS_FIXEDFILEINFO", "VS_FIXEDFILEINFO", NoteCategory::RESOURCE);
        // Each double word holds two parts, the high half first: 0x000A0000 and 0x4A610001 read as
        // 10.0.19041.1.
        const std::uint32_t ms = b.U32At(at + 8), ls = b.U32At(at + 12);
        b.AddMetadata("Version", "FileVersion (fixed)",
                      std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) +
                          "." + std::to_string(ls & 0xFFFF));
    }
    // The value is skipped by its declared length even if it was not recognized, so the children
    // are found without it.
    at = (at + valueLength + 3) & ~std::uint64_t{3};
    // Walk the String entries of every StringTable of StringFileInfo.
    std::size_t strings = 0;
    // Depth 0 is StringFileInfo, depth 1 a StringTable for one language, and depth 2 a single
    // String. The blocks share one header, so one function handles all three levels; it is a
    // std::function because the lambda calls itself by name.
    std::function<void(std::uint64_t, std::uint64_t, int)> walk = [&](std::uint64_t from, std::uint64_t to, int depth) {
        while (from + 6 < to && strings < 256) {
            const std::uint16_t length = b.U16At(from);
            // A block cannot be shorter than its three header words. Zero padding ends the walk
            // here, and a length of 0 cannot keep the loop in place.
            if (length < 6)
                return;
            // Blocks start at multiples of 4, and a block may not reach beyond its parent. A
            // length of 0x2D at 0x100 puts the next one at 0x130.
            const std::uint64_t next = std::min(to, (from + length + 3) & ~std::uint64_t{3});
            const auto name = b.GetFile().ReadCStringUtf16(from + 6, 256, true);
            // What follows the header, the name and its terminator, again aligned: the text of a
            // String, or the first child on the upper levels. For "FileVersion" in a block at
            // 0x100 this is 0x120.
            std::uint64_t value = (from + 6 + 2 * (name.text.size() + 1) + 3) & ~std::uint64_t{3};
            if (depth == 2) {
                const std::uint16_t units = b.U16At(from + 2);
                std::wstring text;
                // The value length of a String counts 16-bit units, so it is doubled to compare it
                // with the bytes left in the block. The smaller number limits the read.
                if (units && value < next)
                    text = b.GetFile().ReadCStringUtf16(value, std::min<std::uint64_t>(2ull * units, next - value), true).text;
                if (!name.text.empty()) {
                    b.AddMetadata("Version", ConvertToUtf8(name.text), text);
                    ++strings;
                }
            } else if (depth == 0 && name.text != L"StringFileInfo") {
                // VarFileInfo and others hold no strings.
            } else {
                walk(value, next, depth + 1);
            }
            if (next <= from)
                return;
            from = next;
        }
    };
    walk(at, end, 0);
}

// Marks the table of 28-byte entries, at most 64, and then follows the CodeView entries to the
// name and identity of the PDB file.
void PeParser::ParseDebug(std::uint32_t rva, std::uint32_t size)
{
    if (!rva || size < 28)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("debug directory outside the file");
    const std::uint64_t count = std::min<std::uint64_t>(size / 28, 64);
    auto entry = std::make_shared<Structure>("IMAGE_DEBUG_DIRECTORY");
    entry->Add("Characteristics", U32()).Add("TimeDateStamp", std::make_shared<UnixTimeField>());
    entry->Add("MajorVersion", U16()).Add("MinorVersion", U16());
    entry->Add("Type", std::make_shared<U32Field>("", std::vector<std::pair<std::string, std::uint32_t>>{
                                                         {"UNKNOWN", 0}, {"COFF", 1}, {"CODEVIEW", 2}, {"FPO", 3},
                                                         {"MISC", 4}, {"EXCEPTION", 5}, {"FIXUP", 6},
                                                         {"BORLAND", 9}, {"CLSID", 11}, {"REPRO", 16},
                                                         {"EX_DLLCHARACTERISTICS", 20}}));
    entry->Add("SizeOfData", U32()).Add("AddressOfRawData", Rva()).Add("PointerToRawData", Offset32());
    b.AddStructure(std::make_shared<ArrayField>("", entry, count), at, L"Debug directory", "IMAGE_DEBUG_DIRECTORY",
                   NoteCategory::DEBUG);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = at + 28 * i;
        if (b.U32At(e + 12) != 2)
            continue;
        const std::uint32_t dataSize = b.U32At(e + 16);
        // PointerToRawData is already a file offset, so it is used without RvaToOffset.
        const std::uint64_t data = b.U32At(e + 24);
        // Signature, GUID and age take 4 + 16 + 4 = 24 bytes before the path. Checking for them
        // first keeps dataSize - 24 from wrapping; an entry of exactly 24 bytes has an empty path.
        if (dataSize < 24 || !b.Fits(data, dataSize) || b.U32At(data) != 0x53445352) // "RSDS"
            continue;
        const std::string pdb = b.CStringAt(data + 24, std::min<std::uint32_t>(dataSize - 24, 1024));
        auto cv = std::make_shared<Structure>("CV_INFO_PDB70");
        cv->Add("CvSignature", Text(4)).Add("Signature", std::make_shared<GUIDField>(true)).Add("Age", U32());
        cv->Add("PdbFileName", Text(pdb.size() + 1));
        b.AddStructure(cv, data, L"CodeView PDB 7.0", "CV_INFO_PDB70", NoteCategory::DEBUG);
        b.AddMetadata("Debug", "PDB", pdb);
        // The GUID follows the 4-byte signature, and the age follows the GUID at offset 20.
        // Together they identify the PDB that matches this image.
        b.AddMetadata("Debug", "PDB GUID", std::get<std::string>(GUIDField(true).Read(b.GetFile(), data + 4, 0, 0)));
        b.AddMetadata("Debug", "PDB age", std::to_string(b.U32At(data + 20)));
    }
}

// The table is a chain of blocks without a count: each gives the RVA of its page and its own size,
// which leads to the next one.
void PeParser::ParseRelocations(std::uint32_t rva, std::uint32_t size)
{
    if (!rva || !size)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("relocations outside the file");
    std::uint64_t pos = at;
    const std::uint64_t end = std::min<std::uint64_t>(at + size, b.GetSize());
    std::size_t blocks = 0;
    std::uint64_t total = 0;
    while (pos + 8 <= end && blocks < kMaxRelocBlocks) {
        const std::uint32_t blockSize = b.U32At(pos + 4);
        // A block smaller than its 8-byte header could stall the walk, and one past the end cannot
        // be complete. Either ends the walk, and the blocks before it remain.
        if (blockSize < 8 || pos + blockSize > end)
            break;
        auto block = std::make_shared<Structure>("IMAGE_BASE_RELOCATION");
        block->Add("VirtualAddress", Rva()).Add("SizeOfBlock", U32());
        if (blockSize > 8)
            block->Add("TypeOffset", std::make_shared<ArrayField>("", U16(), (blockSize - 8) / 2));
        b.AddStructure(block, pos, L"Relocation block " + Widen(HexText(b.U32At(pos))), "", NoteCategory::FIXUP);
        // A block of 12 bytes has (12 - 8) / 2 = 2 entries. Entries that merely pad a block are
        // counted too.
        total += (blockSize - 8) / 2;
        pos += blockSize;
        ++blocks;
    }
    b.AddMetadata("PE", "Relocations", std::to_string(total));
}

// The directory stores absolute addresses, unlike the other directories read here, so the image
// base has to be subtracted before RvaToOffset can be used.
void PeParser::ParseTls(std::uint32_t rva)
{
    if (!rva)
        return;
    const std::uint64_t at = RvaToOffset(rva);
    if (at == kNoAddress)
        throw std::out_of_range("TLS directory outside the file");
    auto tls = std::make_shared<Structure>(m_is64 ? "IMAGE_TLS_DIRECTORY64" : "IMAGE_TLS_DIRECTORY32");
    tls->Add("StartAddressOfRawData", Va(m_is64)).Add("EndAddressOfRawData", Va(m_is64));
    tls->Add("AddressOfIndex", Va(m_is64)).Add("AddressOfCallBacks", Va(m_is64));
    tls->Add("SizeOfZeroFill", U32()).Add("Characteristics", U32());
    if (!b.AddStructure(tls, at, L"TLS directory", "IMAGE_TLS_DIRECTORY"))
        return;
    // AddressOfCallBacks is the fourth address in the directory, at 3 * 8 = 24 or 3 * 4 = 12.
    const std::uint64_t callbacksVa = m_is64 ? b.U64At(at + 24) : b.U32At(at + 12);
    // An address below the image base would wrap in the subtraction. This also covers the value 0,
    // meaning no callbacks, when the image base is not 0.
    if (callbacksVa < m_imageBase)
        return;
    const std::uint64_t cb = RvaToOffset(callbacksVa - m_imageBase);
    if (cb == kNoAddress)
        return;
    const unsigned width = m_is64 ? 8 : 4;
    std::uint64_t n = 0;
    // The list ends at a zero address; the limit of 256 and the end of the file stop a list
    // without one.
    while (n < 256 && b.Fits(cb + width * n, width) && (m_is64 ? b.U64At(cb + 8 * n) : b.U32At(cb + 4 * n)) != 0)
        ++n;
    if (n)
        b.AddStructure(std::make_shared<ArrayField>("", Va(m_is64), n), cb, L"TLS callbacks", "");
    b.AddMetadata("PE", "TLS callbacks", std::to_string(n));
}

} // namespace

// The parser is created anew for each builder, since its state belongs to one file. The result
// tells whether the file was recognized as a PE, not whether its parts were intact; damage shows
// up as warnings.
bool ParsePe(FormatBuilder& b)
{
    PeParser parser(b);
    return parser.Parse();
}

} // namespace zefra
