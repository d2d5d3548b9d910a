# _statistics: the statistics accelerator over libm.
talvo_add_module(_statistics SOURCES ${CMAKE_SOURCE_DIR}/Modules/_statisticsmodule.cpp LIBS m)
