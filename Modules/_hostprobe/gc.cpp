/* _hostprobe unit gc: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_gc(TalObject *) { return 0; }
