# _bz2: bzip2 streams over the system libbz2.
talvo_add_module(_bz2 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_bz2module.cpp LIBS bz2)
