# _argprobe_stable: parsers generated for the stable interface (no outside
# library); its undefined runtime names are checked against
# runtime/include/stable-names.txt by the ctest stable_names.
talvo_add_module(_argprobe_stable SOURCES ${CMAKE_SOURCE_DIR}/Modules/_argprobe_stablemodule.cpp)
set_property(GLOBAL APPEND PROPERTY TALVO_STABLE_MODULES _argprobe_stable)
