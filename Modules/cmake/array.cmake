# array: typed arrays of machine values (no outside library).
talvo_add_module(array SOURCES ${CMAKE_SOURCE_DIR}/Modules/arraymodule.cpp)
