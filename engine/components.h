// The component types of an analysis that later analyses fill. Each exists
// with its tag and answers from empty content until its computation is
// written; a component of a kind that cannot be computed yet refuses to
// compute (the run logs the failure) rather than pretending it found nothing.
#pragma once

#include "engine/annotation.h"
#include "engine/assembly.h"
#include "engine/cfg.h"
#include "engine/constants.h"
#include "engine/debuginfo.h"
#include "engine/decompiler.h"
#include "engine/search.h"
#include "engine/structaccess.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zefra {

class File;
class FileType;
class MappingAnnotation;

// Compute of a component whose analysis does not exist yet.
[[noreturn]] void ThrowNotAvailable(Tag tag);

#define ZEFRA_NOT_COMPUTED(Deps)                                               \
public:                                                                        \
    void Compute(::zefra::ComputeContext&) override { ::zefra::ThrowNotAvailable(tag); } \
    std::vector<::zefra::Tag> GetDependencies() const override { return Deps; }

// ---- symbols ('SYMS') -------------------------------------------------------

class Symbol : public LocalizedNote, public NamedNote {
public:
    enum Type : std::uint8_t { LABEL, IMPORT, EXPORT, ENTRY_POINT, FUNCTION, VARIABLE, TYPEDEF, INTERNAL };
    Symbol() = default;
    Symbol(Address start, std::uint64_t size, Type type, std::wstring name, std::wstring fullName)
        : LocalizedNote(start, size), m_type(type), m_name(std::move(name)), m_fullName(std::move(fullName)) {}
    std::wstring GetName() const override { return m_name; }
    const std::wstring& GetFullName() const { return m_fullName; }
    Type GetType() const { return m_type; }

    // The address of the table record that defines the symbol (an export
    // address table slot, a symbol-table entry, ...); kNoAddress when the
    // record is not mapped or there is none.
    Address record = kNoAddress;

private:
    Type m_type = LABEL;
    std::wstring m_name;
    std::wstring m_fullName;
};

// The symbols of the file's format (symbols.cpp): entry points, exports,
// imports (at their import slots, and at the call stubs that jump through
// them), symbol tables and debug names, C++ names demangled.
class Symbols : public MultiAnnotation {
    ZEFRA_COMPONENT(Symbols, "SYMS")
public:
    explicit Symbols(Analysis& analysis) : MultiAnnotation(analysis, false) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }
    // Adds a symbol (while computing; tests build sets by hand).
    void Add(const Symbol& symbol);
    // The symbols starting exactly at the address, in stored order.
    std::vector<const Symbol*> GetSymbolsAt(Address a) const;
    // A symbol whose range holds the address, or null.
    const Symbol* GetSymbolContaining(Address a) const;
};

// ---- control flow ('CFG', 'LOOP') and functions ('FUNC'): engine/cfg.h ------

// ---- constants, cross references, strings -------------------------------------

class Constant : public LocalizedNote, public NamedNote, public CategorizedNote {
public:
    Constant() = default;
    Constant(Address start, std::uint64_t size, std::wstring name, std::string family, bool inCode)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::DATA)),
          m_name(std::move(name)), m_family(std::move(family)), m_inCode(inCode) {}
    std::wstring GetName() const override { return m_name; }
    const std::string& GetFamily() const { return m_family; }
    bool IsInCode() const { return m_inCode; }
    // Set for a constant found inside code, as an instruction operand.
    bool GetFlag() const { return m_inCode; }

private:
    std::wstring m_name;
    std::string m_family;
    bool m_inCode = false;
};

// The known constants found in the file's mapped bytes (constants.cpp); the
// scanner that found them answers for single numbers too.
class Constants : public MapAnnotation<Constant> {
    ZEFRA_COMPONENT(Constants, "CONS")
public:
    explicit Constants(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP")}; }
    // Null until computed.
    const std::shared_ptr<const SigScanner>& GetScanner() const { return m_scanner; }
    // Places a constant; refused (false) when it overlaps another one.
    bool Add(const Constant& constant);

private:
    std::shared_ptr<const SigScanner> m_scanner;
};

// Who refers to each address (xrefs.cpp): one element per referenced
// address, its references by kind (0 code, 1 data, 2 symbol, 3 structure)
// and then by referring address.
class CrossReference : public MapAnnotation<References> {
    ZEFRA_COMPONENT(CrossReference, "XREF")
public:
    explicit CrossReference(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("MAPP"), MakeTag("CFG"), MakeTag("SYMS"), MakeTag("FSTC")};
    }
};

