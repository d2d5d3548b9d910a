/* Struct sequences: tuple subtypes with named fields, made from a
   description (name, documentation, fields, number of visible fields).

   An instance is a tuple whose size is the number of visible fields; the
   other fields are stored after them in the same item array and are
   reached only by name. The type's basic size covers those extra slots,
   so the allocation for the visible size holds every field. Named fields
   are read-only members at their item offsets; the type's dict carries
   n_sequence_fields, n_fields, n_unnamed_fields and __match_args__. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Compared by address, not by text. A description marks an unnamed field with this very pointer;
// another string with the same characters counts as an ordinary name.
extern "C" const char *const TalStructSequence_UnnamedField = "unnamed field";

#define ITEMS_OFFSET ((Tal_ssize_t)offsetof(TalTupleObject, ob_item))

/* ---- sizes ------------------------------------------------------------- */

/* The struct-sequence type itself (its base is tuple). */
static TalTypeObject *structseq_base_type(TalTypeObject *tp) {
    // Subclasses can have a larger basic size and a member table of their own, so the layout
    // questions below are put to the type directly under tuple.
    while (tp->tp_base != NULL && tp->tp_base != &TalTuple_Type) {
        tp = tp->tp_base;
    }
    return tp;
}

// Reverses the size computed when the type was made: with 8-byte pointers, two hidden fields add
// 16 bytes to ITEMS_OFFSET, and 16 / 8 gives 2 again.
static Tal_ssize_t hidden_fields(TalTypeObject *tp) {
    tp = structseq_base_type(tp);
    return (tp->tp_basicsize - ITEMS_OFFSET) / (Tal_ssize_t)sizeof(TalObject *);
}

// The object's own size counts visible fields only. Code that must reach all stored items, such as
// deallocation and traversal, has to use this bound instead.
static Tal_ssize_t real_size(TalObject *op) { return Tal_SIZE(op) + hidden_fields(Tal_TYPE(op)); }

/* An int from the type's dict: n_sequence_fields and the like. */
static Tal_ssize_t type_count(TalTypeObject *tp, TalObject *name) {
    // Reads the type's own dict without searching its bases. A NULL result with no exception set
    // means the name is absent; an error from the lookup itself is kept as it is.
    TalObject *v = tp->tp_dict ? TalDict_GetItemWithError(tp->tp_dict, name) : NULL;
    if (v == NULL) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_TypeError, "Missed attribute '%U' of type %s", name, tp->tp_name);
        }
        return -1;
    }
    return TalLong_AsSsize_t(v);
}

/* The field index of a member, from its offset. */
static Tal_ssize_t member_field(const TalMemberDef *m) {
    // The inverse of the offset formula in make_members, so the two must change together.
    return (m->offset - ITEMS_OFFSET) / (Tal_ssize_t)sizeof(TalObject *);
}

static const TalMemberDef *member_of_field(TalTypeObject *tp, Tal_ssize_t field) {
    // A search is needed because make_members leaves unnamed fields out, so table position and
    // field index can differ: fields a, unnamed, b give entries for fields 0 and 2. NULL therefore
    // means that the field has no name.
    for (const TalMemberDef *m = structseq_base_type(tp)->tp_members; m != NULL && m->name != NULL; m++) {
        if (member_field(m) == field) {
            return m;
        }
    }
    return NULL;
}

/* ---- instances --------------------------------------------------------- */

extern "C" TalObject *TalStructSequence_New(TalTypeObject *type) {
    // Only the visible count is passed to the allocator, since the basic size already has room for
    // the hidden slots. The caller gets a new object whose slots are all NULL and fills them
    // afterwards.
    Tal_ssize_t size = type_count(type, _TalCont_Names.n_sequence_fields);
    if (size < 0) {
        return NULL;
    }
    TalTupleObject *obj = TalObject_GC_NewVar(TalTupleObject, type, size);
    if (obj == NULL) {
        return NULL;
    }
    Tal_SET_SIZE(obj, size);
    Tal_ssize_t n = size + hidden_fields(type);
    // The hidden slots are cleared too, and this has to happen before tracking: once tracked, the
    // object may be traversed, and structseq_traverse looks at each of these pointers.
    memset(obj->ob_item, 0, (size_t)n * sizeof(TalObject *));
    TalObject_GC_Track(obj);
    return (TalObject *)obj;
}

