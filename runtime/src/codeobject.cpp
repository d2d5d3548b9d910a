/* The code type: creation with validation, the line table (Addr2Line,
   Addr2Location, co_lines, co_positions), co_code and the variable-name
   views, replace(), equality and hash, per-interpreter extra slots.
   Built into libtalvo3.14. */
#include "Tal.h"
#include "internal/compile.h"
#include "internal/opcodes.h"
#include "internal/state.h"
#include <atomic>
#include "vm/name_cache.h"
#include <cstring>
#include <string>
#include <vector>

/* Extra data slots of a code object. */
typedef struct {
    // The number of slots in ce_extras, not a byte size. An index at or past it counts as a slot
    // that was never set.
    Tal_ssize_t ce_size;
    // Declared with one element but allocated with ce_size of them, so a block takes
    // sizeof(TalCodeExtra) plus ce_size - 1 further pointers. The allocation and __sizeof__ both
    // use that formula and must stay in step.
    void *ce_extras[1];
} TalCodeExtra;

/* Taken by interpreters with runtime locks of their own at the same time. */
static std::atomic<uint32_t> code_next_version{1};

// Readies the type on first need, so a code object can be created before _TalCode_InitTypes has
// run. Once the ready flag is set, a call costs one test.
static int code_ensure_ready(void) {
    if (TalCode_Type.tp_flags & Tal_TPFLAGS_READY) return 0;
    return TalType_Ready(&TalCode_Type);
}

/* ---- line table ------------------------------------------------------- */

static int read_varint(const uint8_t **p, const uint8_t *end) {
    // Each byte carries six bits of the value, lowest group first, and bit 64 says that another
    // byte follows. The bytes 0x45 0x02 give 5 | (2 << 6) = 133. At the end of the table the
    // result is 0 and the cursor stays put.
    if (*p >= end) return 0;
    unsigned int b = *(*p)++;
    unsigned int value = b & 63;
    unsigned int shift = 6;
    // The shift limit stops after five bytes, which is 30 bits, so the value fits an int and can't
    // turn negative. The end check comes before the read, so a number cut short by the end of the
    // table yields the bits read so far.
    while ((b & 64) && *p < end && shift < 30) {
        b = *(*p)++;
        value |= (b & 63) << shift;
        shift += 6;
    }
    return (int)value;
}

// The lowest bit is the sign and the rest is the magnitude: 6 decodes to 3 and 7 to -3.
static int read_svarint(const uint8_t **p, const uint8_t *end) {
    unsigned int v = (unsigned int)read_varint(p, end);
    return (v & 1) ? -(int)(v >> 1) : (int)(v >> 1);
}

// Sets the cursor before the first entry. The range points straight into the bytes of co_linetable
// and holds no reference, so the code object must outlive it. ar_end starts at 0 because each step
// takes the previous end as its new start.
void _TalCode_InitAddressRange(TalCodeObject *co, TalCodeAddressRange *range) {
    const uint8_t *table = (const uint8_t *)TalBytes_AsString(co->co_linetable);
    range->lo_next = table;
    range->limit = table + TalBytes_GET_SIZE(co->co_linetable);
    range->ar_start = -1;
    range->ar_end = 0;
    range->ar_line = -1;
    // Line numbers in the table are deltas, and this is the base that the first one is added to.
    range->computed_line = co->co_firstlineno;
    range->opaque_start_column = range->opaque_end_column = -1;
    range->opaque_end_line = -1;
}

// Decodes one entry and moves the range over it, returning 1, or returns 0 at the end and leaves
// the range as it was. An entry's first byte has the high bit set, then four bits of code and
// three bits of length minus one: 0xD1 is code 10 over two code units.
int _TalLineTable_NextAddressRange(TalCodeAddressRange *r) {
    // A zero byte, or one without the high bit, ends the walk just as the end of the buffer does.
    // TalCode_NewEmpty closes its table with such a zero.
    if (r->lo_next >= r->limit || *r->lo_next == 0 || !(*r->lo_next & 0x80)) return 0;
    unsigned int first = *r->lo_next++;
    int code = (first >> 3) & 15;
    int length = (int)(first & 7) + 1;
    int line = r->computed_line, end_line = -1, col = -1, end_col = -1;
    switch (code) {
    case TAL_CODE_LOCATION_NONE:
        // Only the reported line becomes -1. computed_line is left alone, so the next delta still
        // counts from the last real line.
        line = -1;
        break;
    case TAL_CODE_LOCATION_NO_COLUMNS:
        r->computed_line += read_svarint(&r->lo_next, r->limit);
        line = end_line = r->computed_line;
        break;
    case TAL_CODE_LOCATION_LONG:
        // The reads must follow the stored order: line delta, number of further lines, start
        // column, end column. Both columns are stored plus one, so a stored 0 comes out as -1,
        // meaning no column.
        r->computed_line += read_svarint(&r->lo_next, r->limit);
        line = r->computed_line;
        end_line = line + read_varint(&r->lo_next, r->limit);
        col = read_varint(&r->lo_next, r->limit) - 1;
        end_col = read_varint(&r->lo_next, r->limit) - 1;
        break;
    case 10:
    case 11:
    case 12:
        // Codes 10, 11 and 12 move the line forward by 0, 1 and 2. Two plain bytes follow, holding
        // the start and end columns.
        r->computed_line += code - 10;
        line = end_line = r->computed_line;
        col = r->lo_next < r->limit ? *r->lo_next++ : -1;
        end_col = r->lo_next < r->limit ? *r->lo_next++ : -1;
        break;
    default: {
        // The short form stays on the current line and packs the columns into the code and one
        // more byte. With code 3 and second byte 0x25 the start column is 3 * 8 + 2 = 26 and the
        // end column is 26 + 5 = 31.
        int second = r->lo_next < r->limit ? *r->lo_next++ : 0;
        line = end_line = r->computed_line;
        col = code * 8 + ((second >> 4) & 7);
        end_col = col + (second & 15);
        break;
    }
    }
    // Ranges are contiguous: each starts where the last one ended, and the table stores only
    // lengths. Lengths count code units of two bytes, while ar_start and ar_end are byte offsets.
    r->ar_start = r->ar_end;
    r->ar_end = r->ar_start + length * (int)sizeof(uint16_t);
    r->ar_line = line;
    r->opaque_end_line = end_line;
    r->opaque_start_column = col;
    r->opaque_end_column = end_col;
    return 1;
}

// Walks the table from its start on each call, because an entry makes sense only after the deltas
// before it. The cost grows with the position of the unit, so a caller that needs the whole table
// does better to step through the ranges itself, as code_lines does.
int _TalCode_UnitLocation(TalCodeObject *co, int unit, int *line, int *end_line, int *col, int *end_col) {
    TalCodeAddressRange r;
    _TalCode_InitAddressRange(co, &r);
    int offset = unit * (int)sizeof(uint16_t);
    while (_TalLineTable_NextAddressRange(&r)) {
        // The end is exclusive. A match returns 1 even if its entry carries no location, in which
        // case the line is -1. A return of 0 means that no entry covers the unit.
        if (offset >= r.ar_start && offset < r.ar_end) {
            *line = r.ar_line;
            *end_line = r.ar_line < 0 ? -1 : r.opaque_end_line;
            *col = r.opaque_start_column;
            *end_col = r.opaque_end_column;
            return 1;
        }
    }
    *line = *end_line = *col = *end_col = -1;
    return 0;
}

