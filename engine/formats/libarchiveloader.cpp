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

} // namespace

const LibArchiveApi* LoadLibArchive()
{
    return OnDemand<LibArchiveApi>(kLibArchiveLibrary, &Bind).Get();
}

std::string LibArchiveLoadError()
{
    return OnDemand<LibArchiveApi>(kLibArchiveLibrary, &Bind).Error();
}

} // namespace zefra
