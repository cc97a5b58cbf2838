#include "engine/capa/regex.h"

#include "engine/capa/rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace zefra::capa {

namespace {

// Work budget of one search: backtracking steps, nesting of backtracking
// and heap (KiB). Ordinary rule patterns over strings of a program stay far
// below; catastrophic backtracking stops here.
constexpr std::uint32_t kMatchLimit = 200000;
constexpr std::uint32_t kDepthLimit = 10000;
constexpr std::uint32_t kHeapLimitKiB = 16 * 1024;
constexpr std::uint32_t kParensNestLimit = 64;
// Text an expression searches with the interpreter before it is compiled
// to machine code; a search counts for kSearchCost bytes besides its
// subject's.
constexpr std::size_t kInterpretedBytes = 32 * 1024;
constexpr std::size_t kSearchCost = 64;

struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

bool IsQuantifier(char c)
{
    return c == '*' || c == '+' || c == '?' || c == '{';
}

// Index after the group or class that starts at i (p[i] is '(' or '['), or
// npos when it does not end.
std::size_t SkipBracket(const std::string& p, std::size_t i)
{
    int depth = 0;
    bool inClass = false;
    for (; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (inClass) {
            if (c == ']')
                inClass = false;
        } else if (c == '[') {
            inClass = true;
            if (i + 1 < p.size() && p[i + 1] == '^')
                ++i;
            if (i + 1 < p.size() && p[i + 1] == ']')
                ++i; // a ']' first in a class is a character
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0)
                return i + 1;
        }
        if (depth == 0 && !inClass)
            return i + 1;
    }
    return std::string::npos;
}

// The longest run of plain characters at the top level of the pattern (not
// in a group, class or repetition that may leave it out), which every match
// therefore contains. Empty when the pattern has alternatives at the top
// level, inline options or escapes this reading does not know. `plain`:
// the pattern is exactly that text.
std::string RequiredText(const std::string& p, bool& plain)
{
    plain = true;
    if (p.find("(?") != std::string::npos || p.find("\\Q") != std::string::npos)
        return {};
    // Alternatives at the top level: no text is certain.
    for (std::size_t i = 0; i < p.size();) {
        if (p[i] == '\\') {
            i += 2;
        } else if (p[i] == '(' || p[i] == '[') {
            i = SkipBracket(p, i);
        } else if (p[i] == '|') {
            return {};
        } else {
            ++i;
        }
    }
    std::string best, run;
    auto flush = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size())
                return {};
            const char d = p[i + 1];
            if (std::isalnum(static_cast<unsigned char>(d))) {
                // Classes and anchors (\d, \s, \b, ...) are no text; the
                // other letter escapes are not read here.
                if (!std::strchr("bBdDsSwWAzZGhHvVR", d))
                    return {};
                plain = false;
                flush();
            } else {
                run += d;
            }
            i += 2;
        } else if (c == '(' || c == '[') {
            plain = false;
            flush();
            i = SkipBracket(p, i);
            if (i == std::string::npos)
                return {};
        } else if (IsQuantifier(c)) {
            plain = false;
            // The character before may be absent, except before a '+'.
            if (c != '+' && !run.empty())
                run.pop_back();
            flush();
            if (c == '{') {
                const auto close = p.find('}', i);
                if (close == std::string::npos)
                    return {};
                i = close;
            }
            ++i;
            if (i < p.size() && (p[i] == '?' || p[i] == '+'))
                ++i; // lazy or possessive
        } else if (c == '.' || c == '^' || c == '$' || c == '|' || c == ')') {
            plain = false;
            flush();
            ++i;
        } else {
            run += c;
            ++i;
        }
    }
    flush();
    return best;
}

} // namespace

struct Regex::Impl {
    std::once_flag compile;
    pcre2_code* code = nullptr;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_match_context* context = nullptr;
    // Compiled to machine code once it has searched enough text to repay
    // that: a collection has hundreds of expressions, and compiling one
    // costs as much as interpreting it over a few hundred strings, so the
    // strings of a small file are searched by the interpreter.
    std::once_flag jit;
    std::atomic<bool> compiled{false};
    std::atomic<std::size_t> interpreted{0}; // subject bytes, and kSearchCost a search
    // Held by the interpreter's searches until the code is compiled, which
    // no search may run beside.
    std::shared_mutex compiling;