int TalCode_Addr2Line(TalCodeObject *co, int byte_offset) {
    // A negative offset stands for a point before the first instruction and maps to the first line
    // of the code.
    if (byte_offset < 0) return co->co_firstlineno;
    int line, end_line, col, end_col;
    // Dividing by the unit size lets an odd offset find the instruction it lies in: offsets 6 and
    // 7 both become unit 3. The return value can be ignored because the outputs are -1 when
    // nothing is found, and that -1 is passed on as the line.
    _TalCode_UnitLocation(co, byte_offset / (int)sizeof(uint16_t), &line, &end_line, &col, &end_col);
    return line;
}

int TalCode_Addr2Location(TalCodeObject *co, int byte_offset, int *start_line, int *start_column, int *end_line,
                          int *end_column) {
    // As in TalCode_Addr2Line, but the columns become 0 here rather than -1.
    if (byte_offset < 0) {
        *start_line = *end_line = co->co_firstlineno;
        *start_column = *end_column = 0;
        return 1;
    }
    _TalCode_UnitLocation(co, byte_offset / (int)sizeof(uint16_t), start_line, end_line, start_column, end_column);
    // The result is 1 on this path too, so a caller learns of a missing location from values of -1
    // and not from the return value.
    return 1;
}

/* ---- creation ----------------------------------------------------------- */

static int check_str_tuple(TalObject *t, const char *what) {
    // Tuple subclasses are refused, and null gets the same TypeError. This test has to come first
    // because the loop uses the unchecked tuple macros. An empty tuple passes.
    if (t == nullptr || !TalTuple_CheckExact(t)) {
        TalErr_Format(TalExc_TypeError, "code: %s must be a tuple", what);
        return -1;
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(t); i++) {
        if (!TalUnicode_Check(TalTuple_GET_ITEM(t, i))) {
            TalErr_Format(TalExc_TypeError, "code: %s must contain only strings", what);
            return -1;
        }
    }
    return 0;
}

// Returns 0, or -1 with an exception set at the first rule broken. It changes nothing in con and
// takes no references. The order of the checks matters: each object's type is tested before its
// size or items are read with unchecked macros.
int _TalCode_Validate(_TalCodeConstructor *con) {
    if (con->filename == nullptr || !TalUnicode_Check(con->filename) || con->name == nullptr ||
        !TalUnicode_Check(con->name) || con->qualname == nullptr || !TalUnicode_Check(con->qualname)) {
        TalErr_SetString(TalExc_TypeError, "code: filename, name and qualname must be strings");
        return -1;
    }
    // An instruction is a 16-bit unit, so an odd byte count would leave half of one at the end.
    if (con->code == nullptr || !TalBytes_Check(con->code) || TalBytes_GET_SIZE(con->code) % 2 != 0) {
        TalErr_SetString(TalExc_ValueError, "code: co_code must be bytes of an even length");
        return -1;
    }
    if (con->linetable == nullptr || !TalBytes_Check(con->linetable)) {
        TalErr_SetString(TalExc_TypeError, "code: co_linetable must be bytes");
        return -1;
    }
    if (con->exceptiontable == nullptr || !TalBytes_Check(con->exceptiontable)) {
        TalErr_SetString(TalExc_TypeError, "code: co_exceptiontable must be bytes");
        return -1;
    }
    if (con->consts == nullptr || !TalTuple_CheckExact(con->consts)) {
        TalErr_SetString(TalExc_TypeError, "code: co_consts must be a tuple");
        return -1;
    }
    if (check_str_tuple(con->names, "co_names") < 0) return -1;
    if (check_str_tuple(con->localsplusnames, "co_localsplusnames") < 0) return -1;
    // Kinds and names are parallel arrays, and names_of_kind indexes both with the same counter.
    // The size of localsplusnames can be read here only because check_str_tuple has just accepted
    // it.
    if (con->localspluskinds == nullptr || !TalBytes_Check(con->localspluskinds) ||
        TalBytes_GET_SIZE(con->localspluskinds) != TalTuple_GET_SIZE(con->localsplusnames)) {
        TalErr_SetString(TalExc_ValueError, "code: co_localspluskinds must be bytes, one kind per local name");
        return -1;
    }
    if (con->argcount < 0 || con->posonlyargcount < 0 || con->kwonlyargcount < 0 || con->stacksize < 0) {
        TalErr_SetString(TalExc_ValueError, "code: argument counts and stack size must not be negative");
        return -1;
    }
    // Positional-only arguments are counted inside argcount, so they can never outnumber it.
    if (con->argcount < con->posonlyargcount) {
        TalErr_SetString(TalExc_ValueError, "code: co_posonlyargcount exceeds co_argcount");
        return -1;
    }
    const char *kinds = TalBytes_AsString(con->localspluskinds);
    Tal_ssize_t n = TalBytes_GET_SIZE(con->localspluskinds), nlocals = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (kinds[i] & TAL_CO_FAST_LOCAL) nlocals++;
    }
    // Arguments live in the local slots, and the *args and **kwargs variables take one each. With
    // argcount 2, kwonlyargcount 1 and the varargs flag set, at least 4 names must be marked
    // local. The cast makes the sum run in Tal_ssize_t rather than int.
    Tal_ssize_t nargs = (Tal_ssize_t)con->argcount + con->kwonlyargcount + ((con->flags & TAL_CO_VARARGS) != 0) +
                        ((con->flags & TAL_CO_VARKEYWORDS) != 0);
    if (nargs > nlocals) {
        TalErr_SetString(TalExc_ValueError, "code: co_varnames is too small");
        return -1;
    }
    return 0;
}

// Gives the index of the first RESUME, counted in code units and not bytes. The opcode is the low
// byte of a unit. Code without a RESUME gives 0, the same as code that begins with one.
static int first_traceable(const uint16_t *code, Tal_ssize_t n) {
    for (Tal_ssize_t i = 0; i < n; i++) {
        if ((code[i] & 0xFF) == RESUME) return (int)i;
    }
    return 0;
}

/* ---- code watchers ---------------------------------------------------------------------- */

namespace {

// The active mask is a uint8_t with one bit per slot, so more than eight watchers would need a
// wider mask as well.
constexpr int kCodeWatchers = 8;
// A null entry marks a free slot. Entry i and bit i of code_watchers_active are set and cleared
// together, so notify_code_watchers can call through a slot after testing just its bit.
TalCode_WatchCallback code_watchers[kCodeWatchers];
uint8_t code_watchers_active;

void notify_code_watchers(TalCode_WatchEvent event, TalCodeObject *co) {
    for (int i = 0; i < kCodeWatchers; i++) {
        if (!(code_watchers_active & (1 << i))) continue;
        // Any exception already pending is put aside so that a callback starts with none, and is
        // put back afterwards. Creation and destruction can thus report to watchers without
        // disturbing the caller's error state.
        TalObject *saved = TalErr_GetRaisedException();
        // A failing callback can't stop the event: its exception is reported as unraisable and the
        // next watcher is still called.
        if (code_watchers[i](event, co) < 0) {
            TalErr_FormatUnraisable("Exception ignored in %s watcher callback for %R",
                                    event == TalCode_EVENT_CREATE ? "create" : "destroy", (TalObject *)co);
        }
        TalErr_SetRaisedException(saved);
    }
}

}  // namespace

