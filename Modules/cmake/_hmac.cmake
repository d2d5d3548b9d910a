# _hmac: HMAC over the hash kit (platform/hashkit), without OpenSSL.
talvo_add_module(_hmac SOURCES ${CMAKE_SOURCE_DIR}/Modules/_hmacmodule.cpp LIBS talvo_hashkit)
