# One pass of the server loop on loopback: idle, 100 idle kept-alive
# connections, 100 polling connections.
if(EXISTS ${PROJECT_SOURCE_DIR}/tovlib/listen.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/tovlib/asyncdns.cpp
   AND EXISTS ${PROJECT_SOURCE_DIR}/support/fileread.cpp)
  wendal_bench(bench_server SOURCES bench_server.cpp LIBS tovlib)
endif()