// Takes the lowest free slot and returns its index, which is the ID that TalCode_ClearWatcher
// expects. With all eight taken it returns -1 and sets RuntimeError.
int TalCode_AddWatcher(TalCode_WatchCallback callback) {
    for (int i = 0; i < kCodeWatchers; i++) {
        if (code_watchers[i] == nullptr) {
            code_watchers[i] = callback;
            code_watchers_active |= (uint8_t)(1 << i);
            return i;
        }
    }
    TalErr_SetString(TalExc_RuntimeError, "no more code watcher IDs available");
    return -1;
}

int TalCode_ClearWatcher(int watcher_id) {
    if (watcher_id < 0 || watcher_id >= kCodeWatchers) {
        TalErr_Format(TalExc_ValueError, "Invalid code watcher ID %d", watcher_id);
        return -1;
    }
    // Clearing an ID twice is an error, unless the slot has been given to a new watcher in
    // between, since IDs are reused.
    if (code_watchers[watcher_id] == nullptr) {
        TalErr_Format(TalExc_ValueError, "No code watcher set for ID %d", watcher_id);
        return -1;
    }
    code_watchers[watcher_id] = nullptr;
    // Drops just this watcher's bit: for ID 3 the mask is 0xF7.
    code_watchers_active &= (uint8_t) ~(1 << watcher_id);
    return 0;
}

// Builds a code object from con and returns a new reference, or null with an exception set.
// Everything is validated before anything is allocated, so the rest can use unchecked macros. The
// object takes its own references, and the caller keeps and must release those in con.
TalCodeObject *_TalCode_New(_TalCodeConstructor *con) {
    if (code_ensure_ready() < 0 || _TalCode_Validate(con) < 0) return nullptr;
    Tal_ssize_t nunits = TalBytes_GET_SIZE(con->code) / 2;
    const size_t header = offsetof(TalCodeObject, co_code_adaptive);
    // The name cache shares the object's memory block. Its need is worked out in code units so
    // that it can simply be added to the item count of the allocation.
    Tal_ssize_t cache_units = vm_name_cache_units(header, nunits, TalTuple_GET_SIZE(con->names));
    TalCodeObject *co = (TalCodeObject *)_TalObject_NewVar(&TalCode_Type, nunits + cache_units);
    if (co == nullptr) return nullptr;
    // The size goes back to the number of instructions. Loops and comparisons bounded by Tal_SIZE
    // would otherwise run on into the name cache.
    Tal_SET_SIZE(co, nunits);
    memset(vm_code_name_cache(co), 0, (size_t)TalTuple_GET_SIZE(con->names) * sizeof(VMNameCache));
    // Clears the fields between the object header, which the allocator has filled in, and the
    // instructions. The counters below are incremented from this zero, and co_extra,
    // co_weakreflist, _co_cached_code and _co_monitoring rely on it to read as null until they are
    // first used.
    memset((char *)co + sizeof(TalVarObject), 0, offsetof(TalCodeObject, co_code_adaptive) - sizeof(TalVarObject));
    memcpy(co->co_code_adaptive, TalBytes_AsString(con->code), (size_t)nunits * 2);
    co->co_consts = Tal_NewRef(con->consts);
    co->co_names = Tal_NewRef(con->names);
    co->co_exceptiontable = Tal_NewRef(con->exceptiontable);
    co->co_flags = con->flags;
    co->co_argcount = con->argcount;
    co->co_posonlyargcount = con->posonlyargcount;
    co->co_kwonlyargcount = con->kwonlyargcount;
    co->co_stacksize = con->stacksize;
    co->co_firstlineno = con->firstlineno;
    co->co_localsplusnames = Tal_NewRef(con->localsplusnames);
    co->co_localspluskinds = Tal_NewRef(con->localspluskinds);
    co->co_filename = Tal_NewRef(con->filename);
    co->co_name = Tal_NewRef(con->name);
    co->co_qualname = Tal_NewRef(con->qualname);
    co->co_linetable = Tal_NewRef(con->linetable);
    // Interning may replace the pointer it is given, so it works on the object's own references,
    // after they were taken, and leaves con as it was.
    TalUnicode_InternInPlace(&co->co_name);
    TalUnicode_InternInPlace(&co->co_filename);
    const char *kinds = TalBytes_AsString(con->localspluskinds);
    Tal_ssize_t nlp = TalBytes_GET_SIZE(con->localspluskinds);
    for (Tal_ssize_t i = 0; i < nlp; i++) {
        // The bits are tested one by one because a slot can be both local and cell. An argument
        // captured by a nested function raises co_nlocals and co_ncellvars but takes one slot, so
        // the three counts can add up to more than co_nlocalsplus.
        if (kinds[i] & TAL_CO_FAST_LOCAL) co->co_nlocals++;
        if (kinds[i] & TAL_CO_FAST_CELL) co->co_ncellvars++;
        if (kinds[i] & TAL_CO_FAST_FREE) co->co_nfreevars++;
    }
    co->co_nlocalsplus = (int)nlp;
    // A frame needs room for the named variables and the evaluation stack: 3 names and a stack of
    // 4 make 7 slots.
    co->co_framesize = co->co_nlocalsplus + co->co_stacksize;
    // The atomic add gives each caller its own number even when interpreters create code at the
    // same moment.
    co->co_version = code_next_version.fetch_add(1);
    // Reads the object's own instructions, so it has to come after they are copied in.
    co->_co_firsttraceable = first_traceable(_TalCode_CODE(co), nunits);
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp != nullptr) interp->code_object_generation++;
    // Comes last so that a watcher receives a finished object. The repr used to report a failing
    // watcher also needs the name and filename in place.
    if (code_watchers_active) notify_code_watchers(TalCode_EVENT_CREATE, co);
    return co;
}

