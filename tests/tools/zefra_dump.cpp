// zefra_dump: analyses one file and prints every component it holds as JSON.
//
//   zefra_dump [--map] [--asm] [--time] [--only TAG[,TAG...]] [--root DIR]
//              [--config FILE] [--user-data DIR] [--bare] FILE [key=value ...]
//
// The analysis runs in the environment the program builds, so that it gives
// every analysis the program gives (Yara rules, capability rules and
// library signatures among them):
// --root names the application root (the folder of data/, bindings/ and
// static/); by default the one the program finds: $QUORIX_ROOT when set,
// else the parent of the folder holding this executable.
// --config names the settings file whose analysis settings apply; by
// default the program's config.ini (in the root when it is writable, else
// in $XDG_CONFIG_HOME/quorix or ~/.config/quorix), none when it is missing.
// A file that cannot be read, a line that is no setting, or a setting that is
// no number is an error.
// --user-data names the user data folder; by default the one the settings
// name, else ~/.quorix when it exists. A folder named that does not exist is
// an error.
// --bare runs without any of that: the engine's analysis alone.
//
// --map reads the file through a memory mapping; without it the file is
// mapped only where nobody changes it in place (zefra::OpenFileForAnalysis)
// and read whole otherwise.
// --asm also lists every decoded instruction (address, size, type, text).
// --time adds what each computation cost ("time": wall and CPU
// milliseconds, heap bytes held) and prints it as a table on stderr, with
// the peak resident memory when the run ended and that of the whole process
// (which includes what writing the dump took).
// --only computes only the components of these tags and those they depend
// on ("--only STR" reads no instruction); a tag that no computation makes is
// an error. The Python interpreter starts only when one of those calls into
// it (Analysis::RunNeedsPython), and starts while the analysis runs: only
// the computations that call into it wait for it. A whole run starts it at
// once, while the file is opened and its analysis made. A whole run also reads
// the library signatures and similarity databases ahead, beside the code
// analysis. With --time, the whole run's CPU time includes these.
//
// The JSON is written as it is made, components in tag order; helper
// threads format the components after the one being written ahead of their
// turn, a component of many elements in slices of them (at most a few
// megabytes held). A write that fails (a closed
// pipe, a full disk) is an error (exit status 1), as is running out of
// memory.
//
// A run that takes the file's digests ('ETPY') loads the digest library on
// a thread of its own from the start, while the file is read and its type
// found.
//
// FILE.quorix, when it exists, is loaded as the file's project first.
//
// Options are set on the analysis before the run, after (and over) those of
// the settings: "true"/"false" become
// booleans, integers (decimal or 0x...) integers, anything else text. Keys
// ending in "_force" are set forced. Output is stable: components by tag,
// elements in address order.
#include "engine/core/cryptoloader.h"
#include "engine/core/settings.h"
#include "engine/core/structure.h"
#include "engine/core/tasks.h"
#include "engine/flirt/flirt.h"
#include "engine/lookup/tilmarexdb.h"
#include "engine/zefra.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>

#include <unistd.h>

namespace {

// A failed write of the output (errno); no std::exception, so that the
// catches of the dump that turn a failed read into a field do not take it.
struct OutputError {
    int error;
};

// A JSON string of the text, written by Output. Bytes that are not UTF-8
// (raw structure fields, for example) are written one escape each, as if
// Latin-1, so that the output is always valid JSON.
struct JsonText {
    std::string_view text;
};

struct JsonWideText {
    const std::wstring& text;
};

JsonText Json(std::string_view text)
{
    return {text};
}

JsonWideText Json(const std::wstring& text)
{
    return {text};
}

// Addresses as numbers would lose precision in JSON readers above 2^53: a
// quoted "0x..." text.
struct HexNumber {
    std::uint64_t value;
};

HexNumber Hex(std::uint64_t value)
{
    return {value};
}

// The bytes of the output's buffers (Output).
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;

// Bytes of the output made ahead of their turn.
struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool buffer = false; // data is an output buffer (kOutputBuffer bytes)
};

// The components' JSON made side by side: helper threads each format whole
// components ahead into chunks, which the writing thread writes in order.
// The chunks held at once stay under a bound (over it by at most a chunk
// of the component being written, which the writing thread waits for when
// the others hold it all), so that a slow reader of the output does not
// make them pile up.
class FormattedAhead {
public:
    // Raised on a helper when the dump is abandoned (a failed write).
    struct Abandoned {};

    FormattedAhead(std::size_t count, std::size_t maxHeld) : m_slots(count), m_maxHeld(maxHeld) {}

    // Whether the caller is the one to format component `index` (each is
    // claimed once).
    bool Claim(std::size_t index) { return !m_slots[index].claimed.exchange(true); }

    // Helper side: a chunk of component `index`; waits while the chunks held
    // reach the bound, unless the writing thread waits for this one.
    void Push(std::size_t index, Chunk chunk)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_abandoned || m_held < m_maxHeld || (index == m_current && m_slots[index].chunks.empty());
        });
        if (m_abandoned)
            throw Abandoned{};
        m_held += chunk.size;
        m_slots[index].chunks.push_back(std::move(chunk));
        m_changed.notify_all();
    }
    // Helper side: component `index` is complete, or failed.
    void Finish(std::size_t index, std::exception_ptr failure)
    {
        std::lock_guard lock(m_mutex);
        m_slots[index].done = true;
        m_slots[index].failure = std::move(failure);
        m_changed.notify_all();
    }

    // Writing side: component `index` is the one being written now.
    void SetCurrent(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        m_current = index;
        m_changed.notify_all();
    }
    // Writing side: the next chunk of the current component into `chunk`;
    // false once it has none left (its failure, if any, is raised).
    bool Next(Chunk& chunk)
    {
        std::unique_lock lock(m_mutex);
        Slot& slot = m_slots[m_current];
        m_changed.wait(lock, [&] { return slot.done || !slot.chunks.empty(); });
        if (slot.chunks.empty()) {
            if (slot.failure)
                std::rethrow_exception(slot.failure);
            return false;
        }
        chunk = std::move(slot.chunks.front());
        slot.chunks.pop_front();
        m_held -= chunk.size;
        m_changed.notify_all();
        return true;
    }
    // An output buffer: one that a written chunk handed back, else a new
    // one. The chunks' memory is used again rather than taken fresh from
    // the system, which clears every page it hands out.
    std::unique_ptr<char[]> TakeBuffer()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_spare.empty()) {
                std::unique_ptr<char[]> buffer = std::move(m_spare.back());
                m_spare.pop_back();
                return buffer;
            }
        }
        return std::unique_ptr<char[]>(new char[kOutputBuffer]);
    }
    // Writing side: a chunk written, whose buffer serves again.
    void GiveBack(Chunk chunk)
    {
        if (!chunk.buffer)
            return;
        std::lock_guard lock(m_mutex);
        m_spare.push_back(std::move(chunk.data));
    }

    // Helpers waiting or pushing stop (Abandoned).
    void Abandon()
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_changed.notify_all();
    }

private:
    struct Slot {
        std::atomic<bool> claimed{false};
        std::deque<Chunk> chunks;
        bool done = false;
        std::exception_ptr failure;
    };
    std::vector<Slot> m_slots;
    const std::size_t m_maxHeld;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_current = 0;
    std::size_t m_held = 0;
    bool m_abandoned = false;
    std::vector<std::unique_ptr<char[]>> m_spare; // buffers of written chunks
};

