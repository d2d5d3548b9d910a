/* _innerprobe main unit: probes of self-tests of runtime routines. The entries below stand in the
   module definition's method table (main.cpp); the functions live in
   selftest_probes.cpp. */
#pragma once

#include "innerprobe.h"

#define INNERPROBE_SELFTEST_METHODS
