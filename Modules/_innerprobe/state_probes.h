/* _innerprobe main unit: probes of runtime state, memory and object internals. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   state_probes.cpp. */
#pragma once

#include "innerprobe.h"

#define INNERPROBE_STATE_METHODS
