// Library signature files: reading them, and matching their definitions
// against a program's functions.
#include "engine/flirt/libsig.h"

#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/rulecache.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zefra::flirt {

namespace {

// A whole field of hexadecimal digits; false when it is empty, holds
// anything else or does not fit.
bool ParseHex(std::string_view text, std::uint64_t& out)
{
    // Sixteen digits fill the 64-bit result exactly, so the length test alone rules out overflow.
    // Leading zeros count as digits too.
    if (text.empty() || text.size() > 16)
        return false;
    out = 0;
    for (char c : text) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return false;
        // "1A" gives 1, then 1 << 4 | 10 = 26.
        out = out << 4 | static_cast<std::uint64_t>(d);
    }
    return true;
}

// The fields of the line, into `fields` (whose room is reused line by line).
void Fields(std::string_view line, std::vector<std::string_view>& fields)
{
    // The fields are views into the line, not copies, so the text must outlive them.
    fields.clear();
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        // Blanks at the end of the line arrive here with at == start and add nothing. So a field
        // holds at least one character, which Parse relies on when it reads fields[0][0].
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
}

// The first character of the line that is no blank, or 0 for a blank line.
char FirstMark(std::string_view line)
{
    const std::size_t at = line.find_first_not_of(" \t");
    return at == std::string_view::npos ? '\0' : line[at];
}

