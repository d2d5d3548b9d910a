/* _hostprobe unit set: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_set(TalObject *) { return 0; }
