/* _nativecall_samples: declarations shared by its units.

   The library is at once a Talvo module (module.cpp: the functions that
   read back what the sample exports stored, and the layout test data of
   layouts.cpp) and a plain shared object whose exported C functions and
   data the foreign-call tests load by name. It uses the runtime's stable
   interface only. */
#ifndef TALVO_NATIVECALL_SAMPLES_H
#define TALVO_NATIVECALL_SAMPLES_H

#include "Tal.h"

#include <cstdint>

/* Per-thread values stored by the sample exports, read back by
   get_last_tf_arg_s and get_last_tf_arg_u. */
extern thread_local int64_t last_tf_arg_s;
extern thread_local uint64_t last_tf_arg_u;

TalObject *samples_generated_test_data(TalObject *name);

#endif
