# Plug-in shell and command language: a fake host plays the host's part.
set(WENDAL_FAKEHOST ${CMAKE_CURRENT_SOURCE_DIR}/fakehost.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fakeservice.cpp)

wendal_test(test_entry SOURCES test_entry.cpp ${WENDAL_FAKEHOST} LIBS wendal_plugin_core)
wendal_test(test_trackattr SOURCES test_trackattr.cpp ${WENDAL_FAKEHOST} LIBS wendal_plugin_core)
wendal_test(test_commands SOURCES test_commands.cpp ${WENDAL_FAKEHOST} LIBS wendal_plugin_core)
wendal_test(test_service SOURCES test_service.cpp fakehost.cpp LIBS wendal_plugin_service)
