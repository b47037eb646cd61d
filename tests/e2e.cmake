# End-to-end tests: the real wendal-host process with the real plug-in.
# A renamed target must fail the configuration, not switch the suite off.
if(NOT TARGET wendal_www OR NOT TARGET wendal-host)
  message(FATAL_ERROR "the end-to-end tests need the targets wendal_www and wendal-host")
endif()
if(NOT WENDAL_TSAN)
  wendal_test(test_e2e SOURCES test_e2e.cpp LIBS test_http_client test_child_process)
  add_dependencies(test_e2e wendal-host wendal_www test_plugin)
  target_compile_definitions(test_e2e PRIVATE
    WENDAL_HOST_PATH="$<TARGET_FILE:wendal-host>"
    WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>"
    WENDAL_REFUSING_PLUGIN_PATH="$<TARGET_FILE:test_plugin>"
    WENDAL_DEFAULT_ROOT="$<TARGET_FILE_DIR:wendal_www>/wendal_www_root")
endif()
