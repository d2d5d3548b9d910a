# _chaosprobe: the fuzzing entry points, module "_fuzz" (no outside library).
talvo_add_module(_chaosprobe SOURCES ${CMAKE_SOURCE_DIR}/Modules/_chaosprobemodule.cpp)
