// The corpus search ('CORP'): a query's rule over a folder of samples made
// here (with a link loop, a named pipe, an unreadable file, a file over the
// size bound and one too deep), the files of other projects, and the
// collections of a local lookup server.
#include "engine/lookup/lookup.h"
#include "lookuptest.h"

#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corpus_test {

namespace {

using namespace lookuptest;
using zefra::CorpusHit;
using zefra::CorpusMatches;
using zefra::CorpusQuery;

// `other` is true for every file: a search that ran the whole source instead of the rule named in
// the query would report each sample. `corpus_probe` needs both strings, so a file holding one of
// them tells a partial search from a whole one.
constexpr const char* kRule = R"(rule corpus_probe {
    strings:
        $alpha = "MARKER-ALPHA"
        $beta = "MARKER-BETA"
    condition:
        all of them
}
rule other { condition: true }
)";

// Each test gets a fresh environment and sample tree from SetUp, changes the CorpusQuery that
// Query() returns, and passes it to Search(), which hands back the finished annotation. The
// expected hits and counts in the tests are tied to the files SetUp writes, so a sample added
// there changes them.
class CorpusTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartPython(); }
    static void TearDownTestSuite() { RemoveSuiteFolder("corpus"); }

    void SetUp() override
    {
        m_root = TestFolder("corpus");
        m_env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data",
                                                             m_root / "user", "", "", "");
        const fs::path c = Corpus();
        // Three occurrences of two strings: the tests expect "a.bin:3", so a hit's number counts
        // occurrences, not distinct strings.
        Write(c / "a.bin", "xx MARKER-ALPHA yy MARKER-BETA zz MARKER-ALPHA");
        Write(c / "b.bin", "only MARKER-ALPHA here");
        Write(c / "c.bin", "nothing to see");
        Write(c / "sub" / "d.bin", "MARKER-BETA MARKER-ALPHA");
        Write(c / "sub" / "empty.bin", "");
        // The target is relative to the link's own folder, so `sub/loop` leads back to the corpus
        // folder; a walk that followed it would go round through `sub` again and again.
        fs::create_directory_symlink("..", c / "sub" / "loop");
        // If this link were followed, the content of a.bin would be reported a second time under
        // another path.
        fs::create_symlink(c / "a.bin", c / "link-to-a.bin");
        // A plain blocking open of a pipe for reading waits for a writer, and there is none here,
        // so a search that opened it would hang the test.
        ASSERT_EQ(::mkfifo((c / "pipe").c_str(), 0600), 0);
        // 24 bytes of markers and 8192 of filler make 8216, over the 4096 that Query() allows. The
        // markers are there so that a bound that failed would show up as an extra hit.
        Write(c / "big.bin", "MARKER-ALPHA MARKER-BETA" + std::string(8192, 'z'));
        Write(c / "sparse.bin", "MARKER-ALPHA MARKER-BETA");
        // The shift is done in 64 bits because 64 << 30 is 2^36, which overflows an int. The
        // markers stay at the start of the file, so reading just its beginning would already give
        // a hit.
        fs::resize_file(c / "sparse.bin", std::uint64_t{64} << 30); // a hole of 64 GiB
        // With maxDepth 2 the walk may enter l1 and l1/l2 but not l3, which counts as one skipped
        // entry.
        Write(c / "l1" / "l2" / "l3" / "deep.bin", "MARKER-ALPHA MARKER-BETA");
        Write(c / "locked.bin", "MARKER-ALPHA MARKER-BETA");
        fs::permissions(c / "locked.bin", fs::perms::none);
        // Root reads a file whatever its mode: then it is one more hit.
        m_lockedReadable = ::access((c / "locked.bin").c_str(), R_OK) == 0;
        // Lies beside the corpus folder, not in it, so the walk does not meet it and it can be
        // found through query.projects alone.
        Write(m_root / "project.exe", "a project holding MARKER-BETA and MARKER-ALPHA");
    }

    // Runs also when an assertion ended SetUp early, perhaps before locked.bin was written; the
    // error_code overload keeps the missing file from throwing.
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(Corpus() / "locked.bin", fs::perms::owner_all, ignored);
    }

    fs::path Corpus() const { return m_root / "corpus"; }

    // The bounds fit the tree of SetUp: 4096 bytes lets the small samples through and stops
    // big.bin and sparse.bin, and depth 2 reaches sub/d.bin but not deep.bin.
    CorpusQuery Query(bool partial = false) const
    {
        CorpusQuery query;
        query.ruleSource = kRule;
        query.rule = "corpus_probe";
        query.partial = partial;
        query.corpora = {{L"Samples", Corpus()}};
        query.maxFileSize = 4096;
        query.maxDepth = 2;
        return query;
    }

    std::shared_ptr<zefra::Analysis> NewAnalysis(int threads = 2)
    {
        // The test of the external services looks for the SHA-256 of this very text in the posted
        // query, so the two must change together.
        const std::string bytes = "the analysed file";
        auto analysis = m_env->NewAnalysis(std::make_shared<zefra::FileBuffer>(
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"probe.bin", L""));
        analysis->SetOptionInt("num_threads", threads, true);
        return analysis;
    }

    // Runs the search as the program does: annotated, then a run.
    std::shared_ptr<const CorpusMatches> Search(zefra::Analysis& analysis, CorpusQuery query)
    {
        analysis.Annotate(std::make_shared<CorpusMatches>(analysis, std::move(query)), true);
        analysis.Run();
        // Gives null when the annotation is absent or of another type, which is why the tests
        // assert the result before they use it and print the log if it fails.
        return std::dynamic_pointer_cast<const CorpusMatches>(analysis.GetAnnotation(CorpusMatches::tag));
    }

    // "<path relative to the test folder>:<hits>" of each hit, in order.
    std::vector<std::string> Names(const std::vector<CorpusHit>& hits) const
    {
        std::vector<std::string> names;
        // lexically_relative works on the path text without asking the file system, so a hit
        // reported through a link would keep the link's name and be noticed.
        for (const auto& hit : hits)
            names.push_back(fs::path(hit.path).lexically_relative(m_root).string() + ":" + std::to_string(hit.hits));
        return names;
    }

    fs::path m_root;
    std::shared_ptr<zefra::AnalysisEnvironment> m_env;
    bool m_lockedReadable = false;
};

