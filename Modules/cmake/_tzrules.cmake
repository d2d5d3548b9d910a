# _tzrules: time-zone rules from compiled zone data and POSIX TZ strings (no outside library).
talvo_add_module(_tzrules SOURCES
    ${CMAKE_SOURCE_DIR}/Modules/_tzrules/rules.cpp
    ${CMAKE_SOURCE_DIR}/Modules/_tzrules/load.cpp
    ${CMAKE_SOURCE_DIR}/Modules/_tzrules/module.cpp)
