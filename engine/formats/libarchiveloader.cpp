/*
 * Generates libarchive's on-demand loader from its library name and function list.
 */
#include "engine/formats/libarchiveloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

QUORIX_ON_DEMAND_API(LibArchiveApi, kLibArchiveLibrary, QUORIX_LIBARCHIVE_FUNCTIONS, LoadLibArchive, LibArchiveLoadError)

} // namespace zefra
