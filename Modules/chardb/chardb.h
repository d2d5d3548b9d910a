/* Shared between the files of the chardb module: the view object, the
   receiver test, and the entries of the normalization and name files.
   Every function of the module serves twice: as a module function (the
   receiver is the module; the current data answers) and as a method of
   chardb.UCD (the receiver is a view, whose change records and decomposition
   fixes turn the answers into those of an older version). */
#ifndef TALVO_CHARDB_H
#define TALVO_CHARDB_H

#include "Tal.h"

#include "chardb_tables.h"

namespace chardb {

struct UcdView {
    TalObject_HEAD
    const char *unidata_version;
    const ucd::ChangeRecord &(*get_change_record)(uint32_t code);
    uint32_t (*normalization_fix)(uint32_t code);
};

/* A receiver that is not a module is a view. */
inline bool is_view_call(TalObject *self) { return !TalModule_Check(self); }

/* The view's change record of code, or nullptr for a module call. */
inline const ucd::ChangeRecord *change_of(TalObject *self, uint32_t code) {
    return is_view_call(self) ? &((UcdView *)self)->get_change_record(code) : nullptr;
}

/* The change record's category byte: 0 is "not assigned in this version". */
inline bool unassigned_in_view(const ucd::ChangeRecord *change) {
    return change != nullptr && change->category == 0;
}

/* normalize.cpp */
TalObject *normalize(TalObject *self, TalObject *form, TalObject *unistr);
TalObject *is_normalized(TalObject *self, TalObject *form, TalObject *unistr);

/* names.cpp */
TalObject *character_name(TalObject *self, Tal_UCS4 code, TalObject *default_value);
TalObject *lookup(TalObject *self, const char *name, Tal_ssize_t length);
/* The capsule "chardb._ucnhash_CAPI" for the runtime's named escapes. */
TalObject *make_name_capsule();

}  // namespace chardb

#endif
