# One pass of the server loop on loopback: idle, 100 idle kept-alive
# connections, 100 polling connections.
wendal_bench(bench_server SOURCES bench_server.cpp LIBS tovlib)