class String : public LocalizedNote, public NamedNote {
public:
    enum Kind : std::uint8_t { SCAN = 0, METADATA = 1, USER = 2, DYNAMIC = 3 };
    enum Codec : std::uint8_t { ASCII = 0, UTF16 = 1, UTF8 = 2, NONE = 3 };
    String() = default;
    String(Address start, std::uint64_t size, std::uint8_t kind, std::uint8_t codec, std::wstring text)
        : LocalizedNote(start, size), m_kind(kind), m_codec(codec), m_text(std::move(text)) {}
    std::wstring GetName() const override { return m_text; }
    std::uint8_t GetKind() const { return m_kind; }
    std::uint8_t GetSubKind() const { return m_codec; }
    const std::optional<std::string>& GetTag() const { return m_tag; }
    void SetTag(std::string tag) { m_tag = std::move(tag); }
    const std::wstring& GetText() const { return m_text; }
    std::size_t GetCharCount() const { return m_text.size(); }

    std::uint32_t xrefCount = 0;
    std::uint8_t score = 0;
    std::wstring danger;

private:
    std::uint8_t m_kind = SCAN;
    std::uint8_t m_codec = ASCII;
    std::optional<std::string> m_tag;
    std::wstring m_text;
};

// The strings found in the file (strings.cpp): printable runs of at least
// "str_minsize" characters in ASCII, UTF-8 and UTF-16LE.
class Strings : public MultiAnnotation {
    ZEFRA_COMPONENT(Strings, "STR")
public:
    explicit Strings(Analysis& analysis) : MultiAnnotation(analysis, false) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP")}; }
    // Sum of the strings' sizes in bytes.
    std::uint64_t GetTotalSize() const;
    // Every string, highest score first; equal scores in address order.
    const std::vector<std::shared_ptr<const String>>& GetStrings() const { return m_strings; }

private:
    std::vector<std::shared_ptr<const String>> m_strings;
};

// ---- entropy and digests ('ETPY') -----------------------------------------------

// Entropy per block of "etpy_resolution" file bytes and the file's digests
// (entropy.cpp).
class Entropy : public Annotation {
    ZEFRA_COMPONENT(Entropy, "ETPY")
public:
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }

    explicit Entropy(Analysis& analysis) : Annotation(analysis) {}
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }

    // Entropy 0..255 of the file bytes behind the address range [begin, end):
    // the mean of the blocks it covers, weighted by the bytes covered; 0
    // while nothing is computed or when no file byte lies in the range.
    std::uint8_t GetEntropyForRange(Address begin, Address end) const;
    // Bytes per block, and the value of each block in file order.
    std::uint64_t GetResolution() const { return m_resolution; }
    const std::vector<std::uint8_t>& GetValues() const { return m_values; }
    std::string GetCrc32() const { return m_crc32; }
    // Digests as text; empty when not computed.
    std::string GetMd5() const { return m_md5; }
    std::string GetSha1() const { return m_sha1; }
    std::string GetSha256() const { return m_sha256; }
    std::string GetTlsh() const { return m_tlsh; }
    std::string GetImpHash() const { return m_impHash; }
    std::string GetRichHash() const { return m_richHash; }

protected:
    Address m_resolution = 0;
    std::vector<std::uint8_t> m_values; // one per m_resolution bytes
    std::string m_md5, m_sha1, m_sha256, m_tlsh, m_impHash, m_richHash, m_crc32;
    std::shared_ptr<const MappingAnnotation> m_mapping; // of the computing run
};

// ---- anomalies ('ANOM') ---------------------------------------------------------

struct AnomalyRecord {
    int level = 0; // 0 trace, 1 odd, 2 warning, 3 error
    std::wstring name;
    std::wstring category;
    std::wstring description;
    std::wstring script;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> locations;
};

class AnomalyInstance : public LocalizedNote, public CategorizedNote {
public:
    AnomalyInstance() = default;
    AnomalyInstance(Address start, std::uint64_t size, std::shared_ptr<const AnomalyRecord> record)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::ANOMALY)),
          m_record(std::move(record)) {}
    const std::shared_ptr<const AnomalyRecord>& GetRecord() const { return m_record; }

private:
    std::shared_ptr<const AnomalyRecord> m_record;
};

