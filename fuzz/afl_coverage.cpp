// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: every instrumented basic block
// calls __sanitizer_cov_trace_pc, which marks the edge from the previous block in AFL++'s map.
// Addresses are taken relative to the executable's start, so that the map entries stay the same
// across runs whatever address the program is loaded at.

#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;
extern std::uint32_t __afl_map_size;
extern const char __executable_start;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t previous = 0;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  const std::uintptr_t location = ((pc >> 4) ^ (pc << 8)) & (__afl_map_size - 1);
  __afl_area_ptr[location ^ previous]++;
  previous = location >> 1;
}
}
