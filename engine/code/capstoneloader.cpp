#include "engine/code/capstoneloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

namespace {

bool Bind(void* library, CapstoneApi& a, std::string& error)
{
    auto bind = [&](const char* name, auto& function) {
        return BindOnDemandFunction(library, kCapstoneLibrary, name, function, error);
    };
    return bind("cs_open", a.open) && bind("cs_option", a.option) && bind("cs_disasm", a.disasm) &&
           bind("cs_free", a.free) && bind("cs_close", a.close) && bind("cs_group_name", a.groupName);
}

OnDemandLibrary<CapstoneApi>& Library()
{
    static auto* library = new OnDemandLibrary<CapstoneApi>(kCapstoneLibrary, &Bind);
    return *library;
}

} // namespace

const CapstoneApi* LoadCapstone()
{
    return Library().Get();
}

std::string CapstoneLoadError()
{
    return Library().Error();
}

} // namespace zefra
