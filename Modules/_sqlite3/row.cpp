/* sqlite3.Row: a result row indexed by position, slice or column name.

   A row keeps the tuple of values and the cursor's description of the
   moment it was made. Names match exactly, or, when both sides are pure
   ASCII, without regard to letter case. Rows compare equal when their
   descriptions and their values are equal. */
#include "sqlite_internal.h"

namespace {

// The cast holds because RowObject starts with TalObject_HEAD. It tests nothing, so the caller
// must already know op is a row; row_richcompare checks the type of its second operand first.
RowObject *as_row(TalObject *op) { return reinterpret_cast<RowObject *>(op); }

// 'A' is 65 and becomes 97, 'a'; digits, '_' and bytes above 'Z' come back unchanged.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

/* Equal ignoring ASCII letter case; both must be pure-ASCII str. */
bool equal_ascii_folded(TalObject *a, TalObject *b) {
    // Pure-ASCII strings store one byte per character, which is what makes the
    // TalUnicode_1BYTE_DATA reads below valid. Anything else is a plain mismatch, not an error.
    if (!TalUnicode_Check(a) || !TalUnicode_Check(b) || !TalUnicode_IS_ASCII(a) || !TalUnicode_IS_ASCII(b)) {
        return false;
    }
    Tal_ssize_t n = TalUnicode_GET_LENGTH(a);
    if (n != TalUnicode_GET_LENGTH(b)) {
        return false;
    }
    const Tal_UCS1 *pa = TalUnicode_1BYTE_DATA(a);
    const Tal_UCS1 *pb = TalUnicode_1BYTE_DATA(b);
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (ascii_lower(pa[i]) != ascii_lower(pb[i])) {
            return false;
        }
    }
    return true;
}

// Serves both the collector and row_dealloc. Tal_CLEAR leaves each field null, so a second call
// does nothing.
int row_clear(TalObject *op) {
    RowObject *self = as_row(op);
    Tal_CLEAR(self->values);
    Tal_CLEAR(self->description);
    return 0;
}

// The type is visited too because every instance holds a reference to it, the one row_dealloc
// gives back.
int row_traverse(TalObject *op, visitproc visit, void *arg) {
    RowObject *self = as_row(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->values);
    Tal_VISIT(self->description);
    return 0;
}

// The order matters: untrack first so the collector can't visit a half-cleared row, and drop the
// type last because its tp_free is still needed.
void row_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    (void)row_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalObject *row_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    SqliteState *state = sqlite_state_of_type(type);
    if (state == nullptr) {
        return nullptr;
    }
    // Keywords are refused for Row itself and for subclasses that inherit its tp_init. A subclass
    // with its own initializer may take them, but still needs exactly two positional arguments.
    if ((type == state->RowType || type->tp_init == state->RowType->tp_init) &&
        !_TalArg_NoKeywords("Row", kwargs)) {
        return nullptr;
    }
    if (!_TalArg_CheckPositional("Row", TalTuple_GET_SIZE(args), 2, 2)) {
        return nullptr;
    }
    TalObject *cursor = TalTuple_GET_ITEM(args, 0);
    TalObject *data = TalTuple_GET_ITEM(args, 1);
    // Must precede the CursorObject cast below, which reads the description field directly.
    if (!TalObject_TypeCheck(cursor, state->CursorType)) {
        _TalArg_BadArgument("Row", "argument 1", state->CursorType->tp_name, cursor);
        return nullptr;
    }
    if (!TalTuple_Check(data)) {
        _TalArg_BadArgument("Row", "argument 2", "tuple", data);
        return nullptr;
    }
    RowObject *self = reinterpret_cast<RowObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    TalObject *description = reinterpret_cast<CursorObject *>(cursor)->description;
    self->values = Tal_NewRef(data);
    // A missing description is stored as None, so the other methods compare with Tal_None and can
    // hash the field without a null test.
    self->description = Tal_NewRef(description != nullptr ? description : Tal_None);
    return (TalObject *)self;
}

// The bounds check is in TalTuple_GetItem, which yields a borrowed reference or null with
// IndexError set; Tal_XNewRef passes that null through.
TalObject *row_item(TalObject *op, Tal_ssize_t index) {
    RowObject *self = as_row(op);
    return Tal_XNewRef(TalTuple_GetItem(self->values, index));
}

Tal_ssize_t row_length(TalObject *op) { return TalTuple_GET_SIZE(as_row(op)->values); }

