/*
 * Fills the table of capstone functions by name through OnDemand, which the loader and the error
 * query both use with the same library name and binder.
 */
#include "engine/code/capstoneloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

namespace {

bool Bind(void* library, CapstoneApi& a, std::string& error)
{
    // The auto& parameter lets one lambda fill pointers of different function types.
    auto bind = [&](const char* name, auto& function) {
        return BindOnDemandFunction(library, kCapstoneLibrary, name, function, error);
    };
    // Stops at the first name that fails, so no later bind touches error.
    return bind("cs_open", a.open) && bind("cs_option", a.option) && bind("cs_disasm", a.disasm) &&
           bind("cs_free", a.free) && bind("cs_close", a.close) && bind("cs_group_name", a.groupName);
}

} // namespace

const CapstoneApi* LoadCapstone()
{
    return OnDemand<CapstoneApi>(kCapstoneLibrary, &Bind).Get();
}

std::string CapstoneLoadError()
{
    return OnDemand<CapstoneApi>(kCapstoneLibrary, &Bind).Error();
}

} // namespace zefra
