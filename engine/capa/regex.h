// Regular expressions of capability rules ("/pattern/i"), compiled with PCRE2
// (JIT when the platform has it) and run under limits, so that a hostile
// rule cannot hang a scan: a pattern too long or too deeply nested is
// refused when it is compiled, and a match that exceeds its work budget
// counts as no match and is reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zefra::capa {

class Regex {
public:
    // Longest pattern accepted, in bytes.
    static constexpr std::size_t kMaxPatternLength = 16384;

    // Compiles the pattern (UTF-8, Unicode classes, searched anywhere in the
    // subject); throws std::invalid_argument with the reason (and the offset
    // in the pattern) when it cannot be used.
    Regex(const std::string& pattern, bool caseless);
    // A pattern known to compile (it did when its rule was read): compiled
    // at the first search that needs the expression, which the text it
    // certainly contains spares most patterns of a collection. Should it
    // not compile after all, it matches nothing.
    struct Known {};
    Regex(const std::string& pattern, bool caseless, Known);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Whether the pattern matches somewhere in the UTF-8 subject. Thread-safe.
    bool Search(std::string_view subject) const;
    // The same, with the subject's ASCII lower-case form when it is all
    // ASCII (null otherwise): most rule patterns hold a run of plain text
    // that every match contains, and a subject without it is answered
    // without running the expression.
    bool Search(std::string_view subject, const std::string* asciiLower) const;
    // The same, the lower-case form given as a view (read only when
    // `ascii`).
    bool Search(std::string_view subject, std::string_view asciiLower, bool ascii) const;
    // That run of text (lower case for a caseless pattern); empty when the
    // pattern has none that is certain.
    const std::string& GetRequiredText() const { return m_required; }
    bool IsCaseless() const { return m_caseless; }
    // How many searches gave up on their work budget (they answered false).
    std::size_t GetGiveUps() const { return m_giveUps.load(std::memory_order_relaxed); }
    const std::string& GetPattern() const { return m_pattern; }

private:
    Regex(const std::string& pattern, bool caseless, bool now);
    // The compiled pattern; null when it does not compile.
    const void* Code() const;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_pattern;
    std::string m_required;
    bool m_caseless = false;
    bool m_plain = false; // the pattern is m_required and nothing else
    mutable std::atomic<std::size_t> m_giveUps{0};
};

} // namespace zefra::capa
