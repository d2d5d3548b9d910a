# _gdbm: gdbm database files as mappings (libgdbm).
talvo_add_module(_gdbm SOURCES ${CMAKE_SOURCE_DIR}/Modules/_gdbmmodule.cpp LIBS gdbm)
