/* The abstract sequence and mapping protocols, item access
   (TalObject_GetItem/SetItem/DelItem), sizes and length hints, and
   TalObject_Format. Part of libtalvo3.14. */
#include "Tal.h"
#include "internal/floatobject.h"

namespace {

// Keeps an exception that is already pending, so an earlier failure that produced the NULL
// argument isn't hidden by the SystemError.
TalObject *seq_null_error() {
    if (!TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "null argument to internal routine");
    }
    return NULL;
}

// The same for functions that return an int or a size, where -1 marks an error.
int seq_null_error_int() {
    seq_null_error();
    return -1;
}

// The format must hold exactly one string conversion, which receives the type name of o. The NULL
// result lets callers raise and return in one statement.
TalObject *seq_type_error(const char *format, TalObject *o) {
    TalErr_Format(TalExc_TypeError, format, Tal_TYPE(o)->tp_name);
    return NULL;
}

int seq_type_error_int(const char *format, TalObject *o) {
    seq_type_error(format, o);
    return -1;
}

// Used both to choose the slicing path and, in TalSequence_GetItem, to word the error for objects
// that are mappings only.
bool seq_has_mapping_subscript(TalObject *o) {
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    return mp != NULL && mp->mp_subscript != NULL;
}

// The slot tested here serves both assignment and deletion; deletion passes NULL as the value.
bool seq_has_mapping_assign(TalObject *o) {
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    return mp != NULL && mp->mp_ass_subscript != NULL;
}

/* Makes a negative index relative to the end when the type has a length;
   false on error. */
bool seq_adjust_index(TalObject *s, TalSequenceMethods *sq, Tal_ssize_t *i) {
    // With length 5, index -2 becomes 3 and -7 becomes -2. The result may still be negative, and
    // the item slot has to judge that. A type without sq_length receives the negative index
    // unchanged.
    if (*i < 0 && sq->sq_length != NULL) {
        Tal_ssize_t n = sq->sq_length(s);
        if (n < 0) {
            return false;
        }
        *i += n;
    }
    return true;
}

/* What a search through an iteration does. */
enum class Search { Count, Index, Contains };

/* Count: the number of matches; Index: the position of the first;
   Contains: 1 if found, else 0. -1 on error. */
Tal_ssize_t seq_iter_search(TalObject *seq, TalObject *obj, Search operation) {
    if (seq == NULL || obj == NULL) {
        return seq_null_error_int();
    }
    TalObject *it = TalObject_GetIter(seq);
    // Only a TypeError is reworded to name the container. Other exceptions, such as one raised
    // inside __iter__, pass through unchanged.
    if (it == NULL) {
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Clear();
            if (operation == Search::Contains) {
                seq_type_error("argument of type '%.200s' is not a container or iterable", seq);
            } else {
                seq_type_error("argument of type '%.200s' is not iterable", seq);
            }
        }
        return -1;
    }
    Tal_ssize_t n = 0;
    bool wrapped = false;
    while (true) {
        TalObject *item;
        int r = TalIter_NextItem(it, &item);
        if (r < 0) {
            Tal_DECREF(it);
            return -1;
        }
        if (r == 0) {
            break;
        }
        // The comparison can run user code and fail, so it has three outcomes: below 0 for an
        // error, 0 for different, above 0 for equal. The item is released right after it, before
        // any branch can return.
        int cmp = TalObject_RichCompareBool(item, obj, Tal_EQ);
        Tal_DECREF(item);
        if (cmp < 0) {
            Tal_DECREF(it);
            return -1;
        }
        if (cmp > 0) {
            // Contains and Index stop at the first match and leave the rest of the iterator
            // unread; Count has to run to the end.
            if (operation == Search::Contains) {
                Tal_DECREF(it);
                return 1;
            }
            if (operation == Search::Index) {
                if (wrapped) {
                    TalErr_SetString(TalExc_OverflowError, "index exceeds C integer size");
                    Tal_DECREF(it);
                    return -1;
                }
                Tal_DECREF(it);
                return n;
            }
            // The limit is tested before the increment, so the count can't overflow.
            if (n == TAL_SSIZE_T_MAX) {
                TalErr_SetString(TalExc_OverflowError, "count exceeds C integer size");
                Tal_DECREF(it);
                return -1;
            }
            n++;
        } else if (operation == Search::Index) {
            if (n == TAL_SSIZE_T_MAX) {
                wrapped = true;
            }
            n++;
        }
    }
    Tal_DECREF(it);
    // Running out of items is an error only for Index. Contains answers 0, and Count returns its
    // total, which is 0 for an empty iterable.
    if (operation == Search::Index) {
        TalErr_SetString(TalExc_ValueError, "sequence.index(x): x not in sequence");
        return -1;
    }
    return operation == Search::Contains ? 0 : n;
}

