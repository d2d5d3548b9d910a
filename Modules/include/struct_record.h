/* The head of a _struct.Struct object: the packed size of its format and
   the number of values one use of the format packs or unpacks. _struct
   lays its objects out with this head; _viewprobe reads the value count
   of the Structs it makes to know how many values one array item carries.
   Both check the offsets against this one declaration. */
#ifndef TALVO_MODULES_STRUCT_RECORD_H
#define TALVO_MODULES_STRUCT_RECORD_H

#include "Tal.h"

#include <cstddef>

#define TalStructRecord_HEAD \
    TalObject_HEAD \
    Tal_ssize_t size; \
    Tal_ssize_t item_count;

struct TalStructRecordHead {
    TalStructRecord_HEAD
};

/* The value count of a Struct object made by the struct module. */
inline Tal_ssize_t TalStructRecord_ItemCount(TalObject *structobj) {
    return reinterpret_cast<TalStructRecordHead *>(structobj)->item_count;
}

#endif
