// Cryptography on Windows: CNG (bcrypt), with the system-preferred random
// number generator.
#include "platform/crypto.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

namespace tovik::crypto {
namespace {

// mingw-w64's headers lack CNG's algorithm pseudo-handles, so each provider is
// opened once and kept for the life of the process (they are thread-safe).
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0) < 0) std::abort();
    return handle;
}

template <std::size_t N>
std::array<unsigned char, N> digest(BCRYPT_ALG_HANDLE algorithm, std::string_view bytes) {
    std::array<unsigned char, N> out{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // BCryptHashData takes a ULONG length, so longer input goes in pieces.
    auto* at = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    std::size_t left = bytes.size();
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    while (ok && left > 0) {
        const ULONG piece = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
        ok = BCryptHashData(hash, at, piece, 0) >= 0;
        at += piece;
        left -= piece;
    }
    ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(N), 0) >= 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (!ok) std::abort();
    return out;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_SHA256_ALGORITHM);
    return digest<32>(algorithm, bytes);
}

Sha384 sha384(std::string_view bytes) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_SHA384_ALGORITHM);
    return digest<48>(algorithm, bytes);
}

void random(std::span<unsigned char> out) {
    unsigned char* at = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ULONG piece = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
        if (BCryptGenRandom(nullptr, at, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) std::abort();
        at += piece;
        left -= piece;
    }
}

void erase(void* data, std::size_t size) {
    SecureZeroMemory(data, size);
}

bool same(const void* a, const void* b, std::size_t size) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference |= x[i] ^ y[i];
    return difference == 0;
}

}  // namespace tovik::crypto
