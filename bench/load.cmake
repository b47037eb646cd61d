# Load measurements against wendal-host with the plug-in and against the
# anchor server (built when its library is installed; bench.sh installs it).
if(TARGET wendal_www AND TARGET wendal-host)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(MHD QUIET IMPORTED_TARGET libmicrohttpd)
  endif()
  set(WENDAL_ANCHOR_PATH "")
  if(MHD_FOUND)
    add_executable(bench_anchor bench_anchor.cpp)
    target_link_libraries(bench_anchor PRIVATE PkgConfig::MHD)
    set(WENDAL_ANCHOR_PATH "$<TARGET_FILE:bench_anchor>")
  else()
    message(STATUS "libmicrohttpd not found: the anchor server of bench_load is not built")
  endif()
  wendal_bench(bench_load SOURCES bench_load.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/child_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/http_client.cpp)
  add_dependencies(bench_load wendal-host wendal_www)
  if(MHD_FOUND)
    add_dependencies(bench_load bench_anchor)
  endif()
  target_compile_definitions(bench_load PRIVATE
    WENDAL_HOST_PATH="$<TARGET_FILE:wendal-host>"
    WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>"
    WENDAL_ANCHOR_PATH="${WENDAL_ANCHOR_PATH}")
endif()
