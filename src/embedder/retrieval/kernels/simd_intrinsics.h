#pragma once
// Internal to zorv_retrieval: the x86 intrinsics header. GCC 12's AVX-512 headers initialise
// some "undefined" vectors from themselves (_mm512_undefined_*), which -Wuninitialized reports
// inside the header; the warning is silenced for the header's own lines only.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a warning of GCC only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
