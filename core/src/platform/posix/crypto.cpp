// Cryptography on Linux: libgcrypt's digests and getrandom(2). libgcrypt, not
// OpenSSL: the desktop's toolkit already maps it into the process, so the
// digests bring no library of their own (OpenSSL's was 1.4 MiB at start-up),
// and its one-call digest allocates nothing.
#include "platform/crypto.hpp"

#include <gcrypt.h>
#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tovik::crypto {
namespace {

// libgcrypt must have checked its version before any other call of it, and
// before the threads that use it exist: once, when the program loads, and
// again (the same static) for a digest taken while other objects load.
bool ready() {
    static const bool checked = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return checked;
}
[[maybe_unused]] const bool loaded = ready();

template <std::size_t N>
std::array<unsigned char, N> digest(int algorithm, std::string_view bytes) {
    if (!ready() || gcry_md_get_algo_dlen(algorithm) != N) std::abort();
    std::array<unsigned char, N> out{};
    gcry_md_hash_buffer(algorithm, out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
    return digest<32>(GCRY_MD_SHA256, bytes);
}

Sha384 sha384(std::string_view bytes) {
    return digest<48>(GCRY_MD_SHA384, bytes);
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
    ::explicit_bzero(data, size);
}

// Every byte is read through a volatile pointer and folded into one value, so
// the loop can neither stop at the first difference nor be turned into one
// that does.
bool same(const void* a, const void* b, std::size_t size) {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char differ = 0;
    for (std::size_t i = 0; i < size; ++i)
        differ = static_cast<unsigned char>(differ | (x[i] ^ y[i]));
    return differ == 0;
}

}  // namespace tovik::crypto
