# _stableprobe: wrappers of the runtime's stable interface, one source unit
# per area, each built in the stable build mode at its own level; its
# undefined runtime names are checked against runtime/include/stable-names.txt
# by the ctest stable_names.
set(TALVO_STABLEPROBE_DIR ${CMAKE_SOURCE_DIR}/Modules/_stableprobe)
talvo_add_module(_stableprobe SOURCES
  ${TALVO_STABLEPROBE_DIR}/module.cpp
  ${TALVO_STABLEPROBE_DIR}/abstract.cpp
  ${TALVO_STABLEPROBE_DIR}/bytearray.cpp
  ${TALVO_STABLEPROBE_DIR}/bytes.cpp
  ${TALVO_STABLEPROBE_DIR}/codec.cpp
  ${TALVO_STABLEPROBE_DIR}/complex.cpp
  ${TALVO_STABLEPROBE_DIR}/dict.cpp
  ${TALVO_STABLEPROBE_DIR}/eval.cpp
  ${TALVO_STABLEPROBE_DIR}/float.cpp
  ${TALVO_STABLEPROBE_DIR}/heaptype_relative.cpp
  ${TALVO_STABLEPROBE_DIR}/import.cpp
  ${TALVO_STABLEPROBE_DIR}/list.cpp
  ${TALVO_STABLEPROBE_DIR}/long.cpp
  ${TALVO_STABLEPROBE_DIR}/object.cpp
  ${TALVO_STABLEPROBE_DIR}/talos.cpp
  ${TALVO_STABLEPROBE_DIR}/set.cpp
  ${TALVO_STABLEPROBE_DIR}/sys.cpp
  ${TALVO_STABLEPROBE_DIR}/tuple.cpp
  ${TALVO_STABLEPROBE_DIR}/unicode.cpp
  ${TALVO_STABLEPROBE_DIR}/vectorcall.cpp
  ${TALVO_STABLEPROBE_DIR}/version.cpp
  ${TALVO_STABLEPROBE_DIR}/file.cpp)
set_property(GLOBAL APPEND PROPERTY TALVO_STABLE_MODULES _stableprobe)
