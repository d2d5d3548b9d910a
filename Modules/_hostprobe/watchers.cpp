/* _hostprobe unit watchers: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_watchers(TalObject *) { return 0; }