// Takes over the caller's reference to value in both outcomes: it is stored, or released when the
// index is out of range, which sets no exception. Indexes continue past the visible fields into
// the hidden ones.
extern "C" void TalStructSequence_SetItem(TalObject *op, Tal_ssize_t index, TalObject *value) {
    if (index < 0 || index >= real_size(op)) {
        Tal_XDECREF(value);
        return;
    }
    // Releases whatever the slot held before, so a field may be set more than once.
    Tal_XSETREF(((TalTupleObject *)op)->ob_item[index], value);
}

// The reference is borrowed from the slot, so the caller must not release it. NULL comes back
// without an exception, both for an index out of range and for a field not yet set.
extern "C" TalObject *TalStructSequence_GetItem(TalObject *op, Tal_ssize_t index) {
    if (index < 0 || index >= real_size(op)) {
        return NULL;
    }
    return ((TalTupleObject *)op)->ob_item[index];
}

static void structseq_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    // Untracked first, so that a collection started by one of the releases below does not visit a
    // half-emptied object.
    TalObject_GC_UnTrack(self);
    // Hidden fields are owned like visible ones, so they are released here as well. Slots may
    // still be NULL if construction stopped early, hence the XDECREF.
    Tal_ssize_t n = real_size(self);
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_XDECREF(((TalTupleObject *)self)->ob_item[i]);
    }
    TalObject_GC_Del(self);
    // An instance of a heap type holds a reference to its type. It is dropped last, through the
    // saved pointer, because self is already freed and real_size needed the type's basic size.
    if (tp->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        Tal_DECREF(tp);
    }
}

static int structseq_traverse(TalObject *self, visitproc visit, void *arg) {
    // Reporting the type lets the collector account for the reference that each instance of a heap
    // type holds; static types are skipped.
    if (Tal_TYPE(self)->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        Tal_VISIT(Tal_TYPE(self));
    }
    // Stopping at the visible size would hide references held by the remaining fields, and cycles
    // through them would not be collected.
    Tal_ssize_t n = real_size(self);
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_VISIT(((TalTupleObject *)self)->ob_item[i]);
    }
    return 0;
}

/* type(sequence, dict=None): the visible fields from the sequence (or
   more of them, up to all fields), the remaining ones by name from dict,
   None where neither gives a value. */
static TalObject *structseq_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static char *const kwlist[] = {(char *)"sequence", (char *)"dict", NULL};
    TalObject *arg = NULL, *dict = NULL;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|O:structseq", kwlist, &arg, &dict)) {
        return NULL;
    }
    // Gives a reference that this function owns, so each way out from here on has to release seq.
    TalObject *seq = TalSequence_Fast(arg, "constructor requires a sequence");
    if (seq == NULL) {
        return NULL;
    }
    // Passing None as the second argument is the same as leaving it out.
    if (dict == Tal_None) {
        dict = NULL;
    }
    if (dict != NULL && !TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "%.500s() takes a dict as second arg, if any", type->tp_name);
        Tal_DECREF(seq);
        return NULL;
    }
    Tal_ssize_t len = TalSequence_Fast_GET_SIZE(seq);
    Tal_ssize_t min_len = type_count(type, _TalCont_Names.n_sequence_fields);
    // The second lookup is skipped if the first failed, so its exception is left undisturbed.
    Tal_ssize_t max_len = min_len < 0 ? -1 : type_count(type, _TalCont_Names.n_fields);
    if (min_len < 0 || max_len < 0) {
        Tal_DECREF(seq);
        return NULL;
    }
    // For 3 visible fields out of 5, sequences of 3, 4 or 5 items are accepted. With 4 items,
    // fields 0 to 3 come from the sequence and field 4 from the dict or None.
    if (len < min_len || len > max_len) {
        if (min_len == max_len) {
            TalErr_Format(TalExc_TypeError, "%.500s() takes a %zd-sequence (%zd-sequence given)", type->tp_name,
                          min_len, len);
        } else if (len < min_len) {
            TalErr_Format(TalExc_TypeError, "%.500s() takes an at least %zd-sequence (%zd-sequence given)",
                          type->tp_name, min_len, len);
        } else {
            TalErr_Format(TalExc_TypeError, "%.500s() takes an at most %zd-sequence (%zd-sequence given)",
                          type->tp_name, max_len, len);
        }
        Tal_DECREF(seq);
        return NULL;
    }
    TalObject *res = TalStructSequence_New(type);
    if (res == NULL) {
        Tal_DECREF(seq);
        return NULL;
    }
    // The slots are written directly, as they are still NULL and have nothing to release. One
    // index runs through visible and hidden fields because they lie next to each other.
    TalObject **items = ((TalTupleObject *)res)->ob_item;
    for (Tal_ssize_t i = 0; i < len; i++) {
        items[i] = Tal_NewRef(TalSequence_Fast_GET_ITEM(seq, i));
    }
    Tal_DECREF(seq);
    // Starts where the sequence ended, so a field given there is not looked up in the dict.
    // Unnamed fields have no key and become None; dict keys that match no remaining field are
    // ignored.
    for (Tal_ssize_t i = len; i < max_len; i++) {
        TalObject *value = NULL;
        const TalMemberDef *m = member_of_field(type, i);
        if (dict != NULL && m != NULL) {
            if (TalDict_GetItemStringRef(dict, m->name, &value) < 0) {
                Tal_DECREF(res);
                return NULL;
            }
        }
        // A value found in the dict already comes with its own reference, which moves into the
        // slot; None needs a new one.
        items[i] = value != NULL ? value : Tal_NewRef(Tal_None);
    }
    return res;
}