// The next line of the text, without its line end; the text is left after it.
std::string_view NextLine(std::string_view& text)
{
    // For a last line without a line feed, `end` is npos: the line takes all that is left and the
    // text becomes empty, which ends the callers' loops. "a\r\nb" gives "a", then "b".
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Reads a "format" or "arch" line; false for any other line. `error` says
// what is wrong with a header line that cannot be accepted.
bool HeaderLine(const std::vector<std::string_view>& fields, bool& format, int& architecture, std::string& error)
{
    // The caller must pass at least one field. True says only that the line is a header line; it
    // was accepted only if `error` is still empty, so callers test both.
    if (fields[0] == "format") {
        if (fields.size() != 3 || fields[1] != "libsig" || fields[2] != "1")
            error = "not a library signature file of format 1";
        else
            format = true;
        return true;
    }
    if (fields[0] == "arch") {
        if (fields.size() == 2 && fields[1] == "x86")
            architecture = ARCH_X86;
        else if (fields.size() == 2 && fields[1] == "x86_64")
            architecture = ARCH_AMD64;
        else
            error = "unknown architecture (x86 and x86_64 are known)";
        return true;
    }
    return false;
}

// The key of the patched bytes after the lead (Definition::restKey).
std::uint64_t RestKey(const Definition& d)
{
    // Definitions of equal size whose patched fields lie at the same places blank the same bytes,
    // so Candidates can share one checksum among them. The size alone stands for the lead size as
    // well, which follows from it.
    std::uint64_t key = 1469598103934665603ull ^ d.size;
    for (const Reference& r : d.references) {
        // A field that straddles the end of the lead counts: with a 32-byte lead, offset 30 and
        // width 4 end at 34 and are hashed, while offset 28 and width 4 end at 32 and are not.
        if (r.offset + r.width > d.leadSize)
            key = (key ^ (std::uint64_t{r.offset} << 8 | r.width)) * 1099511628211ull;
    }
    return key;
}

// OFFSET:KW[+D|-D][=NAME]
bool ParseReference(std::string_view text, std::uint32_t size, bool x86, Reference& out, std::string& error)
{
    // The text is cut at the colon, then at the first '=', so that only kind, width and correction
    // remain in between. "1A:R4-4=*foo" gives offset 26, kind R, width 4, correction -4 and the
    // indirect name "foo".
    const std::size_t colon = text.find(':');
    std::uint64_t offset = 0;
    if (colon == std::string_view::npos || !ParseHex(text.substr(0, colon), offset)) {
        error = "reference without a hexadecimal offset";
        return false;
    }
    std::string_view rest = text.substr(colon + 1);
    const std::size_t equals = rest.find('=');
    if (equals != std::string_view::npos) {
        out.name = std::string(rest.substr(equals + 1));
        // The star is no part of the name: it makes Target read an address from the place referred
        // to. A lone "*" leaves an empty name, which the next test refuses.
        if (!out.name.empty() && out.name[0] == '*') {
            out.indirect = true;
            out.name.erase(0, 1);
        }
        if (out.name.empty()) {
            error = "reference with an empty name";
            return false;
        }
        out.canonical = CanonicalName(out.name, true, x86);
        rest = rest.substr(0, equals);
    }
    // The length test comes first because the two others read rest[0] and rest[1].
    if (rest.size() < 2 || std::string_view("RANS").find(rest[0]) == std::string_view::npos ||
        std::string_view("1248").find(rest[1]) == std::string_view::npos) {
        error = "reference kind is not one of R, A, N, S with a width of 1, 2, 4 or 8";
        return false;
    }
    // The letter in the file is itself the value of the enumerator. Store writes that same value,
    // so changing the enumerators changes both file formats.
    out.kind = static_cast<Reference::Kind>(rest[0]);
    out.width = static_cast<std::uint8_t>(rest[1] - '0');
    rest = rest.substr(2);
    if (!rest.empty()) {
        std::uint64_t magnitude = 0;
        // The limit of 2^62 keeps the magnitude within the signed range, so the cast and the
        // negation below cannot overflow.
        if ((rest[0] != '+' && rest[0] != '-') || !ParseHex(rest.substr(1), magnitude) || magnitude > (1ull << 62)) {
            error = "reference correction is not a signed hexadecimal number";
            return false;
        }
        out.correction = rest[0] == '-' ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    }
    if (offset + out.width > size) {
        error = "reference beyond the end of the function";
        return false;
    }
    out.offset = static_cast<std::uint32_t>(offset);
    return true;
}

// Reads one definition: leading bytes, size, checksum, names separated by commas, then any number
// of references. `out` must be newly constructed, as wildcard bytes are not written, and is whole
// only when the result is true; one bad reference rejects the entire definition.
bool ParseDefinition(const std::vector<std::string_view>& fields, bool x86, Definition& out, std::string& error)
{
    if (fields.size() < 4) {
        error = "a definition needs leading bytes, size, checksum and names";
        return false;
    }
    const std::string_view lead = fields[0];
    if (lead.empty() || lead.size() % 2 || lead.size() > 2 * kLeadSize) {
        error = "leading bytes are not 1 to 32 bytes of hexadecimal pairs";
        return false;
    }
    out.leadSize = static_cast<std::uint32_t>(lead.size() / 2);
    for (std::size_t i = 0; i < out.leadSize; ++i) {
        const char a = lead[2 * i], b = lead[2 * i + 1];
        // A wildcard byte keeps the values of a new Definition. Matching compares (byte & mask)
        // with the lead, so both must be zero here. "55..8B" fixes bytes 0 and 2 and leaves byte 1
        // open; half a wildcard such as ".5" fails the digit test below.
        if (a == '.' && b == '.')
            continue;
        const int hi = HexDigitValue(a), lo = HexDigitValue(b);
        if (hi < 0 || lo < 0) {
            error = "leading bytes are not 1 to 32 bytes of hexadecimal pairs";
            return false;
        }
        out.lead[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        out.mask[i] = 0xFF;
    }
    std::uint64_t size = 0, crc = 0;
    if (!ParseHex(fields[1], size) || size == 0 || size > kMaxFunctionSize) {
        error = "size is not a hexadecimal number from 1 to " + std::to_string(kMaxFunctionSize);
        return false;
    }
    // A function of 5 bytes must show all 5, one of 300 bytes exactly the first 32. So a size
    // equal to the lead size means that the lead covers the whole function and no rest is left for
    // the checksum.
    if (out.leadSize != std::min<std::uint64_t>(size, kLeadSize)) {
        error = "leading bytes do not cover the first " + std::to_string(std::min<std::uint64_t>(size, kLeadSize)) +
                " bytes";
        return false;
    }
    // Exactly eight digits, so that the value fits the 32 bits it is cast to below.
    if (fields[2].size() != 8 || !ParseHex(fields[2], crc)) {
        error = "checksum is not 8 hexadecimal digits";
        return false;
    }
    out.size = static_cast<std::uint32_t>(size);
    out.crc = static_cast<std::uint32_t>(crc);
    // Names and canonicals grow in step: entry i of one belongs to entry i of the other, as Store
    // expects. A field is not empty, so success means at least one name, and Match can take
    // names.front() unchecked.
    for (std::string_view names = fields[3]; !names.empty();) {
        const std::size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        if (name.empty()) {
            error = "empty function name";
            return false;
        }
        out.names.emplace_back(name);
        out.canonicals.push_back(CanonicalName(name, true, x86));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    for (std::size_t i = 4; i < fields.size(); ++i) {
        Reference reference;
        if (!ParseReference(fields[i], out.size, x86, reference, error))
            return false;
        out.references.push_back(std::move(reference));
    }
    // Must come last: the key is made from the size, the lead size and the complete list of
    // references.
    out.restKey = RestKey(out);
    return true;
}

// The name without its leading underscores: "_strdup" and "strdup" both give "strdup", and a name
// of underscores alone gives an empty view.
std::string_view Unprefixed(std::string_view name)
{
    const std::size_t at = name.find_first_not_of('_');
    return at == std::string_view::npos ? std::string_view() : name.substr(at);
}

// Loads at most 8 bytes and leaves the missing ones zero. On a little-endian machine the first
// byte lands in the lowest bits, the order LeadKey builds by shifting: 55 8B EC gives 0xEC8B55.
std::uint64_t Load64(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, std::min<std::size_t>(n, 8));
    return v;
}

// Packs the first 8 lead bytes and their mask into integers, byte i at bit 8 * i, for the lookup
// in Candidates. "558B.." gives key 0x8B55 and mask 0xFFFF; bytes past a shorter lead have a zero
// mask and so match anything.
std::uint64_t LeadKey(const Definition& d, std::uint64_t& mask)
{
    std::uint64_t key = 0;
    mask = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(d.leadSize, 8); ++i) {
        key |= std::uint64_t{d.lead[i]} << (8 * i);
        mask |= std::uint64_t{d.mask[i]} << (8 * i);
    }
    return key & mask;
}

} // namespace

// ---- signature files ---------------------------------------------------------

