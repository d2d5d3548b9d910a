# _decimal: decimal floating-point arithmetic over our decimal layer
# (platform/mpdec), which carries large coefficients with GMP.
add_library(talvo_mpdec STATIC
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_context.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_record.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_text.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_arith.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_ops.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_transc.cpp
    ${CMAKE_SOURCE_DIR}/platform/mpdec/mpdec_format.cpp)
set_target_properties(talvo_mpdec PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
target_include_directories(talvo_mpdec PUBLIC ${CMAKE_SOURCE_DIR}/platform/mpdec)
target_link_libraries(talvo_mpdec PUBLIC gmp)

talvo_add_module(_decimal
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/_decimal/module.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/context.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/number.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/output.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/decimal_type.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/operators.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/methods.cpp
          ${CMAKE_SOURCE_DIR}/Modules/_decimal/format.cpp
  LIBS talvo_mpdec)
