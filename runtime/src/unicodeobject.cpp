/* The str object: storage, creation, character access, conversion to
   UTF-8, UCS-4 and wide characters, interning, comparison, hashing and the
   str type itself.

   A str is one block: the 56-byte head, then length + 1 characters of one
   kind (1, 2 or 4 bytes), the last one zero. The kind is always the
   narrowest that holds the text, and the ASCII flag says that every
   character is below 128; equality and hashing rely on that. The UTF-8 form
   is made on first request and cached (an ASCII str is its own UTF-8 form).
   The empty str and the 256 one-character Latin-1 strs are static, immortal
   objects. Interned strs live in an open-addressing table of borrowed
   pointers: a mortal interned str leaves the table when it dies.

   The methods of the type are in unicode_methods.cpp, formatting in
   unicode_format.cpp, the codecs in unicode_codecs.cpp and the text writer
   in unicode_writer.cpp. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace {

/* ---- static singletons ---------------------------------------------- */

struct StaticStr {
    // The head has to come first, with the characters directly behind it: a StaticStr is handed
    // out as a plain str, and the code looks for the text of a str at the address just past its
    // head.
    TalUnicodeObject head;
    Tal_UCS1 data[8]; /* character, zero, then the UTF-8 form of non-ASCII ones */
};

StaticStr unicode_empty_storage = {
    {TalObject_HEAD_INIT(&TalUnicode_Type), 0, 0, {SSTATE_NOT_INTERNED, 1, 1, 1, 1}, 0, nullptr}, {0}};
StaticStr unicode_latin1_storage[256];
// Set once and never cleared. The accessors below test it through unicode_init_singletons(), so
// the singletons can be used before _TalUnicode_InitTypes() has run.
bool unicode_singletons_ready = false;

void unicode_init_singletons() {
    if (unicode_singletons_ready) return;
    // A second run would reset the cached hashes and the interned state of strs that are already
    // in the intern table, so the fill happens once only.
    unicode_singletons_ready = true;
    // The single zero byte of the empty str is both its terminator and its whole UTF-8 form.
    unicode_empty_storage.head.utf8 = (char *)unicode_empty_storage.data;
    for (int ch = 0; ch < 256; ch++) {
        StaticStr &s = unicode_latin1_storage[ch];
        s.head.ob_base.ob_refcnt_full = _Tal_STATIC_IMMORTAL_REFCNT;
        s.head.ob_base.ob_type = &TalUnicode_Type;
        s.head.length = 1;
        // -1 stands for a hash not computed yet; _TalUnicode_Hash() fills it in on first use.
        s.head.hash = -1;
        s.head.state.interned = SSTATE_NOT_INTERNED; /* entered in the table at start-up */
        s.head.state.kind = TalUnicode_1BYTE_KIND;
        s.head.state.compact = 1;
        s.head.state.ascii = ch < 128;
        s.head.state.statically_allocated = 1;
        s.data[0] = (Tal_UCS1)ch;
        s.data[1] = 0;
        if (ch < 128) {
            s.head.utf8 = (char *)s.data;
            s.head.utf8_length = 1;
        } else {
            // A character from 128 to 255 takes two bytes in UTF-8. For 0xE9 these are 0xC0 | 3 =
            // 0xC3 and 0x80 | 0x29 = 0xA9, so data holds E9 00 C3 A9 00 and five of its eight
            // bytes are used.
            s.data[2] = (Tal_UCS1)(0xC0 | (ch >> 6));
            s.data[3] = (Tal_UCS1)(0x80 | (ch & 0x3F));
            s.data[4] = 0;
            // This pointer leads into the object itself and not to a block from TalMem_Malloc, so
            // it must not reach TalMem_Free. unicode_dealloc() keeps to that by returning early
            // for static strs.
            s.head.utf8 = (char *)s.data + 2;
            s.head.utf8_length = 2;
        }
    }
}

// Returns the shared object without counting a reference. Callers pass it on as if they owned it,
// which works because the object is immortal.
inline TalObject *unicode_empty() {
    unicode_init_singletons();
    return (TalObject *)&unicode_empty_storage.head;
}

inline TalObject *unicode_latin1(Tal_UCS1 ch) {
    unicode_init_singletons();
    return (TalObject *)&unicode_latin1_storage[ch].head;
}

inline TalUnicodeObject *U(TalObject *op) { return (TalUnicodeObject *)op; }

/* A str may be changed in place only while nobody else can see it. */
bool unicode_modifiable(TalObject *u) {
    // Each test rules out another way of being seen: a second holder, a subclass, the intern
    // table, the shared singletons, and a cached hash. The hash matters because a change of the
    // text would leave it stale, and the str may already sit in a table under it.
    return Tal_REFCNT(u) == 1 && TalUnicode_CheckExact(u) && U(u)->state.interned == SSTATE_NOT_INTERNED &&
           !U(u)->state.statically_allocated && U(u)->hash == -1;
}

// Returns 0 when the str may be written to, or -1 with SystemError set. The public writing
// functions call it before they touch a character.
int unicode_check_modifiable(TalObject *u) {
    if (!unicode_modifiable(u)) {
        TalErr_SetString(TalExc_SystemError, "Cannot modify a string currently used");
        return -1;
    }
    return 0;
}

// The narrowest kind that holds maxchar: 0xFF still fits 1 byte, 0x100 needs 2 and 0x10000 needs
// 4. The thresholds have to agree with those in TalUnicode_New().
int unicode_kind_for(Tal_UCS4 maxchar) {
    return maxchar < 256       ? TalUnicode_1BYTE_KIND
           : maxchar < 0x10000 ? TalUnicode_2BYTE_KIND
                               : TalUnicode_4BYTE_KIND;
}

const char *unicode_kind_name(TalObject *u) {
    // ASCII is asked first because an ASCII str also has the 1-byte kind and would otherwise be
    // named latin1.
    if (TalUnicode_IS_ASCII(u)) return "ascii";
    switch (TalUnicode_KIND(u)) {
    case TalUnicode_1BYTE_KIND:
        return "latin1";
    case TalUnicode_2BYTE_KIND:
        return "UCS2";
    default:
        return "UCS4";
    }
}

void unicode_free_utf8(TalUnicodeObject *u) {
    // The UTF-8 form of an ASCII str is its own text right after the head, so it is part of the
    // block and not freed. The pointer is cleared in both cases; a caller that keeps an ASCII str
    // alive has to set it again.
    if (u->utf8 != nullptr && u->utf8 != (char *)(u + 1)) TalMem_Free(u->utf8);
    u->utf8 = nullptr;
    u->utf8_length = 0;
}

/* ---- copying between kinds ------------------------------------------ */

template <typename From, typename To> void unicode_convert(const From *src, Tal_ssize_t n, To *dst) {
    // The cast drops high bits when the target is narrower, without any check. Callers narrow only
    // after they have found that every character fits.
    for (Tal_ssize_t i = 0; i < n; i++) dst[i] = (To)src[i];
}

// Copies n characters and converts them when the kinds differ. Both pointers already point at the
// first character to use, and the two ranges must not overlap, since equal kinds go through
// memcpy.
void unicode_copy_kind(int to_kind, void *to, int from_kind, const void *from, Tal_ssize_t n) {
    if (to_kind == from_kind) {
        memcpy(to, from, (size_t)n * (size_t)to_kind);
        return;
    }
    // Multiplying by 8 gives each pair of kinds a number of its own: 1 to 2 is 10, 4 to 1 is 33.
    // Equal kinds have been dealt with above, so six pairs remain.
    switch (from_kind * 8 + to_kind) {
    case 1 * 8 + 2:
        unicode_convert((const Tal_UCS1 *)from, n, (Tal_UCS2 *)to);
        break;
    case 1 * 8 + 4:
        unicode_convert((const Tal_UCS1 *)from, n, (Tal_UCS4 *)to);
        break;
    case 2 * 8 + 1:
        unicode_convert((const Tal_UCS2 *)from, n, (Tal_UCS1 *)to);
        break;
    case 2 * 8 + 4:
        unicode_convert((const Tal_UCS2 *)from, n, (Tal_UCS4 *)to);
        break;
    case 4 * 8 + 1:
        unicode_convert((const Tal_UCS4 *)from, n, (Tal_UCS1 *)to);
        break;
    case 4 * 8 + 2:
        unicode_convert((const Tal_UCS4 *)from, n, (Tal_UCS2 *)to);
        break;
    }
}

/* ---- interning ------------------------------------------------------ */

/* Open addressing over borrowed pointers; a removed entry leaves a marker. */
struct InternTable {
    // NULL until the first str is added; the functions below test for that, because mask is then 0
    // and does not yet describe a real array.
    TalObject **slots = nullptr;
    // The number of slots less one. The size is a power of two, so hash & mask picks a slot and (i
    // + 1) & mask wraps round at the end.
    size_t mask = 0;
    size_t used = 0;   /* live entries */
    size_t filled = 0; /* live entries and markers */
};
InternTable intern_table;
// The address of the table itself serves as the marker: it is neither NULL nor the address of a
// str, so it cannot be mistaken for an entry. It must never be dereferenced as an object.
TalObject *const INTERN_DELETED = (TalObject *)&intern_table;

/* Interpreters with a runtime lock of their own keep their mortal
   interned strings in a table of their own; the others share this one. */
InternTable &intern_tab() {
    TalThreadState *ts = _tal_current_tstate;
    if (ts == nullptr || !_TalInterpreterState_OwnsCaches(ts->interp)) {
        return intern_table;
    }
    // The separate table is made on first use and goes away in _TalUnicode_FiniInterpreter().
    if (ts->interp->intern_table == nullptr) {
        ts->interp->intern_table = new InternTable();
    }
    return *static_cast<InternTable *>(ts->interp->intern_table);
}