/* localsplus from the classic name lists. */
static int build_localsplus(TalObject *varnames, TalObject *cellvars, TalObject *freevars, int argcount,
                            int posonly, int kwonly, int flags, TalObject **names_out, TalObject **kinds_out) {
    // Slots are laid out as the local variables, then the cell variables that aren't locals, then
    // the free variables. The macros here check nothing, so the three arguments must be tuples
    // already.
    Tal_ssize_t nv = TalTuple_GET_SIZE(varnames), nc = TalTuple_GET_SIZE(cellvars),
                nf = TalTuple_GET_SIZE(freevars);
    std::vector<TalObject *> names;
    std::string kinds;
    for (Tal_ssize_t i = 0; i < nv; i++) {
        names.push_back(TalTuple_GET_ITEM(varnames, i));
        unsigned char k = TAL_CO_FAST_LOCAL;
        // The position in varnames decides the kind. With posonly 1, argcount 2, kwonly 1 and the
        // varargs flag, slot 0 is positional only, slot 1 positional or keyword, slot 2 keyword
        // only, slot 3 *args, and later slots are plain locals.
        if (i < posonly) {
            k |= TAL_CO_FAST_ARG_POS;
        } else if (i < argcount) {
            k |= TAL_CO_FAST_ARG_POS | TAL_CO_FAST_ARG_KW;
        } else if (i < argcount + kwonly) {
            k |= TAL_CO_FAST_ARG_KW;
        } else {
            // Counts the slots after the named arguments. *args comes first if present, so
            // **kwargs is at 1 when both flags are set and at 0 when it is alone.
            int extra = (int)i - argcount - kwonly;
            if ((flags & TAL_CO_VARARGS) && extra == 0) {
                k |= TAL_CO_FAST_ARG_VAR | TAL_CO_FAST_ARG_POS;
            } else if ((flags & TAL_CO_VARKEYWORDS) && extra == ((flags & TAL_CO_VARARGS) ? 1 : 0)) {
                k |= TAL_CO_FAST_ARG_VAR | TAL_CO_FAST_ARG_KW;
            }
        }
        kinds += (char)k;
    }
    for (Tal_ssize_t i = 0; i < nc; i++) {
        TalObject *name = TalTuple_GET_ITEM(cellvars, i);
        bool merged = false;
        for (Tal_ssize_t j = 0; j < nv; j++) {
            int eq = TalUnicode_Compare(name, TalTuple_GET_ITEM(varnames, j));
            if (eq == 0) {
                // A captured local keeps its slot and gains the cell bit instead of being listed
                // twice. For varnames (a, b) and cellvars (b, c) the names become a, b, c, with b
                // both local and cell.
                kinds[(size_t)j] = (char)((unsigned char)kinds[(size_t)j] | TAL_CO_FAST_CELL);
                merged = true;
                break;
            }
        }
        if (!merged) {
            names.push_back(name);
            kinds += (char)TAL_CO_FAST_CELL;
        }
    }
    for (Tal_ssize_t i = 0; i < nf; i++) {
        // Free variables are appended without looking for duplicates, which keeps them together at
        // the end in the order given.
        names.push_back(TalTuple_GET_ITEM(freevars, i));
        kinds += (char)TAL_CO_FAST_FREE;
    }
    *names_out = _TalTuple_FromArray(names.data(), (Tal_ssize_t)names.size());
    if (*names_out == nullptr) return -1;
    *kinds_out = TalBytes_FromStringAndSize(kinds.data(), (Tal_ssize_t)kinds.size());
    if (*kinds_out == nullptr) {
        // On failure the names tuple is released here, so a caller that gets -1 has nothing to
        // free.
        Tal_CLEAR(*names_out);
        return -1;
    }
    return 0;
}

TalCodeObject *TalUnstable_Code_New(int argcount, int kwonlyargcount, int nlocals, int stacksize, int flags,
                                    TalObject *code, TalObject *consts, TalObject *names, TalObject *varnames,
                                    TalObject *freevars, TalObject *cellvars, TalObject *filename, TalObject *name,
                                    TalObject *qualname, int firstlineno, TalObject *linetable,
                                    TalObject *exceptiontable) {
    (void)nlocals;
    // build_localsplus reads these tuples with unchecked macros and runs before _TalCode_Validate,
    // so they have to be checked here. The remaining arguments are left to _TalCode_New.
    if (check_str_tuple(varnames, "co_varnames") < 0 || check_str_tuple(freevars, "co_freevars") < 0 ||
        check_str_tuple(cellvars, "co_cellvars") < 0) {
        return nullptr;
    }
    TalObject *lpnames, *lpkinds;
    // The 0 is the positional-only count, which this interface has no argument for. nlocals is
    // ignored because the count is derived from the kinds built here.
    if (build_localsplus(varnames, cellvars, freevars, argcount, 0, kwonlyargcount, flags, &lpnames, &lpkinds) <
        0) {
        return nullptr;
    }
    // Zeroing the struct also sets posonlyargcount to 0, in agreement with the kinds just built.
    _TalCodeConstructor con = {};
    con.filename = filename;
    con.name = name;
    // A null qualname falls back to the plain name, since validation refuses a null one.
    con.qualname = qualname != nullptr ? qualname : name;
    con.flags = flags;
    con.code = code;
    con.firstlineno = firstlineno;
    con.linetable = linetable;
    con.consts = consts;
    con.names = names;
    con.localsplusnames = lpnames;
    con.localspluskinds = lpkinds;
    con.argcount = argcount;
    con.kwonlyargcount = kwonlyargcount;
    con.stacksize = stacksize;
    con.exceptiontable = exceptiontable;
    TalCodeObject *co = _TalCode_New(&con);
    // The new object holds references of its own, so these two are dropped whether or not creation
    // worked.
    Tal_DECREF(lpnames);
    Tal_DECREF(lpkinds);
    return co;
}

TalCodeObject *TalCode_NewEmpty(const char *filename, const char *funcname, int firstlineno) {
    /* Code that fails loudly if it is ever run: its frames only carry a
       place for tracebacks. */
    const uint16_t units[] = {RESUME, LOAD_ASSERTION_ERROR, (uint16_t)(RAISE_VARARGS | (1 << 8))};
    // One entry with length bits 2 covers all three units, and the next byte is a line delta of 0,
    // so each of them reports firstlineno. The last 0 ends the table.
    const uint8_t lines[] = {(uint8_t)(0x80 | (TAL_CODE_LOCATION_NO_COLUMNS << 3) | 2), 0, 0};
    TalObject *fn = TalUnicode_DecodeFSDefault(filename);
    TalObject *name = TalUnicode_FromString(funcname);
    TalObject *code = TalBytes_FromStringAndSize((const char *)units, sizeof units);
    TalObject *linetable = TalBytes_FromStringAndSize((const char *)lines, sizeof lines);
    TalObject *empty_bytes = TalBytes_FromStringAndSize("", 0);
    TalObject *empty = TalTuple_New(0);
    TalCodeObject *co = nullptr;
    // The objects are created without separate checks and tested together here. If one is missing,
    // the result stays null with that failure's exception set, and the releases below accept null.
    if (fn != nullptr && name != nullptr && code != nullptr && linetable != nullptr && empty_bytes != nullptr &&
        empty != nullptr) {
        _TalCodeConstructor con = {};
        con.filename = fn;
        con.name = name;
        con.qualname = name;
        con.code = code;
        con.firstlineno = firstlineno;
        con.linetable = linetable;
        con.consts = empty;
        con.names = empty;
        con.localsplusnames = empty;
        con.localspluskinds = empty_bytes;
        // One slot is enough: the AssertionError is pushed and then raised.
        con.stacksize = 1;
        con.exceptiontable = empty_bytes;
        co = _TalCode_New(&con);
    }
    Tal_XDECREF(fn);
    Tal_XDECREF(name);
    Tal_XDECREF(code);
    Tal_XDECREF(linetable);
    Tal_XDECREF(empty_bytes);
    Tal_XDECREF(empty);
    return co;
}

/* ---- views -------------------------------------------------------------- */

TalObject *TalCode_GetCode(TalCodeObject *co) {
    // The bytes are built at the first call and kept in the object until it is freed. Each caller
    // gets a new reference to that same object. A failed attempt leaves the field null, so the
    // next call tries again.
    if (co->_co_cached_code == nullptr) {
        co->_co_cached_code = TalBytes_FromStringAndSize(co->co_code_adaptive, _TalCode_NBYTES(co));
        if (co->_co_cached_code == nullptr) return nullptr;
    }
    return Tal_NewRef(co->_co_cached_code);
}

