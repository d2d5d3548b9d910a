# _interpreters: sub-interpreters for Talvo code (no outside library).
talvo_add_module(_interpreters SOURCES ${CMAKE_SOURCE_DIR}/Modules/_interpretersmodule.cpp)
