// Crash reports: the toolkit's debug report of an exception, and the report
// that a fatal signal writes from its handler.
#include "gui/app/crashreport.h"

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <new>
#include <string>
#include <system_error>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Reports made within one second get numbered names up to this many.
constexpr int kMaxReportsPerSecond = 99;

void SetWorkingFolderAside(const wxString& folder)
{
    const std::filesystem::path from(folder.utf8_string());
    for (int n = 2; n <= kMaxReportsPerSecond; ++n) {
        std::filesystem::path aside = from;
        aside += "-" + std::to_string(n);
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, error)))
            continue;
        std::filesystem::rename(from, aside, error);
        return;
    }
}

} // namespace

wxString GenerateCrashReport(const wxString& root, wxDebugReport::Context context, bool interactive)
{
    wxDebugReportCompress report;
    if (!report.IsOk())
        return {};
    report.AddAll(context);

    const wxFileName metadata(root, "metadata.txt");
    if (metadata.FileExists())
        report.AddFile(metadata.GetFullPath(), "Build information");

    if (interactive && !wxDebugReportPreviewStd().Show(report))
        return {};
    if (!report.Process())
        return {};

    // A report of the same second never replaces an earlier one: the later
    // gets "-2", "-3", ... behind the time.
    const wxString stamp = wxDateTime::Now().Format("%Y-%m-%d_%H-%M-%S");
    wxString path = report.GetCompressedFileName();
    for (int n = 1; n <= kMaxReportsPerSecond; ++n) {
        const wxString name = n == 1 ? stamp : wxString::Format("%s-%d", stamp, n);
        const wxString target = wxFileName(root, name + ".crash.zip").GetFullPath();
        if (path == target)
            break;
        if (wxFileName::Exists(target, wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW))
            continue;
        wxLogNull quiet;
        if (wxCopyFile(path, target, false)) {
            wxRemoveFile(path);
            path = target;
            break;
        }
    }

    const wxString message = wxString::Format(
        "Report generated in \"%s\".\nPlease attach this file when you report the problem to the Quorix team.",
        path);
    if (interactive)
        wxMessageBox(message, "Message", wxOK);
    else
        std::fprintf(stderr, "%s\n", static_cast<const char*>(message.utf8_str()));

    // The uncompressed files stay, for the curious; but the toolkit names
    // their folder after the process and the second, so the folder moves to
    // a name of its own, and a later report of the same second can make its
    // folder.
    SetWorkingFolderAside(report.GetDirectory());
    report.Reset();
    return path;
}

// ---------------------------------------------------------------------------
// Reports of fatal signals
//
// Everything below the handler's entry runs in a signal handler, perhaps on
// an overflowed stack or with the heap's locks held: no allocation, no
// stdio, no toolkit; only system calls, static buffers and the few library
// calls that are safe there (backtrace, warmed up beforehand, and dladdr,
// which is what backtrace_symbols_fd uses).

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The handler's own stack: what it needs (the unwinder, a few frames of its
// own; the report's text lives in static buffers) with plenty to spare.
constexpr std::size_t SignalStackSize = 256 * 1024;

// A text built in a fixed buffer; what does not fit is cut off.
struct FixedText
{
    char* data;
    std::size_t capacity;
    std::size_t size = 0;

    void Append(const char* text, std::size_t length)
    {
        const std::size_t n = std::min(length, capacity - size);
        std::memcpy(data + size, text, n);
        size += n;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void AppendNumber(std::uint64_t value, unsigned base = 10, unsigned width = 1)
    {
        char digits[24];
        unsigned n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && n < sizeof(digits));
        while (n < width && n < sizeof(digits))
            digits[n++] = '0';
        while (n > 0)
            Append(&digits[--n], 1);
    }
    void AppendAddress(std::uintptr_t value)
    {
        Append("0x");
        AppendNumber(value, 16);
    }
    // An attribute's value: markup characters as entities, control bytes
    // dropped.
    void AppendEscaped(const char* text)
    {
        for (; *text; ++text) {
            switch (*text) {
            case '&': Append("&amp;"); break;
            case '<': Append("&lt;"); break;
            case '>': Append("&gt;"); break;
            case '"': Append("&quot;"); break;
            default:
                if (static_cast<unsigned char>(*text) >= 0x20)
                    Append(text, 1);
            }
        }
    }
};

