# select: select, poll and devpoll (system library only; the poll device
# comes from platform when the system has none).
talvo_add_module(select
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/selectmodule.cpp
          ${CMAKE_SOURCE_DIR}/platform/devpoll_emulated.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/platform)
