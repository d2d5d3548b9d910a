/* _innerprobe main unit: probes of sub-interpreters and cross-interpreter data. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   interp_probes.cpp. */
#pragma once

#include "innerprobe.h"

#define INNERPROBE_INTERP_METHODS
