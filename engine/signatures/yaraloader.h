// libyara, loaded the first time a Yara rule set is compiled or read back
// (engine internal). A program that never looks at Yara rules (a dump of
// some components, the window before its first scan) does not pay for the
// library and those it brings at its start.
#pragma once

#include <yara.h>

#include <string>

namespace zefra {

// The library's functions the rule sets call.
#define QUORIX_YARA_FUNCTIONS(X)                                                                                  \
    X(yr_initialize)                                                                                              \
    X(yr_compiler_create)                                                                                         \
    X(yr_compiler_destroy)                                                                                        \
    X(yr_compiler_set_callback)                                                                                   \
    X(yr_compiler_set_include_callback)                                                                           \
    X(yr_compiler_add_file)                                                                                       \
    X(yr_compiler_add_string)                                                                                     \
    X(yr_compiler_get_rules)                                                                                      \
    X(yr_rules_load_stream)                                                                                       \
    X(yr_rules_save_stream)                                                                                       \
    X(yr_rules_destroy)                                                                                           \
    X(yr_scanner_create)                                                                                          \
    X(yr_scanner_destroy)                                                                                         \
    X(yr_scanner_set_callback)                                                                                    \
    X(yr_scanner_set_flags)                                                                                       \
    X(yr_scanner_set_timeout)                                                                                     \
    X(yr_scanner_scan_mem)                                                                                        \
    X(yr_scanner_last_error_rule)

// One member a function, of the function's own name and type.
struct YaraApi {
#define QUORIX_YARA_MEMBER(name) decltype(&::name) name = nullptr;
    QUORIX_YARA_FUNCTIONS(QUORIX_YARA_MEMBER)
#undef QUORIX_YARA_MEMBER
};

// The file name the library is loaded by: the one of the version of the
// headers the rule sets are built with (the layout of the compiled rules
// the headers describe changes between versions).
inline constexpr const char* kYaraLibrary = "libyara.so.9";
static_assert(YR_MAJOR_VERSION == 4 && YR_MINOR_VERSION == 2, "libyara.so.9 is libyara 4.2");

// The functions, loaded on the first call (any thread; later calls return
// at once); null when the library or one of its functions cannot be
// loaded, for good: YaraLoadError then says why.
const YaraApi* LoadYara();

// Why LoadYara failed, naming the library; empty before it is tried and
// when it loaded.
std::string YaraLoadError();

} // namespace zefra
