# _isopipes: channels between the interpreters of a process (no outside library).
talvo_add_module(_isopipes SOURCES
  ${CMAKE_SOURCE_DIR}/Modules/_isopipes/module.cpp
  ${CMAKE_SOURCE_DIR}/Modules/_isopipes/registry.cpp)