struct SignalReportSettings
{
    char folder[4096] = {};   // with a trailing separator; empty: no report
    char entryName[256] = {}; // "<name>.xml"
    long utcOffset = 0;       // of the local time, in seconds
};

SignalReportSettings g_settings;
std::atomic<bool> g_settingsReady{false};
std::atomic<pid_t> g_reportingThread{0};

// The report's parts, built one after another (a crash ends the process, so
// one report is made at most).
char g_description[4 << 20];
char g_metadata[1 << 20];
char g_line[8192];
char g_read[16384];

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, p, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        size -= std::size_t(done);
    }
    return true;
}

std::uint32_t Crc32(const char* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Local civil time of the moment, from the offset taken when the folder was
// set (a change of daylight saving time since then is not seen).
struct CivilTime
{
    long year;
    unsigned month, day, hour, minute, second;
};

CivilTime LocalTimeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = now.tv_sec + g_settings.utcOffset;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime time{};
    time.day = unsigned(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    time.month = unsigned(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    time.year = long(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    time.hour = unsigned(rest / 3600);
    time.minute = unsigned(rest / 60 % 60);
    time.second = unsigned(rest % 60);
    return time;
}

// Reads a whole file into `text`, as much as fits; false when it cannot be
// opened.
bool ReadFileInto(const char* path, FixedText& text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (text.size < text.capacity) {
        const ssize_t n = ::read(fd, text.data + text.size, text.capacity - text.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.size += std::size_t(n);
    }
    ::close(fd);
    return true;
}

// A hexadecimal number at `text`, which is left after it.
std::uintptr_t ParseHex(const char*& text)
{
    std::uintptr_t value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9')
            value = value * 16 + std::uintptr_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + std::uintptr_t(c - 'a' + 10);
        else
            return value;
    }
}

// The loaded modules, from the process' memory map: one entry a file with
// the range its mappings cover.
void AppendModules(FixedText& out)
{
    out.Append("  <modules>\n");
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char module[4096] = {};
        std::uintptr_t moduleStart = 0, moduleEnd = 0;
        auto flush = [&] {
            if (module[0] == '\0')
                return;
            out.Append("    <module path=\"");
            out.AppendEscaped(module);
            out.Append("\" address=\"");
            out.AppendAddress(moduleStart);
            out.Append("\" size=\"");
            out.AppendAddress(moduleEnd - moduleStart);
            out.Append("\"/>\n");
            module[0] = '\0';
        };
        // A line: "start-end perms offset dev inode   path".
        auto take = [&](const char* line) {
            const char* end = line;
            const std::uintptr_t start = ParseHex(end);
            if (*end != '-')
                return;
            ++end;
            const std::uintptr_t stop = ParseHex(end);
            const char* path = std::strchr(line, '/');
            if (!path)
                return;
            if (std::strcmp(path, module) == 0 && start >= moduleEnd) {
                moduleEnd = stop;
                return;
            }
            flush();
            const std::size_t length = std::min(std::strlen(path), sizeof(module) - 1);
            std::memcpy(module, path, length);
            module[length] = '\0';
            moduleStart = start;
            moduleEnd = stop;
        };
        std::size_t lineSize = 0;
        for (;;) {
            const ssize_t n = ::read(fd, g_read, sizeof(g_read));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (g_read[i] != '\n') {
                    if (lineSize + 1 < sizeof(g_line))
                        g_line[lineSize++] = g_read[i];
                    continue;
                }
                g_line[lineSize] = '\0';
                take(g_line);
                lineSize = 0;
            }
        }
        ::close(fd);
        flush();
    }
    out.Append("  </modules>\n");
}

// The call stack of this thread: the handler's own frames first, then the
// frame that faulted and its callers.
void AppendStack(FixedText& out)
{
    void* frames[200];
    const int count = ::backtrace(frames, int(std::size(frames)));
    out.Append("  <stack>\n");
    for (int level = 0; level < count; ++level) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[level]);
        out.Append("    <frame level=\"");
        out.AppendNumber(unsigned(level));
        out.Append("\" address=\"");
        out.AppendAddress(address);
        out.Append("\"");
        // A name and the frame's offset from where that name starts.
        auto named = [&](const char* name, const char* nameAttribute, void* base, const char* offsetAttribute) {
            if (!name)
                return;
            out.Append(nameAttribute);
            out.AppendEscaped(name);
            out.Append(offsetAttribute);
            out.AppendAddress(address - reinterpret_cast<std::uintptr_t>(base));
            out.Append("\"");
        };
        Dl_info info{};
        if (::dladdr(frames[level], &info) != 0) {
            named(info.dli_sname, " function=\"", info.dli_saddr, "\" offset=\"");
            named(info.dli_fname, " module=\"", info.dli_fbase, "\" module_offset=\"");
        }
        out.Append("/>\n");
    }
    out.Append("  </stack>\n");
}