// The JSON text, written to a file descriptor as it is made through a
// buffer of its own (the document is never whole in memory). Numbers are
// written as the standard streams write them by default. A write that fails
// throws OutputError. Made for a component formatted ahead, it hands its
// buffer over as a chunk each time it fills instead.
class Output {
public:
    explicit Output(int fd) : m_fd(fd), m_buffer(new char[kSize]) {}
    Output(FormattedAhead& ahead, std::size_t index) : m_ahead(&ahead), m_index(index), m_buffer(ahead.TakeBuffer()) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Inline, so that a literal's bytes are copied as a constant number of
    // them.
    [[gnu::always_inline]] Output& operator<<(std::string_view text)
    {
        if (text.size() > kSize - m_used)
            return WriteLong(text);
        std::memcpy(m_buffer.get() + m_used, text.data(), text.size());
        m_used += text.size();
        return *this;
    }
    // Inline, so that the length of a literal is known when compiling.
    [[gnu::always_inline]] Output& operator<<(const char* text) { return *this << std::string_view(text); }
    Output& operator<<(const std::string& text) { return *this << std::string_view(text); }

    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>)
    Output& operator<<(T value)
    {
        // bool and the character types would be written as a stream writes
        // them (a letter); the dump writes none of them as a number.
        static_assert(!std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                          !std::is_same_v<T, unsigned char>,
                      "cast to int or write true/false");
        if constexpr (std::is_enum_v<T>) {
            return *this << +static_cast<std::underlying_type_t<T>>(value);
        } else {
            char* at = Room(24);
            m_used = static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - m_buffer.get());
            return *this;
        }
    }

    Output& operator<<(double value)
    {
        char* at = Room(32);
        const int n = std::snprintf(at, 32, "%g", value);
        m_used += static_cast<std::size_t>(std::clamp(n, 0, 31));
        return *this;
    }

    Output& operator<<(HexNumber hex)
    {
        char* at = Room(24);
        *at++ = '"';
        *at++ = '0';
        *at++ = 'x';
        at = std::to_chars(at, at + 16, hex.value, 16).ptr;
        *at++ = '"';
        m_used = static_cast<std::size_t>(at - m_buffer.get());
        return *this;
    }

    Output& operator<<(JsonText json)
    {
        const std::string_view text = json.text;
        int utf8 = -1; // whether the text is UTF-8, known at its first byte above 0x7f
        *this << '"';
        std::size_t run = 0; // start of the bytes written as they are
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80)
                continue;
            if (c >= 0x80) {
                if (utf8 < 0)
                    utf8 = zefra::IsUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                if (utf8)
                    continue;
            }
            *this << text.substr(run, i - run);
            run = i + 1;
            Escape(c);
        }
        *this << text.substr(run);
        return *this << '"';
    }

    // As the JSON string of the text's UTF-8 (zefra::ConvertToUtf8), made
    // here without a copy.
    Output& operator<<(JsonWideText json) { return WriteCodePoints(json.text.data(), json.text.size()); }

    // A found string's characters as the JSON string of its text
    // (String::GetText), read where they are stored.
    Output& operator<<(const zefra::StringChars& chars)
    {
        const std::uint8_t* data = chars.data();
        switch (chars.width()) {
        case 1: return WriteCodePoints(data, chars.size());
        case 2: return WriteCodePoints(reinterpret_cast<const std::uint16_t*>(data), chars.size());
        default: return WriteCodePoints(reinterpret_cast<const std::uint32_t*>(data), chars.size());
        }
    }

    Output& operator<<(char c)
    {
        *Room(1) = c;
        ++m_used;
        return *this;
    }

    // Text that does not fit in the buffer's room: after what it holds.
    [[gnu::noinline]] Output& WriteLong(std::string_view text)
    {
        Flush();
        if (text.size() > kSize) {
            WriteAll(text.data(), text.size());
            return *this;
        }
        std::memcpy(m_buffer.get(), text.data(), text.size());
        m_used = text.size();
        return *this;
    }

    // A chunk formatted ahead: copied into the buffer when it fits there,
    // else written as it is after what the buffer holds.
    void WriteChunk(const Chunk& chunk)
    {
        if (chunk.size <= kSize - m_used) {
            std::memcpy(m_buffer.get() + m_used, chunk.data.get(), chunk.size);
            m_used += chunk.size;
            return;
        }
        Flush();
        WriteAll(chunk.data.get(), chunk.size);
    }

    // Writes what the buffer holds.
    void Flush()
    {
        if (m_ahead) {
            if (m_used > 0) {
                m_ahead->Push(m_index, {std::move(m_buffer), m_used, true});
                m_buffer = m_ahead->TakeBuffer();
            }
        } else {
            WriteAll(m_buffer.get(), m_used);
        }
        m_used = 0;
    }

private:
    static constexpr std::size_t kSize = kOutputBuffer;

    // The escape of a byte that JSON does not take as it is in a string.
    void Escape(unsigned char c)
    {
        char* at = Room(6);
        m_used = static_cast<std::size_t>(EscapeTo(at, c) - m_buffer.get());
    }

    // Writes the escape of `c` at `at` (at most 6 bytes); returns its end.
    static char* EscapeTo(char* at, unsigned char c)
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        *at++ = '\\';
        switch (c) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\n': *at++ = 'n'; break;
        case '\r': *at++ = 'r'; break;
        case '\t': *at++ = 't'; break;
        default:
            std::memcpy(at, "u00", 3);
            at[3] = kDigits[c >> 4];
            at[4] = kDigits[c & 15];
            at += 5;
        }
        return at;
    }

    // The JSON string of the code points (each a Unicode scalar value, or the
    // text is written as zefra::kCannotConvertToUtf8, as ConvertToUtf8 does),
    // in UTF-8. Written in slices, each into room made once for its longest
    // form (6 bytes a code point).
    template <class Unit>
    Output& WriteCodePoints(const Unit* units, std::size_t count)
    {
        if constexpr (sizeof(Unit) > 1) {
            const bool scalar = std::all_of(units, units + count, [](Unit u) {
                const auto c = static_cast<std::uint32_t>(u);
                return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
            });
            if (!scalar)
                return *this << Json(zefra::kCannotConvertToUtf8);
        }
        *this << '"';
        constexpr std::size_t kSlice = kSize / 16;
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(count - done, kSlice);
            char* at = Room(6 * n);
            const Unit* u = units + done;
            const Unit* const end = u + n;
            if constexpr (sizeof(Unit) == 1)
                at = CopyPlain(u, end, at);
            for (; u != end; ++u) {
                const auto c = static_cast<std::uint32_t>(*u);
                if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                    *at++ = static_cast<char>(c);
                } else if (c < 0x80) {
                    at = EscapeTo(at, static_cast<unsigned char>(c));
                } else if (c < 0x800) {
                    at[0] = static_cast<char>(0xC0 | (c >> 6));
                    at[1] = static_cast<char>(0x80 | (c & 0x3F));
                    at += 2;
                } else if (c < 0x10000) {
                    at[0] = static_cast<char>(0xE0 | (c >> 12));
                    at[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    at[2] = static_cast<char>(0x80 | (c & 0x3F));
                    at += 3;
                } else {
                    at[0] = static_cast<char>(0xF0 | (c >> 18));
                    at[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    at[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    at[3] = static_cast<char>(0x80 | (c & 0x3F));
                    at += 4;
                }
            }
            m_used = static_cast<std::size_t>(at - m_buffer.get());
            done += n;
        }
        return *this << '"';
    }

    // Copies the leading bytes of [u, end) that a JSON string holds as they
    // are (printable ASCII other than '"' and '\\'), eight at a time while
    // all eight are; advances u past them. The rest is left to the caller.
    template <class Byte>
    static char* CopyPlain(const Byte*& u, const Byte* end, char* at)
    {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        auto anyZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        while (end - u >= 8) {
            std::uint64_t x;
            std::memcpy(&x, u, 8);
            // Bytes above 0x7f; then, of the ASCII ones, those below 0x20 and
            // the quote and the backslash.
            if ((x & kHigh) || ((x - 0x20 * kOnes) & ~x & kHigh) || anyZero(x ^ ('"' * kOnes)) ||
                anyZero(x ^ ('\\' * kOnes)))
                break;
            std::memcpy(at, &x, 8);
            at += 8;
            u += 8;
        }
        return at;
    }

    // Where `n` more bytes go (n far below kSize); m_used is not advanced.
    char* Room(std::size_t n)
    {
        if (kSize - m_used < n)
            Flush();
        return m_buffer.get() + m_used;
    }

    void WriteAll(const char* data, std::size_t size)
    {
        if (m_ahead) {
            Chunk chunk{std::unique_ptr<char[]>(new char[size]), size};
            std::memcpy(chunk.data.get(), data, size);
            m_ahead->Push(m_index, std::move(chunk));
            return;
        }
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw OutputError{errno};
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int m_fd = -1;
    FormattedAhead* m_ahead = nullptr;
    std::size_t m_index = 0;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
};

zefra::OptionValue ParseValue(const std::string& text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    if (!text.empty()) {
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (errno == 0 && end && *end == '\0')
            return static_cast<std::int64_t>(v);
    }
    return text;
}

// The tags of --only: TAG[,TAG...], each one to four printable characters
// (a component's tag as the dump names it: "STR", "ETPY"). Throws
// std::invalid_argument saying what is wrong.
std::vector<zefra::Tag> ParseTags(const std::string& list)
{
    std::vector<zefra::Tag> tags;
    if (list.empty())
        return tags;
    for (std::size_t start = 0;;) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; });
        if (name.empty() || name.size() > 4 || !printable)
            throw std::invalid_argument("not a component tag (one to four characters): \"" + name + "\"");
        tags.push_back(zefra::MakeTag(name));
        if (comma == list.size())
            return tags;
        start = comma + 1;
    }
}

