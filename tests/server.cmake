# Web server core: HTTP exchange, server loop, text codecs, page generators.
wendal_test(test_httpserv SOURCES test_httpserv.cpp LIBS tovlib)

# These link the server core, which needs the networking classes and the
# file reader.
if(EXISTS ${PROJECT_SOURCE_DIR}/tovlib/listen.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/tovlib/asyncdns.cpp
   AND EXISTS ${PROJECT_SOURCE_DIR}/support/fileread.cpp)
  wendal_test(test_codecs SOURCES test_codecs.cpp LIBS tovlib)
  wendal_test(test_generators SOURCES test_generators.cpp LIBS tovlib)
  wendal_test(test_webserver SOURCES test_webserver.cpp LIBS tovlib)
endif()
