# _nativecall_samples: the sample library of the foreign-call tests, a
# module and a plain shared object whose exports are called by name.
set(TALVO_NATIVECALL_SAMPLES_DIR ${CMAKE_SOURCE_DIR}/Modules/_nativecall_samples)
talvo_add_module(_nativecall_samples PUBLIC_SYMBOLS SOURCES
  ${TALVO_NATIVECALL_SAMPLES_DIR}/module.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/layouts.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/exports.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/callbacks.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/scalars.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/aggregates.cpp
  ${TALVO_NATIVECALL_SAMPLES_DIR}/unions.cpp)
