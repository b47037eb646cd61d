# The command language on a fake host (the fake service opens no socket).
wendal_bench(bench_commands
  SOURCES bench_commands.cpp ${PROJECT_SOURCE_DIR}/tests/fakehost.cpp ${PROJECT_SOURCE_DIR}/tests/fakeservice.cpp
  LIBS wendal_plugin_core)