std::shared_ptr<SignatureSet> SignatureSet::Parse(std::string_view text, std::vector<std::string>& problems)
{
    auto set = std::make_shared<SignatureSet>();
    // A definition a line at most: room for the lines of a file of the usual
    // size, so that the definitions are not moved as the list grows.
    constexpr std::size_t kReservedDefinitions = 1 << 15;
    // The added one is for a last line without a line feed. The cap bounds only the room taken in
    // advance; the list can still grow past it.
    set->m_definitions.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                              kReservedDefinitions));
    bool format = false;
    std::size_t number = 0;
    auto problem = [&](const std::string& what) { problems.push_back("line " + std::to_string(number) + ": " + what); };
    std::vector<std::string_view> fields;
    // A line that is too long or a bad definition is reported and skipped, while a bad, missing or
    // late header gives null: the canonical names of the definitions depend on the architecture,
    // so it must be known before the first of them.
    while (!text.empty()) {
        ++number;
        const std::string_view line = NextLine(text);
        if (line.size() > kMaxLineLength) {
            problem("line too long");
            continue;
        }
        Fields(line, fields);
        if (fields.empty() || fields[0][0] == '#')
            continue;
        std::string error;
        // The first field decides what a line is. "format", "arch" and "lib" each contain a letter
        // that is no hexadecimal digit, so none of them can be taken for leading bytes.
        if (HeaderLine(fields, format, set->m_architecture, error)) {
            if (!error.empty()) {
                problem(error);
                return nullptr;
            }
        } else if (!format || !set->m_architecture) {
            problem("the \"format libsig 1\" and \"arch\" lines must come first");
            return nullptr;
        } else if (fields[0] == "lib") {
            // The rest of the line is taken as one piece rather than by fields, so a library name
            // may contain blanks: "lib  my lib.a" gives "my lib.a". It applies to the definitions
            // that follow, up to the next such line.
            set->m_libraries.emplace_back(line.substr(line.find("lib") + 3));
            auto& name = set->m_libraries.back();
            name.erase(0, name.find_first_not_of(" \t"));
        } else {
            Definition definition;
            if (!ParseDefinition(fields, set->m_architecture == ARCH_X86, definition, error)) {
                problem(error);
                continue;
            }
            // Definitions ahead of the first "lib" line belong to a library with an empty name, so
            // the index stored below refers to an existing entry.
            if (set->m_libraries.empty())
                set->m_libraries.emplace_back();
            definition.library = static_cast<std::uint32_t>(set->m_libraries.size() - 1);
            set->m_definitions.push_back(std::move(definition));
        }
    }
    // Reached without both headers when the text has no other usable line, for example when it is
    // empty or holds only remarks: a definition would have ended the loop above.
    if (!format || !set->m_architecture) {
        problems.push_back("not a library signature file: no \"format libsig 1\" and \"arch\" lines");
        return nullptr;
    }
    return set;
}

// ---- the cache of parsed files ----------------------------------------------------

namespace {

// Names the records' layout: another layout is another key.
constexpr std::string_view kCacheKind = "libsig-set";
// Part of the key made by ContentKey. It has to change with the order or meaning of what Store
// writes, and also with the rules of CanonicalName, because canonical names are stored and would
// otherwise be restored in their old form.
constexpr std::string_view kCacheLayout = "libsig 1, records 2";
// A cache file is a few times its signature file at most.
constexpr std::size_t kMaxCacheFile = std::size_t{256} << 20;

// Throws rather than returns, so that a fault at any depth of Restore ends up in ReadCached, which
// treats the file as if it were absent.
void Check(bool sound, const char* what)
{
    if (!sound)
        throw CacheDamaged(std::string("signature cache: ") + what);
}

// A name and its canonical form, which is mostly the name itself.
void StoreName(CacheWriter& out, const std::string& name, const std::string& canonical)
{
    out.Text(name);
    out.U8(canonical == name ? 1 : 0);
    if (canonical != name)
        out.Text(canonical);
}

// The counterpart of StoreName: flag 1 means that no second text follows and the canonical form is
// a copy of the name.
void RestoreName(CacheReader& in, std::string& name, std::string& canonical)
{
    name = in.Text();
    const std::uint8_t same = in.U8();
    Check(same <= 1, "name");
    canonical = same ? name : in.Text();
}

} // namespace

// The records carry no field tags, so Restore must read exactly this order and these widths;
// change the two together. The rest key is not written, since Restore computes it from the size
// and the references.
void SignatureSet::Store(CacheWriter& out) const
{
    out.U32(static_cast<std::uint32_t>(m_architecture));
    out.U64(m_libraries.size());
    for (const std::string& library : m_libraries)
        out.Text(library);
    out.U64(m_definitions.size());
    for (const Definition& d : m_definitions) {
        // Bytes and mask go out as one text of twice the lead size, 64 characters for a full lead.
        // Restore halves its length to get the lead size back.
        std::string lead(reinterpret_cast<const char*>(d.lead.data()), d.leadSize);
        lead.append(reinterpret_cast<const char*>(d.mask.data()), d.leadSize);
        out.Text(lead);
        out.U32(d.size);
        out.U32(d.crc);
        out.U32(d.library);
        out.U64(d.names.size());
        for (std::size_t i = 0; i < d.names.size(); ++i)
            StoreName(out, d.names[i], d.canonicals[i]);
        out.U64(d.references.size());
        for (const Reference& r : d.references) {
            out.U32(r.offset);
            out.U8(static_cast<std::uint8_t>(r.kind));
            out.U8(r.width);
            // The signed value travels bit for bit: -4 is written as 0xFFFFFFFFFFFFFFFC and cast
            // back when read.
            out.U64(static_cast<std::uint64_t>(r.correction));
            out.U8(r.indirect ? 1 : 0);
            StoreName(out, r.name, r.canonical);
        }
    }
}

