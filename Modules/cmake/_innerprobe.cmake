# _innerprobe: probes of the runtime's internal interface, the main unit and
# one source file per further unit in Modules/_innerprobe/. It reads the
# runtime's internal headers (runtime/src/internal) through a private include
# path.
file(GLOB TALVO_INNERPROBE_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Modules/_innerprobe/*.cpp")
talvo_add_module(_innerprobe
  SOURCES ${TALVO_INNERPROBE_SOURCES}
  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src ${CMAKE_SOURCE_DIR}/Modules/_innerprobe)
