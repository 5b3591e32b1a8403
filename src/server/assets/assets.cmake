# The fixed documents the service serves byte for byte (OpenRPC, discovery, favicon): the files
# beside this one are turned into C++ sources at build time and linked into the program.
set(zorv_asset_sources)
foreach(asset "openrpc.json:openrpc_json" "zorvservice.json:discovery_json"
              "favicon.svg:favicon_svg")
  string(REPLACE ":" ";" parts "${asset}")
  list(GET parts 0 file)
  list(GET parts 1 function)
  set(input ${CMAKE_CURRENT_LIST_DIR}/${file})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/assets/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=zorv::server::assets
            -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  list(APPEND zorv_asset_sources ${output})
endforeach()
add_library(zorv_server_assets STATIC ${zorv_asset_sources})
target_include_directories(zorv_server_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
zorv_target_defaults(zorv_server_assets)