struct ZipEntry
{
    const char* name;
    const char* data;
    std::size_t size;
    std::uint32_t crc = 0;
    std::uint32_t offset = 0;
};

void PutLittleEndian(FixedText& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        const char byte = char((value >> (8 * i)) & 0xFF);
        out.Append(&byte, 1);
    }
}

// The fields that an entry's local header and its directory entry share:
// version needed, flags, method (stored), time, date, checksum, sizes and
// the name's length.
void PutEntryFields(FixedText& header, const ZipEntry& entry, std::uint32_t dosTime, std::uint32_t dosDate)
{
    PutLittleEndian(header, 20, 2);
    PutLittleEndian(header, 0, 2);
    PutLittleEndian(header, 0, 2);
    PutLittleEndian(header, dosTime, 2);
    PutLittleEndian(header, dosDate, 2);
    PutLittleEndian(header, entry.crc, 4);
    PutLittleEndian(header, std::uint32_t(entry.size), 4);
    PutLittleEndian(header, std::uint32_t(entry.size), 4);
    PutLittleEndian(header, std::uint32_t(std::strlen(entry.name)), 2);
}

// A zip archive of stored (uncompressed) entries.
bool WriteZip(int fd, ZipEntry* entries, std::size_t count, const CivilTime& time)
{
    const std::uint32_t dosTime = (time.hour << 11) | (time.minute << 5) | (time.second / 2);
    const std::uint32_t dosDate = (std::uint32_t(std::max(0L, time.year - 1980)) << 9) | (time.month << 5) | time.day;
    char headerBuffer[512];
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ZipEntry& entry = entries[i];
        entry.crc = Crc32(entry.data, entry.size);
        entry.offset = offset;
        FixedText header{headerBuffer, sizeof(headerBuffer)};
        PutLittleEndian(header, 0x04034b50, 4);
        PutEntryFields(header, entry, dosTime, dosDate);
        PutLittleEndian(header, 0, 2); // extra
        header.Append(entry.name);
        if (!WriteAll(fd, header.data, header.size) || !WriteAll(fd, entry.data, entry.size))
            return false;
        offset += std::uint32_t(header.size + entry.size);
    }
    std::uint32_t directorySize = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ZipEntry& entry = entries[i];
        FixedText header{headerBuffer, sizeof(headerBuffer)};
        PutLittleEndian(header, 0x02014b50, 4);
        PutLittleEndian(header, 0x0314, 2); // made by: Unix, 2.0
        PutEntryFields(header, entry, dosTime, dosDate);
        PutLittleEndian(header, 0, 2); // extra
        PutLittleEndian(header, 0, 2); // comment
        PutLittleEndian(header, 0, 2); // disk
        PutLittleEndian(header, 0, 2); // internal attributes
        PutLittleEndian(header, 0100644u << 16, 4);
        PutLittleEndian(header, entry.offset, 4);
        header.Append(entry.name);
        if (!WriteAll(fd, header.data, header.size))
            return false;
        directorySize += std::uint32_t(header.size);
    }
    FixedText end{headerBuffer, sizeof(headerBuffer)};
    PutLittleEndian(end, 0x06054b50, 4);
    PutLittleEndian(end, 0, 2);
    PutLittleEndian(end, 0, 2);
    PutLittleEndian(end, std::uint32_t(count), 2);
    PutLittleEndian(end, std::uint32_t(count), 2);
    PutLittleEndian(end, directorySize, 4);
    PutLittleEndian(end, offset, 4);
    PutLittleEndian(end, 0, 2);
    return WriteAll(fd, end.data, end.size);
}

