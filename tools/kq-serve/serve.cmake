# kq-serve: the device service for browser tills. It uses the library through include/kq.h and
# the built module only; its table of functions is the one kq has (kq_api_table).
find_package(nlohmann_json 3 REQUIRED)
set(KQ_SERVE_GEN ${CMAKE_CURRENT_BINARY_DIR}/kq_serve_gen)
# GET /v1/kq.js serves the client of bindings/js as it was when the program was built.
set(KQ_SERVE_JS ${PROJECT_SOURCE_DIR}/bindings/js/kq.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KQ_SERVE_JS})
file(READ ${KQ_SERVE_JS} KQ_JS_TEXT)
configure_file(${PROJECT_SOURCE_DIR}/tools/kq-serve/kq_js.h.in ${KQ_SERVE_GEN}/tools/kq-serve/kq_js.h
               @ONLY)
file(GLOB KQ_SERVE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/kq-serve/*.cpp)
add_executable(kq-serve ${KQ_SERVE_SOURCES})
target_include_directories(kq-serve PRIVATE ${PROJECT_SOURCE_DIR} ${KQ_SERVE_GEN}
                                            ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(kq-serve PRIVATE KQ kq_api_table kq_http_server nlohmann_json::nlohmann_json)
set_target_properties(kq-serve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
