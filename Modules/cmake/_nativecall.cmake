# _nativecall: C data types, their layout and native libraries, over libffi.
set(TALVO_NATIVECALL_DIR ${CMAKE_SOURCE_DIR}/Modules/_nativecall)
talvo_add_module(_nativecall SOURCES
  ${TALVO_NATIVECALL_DIR}/module.cpp
  ${TALVO_NATIVECALL_DIR}/cfield.cpp
  ${TALVO_NATIVECALL_DIR}/stginfo.cpp
  ${TALVO_NATIVECALL_DIR}/cdata.cpp
  ${TALVO_NATIVECALL_DIR}/sequence.cpp
  ${TALVO_NATIVECALL_DIR}/structure.cpp
  ${TALVO_NATIVECALL_DIR}/carg.cpp
  ${TALVO_NATIVECALL_DIR}/callproc.cpp
  ${TALVO_NATIVECALL_DIR}/funcptr.cpp
  ${TALVO_NATIVECALL_DIR}/callback.cpp
  LIBS ffi dl)
