# Language levels, warnings, sanitizers and ccache for every target of the
# build. Included once from the top-level CMakeLists.txt.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)

# g++ always defines _GNU_SOURCE; give C files the same glibc declarations.
add_compile_definitions($<$<COMPILE_LANGUAGE:C>:_GNU_SOURCE>)

# Object code reinterprets memory through several struct layouts, so strict
# aliasing is off everywhere.
add_compile_options(-Wall -Wextra -fno-strict-aliasing)

# Type objects, slot tables and method tables are written with designated
# or positional initializers that name only the fields they fill; the rest
# are zero on purpose.
add_compile_options(-Wno-missing-field-initializers)

# g++ 12 reports -Wrestrict inside std::string when a literal is prepended
# to a temporary string, a false positive of that release at -O2 and above.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(TALVO_SANITIZE)
  set(TALVO_SANITIZE_FLAGS
      -fsanitize=address,undefined
      -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${TALVO_SANITIZE_FLAGS})
  add_link_options(${TALVO_SANITIZE_FLAGS})
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer.
if(TALVO_TSAN)
  if(TALVO_SANITIZE)
    message(FATAL_ERROR "TALVO_TSAN and TALVO_SANITIZE exclude each other")
  endif()
  set(TALVO_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${TALVO_TSAN_FLAGS})
  add_link_options(${TALVO_TSAN_FLAGS})
endif()

find_program(TALVO_CCACHE ccache)
if(TALVO_CCACHE)
  if(NOT CMAKE_C_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER "${TALVO_CCACHE}")
  endif()
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${TALVO_CCACHE}")
  endif()
endif()
