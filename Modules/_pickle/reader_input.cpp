/* _pickle: the unpickler's input, value stack, mark stack and memo array.

   Input comes from one memory chunk (loads: the data's buffer, nothing
   beyond it) or from a file, through peek (131072 bytes at a time, with
   the file position put right lazily by one read call), read, readinto
   and readline, so that a load never consumes bytes after the pickle's
   END. The value stack is the Pdata type; the memo is a plain array of
   object slots indexed by memo number. Part of the _pickle module
   (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cstring>

namespace {

// Supplies the storage an unpickler works on: a value stack with marks, a memo of numbered slots,
// and one input chunk that is refilled when it runs short. Pushing a mark raises the stack's floor
// so that pops cannot cross it, and popping the mark puts the previous floor back. Readers serve
// bytes from the chunk first; a null read_method means memory input, where running short is an
// error, while file input goes on to the stream's methods. File reads depend on read_pos and
// prefetch_pos: consumed bytes that were only peeked must be skipped in the file before any other
// stream call.
constexpr Tal_ssize_t kMaxSlots = (Tal_ssize_t{1} << 60) - 1;

void pdata_dealloc(TalObject *self) {
    PdataObject *s = reinterpret_cast<PdataObject *>(self);
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    for (Tal_ssize_t i = Tal_SIZE(s); --i >= 0;) {
        Tal_DECREF(s->items[i]);
    }
    TalMem_Free(s->items);
    type->tp_free(self);
    // Instances of a heap type own a reference to it. It is dropped last, because the type's
    // tp_free is still needed to release the object's memory.
    Tal_DECREF(type);
}

int pdata_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

TalType_Slot pdata_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(pdata_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(pdata_traverse)},
    {0, nullptr},
};

}  // namespace

TalType_Spec pdata_spec = {
    "_pickle.Pdata", sizeof(PdataObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    pdata_slots,
};

/* ---- value stack ------------------------------------------------------ */

TalObject *pdata_new(PickleState *st) {
    TalTypeObject *type = reinterpret_cast<TalTypeObject *>(st->Pdata_Type);
    PdataObject *s = TalObject_GC_New(PdataObject, type);
    if (s == nullptr) {
        return nullptr;
    }
    // GC_New leaves these fields uninitialised, so they are set before anything can fail. With
    // size 0 and a null items pointer, the decref below runs pdata_dealloc without touching any
    // slot.
    Tal_SET_SIZE(s, 0);
    s->has_mark = 0;
    s->floor = 0;
    s->capacity = 8;
    s->items = static_cast<TalObject **>(TalMem_Malloc(8 * sizeof(TalObject *)));
    TalObject_GC_Track(s);
    if (s->items == nullptr) {
        Tal_DECREF(s);
        return TalErr_NoMemory();
    }
    return reinterpret_cast<TalObject *>(s);
}

// Sets the error and returns -1. The message depends on has_mark: with a mark in place the pop ran
// into the mark's floor, without one the stack is simply empty. Callers that return pointers
// ignore the result and return null.
int pdata_underflow(PickleState *st, PdataObject *s) {
    TalErr_SetString(st->UnpicklingError, s->has_mark ? "unexpected MARK found" : "unpickling stack underflow");
    return -1;
}

// Takes over the caller's reference to obj even on failure, so the caller must not release it in
// either case.
int pdata_push(PickleState *, PdataObject *s, TalObject *obj) {
    Tal_ssize_t size = Tal_SIZE(s);
    if (size == s->capacity) {
        // Grows by an eighth plus 6, so that small stacks also gain room: capacity 8 becomes 8 + 1
        // + 6 = 15, then 15 + 1 + 6 = 22. The limit is tested by subtraction so that the test
        // itself cannot overflow.
        Tal_ssize_t growth = (size >> 3) + 6;
        if (size > kMaxSlots - growth) {
            Tal_DECREF(obj);
            TalErr_NoMemory();
            return -1;
        }
        Tal_ssize_t capacity = size + growth;
        TalObject **items = static_cast<TalObject **>(
            TalMem_Realloc(s->items, static_cast<size_t>(capacity) * sizeof(TalObject *)));
        if (items == nullptr) {
            Tal_DECREF(obj);
            TalErr_NoMemory();
            return -1;
        }
        s->items = items;
        s->capacity = capacity;
    }
    s->items[size] = obj;
    Tal_SET_SIZE(s, size + 1);
    return 0;
}

