# The hash kit under the digest modules (_md5, _sha1, _sha2, _sha3, _blake2,
# _hmac): portable MD5, SHA-1, SHA-2, SHA-3/SHAKE, BLAKE2 and HMAC from
# platform/hashkit, linked statically into each of them.
add_library(talvo_hashkit STATIC
  ${CMAKE_SOURCE_DIR}/platform/hashkit/md5.cpp
  ${CMAKE_SOURCE_DIR}/platform/hashkit/sha1.cpp
  ${CMAKE_SOURCE_DIR}/platform/hashkit/sha2.cpp
  ${CMAKE_SOURCE_DIR}/platform/hashkit/sha3.cpp
  ${CMAKE_SOURCE_DIR}/platform/hashkit/blake2.cpp
  ${CMAKE_SOURCE_DIR}/platform/hashkit/hmac.cpp)
set_target_properties(talvo_hashkit PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(talvo_hashkit PUBLIC ${CMAKE_SOURCE_DIR}/platform/hashkit)
