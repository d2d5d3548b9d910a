# _sha3: SHA-3 and SHAKE digest objects over the hash kit (platform/hashkit).
talvo_add_module(_sha3 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_sha3module.cpp LIBS talvo_hashkit)