// Picks the slots that have the given kind bit, in slot order, and builds a new tuple on each
// call. Since a bit is tested and not the whole kind, a captured argument shows up in both the
// varnames and the cellvars.
static TalObject *names_of_kind(TalCodeObject *co, int kind) {
    const char *kinds = TalBytes_AsString(co->co_localspluskinds);
    std::vector<TalObject *> out;
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        if (kinds[i] & kind) out.push_back(TalTuple_GET_ITEM(co->co_localsplusnames, i));
    }
    return _TalTuple_FromArray(out.data(), (Tal_ssize_t)out.size());
}

TalObject *TalCode_GetVarnames(TalCodeObject *co) { return names_of_kind(co, TAL_CO_FAST_LOCAL); }
TalObject *TalCode_GetCellvars(TalCodeObject *co) { return names_of_kind(co, TAL_CO_FAST_CELL); }
TalObject *TalCode_GetFreevars(TalCodeObject *co) { return names_of_kind(co, TAL_CO_FAST_FREE); }

// Returns 1 if each RETURN_VALUE comes directly after a LOAD_CONST of None. Code with no
// RETURN_VALUE also gives 1. The scan follows the order of the units, not the jumps between them.
int _TalCode_ReturnsOnlyNone(TalCodeObject *co) {
    Tal_ssize_t nconsts = TalTuple_GET_SIZE(co->co_consts);
    Tal_ssize_t none_index = -1;
    for (Tal_ssize_t i = 0; i < nconsts; i++) {
        // None is a singleton, so comparing pointers is enough. Only its first index is kept, and
        // a load of None through a later duplicate would count as another value.
        if (TalTuple_GET_ITEM(co->co_consts, i) == Tal_None) {
            none_index = i;
            break;
        }
    }
    const uint16_t *code = _TalCode_CODE(co);
    Tal_ssize_t n = Tal_SIZE(co);
    int prev_op = -1, prev_arg = 0, ext = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        int op = code[i] & 0xFF;
        // An argument above 255 is spread over prefix units that each add eight higher bits.
        // EXTENDED_ARG 1 followed by LOAD_CONST 4 gives (1 << 8) | 4 = 260.
        int arg = (code[i] >> 8) | ext;
        if (op == EXTENDED_ARG) {
            ext = arg << 8;
            // Skipping the update of prev_op and prev_arg keeps the prefix out of the test on the
            // instruction before a return.
            continue;
        }
        ext = 0;
        if (op == RETURN_VALUE) {
            if (!(prev_op == LOAD_CONST && prev_arg == none_index && none_index >= 0)) return 0;
        }
        prev_op = op;
        prev_arg = arg;
    }
    return 1;
}

/* ---- extra slots -------------------------------------------------------- */

Tal_ssize_t TalUnstable_Eval_RequestCodeExtraIndex(freefunc free) {
    // Hands out slot numbers in order from 0, separately for each interpreter, and never takes one
    // back. The free function is stored under the same number and is used when a value is replaced
    // or its code object dies. It may be null if the values need no release.
    TalInterpreterState *interp = _TalInterpreterState_GET();
    // At most 255 numbers are given out, 0 to 254. Past that the result is -1 with no exception
    // set.
    if (interp->co_extra_user_count >= 255) return -1;
    Tal_ssize_t index = interp->co_extra_user_count++;
    interp->co_extra_freefuncs[index] = free;
    return index;
}

int TalUnstable_Code_GetExtra(TalObject *code, Tal_ssize_t index, void **extra) {
    if (code == nullptr || !TalCode_Check(code) || index < 0) {
        TalErr_BadInternalCall();
        return -1;
    }
    // An index that was never stored on this object reads as null and still counts as success, so
    // a caller must test the value as well as the return code.
    TalCodeExtra *ce = (TalCodeExtra *)((TalCodeObject *)code)->co_extra;
    *extra = (ce == nullptr || index >= ce->ce_size) ? nullptr : ce->ce_extras[index];
    return 0;
}

int TalUnstable_Code_SetExtra(TalObject *code, Tal_ssize_t index, void *extra) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    // The index must have come from TalUnstable_Eval_RequestCodeExtraIndex in this interpreter, or
    // there would be no free function entry to go with it.
    if (code == nullptr || !TalCode_Check(code) || index < 0 || index >= interp->co_extra_user_count) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalCodeObject *co = (TalCodeObject *)code;
    TalCodeExtra *ce = (TalCodeExtra *)co->co_extra;
    // The array grows to the number of indices requested so far, not just to this one. With 3
    // requested, storing at index 0 makes 3 slots. If a fourth is requested later, storing at
    // index 3 grows it to 4 and keeps the first three values.
    if (ce == nullptr || ce->ce_size <= index) {
        Tal_ssize_t size = interp->co_extra_user_count;
        TalCodeExtra *grown =
            (TalCodeExtra *)TalMem_Realloc(ce, sizeof(TalCodeExtra) + (size_t)(size - 1) * sizeof(void *));
        // A failed realloc leaves the old block intact, and co_extra still points to it, so the
        // values stored earlier survive.
        if (grown == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        // In a block that was just created ce_size is not set yet, so it is read only if there was
        // a block before. The new slots must be nulled because both the release below and
        // code_dealloc treat a non-null slot as a live value.
        Tal_ssize_t old = ce == nullptr ? 0 : grown->ce_size;
        for (Tal_ssize_t i = old; i < size; i++) grown->ce_extras[i] = nullptr;
        grown->ce_size = size;
        co->co_extra = grown;
        ce = grown;
    }
    void *old = ce->ce_extras[index];
    // The slot owns its value, so the old one is released before it is overwritten. Storing null
    // is thus the way to empty a slot.
    if (old != nullptr && interp->co_extra_freefuncs[index] != nullptr) interp->co_extra_freefuncs[index](old);
    ce->ce_extras[index] = extra;
    return 0;
}

/* ---- the type ----------------------------------------------------------- */

/* Monitoring data of a code object (vm/monitoring.cpp). */
void _TalVM_FreeCodeMonitoring(TalCodeObject *co);

static void code_dealloc(TalObject *self) {
    TalCodeObject *co = (TalCodeObject *)self;
    if (code_watchers_active) {
        /* Alive again while the watchers look; one may keep it. */
        Tal_SET_REFCNT(co, 1);
        // The watchers need a count of at least one, or a temporary reference taken and dropped by
        // a callback would bring the object back into this function while it is still running.
        notify_code_watchers(TalCode_EVENT_DESTROY, co);
        // The count is lowered by hand because an ordinary decref reaching zero would call this
        // function again.
        Tal_SET_REFCNT(co, Tal_REFCNT(co) - 1);
        // A count above zero means that a watcher kept a reference. Nothing has been released yet,
        // so the object is still whole, and the watchers hear of it again when it dies for good.
        if (Tal_REFCNT(co) != 0) return;
    }
    if (co->_co_monitoring != nullptr) _TalVM_FreeCodeMonitoring(co);
    TalCodeExtra *ce = (TalCodeExtra *)co->co_extra;
    if (ce != nullptr) {
        TalInterpreterState *interp = _TalInterpreterState_GET();
        for (Tal_ssize_t i = 0; i < ce->ce_size; i++) {
            // Free functions belong to the interpreter and are found by slot number. Null values
            // and slots registered without a free function are passed over.
            if (ce->ce_extras[i] != nullptr && interp != nullptr && interp->co_extra_freefuncs[i] != nullptr) {
                interp->co_extra_freefuncs[i](ce->ce_extras[i]);
            }
        }
        TalMem_Free(ce);
    }
    // Weak references are cleared before the fields below are given up, while the object is still
    // intact.
    if (co->co_weakreflist != nullptr) TalObject_ClearWeakRefs(self);
    Tal_XDECREF(co->co_consts);
    Tal_XDECREF(co->co_names);
    Tal_XDECREF(co->co_exceptiontable);
    Tal_XDECREF(co->co_localsplusnames);
    Tal_XDECREF(co->co_localspluskinds);
    Tal_XDECREF(co->co_filename);
    Tal_XDECREF(co->co_name);
    Tal_XDECREF(co->co_qualname);
    Tal_XDECREF(co->co_linetable);
    Tal_XDECREF(co->_co_cached_code);
    Tal_TYPE(self)->tp_free(self);
}

