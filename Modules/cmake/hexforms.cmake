# hexforms: binary-to-text conversions and checksums (CRC-32 over the system zlib).
talvo_add_module(hexforms SOURCES ${CMAKE_SOURCE_DIR}/Modules/hexformsmodule.cpp LIBS z)
