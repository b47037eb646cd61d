# Plug-in shell, command language and request handler: a fake host plays
# the host's part, and a recording double stands in for the web service.
set(WENDAL_FAKEHOST ${CMAKE_CURRENT_SOURCE_DIR}/fakehost.cpp)
set(WENDAL_FAKESERVICE ${CMAKE_CURRENT_SOURCE_DIR}/fakeservice.cpp)

wendal_test(test_entry SOURCES test_entry.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE} LIBS wendal_plugin_core)
wendal_test(test_trackattr SOURCES test_trackattr.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE} LIBS wendal_plugin_core)
wendal_test(test_commands SOURCES test_commands.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE} LIBS wendal_plugin_core)

if(TARGET wendal_plugin_service)
  wendal_test(test_service SOURCES test_service.cpp ${WENDAL_FAKEHOST} LIBS wendal_plugin_service)
  wendal_test(test_wwwserver SOURCES test_wwwserver.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_stream SOURCES test_stream.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_commandlist SOURCES test_commandlist.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_replycache SOURCES test_replycache.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_status SOURCES test_status.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_sitecheck SOURCES test_sitecheck.cpp ${WENDAL_FAKEHOST} ${WENDAL_FAKESERVICE}
    LIBS wendal_plugin_www)
  wendal_test(test_plugin_module SOURCES test_plugin_module.cpp ${WENDAL_FAKEHOST}
    LIBS mirko_funcs ${CMAKE_DL_LIBS})
  if(TARGET test_plugin_module)
    add_dependencies(test_plugin_module wendal_www)
    target_compile_definitions(test_plugin_module PRIVATE
      WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>"
      WENDAL_PLUGIN_EXPORTS="${WENDAL_PLUGIN_EXPORTS_FILE}")
  endif()
endif()

wendal_test(test_guesslimit SOURCES test_guesslimit.cpp ${PROJECT_SOURCE_DIR}/plugin/guesslimit.cpp LIBS tovlib)
wendal_test(test_devicenames SOURCES test_devicenames.cpp ${PROJECT_SOURCE_DIR}/plugin/devicenames.cpp LIBS zub)
wendal_test(test_settingsreport SOURCES test_settingsreport.cpp
  ${PROJECT_SOURCE_DIR}/plugin/settingsreport.cpp LIBS zub)
wendal_test(test_addresses SOURCES test_addresses.cpp ${PROJECT_SOURCE_DIR}/plugin/addresses.cpp
  LIBS zub)