TalObject *pdata_pop(PickleState *st, PdataObject *s) {
    // The floor is the size at the newest mark, or 0 without marks, so values below a mark stay
    // out of reach until that mark is popped.
    if (Tal_SIZE(s) <= s->floor) {
        pdata_underflow(st, s);
        return nullptr;
    }
    Tal_SET_SIZE(s, Tal_SIZE(s) - 1);
    // The stack's reference passes to the caller. The stale pointer left in the slot lies beyond
    // the size and is overwritten by a later push.
    return s->items[Tal_SIZE(s)];
}

// Moves the items from start to the top into a new tuple in stack order, without changing their
// reference counts. start is normally the result of up_pop_mark; when it equals the size, the
// tuple is empty.
TalObject *pdata_pop_tuple(PickleState *st, PdataObject *s, Tal_ssize_t start) {
    if (start < s->floor) {
        pdata_underflow(st, s);
        return nullptr;
    }
    Tal_ssize_t n = Tal_SIZE(s) - start;
    TalObject *tuple = _TalTuple_FromArraySteal(s->items + start, n);
    if (tuple == nullptr) {
        return nullptr;
    }
    // The tuple now owns these references, so the stack only shrinks; releasing the slots here
    // would drop them twice.
    Tal_SET_SIZE(s, start);
    return tuple;
}

TalObject *pdata_pop_list(PickleState *st, PdataObject *s, Tal_ssize_t start) {
    if (start < s->floor) {
        pdata_underflow(st, s);
        return nullptr;
    }
    Tal_ssize_t n = Tal_SIZE(s) - start;
    TalObject *list = _TalList_FromArraySteal(s->items + start, n);
    if (list == nullptr) {
        return nullptr;
    }
    Tal_SET_SIZE(s, start);
    return list;
}

// Releases items from the top down until the size is to; a value at or above the current size
// changes nothing. Unlike the pops, it does not look at the floor.
void pdata_clear(PdataObject *s, Tal_ssize_t to) {
    Tal_ssize_t i = Tal_SIZE(s);
    if (to >= i) {
        return;
    }
    while (--i >= to) {
        // Tal_CLEAR empties the slot before the decref, so code run by an object's destructor does
        // not find a dangling pointer there.
        Tal_CLEAR(s->items[i]);
    }
    Tal_SET_SIZE(s, to);
}

/* ---- marks ------------------------------------------------------------ */

