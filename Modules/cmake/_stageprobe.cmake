# _stageprobe: many module entries in one file, for the loader's tests (no
# outside library).
talvo_add_module(_stageprobe SOURCES ${CMAKE_SOURCE_DIR}/Modules/_stageprobemodule.cpp)
