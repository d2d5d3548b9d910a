/* _hostprobe unit buffer: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_buffer(TalObject *) { return 0; }