int up_push_mark(UnpicklerObject *u) {
    if (u->mark_count >= u->marks_size) {
        // Room for marks goes 0, 20, 60, 140. The new array is kept in a local until realloc
        // succeeds, so a failure leaves the old marks usable.
        Tal_ssize_t size = u->mark_count * 2 + 20;
        if (size > kMaxSlots) {
            TalErr_NoMemory();
            return -1;
        }
        Tal_ssize_t *marks =
            static_cast<Tal_ssize_t *>(TalMem_Realloc(u->marks, static_cast<size_t>(size) * sizeof(Tal_ssize_t)));
        if (marks == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        u->marks = marks;
        u->marks_size = size;
    }
    u->stack->has_mark = 1;
    // From here on pops stop at the current size. The same number is stored as the mark, so it
    // also tells where the marked slice begins.
    u->stack->floor = Tal_SIZE(u->stack);
    u->marks[u->mark_count++] = Tal_SIZE(u->stack);
    return 0;
}

// Returns the stack index where the newest marked slice starts, or -1 with an error set. With
// marks 2 and 5 it returns 5 and the floor falls back to 2; the next call returns 2, sets the
// floor to 0 and clears has_mark.
Tal_ssize_t up_pop_mark(PickleState *st, UnpicklerObject *u) {
    if (u->mark_count < 1) {
        TalErr_SetString(st->UnpicklingError, "could not find MARK");
        return -1;
    }
    Tal_ssize_t mark = u->marks[--u->mark_count];
    u->stack->has_mark = u->mark_count != 0;
    u->stack->floor = u->mark_count > 0 ? u->marks[u->mark_count - 1] : 0;
    return mark;
}

/* ---- memo ------------------------------------------------------------- */

TalObject **up_memo_new_array(size_t size) {
    if (size > static_cast<size_t>(kMaxSlots)) {
        TalErr_NoMemory();
        return nullptr;
    }
    // Slots start out null, which means unfilled. A request for no slots still allocates one, so
    // that a null result can only mean failure.
    TalObject **array = static_cast<TalObject **>(TalMem_Calloc(size == 0 ? 1 : size, sizeof(TalObject *)));
    if (array == nullptr) {
        TalErr_NoMemory();
    }
    return array;
}

int up_memo_store(UnpicklerObject *u, size_t index, TalObject *obj) {
    if (index >= u->memo_size || u->memo_array == nullptr) {
        /* Twice the index, and never less than the index needs: an emptied
           memo has no slots at all. */
        size_t size = index * 2 > index ? index * 2 : index + 1;
        // Doubling a huge index can wrap, and so can index + 1: the largest size_t value gives
        // size 0, which passes the first test. The test on index itself catches that case.
        if (size > static_cast<size_t>(kMaxSlots) || index >= static_cast<size_t>(kMaxSlots)) {
            TalErr_NoMemory();
            return -1;
        }
        TalObject **array = static_cast<TalObject **>(TalMem_Realloc(u->memo_array, size * sizeof(TalObject *)));
        if (array == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        size_t old_size = u->memo_array == nullptr ? 0 : u->memo_size;
        // realloc does not clear the added slots, and a null slot is how the store and fetch
        // functions recognise an unfilled entry.
        for (size_t i = old_size; i < size; i++) {
            array[i] = nullptr;
        }
        u->memo_array = array;
        u->memo_size = size;
    }
    TalObject *old = u->memo_array[index];
    // The memo takes its own reference, and the new object is in place before the old one is
    // released, since that decref can run arbitrary code.
    u->memo_array[index] = Tal_NewRef(obj);
    if (old != nullptr) {
        Tal_DECREF(old);
    } else {
        u->memo_count++;
    }
    return 0;
}

// Returns a borrowed reference, or null without setting an exception when the index is out of
// range or its slot was never filled; reporting that is up to the caller.
TalObject *up_memo_fetch(UnpicklerObject *u, size_t index) {
    if (u->memo_array == nullptr || index >= u->memo_size) {
        return nullptr;
    }
    return u->memo_array[index];
}

void up_memo_release_all(UnpicklerObject *u) {
    TalObject **array = u->memo_array;
    size_t size = u->memo_size;
    // The array is detached before its objects are released, so a destructor that reaches this
    // unpickler sees an empty memo and not slots being freed. A later up_memo_store allocates a
    // new array.
    u->memo_array = nullptr;
    u->memo_size = 0;
    if (array == nullptr) {
        return;
    }
    for (size_t i = size; i-- > 0;) {
        Tal_XDECREF(array[i]);
    }
    TalMem_Free(array);
}

/* ---- input ------------------------------------------------------------ */

namespace {

int up_truncated(PickleState *st) {
    TalErr_SetString(st->UnpicklingError, "pickle data was truncated");
    return -1;
}

void up_release_input(UnpicklerObject *u) {
    if (u->input_view.obj != nullptr) {
        TalBuffer_Release(&u->input_view);
    }
    // A zeroed view has a null obj, which makes a repeated call harmless. input_data points into
    // the view's buffer and must go with it.
    memset(&u->input_view, 0, sizeof(u->input_view));
    u->input_data = nullptr;
    u->input_len = 0;
}

/* Bytes now in the chunk, or -1. */
Tal_ssize_t up_refill_from_file(PickleState *st, UnpicklerObject *u, Tal_ssize_t n) {
    (void)st;
    // Peeking does not advance the file. Without this step the next call would deliver bytes that
    // were already consumed from the chunk.
    if (up_skip_consumed(u) < 0) {
        return -1;
    }
    TalObject *data;
    // A request of -1 means one line, fetched with readline.
    if (n == -1) {
        data = TalObject_CallNoArgs(u->readline_method);
    } else {
        // Requests of at least kPicklePrefetch bytes go straight to read, as a peek of that size
        // would gain nothing.
        if (u->peek_method != nullptr && n < kPicklePrefetch) {
            TalObject *amount = TalLong_FromSsize_t(kPicklePrefetch);
            TalObject *peeked = amount != nullptr ? TalObject_CallOneArg(u->peek_method, amount) : nullptr;
            Tal_XDECREF(amount);
            if (peeked == nullptr) {
                if (!TalErr_ExceptionMatches(TalExc_NotImplementedError)) {
                    return -1;
                }
                TalErr_Clear();
                // A stream may have a peek method that is not implemented. Dropping it makes this
                // and later refills use read.
                Tal_CLEAR(u->peek_method);
            } else {
                Tal_ssize_t len = up_set_input(u, peeked);
                Tal_DECREF(peeked);
                if (len < 0) {
                    return -1;
                }
                // up_set_input assumes the file stands at the end of the chunk, but after a peek
                // it still stands at the start. If the peek gave fewer than n bytes, the read
                // below starts at that same place and its result replaces the chunk.
                u->prefetch_pos = 0;
                if (len >= n) {
                    return n;
                }
            }
        }
        TalObject *amount = TalLong_FromSsize_t(n);
        data = amount != nullptr ? TalObject_CallOneArg(u->read_method, amount) : nullptr;
        Tal_XDECREF(amount);
    }
    if (data == nullptr) {
        return -1;
    }
    Tal_ssize_t len = up_set_input(u, data);
    Tal_DECREF(data);
    return len;
}

}  // namespace

// Replaces the chunk with data's buffer and returns its length, or -1. The view keeps the buffer
// alive, so the caller may drop its own reference to data. Pointers into the previous chunk become
// invalid.
Tal_ssize_t up_set_input(UnpicklerObject *u, TalObject *data) {
    up_release_input(u);
    if (TalObject_GetBuffer(data, &u->input_view, TalBUF_CONTIG_RO) < 0) {
        memset(&u->input_view, 0, sizeof(u->input_view));
        return -1;
    }
    u->input_data = static_cast<const char *>(u->input_view.buf);
    u->input_len = u->input_view.len;
    u->read_pos = 0;
    u->prefetch_pos = u->input_len;
    return u->input_len;
}

// Moves the file past bytes used from a peeked chunk. If 40 bytes of it are used, read_pos is 40
// and prefetch_pos 0, so read(40) is called and prefetch_pos becomes 40; after 10 more bytes the
// next call reads just 10. The chunk itself stays usable.
int up_skip_consumed(UnpicklerObject *u) {
    Tal_ssize_t n = u->read_pos - u->prefetch_pos;
    if (n <= 0) {
        return 0;
    }
    TalObject *amount = TalLong_FromSsize_t(n);
    TalObject *result = amount != nullptr ? TalObject_CallOneArg(u->read_method, amount) : nullptr;
    Tal_XDECREF(amount);
    if (result == nullptr) {
        return -1;
    }
    Tal_DECREF(result);
    u->prefetch_pos = u->read_pos;
    return 0;
}

int up_check_available(PickleState *st, UnpicklerObject *u, uint64_t n) {
    // Lets a caller reject an oversized length before allocating for it. A file's remaining length
    // is unknown, so there the check passes and the later read reports truncation.
    if (u->read_method == nullptr && n > static_cast<uint64_t>(u->input_len - u->read_pos)) {
        return up_truncated(st);
    }
    return 0;
}

// Returns a pointer to n bytes inside the chunk, without copying; it is valid only until the chunk
// is replaced. Unused bytes of a peeked chunk are not lost on a refill, because the file has only
// been advanced to read_pos.
const char *up_read_exact(PickleState *st, UnpicklerObject *u, Tal_ssize_t n) {
    if (u->input_len - u->read_pos >= n) {
        const char *data = u->input_data + u->read_pos;
        u->read_pos += n;
        return data;
    }
    if (u->read_pos > TAL_SSIZE_T_MAX - n) {
        TalErr_SetString(st->UnpicklingError, "read would overflow (invalid bytecode)");
        return nullptr;
    }
    if (u->read_method == nullptr) {
        up_truncated(st);
        return nullptr;
    }
    Tal_ssize_t got = up_refill_from_file(st, u, n);
    if (got < 0) {
        return nullptr;
    }
    if (got < n) {
        up_truncated(st);
        return nullptr;
    }
    // The refilled chunk begins with the requested bytes, so the position restarts from 0.
    // Anything beyond n stays for later reads.
    u->read_pos = n;
    return u->input_data;
}

namespace {

// Copies a line into the reused line_buf and adds a terminating zero, which the input itself does
// not have. The copy survives a chunk refill but not the next line read. The returned length does
// not count the zero.
Tal_ssize_t up_copy_line(UnpicklerObject *u, const char *start, Tal_ssize_t len, char **line) {
    char *buf = static_cast<char *>(TalMem_Realloc(u->line_buf, static_cast<size_t>(len) + 1));
    if (buf == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    u->line_buf = buf;
    memcpy(buf, start, static_cast<size_t>(len));
    buf[len] = '\0';
    *line = buf;
    return len;
}

}  // namespace

// Returns the length including the newline. A line that ends without one counts as truncated.
Tal_ssize_t up_read_line(PickleState *st, UnpicklerObject *u, char **line) {
    const char *start = u->input_data + u->read_pos;
    Tal_ssize_t avail = u->input_len - u->read_pos;
    const void *nl = avail > 0 ? memchr(start, '\n', static_cast<size_t>(avail)) : nullptr;
    if (nl != nullptr) {
        Tal_ssize_t len = static_cast<const char *>(nl) - start + 1;
        u->read_pos += len;
        return up_copy_line(u, start, len, line);
    }
    if (u->read_method == nullptr) {
        return up_truncated(st);
    }
    // If the chunk holds only the beginning of the line, the file is first moved to read_pos, so
    // readline returns the line from its start and no joining is needed.
    Tal_ssize_t got = up_refill_from_file(st, u, -1);
    if (got < 0) {
        return -1;
    }
    if (got == 0 || u->input_data[got - 1] != '\n') {
        return up_truncated(st);
    }
    u->read_pos = got;
    return up_copy_line(u, u->input_data, got, line);
}

// Fills dest with exactly n bytes: first what the chunk still holds, then the rest directly from
// the file. For n = 100 with 30 bytes left, 30 are copied and 70 are requested, which spares large
// data a detour through the chunk.
Tal_ssize_t up_read_into(PickleState *st, UnpicklerObject *u, char *dest, Tal_ssize_t n) {
    Tal_ssize_t avail = u->input_len - u->read_pos;
    Tal_ssize_t take = avail < n ? avail : n;
    if (take > 0) {
        memcpy(dest, u->input_data + u->read_pos, static_cast<size_t>(take));
        u->read_pos += take;
    }
    if (take == n) {
        return n;
    }
    if (u->read_method == nullptr) {
        return up_truncated(st);
    }
    // The chunk is used up at this point, so this puts the file just behind it and the rest
    // continues without a gap or repeat.
    if (up_skip_consumed(u) < 0) {
        return -1;
    }
    Tal_ssize_t rest = n - take;
    if (u->readinto_method != nullptr) {
        TalObject *view = TalMemoryView_FromMemory(dest + take, rest, TalBUF_WRITE);
        if (view == nullptr) {
            return -1;
        }
        TalObject *result = TalObject_CallOneArg(u->readinto_method, view);
        Tal_DECREF(view);
        if (result == nullptr) {
            return -1;
        }
        Tal_ssize_t got = TalNumber_AsSsize_t(result, TalExc_ValueError);
        Tal_DECREF(result);
        // -1 can come from a failed conversion, which has set its own error, or from the method
        // itself, which has not.
        if (got < 0) {
            if (!TalErr_Occurred()) {
                TalErr_SetString(TalExc_ValueError, "readinto() returned negative size");
            }
            return -1;
        }
        if (got < rest) {
            return up_truncated(st);
        }
        return n;
    }
    TalObject *amount = TalLong_FromSsize_t(rest);
    TalObject *data = amount != nullptr ? TalObject_CallOneArg(u->read_method, amount) : nullptr;
    Tal_XDECREF(amount);
    if (data == nullptr) {
        return -1;
    }
    if (!TalBytes_Check(data)) {
        TalErr_Format(TalExc_ValueError, "read() returned non-bytes object (%R)", Tal_TYPE(data));
        Tal_DECREF(data);
        return -1;
    }
    Tal_ssize_t got = TalBytes_GET_SIZE(data);
    if (got < rest) {
        Tal_DECREF(data);
        return up_truncated(st);
    }
    memcpy(dest + take, TalBytes_AS_STRING(data), static_cast<size_t>(rest));
    Tal_DECREF(data);
    return n;
}

// Looks up the stream's methods; peek and readinto may be missing, which leaves their fields null.
// The fields are overwritten without releasing old values, so they must be empty on entry.
int up_set_input_stream(UnpicklerObject *u, TalObject *file) {
    if (TalObject_GetOptionalAttrString(file, "peek", &u->peek_method) < 0 ||
        TalObject_GetOptionalAttrString(file, "readinto", &u->readinto_method) < 0 ||
        TalObject_GetOptionalAttrString(file, "read", &u->read_method) < 0 ||
        TalObject_GetOptionalAttrString(file, "readline", &u->readline_method) < 0) {
        goto fail;
    }
    if (u->read_method == nullptr || u->readline_method == nullptr) {
        TalErr_SetString(TalExc_TypeError, "file must have 'read' and 'readline' attributes");
        goto fail;
    }
    return 0;
fail:
    // All four are cleared together, since a leftover read_method would make the readers treat the
    // unpickler as file based.
    Tal_CLEAR(u->peek_method);
    Tal_CLEAR(u->readinto_method);
    Tal_CLEAR(u->read_method);
    Tal_CLEAR(u->readline_method);
    return -1;
}

int up_set_text_option(char **field, const char *value) {
    size_t len = strlen(value);
    // The copy is complete before the old string is freed, so a failure keeps the old value and
    // value may even point to the current field.
    char *copy = static_cast<char *>(TalMem_Malloc(len + 1));
    if (copy == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    memcpy(copy, value, len + 1);
    TalMem_Free(*field);
    *field = copy;
    return 0;
}

UnpicklerObject *up_unpickler_new(PickleState *st) {
    TalTypeObject *type = reinterpret_cast<TalTypeObject *>(st->Unpickler_Type);
    UnpicklerObject *u = reinterpret_cast<UnpicklerObject *>(type->tp_alloc(type, 0));
    if (u == nullptr) {
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so an object abandoned halfway has null fields. A failed
    // stack also leaves memo_array null, which lets one test cover both failures.
    u->stack = reinterpret_cast<PdataObject *>(pdata_new(st));
    u->memo_array = u->stack != nullptr ? up_memo_new_array(32) : nullptr;
    if (u->memo_array == nullptr) {
        Tal_DECREF(u);
        return nullptr;
    }
    // Must match the number of slots allocated above, as it bounds all memo access. No input is
    // attached yet.
    u->memo_size = 32;
    return u;
}
