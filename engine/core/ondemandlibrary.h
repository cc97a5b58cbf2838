// Libraries that most runs never need, loaded the first time one of their
// functions is called rather than at every program's start, where their
// relocations and the libraries they bring cost time (engine internal).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace zefra {

// Loads the library `file` for the life of the process; null, with the
// reason naming the file in `error`, when it cannot be loaded.
void* OpenOnDemandLibrary(const char* file, std::string& error);
void CloseOnDemandLibrary(void* library);
// The function `name` of the library, or null with the reason in `error`.
void* OnDemandFunction(void* library, const char* file, const char* name, std::string& error);

template <class F>
bool BindOnDemandFunction(void* library, const char* file, const char* name, F& function, std::string& error)
{
    void* symbol = OnDemandFunction(library, file, name, error);
    if (!symbol)
        return false;
    function = reinterpret_cast<F>(symbol);
    return true;
}

// The functions of one library (`Api`, a struct of function pointers that
// `bind` fills by name), loaded on the first call of Get (any thread; later
// calls return at once). Never destroyed: what uses the functions may live
// until the process ends.
template <class Api>
class OnDemandLibrary {
public:
    using Binder = bool (*)(void* library, Api& api, std::string& error);
    OnDemandLibrary(const char* file, Binder bind) : m_file(file), m_bind(bind) {}

    // Null when the library or one of its functions cannot be loaded, for
    // good: Error then says why.
    const Api* Get()
    {
        std::call_once(m_once, [this] {
            if (void* library = OpenOnDemandLibrary(m_file, m_error)) {
                m_loaded = m_bind(library, m_api, m_error);
                if (!m_loaded)
                    CloseOnDemandLibrary(library);
            }
            m_tried.store(true, std::memory_order_release);
        });
        return m_loaded ? &m_api : nullptr;
    }
    // Why Get failed, naming the library; empty before it is tried and when
    // it loaded.
    std::string Error() const { return m_tried.load(std::memory_order_acquire) ? m_error : std::string(); }

private:
    const char* m_file;
    Binder m_bind;
    std::once_flag m_once;
    std::atomic<bool> m_tried{false};
    bool m_loaded = false;
    std::string m_error;
    Api m_api;
};

// The one OnDemandLibrary of `Api` in the process, made on the first call.
template <class Api>
OnDemandLibrary<Api>& OnDemand(const char* file, typename OnDemandLibrary<Api>::Binder bind)
{
    static auto* library = new OnDemandLibrary<Api>(file, bind);
    return *library;
}

} // namespace zefra

// Defines `const Api* Load()` and `std::string LoadError()`, in the
// namespace where it is used, for a library whose functions FUNCTIONS(X)
// lists, each the member of Api named like the library's own function.
#define QUORIX_ON_DEMAND_API(Api, file, FUNCTIONS, Load, LoadError)                                              \
    namespace {                                                                                                  \
    bool Bind##Api(void* library, Api& api, std::string& error)                                                  \
    {                                                                                                            \
        const char* const libraryFile = file;                                                                    \
        FUNCTIONS(QUORIX_ON_DEMAND_BIND)                                                                         \
        return true;                                                                                             \
    }                                                                                                            \
    }                                                                                                            \
    const Api* Load() { return zefra::OnDemand<Api>(file, &Bind##Api).Get(); }                                   \
    std::string LoadError() { return zefra::OnDemand<Api>(file, &Bind##Api).Error(); }
#define QUORIX_ON_DEMAND_BIND(name)                                                                              \
    if (!zefra::BindOnDemandFunction(library, libraryFile, #name, api.name, error))                              \
        return false;
