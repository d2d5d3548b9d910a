# _mdbridge: OpenSSL's message digests, HMAC, PBKDF2 and scrypt for the
# mdbridge and hmac libraries (libcrypto's EVP interface).
find_package(OpenSSL 3.0 REQUIRED)
include(CheckSymbolExists)

# Newer OpenSSL reports a context's digest size through a function of its
# own (an extendable-output context may then report its output length).
set(CMAKE_REQUIRED_INCLUDES ${OPENSSL_INCLUDE_DIR})
set(CMAKE_REQUIRED_LIBRARIES OpenSSL::Crypto)
check_symbol_exists(EVP_MD_CTX_get_size_ex "openssl/evp.h" TALVO_HAVE_EVP_MD_CTX_GET_SIZE_EX)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)

set(TALVO_MDBRIDGE_DIR ${CMAKE_SOURCE_DIR}/Modules/_mdbridge)
talvo_add_module(_mdbridge
  SOURCES ${TALVO_MDBRIDGE_DIR}/module.cpp
          ${TALVO_MDBRIDGE_DIR}/hash.cpp
          ${TALVO_MDBRIDGE_DIR}/hmac.cpp
  LIBS crypto)
if(TALVO_HAVE_EVP_MD_CTX_GET_SIZE_EX)
  target_compile_definitions(_mdbridge PRIVATE TALVO_HAVE_EVP_MD_CTX_GET_SIZE_EX)
endif()
