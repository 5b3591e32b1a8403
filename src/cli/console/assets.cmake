# The console's page (HTML, CSS, JavaScript), turned into C++ sources at build time and linked into
# the command-line tool, so that it needs no files beside it and no network.
set(zorv_console_asset_sources)
foreach(asset "index.html:index_html" "console.css:console_css" "console.js:console_js")
  string(REPLACE ":" ";" parts "${asset}")
  list(GET parts 0 file)
  list(GET parts 1 function)
  set(input ${CMAKE_CURRENT_LIST_DIR}/${file})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/console_assets/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DNAMESPACE=zorv::cli::console::assets -DFUNCTION=${function}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding console/${file}"
    VERBATIM)
  list(APPEND zorv_console_asset_sources ${output})
endforeach()
add_library(zorv_console_assets STATIC ${zorv_console_asset_sources})
target_include_directories(zorv_console_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
zorv_target_defaults(zorv_console_assets)
