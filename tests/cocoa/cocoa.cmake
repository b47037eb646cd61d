# The Cocoa binding under GNUstep: wendal-cocoa-host lends the stand-in
# host's functions through its application delegate, and test_cocoa drives
# it with the real plug-in over loopback. The cases (cocoa_*) need an X
# display: tools/test-cocoa.sh runs them under an Xvfb of its own.
if(WENDAL_TSAN)
  return()
endif()
add_executable(wendal-cocoa-host ${CMAKE_CURRENT_LIST_DIR}/cocoa_host.mm
  ${CMAKE_CURRENT_LIST_DIR}/host_side.cpp)
target_include_directories(wendal-cocoa-host PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wendal-cocoa-host PRIVATE wendal_host_core wendal_cocoa)

wendal_test(test_cocoa SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cocoa.cpp
  LIBS test_http_client test_child_process PREFIX cocoa_)
add_dependencies(test_cocoa wendal-cocoa-host wendal_www)
target_compile_definitions(test_cocoa PRIVATE
  WENDAL_COCOA_HOST_PATH="$<TARGET_FILE:wendal-cocoa-host>"
  WENDAL_PLUGIN_PATH="$<TARGET_FILE:wendal_www>"
  WENDAL_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
