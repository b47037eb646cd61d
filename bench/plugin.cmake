# The command language on a fake host (the fake service opens no socket).
wendal_bench(bench_commands
  SOURCES bench_commands.cpp ${PROJECT_SOURCE_DIR}/tests/fakehost.cpp ${PROJECT_SOURCE_DIR}/tests/fakeservice.cpp
  LIBS wendal_plugin_core)

# The request handler on scripted connections: pipelined command requests.
if(TARGET wendal_plugin_www)
  wendal_bench(bench_handler
    SOURCES bench_handler.cpp ${PROJECT_SOURCE_DIR}/tests/fakehost.cpp ${PROJECT_SOURCE_DIR}/tests/fakeservice.cpp
    LIBS wendal_plugin_www)
endif()
