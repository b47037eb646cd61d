# Load measurements of ours, the anchor server and the limit, each pumped
# every 20 ms in a process of its own that times its passes: ours is the
# plug-in on the stand-in host's parts (bench_pump_host), the anchor is built
# when its library is installed (bench.sh installs it), the limit is a bare
# epoll loop.
if(TARGET wendal_www AND TARGET wendal_host_core AND NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(MHD QUIET IMPORTED_TARGET libmicrohttpd)
  endif()
  set(WENDAL_ANCHOR_PATH "")
  set(WENDAL_ANCHOR_PLUGIN_PATH "")
  if(MHD_FOUND)
    add_executable(bench_anchor bench_anchor.cpp)
    target_include_directories(bench_anchor PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(bench_anchor PRIVATE PkgConfig::MHD)
    set(WENDAL_ANCHOR_PATH "$<TARGET_FILE:bench_anchor>")
    # The same server as a plug-in of bench_pump_host, beside ours.
    add_library(bench_anchor_plugin MODULE anchor_plugin.cpp)
    target_include_directories(bench_anchor_plugin PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(bench_anchor_plugin PRIVATE PkgConfig::MHD ${CMAKE_DL_LIBS})
    set(WENDAL_ANCHOR_PLUGIN_PATH "$<TARGET_FILE:bench_anchor_plugin>")
  else()
    message(STATUS "libmicrohttpd not found: the anchor server of bench_load is not built")
  endif()
  add_executable(bench_limit bench_limit.cpp)
  target_include_directories(bench_limit PRIVATE ${PROJECT_SOURCE_DIR})
  # The same pass as a plug-in of bench_pump_host, beside ours.
  add_library(bench_limit_plugin MODULE limit_plugin.cpp)
  target_include_directories(bench_limit_plugin PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_limit_plugin PRIVATE ${CMAKE_DL_LIBS})
  add_executable(bench_pump_host bench_pump_host.cpp)
  target_link_libraries(bench_pump_host PRIVATE wendal_host_core)
  # The plug-in's binding finds mirkoGetAPPAPIFunc in the program by name.
  target_link_options(bench_pump_host PRIVATE
    -Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/host/exports.list)
  wendal_bench(bench_load SOURCES bench_load.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/child_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/http_client.cpp)
  add_dependencies(bench_load bench_pump_host bench_limit bench_limit_plugin wendal_www)
  if(MHD_FOUND)
    add_dependencies(bench_load bench_anchor bench_anchor_plugin)
  endif()
  target_compile_definitions(bench_load PRIVATE
    WENDAL_PUMP_HOST_PATH="$<TARGET_FILE:bench_pump_host>"
    WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>"
    WENDAL_ANCHOR_PATH="${WENDAL_ANCHOR_PATH}"
    WENDAL_ANCHOR_PLUGIN_PATH="${WENDAL_ANCHOR_PLUGIN_PATH}"
    WENDAL_LIMIT_PATH="$<TARGET_FILE:bench_limit>"
    WENDAL_LIMIT_PLUGIN_PATH="$<TARGET_FILE:bench_limit_plugin>")
endif()