/* The result of keys(), values() or items() of a mapping as a list:
   of_dict for an exact dict, else the method named by id. */
TalObject *seq_method_as_list(TalObject *o, TalObject *(*of_dict)(TalObject *), enum _TalFloatNameId id) {
    if (o == NULL) {
        return seq_null_error();
    }
    // Only an exact dict takes the direct route, since a subclass may override the method.
    if (TalDict_CheckExact(o)) {
        return of_dict(o);
    }
    TalObject *method_name = _TalFloat_Name(id);
    if (method_name == NULL) {
        return NULL;
    }
    TalObject *output = TalObject_CallMethodNoArgs(o, method_name);
    // An exact list is handed over as it is, without a copy; NULL passes the method's error on.
    if (output == NULL || TalList_CheckExact(output)) {
        return output;
    }
    TalObject *it = TalObject_GetIter(output);
    if (it == NULL) {
        // A TypeError is replaced by one that names the method and the returned type. The message
        // reads output, so it must be built before output is released.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Clear();
            TalErr_Format(TalExc_TypeError, "%.200s.%U() returned a non-iterable (type %.200s)",
                          Tal_TYPE(o)->tp_name, method_name, Tal_TYPE(output)->tp_name);
        }
        Tal_DECREF(output);
        return NULL;
    }
    Tal_DECREF(output);
    // The list is built from the iterator already obtained, so the __iter__ of output isn't called
    // a second time.
    TalObject *result = TalSequence_List(it);
    Tal_DECREF(it);
    return result;
}

TalObject *seq_slice(Tal_ssize_t i1, Tal_ssize_t i2) { return _TalSlice_FromIndices(i1, i2); }

}  // namespace

/* ---- sequences -------------------------------------------------------- */

