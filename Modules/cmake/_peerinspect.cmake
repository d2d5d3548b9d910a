# _peerinspect: reads the stacks and task graphs of another process running
# the runtime (no outside library; Linux's process_vm_readv).
talvo_add_module(_peerinspect
  SOURCES ${CMAKE_SOURCE_DIR}/Modules/_peerinspect/module.cpp)
