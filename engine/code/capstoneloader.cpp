#include "engine/code/capstoneloader.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace zefra {

namespace {

struct LoadedCapstone {
    CapstoneApi api;
    bool loaded = false;
    std::string error;
};

// Binds one function of the library; false, with the reason, when it is
// missing.
template <class F>
bool Bind(void* library, const char* name, F& function, std::string& error)
{
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        const char* reason = dlerror();
        error = std::string(kCapstoneLibrary) + " has no function " + name + (reason ? std::string(": ") + reason : "");
        return false;
    }
    function = reinterpret_cast<F>(symbol);
    return true;
}

LoadedCapstone Load()
{
    LoadedCapstone c;
    // Kept loaded for the life of the process: decoders may live until its end.
    void* library = dlopen(kCapstoneLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        c.error = std::string(kCapstoneLibrary) + " cannot be loaded" + (reason ? std::string(": ") + reason : "");
        return c;
    }
    CapstoneApi& a = c.api;
    c.loaded = Bind(library, "cs_open", a.open, c.error) && Bind(library, "cs_option", a.option, c.error) &&
               Bind(library, "cs_disasm", a.disasm, c.error) && Bind(library, "cs_free", a.free, c.error) &&
               Bind(library, "cs_close", a.close, c.error) &&
               Bind(library, "cs_group_name", a.groupName, c.error);
    if (!c.loaded)
        dlclose(library);
    return c;
}

std::once_flag g_loadOnce;
LoadedCapstone* g_capstone = nullptr;
std::atomic<bool> g_tried{false};

} // namespace

const CapstoneApi* LoadCapstone()
{
    std::call_once(g_loadOnce, [] {
        g_capstone = new LoadedCapstone(Load()); // never freed: decoders may outlive static destruction
        g_tried.store(true, std::memory_order_release);
    });
    return g_capstone->loaded ? &g_capstone->api : nullptr;
}

std::string CapstoneLoadError()
{
    if (!g_tried.load(std::memory_order_acquire))
        return {};
    return g_capstone->error;
}

} // namespace zefra