static TalObject *code_repr(TalObject *self) {
    TalCodeObject *co = (TalCodeObject *)self;
    if (co->co_filename != nullptr && TalUnicode_Check(co->co_filename)) {
        return TalUnicode_FromFormat("<code object %U at %p, file \"%U\", line %d>", co->co_name, self,
                                     co->co_filename, co->co_firstlineno);
    }
    return TalUnicode_FromFormat("<code object %U at %p, file ???, line %d>", co->co_name, self,
                                 co->co_firstlineno);
}

/* Constants compare by kind as well as value (0 vs 0.0 vs -0.0 vs False). */
static TalObject *consts_key(TalObject *consts) {
    // Maps each constant to a pair of its type and value, so that equality and hash can both work
    // on ordinary tuples. 1 and True are equal as values, but their pairs differ in the type.
    Tal_ssize_t n = TalTuple_GET_SIZE(consts);
    TalObject *out = TalTuple_New(n);
    if (out == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *item = TalTuple_GET_ITEM(consts, i);
        TalObject *key;
        // Floats and complex numbers go by their bytes. That keeps 0.0 apart from -0.0, and makes
        // a NaN equal to another with the same bits, which a comparison by value would not.
        if (TalFloat_CheckExact(item) || TalComplex_CheckExact(item)) {
            double parts[2] = {0, 0};
            if (TalFloat_CheckExact(item)) {
                parts[0] = TalFloat_AsDouble(item);
            } else {
                parts[0] = TalComplex_RealAsDouble(item);
                parts[1] = TalComplex_ImagAsDouble(item);
            }
            TalObject *bits = TalBytes_FromStringAndSize((const char *)parts, sizeof parts);
            key = bits == nullptr ? nullptr : TalTuple_Pack(2, (TalObject *)Tal_TYPE(item), bits);
            Tal_XDECREF(bits);
        } else if (TalTuple_CheckExact(item)) {
            // Nested tuples are converted in the same way, so (1,) and (1.0,) also stay apart.
            key = consts_key(item);
        } else {
            // Other constants keep their own equality. A nested code object is therefore compared
            // by code_richcompare in turn.
            key = TalTuple_Pack(2, (TalObject *)Tal_TYPE(item), item);
        }
        if (key == nullptr) {
            Tal_DECREF(out);
            return nullptr;
        }
        // The result tuple takes over the reference to key, so it isn't released here.
        TalTuple_SET_ITEM(out, i, key);
    }
    return out;
}

