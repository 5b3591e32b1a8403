#pragma once
// Run-time choice of the instruction set used by the search and conversion kernels.
//
// The level is detected once (CPUID) on first use. Tests and benchmarks may force a lower level
// with `ScopedSimdLevel`; results are identical at every level, only speed differs.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv::embedder::retrieval::kernels {

enum class SimdLevel : std::uint8_t {
  Scalar,      // baseline x86-64
  Avx2,        // AVX2 + FMA + F16C
  Avx512,      // AVX-512 F/BW/DQ/VL
  Avx512Vnni,  // AVX-512 with VNNI (vpdpbusd)
};

std::string_view simd_level_name(SimdLevel level);

// The best level this processor supports.
SimdLevel detected_simd_level();
// Every level this processor supports, lowest first.
std::vector<SimdLevel> supported_simd_levels();
// The level the kernels currently run at.
SimdLevel active_simd_level();

// Sets the active level; refuses (returns false, changes nothing) a level above the detected one.
// Meant for tests and benchmarks: not synchronised with searches running at the same moment
// beyond each search reading the level once.
bool set_simd_level(SimdLevel level);

// Forces a level for the lifetime of the guard and restores the previous one afterwards. A level
// the processor lacks is lowered to the detected level.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(SimdLevel level);
  ~ScopedSimdLevel();
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

 private:
  SimdLevel previous_;
};

}  // namespace zorv::embedder::retrieval::kernels