// Moves the live entries to a fresh array sized for minused entries and leaves the markers behind.
// The size is the smallest power of two from 64 up that is more than three times minused: 21
// entries give 64 slots, 22 give 128. It can therefore also stay the same or shrink when many
// entries were removed.
bool intern_resize(size_t minused) {
    InternTable &tab = intern_tab();
    size_t size = 64;
    while (size <= minused * 3) size <<= 1;
    TalObject **slots = (TalObject **)TalMem_RawCalloc(size, sizeof(TalObject *));
    // Nothing has been changed yet, so the old table stays usable when memory runs out.
    if (slots == nullptr) return false;
    // The test for NULL is needed for a new table: its mask is 0, so the loop would otherwise read
    // slot 0 of an array that does not exist.
    for (size_t i = 0; i <= tab.mask && tab.slots != nullptr; i++) {
        TalObject *s = tab.slots[i];
        if (s == nullptr || s == INTERN_DELETED) continue;
        // The hash is read from the str and not computed, since a str is hashed before it is
        // added. Entries differ from each other, so finding a free slot needs no comparison.
        size_t j = (size_t)U(s)->hash & (size - 1);
        while (slots[j] != nullptr) j = (j + 1) & (size - 1);
        slots[j] = s;
    }
    TalMem_RawFree(tab.slots);
    tab.slots = slots;
    tab.mask = size - 1;
    // The markers were not copied, so from here on only live entries fill slots.
    tab.filled = tab.used;
    return true;
}

/* The interned str equal to s, or NULL. */
TalObject *intern_find(TalObject *s, Tal_hash_t hash) {
    InternTable &tab = intern_tab();
    if (tab.slots == nullptr) return nullptr;
    size_t i = (size_t)hash & tab.mask;
    for (;;) {
        TalObject *e = tab.slots[i];
        // An empty slot ends the chain of probes. intern_add() keeps some slots empty, which is
        // what makes this loop end for a str that is not in the table.
        if (e == nullptr) return nullptr;
        // Markers are stepped over, because the entry looked for may lie behind one. Comparing the
        // hashes first spares most of the comparisons of text.
        if (e != INTERN_DELETED && U(e)->hash == hash && _TalUnicode_Equal(e, s)) return e;
        i = (i + 1) & tab.mask;
    }
}

// The str must have its hash cached, and no equal one may be in the table; intern_in_place() sees
// to both. The table takes no reference. False means that memory ran out, with the table as it
// was.
bool intern_add(TalObject *s) {
    InternTable &tab = intern_tab();
    // The table is rebuilt when the new entry would bring it to two thirds full, counting markers,
    // since these lengthen the probes just as entries do. With 64 slots that happens at the 43rd
    // filled slot. If all 43 are live, 43 * 3 = 129 leads to 256 slots; if only 11 are, the new
    // array has 64 again.
    if (tab.slots == nullptr || (tab.filled + 1) * 3 >= (tab.mask + 1) * 2) {
        if (!intern_resize(tab.used + 1)) return false;
    }
    size_t i = (size_t)U(s)->hash & tab.mask;
    while (tab.slots[i] != nullptr && tab.slots[i] != INTERN_DELETED) i = (i + 1) & tab.mask;
    // A reused marker was already counted in filled, so only a slot that was empty raises the
    // number.
    if (tab.slots[i] == nullptr) tab.filled++;
    tab.slots[i] = s;
    tab.used++;
    return true;
}

// Takes out the very object s, found by address along the chain of its cached hash.
// unicode_dealloc() calls it for mortal interned strs, whose pointer in the table would otherwise
// outlive them.
void intern_remove(TalObject *s) {
    InternTable &tab = intern_tab();
    if (tab.slots == nullptr) return;
    size_t i = (size_t)U(s)->hash & tab.mask;
    for (;;) {
        TalObject *e = tab.slots[i];
        if (e == nullptr) return;
        if (e == s) {
            // Writing NULL here would cut the chain and hide entries that were placed further on
            // because this slot was taken.
            tab.slots[i] = INTERN_DELETED;
            tab.used--;
            return;
        }
        i = (i + 1) & tab.mask;
    }
}

/* Interns *p: 1 when *p is (now) the interned object. */
bool intern_in_place(TalObject **p, bool immortal) {
    TalObject *s = *p;
    // Strs of a subclass are left alone, as replacing one by an equal plain str would change its
    // type.
    if (s == nullptr || !TalUnicode_CheckExact(s)) return false;
    if (U(s)->state.interned != SSTATE_NOT_INTERNED) {
        // A str interned as mortal can be raised to immortal later; it keeps its slot, and only
        // the count and the state change.
        if (immortal && U(s)->state.interned == SSTATE_INTERNED_MORTAL) {
            s->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
            U(s)->state.interned = SSTATE_INTERNED_IMMORTAL;
        }
        return true;
    }
    Tal_hash_t hash = _TalUnicode_Hash(s);
    TalObject *found = intern_find(s, hash);
    if (found != nullptr) {
        if (immortal && U(found)->state.interned == SSTATE_INTERNED_MORTAL) {
            found->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
            U(found)->state.interned = SSTATE_INTERNED_IMMORTAL;
        }
        // The reference to the found object is taken before the one in *p is given up. Dropping
        // the old str may free it, so s must not be used after this.
        Tal_INCREF(found);
        Tal_SETREF(*p, found);
        return true;
    }
    // No exception is set here. *p still holds a valid str that is merely not interned, and
    // callers that ignore the result can go on with it.
    if (!intern_add(s)) return false; /* out of memory: stays as it is */
    if (immortal || _Tal_IsImmortal(s)) {
        if (!_Tal_IsImmortal(s)) s->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
        // Strs in static storage get a state of their own, which tells them from immortal strs on
        // the heap.
        U(s)->state.interned =
            U(s)->state.statically_allocated ? SSTATE_INTERNED_IMMORTAL_STATIC : SSTATE_INTERNED_IMMORTAL;
    } else {
        // The table's pointer is not counted, so the str dies with its last outside reference.
        // This state is what makes unicode_dealloc() take it out of the table.
        U(s)->state.interned = SSTATE_INTERNED_MORTAL;
    }
    return true;
}

/* ---- UTF-8 cache ---------------------------------------------------- */

template <typename T> Tal_ssize_t utf8_size_of(const T *data, Tal_ssize_t n, bool *surrogate) {
    // First of two passes: it counts the bytes so that the buffer can be allocated in one go. The
    // characters a, U+00E9, U+20AC and U+1F600 count 1 + 2 + 3 + 4 = 10.
    Tal_ssize_t size = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_UCS4 ch = data[i];
        if (ch < 0x80)
            size += 1;
        else if (ch < 0x800)
            size += 2;
        else if (ch < 0x10000) {
            // Surrogates have no valid UTF-8 form. The size still counts them, but the caller
            // gives up when the flag is set and does not use the size.
            if (ch >= 0xD800 && ch <= 0xDFFF) *surrogate = true;
            size += 3;
        } else
            size += 4;
    }
    return size;
}

// Second pass. Its limits must match those of utf8_size_of(), or the buffer would be too small. It
// also writes a zero behind the text, so out needs one byte more than the size counted.
template <typename T> void utf8_fill(const T *data, Tal_ssize_t n, char *out) {
    unsigned char *p = (unsigned char *)out;
    for (Tal_ssize_t i = 0; i < n; i++) {
        // For U+20AC the three-byte branch writes 0xE0 | 2 = E2, then 0x80 | 2 = 82 and 0x80 |
        // 0x2C = AC: the top 4 bits, then twice 6 bits.
        Tal_UCS4 ch = data[i];
        if (ch < 0x80)
            *p++ = (unsigned char)ch;
        else if (ch < 0x800) {
            *p++ = (unsigned char)(0xC0 | (ch >> 6));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            *p++ = (unsigned char)(0xE0 | (ch >> 12));
            *p++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        } else {
            *p++ = (unsigned char)(0xF0 | (ch >> 18));
            *p++ = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
            *p++ = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            *p++ = (unsigned char)(0x80 | (ch & 0x3F));
        }
    }
    *p = 0;
}

/* Makes the cached UTF-8 form; 0 or -1 (a lone surrogate raises the
   encoder's UnicodeEncodeError). */
int unicode_fill_utf8(TalObject *u) {
    TalUnicodeObject *o = U(u);
    // An ASCII str returns here, since TalUnicode_New() points its UTF-8 form at its own text.
    if (o->utf8 != nullptr) return 0;
    bool surrogate = false;
    Tal_ssize_t size;
    int kind = TalUnicode_KIND(u);
    void *data = TalUnicode_DATA(u);
    if (kind == 1)
        size = utf8_size_of((const Tal_UCS1 *)data, o->length, &surrogate);
    else if (kind == 2)
        size = utf8_size_of((const Tal_UCS2 *)data, o->length, &surrogate);
    else
        size = utf8_size_of((const Tal_UCS4 *)data, o->length, &surrogate);
    if (surrogate) {
        // The encoder is called for the exception it raises, which names the offending character;
        // a result, if one comes back, is dropped. The line after it makes sure that -1 is never
        // returned without an exception.
        TalObject *b = _TalUnicode_EncodeUTF8(u, "strict");
        Tal_XDECREF(b);
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_SystemError, "surrogate not reported");
        return -1;
    }
    char *buf = (char *)TalMem_Malloc((size_t)size + 1);
    if (buf == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    if (kind == 1)
        utf8_fill((const Tal_UCS1 *)data, o->length, buf);
    else if (kind == 2)
        utf8_fill((const Tal_UCS2 *)data, o->length, buf);
    else
        utf8_fill((const Tal_UCS4 *)data, o->length, buf);
    // The cache is set only once the buffer is complete, so a failure leaves the str without a
    // UTF-8 form, and a later call tries again. The str now owns the buffer.
    o->utf8 = buf;
    o->utf8_length = size;
    return 0;
}

