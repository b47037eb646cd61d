# The support library: growable buffer and string, the buffered file reader.
wendal_test(test_heapbuf SOURCES test_heapbuf.cpp LIBS zub)
wendal_test(test_zubstring SOURCES test_zubstring.cpp LIBS zub)
wendal_test(test_asciicase SOURCES test_asciicase.cpp LIBS zub)
wendal_test(test_fileread SOURCES test_fileread.cpp LIBS zub)

# The string once more with the Windows runtime's formatting rule switched on,
# built from its sources rather than from the library.
wendal_test(test_zubstring_dropping SOURCES test_zubstring.cpp
            ${PROJECT_SOURCE_DIR}/support/zubstring.cpp ${PROJECT_SOURCE_DIR}/support/heapbuf.cpp)
if(TARGET test_zubstring_dropping)
  target_compile_definitions(test_zubstring_dropping PRIVATE ZUB_FORMAT_DROPS_OVERLONG=1)
endif()
wendal_test(test_fixedfmt SOURCES test_fixedfmt.cpp LIBS zub)
