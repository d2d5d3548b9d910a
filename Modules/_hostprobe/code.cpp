/* _hostprobe unit code: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_code(TalObject *) { return 0; }
