# _sha2: SHA-224, SHA-256, SHA-384 and SHA-512 digest objects over the hash
# kit (platform/hashkit).
talvo_add_module(_sha2 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_sha2module.cpp LIBS talvo_hashkit)
