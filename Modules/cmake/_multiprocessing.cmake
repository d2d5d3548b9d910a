# _multiprocessing: SemLock over named POSIX semaphores.
talvo_add_module(_multiprocessing SOURCES ${CMAKE_SOURCE_DIR}/Modules/_multiprocessing/semaphore.cpp)
