# Builds a web root from the page's sources: cmake -DSRC=www -DDST=dir -P webroot.cmake
# Copies every file, then gives each script address of the copied index.html
# ("name.js?v=...") a version made from that script's content, so that a
# browser that keeps files for "cacheexpire" seconds never runs a cached
# script with a page of another version, and nobody has to raise a number
# by hand.
if(NOT SRC OR NOT DST)
  message(FATAL_ERROR "webroot.cmake: SRC and DST are needed")
endif()
file(COPY ${SRC}/ DESTINATION ${DST})
set(page ${DST}/index.html)
if(NOT EXISTS ${page})
  return()
endif()
file(READ ${page} html)
string(REGEX MATCHALL "src=\"[^\"?]+\\?v=[^\"]*\"" refs "${html}")
list(REMOVE_DUPLICATES refs)
foreach(ref IN LISTS refs)
  string(REGEX REPLACE "^src=\"([^\"?]+)\\?v=.*$" "\\1" name "${ref}")
  if(EXISTS ${DST}/${name})
    file(SHA256 ${DST}/${name} sum)
    string(SUBSTRING ${sum} 0 12 version)
    string(REPLACE "${ref}" "src=\"${name}?v=${version}\"" html "${html}")
  endif()
endforeach()
file(WRITE ${page} "${html}")