static TalObject *code_richcompare(TalObject *self, TalObject *other, int op) {
    // Code objects have no order. Anything but == and != between two of them is left to the other
    // operand.
    if ((op != Tal_EQ && op != Tal_NE) || !TalCode_Check(self) || !TalCode_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalCodeObject *a = (TalCodeObject *)self, *b = (TalCodeObject *)other;
    int eq = a == b;
    if (!eq) {
        // Plain fields come first because they are cheap. The sizes must be found equal before
        // memcmp, which reads the length of a from both. The filename, qualified name and stack
        // size are not compared, so objects that differ only there are equal.
        eq = a->co_argcount == b->co_argcount && a->co_posonlyargcount == b->co_posonlyargcount &&
             a->co_kwonlyargcount == b->co_kwonlyargcount && a->co_flags == b->co_flags &&
             a->co_firstlineno == b->co_firstlineno && Tal_SIZE(a) == Tal_SIZE(b) &&
             memcmp(a->co_code_adaptive, b->co_code_adaptive, (size_t)_TalCode_NBYTES(a)) == 0;
        TalObject *pairs[][2] = {
            {a->co_name, b->co_name},
            {a->co_names, b->co_names},
            {a->co_localsplusnames, b->co_localsplusnames},
            {a->co_linetable, b->co_linetable},
            {a->co_exceptiontable, b->co_exceptiontable},
            {a->co_localspluskinds, b->co_localspluskinds},
        };
        for (auto &p : pairs) {
            if (!eq) break;
            eq = TalObject_RichCompareBool(p[0], p[1], Tal_EQ);
            // A negative result is an error raised by the comparison, not an answer.
            if (eq < 0) return nullptr;
        }
        // The constant keys cost allocations, so they are built only if all else matches.
        if (eq) {
            TalObject *ka = consts_key(a->co_consts);
            TalObject *kb = ka == nullptr ? nullptr : consts_key(b->co_consts);
            if (kb == nullptr) {
                Tal_XDECREF(ka);
                return nullptr;
            }
            eq = TalObject_RichCompareBool(ka, kb, Tal_EQ);
            Tal_DECREF(ka);
            Tal_DECREF(kb);
            if (eq < 0) return nullptr;
        }
    }
    return TalBool_FromLong(op == Tal_EQ ? eq : !eq);
}

// Uses only fields that code_richcompare compares, which is what guarantees equal hashes for equal
// objects. A field that equality ignores must not be added here. The line table, exception table
// and kinds are compared but not hashed, which at worst causes a collision.
static Tal_hash_t code_hash(TalObject *self) {
    TalCodeObject *co = (TalCodeObject *)self;
    Tal_uhash_t h = 20221211;
    TalObject *parts[] = {co->co_name, co->co_names, co->co_localsplusnames};
    for (TalObject *p : parts) {
        Tal_hash_t ph = TalObject_Hash(p);
        if (ph == -1) return -1;
        // Multiplying before the xor makes the order count, so the same parts in different places
        // give different hashes as a rule.
        h = h * 1000003 ^ (Tal_uhash_t)ph;
    }
    // The raw constants won't do here: the keys match what equality compares, including NaNs. A
    // constant that can't be hashed makes the whole call fail.
    TalObject *ck = consts_key(co->co_consts);
    if (ck == nullptr) return -1;
    Tal_hash_t chash = TalObject_Hash(ck);
    Tal_DECREF(ck);
    if (chash == -1) return -1;
    h = h * 1000003 ^ (Tal_uhash_t)chash;
    int ints[] = {co->co_argcount, co->co_posonlyargcount, co->co_kwonlyargcount, co->co_flags,
                  co->co_firstlineno};
    for (int v : ints) h = h * 1000003 ^ (Tal_uhash_t)v;
    const uint16_t *code = _TalCode_CODE(co);
    for (Tal_ssize_t i = 0; i < Tal_SIZE(co); i++) h = h * 1000003 ^ code[i];
    Tal_hash_t out = (Tal_hash_t)h;
    // -1 is the error signal of a hash function, so a real result of -1 is moved to -2.
    return out == -1 ? -2 : out;
}

static TalObject *code_get_code(TalObject *self, void *) { return TalCode_GetCode((TalCodeObject *)self); }
static TalObject *code_get_varnames(TalObject *self, void *) { return TalCode_GetVarnames((TalCodeObject *)self); }
static TalObject *code_get_cellvars(TalObject *self, void *) { return TalCode_GetCellvars((TalCodeObject *)self); }
static TalObject *code_get_freevars(TalObject *self, void *) { return TalCode_GetFreevars((TalCodeObject *)self); }

// These attributes are computed on access and have no setters. The three name tuples are built
// anew on each read, whereas co_code returns the cached bytes.
static TalGetSetDef code_getset[] = {
    {"co_code", code_get_code, nullptr, "the instructions as bytes", nullptr},
    {"co_varnames", code_get_varnames, nullptr, "names of the local variables, arguments first", nullptr},
    {"co_cellvars", code_get_cellvars, nullptr, "names of the variables shared with nested functions", nullptr},
    {"co_freevars", code_get_freevars, nullptr, "names of the variables taken from enclosing functions", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Turns the field name into both the attribute name and the offset. The attributes are read-only,
// because equality and hash depend on many of these fields.
#define CODE_MEMBER(name, type) \
    { #name, type, offsetof(TalCodeObject, name), Tal_READONLY, nullptr }
static TalMemberDef code_members[] = {
    CODE_MEMBER(co_argcount, Tal_T_INT),
    CODE_MEMBER(co_posonlyargcount, Tal_T_INT),
    CODE_MEMBER(co_kwonlyargcount, Tal_T_INT),
    CODE_MEMBER(co_stacksize, Tal_T_INT),
    CODE_MEMBER(co_flags, Tal_T_INT),
    CODE_MEMBER(co_nlocals, Tal_T_INT),
    CODE_MEMBER(co_firstlineno, Tal_T_INT),
    CODE_MEMBER(co_consts, _Tal_T_OBJECT),
    CODE_MEMBER(co_names, _Tal_T_OBJECT),
    CODE_MEMBER(co_filename, _Tal_T_OBJECT),
    CODE_MEMBER(co_name, _Tal_T_OBJECT),
    CODE_MEMBER(co_qualname, _Tal_T_OBJECT),
    CODE_MEMBER(co_linetable, _Tal_T_OBJECT),
    CODE_MEMBER(co_exceptiontable, _Tal_T_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};

// The line table code uses -1 for a missing line or column, and this turns it into None for the
// caller.
static TalObject *int_or_none(int v) { return v < 0 ? Tal_NewRef(Tal_None) : TalLong_FromLong(v); }

static TalObject *code_lines(TalObject *self, TalObject *) {
    TalCodeObject *co = (TalCodeObject *)self;
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    TalCodeAddressRange r;
    _TalCode_InitAddressRange(co, &r);
    // A start of -1 means that no run has been collected yet.
    int start = -1, end = 0, line = -2;
    auto flush = [&]() -> int {
        // Nothing is pending before the first range, nor after a table without entries, which then
        // gives an empty iterator.
        if (start < 0) return 0;
        TalObject *l = int_or_none(line);
        // The N format hands the reference to l over to the tuple, so only t needs releasing.
        TalObject *t = l == nullptr ? nullptr : Tal_BuildValue("(iiN)", start, end, l);
        if (t == nullptr) return -1;
        int rc = TalList_Append(list, t);
        Tal_DECREF(t);
        return rc;
    };
    while (_TalLineTable_NextAddressRange(&r)) {
        if (start >= 0 && r.ar_line == line) {
            end = r.ar_end;
            continue;
        }
        if (flush() < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        start = r.ar_start;
        end = r.ar_end;
        line = r.ar_line;
    }
    // A run is written out when the next one starts, so the last one has to be written here.
    if (flush() < 0) {
        Tal_DECREF(list);
        return nullptr;
    }
    // The whole table has been decoded by now. The iterator keeps the list alive, so this
    // function's own reference can go.
    TalObject *it = TalObject_GetIter(list);
    Tal_DECREF(list);
    return it;
}

static TalObject *code_positions(TalObject *self, TalObject *) {
    TalCodeObject *co = (TalCodeObject *)self;
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    TalCodeAddressRange r;
    _TalCode_InitAddressRange(co, &r);
    int covered = 0;
    while (_TalLineTable_NextAddressRange(&r)) {
        // A range can span several units, and each gets a tuple of its own: offsets 4 to 10 give
        // three equal ones.
        for (int off = r.ar_start; off < r.ar_end; off += 2) {
            // Without a line, the other three values are reported as None as well.
            bool has = r.ar_line >= 0;
            TalObject *t = Tal_BuildValue(
                "(NNNN)", int_or_none(has ? r.ar_line : -1), int_or_none(has ? r.opaque_end_line : -1),
                int_or_none(has ? r.opaque_start_column : -1), int_or_none(has ? r.opaque_end_column : -1));
            if (t == nullptr || TalList_Append(list, t) < 0) {
                Tal_XDECREF(t);
                Tal_DECREF(list);
                return nullptr;
            }
            Tal_DECREF(t);
            covered++;
        }
    }
    // Units past the end of the table get four Nones, so that a short or empty table still yields
    // an entry for each instruction.
    for (; covered < Tal_SIZE(co); covered++) {
        TalObject *t = Tal_BuildValue("(OOOO)", Tal_None, Tal_None, Tal_None, Tal_None);
        if (t == nullptr || TalList_Append(list, t) < 0) {
            Tal_XDECREF(t);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(t);
    }
    TalObject *it = TalObject_GetIter(list);
    Tal_DECREF(list);
    return it;
}

/* replace(**changes): a copy with the given fields changed. */
static TalObject *code_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalCodeObject *co = (TalCodeObject *)self;
    // A null args is accepted as no arguments, and null kwargs is handled further down in the same
    // way. With no changes the result is a new, equal object.
    if (args != nullptr && TalTuple_GET_SIZE(args) != 0) {
        TalErr_SetString(TalExc_TypeError, "replace() takes no positional arguments");
        return nullptr;
    }
    // These start as the current values and are overwritten by the keywords. The order must match
    // int_names, and the constructor fields below use fixed indices. co_nlocals is accepted but
    // not passed on, since the count follows from the names.
    int ints[7] = {co->co_argcount,  co->co_posonlyargcount, co->co_kwonlyargcount, co->co_nlocals,
                   co->co_stacksize, co->co_flags,           co->co_firstlineno};
    static const char *const int_names[7] = {"co_argcount",   "co_posonlyargcount", "co_kwonlyargcount",
                                             "co_nlocals",    "co_stacksize",       "co_flags",
                                             "co_firstlineno"};
    // The only entry of objs that this function owns, and it is released at done even if a keyword
    // replaces it. The others are borrowed from the code object or from kwargs, which both outlive
    // the call.
    TalObject *code = TalCode_GetCode(co);
    if (code == nullptr) return nullptr;
    TalObject *objs[11] = {code,
                           co->co_consts,
                           co->co_names,
                           nullptr,
                           nullptr,
                           nullptr,
                           co->co_filename,
                           co->co_name,
                           co->co_qualname,
                           co->co_linetable,
                           co->co_exceptiontable};
    static const char *const obj_names[11] = {"co_code",     "co_consts",    "co_names",         "co_varnames",
                                              "co_freevars", "co_cellvars",  "co_filename",      "co_name",
                                              "co_qualname", "co_linetable", "co_exceptiontable"};
    /* Expected type of each object field: 'b' bytes, 't' tuple, 's' str. */
    static const char obj_types[11] = {'b', 't', 't', 't', 't', 't', 's', 's', 's', 'b', 'b'};
    TalObject *result = nullptr;
    TalObject *lpnames = nullptr, *lpkinds = nullptr;
    if (kwargs != nullptr) {
        Tal_ssize_t pos = 0;
        TalObject *key, *value;
        while (TalDict_Next(kwargs, &pos, &key, &value)) {
            bool found = false;
            for (int i = 0; i < 7 && !found; i++) {
                if (!_TalUnicode_EqualToASCIIString(key, int_names[i])) continue;
                found = true;
                int v = TalLong_AsInt(value);
                // -1 is also a valid integer, so only a pending exception tells failure apart. A
                // negative count that gets through is refused by _TalCode_Validate.
                if (v == -1 && TalErr_Occurred()) goto done;
                ints[i] = v;
            }
            for (int i = 0; i < 11 && !found; i++) {
                if (!_TalUnicode_EqualToASCIIString(key, obj_names[i])) continue;
                found = true;
                bool ok = obj_types[i] == 'b'   ? TalBytes_Check(value)
                          : obj_types[i] == 't' ? TalTuple_Check(value)
                                                : TalUnicode_Check(value);
                if (!ok) {
                    TalErr_Format(TalExc_TypeError, "replace() argument '%s' must be %s, not %.200s", obj_names[i],
                                  obj_types[i] == 'b'   ? "bytes"
                                  : obj_types[i] == 't' ? "tuple"
                                                        : "str",
                                  Tal_TYPE(value)->tp_name);
                    goto done;
                }
                objs[i] = value;
            }
            if (!found) {
                TalErr_Format(TalExc_TypeError, "replace() got an unexpected keyword argument '%U'", key);
                goto done;
            }
        }
    }
    // Entries 3 to 5 are varnames, freevars and cellvars, and null means not given. If all three
    // are null, the existing names and kinds are reused as they stand.
    if (objs[3] == nullptr && objs[4] == nullptr && objs[5] == nullptr) {
        lpnames = Tal_NewRef(co->co_localsplusnames);
        lpkinds = Tal_NewRef(co->co_localspluskinds);
    } else {
        // Giving one of the three means rebuilding the layout, so the missing ones are taken from
        // the current object. Each branch yields a reference of its own, which lets the releases
        // below treat them alike.
        TalObject *v = objs[3] != nullptr ? Tal_NewRef(objs[3]) : TalCode_GetVarnames(co);
        TalObject *f = objs[4] != nullptr ? Tal_NewRef(objs[4]) : TalCode_GetFreevars(co);
        TalObject *c = objs[5] != nullptr ? Tal_NewRef(objs[5]) : TalCode_GetCellvars(co);
        int rc = (v == nullptr || f == nullptr || c == nullptr)
                     ? -1
                     : build_localsplus(v, c, f, ints[0], ints[1], ints[2], ints[5], &lpnames, &lpkinds);
        Tal_XDECREF(v);
        Tal_XDECREF(f);
        Tal_XDECREF(c);
        if (rc < 0) goto done;
    }
    {
        _TalCodeConstructor con = {};
        con.argcount = ints[0];
        con.posonlyargcount = ints[1];
        con.kwonlyargcount = ints[2];
        con.stacksize = ints[4];
        con.flags = ints[5];
        con.firstlineno = ints[6];
        con.code = objs[0];
        con.consts = objs[1];
        con.names = objs[2];
        con.filename = objs[6];
        con.name = objs[7];
        con.qualname = objs[8];
        con.linetable = objs[9];
        con.exceptiontable = objs[10];
        con.localsplusnames = lpnames;
        con.localspluskinds = lpkinds;
        // The changed fields are validated together here, so new argument counts that don't fit
        // the names fail at this point and result is null.
        result = (TalObject *)_TalCode_New(&con);
    }
done:
    // Success and failure both end here. The layout objects are null if an error came before they
    // were built, hence the null-tolerant release.
    Tal_XDECREF(lpnames);
    Tal_XDECREF(lpkinds);
    Tal_DECREF(code);
    return result;
}

static TalObject *code_sizeof(TalObject *self, TalObject *) {
    TalCodeObject *co = (TalCodeObject *)self;
    // The instructions are part of the object, so the variable size covers them. The extra slots
    // are a separate allocation and are added below, but the values they point to are not counted.
    Tal_ssize_t size = (Tal_ssize_t)_TalObject_VAR_SIZE(Tal_TYPE(self), Tal_SIZE(self));
    TalCodeExtra *ce = (TalCodeExtra *)co->co_extra;
    if (ce != nullptr) size += (Tal_ssize_t)sizeof(TalCodeExtra) + (ce->ce_size - 1) * (Tal_ssize_t)sizeof(void *);
    return TalLong_FromSsize_t(size);
}

static TalMethodDef code_methods[] = {
    {"co_lines", (TalCFunction)code_lines, METH_NOARGS, "An iterator of (start, end, line) for the instructions."},
    {"co_positions", (TalCFunction)code_positions, METH_NOARGS,
     "An iterator of (line, end_line, column, end_column) for each code unit."},
    {"replace", _TalCFunction_CAST(code_replace), METH_VARARGS | METH_KEYWORDS,
     "Return a copy of the code object with new values for the specified fields."},
    {"__replace__", _TalCFunction_CAST(code_replace), METH_VARARGS | METH_KEYWORDS,
     "Return a copy of the code object with new values for the specified fields."},
    {"__sizeof__", (TalCFunction)code_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The instructions are stored inline as the variable part. The basic size therefore stops at
// co_code_adaptive, and each item is one 16-bit unit.
TalTypeObject TalCode_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "code",
    .tp_basicsize = offsetof(TalCodeObject, co_code_adaptive),
    .tp_itemsize = sizeof(uint16_t),
    .tp_dealloc = code_dealloc,
    .tp_repr = code_repr,
    .tp_hash = code_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "Create a code object.  Not for the faint of heart.",
    .tp_richcompare = code_richcompare,
    .tp_weaklistoffset = offsetof(TalCodeObject, co_weakreflist),
    .tp_methods = code_methods,
    .tp_members = code_members,
    .tp_getset = code_getset,
};

int _TalCode_InitTypes(void) {
    // Both types are skipped if they are already ready, so calling this again does no harm. A
    // return of -1 means that readying one of them failed.
    if (code_ensure_ready() < 0) return -1;
    if (!(_TalInstructionSequence_Type.tp_flags & Tal_TPFLAGS_READY) &&
        TalType_Ready(&_TalInstructionSequence_Type) < 0) {
        return -1;
    }
    return 0;
}