static TalObject *structseq_repr(TalObject *self) {
    TalTypeObject *typ = Tal_TYPE(self);
    // A positive status means self is already being printed further up the stack, as when a field
    // contains the object itself; the short form ends the recursion. After a zero status, each
    // exit must call Tal_ReprLeave.
    int status = Tal_ReprEnter(self);
    if (status != 0) {
        return status > 0 ? TalUnicode_FromFormat("%s(...)", typ->tp_name) : NULL;
    }
    TalUnicodeWriter *writer = TalUnicodeWriter_Create(64);
    if (writer == NULL) {
        Tal_ReprLeave(self);
        return NULL;
    }
    bool first = true;
    if (TalUnicodeWriter_WriteUTF8(writer, typ->tp_name, (Tal_ssize_t)strlen(typ->tp_name)) < 0 ||
        TalUnicodeWriter_WriteChar(writer, '(') < 0) {
        goto error;
    }
    /* The visible fields that have names, in field order. */
    for (Tal_ssize_t i = 0; i < Tal_SIZE(self); i++) {
        const TalMemberDef *m = member_of_field(typ, i);
        if (m == NULL) {
            continue;
        }
        // A flag is used rather than i > 0, because field 0 may be unnamed: with only fields 1 and
        // 2 named, no comma may come before field 1.
        if (!first && TalUnicodeWriter_WriteASCII(writer, ", ", 2) < 0) {
            goto error;
        }
        first = false;
        if (TalUnicodeWriter_WriteUTF8(writer, m->name, (Tal_ssize_t)strlen(m->name)) < 0 ||
            TalUnicodeWriter_WriteChar(writer, '=') < 0 ||
            TalUnicodeWriter_WriteRepr(writer, TalTuple_GET_ITEM(self, i)) < 0) {
            goto error;
        }
    }
    if (TalUnicodeWriter_WriteChar(writer, ')') < 0) {
        goto error;
    }
    Tal_ReprLeave(self);
    return TalUnicodeWriter_Finish(writer);
error:
    TalUnicodeWriter_Discard(writer);
    Tal_ReprLeave(self);
    return NULL;
}

/* (type, (visible fields as a tuple, {name: value} of the other named
   fields)): what the constructor takes back. */
static TalObject *structseq_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalTypeObject *tp = Tal_TYPE(self);
    Tal_ssize_t n_visible = Tal_SIZE(self);
    Tal_ssize_t n_fields = real_size(self);
    // The visible part becomes a plain tuple, and the constructor accepts it because its length
    // equals n_sequence_fields.
    TalObject *tup = _TalTuple_FromArray(((TalTupleObject *)self)->ob_item, n_visible);
    if (tup == NULL) {
        return NULL;
    }
    TalObject *dict = TalDict_New();
    if (dict == NULL) {
        Tal_DECREF(tup);
        return NULL;
    }
    // A hidden field without a name has no key to be stored under, so it is left out, and
    // structseq_new fills it with None on rebuilding.
    for (Tal_ssize_t i = n_visible; i < n_fields; i++) {
        const TalMemberDef *m = member_of_field(tp, i);
        TalObject *value = ((TalTupleObject *)self)->ob_item[i];
        if (m == NULL) {
            continue;
        }
        if (TalDict_SetItemString(dict, m->name, value != NULL ? value : Tal_None) < 0) {
            Tal_DECREF(tup);
            Tal_DECREF(dict);
            return NULL;
        }
    }
    // N hands the references to tup and dict over to the result, so they are not released here,
    // while O takes a new one for the type.
    return Tal_BuildValue("(O(NN))", (TalObject *)tp, tup, dict);
}

