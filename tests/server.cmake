# Web server core: HTTP exchange, server loop, text codecs, page generators.
wendal_test(test_httpserv SOURCES test_httpserv.cpp LIBS tovlib)
wendal_test(test_codecs SOURCES test_codecs.cpp LIBS tovlib)
wendal_test(test_generators SOURCES test_generators.cpp LIBS tovlib)
wendal_test(test_webserver SOURCES test_webserver.cpp LIBS tovlib)
wendal_test(test_webserver_net SOURCES test_webserver_net.cpp LIBS tovlib)
wendal_test(test_webserver_oom SOURCES test_webserver_oom.cpp LIBS tovlib)
