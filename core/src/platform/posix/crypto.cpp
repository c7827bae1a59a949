// Cryptography on Linux: OpenSSL's libcrypto and getrandom(2).
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tovik::crypto {
namespace {

// EVP_Digest only fails when OpenSSL cannot allocate.
template <std::size_t N>
std::array<unsigned char, N> digest(const EVP_MD* algorithm, std::string_view bytes) {
    std::array<unsigned char, N> out{};
    unsigned int length = 0;
    if (!algorithm ||
        EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 ||
        length != N)
        std::abort();
    return out;
}

}  // namespace

// Each algorithm is fetched once: an implicit fetch on every call was a third
// of the cost of resolving a session.
Sha256 sha256(std::string_view bytes) {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest<32>(algorithm, bytes);
}

Sha384 sha384(std::string_view bytes) {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    return digest<48>(algorithm, bytes);
}

void random(std::span<unsigned char> out) {
    unsigned char* at = out.data();
    std::size_t size = out.size();
    while (size > 0) {
        const ssize_t got = ::getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
}

void erase(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

bool same(const void* a, const void* b, std::size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace tovik::crypto
