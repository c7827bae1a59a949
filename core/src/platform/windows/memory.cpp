#include "platform/memory.hpp"

#include <new>

namespace tovik::memory {

// Large pages need a privilege a user rarely holds: the heap's pages it is.
std::uint8_t* lasting(std::size_t size) {
    return new (std::nothrow) std::uint8_t[size];
}

}  // namespace tovik::memory
