# talexpat: XML parsing with Talvo handlers over the installed expat. The
# calls of newer expat releases are looked for here; where the library
# lacks them, expat_compat.cpp gives our own forms.
include(CheckSymbolExists)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES expat)
set(CMAKE_REQUIRED_DEFINITIONS -DXML_DTD)
check_symbol_exists(XML_SetReparseDeferralEnabled expat.h TALVO_HAVE_XML_SETREPARSEDEFERRALENABLED)
check_symbol_exists(XML_SetAllocTrackerActivationThreshold expat.h TALVO_HAVE_XML_SETALLOCTRACKERACTIVATIONTHRESHOLD)
check_symbol_exists(XML_SetAllocTrackerMaximumAmplification expat.h TALVO_HAVE_XML_SETALLOCTRACKERMAXIMUMAMPLIFICATION)
cmake_pop_check_state()

set(TALVO_TALEXPAT_DIR ${CMAKE_SOURCE_DIR}/Modules/talexpat)
talvo_add_module(talexpat
  SOURCES ${TALVO_TALEXPAT_DIR}/module.cpp
          ${TALVO_TALEXPAT_DIR}/parser.cpp
          ${TALVO_TALEXPAT_DIR}/handlers.cpp
          ${TALVO_TALEXPAT_DIR}/expat_compat.cpp
  LIBS expat)
# The billion-laughs setters, which stand in for the allocation tracker on
# older libraries, are declared only under XML_DTD.
target_compile_definitions(talexpat PRIVATE XML_DTD
  $<$<BOOL:${TALVO_HAVE_XML_SETREPARSEDEFERRALENABLED}>:TALVO_HAVE_XML_SETREPARSEDEFERRALENABLED>
  $<$<BOOL:${TALVO_HAVE_XML_SETALLOCTRACKERACTIVATIONTHRESHOLD}>:TALVO_HAVE_XML_SETALLOCTRACKERACTIVATIONTHRESHOLD>
  $<$<BOOL:${TALVO_HAVE_XML_SETALLOCTRACKERMAXIMUMAMPLIFICATION}>:TALVO_HAVE_XML_SETALLOCTRACKERMAXIMUMAMPLIFICATION>)