/* ---- comparison ----------------------------------------------------- */

template <typename A, typename B>
int unicode_compare_arrays(const A *a, Tal_ssize_t na, const B *b, Tal_ssize_t nb) {
    // Compares the common part by code point; if that is equal, the shorter str comes first. So
    // "ab" is less than "abc", and an empty str is less than any other.
    Tal_ssize_t n = Tal_MIN(na, nb);
    for (Tal_ssize_t i = 0; i < n; i++) {
        if ((Tal_UCS4)a[i] != (Tal_UCS4)b[i]) return (Tal_UCS4)a[i] < (Tal_UCS4)b[i] ? -1 : 1;
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// The kind of a is fixed by the template parameter; this step picks that of b. Together with
// unicode_compare() it covers the mixed kinds without converting either text.
template <typename A> int unicode_compare_with(const A *a, Tal_ssize_t na, int kb, const void *b, Tal_ssize_t nb) {
    if (kb == 1) return unicode_compare_arrays(a, na, (const Tal_UCS1 *)b, nb);
    if (kb == 2) return unicode_compare_arrays(a, na, (const Tal_UCS2 *)b, nb);
    return unicode_compare_arrays(a, na, (const Tal_UCS4 *)b, nb);
}

int unicode_compare(TalObject *a, TalObject *b) {
    if (a == b) return 0;
    int ka = TalUnicode_KIND(a), kb = TalUnicode_KIND(b);
    Tal_ssize_t na = TalUnicode_GET_LENGTH(a), nb = TalUnicode_GET_LENGTH(b);
    const void *da = TalUnicode_DATA(a), *db = TalUnicode_DATA(b);
    if (ka == 1 && kb == 1) {
        // memcmp compares unsigned bytes, which for the 1-byte kind is the order of the code
        // points. For wider kinds the order of bytes in memory may differ from that, so they take
        // the loop.
        int c = memcmp(da, db, (size_t)Tal_MIN(na, nb));
        if (c != 0) return c < 0 ? -1 : 1;
        return na < nb ? -1 : na > nb ? 1 : 0;
    }
    if (ka == 1) return unicode_compare_with((const Tal_UCS1 *)da, na, kb, db, nb);
    if (ka == 2) return unicode_compare_with((const Tal_UCS2 *)da, na, kb, db, nb);
    return unicode_compare_with((const Tal_UCS4 *)da, na, kb, db, nb);
}

/* ---- the iterator --------------------------------------------------- */

struct UnicodeIter {
    TalObject_HEAD
    Tal_ssize_t index;
    TalObject *str; /* NULL once exhausted */
};

void unicodeiter_dealloc(TalObject *op) {
    UnicodeIter *it = (UnicodeIter *)op;
    // The collector must not visit the iterator while it is being taken apart, so it is untracked
    // before its str is released.
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(it->str);
    TalObject_GC_Del(op);
}

int unicodeiter_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(((UnicodeIter *)op)->str);
    return 0;
}

TalObject *unicodeiter_next(TalObject *op) {
    UnicodeIter *it = (UnicodeIter *)op;
    TalObject *s = it->str;
    if (s == nullptr) return nullptr;
    if (it->index < TalUnicode_GET_LENGTH(s)) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(s, it->index);
        it->index++;
        // Characters below 256 come back as the shared singletons; others are new one-character
        // strs.
        return TalUnicode_FromOrdinal((int)ch);
    }
    // The field is cleared before the reference is dropped, so the iterator never holds a dead
    // str. From here on it stays exhausted, and the NULL returned without an exception marks the
    // end.
    it->str = nullptr;
    Tal_DECREF(s);
    return nullptr;
}

TalObject *unicodeiter_length_hint(TalObject *op, TalObject *Tal_UNUSED(ignored)) {
    UnicodeIter *it = (UnicodeIter *)op;
    // What is left is the length less the index: 2 for "abc" after one step, and 0 once the str
    // has been let go.
    Tal_ssize_t n = it->str ? TalUnicode_GET_LENGTH(it->str) - it->index : 0;
    return TalLong_FromSsize_t(n < 0 ? 0 : n);
}

TalMethodDef unicodeiter_methods[] = {
    {"__length_hint__", (TalCFunction)unicodeiter_length_hint, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

/* ---- type slots ----------------------------------------------------- */

void unicode_dealloc(TalObject *op) {
    TalUnicodeObject *u = U(op);
    if (u->state.statically_allocated) {
        /* A static singleton lost its references: a counting bug elsewhere. */
        op->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
        return;
    }
    // This has to come before anything is freed: the table finds the str by its hash and would
    // otherwise keep a pointer to a dead object. Immortal ones stay in the table.
    if (u->state.interned == SSTATE_INTERNED_MORTAL) intern_remove(op);
    unicode_free_utf8(u);
    // Goes through the type of the object, so that a subclass releases its instances in its own
    // way.
    Tal_TYPE(op)->tp_free(op);
}

// An exact str is returned as itself; an instance of a subclass gives a plain str with the same
// text.
TalObject *unicode_str(TalObject *self) { return _TalUnicode_ResultUnchanged(self); }

Tal_hash_t unicode_hash(TalObject *self) { return _TalUnicode_Hash(self); }

Tal_ssize_t unicode_length(TalObject *self) { return TalUnicode_GET_LENGTH(self); }

TalObject *unicode_getitem(TalObject *self, Tal_ssize_t index) {
    if (index < 0 || index >= TalUnicode_GET_LENGTH(self)) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return nullptr;
    }
    return TalUnicode_FromOrdinal((int)TalUnicode_READ_CHAR(self, index));
}

int unicode_sq_contains(TalObject *self, TalObject *item) { return TalUnicode_Contains(self, item); }

TalObject *unicode_repeat(TalObject *str, Tal_ssize_t n) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
    if (n < 1 || len == 0) return _TalUnicode_GetEmpty();
    if (n == 1) return _TalUnicode_ResultUnchanged(str);
    // Dividing avoids the overflow that computing len * n first could cause. TalUnicode_New()
    // checks separately that the size in bytes fits.
    if (len > TAL_SSIZE_T_MAX / n) {
        TalErr_SetString(TalExc_OverflowError, "repeated string is too long");
        return nullptr;
    }
    Tal_ssize_t total = len * n;
    // The same bound gives the result the same kind as str, which is why its bytes can be copied
    // below without conversion.
    TalObject *res = TalUnicode_New(total, TalUnicode_MAX_CHAR_VALUE(str));
    if (res == nullptr) return nullptr;
    int kind = TalUnicode_KIND(str);
    if (len == 1) {
        _TalUnicode_FastFill(res, 0, total, TalUnicode_READ_CHAR(str, 0));
        return res;
    }
    size_t chunk = (size_t)len * (size_t)kind, all = (size_t)total * (size_t)kind;
    char *to = (char *)TalUnicode_DATA(res);
    memcpy(to, TalUnicode_DATA(str), chunk);
    size_t done = chunk;
    // Each round copies what has been written so far, doubling it until the rest is smaller. For
    // "ab" times 5 the bytes done go 2, 4, 8, 10. A step is never longer than the part already
    // done, so source and target do not overlap.
    while (done < all) {
        size_t step = Tal_MIN(done, all - done);
        memcpy(to + done, to, step);
        done += step;
    }
    return res;
}

TalObject *unicode_mod(TalObject *v, TalObject *w) {
    // A number slot may also be called for the right-hand operand, so v need not be a str; the
    // other operand's type then gets its turn.
    if (!TalUnicode_Check(v)) Tal_RETURN_NOTIMPLEMENTED;
    return TalUnicode_Format(v, w);
}

TalObject *unicode_richcompare_slot(TalObject *a, TalObject *b, int op) {
    return TalUnicode_RichCompare(a, b, op);
}

TalObject *unicode_iter(TalObject *seq) { return _TalUnicode_Iter(seq); }

// The fields are filled by position, so unicode_mod has to stay in fourth place.
TalNumberMethods unicode_as_number = {
    nullptr,
    nullptr,
    nullptr,
    unicode_mod,
};

TalSequenceMethods unicode_as_sequence = {
    unicode_length,                                           /* sq_length */
    TalUnicode_Concat,                                        /* sq_concat */
    unicode_repeat,                                           /* sq_repeat */
    unicode_getitem,                                          /* sq_item */
    nullptr,           nullptr, nullptr, unicode_sq_contains, /* sq_contains */
    nullptr,           nullptr,
};

TalMappingMethods unicode_as_mapping = {
    unicode_length,
    _TalUnicode_Subscript,
    nullptr,
};

}  // namespace

/* ---- type objects --------------------------------------------------- */

TalTypeObject TalUnicode_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "str",
    .tp_basicsize = sizeof(TalUnicodeObject),
    .tp_itemsize = 1, /* character bytes follow the head */
    .tp_dealloc = unicode_dealloc,
    .tp_repr = _TalUnicode_Repr,
    .tp_as_number = &unicode_as_number,
    .tp_as_sequence = &unicode_as_sequence,
    .tp_as_mapping = &unicode_as_mapping,
    .tp_hash = unicode_hash,
    .tp_str = unicode_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_UNICODE_SUBCLASS |
                _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "str(object='') -> str\n"
              "str(bytes_or_buffer[, encoding[, errors]]) -> str\n"
              "\n"
              "Create a new string object from the given object. If encoding or\n"
              "errors is specified, then the object must expose a data buffer\n"
              "that will be decoded using the given encoding and error handler.\n"
              "Otherwise, returns the result of object.__str__() (if defined)\n"
              "or repr(object).\n"
              "encoding defaults to 'utf-8'.\n"
              "errors defaults to 'strict'.",
    .tp_richcompare = unicode_richcompare_slot,
    .tp_iter = unicode_iter,
    .tp_methods = _TalUnicode_Methods,
    .tp_new = _TalUnicode_NewMethod,
    .tp_free = TalObject_Free,
};

