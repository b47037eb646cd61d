# Networking: a buffered connection pair against the plain socket loop.
wendal_bench(bench_connection SOURCES bench_connection.cpp LIBS tovlib)
