# zlib: zlib, gzip and raw deflate streams over the system zlib.
talvo_add_module(zlib SOURCES ${CMAKE_SOURCE_DIR}/Modules/zlibmodule.cpp LIBS z)