// The iterator holds a reference to an object, which may be of a subclass and so be part of a
// cycle; that is why it takes part in garbage collection, while str itself does not.
TalTypeObject TalUnicodeIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "str_iterator",
    .tp_basicsize = sizeof(UnicodeIter),
    .tp_dealloc = unicodeiter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = unicodeiter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = unicodeiter_next,
    .tp_methods = unicodeiter_methods,
};

// The order matters: the singletons must exist and the hash secret must be set before anything is
// interned, because interning computes and caches hashes. Returns 0, or -1 on failure.
int _TalUnicode_InitTypes(void) {
    unicode_init_singletons();
    _TalHash_EnsureSecret();
    if (TalType_Ready(&TalUnicode_Type) < 0) return -1;
    if (TalType_Ready(&TalUnicodeIter_Type) < 0) return -1;
    TalObject *e = unicode_empty();
    // With the singletons in the table, interning any equal str later gives back the singleton.
    // The table is filled from here, so e still points to the same object afterwards.
    if (!intern_in_place(&e, true)) return -1;
    for (int ch = 0; ch < 256; ch++) {
        TalObject *c = unicode_latin1((Tal_UCS1)ch);
        if (!intern_in_place(&c, true)) return -1;
    }
    return 0;
}

/* ---- internal helpers ----------------------------------------------- */

TalObject *_TalUnicode_GetEmpty() { return unicode_empty(); }
TalObject *_TalUnicode_GetLatin1Char(Tal_UCS1 ch) { return unicode_latin1(ch); }

// The largest character as far as the choice of a kind needs it. For 1-byte text below 128 the
// result may be too small, because whole words of ASCII are skipped without being recorded:
// "abcdefgh" gives 0. From 128 up the value is exact. Empty data gives 0.
Tal_UCS4 _TalUnicode_MaxCharOf(int kind, const void *data, Tal_ssize_t n) {
    Tal_UCS4 maxchar = 0;
    if (kind == 1) {
        const Tal_UCS1 *p = (const Tal_UCS1 *)data, *end = p + n;
        while (p + 8 <= end) {
            uint64_t w;
            memcpy(&w, p, 8);
            // The mask picks the top bit of all eight bytes, so one test shows whether any of them
            // is 128 or more. The word that stops this loop is then read byte by byte below.
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        for (; p < end; p++) {
            if (*p > maxchar) {
                maxchar = *p;
                if (maxchar >= 0x80) {
                    /* the kind's bound is what matters from here on */
                    for (; p < end; p++)
                        if (*p > maxchar) maxchar = *p;
                    break;
                }
            }
        }
    } else if (kind == 2) {
        const Tal_UCS2 *p = (const Tal_UCS2 *)data;
        for (Tal_ssize_t i = 0; i < n; i++)
            if (p[i] > maxchar) maxchar = p[i];
    } else {
        const Tal_UCS4 *p = (const Tal_UCS4 *)data;
        for (Tal_ssize_t i = 0; i < n; i++)
            if (p[i] > maxchar) maxchar = p[i];
    }
    return maxchar;
}

// Looks at the characters from start up to, but not including, end. The range is not checked. An
// empty range and an ASCII str give 127 without a scan.
Tal_UCS4 _TalUnicode_FindMaxChar(TalObject *u, Tal_ssize_t start, Tal_ssize_t end) {
    if (start >= end) return 127;
    if (TalUnicode_IS_ASCII(u)) return 127;
    int kind = TalUnicode_KIND(u);
    return _TalUnicode_MaxCharOf(kind, (const char *)TalUnicode_DATA(u) + start * kind, end - start);
}

// Checks neither the ranges nor whether the characters fit the target's kind;
// TalUnicode_CopyCharacters() is the checking form. Positions count characters, so they are
// multiplied by the kind to give bytes.
void _TalUnicode_FastCopyCharacters(TalObject *to, Tal_ssize_t to_start, TalObject *from, Tal_ssize_t from_start,
                                    Tal_ssize_t how_many) {
    if (how_many <= 0) return;
    int tk = TalUnicode_KIND(to), fk = TalUnicode_KIND(from);
    unicode_copy_kind(tk, (char *)TalUnicode_DATA(to) + to_start * tk, fk,
                      (const char *)TalUnicode_DATA(from) + from_start * fk, how_many);
}

// Like the copy above, this trusts its arguments: the range must lie in the str and ch must fit
// its kind. The callers in this group of functions check or derive both beforehand.
void _TalUnicode_FastFill(TalObject *u, Tal_ssize_t start, Tal_ssize_t length, Tal_UCS4 ch) {
    int kind = TalUnicode_KIND(u);
    void *data = TalUnicode_DATA(u);
    if (kind == 1) {
        memset((Tal_UCS1 *)data + start, (int)ch, (size_t)length);
    } else if (kind == 2) {
        Tal_UCS2 *p = (Tal_UCS2 *)data + start;
        for (Tal_ssize_t i = 0; i < length; i++) p[i] = (Tal_UCS2)ch;
    } else {
        Tal_UCS4 *p = (Tal_UCS4 *)data + start;
        for (Tal_ssize_t i = 0; i < length; i++) p[i] = ch;
    }
}

// The caller vouches that all n bytes are below 128; they are not looked at. Text of up to one
// character yields a shared object, so the result must not be written to.
TalObject *_TalUnicode_FromASCII(const char *s, Tal_ssize_t n) {
    if (n == 0) return unicode_empty();
    if (n == 1) return unicode_latin1((Tal_UCS1)s[0]);
    TalObject *res = TalUnicode_New(n, 127);
    if (res != nullptr) memcpy(TalUnicode_DATA(res), s, (size_t)n);
    return res;
}

TalObject *_TalUnicode_FromUCS1(const Tal_UCS1 *s, Tal_ssize_t n) {
    if (n == 0) return unicode_empty();
    if (n == 1) return unicode_latin1(s[0]);
    TalObject *res = TalUnicode_New(n, _TalUnicode_MaxCharOf(1, s, n));
    if (res != nullptr) memcpy(TalUnicode_DATA(res), s, (size_t)n);
    return res;
}

// The input may be wider than it needs to be. The largest character decides the kind of the
// result, so two-byte data holding only "ab" becomes an ASCII str, while data with U+20AC stays at
// two bytes.
TalObject *_TalUnicode_FromUCS2(const Tal_UCS2 *s, Tal_ssize_t n) {
    if (n == 0) return unicode_empty();
    if (n == 1 && s[0] < 256) return unicode_latin1((Tal_UCS1)s[0]);
    Tal_UCS4 maxchar = _TalUnicode_MaxCharOf(2, s, n);
    TalObject *res = TalUnicode_New(n, maxchar);
    if (res != nullptr) unicode_copy_kind(TalUnicode_KIND(res), TalUnicode_DATA(res), 2, s, n);
    return res;
}

TalObject *_TalUnicode_FromUCS4(const Tal_UCS4 *s, Tal_ssize_t n) {
    if (n == 0) return unicode_empty();
    if (n == 1 && s[0] < 256) return unicode_latin1((Tal_UCS1)s[0]);
    Tal_UCS4 maxchar = _TalUnicode_MaxCharOf(4, s, n);
    TalObject *res = TalUnicode_New(n, maxchar);
    if (res != nullptr) unicode_copy_kind(TalUnicode_KIND(res), TalUnicode_DATA(res), 4, s, n);
    return res;
}

// Gives an exact str in a block of its own, even for a single character; only the empty text is
// shared. The bound comes from u, so both have the same kind and the bytes can be copied as they
// are.
TalObject *_TalUnicode_Copy(TalObject *u) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(u);
    if (n == 0) return unicode_empty();
    TalObject *res = TalUnicode_New(n, TalUnicode_MAX_CHAR_VALUE(u));
    if (res != nullptr) memcpy(TalUnicode_DATA(res), TalUnicode_DATA(u), (size_t)n * (size_t)TalUnicode_KIND(u));
    return res;
}

// For methods whose result equals their input: sharing is fine for an exact str, but a subclass
// instance must not leak out as the result, so it is copied to a plain str.
TalObject *_TalUnicode_ResultUnchanged(TalObject *u) {
    if (TalUnicode_CheckExact(u)) return Tal_NewRef(u);
    return _TalUnicode_Copy(u);
}

// Expects start and end within the str and checks neither; TalUnicode_Substring() does that for
// outside callers.
TalObject *_TalUnicode_SubstringFast(TalObject *u, Tal_ssize_t start, Tal_ssize_t end) {
    Tal_ssize_t n = end - start;
    if (n <= 0) return unicode_empty();
    if (start == 0 && n == TalUnicode_GET_LENGTH(u)) return _TalUnicode_ResultUnchanged(u);
    int kind = TalUnicode_KIND(u);
    const char *data = (const char *)TalUnicode_DATA(u) + start * kind;
    if (TalUnicode_IS_ASCII(u)) return _TalUnicode_FromASCII(data, n);
    // A part may need a narrower kind than the whole: "ab" cut from a str that also holds U+20AC
    // must become ASCII. FromKindAndData scans it again for that reason.
    return TalUnicode_FromKindAndData(kind, data, n);
}

int _TalUnicode_EnsureUnicode(TalObject *obj) {
    if (!TalUnicode_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "must be str, not %.100s", Tal_TYPE(obj)->tp_name);
        return -1;
    }
    return 0;
}

