# ZORV_SYNTAX_ONLY: compile for the compiler's diagnostics alone (-fsyntax-only), for checks such
# as the clang-thread-safety preset that want the warnings and none of the code. Each object file
# and static library is an empty placeholder, so that the build tool sees its outputs made;
# programs cannot be linked: build library targets only.
option(ZORV_SYNTAX_ONLY "Check the sources only (-fsyntax-only); build library targets only" OFF)
if(ZORV_SYNTAX_ONLY)
  set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && ${CMAKE_COMMAND} -E touch <OBJECT>")
  set(CMAKE_CXX_ARCHIVE_CREATE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_CXX_ARCHIVE_APPEND "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_CXX_ARCHIVE_FINISH "")
endif()