// Rebuilds a set without parsing, checking again the ranges that matching takes for granted, such
// as field offsets, widths and the presence of a name. Damage leaves as CacheDamaged, and the
// partly built set is dropped.
std::shared_ptr<SignatureSet> SignatureSet::Restore(CacheReader& in)
{
    auto set = std::make_shared<SignatureSet>();
    set->m_architecture = static_cast<int>(in.U32());
    Check(set->m_architecture == ARCH_X86 || set->m_architecture == ARCH_AMD64, "unknown architecture");
    const std::size_t libraries = in.Count(8);
    set->m_libraries.reserve(libraries);
    for (std::size_t i = 0; i < libraries; ++i)
        set->m_libraries.push_back(in.Text());
    const std::size_t definitions = in.Count(48);
    set->m_definitions.resize(definitions);
    for (Definition& d : set->m_definitions) {
        const std::string_view lead = in.TextView(); // the bytes, then their mask
        Check(lead.size() >= 2 && lead.size() <= 2 * kLeadSize && lead.size() % 2 == 0, "leading bytes");
        d.leadSize = static_cast<std::uint32_t>(lead.size() / 2);
        std::memcpy(d.lead.data(), lead.data(), d.leadSize);
        std::memcpy(d.mask.data(), lead.data() + d.leadSize, d.leadSize);
        d.size = in.U32();
        // The same rule as in ParseDefinition. Candidates reads the lead and the rest by these two
        // sizes without testing them against each other.
        Check(d.size >= 1 && d.size <= kMaxFunctionSize && d.leadSize == std::min<std::uint32_t>(d.size, kLeadSize),
              "size");
        d.crc = in.U32();
        d.library = in.U32();
        Check(d.library < set->m_libraries.size(), "library");
        const std::size_t names = in.Count(10);
        // Match reads the first name of a definition without asking whether there is one.
        Check(names >= 1, "names");
        d.names.reserve(names);
        d.canonicals.reserve(names);
        for (std::size_t i = 0; i < names; ++i) {
            d.names.emplace_back();
            d.canonicals.emplace_back();
            RestoreName(in, d.names.back(), d.canonicals.back());
            Check(!d.names.back().empty(), "names");
        }
        const std::size_t references = in.Count(24);
        d.references.resize(references);
        for (Reference& r : d.references) {
            r.offset = in.U32();
            const char kind = static_cast<char>(in.U8());
            Check(std::string_view("RANS").find(kind) != std::string_view::npos, "reference kind");
            r.kind = static_cast<Reference::Kind>(kind);
            r.width = in.U8();
            Check(r.width == 1 || r.width == 2 || r.width == 4 || r.width == 8, "reference width");
            // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with
            // width 4 gives 0x100000003 and is refused. Candidates blanks the bytes of these
            // fields in a buffer sized by the function.
            Check(std::uint64_t{r.offset} + r.width <= d.size, "reference offset");
            r.correction = static_cast<std::int64_t>(in.U64());
            const std::uint8_t indirect = in.U8();
            Check(indirect <= 1, "reference");
            r.indirect = indirect == 1;
            RestoreName(in, r.name, r.canonical);
        }
        // Needs the size, the lead size and all the references, so it follows the loop.
        d.restKey = RestKey(d);
    }
    return set;
}

// The name depends on the path of the signature file and not on its content, so a changed
// signature file maps to the same cache file. Whether the content still fits is decided by the key
// handed to ReadCacheFile.
std::filesystem::path SignatureSet::CacheFileOf(const std::filesystem::path& source,
                                                const std::filesystem::path& cacheFolder, std::string_view extension)
{
    return cacheFolder / ("libsig-" + CacheKey().Add(source.string()).Finish().substr(0, 24) + std::string(extension));
}

// Covers the whole text and the record layout, so a change to either gives a cache file another
// key.
std::string SignatureSet::ContentKey(std::string_view text)
{
    return CacheKey().Add(kCacheLayout).Add(text).Finish();
}

// Has three results: nullopt when there is no usable cache file, a null set when the text was
// parsed earlier and refused, and otherwise the set. Callers must tell the first two apart, since
// only the first calls for parsing.
std::optional<std::shared_ptr<SignatureSet>> SignatureSet::ReadCached(const std::filesystem::path& source,
                                                                      const std::filesystem::path& cacheFolder,
                                                                      std::string_view key,
                                                                      std::vector<std::string>& problems)
{
    const auto payload = ReadCacheFile(CacheFileOf(source, cacheFolder, ".bin"), kCacheKind, key, kMaxCacheFile);
    if (!payload)
        return std::nullopt;
    try {
        CacheReader in(*payload);
        // The messages are held here and passed on only once the whole file has been read.
        // Otherwise a file damaged further on would leave messages behind, and parsing again would
        // report them twice.
        std::vector<std::string> read(in.Count(8));
        for (std::string& problem : read)
            problem = in.Text();
        const std::uint8_t hasSet = in.U8();
        Check(hasSet <= 1, "set");
        auto set = hasSet ? Restore(in) : nullptr;
        Check(in.AtEnd(), "records after the set");
        problems.insert(problems.end(), read.begin(), read.end());
        return set;
    } catch (const CacheDamaged&) {
        return std::nullopt;
    }
}

