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
#include "talfile.h"
#include "talatomic.h"
#include "talhelpers.h"

#endif
