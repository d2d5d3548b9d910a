# _socket: socket objects, addresses and the resolver (system library only;
# the host-database calls come from platform).
talvo_add_module(_socket
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/socketmodule.cpp
          ${CMAKE_SOURCE_DIR}/platform/resolver_linux.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/platform)
