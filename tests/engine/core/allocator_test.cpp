// The programs allocate through the tuned allocator, with the settings the
// build compiles in (cmake/Allocator.cmake). A program linked wrongly (the
// allocator after the C library, or its settings not seen by it) still
// runs, only slower and with another peak: these tests are what notices.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>
#include <dlfcn.h>

namespace allocator_test {

namespace {

#if defined(QUORIX_TUNED_ALLOCATOR)

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

Mallctl FindMallctl()
{
    return reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
}

template <class T>
T Read(Mallctl mallctl, const std::string& name)
{
    T value{};
    std::size_t size = sizeof(value);
    EXPECT_EQ(mallctl(name.c_str(), &value, &size, nullptr, 0), 0) << name;
    return value;
}

// Blocks of the engine's operator new and of plain malloc are counted by the
// tuned allocator on this thread.
TEST(TunedAllocator, ServesTheProgramsBlocks)
{
    const Mallctl mallctl = FindMallctl();
    ASSERT_NE(mallctl, nullptr) << "the tuned allocator is not in the process";
    auto allocated = [&] {
        std::uint64_t epoch = 1;
        mallctl("epoch", nullptr, nullptr, &epoch, sizeof(epoch));
        return Read<std::uint64_t>(mallctl, "thread.allocated");
    };
    constexpr std::size_t kBytes = std::size_t{4} << 20;

    const std::uint64_t before = allocated();
    auto fromNew = std::make_unique<std::vector<char>>(kBytes);
    EXPECT_GE(allocated() - before, kBytes);

    const std::uint64_t beforeMalloc = allocated();
    void* fromMalloc = std::malloc(kBytes);
    ASSERT_NE(fromMalloc, nullptr);
    EXPECT_GE(allocated() - beforeMalloc, kBytes);
    std::free(fromMalloc);
}

// Every setting of the compiled-in string is in effect (the environment's
// MALLOC_CONF, which overrides them, aside).
TEST(TunedAllocator, UsesTheCompiledInSettings)
{
    if (std::getenv("MALLOC_CONF"))
        GTEST_SKIP() << "MALLOC_CONF overrides the compiled-in settings";
    const Mallctl mallctl = FindMallctl();
    ASSERT_NE(mallctl, nullptr);
    const auto* compiledIn = static_cast<const char* const*>(::dlsym(RTLD_DEFAULT, "malloc_conf"));
    ASSERT_NE(compiledIn, nullptr);
    ASSERT_NE(*compiledIn, nullptr);
    std::string_view settings = *compiledIn;
    ASSERT_FALSE(settings.empty());
    while (!settings.empty()) {
        const std::size_t comma = settings.find(',');
        const std::string_view setting = settings.substr(0, comma);
        settings = comma == std::string_view::npos ? std::string_view{} : settings.substr(comma + 1);
        const std::size_t colon = setting.find(':');
        ASSERT_NE(colon, std::string_view::npos) << setting;
        const std::string name = "opt." + std::string(setting.substr(0, colon));
        const std::string expected(setting.substr(colon + 1));
        const bool number = expected.find_first_not_of("-0123456789") == std::string::npos;
        if (number && name.ends_with("_ms"))
            EXPECT_EQ(std::to_string(Read<ssize_t>(mallctl, name)), expected) << name;
        else if (number)
            EXPECT_EQ(std::to_string(Read<unsigned>(mallctl, name)), expected) << name;
        else if (expected == "true" || expected == "false")
            EXPECT_EQ(Read<bool>(mallctl, name), expected == "true") << name;
        else
            EXPECT_STREQ(Read<const char*>(mallctl, name), expected.c_str()) << name;
    }
}

#endif

} // namespace

} // namespace allocator_test
