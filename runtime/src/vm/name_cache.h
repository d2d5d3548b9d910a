/* The loop's memory of global, builtin and attribute loads, one entry per
   name of a code object, kept after the code units in the code object's own
   allocation (beyond what ob_size covers, so the object's visible layout
   is unchanged). An entry holds the keys records the name was looked up
   in, the versions they had, and the entry number where it was found;
   it is valid while both records keep their versions, in the interpreter
   that filled it. Keys versions change whenever a key is added or
   removed, so a rebinding is read through the entry and a new or deleted
   name sends the load back to the dicts. */
#ifndef TAL_VM_NAME_CACHE_H
#define TAL_VM_NAME_CACHE_H

#include "Tal.h"

#include <cstddef>
#include <cstdint>

struct VMNameCache {
    TalInterpreterState *interp; /* NULL: empty */
    TalDictKeysObject *globals_keys;
    TalDictKeysObject *builtins_keys; /* NULL when the name is a global */
    uint32_t globals_version;
    uint32_t builtins_version;
    Tal_ssize_t index; /* entry number in the record the name is in */
    /* Attribute loads of the name (LOAD_ATTR): what the owner's type held
       for it while the type has the version attr_version (never 0), in the
       interpreter numbered attr_interp_id. attr_descr is the type's method
       descriptor for method loads, NULL for plain loads (the type has
       nothing of that name: the instance's dict decides); borrowed, the
       type keeps it while the version holds. */
    TalObject *attr_descr;
    int64_t attr_interp_id;
    unsigned int attr_version;
    bool attr_method;
};

/* Where the entries start after n code units, from the object's start. */
static inline size_t vm_name_cache_offset(size_t header, Tal_ssize_t nunits) {
    return (header + (size_t)nunits * 2 + 7) & ~(size_t)7;
}
/* Code units to allocate beyond nunits to make room for nnames entries. */
static inline Tal_ssize_t vm_name_cache_units(size_t header, Tal_ssize_t nunits, Tal_ssize_t nnames) {
    size_t end = vm_name_cache_offset(header, nunits) + (size_t)nnames * sizeof(VMNameCache);
    return (Tal_ssize_t)((end - header + 1) / 2) - nunits;
}
static inline VMNameCache *vm_code_name_cache(TalCodeObject *co) {
    return (VMNameCache *)((char *)co +
                           vm_name_cache_offset(offsetof(TalCodeObject, co_code_adaptive), Tal_SIZE(co)));
}

#endif
