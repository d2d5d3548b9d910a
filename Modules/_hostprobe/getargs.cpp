/* _hostprobe unit getargs: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_getargs(TalObject *) { return 0; }