TalObject *row_subscript(TalObject *op, TalObject *key) {
    RowObject *self = as_row(op);
    if (TalLong_Check(key)) {
        Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
        // -1 is also a valid index, so only a pending exception marks a failed conversion.
        if (index == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        // With three values, -1 becomes 2, while -4 becomes -1 and is rejected by row_item.
        if (index < 0) {
            index += TalTuple_GET_SIZE(self->values);
        }
        return row_item(op, index);
    }
    if (TalUnicode_Check(key)) {
        if (self->description == Tal_None) {
            TalErr_Format(TalExc_IndexError, "No item with key %R", key);
            return nullptr;
        }
        Tal_ssize_t n = TalTuple_GET_SIZE(self->description);
        // The first match wins, and each column gets both tests before the next is tried: with
        // columns "A" and "a", the key "a" returns column 0.
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *entry = TalTuple_GET_ITEM(self->description, i);
            TalObject *name = TalTuple_GET_ITEM(entry, 0);
            int eq = TalObject_RichCompareBool(name, key, Tal_EQ);
            if (eq < 0) {
                return nullptr;
            }
            if (eq || equal_ascii_folded(name, key)) {
                return row_item(op, i);
            }
        }
        TalErr_SetString(TalExc_IndexError, "No item with that key");
        return nullptr;
    }
    // A slice gives whatever the tuple gives, without the column names.
    if (TalSlice_Check(key)) {
        return TalObject_GetItem(self->values, key);
    }
    TalErr_SetString(TalExc_IndexError, "Index must be int or string");
    return nullptr;
}

TalObject *row_iter(TalObject *op) { return TalObject_GetIter(as_row(op)->values); }

// Mixes the same two fields that row_richcompare compares, so equal rows hash alike. A row holding
// an unhashable value raises.
Tal_hash_t row_hash(TalObject *op) {
    RowObject *self = as_row(op);
    Tal_hash_t a = TalObject_Hash(self->description);
    if (a == -1) {
        return -1;
    }
    Tal_hash_t b = TalObject_Hash(self->values);
    if (b == -1) {
        return -1;
    }
    Tal_hash_t h = a ^ b;
    // -1 is reserved for errors, yet the XOR can produce it from valid hashes: 1 ^ -2 is -1,
    // reported as -2.
    return h == -1 ? -2 : h;
}

TalObject *row_richcompare(TalObject *op, TalObject *other, int opid) {
    if (opid != Tal_EQ && opid != Tal_NE) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    SqliteState *state = sqlite_state_of_type(Tal_TYPE(op));
    if (state == nullptr) {
        return nullptr;
    }
    if (!TalObject_TypeCheck(other, state->RowType)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    RowObject *self = as_row(op);
    RowObject *that = as_row(other);
    int same = TalObject_RichCompareBool(self->description, that->description, Tal_EQ);
    if (same < 0) {
        return nullptr;
    }
    // Different descriptions settle the answer without looking at the values: false for ==, true
    // for !=.
    if (!same) {
        return TalBool_FromLong(opid == Tal_NE);
    }
    return TalObject_RichCompare(self->values, that->values, opid);
}

TalObject *row_keys(TalObject *op, TalObject *) {
    RowObject *self = as_row(op);
    TalObject *list = TalList_New(0);
    // One return covers two cases: null when the allocation failed, an empty list when there is no
    // description.
    if (list == nullptr || self->description == Tal_None) {
        return list;
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(self->description);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *entry = TalTuple_GET_ITEM(self->description, i);
        if (TalList_Append(list, TalTuple_GET_ITEM(entry, 0)) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

TalMethodDef row_methods[] = {
    {"keys", row_keys, METH_NOARGS, "keys($self, /)\n--\n\nReturns the keys of the row."},
    {nullptr, nullptr, 0, nullptr},
};

// Length and item access are registered under both protocols: the sequence slot takes a ready
// index, the mapping slot a key object that row_subscript sorts out.
TalType_Slot row_slots[] = {
    {Tal_tp_dealloc, (void *)row_dealloc},
    {Tal_tp_hash, (void *)row_hash},
    {Tal_tp_methods, row_methods},
    {Tal_tp_richcompare, (void *)row_richcompare},
    {Tal_tp_iter, (void *)row_iter},
    {Tal_mp_length, (void *)row_length},
    {Tal_mp_subscript, (void *)row_subscript},
    {Tal_sq_length, (void *)row_length},
    {Tal_sq_item, (void *)row_item},
    {Tal_tp_new, (void *)row_new},
    {Tal_tp_traverse, (void *)row_traverse},
    {Tal_tp_clear, (void *)row_clear},
    {0, nullptr},
};

// BASETYPE permits subclasses, which is why row_new looks at tp_init.
TalType_Spec row_spec = {
    "sqlite3.Row",
    sizeof(RowObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    row_slots,
};

}  // namespace

int sqlite_row_setup_types(TalObject *module, SqliteState *state) {
    state->RowType = (TalTypeObject *)TalType_FromModuleAndSpec(module, &row_spec, nullptr);
    return state->RowType == nullptr ? -1 : 0;
}
