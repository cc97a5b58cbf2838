#include "engine/core/cryptoloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

namespace {

bool Bind(void* library, CryptoApi& api, std::string& error)
{
#define QUORIX_CRYPTO_BIND(name)                                                                                  \
    if (!BindOnDemandFunction(library, kCryptoLibrary, #name, api.name, error))                                  \
        return false;
    QUORIX_CRYPTO_FUNCTIONS(QUORIX_CRYPTO_BIND)
#undef QUORIX_CRYPTO_BIND
    return true;
}

} // namespace

const CryptoApi* LoadCrypto()
{
    return OnDemand<CryptoApi>(kCryptoLibrary, &Bind).Get();
}

std::string CryptoLoadError()
{
    return OnDemand<CryptoApi>(kCryptoLibrary, &Bind).Error();
}

} // namespace zefra
