/* _hostprobe unit bytes: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_bytes(TalObject *) { return 0; }
