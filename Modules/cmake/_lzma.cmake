# _lzma: xz, lzma-alone and raw lzma streams over the system liblzma.
talvo_add_module(_lzma SOURCES ${CMAKE_SOURCE_DIR}/Modules/_lzmamodule.cpp LIBS lzma)
