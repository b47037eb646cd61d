# The fuzz entry (tests/fuzz): one input format, two builds.
#  - test_fuzz_replay, always: replays its corpus of seeds and a fixed sweep of
#    mutated seeds, so CTest runs every parser under the sanitizers.
#  - wendal_fuzz, with -DWENDAL_FUZZ=ON and clang: the libFuzzer program, with
#    the library sources compiled into it under coverage instrumentation.
set(WENDAL_FUZZ_ENTRY
    fuzz/fuzz_entry.cpp fuzz/fuzz_http.cpp fuzz/fuzz_codec.cpp fuzz/fuzz_command.cpp
    fuzz/fuzz_trackattr.cpp fuzz/fuzz_ring.cpp fakehost.cpp fakeservice.cpp)

wendal_test(test_fuzz_replay SOURCES fuzz/test_fuzz_replay.cpp ${WENDAL_FUZZ_ENTRY}
            LIBS tovlib wendal_plugin_core)
if(TARGET test_fuzz_replay)
  target_compile_definitions(test_fuzz_replay PRIVATE WENDAL_FUZZ_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
endif()

option(WENDAL_FUZZ "Build the libFuzzer program wendal_fuzz (clang only)" OFF)
if(WENDAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "WENDAL_FUZZ needs clang (CXX=clang++): wendal_fuzz is not built")
  else()
    file(GLOB WENDAL_FUZZ_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/support/*.cpp
         ${PROJECT_SOURCE_DIR}/tovlib/*.cpp)
    add_executable(wendal_fuzz ${WENDAL_FUZZ_ENTRY} ${WENDAL_FUZZ_LIB_SOURCES}
                   ${PROJECT_SOURCE_DIR}/plugin/main.cpp ${PROJECT_SOURCE_DIR}/plugin/commands.cpp
                   ${PROJECT_SOURCE_DIR}/plugin/trackattr.cpp ${PROJECT_SOURCE_DIR}/mirko/winfuncs.cpp)
    target_include_directories(wendal_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(wendal_fuzz PRIVATE -g -O1 -fno-omit-frame-pointer
                           -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(wendal_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(wendal_fuzz PRIVATE Threads::Threads)
  endif()
endif()