/* copy.replace(): a copy with some named fields changed. */
static TalObject *structseq_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoPositional("__replace__", args)) {
        return NULL;
    }
    TalTypeObject *tp = Tal_TYPE(self);
    // Counts unnamed fields both visible and hidden; a single one makes the type unsupported, as
    // no keyword could refer to it.
    Tal_ssize_t n_unnamed = type_count(tp, _TalCont_Names.n_unnamed_fields);
    if (n_unnamed < 0) {
        return NULL;
    }
    if (n_unnamed > 0) {
        TalErr_Format(TalExc_TypeError, "__replace__() is not supported");
        return NULL;
    }
    TalObject *result = TalStructSequence_New(tp);
    if (result == NULL) {
        return NULL;
    }
    // Works on a copy, since names are popped from it as they are used and the caller's dict must
    // stay intact.
    TalObject *left = kwargs != NULL ? TalDict_Copy(kwargs) : TalDict_New();
    if (left == NULL) {
        Tal_DECREF(result);
        return NULL;
    }
    Tal_ssize_t n = real_size(self);
    // Hidden fields are copied too. A popped value brings its reference along, otherwise the old
    // value gets a new one; the old slot may be NULL, hence the X form.
    for (Tal_ssize_t i = 0; i < n; i++) {
        const TalMemberDef *m = member_of_field(tp, i);
        TalObject *value = NULL;
        if (m != NULL && TalDict_PopString(left, m->name, &value) < 0) {
            goto error;
        }
        if (value == NULL) {
            value = Tal_XNewRef(((TalTupleObject *)self)->ob_item[i]);
        }
        ((TalTupleObject *)result)->ob_item[i] = value;
    }
    // What remains matched no field. For fields a and b, a call with a=1, c=2 pops a, leaves c and
    // raises TypeError naming c.
    if (TalDict_GET_SIZE(left) > 0) {
        TalObject *names = TalDict_Keys(left);
        if (names != NULL) {
            TalErr_Format(TalExc_TypeError, "Got unexpected field name(s): %R", names);
            Tal_DECREF(names);
        }
        goto error;
    }
    Tal_DECREF(left);
    return result;
// result may be only partly filled here, which structseq_dealloc allows for by accepting NULL
// slots.
error:
    Tal_DECREF(left);
    Tal_DECREF(result);
    return NULL;
}

// One table serves both the heap types and the static types made below.
static TalMethodDef structseq_methods[] = {
    {"__reduce__", (TalCFunction)structseq_reduce, METH_NOARGS, NULL},
    {"__replace__", _TalCFunction_CAST(structseq_replace), METH_VARARGS | METH_KEYWORDS,
     "__replace__($self, /, **changes)\n--\n\nReturn a copy of the structure with new values for the specified fields."},
    {NULL, NULL, 0, NULL}};

/* ---- types ------------------------------------------------------------- */

static Tal_ssize_t count_fields(TalStructSequence_Desc *desc, Tal_ssize_t *n_unnamed) {
    Tal_ssize_t n = 0;
    *n_unnamed = 0;
    // The list ends at the first NULL name. The unnamed marker is not NULL, so such fields count
    // in n as well as in n_unnamed.
    for (; desc->fields[n].name != NULL; n++) {
        if (desc->fields[n].name == TalStructSequence_UnnamedField) {
            (*n_unnamed)++;
        }
    }
    return n;
}

/* The member table of the named fields, ended by an empty entry
   (TalMem_Free it). */
