/* _stableprobe unit of heap types of relative size: types whose own data
   follows whatever their base needs, aligned to the maximal alignment, and
   members with offsets into that data. Level 2: None is the runtime's
   object, references are dropped through _Tal_DecRef. */
#define TAL_STABLE_INTERFACE 2
#include "stableprobe.h"

#include <cstddef>
#include <cstring>

/* The alignment the runtime gives a type's own data. */
#define ALIGNOF_MAX_ALIGN_T 16
// Stops the build where max_align_t is not aligned to 16 bytes. The alignment test below and the
// constant exported to the module both rest on that number.
static_assert(alignof(max_align_t) == ALIGNOF_MAX_ALIGN_T, "the runtime aligns type data to max_align_t");

namespace {

// make_base adds the extra bytes to this size, so 1 extra byte gives a base of 17. The alignment
// test also uses it as the lower bound for where own data may start.
constexpr int OBJECT_HEAD_SIZE = 16;
constexpr int MEMBER_OBJECT = 6; /* an object reference, null allowed */

// Returns null so that a test can set the exception and leave in one statement.
TalObject *fail(const char *test, const char *message) {
    TalErr_Format(TalExc_AssertionError, "%s: %s", test, message);
    return nullptr;
}

/* Own data of the two ready-made types: the dictionary or the weak-reference
   list at offset 8. */
TalObject **held_object(TalObject *self) {
    auto *data = static_cast<char *>(TalObject_GetTypeData(self, Tal_TYPE(self)));
    // The 8 is repeated in both member tables below. Moving the pointer means changing it in all
    // of these places.
    return reinterpret_cast<TalObject **>(data + 8);
}

// The type is read first because self is gone after the free. The held object is dropped before
// the free since its pointer lies inside that memory. An instance of a heap type holds a reference
// to its type, which goes last.
void relative_dict_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    // The slot stays null when no dictionary was made, so the null-tolerant drop is needed.
    Tal_XDECREF(*held_object(self));
    TalObject_Free(self);
    Tal_DECREF(type);
}

void relative_weakref_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    // Weak references have to be cleared while the object's memory is still valid. An empty list
    // skips the call.
    if (*held_object(self) != nullptr) TalObject_ClearWeakRefs(self);
    // Reads the slot afresh, as the clearing above can change it.
    Tal_XDECREF(*held_object(self));
    TalObject_Free(self);
    Tal_DECREF(type);
}

// The generic functions find the dictionary through the type's dictionary offset, which the
// __dictoffset__ member below supplies.
TalGetSetDef dict_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both entries name the same 8 bytes. dictobj exposes the pointer, while __dictoffset__ tells the
// type builder where it lies. The relative flag counts from the start of the type's own data: if
// that begins at byte 16, the pointer is at byte 24 of the object.
TalMemberDef dict_members[] = {
    {"dictobj", MEMBER_OBJECT, 8, Tal_RELATIVE_OFFSET, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, 8, Tal_READONLY | Tal_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Built like dict_members, with __weaklistoffset__ telling the runtime where to keep the head of
// the weak-reference list.
TalMemberDef weakref_members[] = {
    {"weakreflist", MEMBER_OBJECT, 8, Tal_RELATIVE_OFFSET, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, 8, Tal_READONLY | Tal_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Slot number 0 ends the list.
TalType_Slot dict_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(relative_dict_dealloc)},
    {Tal_tp_getset, dict_getset},
    {Tal_tp_members, dict_members},
    {0, nullptr},
};

TalType_Slot weakref_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(relative_weakref_dealloc)},
    {Tal_tp_members, weakref_members},
    {0, nullptr},
};

// A negative basic size asks for that many bytes on top of the base. The 16 bytes hold the pointer
// at offset 8 in their second half, 8 + 8 = 16, so a smaller amount would put it outside.
TalType_Spec dict_spec = {"_hostprobe.HeapCTypeWithRelativeDict", -16, 0, Tal_TPFLAGS_BASETYPE, dict_slots};
TalType_Spec weakref_spec = {"_hostprobe.HeapCTypeWithRelativeWeakref", -16, 0, Tal_TPFLAGS_BASETYPE,
                             weakref_slots};

/* Methods of the built types. */

bool own_data(TalObject *self, TalTypeObject *cls, char **data, Tal_ssize_t *size) {
    *data = static_cast<char *>(TalObject_GetTypeData(self, cls));
    // Leaves *size unset on this path, so callers must not read it after a false result.
    if (*data == nullptr) return false;
    *size = TalType_GetTypeDataSize(cls);
    // A negative size is a failure, which lets callers cast the size to size_t.
    return *size >= 0;
}

