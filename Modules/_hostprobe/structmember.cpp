/* _hostprobe unit structmember: two types whose instances carry one field
   of every member kind, one static and one made from a specification, so
   that Talvo code can read and write each kind and see the runtime's
   conversions and range checks. */
#include "hostprobe.h"

#include <cstddef>
#include <cstring>

namespace {

// The limit counts characters without the terminator: "hello" fits, a text of six bytes is
// refused.
constexpr Tal_ssize_t inplace_text_max = 5;

// Each field's C type must agree with its code in struct_members and its letter in the parse
// format. A mismatch in width would read or overwrite neighbouring fields.
struct AllStructMembers {
    char bool_member;
    char byte_member;
    unsigned char ubyte_member;
    short short_member;
    unsigned short ushort_member;
    int int_member;
    unsigned int uint_member;
    long long_member;
    unsigned long ulong_member;
    Tal_ssize_t talssizet_member;
    float float_member;
    double double_member;
    // The extra byte holds the terminator, which makes 6 bytes for 5 characters.
    char inplace_member[inplace_text_max + 1];
    long long longlong_member;
    unsigned long long ulonglong_member;
    char char_member;
};

// The values sit in a nested struct behind the object header, so structmembers_new can clear them
// in one step without touching the header.
struct StructMembersObject {
    TalObject_HEAD
    AllStructMembers structmembers;
};

// The offset is measured from the start of the whole object, so it includes the header. The 0
// after it sets no member flags, which leaves the field writable.
#define MEMBER(name, code, field) \
    { name, code, offsetof(StructMembersObject, structmembers.field), 0, nullptr }

// Both types use this one table, so a member added here appears on both. The row with the null
// name ends it.
TalMemberDef struct_members[] = {
    MEMBER("T_BOOL", Tal_T_BOOL, bool_member),
    MEMBER("T_BYTE", Tal_T_BYTE, byte_member),
    MEMBER("T_UBYTE", Tal_T_UBYTE, ubyte_member),
    MEMBER("T_SHORT", Tal_T_SHORT, short_member),
    MEMBER("T_USHORT", Tal_T_USHORT, ushort_member),
    MEMBER("T_INT", Tal_T_INT, int_member),
    MEMBER("T_UINT", Tal_T_UINT, uint_member),
    MEMBER("T_LONG", Tal_T_LONG, long_member),
    MEMBER("T_ULONG", Tal_T_ULONG, ulong_member),
    MEMBER("T_TALSSIZET", Tal_T_TALSSIZET, talssizet_member),
    MEMBER("T_FLOAT", Tal_T_FLOAT, float_member),
    MEMBER("T_DOUBLE", Tal_T_DOUBLE, double_member),
    MEMBER("T_STRING_INPLACE", Tal_T_STRING_INPLACE, inplace_member),
    MEMBER("T_LONGLONG", Tal_T_LONGLONG, longlong_member),
    MEMBER("T_ULONGLONG", Tal_T_ULONGLONG, ulonglong_member),
    MEMBER("T_CHAR", Tal_T_CHAR, char_member),
    {nullptr, 0, 0, 0, nullptr},
};

#undef MEMBER

// Allocates the object, zeroes its fields, parses the arguments straight into them and copies the
// text last. Both types construct their instances through it, and any failure after allocation
// releases the object before returning null.
TalObject *structmembers_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    // The order must match the letters of the parse format and the addresses passed below. The
    // casts are there because the parser takes an array of non-const strings.
    static char *keywords[] = {
        (char *)"T_BOOL",
        (char *)"T_BYTE",
        (char *)"T_UBYTE",
        (char *)"T_SHORT",
        (char *)"T_USHORT",
        (char *)"T_INT",
        (char *)"T_UINT",
        (char *)"T_LONG",
        (char *)"T_ULONG",
        (char *)"T_TALSSIZET",
        (char *)"T_FLOAT",
        (char *)"T_DOUBLE",
        (char *)"T_STRING_INPLACE",
        (char *)"T_LONGLONG",
        (char *)"T_ULONGLONG",
        (char *)"T_CHAR",
        nullptr,
    };
    StructMembersObject *ob = TalObject_New(StructMembersObject, type);
    if (ob == nullptr) {
        return nullptr;
    }
    // Every argument is optional and allocation does not clear these fields. With T_INT=7 as the
    // sole argument, int_member becomes 7 and the others stay 0.
    std::memset(&ob->structmembers, 0, sizeof(AllStructMembers));
    AllStructMembers &s = ob->structmembers;
    const char *text = nullptr;
    Tal_ssize_t length = 0;
    // "s#" fills two variables, a pointer and a length, for one keyword, so 16 keywords go with 17
    // addresses. The text is not parsed into its field directly because the parser hands out a
    // pointer, not a copy.
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|bbBhHiIlknfds#LKc", keywords, &s.bool_member, &s.byte_member,
                                      &s.ubyte_member, &s.short_member, &s.ushort_member, &s.int_member,
                                      &s.uint_member, &s.long_member, &s.ulong_member, &s.talssizet_member,
                                      &s.float_member, &s.double_member, &text, &length, &s.longlong_member,
                                      &s.ulonglong_member, &s.char_member)) {
        Tal_DECREF(ob);
        return nullptr;
    }
    if (text != nullptr) {
        // Checked before the copy, because a longer text would run past inplace_member into the
        // fields after it.
        if (length > inplace_text_max) {
            Tal_DECREF(ob);
            TalErr_SetString(TalExc_ValueError, "string too long");
            return nullptr;
        }
        std::memcpy(s.inplace_member, text, length);
        // For a text of 5 bytes the terminator lands at index 5, the last byte of the array.
        s.inplace_member[length] = '\0';
    }
    return (TalObject *)ob;
}

