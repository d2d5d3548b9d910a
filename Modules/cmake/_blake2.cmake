# _blake2: BLAKE2b and BLAKE2s digest objects over the hash kit
# (platform/hashkit).
talvo_add_module(_blake2 SOURCES ${CMAKE_SOURCE_DIR}/Modules/_blake2module.cpp LIBS talvo_hashkit)