    ~Impl()
    {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

Regex::Regex(const std::string& pattern, bool caseless) : Regex(pattern, caseless, true) {}

Regex::Regex(const std::string& pattern, bool caseless, Known) : Regex(pattern, caseless, false) {}

Regex::Regex(const std::string& pattern, bool caseless, bool now)
    : m_impl(std::make_unique<Impl>()), m_pattern(pattern)
{
    if (pattern.size() > kMaxPatternLength)
        throw std::invalid_argument("regular expression longer than " + std::to_string(kMaxPatternLength) +
                                    " bytes");
    m_caseless = caseless;
    if (now && !Code()) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(m_impl->error, message, sizeof message);
        throw std::invalid_argument(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                                    std::to_string(m_impl->offset));
    }
    m_required = RequiredText(pattern, m_plain);
    if (caseless) {
        for (char& c : m_required) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                // Caseless matching beyond ASCII is Unicode's: no shortcut.
                m_required.clear();
                m_plain = false;
                break;
            }
            c = AsciiLower(c);
        }
    }
    if (m_required.empty())
        m_plain = false;
    m_impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(m_impl->context, kMatchLimit);
    pcre2_set_depth_limit(m_impl->context, kDepthLimit);
    pcre2_set_heap_limit(m_impl->context, kHeapLimitKiB);
}

Regex::~Regex() = default;

const void* Regex::Code() const
{
    std::call_once(m_impl->compile, [this] {
        pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
        pcre2_set_parens_nest_limit(compile, kParensNestLimit);
        pcre2_set_max_pattern_length(compile, kMaxPatternLength);
        const std::uint32_t options =
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (m_caseless ? PCRE2_CASELESS : 0u);
        m_impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_pattern.data()), m_pattern.size(), options,
                                     &m_impl->error, &m_impl->offset, compile);
        pcre2_compile_context_free(compile);
    });
    return m_impl->code;
}

bool Regex::Search(std::string_view subject, const std::string* asciiLower) const
{
    return Search(subject, asciiLower ? std::string_view(*asciiLower) : std::string_view(), asciiLower != nullptr);
}

bool Regex::Search(std::string_view subject, std::string_view asciiLower, bool ascii) const
{
    if (!m_required.empty()) {
        // A caseless pattern may match a non-ASCII subject through Unicode
        // case folding ("\u212A" is a 'k'): only ASCII subjects are cut short.
        const std::string_view text = !m_caseless ? subject : ascii ? asciiLower : std::string_view();
        if (!m_caseless || ascii) {
            if (text.find(m_required) == std::string_view::npos)
                return false;
            if (m_plain)
                return true;
        }
    }
    return Search(subject);
}

bool Regex::Search(std::string_view subject) const
{
    if (!Code())
        return false;
    // The JIT is a speed-up only: without it the interpreter runs.
    auto match = [&](std::uint32_t options) {
        thread_local MatchData data;
        return pcre2_match(m_impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                           data.data, m_impl->context);
    };
    int rc = 0;
    bool matched = false;
    if (!m_impl->compiled.load(std::memory_order_acquire)) {
        const std::size_t cost = subject.size() + kSearchCost;
        if (m_impl->interpreted.fetch_add(cost, std::memory_order_relaxed) + cost < kInterpretedBytes) {
            std::shared_lock<std::shared_mutex> interpreting(m_impl->compiling);
            rc = match(PCRE2_NO_JIT);
            matched = true;
        } else {
            std::call_once(m_impl->jit, [this] {
                std::unique_lock<std::shared_mutex> alone(m_impl->compiling);
                pcre2_jit_compile(m_impl->code, PCRE2_JIT_COMPLETE);
                m_impl->compiled.store(true, std::memory_order_release);
            });
        }
    }
    if (!matched)
        rc = match(0);
    if (rc >= 0)
        return true; // 0: matched, the one-pair vector was too small for the groups
    if (rc != PCRE2_ERROR_NOMATCH)
        m_giveUps.fetch_add(1, std::memory_order_relaxed);
    return false;
}

} // namespace zefra::capa
