# _dbm: ndbm database files as mappings, through gdbm's ndbm layer
# (libgdbm_compat over libgdbm).
talvo_add_module(_dbm SOURCES ${CMAKE_SOURCE_DIR}/Modules/_dbmmodule.cpp LIBS gdbm_compat gdbm)
