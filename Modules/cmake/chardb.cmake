# chardb: Unicode character properties, normalization and names, from the
# tables generated into runtime/src (runtime/tools/ucdgen).
talvo_add_module(chardb
  SOURCES
    ${CMAKE_SOURCE_DIR}/Modules/chardb/chardbmodule.cpp
    ${CMAKE_SOURCE_DIR}/Modules/chardb/normalize.cpp
    ${CMAKE_SOURCE_DIR}/Modules/chardb/names.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src)
