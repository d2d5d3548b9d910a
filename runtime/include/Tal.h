/* The native interface of the Talvo runtime: include this one header. */
#ifndef TAL_H
#define TAL_H

#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <stdlib.h>
#include <assert.h>

/* A module built in the stable build mode (TAL_STABLE_INTERFACE defined
   before this header) sees only the names listed in stable-names.txt, so
   that using anything else fails to compile rather than to load. Headers
   that hold none of those names are left out whole. */
#include "talport.h"
#include "object.h"
#ifndef TAL_STABLE_INTERFACE
#include "talmem.h"
#endif
#include "methodobject.h"
#ifndef TAL_STABLE_INTERFACE
#include "descrobject.h"
#endif
#include "moduleobject.h"
#include "talerrors.h"
#include "abstract.h"
#ifndef TAL_STABLE_INTERFACE
#include "modsupport.h"
#endif
#include "longobject.h"
#include "floatobject.h"
#ifndef TAL_STABLE_INTERFACE
#include "unicodeobject.h"
#include "bytesobject.h"
#include "containers.h"
#include "miscobjects.h"
#include "talstate.h"
#include "talrun.h"
#include "talcode.h"
#include "talmonitoring.h"
#include "talmarshal.h"
#include "talinterp.h"
#endif
#include "talfile.h"
#ifndef TAL_STABLE_INTERFACE
#include "talatomic.h"
#include "talhelpers.h"
#endif

#endif
