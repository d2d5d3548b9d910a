# _random: the Mersenne Twister generator (no outside library).
talvo_add_module(_random SOURCES ${CMAKE_SOURCE_DIR}/Modules/_randommodule.cpp)