bool g_dumpInstructions = false; // --asm

// The note classes DumpElement writes the fields of.
template <class... Classes>
struct TypeList {};
using NoteClasses = TypeList<zefra::NamedNote, zefra::CategorizedNote, zefra::PatternMatch, zefra::CapaNote, zefra::Region,
                             zefra::UserBookmark, zefra::UserComment, zefra::UserHighlight, zefra::String,
                             zefra::SubFile, zefra::AnomalyInstance, zefra::Symbol, zefra::Constant,
                             zefra::References, zefra::BasicBlock, zefra::Function, zefra::TryBlock>;

template <class T, class Tuple>
struct IndexOf;
template <class T, class... Rest>
struct IndexOf<T, TypeList<T, Rest...>> : std::integral_constant<std::size_t, 0> {};
template <class T, class First, class... Rest>
struct IndexOf<T, TypeList<First, Rest...>>
    : std::integral_constant<std::size_t, 1 + IndexOf<T, TypeList<Rest...>>::value> {};

// Which of NoteClasses a note's class derives from (bit i: the i-th), and
// where each of those parts lies in the note, counted from the whole
// object's start: both are the same for every note of a class.
struct NoteClassInfo {
    std::uint32_t kinds = 0;
    std::ptrdiff_t offsets[32] = {};
};

template <class... Classes>
NoteClassInfo ClassInfoOf(const zefra::Note& note, const TypeList<Classes...>*)
{
    static_assert(sizeof...(Classes) <= 32);
    NoteClassInfo info;
    const char* whole = static_cast<const char*>(dynamic_cast<const void*>(&note));
    std::size_t i = 0;
    ((void)[&] {
         if (auto* part = dynamic_cast<const Classes*>(&note)) {
             info.kinds |= std::uint32_t{1} << i;
             info.offsets[i] = reinterpret_cast<const char*>(part) - whole;
         }
         ++i;
     }(),
     ...);
    return info;
}

// The NoteClassInfo of the note's class, worked out once per class: a
// dynamic_cast to a class that the note is not of walks its whole hierarchy
// (comparing type names), and the elements are of a few classes.
const NoteClassInfo& ClassInfo(const zefra::Note& note)
{
    thread_local std::unordered_map<std::type_index, NoteClassInfo> known;
    thread_local const std::type_info* lastType = nullptr;
    thread_local const NoteClassInfo* lastInfo = nullptr;
    const std::type_info& type = typeid(note);
    if (&type != lastType) {
        auto [it, added] = known.try_emplace(std::type_index(type));
        if (added)
            it->second = ClassInfoOf(note, static_cast<const NoteClasses*>(nullptr));
        lastType = &type;
        lastInfo = &it->second;
    }
    return *lastInfo;
}

// The note as T when its class derives from T, else null.
template <class T>
const T* As(const zefra::Note* note, const NoteClassInfo& info)
{
    constexpr std::size_t i = IndexOf<T, NoteClasses>::value;
    if (!(info.kinds >> i & 1))
        return nullptr;
    return reinterpret_cast<const T*>(static_cast<const char*>(dynamic_cast<const void*>(note)) + info.offsets[i]);
}

void DumpElement(Output& out, zefra::Address start, const zefra::Note* note)
{
    static const NoteClassInfo kNone;
    const NoteClassInfo& kinds = note ? ClassInfo(*note) : kNone;
    out << "{\"start\": " << Hex(start) << ", \"size\": " << Hex(note ? note->GetSize() : 0);
    if (auto* named = As<zefra::NamedNote>(note, kinds)) {
        out << ", \"name\": ";
        // A found string's text is read where it is stored, without a copy.
        if (typeid(*note) == typeid(zefra::String))
            out << As<zefra::String>(note, kinds)->GetChars();
        else
            out << Json(named->GetName());
    }
    if (auto* cat = As<zefra::CategorizedNote>(note, kinds))
        out << ", \"category\": " << cat->GetCategory();
    if (auto* match = As<zefra::PatternMatch>(note, kinds))
        out << ", \"rule\": " << Json(match->GetRule() ? match->GetRule()->id : "");
    if (auto* capa = As<zefra::CapaNote>(note, kinds)) {
        out << ", \"rules\": [";
        for (std::size_t i = 0; i < capa->entries.size(); ++i)
            out << (i ? ", " : "") << Json(capa->entries[i] && capa->entries[i]->rule ? capa->entries[i]->rule->name : "");
        out << "]";
    }
    if (auto* region = As<zefra::Region>(note, kinds)) {
        out << ", \"offset\": " << Hex(region->GetOffset()) << ", \"file_size\": " << Hex(region->GetFileSize())
            << ", \"va\": " << Hex(region->GetVa()) << ", \"flags\": " << int(region->GetFlags());
    }
    if (auto* bookmark = As<zefra::UserBookmark>(note, kinds))
        out << ", \"numbers\": " << bookmark->GetNumbers();
    if (auto* comment = As<zefra::UserComment>(note, kinds))
        out << ", \"text\": " << Json(comment->GetText());
    if (auto* highlight = As<zefra::UserHighlight>(note, kinds))
        out << ", \"comment\": " << Json(highlight->GetText());
    if (auto* string = As<zefra::String>(note, kinds)) {
        out << ", \"kind\": " << int(string->GetKind()) << ", \"codec\": " << int(string->GetSubKind())
            << ", \"score\": " << int(string->score) << ", \"tag\": ";
        if (string->GetTag())
            out << Json(*string->GetTag());
        else
            out << "null";
    }
    if (auto* sub = As<zefra::SubFile>(note, kinds)) {
        out << ", \"filetype\": " << Json(sub->GetFileType() ? sub->GetFileType()->GetFiletypeName() : "")
            << ", \"file_size\": " << (sub->GetFile() ? sub->GetFile()->GetSize() : 0);
    }
    if (auto* anomaly = As<zefra::AnomalyInstance>(note, kinds); anomaly && anomaly->GetRecord())
        out << ", \"anomaly\": " << Json(anomaly->GetRecord()->name) << ", \"level\": " << anomaly->GetRecord()->level;
    if (auto* symbol = As<zefra::Symbol>(note, kinds)) {
        out << ", \"type\": " << int(symbol->GetType()) << ", \"full_name\": " << Json(symbol->GetFullName())
            << ", \"record\": " << Hex(symbol->record);
    }
    if (auto* constant = As<zefra::Constant>(note, kinds))
        out << ", \"family\": " << Json(constant->GetFamily()) << ", \"in_code\": " << (constant->GetFlag() ? "true" : "false");
    if (auto* refs = As<zefra::References>(note, kinds)) {
        out << ", \"references\": [";
        const auto& list = refs->GetList();
        for (std::size_t i = 0; i < list.size(); ++i)
            out << (i ? ", " : "") << "[" << Hex(list[i].address) << ", " << int(list[i].kind) << ", "
                << int(list[i].flags) << "]";
        out << "]";
    }
    if (auto* bb = As<zefra::BasicBlock>(note, kinds)) {
        out << ", \"length\": " << bb->length << ", \"flags\": " << int(bb->flags) << ", \"successors\": [";
        const zefra::BasicBlock::EdgeList successors = bb->Successors(), predecessors = bb->Predecessors();
        for (std::size_t i = 0; i < successors.size(); ++i)
            out << (i ? ", " : "") << "[" << Hex(successors[i].address) << ", " << int(successors[i].kind) << "]";
        out << "], \"predecessors\": [";
        for (std::size_t i = 0; i < predecessors.size(); ++i)
            out << (i ? ", " : "") << "[" << Hex(predecessors[i].address) << ", " << int(predecessors[i].kind) << "]";
        out << "]";
    }
    if (auto* fn = As<zefra::Function>(note, kinds)) {
        out << ", \"blocks\": " << fn->blockCount << ", \"default_name\": " << (fn->HasDefaultName() ? "true" : "false")
            << ", \"source\": " << int(fn->source) << ", \"signature\": " << Json(fn->GetPrototype().GetFullSig(false));
    }
    if (auto* block = As<zefra::TryBlock>(note, kinds)) {
        out << ", \"handlers\": [";
        for (std::size_t i = 0; i < block->handlers.size(); ++i) {
            const auto& h = block->handlers[i];
            out << (i ? ", " : "") << "{\"kind\": " << h.kind << ", \"type\": " << Json(h.typeName)
                << ", \"try\": [" << Hex(h.tryStart) << ", " << Hex(h.trySize) << "]";
            if (h.target != zefra::kNoAddress)
                out << ", \"target\": " << Hex(h.target);
            out << "}";
        }
        out << "]";
    }
    out << "}";
}

