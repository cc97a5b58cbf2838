// Lookups of the file outside itself: threat-intelligence services ('INTL'),
// the similarity service of functions and strings ('TLMX') and the search of
// sample collections ('CORP').
//
// The network side is Python (modules of the data folders, standard library
// only): the "intelligence" package lists the services and asks them, the
// module "tilmarex_client" speaks to the similarity service, and both fetch
// through "netfetch". Components that call into Python are computed on the
// thread that called Run (the interpreter lock rule of zefra.h).
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/intelservice.h"
#include "engine/lookup/lookuptypes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class AnalysisEnvironment;
class ComputeContext;

// ---- threat intelligence ('INTL') --------------------------------------------

// One detection a service reported: the detecting engine or entry, its level
// and the signature name (may be empty).
struct Detection {
    std::string engine;
    IntelligenceLevel level = IntelligenceLevel::Unknown;
    std::string signature;
};

// The state of one service's query.
enum IntelligenceStatus : std::uint8_t {
    kIntelligenceOk = 0,
    kIntelligenceDeactivated = 1,
    kIntelligenceNotFound = 2,
    kIntelligenceTimeout = 3,
    kIntelligenceFailed = 4,
};

// One queried service.
struct IntelligenceResult {
    std::string service;
    std::uint8_t status = kIntelligenceOk;
    std::wstring error; // set when the query failed
    std::vector<Detection> detections;
    std::wstring link; // a web page of the service about the file; may be empty
};

// The answers of every queried service, by service name.
class IntelligenceResults {
public:
    std::size_t GetServiceCount() const { return results.size(); }
    std::map<std::string, IntelligenceResult> results;
};

// The answers of the intelligence services about the file's digests. Made by
// Analysis::CheckIntelligence and computed by the next Run: each enabled
// service of Analysis::GetIntelligenceServices is asked (a disabled one is
// listed as deactivated); a fresh component holds no result.
class Intelligence : public Annotation {
    ZEFRA_COMPONENT(Intelligence, "INTL")
public:
    Intelligence(Analysis& analysis, bool sslVerify = true, int timeoutSeconds = 30);
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }

    // Never null.
    std::shared_ptr<const IntelligenceResults> GetResultSet() const { return m_results; }
    // The number of detections of every service.
    std::size_t GetHitCount() const;
    bool GetSslVerify() const { return m_sslVerify; }
    int GetTimeout() const { return m_timeout; }

    // The services of the "intelligence" data folders with their settings
    // and defaults, in the package's order. Takes the interpreter lock and
    // then Python's global lock; throws std::runtime_error when the package
    // cannot be loaded.
    static std::vector<IntelligenceServiceConfig> GetIntelligenceServicesConfig(AnalysisEnvironment& environment);

protected:
    bool m_sslVerify;
    int m_timeout;
    std::shared_ptr<IntelligenceResults> m_results;
};

// ---- similarity ('TLMX') --------------------------------------------------------

// One function or string of the file as the similarity service sees it.
struct TilmarexItem {
    Address address = kNoAddress; // where the hit is placed
    std::uint64_t size = 0;
    TilmarexKind kind = TilmarexKind::Function;
    Address itemStart = kNoAddress; // the function's or string's start
    // "tlsh:<digest>" for 256 bytes and more, else "exact:<sha256 hex>" of
    // the normalised bytes (addresses in the code masked out).
    std::string hash;
    std::wstring label; // the function's name or the string's text
};

class TilmarexMatch : public LocalizedNote {
public:
    TilmarexMatch() = default;
    TilmarexMatch(Address start, std::uint64_t size, TilmarexKind kind, Address itemStart, std::wstring label,
                  std::wstring identification, SimilarityLevel level, float score);
    TilmarexKind GetKind() const { return m_kind; }
    Address GetItemStart() const { return m_itemStart; }
    const std::wstring& GetLabel() const { return m_label; }
    const std::wstring& GetIdentification() const { return m_identification; }
    // What the hit was identified as (the identification).
    const std::wstring& GetText() const { return m_identification; }
    SimilarityLevel GetLevel() const { return m_level; }
    float GetScore() const { return m_score; }

private:
    TilmarexKind m_kind = TilmarexKind::Function;
    Address m_itemStart = kNoAddress;
    std::wstring m_label;
    std::wstring m_identification;
    SimilarityLevel m_level = SimilarityLevel::Unknown;
    float m_score = 0;
};

