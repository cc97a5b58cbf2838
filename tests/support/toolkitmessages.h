// The toolkit's own complaints (GLib, GDK and GTK warnings and criticals,
// which go to the terminal and never through wxLog) recorded while a guard
// lives. The toolkit prints them when the program hands it something out of
// range, a negative size for instance, so a window test can check that a
// user's action caused none.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ToolkitMessages
{
public:
    ToolkitMessages()
    {
        m_listening = InstallWriter();
        Current().store(this);
    }
    ~ToolkitMessages() { Current().store(nullptr); }
    ToolkitMessages(const ToolkitMessages&) = delete;
    ToolkitMessages& operator=(const ToolkitMessages&) = delete;

    // False when the toolkit's log could not be reached, so that a test
    // does not pass for hearing nothing.
    bool Listening() const { return m_listening; }

    // What was heard since the last call.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_messages, {});
    }

private:
    // GLib's types, spelt out: the tests do not build against its headers.
    struct Field
    {
        const char* key;
        const void* value;
        std::ptrdiff_t length;
    };
    using Writer = int (*)(int level, const Field* fields, std::size_t count, void* data);
    using SetWriter = void (*)(Writer, void*, void (*)(void*));
    static constexpr int kCritical = 1 << 3;
    static constexpr int kWarning = 1 << 4;

    static std::atomic<ToolkitMessages*>& Current()
    {
        static std::atomic<ToolkitMessages*> current{nullptr};
        return current;
    }

    static Writer& DefaultWriter()
    {
        static Writer writer = nullptr;
        return writer;
    }

    // Every message of GLib's log passes its writer (those of g_log too,
    // through its default handler). The writer can be set once a process
    // only, so it stays and hands on what no guard listens to.
    static bool InstallWriter()
    {
        static const bool installed = [] {
            auto set = reinterpret_cast<SetWriter>(dlsym(RTLD_DEFAULT, "g_log_set_writer_func"));
            DefaultWriter() = reinterpret_cast<Writer>(dlsym(RTLD_DEFAULT, "g_log_writer_default"));
            if (!set || !DefaultWriter())
                return false;
            set(&ToolkitMessages::Write, nullptr, nullptr);
            return true;
        }();
        return installed;
    }

    static std::string FieldText(const Field& field)
    {
        const char* text = static_cast<const char*>(field.value);
        if (!text)
            return {};
        return field.length < 0 ? std::string(text) : std::string(text, std::size_t(field.length));
    }

    // Any thread may log.
    static int Write(int level, const Field* fields, std::size_t count, void* data)
    {
        if (ToolkitMessages* self = Current().load(); self && (level & (kCritical | kWarning))) {
            std::string domain;
            std::string message;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string key = fields[i].key ? fields[i].key : "";
                if (key == "GLIB_DOMAIN")
                    domain = FieldText(fields[i]);
                else if (key == "MESSAGE")
                    message = FieldText(fields[i]);
            }
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_messages.push_back(domain + ": " + message);
        }
        return DefaultWriter()(level, fields, count, data);
    }

    bool m_listening = false;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

} // namespace testsupport
