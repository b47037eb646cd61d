# The file reader against plain pread on a 64 MiB file.
wendal_bench(bench_fileread SOURCES bench_fileread.cpp LIBS zub)
# The fixed-notation formatter against snprintf "%f".
wendal_bench(bench_fixedfmt SOURCES bench_fixedfmt.cpp LIBS zub)