// Uses the cached result when its key fits the text, else parses and writes the result. Refused
// texts are cached as well, as flag 0 with their messages, so an unchanged bad file gives the same
// report without being parsed. An empty cache folder means no caching.
std::shared_ptr<SignatureSet> SignatureSet::ParseCached(std::string_view text, const std::filesystem::path& source,
                                                        const std::filesystem::path& cacheFolder,
                                                        std::vector<std::string>& problems)
{
    if (cacheFolder.empty())
        return Parse(text, problems);
    const std::string key = ContentKey(text);
    // A damaged file is parsed again below, and written again.
    if (auto cached = ReadCached(source, cacheFolder, key, problems))
        return std::move(*cached);
    // Kept apart from `problems`, which may already hold messages about other files: only those of
    // this text belong in its cache file.
    std::vector<std::string> found;
    auto set = Parse(text, found);
    CacheWriter out;
    out.U64(found.size());
    for (const std::string& problem : found)
        out.Text(problem);
    out.U8(set ? 1 : 0);
    if (set)
        set->Store(out);
    WriteCacheFile(CacheFileOf(source, cacheFolder, ".bin"), kCacheKind, key, out.Data());
    problems.insert(problems.end(), found.begin(), found.end());
    return set;
}

// Finds the architecture without building definitions. It walks the whole text instead of stopping
// after the headers, because a later "format" or "arch" line can still refuse the file or change
// the architecture.
int SignatureSet::HeaderArchitecture(std::string_view text)
{
    bool format = false;
    int architecture = 0;
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::string_view line = NextLine(text);
        if (line.size() > kMaxLineLength)
            return 0;
        // Only a line whose first field starts so can be a header line: the
        // others (nearly all) need not be cut into fields.
        const char mark = FirstMark(line);
        if (mark == '\0' || mark == '#')
            continue;
        // Leading bytes can start with 'f' or 'a' too, as in "a1b2", so those lines go on to
        // HeaderLine, which compares the whole field. A line with any other mark ends the search
        // if the headers have not both been seen.
        if (mark != 'f' && mark != 'a') {
            if (!format || !architecture)
                return 0;
            continue;
        }
        Fields(line, fields);
        std::string error;
        if (HeaderLine(fields, format, architecture, error)) {
            if (!error.empty())
                return 0;
        } else if (!format || !architecture) {
            return 0;
        }
    }
    return format ? architecture : 0;
}

// Brings names to one form so that references, definitions and the program's names can be compared
// as plain strings. For decorated x86 names, "__imp__Sleep@4" becomes "_Sleep@4", then "Sleep@4",
// then "Sleep". On other architectures only "__imp_" is removed, and an undecorated name stays as
// it is.
std::string CanonicalName(std::string_view name, bool decorated, bool x86)
{
    if (decorated && name.substr(0, 6) == "__imp_")
        name.remove_prefix(6);
    if (decorated && x86) {
        // Only one character goes, so "__foo" becomes "_foo" and stays distinct from "foo".
        if (!name.empty() && (name[0] == '_' || name[0] == '@'))
            name.remove_prefix(1);
        const std::size_t at = name.rfind('@');
        // The last '@' starts a suffix only if digits alone follow it and something stands before
        // it: "f@12" becomes "f", while "f@x" is kept whole.
        if (at != std::string_view::npos && at > 0 && at + 1 < name.size() &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at) + 1, name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            name = name.substr(0, at);
    }
    return std::string(name);
}

// ---- the program ---------------------------------------------------------------

Program::Program(const File& file, const MappingAnnotation& mapping, bool is64, std::uint64_t imageBaseDelta)
    : m_file(file), m_mapping(mapping), m_is64(is64), m_delta(imageBaseDelta)
{
}

// Gives the bytes at an address that are present in the file, at most `limit` of them. The span
// can be shorter, so callers check its size: with 40 bytes left in the region, a limit of 100
// gives 40. It is empty outside the regions and where the file holds nothing.
std::span<const std::uint8_t> Program::Bytes(Address ea, std::uint64_t limit) const
{
    const Region* region = m_mapping.GetRegion(ea);
    if (!region)
        return {};
    const std::uint64_t offset = region->Ea2Off(ea);
    const auto [first, last] = region->GetFileInterval();
    if (offset == kNoAddress || offset < first || offset >= last)
        return {};
    // The third value is zero when the file ends at or before the offset; a plain subtraction
    // would wrap to a huge count. The difference last - offset is positive after the test above.
    const std::uint64_t n = std::min({limit, last - offset, m_file.GetSize() > offset ? m_file.GetSize() - offset : 0});
    const std::uint8_t* p = n ? m_file.Read(offset, n) : nullptr;
    if (!p)
        return {};
    return {p, static_cast<std::size_t>(n)};
}