TEST_F(CorpusTest, HostileFolderIsSearchedWithItsTrapsSkippedAndCounted)
{
    struct Row {
        const char* name;
        bool partial;
        int threads;
        std::vector<std::string> hits;
    };
    // The first two rows differ in the thread count alone and expect the same list: the order of
    // hits must not depend on which thread finishes first. The partial row adds b.bin, which holds
    // one of the two strings.
    const Row rows[] = {
        {"whole rule, one thread", false, 1, {"corpus/a.bin:3", "corpus/sub/d.bin:2"}},
        {"whole rule, four threads", false, 4, {"corpus/a.bin:3", "corpus/sub/d.bin:2"}},
        {"partial", true, 3, {"corpus/a.bin:3", "corpus/b.bin:1", "corpus/sub/d.bin:2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto analysis = NewAnalysis(row.threads);
        const auto found = Search(*analysis, Query(row.partial));
        ASSERT_TRUE(found) << LogText(*analysis);
        std::vector<std::string> expected = row.hits;
        // Sorting puts locked.bin between b.bin and sub/d.bin, where path order has it.
        if (m_lockedReadable) {
            expected.push_back("corpus/locked.bin:2");
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(Names(found->GetLocalHits()), expected);
        for (const auto& hit : found->GetLocalHits())
            EXPECT_EQ(hit.corpus, L"Samples");
        // a, b, c, d, empty (and locked when readable).
        EXPECT_EQ(found->GetScannedCount(), m_lockedReadable ? 6u : 5u);
        // The loop, the link to a file, the pipe, the big and the sparse
        // file, the deep folder (and the locked file when unreadable).
        EXPECT_EQ(found->GetSkippedCount(), m_lockedReadable ? 6u : 7u);
        const std::string log = LogText(*analysis);
        EXPECT_NE(log.find("symbolic link"), std::string::npos) << log;
        EXPECT_NE(log.find("named pipe"), std::string::npos) << log;
        // big.bin and sparse.bin share one log entry, since skipped files are summed up by reason.
        EXPECT_NE(log.find("2 skipped (larger than 4096 bytes)"), std::string::npos) << log;
        EXPECT_NE(log.find("deeper than 2 folders"), std::string::npos) << log;
        if (!m_lockedReadable) {
            EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
        }
        EXPECT_TRUE(found->GetExternalHits().empty());
    }
}

TEST_F(CorpusTest, ProjectFilesAreTheSecondListNamedByTheirFile)
{
    auto analysis = NewAnalysis();
    CorpusQuery query = Query();
    // One file of each kind: a match, a readable file without a match, a missing one and a pipe.
    // The first two make the scanned count of 2, the others the skipped count of 2.
    query.projects = {m_root / "project.exe", Corpus() / "c.bin", m_root / "missing.exe", Corpus() / "pipe"};
    // A corpus folder that cannot be read is logged but does not end the search, and it is not
    // part of the skipped count.
    query.corpora = {{L"Gone", m_root / "no-such-folder"}};
    const auto found = Search(*analysis, query);
    ASSERT_TRUE(found) << LogText(*analysis);
    EXPECT_TRUE(found->GetLocalHits().empty());
    ASSERT_EQ(Names(found->GetProjectHits()), (std::vector<std::string>{"project.exe:2"}));
    EXPECT_EQ(found->GetProjectHits()[0].corpus, L"project.exe");
    EXPECT_EQ(found->GetScannedCount(), 2u);
    EXPECT_EQ(found->GetSkippedCount(), 2u); // the missing file and the pipe
    EXPECT_EQ(found->GetHitCount(), 1u);
    EXPECT_NE(LogText(*analysis).find("the corpus folder " + (m_root / "no-such-folder").string() + " cannot be read"),
              std::string::npos)
        << LogText(*analysis);
}

TEST_F(CorpusTest, FileBoundStopsTheWalkAndSaysSo)
{
    auto analysis = NewAnalysis();
    CorpusQuery query = Query();
    // The bound counts files scanned, not hits: b.bin uses up the second place without matching
    // the whole rule, so sub/d.bin is not reached.
    query.maxFiles = 2;
    const auto found = Search(*analysis, query);
    ASSERT_TRUE(found);
    // The walk takes a.bin and b.bin (path order), then stops.
    EXPECT_EQ(Names(found->GetLocalHits()), (std::vector<std::string>{"corpus/a.bin:3"}));
    EXPECT_EQ(found->GetScannedCount(), 2u);
    EXPECT_NE(LogText(*analysis).find("stopped at 2 samples"), std::string::npos) << LogText(*analysis);
}

TEST_F(CorpusTest, BadQueriesFailTheComponentWithTheReason)
{
    struct Row {
        const char* name;
        std::string source;
        std::string rule;
        const char* error;
    };
    const Row rows[] = {
        {"syntax", "rule broken { condition: }", "broken", "does not compile"},
        {"include", "include \"/etc/passwd\"\nrule x { condition: true }", "x", "include statements are not allowed"},
        {"no such rule", kRule, "absent", "no rule named \"absent\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto analysis = NewAnalysis();
        CorpusQuery query = Query();
        query.ruleSource = row.source;
        query.rule = row.rule;
        // Compute is called directly, not through Run, so that the exception and its text reach
        // the test.
        CorpusMatches search(*analysis, query);
        zefra::ComputeContext ctx(*analysis, CorpusMatches::tag);
        try {
            search.Compute(ctx);
            ADD_FAILURE() << "the query was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(CorpusTest, ServicesThatSearchTheirCollectionsAddSortedExternalHits)
{
    // The files are given in reverse order, Zoo before Archive, so that the order checked below
    // can come only from sorting.
    Server server(*m_env, [](py::dict&, py::dict& arguments) {
        py::list files;
        files.append(py::make_tuple("https://lookup.test/z-sample", "Zoo"));
        files.append(py::make_tuple("https://lookup.test/a-sample", "Archive"));
        arguments["corpus_files"] = files;
    });
    Server broken(*m_env, [](py::dict&, py::dict& arguments) { arguments["mode"] = "error500"; });
    // A second provider that searches, served by the failing server.
    {
        std::ifstream in(fs::path(buildpaths::SourceDir()) / "data" / "intelligence" / "jsonservice.py");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "NAME = \"jsonservice\"";
        // Without this check a changed NAME line would make replace() throw out_of_range instead
        // of failing with a clear cause.
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "NAME = \"secondservice\"");
        // The copy differs from the original in its NAME alone, which lets the settings below give
        // each provider its own address and key. It goes into the user folder that m_env was
        // given, before the analysis is made.
        Write(m_root / "user" / "intelligence" / "second.py", text);
    }

    auto analysis = NewAnalysis();
    analysis->SetIntelligenceServices({
        {"jsonservice", true, {{"url", server.Url()}, {"api_key", std::string("")}}},
        {"secondservice", true, {{"url", broken.Url()}, {"api_key", std::string("SENTINEL-corpus-key")}}},
    });
    CorpusQuery query = Query();
    query.external = true;
    query.sslVerify = false;
    const auto found = Search(*analysis, query);
    ASSERT_TRUE(found) << LogText(*analysis);

    ASSERT_EQ(found->GetExternalHits().size(), 2u);
    EXPECT_EQ(found->GetExternalHits()[0].path, L"https://lookup.test/a-sample");
    EXPECT_EQ(found->GetExternalHits()[0].corpus, L"Archive");
    EXPECT_EQ(found->GetExternalHits()[1].corpus, L"Zoo");
    // The local search is not lost to the failing service.
    EXPECT_EQ(found->GetLocalHits().size(), m_lockedReadable ? 3u : 2u);
    // The total adds the local and the two external hits; this query names no projects.
    EXPECT_EQ(found->GetHitCount(), found->GetLocalHits().size() + 2);

    // The query went out with the file's digest and the rule.
    const std::string posted = server.Posted();
    EXPECT_NE(posted.find(Sha256("the analysed file")), std::string::npos) << posted;
    EXPECT_NE(posted.find("corpus_probe"), std::string::npos) << posted;

    const std::string log = LogText(*analysis);
    EXPECT_NE(log.find("corpus search of secondservice failed"), std::string::npos) << log;
    EXPECT_NE(log.find("certificate verification is off"), std::string::npos) << log;
    // The key was given to the service that fails, so this checks that the logged failure does not
    // carry it.
    EXPECT_EQ(log.find("SENTINEL-corpus-key"), std::string::npos) << log;
}

// A service enabled without its address is not asked: the log says so as
// information, not as a warning or a failure of the search.
TEST_F(CorpusTest, AServiceWithoutItsAddressIsNotAskedAndThatIsNoWarning)
{
    auto analysis = NewAnalysis();
    analysis->SetIntelligenceServices({{"jsonservice", true, {{"url", std::string("")}}}});
    CorpusQuery query = Query();
    query.external = true;
    const auto found = Search(*analysis, query);
    ASSERT_TRUE(found) << LogText(*analysis);
    EXPECT_TRUE(found->GetExternalHits().empty());
    bool said = false;
    // Each entry that names the service must be plain information, while one of them giving the
    // reason is enough; `said` stays true once set and fails the test if no entry gave it.
    for (const zefra::AnalysisError& entry : analysis->GetLog()) {
        if (entry.message.find("jsonservice") == std::string::npos)
            continue;
        EXPECT_FALSE(entry.IsWarning() || entry.IsError()) << entry.message;
        said = said || entry.message.find("its address is not set") != std::string::npos;
    }
    EXPECT_TRUE(said) << LogText(*analysis);
}

} // namespace

} // namespace corpus_test
