# The platform binding, loaded into a test program that lends its own lookup.
if(NOT WENDAL_TSAN)
  add_library(test_mirko_module MODULE fixtures/mirko_module.cpp)
  target_link_libraries(test_mirko_module PRIVATE mirko_modstub mirko_funcs)
  set_target_properties(test_mirko_module PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()
wendal_test(test_mirko_binding SOURCES test_mirko_binding.cpp LIBS ${CMAKE_DL_LIBS})
if(TARGET test_mirko_binding)
  add_dependencies(test_mirko_binding test_mirko_module)
  target_compile_definitions(test_mirko_binding PRIVATE
    MIRKO_MODULE_PATH="$<TARGET_FILE:test_mirko_module>")
  # Export the lookup getter, and nothing else, to the modules it loads.
  target_link_options(test_mirko_binding PRIVATE
    -Wl,--dynamic-list=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/lookup_exports.list)
endif()