// The fields are plain C values and hold no references, so there is nothing to release before the
// memory.
void structmembers_dealloc(TalObject *self) { TalObject_Free(self); }

// The generic attribute functions find the member descriptors made from tp_members, and through
// them the fields are read and written.
TalTypeObject StructMembersOldAPI_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "test_structmembersType_OldAPI",
    .tp_basicsize = sizeof(StructMembersObject),
    .tp_dealloc = structmembers_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_doc = "Type containing all structmember types",
    .tp_members = struct_members,
    .tp_new = structmembers_new,
};

// Just the constructor and the members are given. Attribute access and deallocation, spelled out
// in the static type, are left to what the runtime supplies. The zero row ends the list.
TalType_Slot structmembers_new_api_slots[] = {
    {Tal_tp_new, (void *)structmembers_new},
    {Tal_tp_members, struct_members},
    {0, nullptr},
};

// The part of the name before the last dot names the module, the rest is the type's own name.
TalType_Spec structmembers_new_api_spec = {
    "_hostprobe._test_structmembersType_NewAPI", sizeof(StructMembersObject), 0, 0, structmembers_new_api_slots,
};

}  // namespace

// The static type must be readied before it is published in the module. Any failing step returns
// -1.
int hostprobe_init_structmember(TalObject *m) {
    if (TalType_Ready(&StructMembersOldAPI_Type) < 0 ||
        TalModule_AddObjectRef(m, "_test_structmembersType_OldAPI", (TalObject *)&StructMembersOldAPI_Type) < 0) {
        return -1;
    }
    TalObject *new_api = TalType_FromModuleAndSpec(m, &structmembers_new_api_spec, nullptr);
    if (new_api == nullptr) {
        return -1;
    }
    int added = TalModule_AddType(m, (TalTypeObject *)new_api);
    // The module holds its own reference once the type is added, so the one from creation is
    // dropped whether adding worked or not. The status was saved first and is returned afterwards.
    Tal_DECREF(new_api);
    return added;
}