// An address may have several names, and a reference can be confirmed by any one of them. A
// repeated name is added once.
void Program::AddName(Address ea, std::string canonical)
{
    auto& names = m_names[ea];
    if (std::find(names.begin(), names.end(), canonical) == names.end())
        names.push_back(std::move(canonical));
}

// emplace keeps the entry that is there, so the first name given for a slot stays.
void Program::AddImport(Address slot, std::string canonical)
{
    m_imports.emplace(slot, std::move(canonical));
}

// Adds to both lists without clearing them. Match lets `names` confirm or refute a reference, but
// lets `weak` only confirm.
void Program::NamesAt(Address ea, std::vector<std::string>& names, std::vector<std::string>& weak) const
{
    std::vector<std::string> imports, ignored;
    // The name of the import slot at an address, or null; the address's
    // own names go to `own`.
    auto importAt = [&](Address at, std::vector<std::string>& own) -> std::string* {
        // The pointer returned leads into `imports`, which the next call clears, so each caller
        // moves the name out at once.
        imports.clear();
        if (auto it = m_imports.find(at); it != m_imports.end())
            imports.push_back(it->second);
        if (m_lookup)
            m_lookup(at, own, imports);
        return imports.empty() ? nullptr : &imports.front();
    };
    if (auto it = m_names.find(ea); it != m_names.end())
        names.insert(names.end(), it->second.begin(), it->second.end());
    if (std::string* import = importAt(ea, names))
        names.push_back(std::move(*import));
    // A jump through an import slot stands for the import.
    const auto jump = Bytes(ea, 6);
    // FF 25 is an indirect jump with a 32-bit field, six bytes in all. With neither a lookup nor
    // known imports the slot could not be named, so the work is skipped.
    if (jump.size() == 6 && jump[0] == 0xFF && jump[1] == 0x25 && (m_lookup || !m_imports.empty())) {
        std::int32_t field;
        std::memcpy(&field, jump.data() + 2, 4);
        Address slot;
        if (m_is64) {
            const Address va = m_mapping.Ea2Va(ea);
            // In 64-bit code the field counts from the end of the instruction: a jump at 0x1000
            // with field 0x20 uses the slot at 0x1000 + 6 + 0x20 = 0x1026.
            slot = va == kNoAddress ? kNoAddress : m_mapping.Va2Ea(va + 6 + static_cast<std::int64_t>(field));
        } else {
            // In 32-bit code the field is the slot's address as linked, so the image base delta is
            // added. The unsigned cast prevents sign extension, and the mask keeps the sum in 32
            // bits.
            slot = m_mapping.Va2Ea((static_cast<std::uint32_t>(field) + m_delta) & 0xFFFFFFFFull);
        }
        // The slot's own names are dropped, since they name the slot and not the function that
        // jumps through it.
        if (std::string* import = importAt(slot, ignored))
            weak.push_back(std::move(*import));
    }
}

// Works out where the field of a reference leads in this program, assuming that the definition
// starts at `start`. kNoAddress means that it cannot be told, which Match counts neither for nor
// against the definition.
Address Program::Target(Address start, const Reference& reference) const
{
    if (reference.kind == Reference::OTHER)
        return kNoAddress;
    const Address at = start + reference.offset;
    const auto field = Bytes(at, reference.width);
    if (field.size() != reference.width)
        return kNoAddress;
    const std::uint64_t raw = Load64(field.data(), field.size());
    const std::uint64_t wrap = m_is64 ? ~0ull : 0xFFFFFFFFull;
    Address target = kNoAddress;
    switch (reference.kind) {
    case Reference::RELATIVE: {
        const unsigned bits = 8u * reference.width;
        // Shifting up and back down extends the sign: a one-byte field FE is moved up by 56 bits
        // and comes back as -2.
        const std::int64_t value =
            bits == 64 ? static_cast<std::int64_t>(raw)
                       : static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
        const Address va = m_mapping.Ea2Va(at);
        // Distances count from the end of the field, then the correction is added. A 4-byte field
        // at 0x1001 holding 0x20, with correction 0, leads to 0x1001 + 4 + 0x20 = 0x1025.
        if (va != kNoAddress)
            target = m_mapping.Va2Ea((va + reference.width + value + reference.correction) & wrap);
        break;
    }
    case Reference::ABSOLUTE:
        target = m_mapping.Va2Ea((raw + reference.correction + m_delta) & wrap);
        break;
    case Reference::IMAGE_RELATIVE: {
        // No delta here, as the value is relative to the image base. A sum below zero wraps to a
        // huge number and fails the range test: 0x10 with correction -0x20 leaves the target
        // unset.
        const std::uint64_t rva = raw + reference.correction;
        if (rva <= 0xFFFFFFFFull)
            target = m_mapping.Rva2Ea(static_cast<std::uint32_t>(rva));
        break;
    }
    default:
        break;
    }
    if (!reference.indirect || target == kNoAddress)
        return target;
    // The cell holds an address as linked.
    const auto cell = Bytes(target, m_is64 ? 8 : 4);
    if (cell.size() != (m_is64 ? 8u : 4u))
        return kNoAddress;
    return m_mapping.Va2Ea((Load64(cell.data(), cell.size()) + m_delta) & wrap);
}

