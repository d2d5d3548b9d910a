# _widecodec: the shared engine of the East Asian codecs (no outside library).
talvo_add_module(_widecodec SOURCES ${CMAKE_SOURCE_DIR}/Modules/_widecodecmodule.cpp)
