// The operating system's cryptography: digests, the secure random source, and
// the two memory operations that must not be optimised away. One file per
// platform implements it (posix/: libgcrypt and getrandom; windows/: CNG).
// Every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tovik::crypto {

using Sha256 = std::array<unsigned char, 32>;
using Sha384 = std::array<unsigned char, 48>;

// The digests have no failure result: a platform that cannot compute one
// stops the process rather than give a wrong value.
Sha256 sha256(std::string_view bytes);
Sha384 sha384(std::string_view bytes);

// Fills `out` from the system's secure source; never from a weaker one (the
// process stops when there is none).
void random(std::span<unsigned char> out);

// Overwrites `size` bytes at `data` with zeros, even when they are not read again.
void erase(void* data, std::size_t size);

// Compares in time that depends only on `size`.
bool same(const void* a, const void* b, std::size_t size);

}  // namespace tovik::crypto
