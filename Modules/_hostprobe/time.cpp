/* _hostprobe unit time: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_time(TalObject *) { return 0; }
