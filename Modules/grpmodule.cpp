/* grp: the system group database.

   Lookups by name or id use the reentrant calls with a buffer that doubles
   until the entry fits, run with the runtime lock released; the full
   listing walks the enumeration calls under one process-wide mutex. Each
   entry becomes a struct_group, the struct-sequence type kept in the
   module state. Built by Modules/cmake/grp.cmake. */
#include "Tal.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct GrpState {
    TalTypeObject *group_type;
};

GrpState *grp_state(TalObject *module) { return static_cast<GrpState *>(TalModule_GetState(module)); }

/* Serialises setgrent/getgrent/endgrent across every interpreter. */
TalMutex grp_enum_mutex;

TalStructSequence_Field group_fields[] = {
    {"gr_name", "group name"},   {"gr_passwd", "password"}, {"gr_gid", "group id"},
    {"gr_mem", "group members"}, {nullptr, nullptr},
};

TalStructSequence_Desc group_desc = {
    "grp.struct_group",
    "grp.struct_group: Results from getgr*() routines.\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (gr_name,gr_passwd,gr_gid,gr_mem)\n"
    "or via the object attributes as named in the above tuple.\n",
    group_fields,
    4,
};

TalObject *grp_entry(TalObject *module, const struct group *entry) {
    TalObject *result = TalStructSequence_New(grp_state(module)->group_type);
    if (result == nullptr) {
        return nullptr;
    }
    TalObject *members = TalList_New(0);
    if (members == nullptr) {
        Tal_DECREF(result);
        return nullptr;
    }
    for (char **member = entry->gr_mem; member != nullptr && *member != nullptr; member++) {
        TalObject *name = TalUnicode_DecodeFSDefault(*member);
        int rc = name != nullptr ? TalList_Append(members, name) : -1;
        Tal_XDECREF(name);
        if (rc < 0) {
            Tal_DECREF(members);
            Tal_DECREF(result);
            return nullptr;
        }
    }
    TalStructSequence_SetItem(result, 0, TalUnicode_DecodeFSDefault(entry->gr_name));
    TalStructSequence_SetItem(result, 1,
                              entry->gr_passwd != nullptr ? TalUnicode_DecodeFSDefault(entry->gr_passwd)
                                                          : Tal_NewRef(Tal_None));
    TalStructSequence_SetItem(result, 2, _TalLong_FromGid(entry->gr_gid));
    TalStructSequence_SetItem(result, 3, members);
    if (TalErr_Occurred()) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

enum class LookupOutcome { Found, NotFound, NoMemory };

/* Runs a reentrant lookup with a growing buffer and the runtime lock
   released; on Found the entry is converted before the buffer goes. */
template <typename Lookup> TalObject *grp_lookup(TalObject *module, Lookup &&lookup, bool *not_found) {
    long start = sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t size = start == -1 ? 1024 : (size_t)start;
    char *buf = nullptr;
    struct group record;
    struct group *found = nullptr;
    LookupOutcome outcome = LookupOutcome::NotFound;
    Tal_BEGIN_ALLOW_THREADS
    for (;;) {
        char *grown = static_cast<char *>(TalMem_RawRealloc(buf, size));
        if (grown == nullptr) {
            outcome = LookupOutcome::NoMemory;
            break;
        }
        buf = grown;
        int status = lookup(&record, buf, size, &found);
        if (status == 0) {
            outcome = found != nullptr ? LookupOutcome::Found : LookupOutcome::NotFound;
            break;
        }
        found = nullptr;
        if (status != ERANGE) {
            break;
        }
        if (size > (size_t)TAL_SSIZE_T_MAX / 2) {
            outcome = LookupOutcome::NoMemory;
            break;
        }
        size *= 2;
    }
    Tal_END_ALLOW_THREADS
    TalObject *result = nullptr;
    *not_found = outcome == LookupOutcome::NotFound;
    if (outcome == LookupOutcome::NoMemory) {
        TalErr_NoMemory();
    } else if (outcome == LookupOutcome::Found) {
        result = grp_entry(module, found);
    }
    TalMem_RawFree(buf);
    return result;
}

}  // namespace

/*[parser declaration]
module grp
[end of parser declaration]*/

#include "clinic/grpmodule.cpp.h"

