// libcrypto's message digests, loaded the first time a digest is taken
// (engine internal): a program's start does not pay for mapping the library
// and its relocations, and the analysis that needs it (the digests of
// 'ETPY', a PE's import hash) loads it on its own thread while the rest of
// the run goes on.
#pragma once

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <string>

namespace zefra {

// The library's functions the digests call.
#define QUORIX_CRYPTO_FUNCTIONS(X)                                                                                \
    X(EVP_MD_CTX_new)                                                                                             \
    X(EVP_MD_CTX_free)                                                                                            \
    X(EVP_MD_CTX_copy_ex)                                                                                         \
    X(EVP_DigestInit_ex)                                                                                          \
    X(EVP_DigestUpdate)                                                                                           \
    X(EVP_DigestFinal_ex)                                                                                         \
    X(EVP_MD_fetch)                                                                                               \
    X(EVP_MD_free)                                                                                                \
    X(EVP_md5)                                                                                                    \
    X(EVP_sha1)                                                                                                   \
    X(EVP_sha256)

// One member a function, of the function's own name and type.
struct CryptoApi {
#define QUORIX_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
    QUORIX_CRYPTO_FUNCTIONS(QUORIX_CRYPTO_MEMBER)
#undef QUORIX_CRYPTO_MEMBER
};

// The file name the library is loaded by: the one of the headers' version.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";
static_assert(OPENSSL_VERSION_MAJOR == 3, "libcrypto.so.3 is OpenSSL 3");

// The functions, loaded on the first call (any thread; later calls return
// at once); null when the library or one of its functions cannot be
// loaded, for good: CryptoLoadError then says why.
const CryptoApi* LoadCrypto();
// Why LoadCrypto failed, naming the library; empty before it is tried and
// when it loaded.
std::string CryptoLoadError();

} // namespace zefra
