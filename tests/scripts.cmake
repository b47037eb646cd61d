# The project's own scripts, with the system's programs stubbed.
add_test(NAME run_sh_packages
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_sh_test.sh ${PROJECT_SOURCE_DIR})
