/*
 * Generates LoadCrypto and CryptoLoadError from the header's list of digest functions.
 */
#include "engine/core/cryptoloader.h"

#include "engine/core/ondemandlibrary.h"

namespace zefra {

QUORIX_ON_DEMAND_API(CryptoApi, kCryptoLibrary, QUORIX_CRYPTO_FUNCTIONS, LoadCrypto, CryptoLoadError)

} // namespace zefra