void WriteSignalReport(int signal, const siginfo_t* info)
{
    const CivilTime time = LocalTimeNow();

    FixedText description{g_description, sizeof(g_description)};
    description.Append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report version=\"1.0\" kind=\"exception\">\n");
    utsname system{};
    if (::uname(&system) == 0) {
        description.Append("  <system description=\"");
        for (const char* part : {system.sysname, system.release, system.version, system.machine}) {
            description.AppendEscaped(part);
            description.Append(" ");
        }
        description.size -= 1;
        description.Append("\"/>\n");
    }
    description.Append("  <exception signal=\"");
    description.Append(SignalName(signal));
    description.Append("\" number=\"");
    description.AppendNumber(unsigned(signal));
    description.Append("\" code=\"");
    description.AppendNumber(unsigned(info ? info->si_code : 0));
    description.Append("\" address=\"");
    description.AppendAddress(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    description.Append("\" thread=\"");
    description.AppendNumber(unsigned(::gettid()));
    description.Append("\" main_thread=\"");
    description.Append(::gettid() == ::getpid() ? "yes" : "no");
    description.Append("\"/>\n");
    AppendModules(description);
    AppendStack(description);
    description.Append("</report>\n");

    char metadataPath[sizeof(g_settings.folder) + 16];
    FixedText metadataName{metadataPath, sizeof(metadataPath) - 1};
    metadataName.Append(g_settings.folder);
    metadataName.Append("metadata.txt");
    metadataPath[metadataName.size] = '\0';
    FixedText metadata{g_metadata, sizeof(g_metadata)};
    const bool hasMetadata = ReadFileInto(metadataPath, metadata);

    // "<YYYY-mm-dd_HH-MM-SS>.crash.zip" in the folder.
    char pathBuffer[sizeof(g_settings.folder) + 64];
    FixedText path{pathBuffer, sizeof(pathBuffer) - 1};
    path.Append(g_settings.folder);
    path.AppendNumber(std::uint64_t(std::max(0L, time.year)), 10, 4);
    path.Append("-");
    path.AppendNumber(time.month, 10, 2);
    path.Append("-");
    path.AppendNumber(time.day, 10, 2);
    path.Append("_");
    path.AppendNumber(time.hour, 10, 2);
    path.Append("-");
    path.AppendNumber(time.minute, 10, 2);
    path.Append("-");
    path.AppendNumber(time.second, 10, 2);
    // A report of the same second never replaces an earlier one: the later
    // gets "-2", "-3", ... behind the time.
    const std::size_t stem = path.size;
    int fd = -1;
    for (int n = 1; n <= kMaxReportsPerSecond && fd < 0; ++n) {
        path.size = stem;
        if (n > 1) {
            path.Append("-");
            path.AppendNumber(std::uint64_t(n), 10, 1);
        }
        path.Append(".crash.zip");
        pathBuffer[path.size] = '\0';
        fd = ::open(pathBuffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return;
    }
    if (fd < 0)
        return;
    ZipEntry entries[] = {{g_settings.entryName, description.data, description.size},
                          {"metadata.txt", metadata.data, metadata.size}};
    const bool written = WriteZip(fd, entries, hasMetadata ? 2 : 1, time);
    ::close(fd);
    if (!written) {
        ::unlink(pathBuffer);
        return;
    }
    char messageBuffer[sizeof(pathBuffer) + 160];
    FixedText message{messageBuffer, sizeof(messageBuffer)};
    message.Append("Report generated in \"");
    message.Append(pathBuffer);
    message.Append("\".\nPlease attach this file when you report the problem to the Quorix team.\n");
    WriteAll(STDERR_FILENO, message.data, message.size);
}

// Ends the process by `signal` with its default action, so that its exit
// status (and a core dump, where enabled) tells what happened.
[[noreturn]] void DieBySignal(int signal)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void OnFatalSignal(int signal, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    const pid_t self = ::gettid();
    pid_t expected = 0;
    if (!g_reportingThread.compare_exchange_strong(expected, self)) {
        // Another thread reports and then ends the process.
        if (expected != self)
            for (;;)
                ::pause();
        DieBySignal(signal);
    }
    if (g_settingsReady.load())
        WriteSignalReport(signal, info);
    errno = savedErrno;
    DieBySignal(signal);
}

// Gives the calling thread a signal stack of its own (with a guard page
// below it); null when it has one already or none can be made.
void* MakeSignalStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return nullptr;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, SignalStackSize + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = SignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, SignalStackSize + page);
        return nullptr;
    }
    return memory;
}