// The anomalies the scanners found (anomalies.h): one record per anomaly,
// one instance per place of it.
class Anomalies : public MultiAnnotation {
    ZEFRA_COMPONENT(Anomalies, "ANOM")
public:
    explicit Anomalies(Analysis& analysis) : MultiAnnotation(analysis, false) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("FSTC")};
    }
    // An anomaly starting exactly at the address, or null.
    const AnomalyInstance* GetAnomalyAt(Address a) const;
    // Every record, in the order the scanners reported them.
    const std::vector<std::shared_ptr<const AnomalyRecord>>& GetRecords() const { return m_records; }
    // Adds a record and one instance per location (used while computing).
    void AddRecord(std::shared_ptr<const AnomalyRecord> record);

private:
    std::vector<std::shared_ptr<const AnomalyRecord>> m_records;
};

// ---- rule matches ('SIGN', 'CAPA') ---------------------------------------------

class ScanRule {
public:
    enum ScanRuleCategory : int { INFO = 1, ODD = 3, SUSPICIOUS = 5, TOOL = 8, MALICIOUS = 10 };
    struct Pattern {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> matches; // file offset, size
    };

    const std::string& GetName() const { return name; }
    bool GetFlag() const { return matched; }
    // The level of a rule tag ("malicious", "tool", ...); INFO for others.
    static ScanRuleCategory Tag2Category(const std::string& tag);

    std::filesystem::path file;
    std::uint64_t line = 0;
    std::string id;
    std::string name;
    std::vector<std::string> tags;
    std::wstring category;
    std::uint16_t reliability = 0;
    std::vector<std::pair<std::string, std::wstring>> metadata;
    ScanRuleCategory level = INFO;
    std::wstring description;
    std::vector<Pattern> patterns;
    bool matched = false;
};

class PatternMatch : public LocalizedNote, public CategorizedNote {
public:
    PatternMatch() = default;
    PatternMatch(Address start, std::uint64_t size, const ScanRule* rule)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::MATCH)), m_rule(rule) {}
    // Valid while the owning Signatures component is held.
    const ScanRule* GetRule() const { return m_rule; }

private:
    const ScanRule* m_rule = nullptr;
};

class Signatures : public MapAnnotation<PatternMatch> {
    ZEFRA_COMPONENT(Signatures, "SIGN")
    ZEFRA_NOT_COMPUTED({})
public:
    explicit Signatures(Analysis& analysis) : MapAnnotation(analysis) {}
    const std::vector<std::shared_ptr<ScanRule>>& GetRules() const { return m_rules; }

private:
    std::vector<std::shared_ptr<ScanRule>> m_rules;
};

namespace capa {
struct RuleAttackTechnique {
    std::string tactic, technique, subTechnique, id, text;
};
struct RuleMbcBehavior {
    std::string objective, behavior, method, id, text;
};
class RuleDefinition {
public:
    std::string GetName() const { return name; }
    std::string GetDescription() const { return description; }
    std::string GetNamespace() const { return nameSpace; }
    std::string GetAuthor() const { return author; }
    std::string GetStaticScope() const { return staticScope; }
    std::filesystem::path GetRuleFilePath() const { return file; }
    const std::vector<RuleAttackTechnique>& GetAttackTechniques() const { return attack; }
    const std::vector<RuleMbcBehavior>& GetMbcBehaviors() const { return mbc; }

    std::string name, description, nameSpace, author, staticScope;
    std::filesystem::path file;
    std::vector<RuleAttackTechnique> attack;
    std::vector<RuleMbcBehavior> mbc;
};
class Statement {
public:
    virtual ~Statement() = default;
    virtual std::string ToString() const = 0;
};
struct StatementResult {
    bool matched = false;
    std::shared_ptr<Statement> statement;
    std::vector<StatementResult> children;
    std::set<std::uint64_t> locations;
};
struct RuleMatch {
    std::uint64_t address = ~std::uint64_t{0};
    StatementResult result;
};
struct RuleEvaluation {
    const RuleDefinition* rule = nullptr;
    std::vector<std::shared_ptr<RuleMatch>> matches;
};
} // namespace capa

class CapaNote : public LocalizedNote, public CategorizedNote {
public:
    CapaNote() = default;
    CapaNote(Address start, std::uint64_t size)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::MATCH)) {}
    std::vector<const capa::RuleEvaluation*> entries;
};

class CapaScan : public MapAnnotation<CapaNote> {
    ZEFRA_COMPONENT(CapaScan, "CAPA")
    ZEFRA_NOT_COMPUTED({MakeTag("FUNC")})
public:
    explicit CapaScan(Analysis& analysis) : MapAnnotation(analysis) {}
    // The matched rules, in order.
    const std::vector<std::shared_ptr<capa::RuleEvaluation>>& GetRules() const { return m_rules; }

private:
    std::vector<std::shared_ptr<capa::RuleEvaluation>> m_rules;
};