// Brings a str to its narrowest kind. The reference to u is taken over: the result is either u
// itself or a new str, with u released, even when making the new one fails. NULL passes through,
// so it can wrap a call that may have failed.
TalObject *_TalUnicode_Canonical(TalObject *u) {
    if (u == nullptr) return nullptr;
    int kind = TalUnicode_KIND(u);
    Tal_ssize_t n = TalUnicode_GET_LENGTH(u);
    if (kind == 1 && TalUnicode_IS_ASCII(u)) return u;
    Tal_UCS4 maxchar = _TalUnicode_MaxCharOf(kind, TalUnicode_DATA(u), n);
    int want = unicode_kind_for(maxchar);
    if (want == kind) {
        // This happens when a str was made with a bound of 255 and then filled with ASCII only.
        // Without the flag it would break the rule that every text below 128 is marked ASCII.
        if (kind == 1 && maxchar < 128 && TalUnicode_CheckExact(u)) {
            /* same layout: only the flag and the UTF-8 pointer change */
            unicode_free_utf8(U(u));
            U(u)->state.ascii = 1;
            U(u)->utf8 = (char *)TalUnicode_DATA(u);
            U(u)->utf8_length = n;
        }
        return u;
    }
    TalObject *res = TalUnicode_New(n, maxchar);
    if (res != nullptr) unicode_copy_kind(want, TalUnicode_DATA(res), kind, TalUnicode_DATA(u), n);
    Tal_DECREF(u);
    return res;
}

namespace {
/* Where the capacity of a str with spare room is kept: the first aligned
   word after its terminating zero. */
Tal_ssize_t *unicode_capacity_slot(TalObject *u) {
    // Rounds the end of the text up to a multiple of 8. A length of 5 in the 1-byte kind gives (6
    // + 7) & ~7 = 8, in the 2-byte kind (12 + 7) & ~7 = 16. The place depends on the length, so
    // the capacity must be read before the length changes and written after.
    size_t off = ((size_t)(U(u)->length + 1) * (size_t)TalUnicode_KIND(u) + 7) & ~(size_t)7;
    return (Tal_ssize_t *)((char *)TalUnicode_DATA(u) + off);
}

Tal_ssize_t unicode_capacity(TalObject *u) {
    return U(u)->state.spare_capacity ? *unicode_capacity_slot(u) : U(u)->length;
}

/* Gives a str nobody else holds a new length; with spare, room for
   capacity characters is kept so that later growth needs no copy. NULL
   with the old block intact on failure. */
TalObject *unicode_resize_compact(TalObject *u, Tal_ssize_t length, Tal_ssize_t capacity = -1) {
    int kind = TalUnicode_KIND(u);
    bool spare = capacity > length;
    if (!spare) capacity = length;
    // The 16 bytes set aside cover the rounding of the text, at most 7, and the 8-byte capacity
    // word, so the size computed below cannot overflow.
    if (capacity > (TAL_SSIZE_T_MAX - TAL_UNICODE_HEAD_SIZE - 16) / kind - 1) {
        TalErr_NoMemory();
        return nullptr;
    }
    // The cached form would no longer match the text, and for an ASCII str the pointer would
    // dangle if the block moved. That is why it is set again on both ways out below.
    unicode_free_utf8(U(u));
    // For a capacity of 9 one-byte characters, the text with its zero takes 10 bytes, rounded up
    // to 16, and the capacity word adds 8: 24 bytes after the head. Without spare room it would be
    // just the text and its zero.
    size_t chars = ((size_t)capacity + 1) * (size_t)kind;
    size_t size =
        (size_t)TAL_UNICODE_HEAD_SIZE + (spare ? ((chars + 7) & ~(size_t)7) + sizeof(Tal_ssize_t) : chars);
    Tal_ssize_t old = U(u)->length;
    // The old capacity is read here while the length is still the old one. When neither it nor the
    // spare flag changes, the block is already right and is not reallocated; this is the fast path
    // of repeated appends.
    TalObject *res = unicode_capacity(u) == capacity && U(u)->state.spare_capacity == spare
                         ? u
                         : (TalObject *)TalObject_Realloc(u, size);
    if (res == nullptr) {
        if (TalUnicode_IS_ASCII(u)) {
            U(u)->utf8 = (char *)TalUnicode_DATA(u);
            U(u)->utf8_length = U(u)->length;
        }
        TalErr_NoMemory();
        return nullptr;
    }
    U(res)->length = length;
    U(res)->state.spare_capacity = spare;
    // Clears the new characters, among them the bytes where the old capacity word may have been,
    // so none of it can show up as text.
    if (length > old) memset((char *)TalUnicode_DATA(res) + old * kind, 0, (size_t)(length - old) * (size_t)kind);
    TalUnicode_WRITE(kind, TalUnicode_DATA(res), length, 0);
    // Written last, since its place follows from the new length and kind.
    if (spare) *unicode_capacity_slot(res) = capacity;
    if (TalUnicode_IS_ASCII(res)) {
        U(res)->utf8 = (char *)TalUnicode_DATA(res);
        U(res)->utf8_length = length;
    }
    return res;
}
}  // namespace

// Replaces *pu by a str of the new length; characters added are zero. On failure it returns -1 and
// *pu still holds the old str. A pointer to the old object must not be used after success, as the
// block may have moved.
int _TalUnicode_ResizeInternal(TalObject **pu, Tal_ssize_t length) {
    TalObject *u = *pu;
    Tal_ssize_t old = TalUnicode_GET_LENGTH(u);
    if (old == length) return 0;
    if (length == 0) {
        Tal_SETREF(*pu, unicode_empty());
        return 0;
    }
    // A str that others can see keeps its text: they go on with the old object, and *pu gets a
    // copy cut short or filled up with zeros.
    if (!unicode_modifiable(u)) {
        TalObject *copy = TalUnicode_New(length, TalUnicode_MAX_CHAR_VALUE(u));
        if (copy == nullptr) return -1;
        Tal_ssize_t keep = Tal_MIN(old, length);
        memcpy(TalUnicode_DATA(copy), TalUnicode_DATA(u), (size_t)keep * (size_t)TalUnicode_KIND(u));
        if (length > old) _TalUnicode_FastFill(copy, old, length - old, 0);
        Tal_SETREF(*pu, copy);
        return 0;
    }
    TalObject *res = unicode_resize_compact(u, length);
    if (res == nullptr) return -1;
    *pu = res;
    return 0;
}

/* ---- creation ------------------------------------------------------- */

TalObject *TalUnicode_New(Tal_ssize_t size, Tal_UCS4 maxchar) {
    // For size 0 maxchar does not matter. The result is the shared empty str, so a caller must be
    // ready for an object it may not write to.
    if (size == 0) return unicode_empty();
    int kind;
    bool ascii = false;
    if (maxchar < 128) {
        kind = 1;
        ascii = true;
    } else if (maxchar < 256) {
        kind = 1;
    } else if (maxchar < 0x10000) {
        kind = 2;
    } else {
        if (maxchar > TAL_UNICODE_MAX_CHAR) {
            TalErr_SetString(TalExc_SystemError, "invalid maximum character passed to TalUnicode_New");
            return nullptr;
        }
        kind = 4;
    }
    if (size < 0) {
        TalErr_SetString(TalExc_SystemError, "Negative size passed to TalUnicode_New");
        return nullptr;
    }
    // Checks the size in bytes before multiplying; the 1 taken off leaves room for the terminating
    // zero.
    if (size > (TAL_SSIZE_T_MAX - TAL_UNICODE_HEAD_SIZE) / kind - 1) return TalErr_NoMemory();
    size_t nbytes = (size_t)TAL_UNICODE_HEAD_SIZE + ((size_t)size + 1) * (size_t)kind;
    TalUnicodeObject *u = (TalUnicodeObject *)TalObject_Malloc(nbytes);
    if (u == nullptr) return TalErr_NoMemory();
    TalObject_Init((TalObject *)u, &TalUnicode_Type);
    u->length = size;
    // Together with the reference count of 1 and the states below, the missing hash makes the new
    // str modifiable until its text is first hashed or shared.
    u->hash = -1;
    u->state.interned = SSTATE_NOT_INTERNED;
    u->state.kind = (unsigned)kind;
    u->state.compact = 1;
    u->state.ascii = ascii;
    u->state.statically_allocated = 0;
    u->state.spare_capacity = 0;
    if (ascii) {
        // The UTF-8 form is the text itself, so it becomes valid as the caller writes the
        // characters and needs no memory of its own.
        u->utf8 = (char *)(u + 1);
        u->utf8_length = size;
    } else {
        u->utf8 = nullptr;
        u->utf8_length = 0;
    }
    // Only the terminator is written. The characters are undefined until the caller fills them in,
    // and none of them may exceed maxchar, as the kind and the ASCII flag have been settled from
    // it.
    TalUnicode_WRITE(kind, u + 1, size, 0);
    return (TalObject *)u;
}

// The kind describes the buffer and not the result, which gets the narrowest kind that holds the
// text.
TalObject *TalUnicode_FromKindAndData(int kind, const void *buffer, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "size must be positive");
        return nullptr;
    }
    switch (kind) {
    case TalUnicode_1BYTE_KIND:
        return _TalUnicode_FromUCS1((const Tal_UCS1 *)buffer, size);
    case TalUnicode_2BYTE_KIND:
        return _TalUnicode_FromUCS2((const Tal_UCS2 *)buffer, size);
    case TalUnicode_4BYTE_KIND:
        return _TalUnicode_FromUCS4((const Tal_UCS4 *)buffer, size);
    default:
        TalErr_SetString(TalExc_SystemError, "invalid kind");
        return nullptr;
    }
}

TalObject *TalUnicode_FromStringAndSize(const char *u, Tal_ssize_t size) {
    if (size < 0) {
        TalErr_SetString(TalExc_SystemError, "Negative size passed to TalUnicode_FromStringAndSize");
        return nullptr;
    }
    if (u != nullptr) return TalUnicode_DecodeUTF8Stateful(u, size, nullptr, nullptr);
    if (size > 0) {
        TalErr_SetString(TalExc_SystemError,
                         "NULL string with positive size with NULL passed to TalUnicode_FromStringAndSize");
        return nullptr;
    }
    return unicode_empty();
}