/*[parser declaration]
grp.getgrgid
    id: object
Return the group database entry for the given numeric group ID.

If id is not valid, raise KeyError.
[end of parser declaration]*/
static TalObject *grp_getgrgid_impl(TalObject *module, TalObject *id) {
    gid_t gid;
    if (!_Tal_Gid_Converter(id, &gid)) {
        return nullptr;
    }
    bool not_found;
    TalObject *result = grp_lookup(
        module,
        [gid](struct group *record, char *buf, size_t size, struct group **found) {
            return getgrgid_r(gid, record, buf, size, found);
        },
        &not_found);
    if (result == nullptr && not_found) {
        TalObject *number = _TalLong_FromGid(gid);
        if (number != nullptr) {
            TalErr_Format(TalExc_KeyError, "getgrgid(): gid not found: %S", number);
            Tal_DECREF(number);
        }
    }
    return result;
}

/*[parser declaration]
grp.getgrnam
    name: unicode
Return the group database entry for the given group name.

If name is not valid, raise KeyError.
[end of parser declaration]*/
static TalObject *grp_getgrnam_impl(TalObject *module, TalObject *name) {
    TalObject *encoded = TalUnicode_EncodeFSDefault(name);
    if (encoded == nullptr) {
        return nullptr;
    }
    char *text;
    if (TalBytes_AsStringAndSize(encoded, &text, nullptr) < 0) {
        Tal_DECREF(encoded);
        return nullptr;
    }
    bool not_found;
    TalObject *result = grp_lookup(
        module,
        [text](struct group *record, char *buf, size_t size, struct group **found) {
            return getgrnam_r(text, record, buf, size, found);
        },
        &not_found);
    Tal_DECREF(encoded);
    if (result == nullptr && not_found) {
        TalErr_Format(TalExc_KeyError, "getgrnam(): name not found: %R", name);
    }
    return result;
}

/*[parser declaration]
grp.getgrall
Return a list of all available group entries, in arbitrary order.

An entry whose name starts with '+' or '-' represents an instruction
to use YP/NIS and may not be accessible via getgrnam or getgrgid.
[end of parser declaration]*/
static TalObject *grp_getgrall_impl(TalObject *module) {
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        return nullptr;
    }
    TalMutex_Lock(&grp_enum_mutex);
    setgrent();
    struct group *entry;
    while ((entry = getgrent()) != nullptr) {
        TalObject *item = grp_entry(module, entry);
        int rc = item != nullptr ? TalList_Append(result, item) : -1;
        Tal_XDECREF(item);
        if (rc < 0) {
            Tal_CLEAR(result);
            break;
        }
    }
    endgrent();
    TalMutex_Unlock(&grp_enum_mutex);
    return result;
}

// clang-format off
static TalMethodDef grp_methods[] = {
    GRP_GETGRGID_METHODDEF
    GRP_GETGRNAM_METHODDEF
    GRP_GETGRALL_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int grp_exec(TalObject *module) {
    GrpState *state = grp_state(module);
    state->group_type = TalStructSequence_NewType(&group_desc);
    if (state->group_type == nullptr) {
        return -1;
    }
    return TalModule_AddType(module, state->group_type);
}

static int grp_traverse(TalObject *module, visitproc visit, void *arg) {
    Tal_VISIT(grp_state(module)->group_type);
    return 0;
}

static int grp_clear(TalObject *module) {
    Tal_CLEAR(grp_state(module)->group_type);
    return 0;
}

static void grp_free(void *module) { grp_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot grp_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(grp_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef grp_module = {
    TalModuleDef_HEAD_INIT,
    "grp",
    "Access to the Unix group database.\n\n"
    "Group entries are reported as 4-tuples containing the following fields\n"
    "from the group database, in order:\n\n"
    "  gr_name   - name of the group\n"
    "  gr_passwd - group password (encrypted); often empty\n"
    "  gr_gid    - numeric ID of the group\n"
    "  gr_mem    - list of members\n\n"
    "The gid is an integer, name and password are strings.  (Note that most\n"
    "users are not explicitly listed as members of the groups they are in\n"
    "according to the password database.  Check both databases to get\n"
    "complete membership information.)",
    sizeof(GrpState),
    grp_methods,
    grp_slots,
    grp_traverse,
    grp_clear,
    grp_free,
};

TAL_MODINIT_FUNC TalInit_grp(void) { return TalModuleDef_Init(&grp_module); }
