# _md5: MD5 digest objects over the hash kit (platform/hashkit).
talvo_add_module(_md5 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_md5module.cpp LIBS talvo_hashkit)
