# Writes the export names of the .def file as a C++ initialiser list:
#   cmake -DDEF=<.def file> -DOUT=<output> -P def_list.cmake
file(STRINGS ${DEF} lines)
set(text "// Generated from the .def file; one string per export.\n")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^(_kv_[a-z0-9_]+)")
    string(APPEND text "\"${CMAKE_MATCH_1}\",\n")
  endif()
endforeach()
file(WRITE ${OUT} "${text}")