// A field's value as JSON text: numbers as decimal, texts quoted, composites
// as their children (at most 64 each, 8 levels deep).
void DumpField(Output& out, const zefra::FieldAccess& access, int depth)
{
    const zefra::Field* field = access.GetField();
    out << "{\"name\": " << Json(access.GetName()) << ", \"type\": " << (field ? field->GetType() : -1)
        << ", \"offset\": " << Hex(access.GetOffset()) << ", \"size\": " << Hex(access.GetSize());
    try {
        const zefra::FieldValue v = access.Read(256);
        if (v.index() == zefra::FIELD_VALUE_ACCESS || (field && field->GetType() == zefra::FIELD_BITS)) {
            const std::size_t count = access.GetCount();
            if (field && field->GetType() == zefra::FIELD_BITS) {
                out << ", \"value\": ";
                std::visit([&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
                        out << Hex(static_cast<std::uint64_t>(x));
                    else
                        out << "null";
                }, v);
            } else if (depth < 8) {
                out << ", \"count\": " << count << ", \"children\": [";
                for (std::size_t i = 0; i < std::min<std::size_t>(count, 64); ++i) {
                    out << (i ? ", " : "");
                    DumpField(out, access[i], depth + 1);
                }
                out << "]";
            }
        } else {
            out << ", \"value\": ";
            std::visit([&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, bool>)
                    out << (x ? "true" : "false");
                else if constexpr (std::is_same_v<T, std::string>)
                    out << Json(x);
                else if constexpr (std::is_same_v<T, std::wstring>)
                    out << Json(x);
                else if constexpr (std::is_floating_point_v<T>)
                    out << x;
                else if constexpr (std::is_integral_v<T>)
                    out << static_cast<long long>(x);
                else
                    out << "null";
            }, v);
            const std::string named = access.ReadEnum();
            if (!named.empty())
                out << ", \"enum\": " << Json(named);
        }
    } catch (const std::exception& e) {
        out << ", \"error\": " << Json(std::string(e.what()));
    }
    out << "}";
}

// The analysis being dumped (for the decompiled text, made on request).
zefra::Analysis* g_dumped = nullptr;

// 'DCMP': the text and its language, or, with the option decompile=all or
// decompile=ADDRESS, the decompiled text of every function or of one.
void DumpDecompiler(Output& out, const zefra::Decompiler& decompiler)
{
    if (auto* text = dynamic_cast<const zefra::TextDecompiler*>(&decompiler)) {
        out << ", \"language\": " << Json(text->GetLanguage()) << ", \"length\": " << text->GetText().size()
            << ", \"text\": " << Json(text->GetText().substr(0, 4096));
        return;
    }
    auto* functions = dynamic_cast<const zefra::FunctionDecompiler*>(&decompiler);
    if (!functions || !g_dumped)
        return;
    out << ", \"no_cast\": " << (functions->HidesCasts() ? "true" : "false");
    std::vector<zefra::Address> starts;
    try {
        if (g_dumped->GetOptionString("decompile", "") == "all")
            for (const auto& [start, f] : g_dumped->GetOrCreate<zefra::Functions>()->GetElements())
                starts.push_back(start);
    } catch (const std::bad_variant_access&) {
        starts.push_back(static_cast<zefra::Address>(g_dumped->GetOptionInt("decompile", 0)));
    }
    out << ", \"functions\": [";
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::vector<zefra::DecompiledToken> tokens;
        const bool ok = functions->Decompile(starts[i], tokens);
        std::wstring text;
        for (const auto& t : tokens)
            text += t.kind == zefra::DecompiledToken::END_OF_LINE ? L"\n" : t.text;
        out << (i ? ",\n      " : "\n      ") << "{\"start\": " << Hex(starts[i]) << ", \"ok\": "
            << (ok ? "true" : "false") << ", \"tokens\": " << tokens.size() << ", \"text\": " << Json(text) << "}";
    }
    out << "]";
}

// The stack after each instruction and its effect, for the instructions
// that have either.
void DumpStacks(Output& out, const zefra::TopStackAnalysis& stack, const zefra::Assembly* assembly)
{
    out << ", \"has_results\": " << (stack.HasResults() ? "true" : "false");
    if (!g_dumpInstructions || !assembly) {
        out << "}";
        return;
    }
    auto values = [&out](const std::vector<zefra::StackValue>& list) {
        out << "[";
        for (std::size_t i = 0; i < list.size(); ++i)
            out << (i ? ", " : "") << Json(list[i].second);
        out << "]";
    };
    out << ", \"instructions\": [";
    bool first = true;
    for (const auto& insn : assembly->GetInstructions()) {
        zefra::TopStack after;
        const zefra::StackEffect effect = stack.GetStackEffect(insn.GetStart(), after);
        if (after.values.empty() && effect.empty())
            continue;
        out << (first ? "\n      " : ",\n      ");
        first = false;
        out << "{\"start\": " << Hex(insn.GetStart()) << ", \"after\": ";
        values(after.values);
        if (!effect.pushed.empty()) {
            out << ", \"pushed\": ";
            values(effect.pushed);
        }
        if (!effect.assigned.empty()) {
            out << ", \"assigned\": [";
            for (std::size_t i = 0; i < effect.assigned.size(); ++i) {
                const auto& [place, value] = effect.assigned[i];
                out << (i ? ", " : "") << "[";
                if (place)
                    out << Json(place->second);
                else
                    out << "null";
                out << ", " << Json(value.second) << "]";
            }
            out << "]";
        }
        if (!effect.dropped.empty()) {
            out << ", \"dropped\": ";
            values(effect.dropped);
        }
        out << "}";
    }
    out << "]}";
}

// Whether the component's JSON ends with the list of its elements
// (DumpElements); the others write what they hold in their own form.
bool HasElementList(const zefra::Annotation& annotation)
{
    return !dynamic_cast<const zefra::FileStructure*>(&annotation) &&
           !dynamic_cast<const zefra::TopStackAnalysis*>(&annotation) &&
           !dynamic_cast<const zefra::Assembly*>(&annotation);
}

// The elements numbered [first, last) in the component's order (`last`
// past the end: to the end), each after the separator it has in the whole
// list.
void DumpElements(Output& out, const zefra::Annotation& annotation, std::size_t first, std::size_t last)
{
    auto it = annotation.begin();
    std::size_t i = 0;
    for (; i < first && !it.AtEnd(); ++i)
        ++it;
    for (; i < last && !it.AtEnd(); ++i, ++it) {
        out << (i ? ",\n      " : "\n      ");
        DumpElement(out, it.GetAddress(), it.Get());
    }
}

