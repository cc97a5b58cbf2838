// How many arguments the commonly imported functions of Windows and the C
// library take, so that a call of one passes what it takes rather than
// every argument register written before it.
#include "engine/code/decompiler/lifter.h"

#include <string_view>
#include <unordered_map>

namespace zefra::decompile {

namespace {

// One table entry. The lookup table keeps views of name and pointers to the entry itself, so both
// must live as long as the program, as the string literals and the static array do.
struct Known {
    const char* name;
    std::uint8_t arguments;
    bool textVariants = false; // also named with an "A" or "W" at the end
};

// Functions of a fixed number of arguments only: one of variable arguments
// (printf, open, ioctl, ...) passes what its caller sets.
const Known kKnown[] = {
    // Time, threads and synchronisation.
    {"GetSystemTimeAsFileTime", 1}, {"GetSystemTimePreciseAsFileTime", 1}, {"GetSystemTime", 1},
    {"GetLocalTime", 1}, {"GetTickCount", 0}, {"GetTickCount64", 0}, {"QueryPerformanceCounter", 1},
    {"QueryPerformanceFrequency", 1}, {"Sleep", 1}, {"SleepEx", 2}, {"SwitchToThread", 0},
    {"GetLastError", 0}, {"SetLastError", 1}, {"GetCurrentProcess", 0}, {"GetCurrentProcessId", 0},
    {"GetCurrentThread", 0}, {"GetCurrentThreadId", 0}, {"CloseHandle", 1}, {"DuplicateHandle", 7},
    {"GetHandleInformation", 2}, {"SetHandleInformation", 3}, {"WaitForSingleObject", 2},
    {"WaitForSingleObjectEx", 3}, {"WaitForMultipleObjects", 4}, {"WaitForMultipleObjectsEx", 5},
    {"CreateEvent", 4, true}, {"SetEvent", 1}, {"ResetEvent", 1}, {"CreateMutex", 3, true},
    {"ReleaseMutex", 1}, {"CreateSemaphore", 4, true}, {"ReleaseSemaphore", 3}, {"CreateThread", 6},
    {"CreateRemoteThread", 7}, {"ExitThread", 1}, {"ExitProcess", 1}, {"TerminateThread", 2},
    {"TerminateProcess", 2}, {"ResumeThread", 1}, {"SuspendThread", 1}, {"GetExitCodeThread", 2},
    {"GetExitCodeProcess", 2}, {"SetThreadPriority", 2}, {"GetThreadPriority", 1}, {"QueueUserAPC", 3},
    {"InitializeCriticalSection", 1}, {"InitializeCriticalSectionAndSpinCount", 2},
    {"DeleteCriticalSection", 1}, {"EnterCriticalSection", 1}, {"LeaveCriticalSection", 1},
    {"TryEnterCriticalSection", 1}, {"TlsAlloc", 0}, {"TlsFree", 1}, {"TlsGetValue", 1}, {"TlsSetValue", 2},
    // Modules, memory and processes.
    {"LoadLibrary", 1, true}, {"LoadLibraryEx", 3, true}, {"FreeLibrary", 1}, {"GetProcAddress", 2},
    {"GetModuleHandle", 1, true}, {"GetModuleHandleEx", 3, true}, {"GetModuleFileName", 3, true},
    {"VirtualAlloc", 4}, {"VirtualAllocEx", 5}, {"VirtualFree", 3}, {"VirtualProtect", 4},
    {"VirtualProtectEx", 5}, {"VirtualQuery", 3}, {"GetProcessHeap", 0}, {"HeapCreate", 3},
    {"HeapDestroy", 1}, {"HeapAlloc", 3}, {"HeapReAlloc", 4}, {"HeapFree", 3}, {"HeapSize", 3},
    {"OpenProcess", 3}, {"ReadProcessMemory", 5}, {"WriteProcessMemory", 5}, {"CreateProcess", 10, true},
    {"WinExec", 2}, {"GetSystemInfo", 1}, {"IsDebuggerPresent", 0}, {"OutputDebugString", 1, true},
    {"RaiseException", 4}, {"SetUnhandledExceptionFilter", 1}, {"UnhandledExceptionFilter", 1},
    {"RtlCaptureContext", 1}, {"RtlLookupFunctionEntry", 3}, {"RtlVirtualUnwind", 8},
    {"GetStartupInfo", 1, true}, {"GetCommandLine", 0, true}, {"GetEnvironmentVariable", 3, true},
    // Files, text and the registry.
    {"CreateFile", 7, true}, {"ReadFile", 5}, {"WriteFile", 5}, {"SetFilePointer", 4}, {"GetFileSize", 2},
    {"FlushFileBuffers", 1}, {"DeleteFile", 1, true}, {"FindFirstFile", 2, true}, {"FindNextFile", 2, true},
    {"FindClose", 1}, {"GetTempPath", 2, true}, {"GetStdHandle", 1}, {"MultiByteToWideChar", 6},
    {"WideCharToMultiByte", 8}, {"lstrlen", 1, true}, {"RegOpenKeyEx", 5, true}, {"RegCreateKeyEx", 9, true},
    {"RegQueryValueEx", 6, true}, {"RegSetValueEx", 6, true}, {"RegCloseKey", 1}, {"MessageBox", 4, true},
    // Sockets.
    {"WSAStartup", 2}, {"WSACleanup", 0}, {"WSAGetLastError", 0}, {"socket", 3}, {"connect", 3},
    {"bind", 3}, {"listen", 2}, {"accept", 3}, {"send", 4}, {"recv", 4}, {"closesocket", 1},
    // The C library.
    {"malloc", 1}, {"calloc", 2}, {"realloc", 2}, {"reallocarray", 3}, {"free", 1}, {"memcpy", 3},
    {"memmove", 3}, {"memset", 3}, {"memcmp", 3}, {"memchr", 3}, {"__memcpy_chk", 4}, {"strlen", 1},
    {"strnlen", 2}, {"strcpy", 2}, {"strncpy", 3}, {"strcat", 2}, {"strncat", 3}, {"strcmp", 2},
    {"strncmp", 3}, {"strcoll", 2}, {"strchr", 2}, {"strrchr", 2}, {"strstr", 2}, {"strspn", 2},
    {"strcspn", 2}, {"strpbrk", 2}, {"strdup", 1}, {"strndup", 2}, {"strerror", 1}, {"strtol", 3},
    {"strtoul", 3}, {"strtoll", 3}, {"strtoull", 3}, {"atoi", 1}, {"atol", 1}, {"wcslen", 1},
    {"wcscpy", 2}, {"wcscmp", 2}, {"abort", 0}, {"exit", 1}, {"_exit", 1}, {"atexit", 1}, {"getenv", 1},
    {"setenv", 3}, {"unsetenv", 1}, {"fopen", 2}, {"fclose", 1}, {"fread", 4}, {"fwrite", 4}, {"fflush", 1},
    {"fputs", 2}, {"fputc", 2}, {"putchar", 1}, {"puts", 1}, {"fgets", 3}, {"fgetc", 1}, {"getc", 1},
    {"ungetc", 2}, {"fseek", 3}, {"ftell", 1}, {"fileno", 1}, {"feof", 1}, {"ferror", 1},
    {"fputs_unlocked", 2}, {"fflush_unlocked", 1}, {"fwrite_unlocked", 4}, {"vfprintf", 3}, {"vprintf", 2},
    {"vsprintf", 3}, {"vsnprintf", 4}, {"close", 1}, {"read", 3}, {"write", 3}, {"lseek", 3},
    {"stat", 2}, {"fstat", 2}, {"lstat", 2}, {"isatty", 1}, {"getpid", 0}, {"__errno_location", 0},
    {"_errno", 0}, {"__stack_chk_fail", 0}, {"__assert_fail", 4}, {"dcgettext", 3}, {"dgettext", 2},
    {"gettext", 1}, {"textdomain", 1}, {"bindtextdomain", 2}, {"setlocale", 2}, {"localeconv", 0},
    {"nl_langinfo", 1}, {"raise", 1}, {"signal", 2}, {"sigaction", 3}, {"qsort", 4}, {"bsearch", 5},
    {"time", 1}, {"localtime", 1}, {"gmtime", 1}, {"strftime", 4}, {"clock_gettime", 2},
    {"gettimeofday", 2}, {"fnmatch", 3}, {"getopt_long", 5}, {"mbrtowc", 4}, {"__overflow", 2},
    {"__uflow", 1}, {"longjmp", 2}, {"pthread_self", 0}, {"pthread_create", 4}, {"pthread_join", 2},
    {"pthread_mutex_init", 2}, {"pthread_mutex_destroy", 1}, {"pthread_mutex_lock", 1},
    {"pthread_mutex_unlock", 1}, {"_beginthreadex", 6}, {"_endthreadex", 1}, {"__getmainargs", 5},
    {"__wgetmainargs", 5}, {"_initterm", 2}, {"_amsg_exit", 1}, {"_cexit", 0}, {"_onexit", 1},
    {"__set_app_type", 1}, {"_lock", 1}, {"_unlock", 1}, {"__dllonexit", 3}, {"_fpreset", 0},
};

using Table = std::unordered_map<std::string_view, const Known*>;

// Builds the index on the first call and reuses it afterwards; initialisation of a function's
// static variable is thread-safe in C++. The array stays the one place to edit.
const Table& KnownTable()
{
    static const Table table = [] {
        Table t;
        // emplace keeps the entry already present, so if a name were listed twice the earlier one
        // would win.
        for (const Known& k : kKnown)
            t.emplace(k.name, &k);
        return t;
    }();
    return table;
}

// Looks a bare name up, case-sensitively, first as spelled and then without a final A or W.
// "CreateFileW" is not listed, is cut to "CreateFile", whose entry has text variants, and gives 7.
std::optional<std::size_t> Find(std::string_view name)
{
    const Table& table = KnownTable();
    // An entry with text variants does not match by its base name alone: plain "CreateFile" falls
    // through and gives none.
    if (auto it = table.find(name); it != table.end() && !it->second->textVariants)
        return it->second->arguments;
    // The flag is checked again after the cut, so "SleepW" does not pass for "Sleep". The size
    // test keeps a lone "A" or "W" from being cut to an empty name.
    if (name.size() > 1 && (name.back() == 'A' || name.back() == 'W'))
        if (auto it = table.find(name.substr(0, name.size() - 1)); it != table.end() && it->second->textVariants)
            return it->second->arguments;
    return std::nullopt;
}

} // namespace

// Strips the decorations from the outside in: import prefix, then the part from '@', then a
// leading underscore if the name is still not found. "__imp__CloseHandle@4" becomes
// "CloseHandle@4", then "CloseHandle", and gives 1. A result of 0 is a real answer, a function
// without arguments, and differs from none, which means the count is not known.
std::optional<std::size_t> KnownArgumentCount(const std::wstring& fullName)
{
    // Names are ASCII; anything else is no name of the table.
    std::string name;
    for (wchar_t c : fullName) {
        // wchar_t is signed on some platforms, so the lower bound rejects negative values as well
        // as an embedded null. What passes fits a char without loss.
        if (c <= 0 || c >= 0x80)
            return std::nullopt;
        name.push_back(static_cast<char>(c));
    }
    // n is a view into name and is only narrowed from here on; name must stay unchanged while n is
    // in use.
    std::string_view n = name;
    // The longer prefix has to be tried first: "__imp_" also matches the start of "__imp__free"
    // and would leave "_free" instead of "free".
    for (std::string_view prefix : {"__imp__", "__imp_", "_imp__"})
        if (n.substr(0, prefix.size()) == prefix) {
            n.remove_prefix(prefix.size());
            // At most one prefix is removed, so whatever follows it is kept as part of the name.
            break;
        }
    // "name@plt", "name@GLIBC_2.2.5"; a 32-bit stdcall name ends with the
    // bytes of its arguments ("_Sleep@4").
    if (const auto at = n.find('@'); at != std::string_view::npos && at > 0) {
        const std::string_view after = n.substr(at + 1);
        // With one to three digits the number is at most 999, so the conversion below can neither
        // fail nor overflow. In "free@plt" the suffix is also three characters long, but they are
        // not digits.
        const bool bytes = !after.empty() && after.size() <= 3 &&
                           after.find_first_not_of("0123456789") == std::string_view::npos;
        // The suffix answers without the table, so this works for unlisted functions too. Each
        // argument takes a multiple of 4 bytes on the 32-bit stack: "_CreateFileW@28" gives 28 / 4
        // = 7. This counts stack words, so an 8-byte argument counts as two. A size that is no
        // multiple of 4 gives none.
        if (bytes && n[0] == '_') {
            const std::size_t count = std::stoul(std::string(after));
            return count % 4 == 0 ? std::optional<std::size_t>(count / 4) : std::nullopt;
        }
        // Cutting at the first '@' also handles a version written with two of them, as in
        // "stat@@GLIBC_2.33".
        n = n.substr(0, at);
    }
    // The spelling as given goes first because some listed names, such as "_exit" and "_errno",
    // have an underscore of their own. "_free" misses here and is found as "free" by the second
    // try.
    if (auto known = Find(n))
        return known;
    // 32-bit C names carry a leading underscore ("_free").
    if (n.size() > 1 && n[0] == '_')
        return Find(n.substr(1));
    // Functions of variable arguments such as printf end here too, since the table leaves them out
    // and no fixed count would fit their calls.
    return std::nullopt;
}

} // namespace zefra::decompile
