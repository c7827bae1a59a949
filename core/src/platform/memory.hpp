// Large blocks that live as long as the process: Argon2's work areas. One file
// per platform implements it (posix/: huge pages where the system offers them;
// windows/: the heap). May be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovik::memory {

// A block of `size` bytes, never given back, or null when there is no memory.
std::uint8_t* lasting(std::size_t size);

}  // namespace tovik::memory