// A component's JSON up to its list of elements: the whole of it for a
// component without one (HasElementList).
void DumpComponentHead(Output& out, const zefra::Annotation& annotation, const zefra::Assembly* assembly)
{
    out << "{\"type\": " << Json(annotation.GetTypeName()) << ", \"count\": " << annotation.size();
    if (auto* ft = dynamic_cast<const zefra::FileType*>(&annotation)) {
        out << ", \"filetype\": " << Json(ft->GetFiletypeName()) << ", \"category\": " << int(ft->GetCategory())
            << ", \"architecture\": " << ft->GetArchitecture() << ", \"entry_point\": " << Hex(ft->GetEntryPoint())
            << ", \"image_base\": " << Hex(ft->GetImageBase()) << ", \"text\": " << (ft->IsText() ? "true" : "false")
            << ", \"pointer_size\": " << ft->GetPointerSize() << ",\n      \"metadata\": [";
        const auto& groups = ft->GetMetadata();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            out << (g ? ", " : "") << "{\"name\": " << Json(groups[g].name) << ", \"entries\": [";
            for (std::size_t e = 0; e < groups[g].entries.size(); ++e)
                out << (e ? ", " : "") << "[" << Json(groups[g].entries[e].first) << ", "
                    << Json(groups[g].entries[e].second) << "]";
            out << "]}";
        }
        out << "],\n      \"vfs\": [";
        const auto& files = ft->GetVirtualFileSystem();
        for (std::size_t i = 0; i < files.size(); ++i)
            out << (i ? ", " : "") << "{\"path\": " << Json(files[i].GetNormalizedPath()) << ", \"size\": "
                << files[i].GetSize() << "}";
        out << "]";
    }
    if (auto* fs = dynamic_cast<const zefra::FileStructure*>(&annotation)) {
        out << ", \"structures\": [";
        bool firstStructure = true;
        for (const auto& [start, s] : fs->GetElements()) {
            out << (firstStructure ? "\n      " : ",\n      ");
            firstStructure = false;
            out << "{\"start\": " << Hex(start) << ", \"name\": " << Json(s.GetName()) << ", \"field\": ";
            DumpField(out, s.GetAccess(), 0);
            out << "}";
        }
        out << "]}";
        return;
    }
    if (auto* decompiler = dynamic_cast<const zefra::Decompiler*>(&annotation))
        DumpDecompiler(out, *decompiler);
    if (auto* yara = dynamic_cast<const zefra::Signatures*>(&annotation); yara && !yara->GetRules().empty()) {
        // The Yara rules that matched, of how many were read (none without
        // an environment). Elements name only the rule that kept the bytes.
        out << ", \"rules\": " << yara->GetRules().size() << ", \"matching\": [";
        const auto& matching = yara->GetMatchingRules();
        for (std::size_t i = 0; i < matching.size(); ++i)
            out << (i ? ", " : "") << "{\"id\": " << Json(matching[i]->id) << ", \"name\": " << Json(matching[i]->name)
                << ", \"level\": " << int(matching[i]->level) << "}";
        out << "]";
    }
    if (auto* capa = dynamic_cast<const zefra::CapaScan*>(&annotation)) {
        // The rules that matched with their places; how many were read.
        out << ", \"evaluated\": " << capa->GetRules().size() << ", \"unsupported\": "
            << capa->GetUnsupportedRules().size() << ", \"load_errors\": " << capa->GetLoadErrors().size()
            << ", \"matching\": [";
        const auto& matching = capa->GetMatchingRules();
        for (std::size_t i = 0; i < matching.size(); ++i) {
            const zefra::capa::RuleDefinition* rule = matching[i]->rule;
            out << (i ? ",\n      " : "\n      ") << "{\"name\": " << Json(rule ? rule->name : "")
                << ", \"namespace\": " << Json(rule ? rule->nameSpace : "") << ", \"matches\": [";
            for (std::size_t m = 0; m < matching[i]->matches.size(); ++m)
                out << (m ? ", " : "") << Hex(matching[i]->matches[m]->address);
            out << "]}";
        }
        out << "]";
    }
    if (auto* found = dynamic_cast<const zefra::SearchResults*>(&annotation))
        out << ", \"pattern\": " << Json(found->GetPattern()->GetDescription())
            << ", \"truncated\": " << (found->IsTruncated() ? "true" : "false");
    if (auto* aliases = dynamic_cast<const zefra::UserAliases*>(&annotation)) {
        out << ", \"aliases\": [";
        bool firstAlias = true;
        for (const auto& [function, set] : aliases->GetAliases())
            for (const auto& [name, alias] : set.GetNames()) {
                out << (firstAlias ? "" : ", ") << "[" << Hex(function) << ", " << Json(name) << ", " << Json(alias) << "]";
                firstAlias = false;
            }
        out << "]";
    }
    if (auto* sel = dynamic_cast<const zefra::Selected*>(&annotation)) {
        const auto last = sel->GetLastSelection();
        out << ", \"selection\": [" << Hex(last.start) << ", " << Hex(last.end) << "]";
    }
    if (auto* entropy = dynamic_cast<const zefra::Entropy*>(&annotation)) {
        out << ", \"md5\": " << Json(entropy->GetMd5()) << ", \"sha1\": " << Json(entropy->GetSha1())
            << ", \"sha256\": " << Json(entropy->GetSha256()) << ", \"tlsh\": " << Json(entropy->GetTlsh())
            << ", \"crc32\": " << Json(entropy->GetCrc32()) << ", \"imphash\": " << Json(entropy->GetImpHash())
            << ", \"richhash\": " << Json(entropy->GetRichHash()) << ", \"resolution\": " << entropy->GetResolution()
            << ", \"blocks\": [";
        const auto& values = entropy->GetValues();
        for (std::size_t i = 0; i < values.size(); ++i)
            out << (i ? "," : "") << int(values[i]);
        out << "]";
    }
    if (auto* anomalies = dynamic_cast<const zefra::Anomalies*>(&annotation)) {
        out << ", \"records\": [";
        const auto& records = anomalies->GetRecords();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = *records[i];
            out << (i ? ",\n      " : "\n      ") << "{\"name\": " << Json(r.name) << ", \"level\": " << r.level
                << ", \"category\": " << Json(r.category) << ", \"description\": " << Json(r.description)
                << ", \"script\": " << Json(r.script) << ", \"locations\": [";
            for (std::size_t l = 0; l < r.locations.size(); ++l)
                out << (l ? ", " : "") << "[" << Hex(r.locations[l].first) << ", " << Hex(r.locations[l].second) << "]";
            out << "]}";
        }
        out << "]";
    }
    if (auto* stack = dynamic_cast<const zefra::TopStackAnalysis*>(&annotation)) {
        DumpStacks(out, *stack, assembly);
        return;
    }
    if (auto* assembly = dynamic_cast<const zefra::Assembly*>(&annotation)) {
        // Instructions only with --asm: the data items cover the whole file.
        out << ", \"architecture\": " << assembly->GetArchitecture() << ", \"pointer_width\": "
            << assembly->GetPointerWidth();
        if (g_dumpInstructions) {
            out << ", \"instructions\": [";
            bool firstInsn = true;
            for (const auto& insn : assembly->GetInstructions()) {
                out << (firstInsn ? "\n      " : ",\n      ");
                firstInsn = false;
                out << "[" << Hex(insn.GetStart()) << ", " << insn.GetSize() << ", " << int(insn.type) << ", "
                    << Json(insn.Disassemble(true, false)) << "]";
            }
            out << "]";
        }
        out << "}";
        return;
    }
}

void DumpComponent(Output& out, const zefra::Annotation& annotation, const zefra::Assembly* assembly)
{
    DumpComponentHead(out, annotation, assembly);
    if (!HasElementList(annotation))
        return;
    out << ", \"elements\": [";
    DumpElements(out, annotation, 0, SIZE_MAX);
    out << "]}";
}

// The most bytes of components formatted ahead that are held at once.
constexpr std::size_t kMaxHeldAhead = std::size_t{8} << 20;

// A small file's components are formatted in turn: helpers would not pay
// for their threads and the memory they format into.
constexpr std::uint64_t kFormatAheadFrom = std::uint64_t{1} << 20;

// A component of many elements is formatted in slices of them, each by
// whichever thread takes it, so that the largest (the strings, the blocks)
// do not leave the helpers idle while one of them formats it alone: at
// most kMaxSlices slices of at least kMinSliceElements elements.
constexpr std::size_t kMinSliceElements = 4096;
constexpr std::size_t kMaxSlices = 8;

// What one thread formats at a time: a whole component, or the elements
// [first, last) of one (the first slice with the component's head, the
// last with its end).
struct Piece {
    std::size_t component = 0; // index in the components
    bool whole = true;
    std::size_t first = 0;
    std::size_t last = SIZE_MAX;
};

