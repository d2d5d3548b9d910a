# _json: the JSON scanner, encoder and string escapers (no outside library).
talvo_add_module(_json SOURCES ${CMAKE_SOURCE_DIR}/Modules/_jsonmodule.cpp)
