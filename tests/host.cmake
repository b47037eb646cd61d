# The stand-in host: its parts as unit tests, and the program itself with a
# test plug-in that binds what a real one binds.
if(NOT WENDAL_TSAN)
  add_library(test_plugin MODULE fixtures/test_plugin.cpp)
  target_link_libraries(test_plugin PRIVATE mirko_modstub mirko_funcs)
  target_include_directories(test_plugin PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(test_plugin PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()

wendal_test(test_host_parts
  SOURCES test_host_settings.cpp test_host_timers.cpp test_host_session.cpp test_host_funcs.cpp
    test_host_monitor.cpp test_host_qrterm.cpp test_host_statuswatch.cpp
  LIBS wendal_host_core)

wendal_test(test_host_process SOURCES test_host_process.cpp LIBS test_child_process wendal_host_core)
if(TARGET test_host_process)
  add_dependencies(test_host_process wendal-host test_plugin)
  target_compile_definitions(test_host_process PRIVATE
    WENDAL_HOST_PATH="$<TARGET_FILE:wendal-host>"
    TEST_PLUGIN_PATH="$<TARGET_FILE:test_plugin>")
endif()