void DumpPiece(Output& out, const Piece& piece, const zefra::Annotation& annotation, const zefra::Assembly* assembly)
{
    if (piece.whole) {
        DumpComponent(out, annotation, assembly);
        return;
    }
    if (piece.first == 0) {
        DumpComponentHead(out, annotation, assembly);
        out << ", \"elements\": [";
    }
    DumpElements(out, annotation, piece.first, piece.last);
    if (piece.last == SIZE_MAX)
        out << "]}";
}

// The pieces of the components in order; `sliced`: whether a component of
// many elements is cut in slices.
std::vector<Piece> PlanPieces(const std::vector<const zefra::Annotation*>& components, bool sliced)
{
    std::vector<Piece> pieces;
    for (std::size_t c = 0; c < components.size(); ++c) {
        const zefra::Annotation& annotation = *components[c];
        // A slice walks the elements before it again: cut only where that
        // is paid for.
        const std::size_t count = sliced && HasElementList(annotation) ? annotation.size() : 0;
        const std::size_t perSlice = std::max(kMinSliceElements, (count + kMaxSlices - 1) / kMaxSlices);
        if (count < 2 * kMinSliceElements) {
            pieces.push_back({c});
            continue;
        }
        for (std::size_t first = 0; first < count; first += perSlice) {
            const bool lastSlice = count - first <= perSlice;
            pieces.push_back({c, false, first, lastSlice ? SIZE_MAX : first + perSlice});
        }
    }
    return pieces;
}

// The components in order, each as `"TAG": {...}` after the one before.
// Helper threads format pieces (PlanPieces) ahead of the one being written
// (a decompiler's, which decompiles on request, only in its turn):
// components are immutable once the run has published them, and each
// piece is read by one thread.
void DumpComponents(Output& out, const std::vector<zefra::Tag>& tags,
                    const std::vector<const zefra::Annotation*>& components, const zefra::Assembly* assembly,
                    std::uint64_t fileSize)
{
    const std::size_t cores = zefra::CoresAvailable();
    const std::size_t wanted =
        fileSize < kFormatAheadFrom ? 0 : std::min<std::size_t>({cores - 1, 4, components.size()});
    const std::vector<Piece> pieces = PlanPieces(components, wanted > 0);
    const std::size_t count = pieces.size();
    FormattedAhead ahead(count, kMaxHeldAhead);
    std::atomic<std::size_t> next{0};
    auto inTurnOnly = [&](std::size_t i) {
        return dynamic_cast<const zefra::Decompiler*>(components[pieces[i].component]) != nullptr;
    };
    auto help = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            if (inTurnOnly(i) || !ahead.Claim(i))
                continue;
            std::exception_ptr failure;
            try {
                Output part(ahead, i);
                DumpPiece(part, pieces[i], *components[pieces[i].component], assembly);
                part.Flush();
            } catch (const FormattedAhead::Abandoned&) {
                return;
            } catch (...) {
                failure = std::current_exception();
            }
            ahead.Finish(i, std::move(failure));
        }
    };
    std::vector<std::thread> helpers;
    struct Stopped {
        FormattedAhead& ahead;
        std::vector<std::thread>& helpers;
        ~Stopped()
        {
            ahead.Abandon();
            for (auto& helper : helpers)
                helper.join();
        }
    } stopped{ahead, helpers};
    try {
        while (helpers.size() < wanted)
            helpers.emplace_back(help);
    } catch (const std::system_error&) {
        // Fewer helpers: this thread formats what none took.
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Piece& piece = pieces[i];
        if (piece.first == 0)
            out << (piece.component ? ",\n    " : "\n    ") << Json(zefra::TagToString(tags[piece.component])) << ": ";
        ahead.SetCurrent(i);
        if (ahead.Claim(i)) {
            DumpPiece(out, piece, *components[piece.component], assembly);
            continue;
        }
        for (Chunk chunk; ahead.Next(chunk);) {
            out.WriteChunk(chunk);
            ahead.GiveBack(std::move(chunk));
        }
    }
}

// The costs of the run: JSON for the dump, a table on stderr.
// runPeak: the peak resident memory when the run ended, before the dump
// itself took memory.
void DumpCosts(Output& out, zefra::Analysis& analysis, std::uint64_t runPeak)
{
    const auto costs = analysis.GetCosts();
    char line[160];
    std::cerr << "component                           wall ms     CPU ms    heap MB\n";
    out << "  \"time\": [";
    for (std::size_t i = 0; i < costs.size(); ++i) {
        const auto& c = costs[i];
        std::string name = "whole run";
        if (c.tag) {
            auto annotation = analysis.GetAnnotation(c.tag);
            name = annotation ? annotation->GetNiceID() : zefra::TagToString(c.tag);
        }
        char heap[32] = "-";
        if (c.heapBytes >= 0 || zefra::CountsHeapBytes())
            std::snprintf(heap, sizeof heap, "%.1f", static_cast<double>(c.heapBytes) / (1 << 20));
        std::snprintf(line, sizeof line, "%-32s %10.1f %10.1f %10s\n", name.c_str(), static_cast<double>(c.wallNs) / 1e6,
                      static_cast<double>(c.cpuNs) / 1e6, heap);
        std::cerr << line;
        out << (i ? ",\n    " : "\n    ") << "{\"tag\": " << Json(zefra::TagToString(c.tag))
            << ", \"wall_ms\": " << static_cast<double>(c.wallNs) / 1e6 << ", \"cpu_ms\": "
            << static_cast<double>(c.cpuNs) / 1e6 << ", \"heap_bytes\": " << c.heapBytes << "}";
    }
    const std::uint64_t peak = zefra::PeakResidentBytes();
    std::snprintf(line, sizeof line, "peak resident memory of the analysis: %.1f MB, of the process: %.1f MB\n",
                  static_cast<double>(runPeak) / (1 << 20), static_cast<double>(peak) / (1 << 20));
    std::cerr << line;
    out << "],\n  \"peak_resident_bytes\": " << peak << ", \"run_peak_resident_bytes\": " << runPeak << ",\n";
}

// The environment the analysis runs in, as the command line names it.
struct EnvironmentFlags {
    bool bare = false;    // --bare
    std::string root;     // --root
    std::string config;   // --config
    std::string userData; // --user-data
};

namespace fs = std::filesystem;

std::string EnvironmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The application root the program finds (see gui/app/approot.h).
fs::path DefaultRoot(const char* argv0)
{
    const std::string overridden = EnvironmentVariable("QUORIX_ROOT");
    if (!overridden.empty())
        return fs::absolute(overridden).lexically_normal();
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        exe = fs::absolute(argv0);
    return (exe.parent_path() / "..").lexically_normal();
}

// The folder of config.ini as the program finds it (see gui/app/approot.h),
// made nowhere: the root when it is writable, else the user's configuration
// folder.
fs::path SettingsFolder(const fs::path& root)
{
    if (::access(root.c_str(), W_OK) == 0)
        return root;
    std::string base = EnvironmentVariable("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/')
        base = EnvironmentVariable("HOME") + "/.config";
    return fs::path(base) / "quorix";
}

// A folder as the program reads it from the settings: $NAME and ${NAME}
// replaced by the variable when it is set, a leading ~ by the home folder, a
// relative path taken from the root.
fs::path SettingPath(const std::string& text, const fs::path& root)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const bool braced = text[i + 1] == '{';
        std::size_t end = i + (braced ? 2 : 1);
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            ++end;
        const std::size_t nameStart = i + (braced ? 2 : 1);
        const std::string name = text.substr(nameStart, end - nameStart);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (!value || (braced && (end >= text.size() || text[end] != '}'))) {
            out.push_back(text[i]);
            continue;
        }
        out += value;
        i = braced ? end : end - 1;
    }
    if (out == "~" || out.rfind("~/", 0) == 0)
        out = EnvironmentVariable("HOME") + out.substr(1);
    return (root / out).lexically_normal();
}

