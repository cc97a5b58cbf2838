#include "engine/signatures/yaraloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

namespace {

bool Bind(void* library, YaraApi& api, std::string& error)
{
#define QUORIX_YARA_BIND(name)                                                                                    \
    if (!BindOnDemandFunction(library, kYaraLibrary, #name, api.name, error))                                    \
        return false;
    QUORIX_YARA_FUNCTIONS(QUORIX_YARA_BIND)
#undef QUORIX_YARA_BIND
    return true;
}

} // namespace

const YaraApi* LoadYara()
{
    return OnDemand<YaraApi>(kYaraLibrary, &Bind).Get();
}

std::string YaraLoadError()
{
    return OnDemand<YaraApi>(kYaraLibrary, &Bind).Error();
}

} // namespace zefra
