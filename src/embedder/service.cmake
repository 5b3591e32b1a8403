# The service library: state, envelope, daemon client, operation log and the API handlers.
add_library(zorv_embedder
  ${CMAKE_CURRENT_LIST_DIR}/rpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_number.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embed_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operation_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedderd_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedderd_answer_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedderd_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/namespace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/embed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/vectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/vectors_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/kvs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/corpus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/corpus_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/corpus_benchmark.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_tools.cpp)
target_include_directories(zorv_embedder PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zorv_embedder PUBLIC zorv_proc_sdk zorv_storage zorv_retrieval zorv_quality zorv_base Boost::boost
  nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# simdjson and fast_float read the number-heavy bodies and answers; no header of ours exposes them.
target_link_libraries(zorv_embedder PRIVATE simdjson::simdjson FastFloat::fast_float)
zorv_target_defaults(zorv_embedder)

zorv_add_test(NAME embedder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/operation_log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/embedderd_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/embedderd_answer_reader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proc_client_test.cpp
  LIBS zorv_embedder zorv_test_support)

# Handler tests: every api/*_test.cpp joins one program.
file(GLOB api_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/api/*_test.cpp)
if(api_test_sources)
  zorv_add_test(NAME api_test SOURCES ${api_test_sources} LIBS zorv_embedder zorv_test_support)
endif()

zorv_add_test(NAME mcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mcp_tools_test.cpp
  LIBS zorv_embedder zorv_test_support)
