# Load program for the stand-in host with the plug-in (prints its figures).
if(TARGET wendal_www AND TARGET wendal-host)
  wendal_bench(bench_host_load SOURCES host_load.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/child_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/fixtures/http_client.cpp)
  add_dependencies(bench_host_load wendal-host wendal_www)
  target_compile_definitions(bench_host_load PRIVATE
    WENDAL_HOST_PATH="$<TARGET_FILE:wendal-host>"
    WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>")
endif()

# One server pass of the worst command requests: the plug-in's service on the
# stand-in host's functions, in one program.
if(TARGET wendal_plugin_service AND TARGET wendal_host_core)
  wendal_bench(bench_command_pass SOURCES bench_command_pass.cpp
    LIBS wendal_plugin_service wendal_host_core)
endif()
