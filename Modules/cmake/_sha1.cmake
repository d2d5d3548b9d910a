# _sha1: SHA-1 digest objects over the hash kit (platform/hashkit).
talvo_add_module(_sha1 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_sha1module.cpp LIBS talvo_hashkit)
