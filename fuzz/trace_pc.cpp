// g++ -fsanitize-coverage=trace-pc calls this at the start of every basic block
// of the instrumented code; it counts the edge in AFL++'s coverage map the way
// AFL's own instrumentation does. This file itself is built without coverage.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;

void __sanitizer_cov_trace_pc() {
    static thread_local std::uintptr_t previous = 0;
    auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    block = (block >> 4) ^ (block << 8);
    __afl_area_ptr[(block ^ previous) % __afl_map_size]++;
    previous = block >> 1;
}
}
