# _csv: CSV dialects, reader and writer (no outside library).
talvo_add_module(_csv SOURCES ${CMAKE_SOURCE_DIR}/Modules/_csvmodule.cpp)
