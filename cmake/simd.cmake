# Per-file instruction-set flags. Common code is built for baseline x86-64; kernels for wider
# instruction sets live in their own files and are only called after a run-time CPU check.
function(zorv_simd_sources)
  cmake_parse_arguments(S "" "" "AVX2;AVX512;AVX512_VNNI" ${ARGN})
  if(S_AVX2)
    set_source_files_properties(${S_AVX2} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  endif()
  if(S_AVX512)
    set_source_files_properties(${S_AVX512} PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mf16c;-mfma")
  endif()
  if(S_AVX512_VNNI)
    set_source_files_properties(${S_AVX512_VNNI} PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx512vnni;-mf16c;-mfma")
  endif()
endfunction()
