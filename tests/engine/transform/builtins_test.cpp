// The shipped transforms of data/transforms run through the transformer:
// values cross from C++ to the classes' parameters and errors come back with
// the class's own text. Their results in detail are checked against Python's
// own functions by builtins_check.py.
#include "engine/core/environment.h"
#include "engine/transform/transform.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace builtins_test {

namespace fs = std::filesystem;

namespace {

using zefra::TransformValue;

// Runs one transform and hands its output back as a string. The input goes over as pointer and
// size, so zero bytes inside it count as data. A maxOutput left at 0 does not refuse output: the
// table cases below return theirs with it.
std::string Apply(zefra::Transformer& transformer, const std::string& input, const std::string& name,
                  const std::vector<TransformValue>& values = {}, std::uint64_t maxOutput = 0)
{
    zefra::TransformLimits limits;
    limits.maxOutput = maxOutput;
    return transformer.Transform(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), name, values,
                                 limits);
}

// The data folder is made once for the suite, because the tests only read it. The environment and
// its transformer are new for each test, so no catalogue loaded by one test serves another.
class BuiltinTransformsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment with empty paths is a temporary that serves to start the interpreter and
        // is gone at the end of the statement. The check keeps a suite that runs later in the same
        // process from starting it again.
        if (!Py_IsInitialized())
            std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "")->GetPython()->Start({});
        // A data folder holding a copy of the shipped package only, with
        // the module it reads files through.
        s_root = fs::temp_directory_path() / ("quorix-builtin-transforms-" + std::to_string(getpid()));
        // Process ids come round again, so a folder left by an earlier run may have this name.
        // copy_file throws when its target exists, so the old folder has to go first.
        fs::remove_all(s_root);
        fs::create_directories(s_root / "data" / "transforms");
        const fs::path data = fs::path(buildpaths::SourceDir()) / "data";
        // The iterator does not descend, so a __pycache__ folder beside the modules stays behind.
        for (const auto& entry : fs::directory_iterator(data / "transforms"))
            if (entry.path().extension() == ".py")
                fs::copy_file(entry.path(), s_root / "data" / "transforms" / entry.path().filename());
        fs::copy_file(data / "userfiles.py", s_root / "data" / "userfiles.py");
    }

    static void TearDownTestSuite()
    {
        // With an error code remove_all does not throw, so a failed clean-up cannot fail the
        // suite.
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    void SetUp() override
    {
        // The user folder is named but not made, so there is no user file to add transforms or
        // errors.
        m_env = std::make_shared<zefra::AnalysisEnvironment>("", s_root / "data", s_root / "user", "", "", "");
        m_transformer = m_env->GetTransformer();
        ASSERT_TRUE(m_transformer);
    }

    // The error text of a run, or "(no error)".
    std::string Error(const std::string& input, const std::string& name, const std::vector<TransformValue>& values,
                      std::uint64_t maxOutput = 0)
    {
        // An invalid_argument is a logic_error and passes this handler, so an unknown name or a
        // value of the wrong kind fails the test instead of being compared as text.
        try {
            Apply(*m_transformer, input, name, values, maxOutput);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }

    static fs::path s_root;
    std::shared_ptr<zefra::AnalysisEnvironment> m_env;
    std::shared_ptr<zefra::Transformer> m_transformer;
};

fs::path BuiltinTransformsTest::s_root;

TEST_F(BuiltinTransformsTest, ShippedPackageLoadsWhole)
{
    const auto catalogue = m_transformer->GetAvailableTransforms(false);
    EXPECT_TRUE(m_transformer->GetUserErrors().empty());
    std::size_t compression = 0;
    // The comparison adds 1 or 0 for each entry.
    for (const auto& info : catalogue)
        compression += info.category == "compression";
    EXPECT_EQ(compression, 8u);
    const auto text = m_transformer->GetTransform("change text encoding");
    // A fatal check, since the lines after it index the list.
    ASSERT_EQ(text.parameters.size(), 3u);
    EXPECT_EQ(text.parameters[0]->kind, zefra::TransformParameter::CHOICE);
    EXPECT_EQ(text.parameters[0]->defaultValue, TransformValue(std::wstring(L"utf-16le")));
    EXPECT_EQ(m_transformer->GetTransform("python script").parameters.at(0)->kind, zefra::TransformParameter::CODE);
}

TEST_F(BuiltinTransformsTest, ResultsAndErrorsCrossTheBoundary)
{
    // The literal is split so that B is not read as a further hex digit of \xd8, and the length of
    // 6 keeps the zero bytes. The code units are 0x0041, 0xD800 and 0x0042.
    const std::string surrogate("A\0\0\xd8" "B\0", 6); // a lone high surrogate in UTF-16LE
    // The values stand for the encoding read, the encoding written and the treatment of errors.
    // With "replace" the lone surrogate becomes U+FFFD, the bytes EF BF BD in UTF-8.
    const std::vector<TransformValue> strict{std::wstring(L"utf-16le"), std::wstring(L"utf-8"), std::wstring(L"strict")};
    const std::vector<TransformValue> replace{std::wstring(L"utf-16le"), std::wstring(L"utf-8"),
                                              std::wstring(L"replace")};
    struct Case {
        const char* name;
        std::string input;
        std::vector<TransformValue> values;
        std::string output; // when error is empty
        std::string error;
    };
    // For "xor integer" the number 0x01020304 as 4 big-endian bytes gives the key 01 02 03 04,
    // which repeats over the input: 10^01=11, 20^02=22, 30^03=33, 40^04=44, then 50^01=51 for the
    // fifth byte.
    const Case cases[] = {
        {"base64 decode", "aGVs\r\nbG8=", {}, "hello", ""},
        {"base64 decode", "aGVsbG8", {}, "", "base64 decode: Error: Incorrect padding"},
        {"base64 decode", "aGVs!bG8=", {}, "", "base64 decode: Error: Only base64 data is allowed"},
        {"hex decode", "41 42\n4a", {}, "ABJ", ""},
        {"hex decode", "414", {}, "",
         "hex decode: ValueError: odd number of hex digits (3): the last byte is incomplete"},
        {"change text encoding", surrogate, replace, "A\xef\xbf\xbd" "B", ""},
        {"change text encoding", surrogate, strict, "",
         "change text encoding: UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 2-3: "
         "illegal UTF-16 surrogate"},
        {"xor integer", std::string("\x10\x20\x30\x40\x50", 5),
         {std::int64_t{0x01020304}, std::wstring(L"4"), std::wstring(L"big")}, std::string("\x11\x22\x33\x44\x51", 5),
         ""},
        {"xor", "abc", {std::vector<std::uint8_t>{}}, "", "xor: ValueError: the key is empty"},
        {"python script", "abc", {std::wstring(L"def transform(data):\n    return data.upper()\n")}, "ABC", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.input);
        if (c.error.empty())
            EXPECT_EQ(Apply(*m_transformer, c.input, c.name, c.values), c.output);
        else
            EXPECT_EQ(Error(c.input, c.name, c.values), c.error);
    }
}

TEST_F(BuiltinTransformsTest, DecompressionStopsAtTheMemoryGuard)
{
    // 8 MiB of zeros pack to less than 64 KiB, so a small input asks for a large output.
    const std::string plain(8 << 20, '\0');
    const std::string packed = Apply(*m_transformer, plain, "zlib compress", {std::int64_t{9}});
    ASSERT_LT(packed.size(), 64u << 10);

    // The guard equals the output size here, so the limit itself is still allowed.
    EXPECT_EQ(Apply(*m_transformer, packed, "zlib decompress", {}, plain.size()), plain);
    EXPECT_EQ(Error(packed, "zlib decompress", {}, 1 << 20),
              "output of 'zlib decompress' is larger than the memory guard (1048576 bytes)");
    EXPECT_EQ(Error(packed.substr(0, packed.size() / 2), "zlib decompress", {}),
              "zlib decompress: ValueError: the zlib data is truncated: it ends before its end marker");

    // The guard holds for the chain's steps too: the packed form stays below 8 MiB and the
    // unpacked one meets it exactly.
    zefra::TransformChain chain;
    chain.Add("zlib compress", {std::int64_t{1}});
    chain.Add("zlib decompress", {});
    zefra::TransformLimits limits;
    limits.maxOutput = plain.size();
    EXPECT_EQ(m_transformer->ChainTransform(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), chain,
                                            limits),
              plain);
}

} // namespace

} // namespace builtins_test
