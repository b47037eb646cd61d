# Networking: socket helpers, name resolver, buffered connection, listener.
wendal_test(test_util SOURCES test_util.cpp LIBS tovlib)
wendal_test(test_asyncdns SOURCES test_asyncdns.cpp LIBS tovlib)
wendal_test(test_connection SOURCES test_connection.cpp LIBS tovlib)
wendal_test(test_listen SOURCES test_listen.cpp LIBS tovlib)

# The resolver hands cache entries between two threads; prove it race-free.
wendal_tsan_test(test_asyncdns_tsan SOURCES test_asyncdns.cpp LIBS tovlib)
wendal_tsan_test(test_connection_tsan SOURCES test_connection.cpp LIBS tovlib)