static TalMemberDef *make_members(TalStructSequence_Desc *desc, Tal_ssize_t n_fields, Tal_ssize_t n_unnamed) {
    // The extra entry is the terminator that the loop in member_of_field stops at.
    TalMemberDef *members = TalMem_New(TalMemberDef, n_fields - n_unnamed + 1);
    if (members == NULL) {
        TalErr_NoMemory();
        return NULL;
    }
    Tal_ssize_t k = 0;
    for (Tal_ssize_t i = 0; i < n_fields; i++) {
        if (desc->fields[i].name == TalStructSequence_UnnamedField) {
            continue;
        }
        // Names and docs are not copied, so the description's strings must live at least as long
        // as this table.
        members[k].name = desc->fields[i].name;
        members[k].type = _Tal_T_OBJECT;
        // Uses the field index i, not the table index k: with field 1 unnamed, field 2 is entry 1
        // but still lies two pointers past ITEMS_OFFSET.
        members[k].offset = ITEMS_OFFSET + i * (Tal_ssize_t)sizeof(TalObject *);
        members[k].flags = Tal_READONLY;
        members[k].doc = desc->fields[i].doc;
        k++;
    }
    members[k].name = NULL;
    members[k].type = 0;
    members[k].offset = 0;
    members[k].flags = 0;
    members[k].doc = NULL;
    return members;
}

static int set_type_count(TalTypeObject *type, TalObject *name, Tal_ssize_t value) {
    TalObject *v = TalLong_FromSsize_t(value);
    if (v == NULL) {
        return -1;
    }
    int rc = TalDict_SetItem(type->tp_dict, name, v);
    Tal_DECREF(v);
    return rc;
}

static int fill_type_dict(TalTypeObject *type, TalStructSequence_Desc *desc, Tal_ssize_t n_fields,
                          Tal_ssize_t n_unnamed) {
    // Entries go straight into tp_dict, so the type must be made or readied before this is called.
    if (type->tp_dict == NULL) {
        TalErr_SetString(TalExc_SystemError, "struct sequence type has no dict");
        return -1;
    }
    // These names must match what type_count reads: instance creation, the constructor and
    // __replace__ fail without them.
    if (set_type_count(type, _TalCont_Names.n_sequence_fields, desc->n_in_sequence) < 0 ||
        set_type_count(type, _TalCont_Names.n_fields, n_fields) < 0 ||
        set_type_count(type, _TalCont_Names.n_unnamed_fields, n_unnamed) < 0) {
        return -1;
    }
    TalObject *names = TalList_New(0);
    if (names == NULL) {
        return -1;
    }
    // Positional patterns can match visible fields only, so hidden and unnamed ones are left out
    // of __match_args__.
    for (Tal_ssize_t i = 0; i < desc->n_in_sequence; i++) {
        if (desc->fields[i].name == TalStructSequence_UnnamedField) {
            continue;
        }
        TalObject *name = TalUnicode_FromString(desc->fields[i].name);
        if (name == NULL || _TalList_AppendTakeRef((TalListObject *)names, name) < 0) {
            Tal_DECREF(names);
            return -1;
        }
    }
    TalObject *match_args = TalList_AsTuple(names);
    Tal_DECREF(names);
    if (match_args == NULL) {
        return -1;
    }
    int rc = TalDict_SetItem(type->tp_dict, _TalCont_Names.match_args, match_args);
    Tal_DECREF(match_args);
    // The dict was changed behind the type's back, so cached attribute lookups have to be dropped.
    TalType_Modified(type);
    return rc;
}

// Both callers test desc and desc->fields first, because n_fields comes from count_fields, which
// reads them. More visible fields than fields in total would make the hidden count negative.
static bool check_desc(TalStructSequence_Desc *desc, Tal_ssize_t n_fields) {
    if (desc == NULL || desc->name == NULL || desc->n_in_sequence < 0 || desc->n_in_sequence > n_fields) {
        TalErr_BadInternalCall();
        return false;
    }
    return true;
}

