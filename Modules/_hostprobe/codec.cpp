/* _hostprobe unit codec: its probes are not written yet; the initialiser
   adds nothing, so that the module imports with the units that are. */
#include "hostprobe.h"

int hostprobe_init_codec(TalObject *) { return 0; }