int TalSequence_Check(TalObject *s) {
    if (s == NULL) {
        return 0;
    }
    // Dict and its subclasses are ruled out first, so they don't count as sequences whatever slots
    // they carry.
    if (TalDict_Check(s)) {
        return 0;
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    return sq != NULL && sq->sq_item != NULL;
}

// Accepts only the sequence length slot; TalObject_Size is the call that takes either protocol.
Tal_ssize_t TalSequence_Size(TalObject *s) {
    if (s == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_length != NULL) {
        return sq->sq_length(s);
    }
    TalMappingMethods *mp = Tal_TYPE(s)->tp_as_mapping;
    // An object with only a mapping length does have a length, so its error says that it isn't a
    // sequence rather than that len() is missing.
    if (mp != NULL && mp->mp_length != NULL) {
        return seq_type_error_int("%.200s is not a sequence", s);
    }
    return seq_type_error_int("object of type '%.200s' has no len()", s);
}

Tal_ssize_t TalSequence_Length(TalObject *s) { return TalSequence_Size(s); }

// Prefers sq_concat. The number protocol is tried only when both operands are sequences, so that
// two numbers aren't added by a call meant to join.
TalObject *TalSequence_Concat(TalObject *s, TalObject *o) {
    if (s == NULL || o == NULL) {
        return seq_null_error();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_concat != NULL) {
        return sq->sq_concat(s, o);
    }
    /* sequences that implement + through the number protocol */
    if (TalSequence_Check(s) && TalSequence_Check(o)) {
        TalObject *result = TalNumber_Add(s, o);
        return result;
    }
    return seq_type_error("'%.200s' object can't be concatenated", s);
}

TalObject *TalSequence_Repeat(TalObject *o, Tal_ssize_t count) {
    if (o == NULL) {
        return seq_null_error();
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_repeat != NULL) {
        return sq->sq_repeat(o, count);
    }
    // Types that implement repetition through * need the count as an integer object; it lives only
    // for this call.
    if (TalSequence_Check(o)) {
        TalObject *n = TalLong_FromSsize_t(count);
        if (n == NULL) {
            return NULL;
        }
        TalObject *result = TalNumber_Multiply(o, n);
        Tal_DECREF(n);
        return result;
    }
    return seq_type_error("'%.200s' object can't be repeated", o);
}

// Tries the in-place slot, then plain concatenation, then in-place addition. The result can be a
// new object, so callers must use the returned reference and not assume that s was changed.
TalObject *TalSequence_InPlaceConcat(TalObject *s, TalObject *o) {
    if (s == NULL || o == NULL) {
        return seq_null_error();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_inplace_concat != NULL) {
        return sq->sq_inplace_concat(s, o);
    }
    if (sq != NULL && sq->sq_concat != NULL) {
        return sq->sq_concat(s, o);
    }
    if (TalSequence_Check(s) && TalSequence_Check(o)) {
        return TalNumber_InPlaceAdd(s, o);
    }
    return seq_type_error("'%.200s' object can't be concatenated", s);
}

// Falls back in the same three stages as TalSequence_InPlaceConcat, so here too the result may be
// a different object from o.
TalObject *TalSequence_InPlaceRepeat(TalObject *o, Tal_ssize_t count) {
    if (o == NULL) {
        return seq_null_error();
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_inplace_repeat != NULL) {
        return sq->sq_inplace_repeat(o, count);
    }
    if (sq != NULL && sq->sq_repeat != NULL) {
        return sq->sq_repeat(o, count);
    }
    if (TalSequence_Check(o)) {
        TalObject *n = TalLong_FromSsize_t(count);
        if (n == NULL) {
            return NULL;
        }
        TalObject *result = TalNumber_InPlaceMultiply(o, n);
        Tal_DECREF(n);
        return result;
    }
    return seq_type_error("'%.200s' object can't be repeated", o);
}

// Negative indices are resolved here before sq_item sees them, so code that calls the slot
// directly doesn't get this adjustment.
TalObject *TalSequence_GetItem(TalObject *s, Tal_ssize_t i) {
    if (s == NULL) {
        return seq_null_error();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_item != NULL) {
        if (!seq_adjust_index(s, sq, &i)) {
            return NULL;
        }
        return sq->sq_item(s, i);
    }
    if (seq_has_mapping_subscript(s)) {
        return seq_type_error("%.200s is not a sequence", s);
    }
    return seq_type_error("'%.200s' object does not support indexing", s);
}

// Slices go through the mapping slot with a slice object, so a type that has only sq_item can't be
// sliced here.
TalObject *TalSequence_GetSlice(TalObject *s, Tal_ssize_t i1, Tal_ssize_t i2) {
    if (s == NULL) {
        return seq_null_error();
    }
    if (seq_has_mapping_subscript(s)) {
        TalObject *slice = seq_slice(i1, i2);
        if (slice == NULL) {
            return NULL;
        }
        TalObject *result = Tal_TYPE(s)->tp_as_mapping->mp_subscript(s, slice);
        Tal_DECREF(slice);
        return result;
    }
    return seq_type_error("'%.200s' object is unsliceable", s);
}

// A NULL o isn't rejected: it reaches sq_ass_item as it is, and that slot takes NULL as a request
// to delete. TalObject_SetItem does reject a NULL value.
int TalSequence_SetItem(TalObject *s, Tal_ssize_t i, TalObject *o) {
    if (s == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_ass_item != NULL) {
        if (!seq_adjust_index(s, sq, &i)) {
            return -1;
        }
        return sq->sq_ass_item(s, i, o);
    }
    if (seq_has_mapping_assign(s)) {
        return seq_type_error_int("%.200s is not a sequence", s);
    }
    return seq_type_error_int("'%.200s' object does not support item assignment", s);
}

int TalSequence_DelItem(TalObject *s, Tal_ssize_t i) {
    if (s == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(s)->tp_as_sequence;
    if (sq != NULL && sq->sq_ass_item != NULL) {
        if (!seq_adjust_index(s, sq, &i)) {
            return -1;
        }
        // Deletion shares the assignment slot, and the NULL value tells the two apart.
        return sq->sq_ass_item(s, i, NULL);
    }
    if (seq_has_mapping_assign(s)) {
        return seq_type_error_int("%.200s is not a sequence", s);
    }
    return seq_type_error_int("'%.200s' object doesn't support item deletion", s);
}

// A NULL o reaches the slot as a deletion, the same request that TalSequence_DelSlice makes.
int TalSequence_SetSlice(TalObject *s, Tal_ssize_t i1, Tal_ssize_t i2, TalObject *o) {
    if (s == NULL) {
        return seq_null_error_int();
    }
    if (seq_has_mapping_assign(s)) {
        TalObject *slice = seq_slice(i1, i2);
        if (slice == NULL) {
            return -1;
        }
        int r = Tal_TYPE(s)->tp_as_mapping->mp_ass_subscript(s, slice, o);
        // The slice is released whether or not the assignment worked; r carries the outcome.
        Tal_DECREF(slice);
        return r;
    }
    return seq_type_error_int("'%.200s' object doesn't support slice assignment", s);
}

int TalSequence_DelSlice(TalObject *s, Tal_ssize_t i1, Tal_ssize_t i2) {
    if (s == NULL) {
        return seq_null_error_int();
    }
    if (seq_has_mapping_assign(s)) {
        TalObject *slice = seq_slice(i1, i2);
        if (slice == NULL) {
            return -1;
        }
        int r = Tal_TYPE(s)->tp_as_mapping->mp_ass_subscript(s, slice, NULL);
        Tal_DECREF(slice);
        return r;
    }
    return seq_type_error_int("'%.200s' object doesn't support slice deletion", s);
}

// Returns a new reference, but not necessarily a new object: an exact tuple is shared. Tuple
// subclasses are copied into a plain tuple.
TalObject *TalSequence_Tuple(TalObject *v) {
    if (v == NULL) {
        return seq_null_error();
    }
    if (TalTuple_CheckExact(v)) {
        return Tal_NewRef(v);
    }
    if (TalList_CheckExact(v)) {
        return TalList_AsTuple(v);
    }
    // The number of items isn't known in advance, so they are gathered in a list that can grow and
    // then converted.
    TalObject *list = TalSequence_List(v);
    if (list == NULL) {
        return NULL;
    }
    TalObject *result = TalList_AsTuple(list);
    Tal_DECREF(list);
    return result;
}

// Builds a new list even when v is already a list, so the caller may change the result without
// touching v.
TalObject *TalSequence_List(TalObject *v) {
    if (v == NULL) {
        return seq_null_error();
    }
    TalObject *it = TalObject_GetIter(v);
    if (it == NULL) {
        return NULL;
    }
    TalObject *list = TalList_New(0);
    if (list == NULL) {
        Tal_DECREF(it);
        return NULL;
    }
    while (true) {
        TalObject *item;
        int r = TalIter_NextItem(it, &item);
        if (r == 0) {
            break;
        }
        // Two failures share this exit. r is above 0 only when an item was fetched and the append
        // failed, and only then is there an item to release.
        if (r < 0 || TalList_Append(list, item) < 0) {
            if (r > 0) {
                Tal_DECREF(item);
            }
            Tal_DECREF(list);
            Tal_DECREF(it);
            return NULL;
        }
        // The list holds its own reference after the append, so the one from the iterator is given
        // up.
        Tal_DECREF(item);
    }
    Tal_DECREF(it);
    return list;
}

// Gives a list or tuple whose items can be read through _TalSequence_Fast_Items. An exact list or
// tuple is returned itself, so later changes to a shared list show in the result.
TalObject *TalSequence_Fast(TalObject *v, const char *m) {
    if (v == NULL) {
        return seq_null_error();
    }
    if (TalList_CheckExact(v) || TalTuple_CheckExact(v)) {
        return Tal_NewRef(v);
    }
    TalObject *it = TalObject_GetIter(v);
    if (it == NULL) {
        // The caller's message m replaces only a TypeError; other errors from __iter__ keep their
        // own text.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Clear();
            TalErr_SetString(TalExc_TypeError, m);
        }
        return NULL;
    }
    TalObject *result = TalSequence_List(it);
    Tal_DECREF(it);
    return result;
}

// o must be a list or a tuple, as from TalSequence_Fast: what isn't a list is read as a tuple
// unchecked. The pointer is into the object's own storage, so it is valid only while o lives and a
// list isn't resized.
TalObject **_TalSequence_Fast_Items(TalObject *o) {
    if (TalList_Check(o)) {
        return ((TalListObject *)o)->ob_item;
    }
    return ((TalTupleObject *)o)->ob_item;
}

Tal_ssize_t TalSequence_Count(TalObject *s, TalObject *o) { return seq_iter_search(s, o, Search::Count); }

Tal_ssize_t TalSequence_Index(TalObject *s, TalObject *o) { return seq_iter_search(s, o, Search::Index); }

int TalSequence_Contains(TalObject *seq, TalObject *ob) {
    if (seq == NULL || ob == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(seq)->tp_as_sequence;
    // A type's own test comes first, as it can be much quicker than comparing items one by one,
    // for example by hashing.
    if (sq != NULL && sq->sq_contains != NULL) {
        int r = sq->sq_contains(seq, ob);
        return r < 0 ? -1 : r;
    }
    // The cast loses nothing, since a Contains search gives only 1, 0 or -1.
    return (int)seq_iter_search(seq, ob, Search::Contains);
}

int TalSequence_In(TalObject *seq, TalObject *ob) { return TalSequence_Contains(seq, ob); }

/* ---- mappings --------------------------------------------------------- */

int TalMapping_Check(TalObject *o) { return o != NULL && seq_has_mapping_subscript(o); }

// The mirror of TalSequence_Size: it takes only mp_length, and an object with just a sequence
// length is told that it isn't a mapping.
Tal_ssize_t TalMapping_Size(TalObject *o) {
    if (o == NULL) {
        return seq_null_error_int();
    }
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    if (mp != NULL && mp->mp_length != NULL) {
        return mp->mp_length(o);
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_length != NULL) {
        return seq_type_error_int("%.200s is not a mapping", o);
    }
    return seq_type_error_int("object of type '%.200s' has no len()", o);
}

Tal_ssize_t TalMapping_Length(TalObject *o) { return TalMapping_Size(o); }

TalObject *TalMapping_GetItemString(TalObject *o, const char *key) {
    if (o == NULL || key == NULL) {
        return seq_null_error();
    }
    TalObject *okey = TalUnicode_FromString(key);
    if (okey == NULL) {
        return NULL;
    }
    TalObject *r = TalObject_GetItem(o, okey);
    Tal_DECREF(okey);
    return r;
}

// Returns 1 with a new reference in *result, 0 when the key is missing and -1 on error. A missing
// key leaves no exception pending, which spares callers the KeyError handling.
int TalMapping_GetOptionalItem(TalObject *obj, TalObject *key, TalObject **result) {
    if (obj == NULL || key == NULL) {
        *result = NULL;
        return seq_null_error_int();
    }
    // For an exact dict the lookup reports a missing key without creating a KeyError.
    if (TalDict_CheckExact(obj)) {
        return TalDict_GetItemRef(obj, key, result);
    }
    *result = TalObject_GetItem(obj, key);
    if (*result != NULL) {
        return 1;
    }
    // Only KeyError means "missing". A sequence that raises IndexError for an index out of range
    // therefore gives -1, not 0.
    if (!TalErr_ExceptionMatches(TalExc_KeyError)) {
        return -1;
    }
    TalErr_Clear();
    return 0;
}

int TalMapping_GetOptionalItemString(TalObject *obj, const char *key, TalObject **result) {
    // Only key is checked here, because obj is checked by TalMapping_GetOptionalItem. *result is
    // set to NULL on these early exits so that callers can release it without a test.
    if (key == NULL) {
        *result = NULL;
        return seq_null_error_int();
    }
    TalObject *okey = TalUnicode_FromString(key);
    if (okey == NULL) {
        *result = NULL;
        return -1;
    }
    int r = TalMapping_GetOptionalItem(obj, okey, result);
    Tal_DECREF(okey);
    return r;
}

int TalMapping_SetItemString(TalObject *o, const char *key, TalObject *value) {
    if (key == NULL) {
        return seq_null_error_int();
    }
    TalObject *okey = TalUnicode_FromString(key);
    if (okey == NULL) {
        return -1;
    }
    // TalObject_SetItem checks o and value for NULL, so the key string is released on that failure
    // too.
    int r = TalObject_SetItem(o, okey, value);
    Tal_DECREF(okey);
    return r;
}

int TalMapping_HasKeyWithError(TalObject *o, TalObject *key) {
    TalObject *value;
    int r = TalMapping_GetOptionalItem(o, key, &value);
    // The lookup returns a reference that isn't wanted here. It is NULL when the key is missing,
    // hence the release that accepts NULL.
    Tal_XDECREF(value);
    return r;
}

int TalMapping_HasKeyStringWithError(TalObject *o, const char *key) {
    TalObject *value;
    int r = TalMapping_GetOptionalItemString(o, key, &value);
    Tal_XDECREF(value);
    return r;
}

// Can't report failure: an error is written out as unraisable and answered with 0, so 0 doesn't
// prove that the key is missing.
int TalMapping_HasKey(TalObject *o, TalObject *key) {
    int r = TalMapping_HasKeyWithError(o, key);
    if (r < 0) {
        TalErr_FormatUnraisable("Exception ignored in TalMapping_HasKey(); consider using "
                                "TalMapping_HasKeyWithError(), TalMapping_GetOptionalItem() or "
                                "TalObject_GetItem()");
        return 0;
    }
    return r;
}

// Has the same limit as TalMapping_HasKey: a failed lookup, or a failure to build the key string,
// also gives 0.
int TalMapping_HasKeyString(TalObject *o, const char *key) {
    int r = TalMapping_HasKeyStringWithError(o, key);
    if (r < 0) {
        TalErr_FormatUnraisable("Exception ignored in TalMapping_HasKeyString(); consider using "
                                "TalMapping_HasKeyStringWithError(), TalMapping_GetOptionalItemString() "
                                "or TalMapping_GetItemString()");
        return 0;
    }
    return r;
}

TalObject *TalMapping_Keys(TalObject *o) { return seq_method_as_list(o, TalDict_Keys, TALFLOAT_KEYS); }

TalObject *TalMapping_Values(TalObject *o) { return seq_method_as_list(o, TalDict_Values, TALFLOAT_VALUES); }

TalObject *TalMapping_Items(TalObject *o) { return seq_method_as_list(o, TalDict_Items, TALFLOAT_ITEMS); }

/* ---- items ------------------------------------------------------------ */

TalObject *TalObject_GetItem(TalObject *o, TalObject *key) {
    if (o == NULL || key == NULL) {
        return seq_null_error();
    }
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    // The mapping slot goes first, since it takes keys of any kind, including slices. Types with
    // both slots don't reach the index conversion below.
    if (mp != NULL && mp->mp_subscript != NULL) {
        return mp->mp_subscript(o, key);
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_item != NULL) {
        if (TalIndex_Check(key)) {
            Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
            // -1 is also a valid index, the last item, so only a pending exception makes it an
            // error.
            if (i == -1 && TalErr_Occurred()) {
                return NULL;
            }
            // The negative index is passed on unadjusted because TalSequence_GetItem adds the
            // length. Adjusting here as well would add it twice.
            return TalSequence_GetItem(o, i);
        }
        return seq_type_error("sequence index must be integer, not '%.200s'", key);
    }
    // Comes after both slots, so a metaclass that defines its own subscript takes precedence over
    // __class_getitem__.
    if (TalType_Check(o)) {
        /* C[key] on a class: its __class_getitem__ */
        TalObject *meth;
        if (_TalFloat_OptionalAttr(o, TALFLOAT_DUNDER_CLASS_GETITEM, &meth) < 0) {
            return NULL;
        }
        // A class can set __class_getitem__ to None to refuse subscripting; that ends in the same
        // TypeError as having none.
        if (meth != NULL && meth != Tal_None) {
            TalObject *result = TalObject_CallOneArg(meth, key);
            Tal_DECREF(meth);
            return result;
        }
        Tal_XDECREF(meth);
        TalErr_Format(TalExc_TypeError, "type '%.200s' is not subscriptable", ((TalTypeObject *)o)->tp_name);
        return NULL;
    }
    return seq_type_error("'%.200s' object is not subscriptable", o);
}

// NULL is refused for value as well, because the slots below would take it as a deletion.
int TalObject_SetItem(TalObject *o, TalObject *key, TalObject *value) {
    if (o == NULL || key == NULL || value == NULL) {
        return seq_null_error_int();
    }
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    if (mp != NULL && mp->mp_ass_subscript != NULL) {
        return mp->mp_ass_subscript(o, key, value);
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_ass_item != NULL) {
        if (TalIndex_Check(key)) {
            Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
            if (i == -1 && TalErr_Occurred()) {
                return -1;
            }
            // TalSequence_SetItem resolves a negative index: -1 on a sequence of length 4 stores
            // at 3.
            return TalSequence_SetItem(o, i, value);
        }
        return seq_type_error_int("sequence index must be integer, not '%.200s'", key);
    }
    return seq_type_error_int("'%.200s' object does not support item assignment", o);
}

int TalObject_DelItem(TalObject *o, TalObject *key) {
    if (o == NULL || key == NULL) {
        return seq_null_error_int();
    }
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    if (mp != NULL && mp->mp_ass_subscript != NULL) {
        // The NULL value asks the slot to delete the key.
        return mp->mp_ass_subscript(o, key, NULL);
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_ass_item != NULL) {
        if (TalIndex_Check(key)) {
            Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
            if (i == -1 && TalErr_Occurred()) {
                return -1;
            }
            return TalSequence_DelItem(o, i);
        }
        return seq_type_error_int("sequence index must be integer, not '%.200s'", key);
    }
    return seq_type_error_int("'%.200s' object doesn't support item deletion", o);
}

int TalObject_DelItemString(TalObject *o, const char *key) {
    if (o == NULL || key == NULL) {
        return seq_null_error_int();
    }
    TalObject *okey = TalUnicode_FromString(key);
    if (okey == NULL) {
        return -1;
    }
    int r = TalObject_DelItem(o, okey);
    Tal_DECREF(okey);
    return r;
}

/* ---- sizes ------------------------------------------------------------ */

Tal_ssize_t TalObject_Size(TalObject *o) {
    if (o == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    if (sq != NULL && sq->sq_length != NULL) {
        return sq->sq_length(o);
    }
    // TalMapping_Size covers the mapping length and also raises the error for objects with no
    // length at all.
    return TalMapping_Size(o);
}

Tal_ssize_t TalObject_Length(TalObject *o) { return TalObject_Size(o); }

// Gives an estimate, for example to size a buffer: the true length if there is one, else
// __length_hint__, else default_value. The number isn't a promise of how many items will follow.
Tal_ssize_t TalObject_LengthHint(TalObject *o, Tal_ssize_t default_value) {
    if (o == NULL) {
        return seq_null_error_int();
    }
    TalSequenceMethods *sq = Tal_TYPE(o)->tp_as_sequence;
    TalMappingMethods *mp = Tal_TYPE(o)->tp_as_mapping;
    if ((sq != NULL && sq->sq_length != NULL) || (mp != NULL && mp->mp_length != NULL)) {
        Tal_ssize_t n = TalObject_Length(o);
        if (n >= 0) {
            return n;
        }
        // A TypeError from the length slot is treated as "no length" and the hint is tried next;
        // other exceptions are real failures.
        if (!TalErr_ExceptionMatches(TalExc_TypeError)) {
            return -1;
        }
        TalErr_Clear();
    }
    TalObject *hint = _TalFloat_LookupSpecial(o, TALFLOAT_DUNDER_LENGTH_HINT);
    if (hint == NULL) {
        // Having no hint method is normal and gives the default; only a failed lookup is an error.
        return TalErr_Occurred() ? -1 : default_value;
    }
    TalObject *result = TalObject_CallNoArgs(hint);
    Tal_DECREF(hint);
    if (result == NULL) {
        // A hint that raises TypeError counts as not available, just like one that returns
        // NotImplemented.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Clear();
            return default_value;
        }
        return -1;
    }
    if (result == Tal_NotImplemented) {
        Tal_DECREF(result);
        return default_value;
    }
    if (!TalLong_Check(result)) {
        TalErr_Format(TalExc_TypeError, "__length_hint__ must be an integer, not %.100s",
                      Tal_TYPE(result)->tp_name);
        Tal_DECREF(result);
        return -1;
    }
    Tal_ssize_t n = TalLong_AsSsize_t(result);
    Tal_DECREF(result);
    // A hint of -1 without an exception isn't a conversion error; it falls to the range check
    // below and raises ValueError.
    if (n == -1 && TalErr_Occurred()) {
        return -1;
    }
    if (n < 0) {
        TalErr_SetString(TalExc_ValueError, "__length_hint__() should return >= 0");
        return -1;
    }
    return n;
}

/* ---- format ----------------------------------------------------------- */

TalObject *TalObject_Format(TalObject *obj, TalObject *format_spec) {
    if (obj == NULL) {
        return seq_null_error();
    }
    // A wrong spec type is a SystemError, not a TypeError, as it is the calling C code that passed
    // it.
    if (format_spec != NULL && !TalUnicode_Check(format_spec)) {
        TalErr_Format(TalExc_SystemError, "Format specifier must be a string, not %.200s",
                      Tal_TYPE(format_spec)->tp_name);
        return NULL;
    }
    // A NULL spec and an empty string mean the same from here on.
    bool empty = format_spec == NULL || TalUnicode_GET_LENGTH(format_spec) == 0;
    if (empty) {
        /* the common cases that need no call */
        if (TalUnicode_CheckExact(obj)) {
            return Tal_NewRef(obj);
        }
        // Only exact types take these shortcuts, since a subclass may define its own __format__ or
        // __str__.
        if (TalLong_CheckExact(obj)) {
            return TalObject_Str(obj);
        }
    }
    TalObject *empty_spec = NULL;
    // __format__ takes a string argument, so a missing spec becomes an empty string. empty_spec
    // stays NULL when the caller supplied one, and the releases below then do nothing.
    if (format_spec == NULL) {
        empty_spec = TalUnicode_FromString("");
        if (empty_spec == NULL) {
            return NULL;
        }
        format_spec = empty_spec;
    }
    TalObject *meth = _TalFloat_LookupSpecial(obj, TALFLOAT_DUNDER_FORMAT);
    if (meth == NULL) {
        // A failed lookup keeps its own exception; the TypeError is only for a method that isn't
        // there.
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_TypeError, "Type %.100s doesn't define __format__", Tal_TYPE(obj)->tp_name);
        }
        Tal_XDECREF(empty_spec);
        return NULL;
    }
    TalObject *result = TalObject_CallOneArg(meth, format_spec);
    Tal_DECREF(meth);
    Tal_XDECREF(empty_spec);
    // A str subclass is accepted as a result. For another type the message needs the type name, so
    // result is released afterwards.
    if (result != NULL && !TalUnicode_Check(result)) {
        TalErr_Format(TalExc_TypeError, "__format__ must return a str, not %.200s", Tal_TYPE(result)->tp_name);
        Tal_DECREF(result);
        return NULL;
    }
    return result;
}
