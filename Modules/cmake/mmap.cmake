# mmap: memory-mapped files and anonymous memory (system library only).
talvo_add_module(mmap SOURCES ${CMAKE_SOURCE_DIR}/Modules/mmapmodule.cpp)
