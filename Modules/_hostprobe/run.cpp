/* _hostprobe unit run: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_run(TalObject *) { return 0; }
