// Runs a test's body in a child process with a deadline and a memory limit:
// code that hangs or keeps growing fails its test instead of stopping the
// suite or taking the machine's memory.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Sanitizers reserve far more address space than they use: under them the
// child's memory is not limited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kChildMemoryLimited = false;
#elif defined(__has_feature)
inline constexpr bool kChildMemoryLimited = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
inline constexpr bool kChildMemoryLimited = true;
#endif

// What `body` returned (an exception it threw as "exception: <what>"), or
// nothing when the child did not end normally within `seconds` (it is
// killed then). The child's address space is limited to `memory` bytes.
inline std::optional<std::string> RunInChild(const std::function<std::string()>& body, int seconds,
                                             std::uint64_t memory)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        const rlimit limit{static_cast<rlim_t>(memory), static_cast<rlim_t>(memory)};
        if (kChildMemoryLimited)
            ::setrlimit(RLIMIT_AS, &limit);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0)
                ::_exit(2);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    // Read while waiting, so that a long answer cannot fill the pipe.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    reader.join();
    ::close(fds[0]);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

} // namespace testsupport
