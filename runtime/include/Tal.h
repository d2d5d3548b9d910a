/* The native interface of the Talvo runtime: include this one header. */
#ifndef TAL_H
#define TAL_H

#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <stdlib.h>
#include <assert.h>

#include "talport.h"
#include "object.h"
#include "talmem.h"
#include "methodobject.h"
#include "descrobject.h"
#include "moduleobject.h"
#include "talerrors.h"
#include "abstract.h"
#include "modsupport.h"
#include "longobject.h"
#include "floatobject.h"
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
#include "talfile.h"
#include "talatomic.h"
#include "talhelpers.h"

/* A module built in the stable build mode (TAL_STABLE_INTERFACE defined
   before this header) sees only the names listed in stable-names.txt: the
   build writes tal_stable_hidden.h, which poisons every other name of the
   interface, so that using one fails to compile rather than to load. */
#if defined(TAL_STABLE_INTERFACE) && !defined(TAL_LISTING_NAMES)
#include "tal_stable_hidden.h"
#endif

#endif
