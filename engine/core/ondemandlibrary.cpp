/*
 * Wraps dlopen, dlsym and dlclose, turning a failed load or lookup into null plus a message naming
 * the file.
 */
#include "engine/core/ondemandlibrary.h"

#include <dlfcn.h>

namespace zefra {

void* OpenOnDemandLibrary(const char* file, std::string& error)
{
    // RTLD_NOW makes an unresolvable function fail here, with a reason, not at a later call.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = std::string(file) + " cannot be loaded" + (reason ? std::string(": ") + reason : "");
    }
    return library;
}

void CloseOnDemandLibrary(void* library)
{
    dlclose(library);
}

void* OnDemandFunction(void* library, const char* file, const char* name, std::string& error)
{
    // Drops any older error, so the reason read below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        const char* reason = dlerror();
        error = std::string(file) + " has no function " + name + (reason ? std::string(": ") + reason : "");
    }
    return symbol;
}

} // namespace zefra
