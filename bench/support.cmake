# The file reader against plain pread on a 64 MiB file.
wendal_bench(bench_fileread SOURCES bench_fileread.cpp LIBS zub)
