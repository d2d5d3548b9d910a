/* _innerprobe main unit: probes of code objects, frames and the compiler. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   code_probes.cpp. */
#pragma once

#include "innerprobe.h"

#define INNERPROBE_CODE_METHODS