// ---- structures ('FSTC') ------------------------------------------------------

// The parsed structures of the file, placed at their analysis addresses (top
// level: they do not overlap). Built from the file type's structures.
class FileStructure : public MapAnnotation<StructAccess> {
    ZEFRA_COMPONENT(FileStructure, "FSTC")
public:
    explicit FileStructure(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }
    bool IsDisplayable() const override { return true; }

    // Places a structure; refused (false) when it overlaps another one.
    bool Add(const StructAccess& structure);
    // The accesses nested at the address: the structure holding it, then each
    // member, element or bit down to the innermost field; empty outside every
    // structure.
    std::vector<StructAccess> FullAccess(Address a) const;
    // The same inside one given structure.
    static std::vector<StructAccess> FullAccess(const StructAccess& top, Address a);
    // "Structure.member.member[index]" of the innermost step of the chain at
    // the step's start; withStructure false leaves the structure's name out.
    std::wstring GetFullPath(const StructAccess& step, bool withStructure) const;
};

// ---- comparison ('DIFF') ------------------------------------------------------

class DiffElement : public LocalizedNote, public CategorizedNote {
public:
    DiffElement() = default;
    DiffElement(Address start, std::uint64_t size, std::uint8_t kind)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::DIFF)), kind(kind) {}
    std::uint8_t kind = 0;
};

class DiffAnnotation : public MapAnnotation<DiffElement> {
    ZEFRA_COMPONENT(DiffAnnotation, "DIFF")
    ZEFRA_NOT_COMPUTED({})
public:
    DiffAnnotation(Analysis& analysis, std::weak_ptr<Analysis> partner = {}, bool enabled = true, int mode = 0,
                   int option1 = 0, int option2 = 0, std::uint64_t window = 0x10000)
        : MapAnnotation(analysis), m_partner(std::move(partner)), m_enabled(enabled), m_mode(mode),
          m_option1(option1), m_option2(option2), m_window(window) {}
    std::shared_ptr<Analysis> GetPartner() const { return m_partner.lock(); }

private:
    std::weak_ptr<Analysis> m_partner;
    bool m_enabled;
    int m_mode;
    int m_option1;
    int m_option2;
    std::uint64_t m_window;
};

// ---- lookups ('INTL', 'TLMX', 'CORP', 'FLRT') ----------------------------------

struct Detection {
    std::string engine;
    std::string name;
    int level = 0;
    static std::string GetLevelName(int level);
};

struct IntelligenceResult {
    std::string provider;
    std::string link;
    std::vector<Detection> detections;
};

class Intelligence : public Annotation {
    ZEFRA_COMPONENT(Intelligence, "INTL")
    ZEFRA_NOT_COMPUTED({MakeTag("ETPY")})
public:
    Intelligence(Analysis& analysis, bool sslVerify = true, int timeoutSeconds = 30)
        : Annotation(analysis), m_sslVerify(sslVerify), m_timeout(timeoutSeconds) {}
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
    const std::vector<IntelligenceResult>& GetResults() const { return m_results; }
    std::size_t GetHitCount() const { return m_results.size(); }

private:
    bool m_sslVerify;
    int m_timeout;
    std::vector<IntelligenceResult> m_results;
};

class TilmarexMatch : public LocalizedNote {
public:
    TilmarexMatch() = default;
    TilmarexMatch(Address start, std::uint64_t size, std::uint8_t level, std::wstring text)
        : LocalizedNote(start, size), m_level(level), m_text(std::move(text)) {}
    std::uint8_t GetLevel() const { return m_level; }
    const std::wstring& GetText() const { return m_text; }
    float GetScore() const { return score; }
    float score = 0;

private:
    std::uint8_t m_level = 0;
    std::wstring m_text;
};

class Tilmarex : public MapAnnotation<TilmarexMatch> {
    ZEFRA_COMPONENT(Tilmarex, "TLMX")
    ZEFRA_NOT_COMPUTED({MakeTag("FUNC")})
public:
    explicit Tilmarex(Analysis& analysis) : MapAnnotation(analysis) {}
    const std::map<std::string, float>& GetFamilies() const { return m_families; }
    static std::string GetTilmarexProviderName() { return "tilmarex"; }
    static std::string GetTilmarexProviderLabel() { return "Tilmarex"; }

protected:
    std::map<std::string, float> m_families;
};

