# _calltimer: the call profiler's native core (no outside library).
talvo_add_module(_calltimer
  SOURCES
    ${CMAKE_SOURCE_DIR}/Modules/_calltimer/_calltimermodule.cpp
    ${CMAKE_SOURCE_DIR}/Modules/_calltimer/rotating_tree.cpp)
