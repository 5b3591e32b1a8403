// One-time detection of the instruction set and the per-level kernel tables.

#include <atomic>

#include "base/log.h"
#include "embedder/retrieval/kernels/kernel_functions.h"
#include "embedder/retrieval/kernels/kernel_table.h"
#include "embedder/retrieval/kernels/simd_level.h"

namespace zorv::embedder::retrieval::kernels {

// Chooses which set of kernels the process runs. Each instruction-set level has a constant table
// of function pointers, and an atomic pointer names the active one. The processor is examined
// once, on first need, and the first call to active_kernels installs the table of the detected
// level. set_simd_level and ScopedSimdLevel can then move the pointer to that level or a lower
// one, for all threads at once. The level comparisons depend on the enumerators rising from Scalar
// to Avx512Vnni.
constinit const KernelTable kScalarKernels{
    SimdLevel::Scalar, dot_i8_scalar,  dot_i8_rows_scalar, dot_f16_blocks_scalar, f32_to_f16_scalar,
    f16_to_f32_scalar, max_abs_scalar, quantize_i8_scalar, dequantize_i8_scalar,
};

constinit const KernelTable kAvx2Kernels{
    SimdLevel::Avx2, dot_i8_avx2,  dot_i8_rows_avx2, dot_f16_blocks_avx2, f32_to_f16_avx2,
    f16_to_f32_avx2, max_abs_avx2, quantize_i8_avx2, dequantize_i8_avx2,
};

constinit const KernelTable kAvx512Kernels{
    SimdLevel::Avx512, dot_i8_avx512,  dot_i8_rows_avx512, dot_f16_blocks_avx512, f32_to_f16_avx512,
    f16_to_f32_avx512, max_abs_avx512, quantize_i8_avx512, dequantize_i8_avx512,
};

// VNNI helps just the int8 dot products, so the binary16 and conversion entries are the AVX-512
// ones.
constinit const KernelTable kAvx512VnniKernels{
    SimdLevel::Avx512Vnni, dot_i8_avx512_vnni, dot_i8_rows_avx512_vnni,
    dot_f16_blocks_avx512, f32_to_f16_avx512,  f16_to_f32_avx512,
    max_abs_avx512,        quantize_i8_avx512, dequantize_i8_avx512,
};

namespace {

// Each level also requires the features of the level below. A processor with avx512f but without
// avx512vl, for example, is treated as Avx2.
SimdLevel detect() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c");
  if (!avx2) return SimdLevel::Scalar;
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  if (!avx512) return SimdLevel::Avx2;
  return __builtin_cpu_supports("avx512vnni") ? SimdLevel::Avx512Vnni : SimdLevel::Avx512;
}

const KernelTable& table_of(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx2:
      return kAvx2Kernels;
    case SimdLevel::Avx512:
      return kAvx512Kernels;
    case SimdLevel::Avx512Vnni:
      return kAvx512VnniKernels;
    case SimdLevel::Scalar:
      break;
  }
  return kScalarKernels;
}

SimdLevel detected_once() {
  // Initialization of a local static runs once even when several threads arrive together, so the
  // level is also logged once.
  static const SimdLevel level = [] {
    const SimdLevel detected = detect();
    zorv::log::get("zorv::embedder::retrieval")
        ->info("search kernels: {}", simd_level_name(detected));
    return detected;
  }();
  return level;
}

// The active table; null until first use, then the detected level's table.
std::atomic<const KernelTable*> g_active{nullptr};

}  // namespace

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar:
      return "scalar";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
    case SimdLevel::Avx512Vnni:
      return "avx512_vnni";
  }
  return "scalar";
}

SimdLevel detected_simd_level() {
  return detected_once();
}

std::vector<SimdLevel> supported_simd_levels() {
  std::vector<SimdLevel> levels;
  for (auto level :
       {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Vnni}) {
    // Scalar is the lowest level, so the list is never empty, and it comes out in ascending order.
    if (level <= detected_once()) levels.push_back(level);
  }
  return levels;
}

const KernelTable& active_kernels() {
  const KernelTable* table = g_active.load(std::memory_order_acquire);
  if (table == nullptr) {
    const KernelTable* detected = &table_of(detected_once());
    // Another thread may have set a level meanwhile; keep whatever is there.
    g_active.compare_exchange_strong(table, detected, std::memory_order_acq_rel);
    // The reload is needed because a successful exchange leaves the local pointer null; it also
    // picks up a table another thread installed first.
    table = g_active.load(std::memory_order_acquire);
  }
  return *table;
}

SimdLevel active_simd_level() {
  return active_kernels().level;
}

const KernelTable& kernels_for(SimdLevel level) {
  // Nothing is checked here and the active table stays as it is, so the caller must know that the
  // processor supports the level.
  return table_of(level);
}

bool set_simd_level(SimdLevel level) {
  // A refused level leaves the active table unchanged.
  if (level > detected_once()) return false;
  // Code that already holds a table reference keeps using the old table, which stays valid because
  // the tables are constants with static lifetime.
  g_active.store(&table_of(level), std::memory_order_release);
  return true;
}

// The previous level is read before the switch. A level above the detected one is lowered to it
// instead of being refused.
ScopedSimdLevel::ScopedSimdLevel(SimdLevel level) : previous_(active_simd_level()) {
  set_simd_level(level <= detected_once() ? level : detected_once());
}

ScopedSimdLevel::~ScopedSimdLevel() {
  // The level was active before, so it is accepted again. The setting is process-wide, so
  // overlapping guards must end in reverse order.
  set_simd_level(previous_);
}

}  // namespace zorv::embedder::retrieval::kernels