// The offline form, computed by every run unless "tilmarex_offline_disable"
// is set: the file's function and string hashes against the databases of
// the "tilmarex" data folders. "tilmarex_threshold" (default
// kTilmarexExactOnly: exact matches only) is the least TLSH similarity,
// 0-100, a fuzzy hit needs.
class Tilmarex : public MapAnnotation<TilmarexMatch> {
    ZEFRA_COMPONENT(Tilmarex, "TLMX")
public:
    explicit Tilmarex(Analysis& analysis);
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;

    // Family name to score (0-100), ordered by name.
    const std::map<std::string, float>& GetFamilies() const { return m_families; }
    std::size_t GetHitCount() const { return size(); }

    static std::string GetTilmarexProviderName() { return "tilmarex"; }
    static std::string GetTilmarexProviderLabel() { return "Tilmarex"; }

    // The file's items in address order: every function of 'FUNC' and every
    // string of 'STR' that is long enough to identify anything.
    static std::vector<TilmarexItem> ComputeItems(Analysis& analysis);

protected:
    // Replaces the hits and families with those of `matches`.
    void SetMatches(std::vector<TilmarexMatch> matches, std::map<std::string, float> families);

    std::map<std::string, float> m_families;
};

// The form that asks the online service at "Tilmarex/EndPoint" (the JSON
// protocol of data/tilmarex_client.py). A threshold of kTilmarexExactOnly asks
// for exact matches only.
class TilmarexOnline : public Tilmarex {
public:
    TilmarexOnline(Analysis& analysis, std::string endpoint, bool sslVerify, int threshold);
    std::string GetTypeName() const override { return "TilmarexOnline"; }
    void Compute(ComputeContext& ctx) override;

private:
    std::string m_endpoint;
    bool m_sslVerify;
    int m_threshold;
};

// The form that asks an intelligence service's similarity lookup (a checker
// of the data module intelligence_check), with the analysis' services.
class TilmarexExternal : public Tilmarex {
public:
    TilmarexExternal(Analysis& analysis, std::string provider, bool sslVerify);
    std::string GetTypeName() const override { return "TilmarexExternal"; }
    void Compute(ComputeContext& ctx) override;

private:
    std::string m_provider;
    bool m_sslVerify;
};

// ---- corpus search ('CORP') -----------------------------------------------------

// A sample of a local folder or an open project that matched.
struct CorpusHit {
    std::wstring path;
    std::wstring corpus; // the collection's name; for a project's file, its file name
    std::uint64_t hits = 0; // matches of the query's patterns in the sample
};

// A sample a service reported (path: its address at the service).
struct CorpusExternalHit {
    std::wstring path;
    std::wstring corpus;
};

// What a corpus search looks for and where.
struct CorpusQuery {
    // Yara source holding the rule; `rule` names it.
    std::string ruleSource;
    std::string rule;
    // Samples where only some of the rule's strings match count too.
    bool partial = false;
    // Local collections: name and folder.
    std::vector<std::pair<std::wstring, std::filesystem::path>> corpora;
    // The files of the other open projects.
    std::vector<std::filesystem::path> projects;
    // Ask the services of Analysis::GetIntelligenceServices that search
    // their collections.
    bool external = false;
    bool sslVerify = true;
    int timeoutSeconds = 20;
    // Bounds against hostile folders.
    std::uint64_t maxFileSize = 256ull << 20;
    std::size_t maxFiles = 100000;
    int maxDepth = 32;
    int scanTimeoutSeconds = 10; // per sample
};

// The samples of the collections that match a query. Computed on
// "num_threads" threads; symbolic links are not followed, special files,
// unreadable files and files over the size bound are skipped (and counted).
class CorpusMatches : public Annotation {
    ZEFRA_COMPONENT(CorpusMatches, "CORP")
public:
    explicit CorpusMatches(Analysis& analysis);
    CorpusMatches(Analysis& analysis, CorpusQuery query);
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }

    const CorpusQuery& GetQuery() const { return m_query; }
    const std::vector<CorpusHit>& GetLocalHits() const { return m_local; }
    const std::vector<CorpusHit>& GetProjectHits() const { return m_projects; }
    const std::vector<CorpusExternalHit>& GetExternalHits() const { return m_external; }
    std::size_t GetHitCount() const { return m_local.size() + m_projects.size() + m_external.size(); }
    // Samples looked at, and those skipped (with why, for the log).
    std::size_t GetScannedCount() const { return m_scanned; }
    std::size_t GetSkippedCount() const { return m_skipped; }

protected:
    CorpusQuery m_query;
    std::vector<CorpusHit> m_local;
    std::vector<CorpusHit> m_projects;
    std::vector<CorpusExternalHit> m_external;
    std::size_t m_scanned = 0;
    std::size_t m_skipped = 0;
};

// Registers the layer's computations and factories (engine/builtin.cpp).
void InstallLookups();

} // namespace zefra
