#include "engine/formats/libarchiveloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

namespace {

bool Bind(void* library, LibArchiveApi& api, std::string& error)
{
#define QUORIX_LIBARCHIVE_BIND(name)                                                                             \
    if (!BindOnDemandFunction(library, kLibArchiveLibrary, #name, api.name, error))                              \
        return false;
    QUORIX_LIBARCHIVE_FUNCTIONS(QUORIX_LIBARCHIVE_BIND)
#undef QUORIX_LIBARCHIVE_BIND
    return true;
}

OnDemandLibrary<LibArchiveApi>& Library()
{
    static auto* library = new OnDemandLibrary<LibArchiveApi>(kLibArchiveLibrary, &Bind);
    return *library;
}

} // namespace

const LibArchiveApi* LoadLibArchive()
{
    return Library().Get();
}

std::string LibArchiveLoadError()
{
    return Library().Error();
}

} // namespace zefra
