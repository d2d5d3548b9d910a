/* _hostprobe unit frame: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_frame(TalObject *) { return 0; }
