# resource: resource limits and usage (system library only).
talvo_add_module(resource SOURCES ${CMAKE_SOURCE_DIR}/Modules/resourcemodule.cpp)
