# _viewprobe: the N-dimensional buffer-exporting array (no outside library).
talvo_add_module(_viewprobe SOURCES ${CMAKE_SOURCE_DIR}/Modules/_viewprobemodule.cpp)
