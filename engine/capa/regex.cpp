#include "engine/capa/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

} // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl()
    {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

Regex::Regex(const std::string& pattern, bool caseless) : m_impl(std::make_unique<Impl>()), m_pattern(pattern)
{
    if (pattern.size() > kMaxPatternLength)
        throw std::invalid_argument("regular expression longer than " + std::to_string(kMaxPatternLength) +
                                    " bytes");
    pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
    pcre2_set_parens_nest_limit(compile, kParensNestLimit);
    pcre2_set_max_pattern_length(compile, kMaxPatternLength);
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options =
        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (caseless ? PCRE2_CASELESS : 0u);
    m_impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                 &offset, compile);
    pcre2_compile_context_free(compile);
    if (!m_impl->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                                    std::to_string(offset));
    }
    // The JIT is a speed-up only: without it the interpreter runs.
    pcre2_jit_compile(m_impl->code, PCRE2_JIT_COMPLETE);
    m_impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(m_impl->context, kMatchLimit);
    pcre2_set_depth_limit(m_impl->context, kDepthLimit);
    pcre2_set_heap_limit(m_impl->context, kHeapLimitKiB);
}

Regex::~Regex() = default;

bool Regex::Search(std::string_view subject) const
{
    thread_local MatchData match;
    const int rc = pcre2_match(m_impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               match.data, m_impl->context);
    if (rc >= 0)
        return true; // 0: matched, the one-pair vector was too small for the groups
    if (rc != PCRE2_ERROR_NOMATCH)
        m_giveUps.fetch_add(1, std::memory_order_relaxed);
    return false;
}

} // namespace zefra::capa
