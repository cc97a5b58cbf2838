/*
 * Defines LoadYara and YaraLoadError through one macro over the listed libyara functions.
 */
#include "engine/signatures/yaraloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

QUORIX_ON_DEMAND_API(YaraApi, kYaraLibrary, QUORIX_YARA_FUNCTIONS, LoadYara, YaraLoadError)

} // namespace zefra