// The environment the program builds, with the analysis settings of its
// config.ini. Throws std::runtime_error, saying what is wrong, for a root,
// settings file or folder that the flags or settings name and that is not
// there or not sound.
std::shared_ptr<zefra::AnalysisEnvironment> MakeEnvironment(const EnvironmentFlags& flags, const char* argv0,
                                                            zefra::SettingsFile& settings)
{
    fs::path root = DefaultRoot(argv0);
    if (!flags.root.empty()) {
        root = fs::absolute(flags.root).lexically_normal();
        if (!fs::is_directory(root / "data"))
            throw std::runtime_error("not an application root (it has no data folder): " + flags.root);
    }
    if (!flags.config.empty()) {
        settings = zefra::SettingsFile::Load(flags.config);
    } else {
        const fs::path config = SettingsFolder(root) / "config.ini";
        if (fs::exists(config))
            settings = zefra::SettingsFile::Load(config);
    }

    fs::path home;
    if (const std::string* venv = settings.Find(zefra::kPythonVirtualEnvSetting); venv && !venv->empty()) {
        home = SettingPath(*venv, fs::current_path());
        if (!fs::is_directory(home))
            throw std::runtime_error(std::string("the settings' ") + zefra::kPythonVirtualEnvSetting +
                                     " is no folder: " + *venv);
    }
    auto environment = std::make_shared<zefra::AnalysisEnvironment>(root / "bindings", root / "data", fs::path(),
                                                                     root / "static", home, fs::path());

    fs::path userData;
    if (!flags.userData.empty()) {
        userData = fs::absolute(flags.userData).lexically_normal();
        if (!fs::is_directory(userData))
            throw std::runtime_error("the user data folder does not exist: " + flags.userData);
    } else if (const std::string* named = settings.Find(zefra::kUserDataPathSetting); named && !named->empty()) {
        userData = SettingPath(*named, root);
        if (!fs::is_directory(userData))
            throw std::runtime_error(std::string("the settings' ") + zefra::kUserDataPathSetting +
                                     " does not exist: " + *named);
    } else if (const std::string folder = EnvironmentVariable("HOME") + "/.quorix"; fs::is_directory(folder)) {
        userData = folder;
    }
    environment->SetUserDataPath(userData);
    // Compiled rule sets are kept beside the settings, as the program keeps them.
    environment->SetCachePath(SettingsFolder(root) / "cache");
    return environment;
}

// Scripted analyses (the anomaly scanners of data/anomalies, the similarity
// lookups, the user's Python types) need the interpreter; without it they
// are left out, as in the program.
// Answers what to report when the interpreter could not start, else "".
std::string StartPython(zefra::AnalysisEnvironment& environment)
{
    try {
        environment.GetPython()->Start({environment.GetBindingsPath(), environment.GetDataPath()});
    } catch (const std::exception& e) {
        return std::string("Python is not available: ") + e.what() + "\n";
    }
    return std::string();
}

// A thread the function that started it waits for when it returns.
struct JoinedThread {
    std::thread thread;
    JoinedThread() = default;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Loading libcrypto and the first look-up of an algorithm, which starts
// its provider, take several milliseconds: done here ahead of the digests,
// which then find both ready (they load the library themselves when this
// has not finished, or could not start).
void LoadCryptoAhead(JoinedThread& loader)
{
    try {
        loader.thread = std::thread([] {
            if (const zefra::CryptoApi* crypto = zefra::LoadCrypto())
                crypto->EVP_MD_free(crypto->EVP_MD_fetch(nullptr, "SHA256", nullptr));
        });
    } catch (const std::system_error&) {
    }
}

// A moment of the run that other threads wait for: reached when the run
// gets there, or when it ends without.
class Milestone {
public:
    void Reach()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reached = true;
        }
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_reached; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
};

// Reads the data files of the library signatures, the similarity lookups
// and the capability rules while the analysis runs, each on a thread of its
// own, so that these components, late in the run, find them read: the
// engine keeps what it read of a file while the file is unchanged, and the
// capability scan takes the rules read for it. Reading is all this does;
// the components report what is wrong with a file. The signatures are for
// the file's architecture: they are read once its type is known.
void ReadDataFilesAhead(const zefra::Analysis& analysis, const zefra::AnalysisEnvironment& environment,
                        zefra::CapaScan& capaScan, Milestone& typeKnown)
{
    auto switchedOff = [&](const char* option) {
        try {
            return analysis.GetOptionBool(option, false);
        } catch (const std::bad_variant_access&) {
            return true;
        }
    };
    struct Joined {
        std::thread thread;
        ~Joined() { thread.join(); }
    };
    Joined capaRules{std::thread([&] { capaScan.ReadRulesAhead(analysis); })};
    Joined similarity{std::thread([&] {
        try {
            if (!switchedOff("tilmarex_offline_disable"))
                zefra::LoadTilmarexCollections(
                    zefra::FindTilmarexDatabases(environment.GetDataPath(), environment.GetUserDataPath()));
        } catch (const std::exception&) {
            // Read again, and reported, by the component.
        }
    })};
    typeKnown.Wait();
    try {
        if (switchedOff("flirt_disable"))
            return;
        const auto type = std::dynamic_pointer_cast<const zefra::FileType>(analysis.GetAnnotation(zefra::FileType::tag));
        if (type)
            zefra::PreloadFlirtSignatures(environment, type->GetArchitecture());
    } catch (const std::exception&) {
        // Read again, and reported, by the component.
    }
}

// What the command line asks of the run, past the environment.
struct RunRequest {
    std::string path;
    bool map = false;
    std::shared_ptr<zefra::AnalysisEnvironment> environment;
    const zefra::SettingsFile& settings;
    const std::vector<zefra::Tag>& wanted;
    char** options; // the key=value arguments
    char** optionsEnd;
};

// The run made from a RunRequest.
struct PreparedRun {
    std::shared_ptr<zefra::File> file;
    std::shared_ptr<zefra::Analysis> analysis;
    std::shared_ptr<zefra::CapaScan> capaScan;
    Milestone typeKnown; // the file's type is known (or the run ended)
};

// Why a run could not be made: the message for stderr and the exit status.
struct SetUpError {
    std::string message;
    int status;
};

// Opens the file and makes its analysis as the command line asks: the
// settings, the options, the project beside the file, the capability scan,
// the components wanted.
std::optional<SetUpError> PrepareRun(const RunRequest& request, PreparedRun& run)
{
    try {
        if (request.map)
            run.file = std::make_shared<zefra::FileMapped>(request.path);
        else
            run.file = zefra::OpenFileForAnalysis(request.path);
    } catch (const std::exception& e) {
        return SetUpError{std::string("Could not open file (") + e.what() + ")", 1};
    }

    run.analysis = std::make_shared<zefra::Analysis>(run.file, request.environment);
    zefra::Analysis& analysis = *run.analysis;
    g_dumped = &analysis;
    try {
        if (request.environment)
            zefra::ApplyAnalysisSettings(analysis, request.settings);
    } catch (const std::exception& e) {
        return SetUpError{std::string("bad setting: ") + e.what(), 2};
    }
    for (char** option = request.options; option != request.optionsEnd; ++option) {
        const std::string arg = *option;
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            return SetUpError{"not an option (key=value): " + arg, 2};
        const std::string key = arg.substr(0, eq);
        const bool forced = key.size() >= 6 && key.compare(key.size() - 6, 6, "_force") == 0;
        analysis.SetOption(key, ParseValue(arg.substr(eq + 1)), forced);
    }

    // A project file beside the file is loaded first, as the application does.
    const std::string project = request.path + ".quorix";
    if (std::filesystem::exists(project)) {
        try {
            analysis.Load(project);
        } catch (const std::exception& e) {
            return SetUpError{std::string("could not load project (") + e.what() + ")", 1};
        }
    }

    // The capability scan, which the program starts by hand, runs with
    // the rest: its rules come from the environment's folders.
    if (request.environment) {
        run.capaScan = std::make_shared<zefra::CapaScan>(analysis);
        analysis.Annotate(run.capaScan, true);
    }
    try {
        analysis.RestrictRuns(request.wanted);
    } catch (const std::invalid_argument& e) {
        return SetUpError{std::string("--only: ") + e.what(), 2};
    }
    return std::nullopt;
}

