# The one warnings list of the project, applied to every target we build.
set(ZORV_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2
  # GCC 12 reports a false mismatch for the frame allocator of Asio coroutines.
  -Wno-mismatched-new-delete)

function(zorv_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  if(ZORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
