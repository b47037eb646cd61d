# wendal_cocoa: what code that talks to Cocoa compiles and links with.
# On the Mac that is the system's Cocoa framework. Elsewhere (WENDAL_COCOA=ON)
# it is GNUstep, found through gnustep-config, which stands in for Cocoa so
# that the Cocoa code paths build and run on Linux.
enable_language(OBJCXX)
add_library(wendal_cocoa INTERFACE)
if(APPLE)
  target_link_libraries(wendal_cocoa INTERFACE "-framework Cocoa")
  return()
endif()

find_program(WENDAL_GNUSTEP_CONFIG gnustep-config)
if(NOT WENDAL_GNUSTEP_CONFIG)
  message(FATAL_ERROR "WENDAL_COCOA needs gnustep-config (Debian: gnustep-make, libgnustep-gui-dev)")
endif()
execute_process(COMMAND ${WENDAL_GNUSTEP_CONFIG} --objc-flags
  OUTPUT_VARIABLE objc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc_flags)
execute_process(COMMAND ${WENDAL_GNUSTEP_CONFIG} --gui-libs
  OUTPUT_VARIABLE gui_libs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc_libs)
if(NOT rc_flags EQUAL 0 OR NOT rc_libs EQUAL 0)
  message(FATAL_ERROR "gnustep-config failed (${rc_flags}, ${rc_libs})")
endif()
separate_arguments(objc_flags UNIX_COMMAND "${objc_flags}")
separate_arguments(gui_libs UNIX_COMMAND "${gui_libs}")

# Of GNUstep's flags only the language and its headers: dependency files,
# optimisation, debug information and warnings stay the build type's.
# Its headers count as the system's, so that our warnings stay our own.
set(compile_flags "")
set(include_dirs "")
foreach(f ${objc_flags})
  if(f MATCHES "^-I(/.*)")
    if(IS_DIRECTORY "${CMAKE_MATCH_1}")
      list(APPEND include_dirs "${CMAKE_MATCH_1}")
    endif()
  elseif(f MATCHES "^-(D|f)" OR f STREQUAL "-pthread")
    list(APPEND compile_flags ${f})
  endif()
endforeach()
set(link_flags "")
foreach(f ${gui_libs})
  if(f MATCHES "^-[lL]" OR f STREQUAL "-pthread" OR f STREQUAL "-shared-libgcc")
    list(APPEND link_flags ${f})
  endif()
endforeach()
target_include_directories(wendal_cocoa SYSTEM INTERFACE ${include_dirs})
target_compile_options(wendal_cocoa INTERFACE "$<$<COMPILE_LANGUAGE:OBJCXX>:${compile_flags}>")
target_link_libraries(wendal_cocoa INTERFACE ${link_flags})