// cls is the class that defines the method, passed in because of METH_METHOD. On an instance of a
// further subclass the method therefore still reaches the data of its own class.
TalObject *get_data(TalObject *self, TalTypeObject *cls, TalObject *const *, Tal_ssize_t, TalObject *) {
    char *data;
    Tal_ssize_t size;
    if (!own_data(self, cls, &data, &size)) return nullptr;
    // The bytes object is a copy, so later writes to the data do not show in it.
    return TalBytes_FromStringAndSize(data, size);
}

TalObject *set_data_to_3s(TalObject *self, TalTypeObject *cls, TalObject *const *, Tal_ssize_t, TalObject *) {
    char *data;
    Tal_ssize_t size;
    if (!own_data(self, cls, &data, &size)) return nullptr;
    // Fills the whole own data and nothing before it, so a caller can check that the base's part
    // stays unchanged.
    std::memset(data, 3, (size_t)size);
    return Tal_NewRef(Tal_None);
}

// METH_METHOD is valid together with METH_FASTCALL and METH_KEYWORDS, and gives the five-parameter
// form used above.
TalMethodDef data_methods[] = {
    {"set_data_to_3s", _TalCFunction_CAST(set_data_to_3s), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_data", _TalCFunction_CAST(get_data), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* The one member a type of make_heaptype_with_member has, checked before use. */
TalMemberDef *the_member(TalObject *self) {
    // The order of the tests matters: the table is checked before its first entry, and that
    // entry's name before the second entry or strcmp reads further.
    auto *members = static_cast<TalMemberDef *>(TalType_GetSlot(Tal_TYPE(self), Tal_tp_members));
    const char *problem = nullptr;
    if (members == nullptr) {
        // Null can mean a failed lookup or a type without members. An exception already set is
        // kept and not replaced by the ValueError.
        if (TalErr_Occurred()) return nullptr;
        problem = "tp_members is NULL";
    } else if (members[0].name == nullptr) {
        problem = "tp_members[0] is NULL";
    } else if (members[1].name != nullptr) {
        problem = "tp_members[1] is not NULL";
    } else if (std::strcmp(members[0].name, "memb") != 0) {
        problem = "tp_members[0] is not for `memb`";
    } else if (members[0].flags != 0) {
        // A member declared with the relative flag passes if the runtime stored it with the flag
        // cleared. A member built with other flags, such as read-only, ends here too.
        problem = "tp_members[0] has flags set";
    }
    if (problem == nullptr) return members;
    TalErr_Format(TalExc_ValueError, "%s", problem);
    return nullptr;
}

TalObject *get_memb(TalObject *self, TalObject *) {
    TalMemberDef *member = the_member(self);
    if (member == nullptr) return nullptr;
    // The member's offset is added to the address of the object, so it has to count from self and
    // not from the type's own data.
    return TalMember_GetOne(reinterpret_cast<const char *>(self), member);
}

TalObject *set_memb(TalObject *self, TalObject *value) {
    TalMemberDef *member = the_member(self);
    if (member == nullptr) return nullptr;
    if (TalMember_SetOne(reinterpret_cast<char *>(self), member, value) < 0) return nullptr;
    return Tal_NewRef(Tal_None);
}

// Returns the offset as the built type stores it, so a caller can compare it with the
// member_offset it passed in.
TalObject *get_memb_offset(TalObject *self, TalObject *) {
    TalMemberDef *member = the_member(self);
    if (member == nullptr) return nullptr;
    return TalLong_FromSsize_t(member->offset);
}

// Keeps the relative flag and goes straight to TalMember_GetOne and TalMember_SetOne, without the
// type creation that resolves such offsets. It shows how those calls treat an unresolved member.
TalMemberDef relative_memb = {"memb", Tal_T_BYTE, 16, Tal_RELATIVE_OFFSET, nullptr};

TalObject *get_memb_relative(TalObject *self, TalObject *) {
    // Works on a local copy, so the shared definition stays as it is.
    TalMemberDef member = relative_memb;
    return TalMember_GetOne(reinterpret_cast<const char *>(self), &member);
}

TalObject *set_memb_relative(TalObject *self, TalObject *value) {
    TalMemberDef member = relative_memb;
    if (TalMember_SetOne(reinterpret_cast<char *>(self), &member, value) < 0) return nullptr;
    return Tal_NewRef(Tal_None);
}

TalMethodDef member_methods[] = {
    {"get_memb", get_memb, METH_NOARGS, nullptr},
    {"set_memb", set_memb, METH_O, nullptr},
    {"get_memb_offset", get_memb_offset, METH_NOARGS, nullptr},
    {"get_memb_relative", get_memb_relative, METH_NOARGS, nullptr},
    {"set_memb_relative", set_memb_relative, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* Types built at run time. */

TalObject *make_base(TalObject *module, int extra_base_size) {
    TalType_Slot slots[] = {{0, nullptr}};
    // The base-type flag is needed for the "_hostprobe.Sub" types to derive from it.
    TalType_Spec spec = {"_hostprobe.Base", OBJECT_HEAD_SIZE + extra_base_size, 0, Tal_TPFLAGS_BASETYPE, slots};
    return TalType_FromMetaclass(nullptr, module, &spec, nullptr);
}

// Builds a base, a subclass and an instance, and reports them with the address, offset and size of
// the subclass's own data. A basicsize of 0 inherits the base's size, a negative one adds bytes to
// it, and a positive one is the total.
TalObject *make_sized_heaptypes(TalObject *module, TalObject *args) {
    int extra_base_size, basicsize;
    if (!TalArg_ParseTuple(args, "ii", &extra_base_size, &basicsize)) return nullptr;
    TalObject *base = make_base(module, extra_base_size);
    if (base == nullptr) return nullptr;
    TalType_Slot slots[] = {{0, nullptr}};
    TalType_Spec spec = {"_hostprobe.Sub", basicsize, 0, 0, slots};
    TalObject *sub = TalType_FromMetaclass(nullptr, module, &spec, base);
    // From here each step runs if the one before succeeded. A failure falls through to size -1 and
    // a null result with the exception still set, so one block of drops serves all paths.
    TalObject *instance = sub ? TalObject_CallNoArgs(sub) : nullptr;
    char *data = instance ? static_cast<char *>(TalObject_GetTypeData(instance, (TalTypeObject *)sub)) : nullptr;
    Tal_ssize_t size = data ? TalType_GetTypeDataSize((TalTypeObject *)sub) : -1;
    TalObject *result = nullptr;
    if (size >= 0) {
        // The casts matter because the arguments are variadic: "K" reads an unsigned long long and
        // "n" a Tal_ssize_t. test_alignof_max_align_t picks the offset as item 4, so the order of
        // the tuple is fixed.
        result = Tal_BuildValue("OOOKnn", base, sub, instance, (unsigned long long)(uintptr_t)data,
                                (Tal_ssize_t)(data - reinterpret_cast<char *>(instance)), size);
    }
    // The tuple took references of its own, so the local ones are dropped on success too.
    Tal_XDECREF(instance);
    Tal_XDECREF(sub);
    Tal_DECREF(base);
    return result;
}

// Gives the new type get_data and set_data_to_3s, so that a caller can look at its own data from
// outside.
TalObject *subclass_with_data(TalObject *module, TalObject *base, int basicsize, int itemsize, unsigned flags) {
    TalType_Slot slots[] = {{Tal_tp_methods, data_methods}, {0, nullptr}};
    TalType_Spec spec = {"_hostprobe.Sub", basicsize, itemsize, flags, slots};
    return TalType_FromMetaclass(nullptr, module, &spec, base);
}

TalObject *subclass_var_heaptype(TalObject *module, TalObject *args) {
    TalObject *base;
    int basicsize, itemsize;
    long unused;
    if (!TalArg_ParseTuple(args, "Oiil", &base, &basicsize, &itemsize, &unused)) return nullptr;
    // The flag says that the variable-size items lie at the end of the object, which the runtime
    // needs to find own data in types with items.
    return subclass_with_data(module, base, basicsize, itemsize, Tal_TPFLAGS_ITEMS_AT_END);
}

TalObject *subclass_heaptype(TalObject *module, TalObject *args) {
    TalObject *base;
    int basicsize, itemsize;
    if (!TalArg_ParseTuple(args, "Oii", &base, &basicsize, &itemsize)) return nullptr;
    // Without the flag, so the outcome for bases with items can be compared with
    // subclass_var_heaptype.
    return subclass_with_data(module, base, basicsize, itemsize, 0);
}

TalObject *make_heaptype_with_member(TalObject *module, TalObject *args, TalObject *kwargs) {
    // The seven names must follow the order of the format and of the targets, and a null ends
    // them. Names after "$" are accepted as keywords alone.
    static const char *keywords[] = {"extra_base_size", "basicsize",    "member_offset", "add_relative_flag",
                                     "member_name",     "member_flags", "member_type",   nullptr};
    // Arguments after "|" that are not given leave their targets untouched, so these defaults must
    // be set before the parse.
    int extra_base_size = 0, basicsize = 0, member_offset = 0, add_relative_flag = 0;
    const char *member_name = "memb";
    int member_flags = 0, member_type = Tal_T_BYTE;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iiip$sii:make_heaptype_with_member", (char **)keywords,
                                      &extra_base_size, &basicsize, &member_offset, &add_relative_flag,
                                      &member_name, &member_flags, &member_type)) {
        return nullptr;
    }
    TalObject *base = make_base(module, extra_base_size);
    if (base == nullptr) return nullptr;
    // The relative flag is added to the caller's flags and does not replace them, so a read-only
    // relative member can be built as well.
    TalMemberDef members[] = {
        {member_name, member_type, member_offset, member_flags | (add_relative_flag ? Tal_RELATIVE_OFFSET : 0),
         nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    TalType_Slot slots[] = {{Tal_tp_members, members}, {Tal_tp_methods, member_methods}, {0, nullptr}};
    TalType_Spec spec = {"_hostprobe.Sub", basicsize, 0, 0, slots};
    TalObject *result = TalType_FromMetaclass(nullptr, module, &spec, base);
    // The subclass holds its own reference to the base, so this one is dropped whether or not the
    // build worked.
    Tal_DECREF(base);
    return result;
}

/* Own data after bases of every size up to the alignment starts aligned. */
TalObject *test_alignof_max_align_t(TalObject *module, TalObject *) {
    // With -1 the subclass asks for one byte of its own. Extra 0 gives a 16-byte base and data at
    // 16; extra 1 gives 17 bytes and data at 32; extra 16 gives 32 bytes and data at 32.
    for (int extra = 0; extra <= ALIGNOF_MAX_ALIGN_T; extra++) {
        TalObject *args = Tal_BuildValue("(ii)", extra, -1);
        if (args == nullptr) return nullptr;
        TalObject *made = make_sized_heaptypes(module, args);
        Tal_DECREF(args);
        if (made == nullptr) return nullptr;
        // The item is borrowed from the tuple, so it is converted before the tuple is dropped.
        Tal_ssize_t offset = TalLong_AsSsize_t(TalTuple_GetItem(made, 4));
        Tal_DECREF(made);
        if (offset == -1 && TalErr_Occurred()) return nullptr;
        // Alignment alone is not enough: with extra 1 an offset of 16 is aligned but lies inside
        // the 17-byte base. The second test catches that.
        if (offset % ALIGNOF_MAX_ALIGN_T != 0 || offset < OBJECT_HEAD_SIZE + extra) {
            return fail("test_alignof_max_align_t", "type data is not aligned to ALIGNOF_MAX_ALIGN_T");
        }
    }
    return Tal_NewRef(Tal_None);
}

TalMethodDef methods[] = {
    {"make_sized_heaptypes", make_sized_heaptypes, METH_VARARGS, nullptr},
    {"subclass_var_heaptype", subclass_var_heaptype, METH_VARARGS, nullptr},
    {"subclass_heaptype", subclass_heaptype, METH_VARARGS, nullptr},
    {"make_heaptype_with_member", _TalCFunction_CAST(make_heaptype_with_member), METH_VARARGS | METH_KEYWORDS,
     "make_heaptype_with_member($module, /, extra_base_size=0, basicsize=0,\n                          "
     "member_offset=0, add_relative_flag=False, *,\n                          member_name='memb', member_flags=0,\n"
     "                          member_type=-1)\n--\n\n"},
    {"test_alignof_max_align_t", test_alignof_max_align_t, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The module takes its own reference to the type, so the local one is dropped on both outcomes,
// with the status saved first.
int add_ready_type(TalObject *module, TalType_Spec *spec) {
    TalObject *type = TalType_FromSpec(spec);
    if (type == nullptr) return -1;
    int status = TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(type));
    Tal_DECREF(type);
    return status;
}

}  // namespace

// Stops at the first failure with -1, and what was added before that stays in the module. The
// constants let callers name member types and flags for make_heaptype_with_member.
int stableprobe_init_heaptype_relative(TalObject *module) {
    if (TalModule_AddFunctions(module, methods) < 0) return -1;
    if (TalModule_AddIntConstant(module, "ALIGNOF_MAX_ALIGN_T", ALIGNOF_MAX_ALIGN_T) < 0) return -1;
    if (add_ready_type(module, &dict_spec) < 0) return -1;
    if (add_ready_type(module, &weakref_spec) < 0) return -1;
    if (TalModule_AddIntConstant(module, "Tal_T_TALSSIZET", Tal_T_TALSSIZET) < 0) return -1;
    return TalModule_AddIntConstant(module, "Tal_READONLY", Tal_READONLY) < 0 ? -1 : 0;
}