TalObject *TalUnicode_FromString(const char *u) {
    if (u == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    size_t size = strlen(u);
    if (size > (size_t)TAL_SSIZE_T_MAX) {
        TalErr_SetString(TalExc_OverflowError, "input too long");
        return nullptr;
    }
    return TalUnicode_DecodeUTF8Stateful(u, (Tal_ssize_t)size, nullptr, nullptr);
}

TalObject *TalUnicode_FromWideChar(const wchar_t *w, Tal_ssize_t size) {
    if (w == nullptr && size != 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // A size of -1 asks for the length up to the terminating zero. The check above has already
    // turned away a NULL pointer with this size, so wcslen gets a real string.
    if (size == -1) size = (Tal_ssize_t)wcslen(w);
    if (size < 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    static_assert(sizeof(wchar_t) == 4, "wide characters are UCS-4 here");
    // Every value is checked here because the UCS-4 constructor only looks at the maximum. The
    // cast makes a negative wchar_t a very large number, which the same test rejects.
    for (Tal_ssize_t i = 0; i < size; i++) {
        if ((Tal_UCS4)w[i] > TAL_UNICODE_MAX_CHAR) {
            TalErr_Format(TalExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]",
                          (unsigned int)(Tal_UCS4)w[i]);
            return nullptr;
        }
    }
    return _TalUnicode_FromUCS4((const Tal_UCS4 *)w, size);
}

TalObject *TalUnicode_FromOrdinal(int ordinal) {
    if (ordinal < 0 || ordinal > TAL_UNICODE_MAX_CHAR) {
        TalErr_SetString(TalExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    if (ordinal < 256) return unicode_latin1((Tal_UCS1)ordinal);
    TalObject *res = TalUnicode_New(1, (Tal_UCS4)ordinal);
    if (res != nullptr) TalUnicode_WRITE(TalUnicode_KIND(res), TalUnicode_DATA(res), 0, (Tal_UCS4)ordinal);
    return res;
}

TalObject *TalUnicode_FromObject(TalObject *obj) {
    if (obj == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (TalUnicode_CheckExact(obj)) return Tal_NewRef(obj);
    if (TalUnicode_Check(obj)) return _TalUnicode_Copy(obj);
    TalErr_Format(TalExc_TypeError, "Can't convert '%.100s' object to str implicitly", Tal_TYPE(obj)->tp_name);
    return nullptr;
}

TalObject *TalUnicode_InternFromString(const char *u) {
    TalObject *s = TalUnicode_FromString(u);
    if (s == nullptr) return nullptr;
    // The result is ignored on purpose: if the table cannot grow, the caller still gets a valid
    // str that is not interned.
    intern_in_place(&s, false);
    return s;
}

void TalUnicode_InternInPlace(TalObject **p) {
    if (p == nullptr) return;
    intern_in_place(p, false);
}

void _TalUnicode_InternImmortal(TalObject **p) {
    if (p == nullptr) return;
    intern_in_place(p, true);
}

TalObject *TalUnicode_Substring(TalObject *str, Tal_ssize_t start, Tal_ssize_t end) {
    if (str == nullptr || !TalUnicode_Check(str)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    Tal_ssize_t length = TalUnicode_GET_LENGTH(str);
    // An end past the text is cut back to the length, while negative positions raise IndexError
    // below. A start past the text gives an empty str: 5 to 10 of "abc" becomes 5 to 3.
    end = Tal_MIN(end, length);
    if (start == 0 && end == length) return _TalUnicode_ResultUnchanged(str);
    if (start < 0 || end < 0) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return nullptr;
    }
    if (start >= length || end < start) return unicode_empty();
    return _TalUnicode_SubstringFast(str, start, end);
}

Tal_ssize_t TalUnicode_CopyCharacters(TalObject *to, Tal_ssize_t to_start, TalObject *from, Tal_ssize_t from_start,
                                      Tal_ssize_t how_many) {
    if (to == nullptr || from == nullptr || !TalUnicode_Check(from) || !TalUnicode_Check(to)) {
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t from_len = TalUnicode_GET_LENGTH(from), to_len = TalUnicode_GET_LENGTH(to);
    // The casts turn negative positions into very large numbers, so one comparison catches both
    // ends. A position equal to the length is allowed and leaves nothing to copy.
    if ((size_t)from_start > (size_t)from_len || (size_t)to_start > (size_t)to_len) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return -1;
    }
    if (how_many < 0) {
        TalErr_SetString(TalExc_SystemError, "how_many cannot be negative");
        return -1;
    }
    // The count is cut to what the source has left, but a target that is too short is an error: 10
    // characters asked of a 4-character source become 4, and these must fit.
    how_many = Tal_MIN(from_len - from_start, how_many);
    if (to_start + how_many > to_len) {
        TalErr_Format(TalExc_SystemError, "Cannot write %zi characters at %zi in a string of %zi characters",
                      how_many, to_start, to_len);
        return -1;
    }
    // Comes before the check for modification, so copying nothing into a shared str succeeds.
    if (how_many == 0) return 0;
    if (unicode_check_modifiable(to) < 0) return -1;
    // The bounds are compared first because that costs nothing; the characters are scanned only if
    // the source could be too wide. A Latin-1 source can still go into an ASCII target if the part
    // copied is all ASCII.
    if (TalUnicode_MAX_CHAR_VALUE(from) > TalUnicode_MAX_CHAR_VALUE(to) &&
        _TalUnicode_FindMaxChar(from, from_start, from_start + how_many) > TalUnicode_MAX_CHAR_VALUE(to)) {
        TalErr_Format(TalExc_SystemError, "Cannot copy %s characters into a string of %s characters",
                      unicode_kind_name(from), unicode_kind_name(to));
        return -1;
    }
    _TalUnicode_FastCopyCharacters(to, to_start, from, from_start, how_many);
    return how_many;
}

Tal_ssize_t TalUnicode_Fill(TalObject *u, Tal_ssize_t start, Tal_ssize_t length, Tal_UCS4 fill_char) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (start < 0) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return -1;
    }
    if (unicode_check_modifiable(u) < 0) return -1;
    if (length < 0) {
        TalErr_SetString(TalExc_ValueError, "length must be positive");
        return -1;
    }
    if (fill_char > TalUnicode_MAX_CHAR_VALUE(u)) {
        TalErr_SetString(TalExc_ValueError, "fill character is bigger than the string maximum character");
        return -1;
    }
    // A start at or past the end leaves zero or less, and the call then returns 0 without an
    // error. Otherwise the return value is the number of characters written.
    Tal_ssize_t maxlen = TalUnicode_GET_LENGTH(u) - start;
    length = Tal_MIN(maxlen, length);
    if (length <= 0) return 0;
    _TalUnicode_FastFill(u, start, length, fill_char);
    return length;
}

int TalUnicode_WriteChar(TalObject *u, Tal_ssize_t index, Tal_UCS4 ch) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (index < 0 || index >= TalUnicode_GET_LENGTH(u)) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return -1;
    }
    if (unicode_check_modifiable(u) < 0) return -1;
    // The bound follows from the kind and the ASCII flag, not from the present text. It keeps 0xE9
    // out of an ASCII str although the byte would have room for it.
    if (ch > TalUnicode_MAX_CHAR_VALUE(u)) {
        TalErr_SetString(TalExc_ValueError, "character out of range");
        return -1;
    }
    TalUnicode_WRITE(TalUnicode_KIND(u), TalUnicode_DATA(u), index, ch);
    return 0;
}

Tal_UCS4 TalUnicode_ReadChar(TalObject *u, Tal_ssize_t index) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadArgument();
        // This value is beyond the last code point, so it cannot be confused with a character.
        return (Tal_UCS4)-1;
    }
    if (index < 0 || index >= TalUnicode_GET_LENGTH(u)) {
        TalErr_SetString(TalExc_IndexError, "string index out of range");
        return (Tal_UCS4)-1;
    }
    return TalUnicode_READ_CHAR(u, index);
}

int TalUnicode_Resize(TalObject **pu, Tal_ssize_t length) {
    if (pu == nullptr || *pu == nullptr || !TalUnicode_Check(*pu) || length < 0) {
        TalErr_BadInternalCall();
        return -1;
    }
    return _TalUnicode_ResizeInternal(pu, length);
}

/* ---- access --------------------------------------------------------- */

Tal_ssize_t TalUnicode_GetLength(TalObject *u) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadArgument();
        return -1;
    }
    return TalUnicode_GET_LENGTH(u);
}

// The bytes belong to u, so the caller must not free them and may use them only while u is alive.
// A size of -1 goes with the NULL returned on failure.
const char *TalUnicode_AsUTF8AndSize(TalObject *u, Tal_ssize_t *size) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadArgument();
        if (size != nullptr) *size = -1;
        return nullptr;
    }
    if (unicode_fill_utf8(u) < 0) {
        if (size != nullptr) *size = -1;
        return nullptr;
    }
    if (size != nullptr) *size = U(u)->utf8_length;
    return U(u)->utf8;
}

const char *TalUnicode_AsUTF8(TalObject *u) { return TalUnicode_AsUTF8AndSize(u, nullptr); }

