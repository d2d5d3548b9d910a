# _xmlnodes: element trees over the expat that talexpat publishes in its
# capsule; only expat's headers are used here, the library is not linked.
talvo_add_module(_xmlnodes SOURCES ${CMAKE_SOURCE_DIR}/Modules/_xmlnodesmodule.cpp)
