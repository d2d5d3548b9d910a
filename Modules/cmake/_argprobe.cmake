# _argprobe: probes of the generated argument parsers (no outside library).
talvo_add_module(_argprobe SOURCES ${CMAKE_SOURCE_DIR}/Modules/_argprobemodule.cpp
                             ${CMAKE_SOURCE_DIR}/Modules/_argprobe_deprecated.cpp)