// The signal stack of a thread started after the handlers, released when the
// thread ends (also by pthread_exit or cancellation, which unwind).
class ThreadSignalStack
{
public:
    ThreadSignalStack() : m_memory(MakeSignalStack()) {}
    ~ThreadSignalStack()
    {
        if (!m_memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_memory, SignalStackSize + std::size_t(::sysconf(_SC_PAGESIZE)));
    }
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* m_memory;
};

std::atomic<bool> g_threadStacks{false};

struct ThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* StartWithSignalStack(void* argument)
{
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    ThreadSignalStack stack;
    return start.routine(start.argument);
}

} // namespace

// Every thread of the process, whoever starts it (the engine's task pools,
// the toolkit's threads, the interpreter's, a library's), starts through
// here, so that each gets its signal stack before it runs any code of its
// own: a signal stack belongs to one thread and new threads have none.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!create)
        return EAGAIN;
    if (!g_threadStacks.load())
        return create(thread, attributes, routine, argument);
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start)
        return EAGAIN;
    const int result = create(thread, attributes, &StartWithSignalStack, start);
    if (result != 0)
        delete start;
    return result;
}

void InstallFatalSignalReports()
{
    // The first backtrace loads the unwinder, which is no work for a
    // signal handler.
    void* frame[1];
    ::backtrace(frame, 1);

    MakeSignalStack();
    g_threadStacks.store(true);

    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while the report is made ends the process at once.
    sigemptyset(&action.sa_mask);
    for (const int signal : FatalSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : FatalSignals)
        ::sigaction(signal, &action, nullptr);
}

void SetFatalSignalReportFolder(const wxString& root, const wxString& name)
{
    g_settingsReady.store(false);
    wxString folder = root;
    if (!folder.empty() && !wxFileName::IsPathSeparator(folder.Last()))
        folder += wxFileName::GetPathSeparator();
    const std::string folderBytes = folder.utf8_string();
    const std::string nameBytes = (name + ".xml").utf8_string();
    if (folderBytes.length() >= sizeof(g_settings.folder) || nameBytes.length() >= sizeof(g_settings.entryName))
        return;
    std::memcpy(g_settings.folder, folderBytes.data(), folderBytes.length() + 1);
    std::memcpy(g_settings.entryName, nameBytes.data(), nameBytes.length() + 1);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local))
        g_settings.utcOffset = local.tm_gmtoff;
    g_settingsReady.store(!folder.empty());
}