// ---- matching ----------------------------------------------------------------------

Matcher::Matcher(std::vector<std::shared_ptr<const SignatureSet>> sets) : m_sets(std::move(sets))
{
    // Definitions are grouped by the mask of their first 8 bytes, and within a group hashed by
    // those bytes. A place in the program then costs one lookup for each distinct mask instead of
    // a comparison with each definition.
    std::unordered_map<std::uint64_t, std::size_t> groupOfMask;
    for (const auto& set : m_sets) {
        for (const Definition& d : set->GetDefinitions()) {
            const auto index = static_cast<std::uint32_t>(m_entries.size());
            // The entries point into the sets, which m_sets keeps alive; a set's list of
            // definitions must not change while the matcher is in use.
            m_entries.push_back({&d, set.get()});
            // The longest definition bounds how many bytes Match asks for at each start.
            m_longest = std::max(m_longest, d.size);
            std::uint64_t mask = 0;
            const std::uint64_t key = LeadKey(d, mask);
            // emplace leaves an existing mask alone, so `it` gives the group's index whether it is
            // new or old.
            auto [it, added] = groupOfMask.emplace(mask, m_groups.size());
            if (added)
                m_groups.push_back({mask, {}});
            m_groups[it->second].entries[key].push_back(index);
        }
    }
}

// Appends the entries whose bytes fit this place, without clearing `out`, which Match uses as one
// pool for all starts. The tests run from cheap to costly: hashed first bytes, size, rest of the
// lead, then the checksum.
void Matcher::Candidates(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out,
                         std::vector<std::uint8_t>& scratch) const
{
    if (bytes.empty())
        return;
    const std::uint64_t first = Load64(bytes.data(), bytes.size());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> checksums; // rest key, CRC of this place
    for (const Group& group : m_groups) {
        auto it = group.entries.find(first & group.mask);
        if (it == group.entries.end())
            continue;
        for (std::uint32_t index : it->second) {
            const Definition& d = *m_entries[index].definition;
            // Must precede the comparisons below, which read up to d.size bytes without further
            // tests. It also drops longer definitions that met the zero fill of a short span.
            if (bytes.size() < d.size)
                continue;
            bool same = true;
            // Bytes 0 to 7 were already compared through the group's key.
            for (std::uint32_t i = 8; i < d.leadSize && same; ++i)
                same = (bytes[i] & d.mask[i]) == d.lead[i];
            if (!same)
                continue;
            if (d.size > d.leadSize) {
                // One checksum serves all definitions with the same rest key at this place,
                // however many share the leading bytes.
                auto known = std::find_if(checksums.begin(), checksums.end(),
                                          [&](const auto& c) { return c.first == d.restKey; });
                if (known == checksums.end()) {
                    scratch.assign(bytes.begin() + d.leadSize, bytes.begin() + d.size);
                    for (const Reference& r : d.references) {
                        // Patched fields hold values that differ from program to program, so they
                        // count as zero. Only the part past the lead is in the buffer: with a
                        // 32-byte lead, a 4-byte field at 30 blanks scratch[0] and scratch[1].
                        for (std::uint32_t b = std::max(r.offset, d.leadSize); b < r.offset + r.width; ++b)
                            scratch[b - d.leadSize] = 0;
                    }
                    checksums.emplace_back(
                        d.restKey, static_cast<std::uint32_t>(crc32(0, scratch.data(), static_cast<uInt>(scratch.size()))));
                    // Adding may have moved the vector's elements, so the iterator is taken anew.
                    known = checksums.end() - 1;
                }
                if (known->second != d.crc)
                    continue;
            }
            out.push_back(index);
        }
    }
}