// The form that asked the online service.
class TilmarexOnline : public Tilmarex {
public:
    using Tilmarex::Tilmarex;
    std::string GetTypeName() const override { return "TilmarexOnline"; }
    std::size_t GetHitCount() const { return size(); }
};

struct CorpusHit {
    std::wstring sample;
    Address address = kNoAddress;
    std::wstring text;
};

class CorpusMatches : public Annotation {
    ZEFRA_COMPONENT(CorpusMatches, "CORP")
    ZEFRA_NOT_COMPUTED({MakeTag("FUNC")})
public:
    explicit CorpusMatches(Analysis& analysis) : Annotation(analysis) {}
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
    std::size_t GetHitCount() const { return functions.size() + strings.size() + files.size(); }

    std::vector<CorpusHit> functions;
    std::vector<CorpusHit> strings;
    std::vector<CorpusHit> files;
};

class FlirtMatch : public LocalizedNote, public NamedNote {
public:
    FlirtMatch() = default;
    FlirtMatch(Address start, std::uint64_t size, std::wstring name)
        : LocalizedNote(start, size), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

class FlirtMatches : public MapAnnotation<FlirtMatch> {
    ZEFRA_COMPONENT(FlirtMatches, "FLRT")
    ZEFRA_NOT_COMPUTED({MakeTag("FUNC")})
public:
    explicit FlirtMatches(Analysis& analysis) : MapAnnotation(analysis) {}
    std::size_t GetMatchedDefinitionCount() const { return size(); }
};

// ---- code ('ASMB', 'DCMP', 'STCK', 'EXCP') --------------------------------------

// Instruction and Assembly ('ASMB') live in engine/assembly.h.

// Decompiler, FunctionDecompiler and TextDecompiler ('DCMP') live in decompiler.h.

struct TopStack {
    std::vector<std::pair<std::int64_t, std::wstring>> values;
};

class TopStackAnalysis : public Annotation {
    ZEFRA_COMPONENT(TopStackAnalysis, "STCK")
    ZEFRA_NOT_COMPUTED({MakeTag("FUNC")})
public:
    explicit TopStackAnalysis(Analysis& analysis) : Annotation(analysis) {}
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
    bool HasResults() const { return !m_stacks.empty(); }
    // The stack at the address; empty when unknown.
    TopStack GetStackAtAddress(Address a) const;

private:
    std::map<Address, TopStack> m_stacks;
};

class TryBlock : public LocalizedNote {
public:
    struct ExceptionHandler {
        int kind = 0; // 0 catch, 1 finally, 2 filter
        std::wstring typeName;
        Address tryStart = 0;
        std::uint64_t trySize = 0;
    };
    TryBlock() = default;
    TryBlock(Address start, std::uint64_t size) : LocalizedNote(start, size) {}
    std::vector<ExceptionHandler> handlers;
};

// Try blocks of the exception data of x64 PE files (exceptions.cpp): the
// scope tables of C structured exception handling, by start address.
class Exceptions : public SequentialAnnotation<TryBlock> {
    ZEFRA_COMPONENT(Exceptions, "EXCP")
public:
    explicit Exceptions(Analysis& analysis) : SequentialAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS")};
    }
    // The handlers of the try blocks holding the address.
    std::vector<TryBlock::ExceptionHandler> FindHandlers(Address a) const;
};

// ---- embedded files and search results ('SUBF', 'FIND') -----------------------

class SubFile : public LocalizedNote, public NamedNote {
public:
    SubFile() = default;
    SubFile(Address start, std::uint64_t size, std::wstring name, std::shared_ptr<File> file,
            std::shared_ptr<FileType> type)
        : LocalizedNote(start, size), m_name(std::move(name)), m_file(std::move(file)), m_type(std::move(type)) {}
    std::wstring GetName() const override { return m_name; }
    const std::shared_ptr<File>& GetFile() const { return m_file; }
    const std::shared_ptr<FileType>& GetFileType() const { return m_type; }

private:
    std::wstring m_name;
    std::shared_ptr<File> m_file;
    std::shared_ptr<FileType> m_type;
};

// Files embedded in the analysed bytes, carved out (carving.h).
class SubFiles : public MapAnnotation<SubFile> {
    ZEFRA_COMPONENT(SubFiles, "SUBF")
public:
    explicit SubFiles(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }
};

// SearchResult and SearchResults ('FIND') live in search.h.

#undef ZEFRA_NOT_COMPUTED

} // namespace zefra
