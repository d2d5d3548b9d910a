# _minorder: heap queue operations on lists (no outside library).
talvo_add_module(_minorder SOURCES ${CMAKE_SOURCE_DIR}/Modules/_minordermodule.cpp)