const char *_TalUnicode_AsUTF8NoNUL(TalObject *u) {
    Tal_ssize_t size;
    const char *s = TalUnicode_AsUTF8AndSize(u, &size);
    if (s == nullptr) return nullptr;
    // strlen stops at the first zero, so "a", zero, "b" gives 1 against a size of 3. Callers that
    // pass the text on as a C string would lose its tail without notice.
    if (strlen(s) != (size_t)size) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

namespace {
// With no target given it allocates one, which the caller has to release with TalMem_Free.
// copy_null asks for a terminating zero, which then counts towards the room needed.
Tal_UCS4 *unicode_as_ucs4(TalObject *u, Tal_UCS4 *target, Tal_ssize_t targetsize, int copy_null) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(u);
    Tal_ssize_t targetlen = copy_null ? len + 1 : len;
    if (target == nullptr) {
        target = TalMem_New(Tal_UCS4, targetlen);
        if (target == nullptr) {
            TalErr_NoMemory();
            return nullptr;
        }
    } else if (targetsize < targetlen) {
        TalErr_Format(TalExc_SystemError, "string is longer than the buffer");
        // Leaves an empty string in the buffer, so a caller that reads it despite the error finds
        // a terminator.
        if (copy_null && targetsize > 0) target[0] = 0;
        return nullptr;
    }
    unicode_copy_kind(4, target, TalUnicode_KIND(u), TalUnicode_DATA(u), len);
    if (copy_null) target[len] = 0;
    return target;
}
}  // namespace

Tal_UCS4 *TalUnicode_AsUCS4(TalObject *u, Tal_UCS4 *buffer, Tal_ssize_t buflen, int copy_null) {
    if (u == nullptr || !TalUnicode_Check(u) || buffer == nullptr || buflen < 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return unicode_as_ucs4(u, buffer, buflen, copy_null);
}

Tal_UCS4 *TalUnicode_AsUCS4Copy(TalObject *u) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return unicode_as_ucs4(u, nullptr, 0, 1);
}

Tal_ssize_t TalUnicode_AsWideChar(TalObject *u, wchar_t *w, Tal_ssize_t size) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t res = TalUnicode_GET_LENGTH(u);
    // Without a buffer the answer is the room needed, including the terminating zero; with one,
    // the result counts characters without it.
    if (w == nullptr) return res + 1;
    // For "abc", a size of 10 becomes 4 and the call returns 3 with a zero written. A size of 3
    // also returns 3, but there is no room for the zero, and a size of 2 copies two characters and
    // returns 2. A result equal to the size thus means that the text is not terminated.
    if (size > res)
        size = res + 1;
    else
        res = size;
    Tal_ssize_t copy = Tal_MIN(size, TalUnicode_GET_LENGTH(u));
    unicode_copy_kind(4, w, TalUnicode_KIND(u), TalUnicode_DATA(u), copy);
    if (size > copy) w[copy] = 0;
    return res;
}