// Collects the definitions whose bytes fit each start, settles on names in rounds using the
// references, and drops results that lie inside an earlier one. The result is in address order
// without overlaps. `statistics` may be null.
std::vector<Recognised> Matcher::Match(const Program& program, const std::vector<Address>& starts,
                                       std::uint64_t minNoReferenceSize, MatchStatistics* statistics) const
{
    MatchStatistics stats;
    stats.starts = starts.size();

    // The definitions whose bytes fit each start.
    struct Pending {
        Address start;
        std::uint32_t first, count; // range of `pool`
    };
    std::vector<Pending> pending;
    std::vector<std::uint32_t> pool;
    std::vector<std::uint8_t> scratch;
    for (Address start : starts) {
        // All starts share one pool, and each remembers its range by index, which stays valid
        // while the pool grows. Starts without a fitting definition are left out.
        const std::size_t before = pool.size();
        Candidates(program.Bytes(start, m_longest), pool, scratch);
        if (pool.size() > before)
            pending.push_back({start, static_cast<std::uint32_t>(before), static_cast<std::uint32_t>(pool.size() - before)});
    }
    stats.candidates = pending.size();

    // Names given by this matching, in the canonical forms references use.
    std::unordered_map<Address, std::vector<std::string>> given;
    std::vector<std::string> names, weak;
    // How many references of a definition at a start find their name at
    // their target; -1 when one finds another name there. A name that
    // differs only in leading underscores (another name of the same import,
    // as "_strdup" for "strdup") neither confirms nor refutes, nor does a
    // jump through an import slot that the reference does not name.
    auto confirmations = [&](Address start, const Definition& d) {
        int confirmed = 0;
        for (const Reference& r : d.references) {
            if (r.name.empty())
                continue;
            const Address target = program.Target(start, r);
            if (target == kNoAddress)
                continue;
            names.clear();
            weak.clear();
            program.NamesAt(target, names, weak);
            // Names from earlier rounds join the strong names, so they can refute a reference as
            // well as confirm it.
            if (auto it = given.find(target); it != given.end())
                names.insert(names.end(), it->second.begin(), it->second.end());
            const auto same = [&](std::string_view n) { return n == r.canonical; };
            if (std::any_of(names.begin(), names.end(), same) || std::any_of(weak.begin(), weak.end(), same)) {
                ++confirmed;
                continue;
            }
            const auto alike = [&](std::string_view n) { return Unprefixed(n) == Unprefixed(r.canonical); };
            // For a reference to "malloc", a target named "free" rules the definition out,
            // whatever was confirmed before; "_malloc" or no name at all leaves the count as it
            // is.
            if (!names.empty() && !std::any_of(names.begin(), names.end(), alike))
                return -1;
        }
        return confirmed;
    };

    // Rounds: a name given in one round can confirm (or refute) the
    // references of the next, so small functions that call recognised
    // ones are named after them.
    enum Outcome : char { NAMED, REFUTED, TOO_SMALL, AMBIGUOUS };
    std::vector<Outcome> outcome(pending.size(), REFUTED);
    std::vector<char> done(pending.size(), 0);
    std::vector<std::pair<std::size_t, std::uint32_t>> chosen; // pending index, entry
    std::vector<int> scores;
    std::vector<Recognised> found;
    // Names take effect only after a round's loop, so the order of the starts does not influence a
    // round. With a minimum of 8, a 6-byte function that calls a 40-byte one is too small in the
    // first round; once the callee is named, the second round confirms it. Eight rounds limit how
    // long such chains may be.
    for (int round = 0; round < 8; ++round) {
        chosen.clear();
        for (std::size_t p = 0; p < pending.size(); ++p) {
            if (done[p])
                continue;
            const Pending& item = pending[p];
            int best = -1;
            bool small = false;
            scores.assign(item.count, -1);
            for (std::uint32_t k = 0; k < item.count; ++k) {
                const Definition& d = *m_entries[pool[item.first + k]].definition;
                const int c = confirmations(item.start, d);
                // A small definition without confirmation keeps score -1 and cannot be picked,
                // while a larger one scores 0. Once a reference is confirmed, the size no longer
                // matters.
                if (c == 0 && d.size < minNoReferenceSize)
                    small = true;
                else if (c >= 0)
                    best = std::max(best, scores[k] = c);
            }
            if (best < 0) {
                outcome[p] = small ? TOO_SMALL : REFUTED;
                continue;
            }
            // The best confirmed definitions must agree on the name.
            std::uint32_t pick = ~0u;
            // Only the top scores compete: of scores 2, 2 and 1 the first two are compared. If
            // their first names agree, as for the same function in two libraries, the earlier
            // entry is taken.
            outcome[p] = NAMED;
            for (std::uint32_t k = 0; k < item.count && outcome[p] == NAMED; ++k) {
                const std::uint32_t entry = pool[item.first + k];
                if (scores[k] != best)
                    continue;
                if (pick == ~0u)
                    pick = entry;
                else if (m_entries[pick].definition->names.front() != m_entries[entry].definition->names.front())
                    outcome[p] = AMBIGUOUS;
            }
            if (outcome[p] == NAMED)
                chosen.emplace_back(p, pick);
        }
        if (chosen.empty())
            break;
        // Applied after all starts were judged. All the names of the definition are recorded, so a
        // reference by any of its aliases finds a match in the next round.
        for (const auto& [p, entry] : chosen) {
            done[p] = 1;
            const Entry& e = m_entries[entry];
            auto& list = given[pending[p].start];
            list.insert(list.end(), e.definition->canonicals.begin(), e.definition->canonicals.end());
            found.push_back({pending[p].start, e.definition, e.set, false});
        }
    }
    // The outcome is that of the last round that looked at the start, so one that was too small at
    // first and named later is not counted.
    for (std::size_t p = 0; p < pending.size(); ++p) {
        if (!done[p] && outcome[p] == TOO_SMALL)
            ++stats.tooSmall;
        else if (!done[p] && outcome[p] == AMBIGUOUS)
            ++stats.ambiguous;
    }

    // A start inside a function recognised before it is not a function of
    // its own.
    std::sort(found.begin(), found.end(), [](const Recognised& a, const Recognised& b) { return a.start < b.start; });
    std::vector<Recognised> kept;
    Address end = 0;
    // In address order, comparing with the end of the last one kept is enough. After a function at
    // 0x1000 of size 0x40, a start at 0x1020 is dropped and one at 0x1040 kept; a start listed
    // twice goes the same way.
    for (Recognised& r : found) {
        if (r.start < end)
            continue;
        // Counted again because a function named early without confirmation may have references to
        // functions named in later rounds.
        r.confirmed = confirmations(r.start, *r.definition) > 0;
        end = r.start + r.definition->size;
        kept.push_back(r);
    }
    if (statistics)
        *statistics = stats;
    return kept;
}

} // namespace zefra::flirt