// Makes a heap type in stages: description checked, member table built, slots and spec put
// together, type created, dict filled. Returns a new reference, or NULL with an exception.
extern "C" TalTypeObject *_TalStructSequence_NewType(TalStructSequence_Desc *desc, unsigned long tp_flags) {
    if (desc == NULL || desc->fields == NULL) {
        TalErr_BadInternalCall();
        return NULL;
    }
    Tal_ssize_t n_unnamed;
    Tal_ssize_t n_fields = count_fields(desc, &n_unnamed);
    if (!check_desc(desc, n_fields)) {
        return NULL;
    }
    TalMemberDef *members = make_members(desc, n_fields, n_unnamed);
    if (members == NULL) {
        return NULL;
    }
    // Exactly large enough: six fixed slots, the optional doc and the terminator. A further slot
    // needs a larger array.
    TalType_Slot slots[8];
    int k = 0;
    slots[k++] = {Tal_tp_dealloc, (void *)structseq_dealloc};
    slots[k++] = {Tal_tp_repr, (void *)structseq_repr};
    slots[k++] = {Tal_tp_members, members};
    slots[k++] = {Tal_tp_new, (void *)structseq_new};
    slots[k++] = {Tal_tp_methods, structseq_methods};
    slots[k++] = {Tal_tp_traverse, (void *)structseq_traverse};
    if (desc->doc != NULL) {
        slots[k++] = {Tal_tp_doc, (void *)desc->doc};
    }
    slots[k] = {0, NULL};
    // Five fields with three visible leave two hidden, so the basic size below grows by two
    // pointers. The visible ones are the variable part, sized per instance through the item size.
    Tal_ssize_t n_hidden = n_fields - desc->n_in_sequence;
    TalType_Spec spec = {
        desc->name,
        (int)(ITEMS_OFFSET + n_hidden * (Tal_ssize_t)sizeof(TalObject *)),
        (int)sizeof(TalObject *),
        (unsigned int)(Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_TUPLE_SUBCLASS | tp_flags),
        slots,
    };
    TalObject *bases = TalTuple_Pack(1, (TalObject *)&TalTuple_Type);
    if (bases == NULL) {
        TalMem_Free(members);
        return NULL;
    }
    /* The type keeps its own copy of the member table. */
    TalTypeObject *type = (TalTypeObject *)TalType_FromSpecWithBases(&spec, bases);
    Tal_DECREF(bases);
    TalMem_Free(members);
    if (type == NULL) {
        return NULL;
    }
    if (fill_type_dict(type, desc, n_fields, n_unnamed) < 0) {
        Tal_DECREF(type);
        return NULL;
    }
    return type;
}

extern "C" TalTypeObject *TalStructSequence_NewType(TalStructSequence_Desc *desc) {
    return _TalStructSequence_NewType(desc, 0);
}

/* A static type object supplied by the caller, zero-filled; its member
   table lives as long as the process. */
extern "C" int TalStructSequence_InitType2(TalTypeObject *type, TalStructSequence_Desc *desc) {
    if (type == NULL || desc == NULL || desc->fields == NULL) {
        TalErr_BadInternalCall();
        return -1;
    }
    // A ready type is left as it is and reported as success, whatever the description says, so
    // repeated calls do no work.
    if (type->tp_flags & Tal_TPFLAGS_READY) {
        return 0; /* already made */
    }
    Tal_ssize_t n_unnamed;
    Tal_ssize_t n_fields = count_fields(desc, &n_unnamed);
    if (!check_desc(desc, n_fields)) {
        return -1;
    }
    TalMemberDef *members = make_members(desc, n_fields, n_unnamed);
    if (members == NULL) {
        return -1;
    }
    Tal_ssize_t n_hidden = n_fields - desc->n_in_sequence;
    // The object lies in static storage and must not be deallocated, so its count is set to the
    // immortal value.
    type->ob_base.ob_base.ob_refcnt_full = _Tal_STATIC_IMMORTAL_REFCNT;
    type->tp_name = desc->name;
    type->tp_basicsize = ITEMS_OFFSET + n_hidden * (Tal_ssize_t)sizeof(TalObject *);
    type->tp_itemsize = sizeof(TalObject *);
    type->tp_dealloc = structseq_dealloc;
    type->tp_repr = structseq_repr;
    type->tp_doc = desc->doc;
    type->tp_base = &TalTuple_Type;
    type->tp_methods = structseq_methods;
    type->tp_new = structseq_new;
    // The heap-type flag is not set, so structseq_dealloc and structseq_traverse leave the type's
    // own reference count alone.
    type->tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_TUPLE_SUBCLASS;
    type->tp_traverse = structseq_traverse;
    type->tp_members = members;
    // The fields above must be set before this call, and fill_type_dict must follow it. On failure
    // the member table is freed and the pointer cleared, so that the type does not keep a dangling
    // one.
    if (TalType_Ready(type) < 0) {
        TalMem_Free(members);
        type->tp_members = NULL;
        return -1;
    }
    return fill_type_dict(type, desc, n_fields, n_unnamed);
}