wchar_t *TalUnicode_AsWideCharString(TalObject *u, Tal_ssize_t *size) {
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadArgument();
        return nullptr;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(u);
    wchar_t *buf = TalMem_New(wchar_t, len + 1);
    if (buf == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    unicode_copy_kind(4, buf, TalUnicode_KIND(u), TalUnicode_DATA(u), len);
    buf[len] = 0;
    if (size != nullptr) {
        *size = len;
    } else if (wcslen(buf) != (size_t)len) {
        TalMem_Free(buf);
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return buf;
}

/* ---- operations ----------------------------------------------------- */

TalObject *TalUnicode_Concat(TalObject *left, TalObject *right) {
    if (left == nullptr || right == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(left) < 0) return nullptr;
    if (!TalUnicode_Check(right)) {
        TalErr_Format(TalExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                      Tal_TYPE(right)->tp_name);
        return nullptr;
    }
    Tal_ssize_t ln = TalUnicode_GET_LENGTH(left), rn = TalUnicode_GET_LENGTH(right);
    // An empty operand allows the other to be returned without copying, or as a plain copy if it
    // is of a subclass.
    if (ln == 0) return TalUnicode_FromObject(right);
    if (rn == 0) return TalUnicode_FromObject(left);
    if (ln > TAL_SSIZE_T_MAX - rn) {
        TalErr_SetString(TalExc_OverflowError, "strings are too large to concat");
        return nullptr;
    }
    // Both strs are already as narrow as their text allows, so the larger bound suits the result
    // and no scan is needed.
    Tal_UCS4 maxchar = Tal_MAX(TalUnicode_MAX_CHAR_VALUE(left), TalUnicode_MAX_CHAR_VALUE(right));
    TalObject *res = TalUnicode_New(ln + rn, maxchar);
    if (res == nullptr) return nullptr;
    _TalUnicode_FastCopyCharacters(res, 0, left, 0, ln);
    _TalUnicode_FastCopyCharacters(res, ln, right, 0, rn);
    return res;
}

void TalUnicode_Append(TalObject **pleft, TalObject *right) {
    if (pleft == nullptr) {
        TalErr_BadInternalCall();
        return;
    }
    TalObject *left = *pleft;
    // An earlier append in a chain has failed and its exception stands. Doing nothing lets callers
    // append several times and check once at the end.
    if (left == nullptr) return;
    if (right == nullptr || !TalUnicode_Check(left)) {
        // A NULL right operand usually comes from a call that failed; its exception is kept and
        // only a missing one is supplied.
        if (!TalErr_Occurred()) TalErr_BadInternalCall();
        Tal_CLEAR(*pleft);
        return;
    }
    if (!TalUnicode_Check(right)) {
        TalErr_Format(TalExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                      Tal_TYPE(right)->tp_name);
        Tal_CLEAR(*pleft);
        return;
    }
    Tal_ssize_t ln = TalUnicode_GET_LENGTH(left), rn = TalUnicode_GET_LENGTH(right);
    if (ln == 0) {
        TalObject *res = TalUnicode_FromObject(right);
        Tal_SETREF(*pleft, res);
        return;
    }
    if (rn == 0) {
        if (!TalUnicode_CheckExact(left)) {
            TalObject *res = _TalUnicode_Copy(left);
            Tal_SETREF(*pleft, res);
        }
        return;
    }
    if (ln > TAL_SSIZE_T_MAX - rn) {
        TalErr_SetString(TalExc_OverflowError, "strings are too large to concat");
        Tal_CLEAR(*pleft);
        return;
    }
    /* Growing in place, with half again as much room kept for later
       appends, keeps repeated appends to one str linear. */
    if (unicode_modifiable(left) && TalUnicode_MAX_CHAR_VALUE(right) <= TalUnicode_MAX_CHAR_VALUE(left)) {
        Tal_ssize_t need = ln + rn, cap = unicode_capacity(left);
        // For a need of 11 characters the capacity becomes 11 + 5 = 16, and appends up to a length
        // of 15 leave the block where it is. Above a third of the largest size no extra room is
        // asked for, so the sum cannot overflow.
        if (need > cap) cap = need > TAL_SSIZE_T_MAX / 3 ? need : need + need / 2;
        TalObject *res = unicode_resize_compact(left, need, cap);
        if (res == nullptr) {
            // A failed resize leaves the old block valid, so it is released here, and the NULL
            // left in *pleft tells the caller.
            Tal_CLEAR(*pleft);
            return;
        }
        _TalUnicode_FastCopyCharacters(res, ln, right, 0, rn);
        *pleft = res;
        return;
    }
    // Used when left is shared or hashed, or too narrow for right. A failure stores NULL in
    // *pleft, as the other error paths do.
    TalObject *res = TalUnicode_Concat(left, right);
    Tal_SETREF(*pleft, res);
}

void TalUnicode_AppendAndDel(TalObject **pleft, TalObject *right) {
    TalUnicode_Append(pleft, right);
    // The reference to right is given up whether or not the append worked; NULL is allowed.
    Tal_XDECREF(right);
}

int TalUnicode_Compare(TalObject *left, TalObject *right) {
    if (left != nullptr && right != nullptr && TalUnicode_Check(left) && TalUnicode_Check(right)) {
        return unicode_compare(left, right);
    }
    TalErr_Format(TalExc_TypeError, "Can't compare %.100s and %.100s", left ? Tal_TYPE(left)->tp_name : "NULL",
                  right ? Tal_TYPE(right)->tp_name : "NULL");
    // -1 also means that left is the smaller one, so a caller that is not sure of its arguments
    // must ask whether an exception is set.
    return -1;
}

int TalUnicode_CompareWithASCIIString(TalObject *u, const char *s) {
    if (s == nullptr) s = "";
    if (u == nullptr || !TalUnicode_Check(u)) {
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(u);
    int kind = TalUnicode_KIND(u);
    const void *data = TalUnicode_DATA(u);
    Tal_ssize_t i;
    for (i = 0; i < len && s[i] != '\0'; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        // Bytes of s from 128 up count as the Latin-1 characters of the same value and are not
        // decoded as UTF-8.
        Tal_UCS4 c = (unsigned char)s[i];
        if (ch != c) return ch < c ? -1 : 1;
    }
    // Also reached when u holds a zero character where s ends: the loop stops at the end of s, and
    // u counts as the longer one.
    if (i < len) return 1; /* u is longer */
    if (s[i] != '\0') return -1;
    return 0;
}

int TalUnicode_EqualToUTF8AndSize(TalObject *u, const char *s, Tal_ssize_t size) {
    // Bad arguments simply compare as unequal, with no exception set, so a result of 0 needs no
    // check for errors.
    if (u == nullptr || !TalUnicode_Check(u) || (s == nullptr && size != 0) || size < 0) return 0;
    TalUnicodeObject *o = U(u);
    if (o->utf8 != nullptr) return o->utf8_length == size && memcmp(o->utf8, s, (size_t)size) == 0;
    /* Encode character by character without filling the cache. */
    int kind = TalUnicode_KIND(u);
    const void *data = TalUnicode_DATA(u);
    const unsigned char *p = (const unsigned char *)s, *end = p + size;
    for (Tal_ssize_t i = 0; i < o->length; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        unsigned char buf[4];
        int n;
        if (ch < 0x80) {
            buf[0] = (unsigned char)ch;
            n = 1;
        } else if (ch < 0x800) {
            buf[0] = (unsigned char)(0xC0 | (ch >> 6));
            buf[1] = (unsigned char)(0x80 | (ch & 0x3F));
            n = 2;
        } else if (ch < 0x10000) {
            // A lone surrogate has no UTF-8 form, so no byte string can equal this str.
            if (_TalUnicode_IsSurrogate(ch)) return 0;
            buf[0] = (unsigned char)(0xE0 | (ch >> 12));
            buf[1] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            buf[2] = (unsigned char)(0x80 | (ch & 0x3F));
            n = 3;
        } else {
            buf[0] = (unsigned char)(0xF0 | (ch >> 18));
            buf[1] = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
            buf[2] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
            buf[3] = (unsigned char)(0x80 | (ch & 0x3F));
            n = 4;
        }
        // The bytes left are counted before they are compared, so memcmp does not read past the
        // end of s, which need not be terminated.
        if (end - p < n || memcmp(p, buf, (size_t)n) != 0) return 0;
        p += n;
    }
    // All characters matched, but s may have bytes left over; then it is longer and not equal.
    return p == end;
}

int TalUnicode_EqualToUTF8(TalObject *u, const char *s) {
    if (s == nullptr) return 0;
    return TalUnicode_EqualToUTF8AndSize(u, s, (Tal_ssize_t)strlen(s));
}

int _TalUnicode_Equal(TalObject *a, TalObject *b) {
    if (a == b) return 1;
    Tal_ssize_t n = TalUnicode_GET_LENGTH(a);
    if (n != TalUnicode_GET_LENGTH(b)) return 0;
    int ka = TalUnicode_KIND(a), kb = TalUnicode_KIND(b);
    if (ka == kb) return memcmp(TalUnicode_DATA(a), TalUnicode_DATA(b), (size_t)n * (size_t)ka) == 0;
    // The kinds differ, so the text is compared character by character rather than taken as
    // different.
    return unicode_compare(a, b) == 0;
}

int TalUnicode_Equal(TalObject *a, TalObject *b) {
    if (a == nullptr || !TalUnicode_Check(a)) {
        TalErr_Format(TalExc_TypeError, "first argument must be str, not %s", a ? Tal_TYPE(a)->tp_name : "NULL");
        return -1;
    }
    if (b == nullptr || !TalUnicode_Check(b)) {
        TalErr_Format(TalExc_TypeError, "second argument must be str, not %s", b ? Tal_TYPE(b)->tp_name : "NULL");
        return -1;
    }
    return _TalUnicode_Equal(a, b);
}

int _TalUnicode_EqualToASCIIString(TalObject *u, const char *s) {
    if (!TalUnicode_IS_ASCII(u)) return 0;
    size_t len = strlen(s);
    return (size_t)TalUnicode_GET_LENGTH(u) == len && memcmp(TalUnicode_DATA(u), s, len) == 0;
}

TalObject *TalUnicode_RichCompare(TalObject *left, TalObject *right, int op) {
    if (left == nullptr || right == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (!TalUnicode_Check(left) || !TalUnicode_Check(right)) Tal_RETURN_NOTIMPLEMENTED;
    bool r;
    if (op == Tal_EQ || op == Tal_NE) {
        // _TalUnicode_Equal() gives 1 or 0, and the right side is true for == and false for !=, so
        // the comparison turns the answer round for != and leaves it for ==.
        r = _TalUnicode_Equal(left, right) == (op == Tal_EQ);
    } else {
        int c = unicode_compare(left, right);
        switch (op) {
        case Tal_LT:
            r = c < 0;
            break;
        case Tal_LE:
            r = c <= 0;
            break;
        case Tal_GT:
            r = c > 0;
            break;
        case Tal_GE:
            r = c >= 0;
            break;
        default:
            TalErr_BadArgument();
            return nullptr;
        }
    }
    return Tal_NewRef(r ? Tal_True : Tal_False);
}

Tal_hash_t _TalUnicode_Hash(TalObject *u) {
    TalUnicodeObject *o = U(u);
    if (o->hash != -1) return o->hash;
    // The hash covers the bytes as stored, so equal texts hash alike only if they have the same
    // kind. This is why a str must be in its narrowest kind before it is hashed. Caching the value
    // also ends the time in which the str may be changed.
    o->hash = _Tal_HashBytes(TalUnicode_DATA(u), o->length * TalUnicode_KIND(u));
    return o->hash;
}

/* ---- repr ----------------------------------------------------------- */

TalObject *_TalUnicode_Repr(TalObject *u) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(u);
    int kind = TalUnicode_KIND(u);
    const void *data = TalUnicode_DATA(u);
    /* Single quotes unless the text holds some and no double ones. */
    Tal_ssize_t squote = 0, dquote = 0;
    // The first pass adds up the exact length, starting with the two quotes, and the second writes
    // it. Both must sort characters in the same way, or the writes would run past the result or
    // leave part of it unset.
    Tal_ssize_t outlen = 2;
    Tal_UCS4 maxchar = 127;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        Tal_ssize_t incr;
        switch (ch) {
        case '\'':
            squote++;
            incr = 1;
            break;
        case '"':
            dquote++;
            incr = 1;
            break;
        case '\\':
        case '\t':
        case '\r':
        case '\n':
            incr = 2;
            break;
        default:
            if (ch < ' ' || ch == 0x7f)
                incr = 4;
            else if (ch < 0x7f)
                incr = 1;
            else if (_TalUnicode_IsPrintable(ch)) {
                incr = 1;
                // Only characters that are written as themselves can widen the result. Escapes
                // consist of ASCII, so a str of unprintable characters has an ASCII repr.
                if (ch > maxchar) maxchar = ch;
            } else if (ch < 0x100)
                incr = 4;
            else if (ch < 0x10000)
                incr = 6;
            else
                incr = 10;
        }
        if (outlen > TAL_SSIZE_T_MAX - incr - 2) {
            TalErr_SetString(TalExc_OverflowError, "string is too long to generate repr");
            return nullptr;
        }
        outlen += incr;
    }
    Tal_UCS4 quote = '\'';
    // The text it's has a single quote and no double one, so it is put in double quotes and stays
    // at 4 + 2 = 6 characters. With both sorts present single quotes are used, and each one inside
    // costs a backslash.
    if (squote > 0) {
        if (dquote == 0)
            quote = '"';
        else
            outlen += squote; /* the single quotes get a backslash */
    }
    TalObject *res = TalUnicode_New(outlen, maxchar);
    if (res == nullptr) return nullptr;
    int okind = TalUnicode_KIND(res);
    void *odata = TalUnicode_DATA(res);
    Tal_ssize_t o = 0;
    auto put = [&](Tal_UCS4 c) { TalUnicode_WRITE(okind, odata, o++, c); };
    auto hex = [&](Tal_UCS4 c, int digits) {
        // Writes the digits from the highest down, padded with zeros to the width asked for: 0x1F
        // with two digits gives 1f, and 0x20AC with four gives 20ac.
        for (int d = digits - 1; d >= 0; d--) put((Tal_UCS4) "0123456789abcdef"[(c >> (4 * d)) & 0xF]);
    };
    put(quote);
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        // Only the quote chosen as delimiter gets a backslash; the other sort falls through and is
        // written as it is.
        if (ch == quote || ch == '\\') {
            put('\\');
            put(ch);
        } else if (ch == '\t') {
            put('\\');
            put('t');
        } else if (ch == '\n') {
            put('\\');
            put('n');
        } else if (ch == '\r') {
            put('\\');
            put('r');
        } else if (ch < ' ' || ch == 0x7f) {
            put('\\');
            put('x');
            hex(ch, 2);
        } else if (ch < 0x7f || _TalUnicode_IsPrintable(ch)) {
            put(ch);
        } else if (ch < 0x100) {
            put('\\');
            put('x');
            hex(ch, 2);
        } else if (ch < 0x10000) {
            put('\\');
            put('u');
            hex(ch, 4);
        } else {
            put('\\');
            put('U');
            hex(ch, 8);
        }
    }
    put(quote);
    return res;
}

/* ---- iteration ------------------------------------------------------ */

TalObject *_TalUnicode_Iter(TalObject *seq) {
    if (!TalUnicode_Check(seq)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    UnicodeIter *it = TalObject_GC_New(UnicodeIter, &TalUnicodeIter_Type);
    if (it == nullptr) return nullptr;
    it->index = 0;
    it->str = Tal_NewRef(seq);
    // Tracking comes last, when index and str are set, so the collector cannot visit fields that
    // hold garbage.
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

/* An ended interpreter's own table of interned strings goes; the strings
   still in it (kept alive from elsewhere) stay as they are. */
void _TalUnicode_FiniInterpreter(TalInterpreterState *interp) {
    auto *tab = static_cast<InternTable *>(interp->intern_table);
    if (tab == nullptr) return;
    for (size_t i = 0; tab->slots != nullptr && i <= tab->mask; i++) {
        TalObject *s = tab->slots[i];
        // Without this change unicode_dealloc() would later try to take the str out of a table
        // that is gone.
        if (s != nullptr && s != INTERN_DELETED) U(s)->state.interned = SSTATE_NOT_INTERNED;
    }
    TalMem_RawFree(tab->slots);
    delete tab;
    interp->intern_table = nullptr;
}

/* The strings interned while the runtime starts (names cached by its
   sources) are shared by every interpreter: they are made immortal. */
void _TalUnicode_ImmortalizeInterned(void) {
    for (size_t i = 0; intern_table.slots != nullptr && i <= intern_table.mask; i++) {
        TalObject *s = intern_table.slots[i];
        // Singletons and strs that are immortal already are passed over. Changing the count is
        // enough, since the entries stay in their slots.
        if (s == nullptr || s == INTERN_DELETED || U(s)->state.interned != SSTATE_INTERNED_MORTAL) continue;
        s->ob_refcnt = _Tal_IMMORTAL_INITIAL_REFCNT;
        U(s)->state.interned = SSTATE_INTERNED_IMMORTAL;
    }
}
