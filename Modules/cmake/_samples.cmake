# The example modules: samplestable (built in the stable build mode, its
# runtime names checked by the ctest stable_names), samplelegacy,
# samplederived, _multiloadprobe with three entry points in one file, and
# _onestageprobe with nine single-phase entries.
set(TALVO_SAMPLES_DIR ${CMAKE_SOURCE_DIR}/Modules/_samples)
talvo_add_module(samplestable SOURCES ${TALVO_SAMPLES_DIR}/samplestable.cpp)
set_property(GLOBAL APPEND PROPERTY TALVO_STABLE_MODULES samplestable)
talvo_add_module(samplelegacy SOURCES ${TALVO_SAMPLES_DIR}/samplelegacy.cpp)
talvo_add_module(samplederived SOURCES ${TALVO_SAMPLES_DIR}/samplederived.cpp)
talvo_add_module(_multiloadprobe SOURCES ${TALVO_SAMPLES_DIR}/_multiloadprobe.cpp)
talvo_add_module(_onestageprobe SOURCES ${TALVO_SAMPLES_DIR}/_onestageprobe.cpp)
