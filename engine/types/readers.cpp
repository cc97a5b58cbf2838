/*
 * Binds each file extension to the function that reads its types.
 */
#include "engine/types/types.h"

namespace zefra {

void RegisterTypeReaders()
{
    RegisterUserTypeReader(".h", &ReadCTypes);
    RegisterUserTypeReader(".py", &ReadPythonTypes);
}

} // namespace zefra
