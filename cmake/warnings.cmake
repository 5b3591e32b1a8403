# The one warnings list of the project, applied to every target we build.
set(ZORV_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false mismatch for the frame allocator of Asio coroutines.
  list(APPEND ZORV_WARNINGS -Wno-mismatched-new-delete)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (base/thread_annotations.h); the beta group adds the checks of the
  # orders that ACQUIRED_BEFORE and ACQUIRED_AFTER declare.
  list(APPEND ZORV_WARNINGS -Wthread-safety -Wthread-safety-beta)
  # libstdc++ 12's std::stable_sort uses its own deprecated std::get_temporary_buffer, which Clang
  # reports at every call of ours; GCC builds keep the warning.
  list(APPEND ZORV_WARNINGS -Wno-deprecated-declarations)
endif()

function(zorv_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  if(ZORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
