# _pickle: object serialization streams, protocols 0 to 5 (no outside library).
set(TALVO_PICKLE_DIR ${CMAKE_SOURCE_DIR}/Modules/_pickle)
talvo_add_module(_pickle SOURCES
  ${TALVO_PICKLE_DIR}/module.cpp
  ${TALVO_PICKLE_DIR}/types.cpp
  ${TALVO_PICKLE_DIR}/writer_buffer.cpp
  ${TALVO_PICKLE_DIR}/writer_save.cpp
  ${TALVO_PICKLE_DIR}/writer_reduce.cpp
  ${TALVO_PICKLE_DIR}/reader_input.cpp
  ${TALVO_PICKLE_DIR}/reader_loop.cpp
  ${TALVO_PICKLE_DIR}/reader_construct.cpp)
