# Networking: socket helpers, name resolver, buffered connection, listener.
wendal_test(test_util SOURCES test_util.cpp LIBS tovlib)
wendal_test(test_asyncdns SOURCES test_asyncdns.cpp LIBS tovlib)
wendal_test(test_connection SOURCES test_connection.cpp LIBS tovlib)
wendal_test(test_listen SOURCES test_listen.cpp LIBS tovlib)
wendal_test(test_readiness SOURCES test_readiness.cpp LIBS tovlib)
# The same cases on the form that asks every registered socket in turn (the
# form of Windows and of systems without epoll or kqueue), here with poll.
wendal_test(test_readiness_table SOURCES test_readiness.cpp ${PROJECT_SOURCE_DIR}/tovlib/readiness.cpp
            ${PROJECT_SOURCE_DIR}/tovlib/readiness_table.cpp PREFIX "Table.")
if(TARGET test_readiness_table)
  target_compile_definitions(test_readiness_table PRIVATE TOV_READY_POLL)
endif()

# The resolver hands cache entries between two threads; prove it race-free.
wendal_tsan_test(test_asyncdns_tsan SOURCES test_asyncdns.cpp LIBS tovlib)
wendal_tsan_test(test_connection_tsan SOURCES test_connection.cpp LIBS tovlib)
