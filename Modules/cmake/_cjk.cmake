# The East Asian codec modules over _widecodec (no outside library); their
# mapping tables are generated into Modules/cjk/maps by tools/cjkmaps.
foreach(cjk_module IN ITEMS _cjk_japan _cjk_china _cjk_korea _cjk_taiwan _cjk_hongkong _cjk_iso2022)
  talvo_add_module(${cjk_module} SOURCES ${CMAKE_SOURCE_DIR}/Modules/cjk/${cjk_module}.cpp)
endforeach()
