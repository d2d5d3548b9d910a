# cplxops: mathematical functions of complex numbers over libm.
talvo_add_module(cplxops SOURCES ${CMAKE_SOURCE_DIR}/Modules/cplxopsmodule.cpp LIBS m)