// Runs the prepared analysis; a whole run in the environment reads the data
// files ahead meanwhile.
void RunAnalysis(PreparedRun& run, const zefra::AnalysisEnvironment* environment, const std::vector<zefra::Tag>& wanted,
                 zefra::AnalysisStatus& status, std::exception_ptr& failure)
{
    zefra::Analysis& analysis = *run.analysis;
    Milestone& typeKnown = run.typeKnown;
    analysis.RegisterCB(zefra::Analysis::ProgressCallback([&typeKnown](std::uint32_t tag, std::uint8_t progress) {
        if (tag == zefra::FileType::tag && progress == 255)
            typeKnown.Reach();
    }));
    JoinedThread reader;
    if (environment && run.capaScan && wanted.empty())
        reader.thread = std::thread([&] { ReadDataFilesAhead(analysis, *environment, *run.capaScan, typeKnown); });
    try {
        status = analysis.Run();
    } catch (...) {
        failure = std::current_exception();
    }
    typeKnown.Reach();
}

} // namespace

int main(int argc, char** argv)
try {
    // A closed pipe is a failed write, reported as such, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    bool map = false, time = false;
    std::string only; // --only
    EnvironmentFlags environmentFlags;
    int argi = 1;
    for (; argi < argc && std::string(argv[argi]).rfind("--", 0) == 0; ++argi) {
        const std::string flag = argv[argi];
        std::string* value = flag == "--root"        ? &environmentFlags.root
                             : flag == "--config"    ? &environmentFlags.config
                             : flag == "--user-data" ? &environmentFlags.userData
                             : flag == "--only"      ? &only
                                                     : nullptr;
        if (value) {
            if (argi + 1 >= argc || std::string(argv[argi + 1]).empty()) {
                std::cerr << flag << " needs a value\n";
                return 2;
            }
            *value = argv[++argi];
        } else if (flag == "--bare") {
            environmentFlags.bare = true;
        } else if (flag == "--map") {
            map = true;
        } else if (flag == "--asm") {
            g_dumpInstructions = true;
        } else if (flag == "--time") {
            time = true;
        } else {
            argi = argc; // unknown: the usage below
            break;
        }
    }
    if (argi >= argc) {
        std::cerr << "usage: zefra_dump [--map] [--asm] [--time] [--only TAG[,TAG...]] [--root DIR] [--config FILE] "
                     "[--user-data DIR] [--bare] FILE [key=value ...]\n";
        return 2;
    }
    std::vector<zefra::Tag> wanted;
    try {
        wanted = ParseTags(only);
    } catch (const std::invalid_argument& e) {
        std::cerr << "--only: " << e.what() << "\n";
        return 2;
    }
    JoinedThread cryptoLoader;
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), zefra::Entropy::tag) != wanted.end())
        LoadCryptoAhead(cryptoLoader);
    if (environmentFlags.bare &&
        !(environmentFlags.root.empty() && environmentFlags.config.empty() && environmentFlags.userData.empty())) {
        std::cerr << "--bare runs without an environment: it takes no --root, --config or --user-data\n";
        return 2;
    }
    zefra::SettingsFile settings;
    std::shared_ptr<zefra::AnalysisEnvironment> environment;
    if (!environmentFlags.bare) {
        try {
            environment = MakeEnvironment(environmentFlags, argv[0], settings);
        } catch (const std::exception& e) {
            std::cerr << "could not set up the environment: " << e.what() << "\n";
            return 2;
        }
    }
    const std::string path = argv[argi++];
    RunRequest request{path, map, environment, settings, wanted, argv + argi, argv + argc};

    // The interpreter takes a while to start: a run of --only components
    // none of which calls into Python goes without it. A whole run in the
    // environment needs it whatever the file: it starts on this thread at
    // once, while another opens the file, makes the analysis and runs it;
    // the computations that call into Python wait for the start. Otherwise
    // the run, once made, says whether it needs it.
    const bool pythonAtOnce = environment && wanted.empty();
    std::promise<void> started;
    std::shared_future<void> startedShared = started.get_future().share();
    PreparedRun run;
    std::optional<SetUpError> setUpError;
    std::exception_ptr setUpFailure;
    bool python = false;
    Milestone prepared;
    zefra::AnalysisStatus status{};
    std::exception_ptr failure;
    JoinedThread runner;
    runner.thread = std::thread([&] {
        try {
            setUpError = PrepareRun(request, run);
            if (!setUpError) {
                python = environment && (wanted.empty() || run.analysis->RunNeedsPython());
                if (python)
                    run.analysis->SetPythonWait([ready = startedShared] { ready.wait(); });
            }
        } catch (...) {
            setUpFailure = std::current_exception();
        }
        prepared.Reach();
        if (setUpError || setUpFailure)
            return;
        try {
            RunAnalysis(run, environment.get(), wanted, status, failure);
        } catch (...) {
            failure = std::current_exception(); // no thread or memory to start the run with
        }
    });
    std::string pythonProblem;
    auto startPython = [&] {
        try {
            pythonProblem = StartPython(*environment);
        } catch (...) {
            started.set_value(); // the run goes on without the interpreter
            runner.thread.join();
            throw;
        }
        started.set_value();
    };
    if (pythonAtOnce)
        startPython();
    prepared.Wait();
    if (setUpFailure)
        std::rethrow_exception(setUpFailure);
    if (setUpError) {
        std::cerr << setUpError->message << "\n";
        return setUpError->status;
    }
    if (python && !pythonAtOnce)
        startPython();
    if (!pythonProblem.empty())
        std::cerr << pythonProblem;
    runner.thread.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cerr << "analysis failed: " << e.what() << "\n";
            return 1;
        }
    }
    const std::shared_ptr<zefra::File>& file = run.file;
    const std::shared_ptr<zefra::Analysis>& analysis = run.analysis;

    const std::uint64_t runPeak = zefra::PeakResidentBytes();
    auto annotations = analysis->GetAnnotations();
    std::vector<zefra::Tag> tags;
    for (const auto& [tag, annotation] : annotations)
        tags.push_back(tag);
    std::sort(tags.begin(), tags.end(), [](zefra::Tag a, zefra::Tag b) {
        return zefra::TagToString(a) < zefra::TagToString(b);
    });

    // Anything written to the standard output meanwhile goes before the dump.
    std::cout.flush();
    std::fflush(stdout);
    Output out(STDOUT_FILENO);
    out << "{\n  \"file\": {\"name\": " << Json(file->GetName()) << ", \"size\": " << file->GetSize() << "},\n";
    out << "  \"status\": " << static_cast<unsigned>(status) << ",\n";
    out << "  \"tags\": [";
    for (std::size_t i = 0; i < tags.size(); ++i)
        out << (i ? ", " : "") << Json(zefra::TagToString(tags[i]));
    out << "],\n";

    auto mapping = analysis->GetMapping();
    out << "  \"mapping\": {\"image_base\": " << Hex(mapping->GetImageBase()) << ", \"end\": " << Hex(mapping->GetEnd())
        << ", \"regions\": [";
    const auto regions = mapping->GetRegions();
    for (std::size_t i = 0; i < regions.size(); ++i) {
        out << (i ? ", " : "");
        DumpElement(out, regions[i].GetStart(), &regions[i]);
    }
    out << "]},\n";

    out << "  \"components\": {";
    const zefra::Assembly* assembly = nullptr;
    if (auto it = annotations.find(zefra::Assembly::tag); it != annotations.end())
        assembly = dynamic_cast<const zefra::Assembly*>(it->second.get());
    std::vector<const zefra::Annotation*> components;
    for (zefra::Tag tag : tags)
        components.push_back(annotations[tag].get());
    DumpComponents(out, tags, components, assembly, analysis->GetFile()->GetSize());
    out << "\n  },\n";

    if (time)
        DumpCosts(out, *analysis, runPeak);
    out << "  \"log\": [";
    const auto log = analysis->GetLog();
    for (std::size_t i = 0; i < log.size(); ++i) {
        out << (i ? ",\n    " : "\n    ") << "{\"code\": " << log[i].code << ", \"tag\": "
            << Json(zefra::TagToString(log[i].tag)) << ", \"text\": " << Json(log[i].ToString()) << "}";
    }
    out << "]\n}\n";
    out.Flush();
    // The dump is out. What the analysis holds, millions of small objects
    // after a large file, goes with the process rather than one by one.
    std::cerr.flush();
    std::_Exit(status == zefra::ANALYSIS_SUCCESS ? 0 : 3);
} catch (const OutputError& e) {
    std::cerr << "could not write the output: " << std::strerror(e.error) << "\n";
    return 1;
} catch (const std::bad_alloc&) {
    std::cerr << "out of memory\n";
    return 1;
}
