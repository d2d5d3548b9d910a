# _bisect: binary search and sorted insertion (no outside library).
talvo_add_module(_bisect SOURCES ${CMAKE_SOURCE_DIR}/Modules/_bisectmodule.cpp)
