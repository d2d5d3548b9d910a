/* The serial form of values (talmarshal.h) and the built-in module
   `marshal` over it.

   Each value is one type byte followed by its data; numbers of the format
   are little-endian. From version 3 a type byte with kRemember set gives
   the value the next index of a table, and an object met again is written
   as kRef and its index. The reader checks every length against what is
   left before it allocates (in memory), or grows its buffers only as the
   bytes arrive (from a file). Part of libtalvo3.14, built from
   runtime/src. */
#include "Tal.h"
#include "talmarshal.h"
#include "stdlib/stdlib_module.h"
#include "vm/vm.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/* Type bytes. */
enum : uint8_t {
    kNone = 'N',
    kTrue = 'T',
    kFalse = 'F',
    kEllipsis = '.',
    kStopIteration = 'S',
    kInt32 = 'i',
    kLong = 'l',      /* int32 byte count, then two's complement bytes */
    kFloatText = 'f', /* one length byte, then the repr */
    kFloat = 'g',     /* 8 bytes */
    kComplexText = 'x',
    kComplex = 'y',
    kBytes = 's', /* int32 length, then the bytes */
    kStr = 'u',   /* int32 length, then UTF-8 (surrogates passed) */
    kTuple = '(', /* int32 count, then the items */
    kList = '[',
    kDict = '{', /* key, value pairs, then kEnd */
    kSet = '<',
    kFrozenSet = '>',
    kCode = 'c',
    kRef = 'r', /* int32 index */
    kEnd = '0',
    // The other type bytes are ASCII, below 0x80, so this bit is free to act as a flag. A
    // remembered tuple is 0x28 | 0x80 = 0xA8.
    kRemember = 0x80,
};

// Writer and Reader both recurse once per level of nesting, so this limit bounds their use of the
// C stack. The 2000th level passes and the next one fails with ValueError.
constexpr int kMaxDepth = 2000;

/* ---- writing -------------------------------------------------------------- */

/* The objects written so far that may be met again, with their reference
   index: an open-addressing table keyed by address. */
class RefTable {
public:
    /* The index of v, or -1. */
    int32_t find(TalObject *v) const {
        // This test also covers the state before the first add(), when slots_ is empty and slot 0
        // does not exist.
        if (count_ == 0) return -1;
        // Linear probing ends at the first empty slot. One is always there, because add() keeps
        // the table at most half full.
        for (size_t i = slot(v);; i = (i + 1) & mask_) {
            if (slots_[i].key == v) return slots_[i].index;
            if (slots_[i].key == nullptr) return -1;
        }
    }
    /* Adds v (not present) with the next index; false when out of memory. */
    bool add(TalObject *v) {
        // The first add() finds no slots and grows to 1024. After that the 513th object gives 513
        // * 2 = 1026 > 1024 and doubles the table.
        if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
        size_t i = slot(v);
        while (slots_[i].key != nullptr) i = (i + 1) & mask_;
        // The index is the count before this object, so indexes run 0, 1, 2 in the order of the
        // add() calls. The reader numbers flagged type bytes the same way, and the two must stay
        // in step.
        slots_[i] = {v, (int32_t)count_++};
        return true;
    }
    size_t size() const { return count_; }

private:
    // A null key marks an empty slot. The key is a plain address with no reference taken, so a
    // match means the same object only while the objects written stay alive.
    struct Slot {
        TalObject *key;
        int32_t index;
    };
    std::vector<Slot> slots_;
    // The slot count minus one. It works as a mask only because the slot count is a power of two.
    size_t mask_ = 0;
    size_t count_ = 0;

    // The multiplication is done before the shift, so the slot comes from bits 20 and up of the
    // product. The low four bits of the address are dropped first.
    size_t slot(TalObject *v) const { return (size_t)(((uintptr_t)v >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask_; }
    // On failure the old slots are swapped back and mask_ has not yet changed, so the table is
    // still usable and complete.
    bool grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        size_t n = old.empty() ? 1024 : old.size() * 2;
        try {
            slots_.assign(n, Slot{nullptr, 0});
        } catch (const std::bad_alloc &) {
            slots_.swap(old);
            return false;
        }
        mask_ = n - 1;
        // Each entry has to be placed again because the wider mask changes its slot. Its index
        // moves with it, as references already written depend on that number.
        for (const Slot &s : old) {
            if (s.key == nullptr) continue;
            size_t i = slot(s.key);
            while (slots_[i].key != nullptr) i = (i + 1) & mask_;
            slots_[i] = s;
        }
        return true;
    }
};

// Builds the serial form in out. When a method returns -1 an exception is set and out may end in
// the middle of a value, so its bytes must then be discarded, as dumps() does.
class Writer {
public:
    explicit Writer(int version) : version_(version) {}
    std::string out;

    /* held: references to v this writer holds itself (in a copy it made). */
    int value(TalObject *v, Tal_ssize_t held = 0);
    void byte(uint8_t b) { out.push_back((char)b); }
    // Low byte first, whatever the byte order of the machine: 258 is written as 02 01 00 00. The
    // shifts work on an unsigned copy, so -2 gives FE FF FF FF.
    void i32(int32_t x) {
        uint32_t u = (uint32_t)x;
        for (int i = 0; i < 4; i++) out.push_back((char)((u >> (8 * i)) & 0xff));
    }
    void i16(int16_t x) {
        uint16_t u = (uint16_t)x;
        out.push_back((char)(u & 0xff));
        out.push_back((char)(u >> 8));
    }

private:
    // Decides the layout: references are written from 3 up, and floats as 8 bytes instead of text
    // from 2 up. The version itself is not stored in the output.
    int version_;
    int depth_ = 0;
    RefTable refs_;

    int body(TalObject *v, size_t type_at);
    int sized(uint8_t type, const char *data, Tal_ssize_t n);
    // Lengths are signed 32-bit in the format, so 2147483647 is the largest. The type byte is
    // already in out when this fails.
    int length(Tal_ssize_t n) {
        if (n > INT32_MAX) {
            TalErr_SetString(TalExc_ValueError, "unmarshallable object: too large");
            return -1;
        }
        i32((int32_t)n);
        return 0;
    }
    // Writes the items with no type byte or count, which the caller has to put first. held is 0
    // for a tuple's own array and 1 for the copy of a list.
    int items(TalObject *const *items, Tal_ssize_t n, Tal_ssize_t held) {
        for (Tal_ssize_t i = 0; i < n; i++) {
            if (value(items[i], held) < 0) return -1;
        }
        return 0;
    }
    int str(TalObject *s);
    int floating(double d);
    int code(TalCodeObject *co);
    int collection(uint8_t type, TalObject *v);
};

// Handles what is common to all values: the singletons, back references, the depth limit and the
// remember flag. body() writes the type byte and data, and comes back here for nested values. The
// singletons leave first, so they take no index and no level of depth.
int Writer::value(TalObject *v, Tal_ssize_t held) {
    if (v == Tal_None) return byte(kNone), 0;
    if (v == Tal_True) return byte(kTrue), 0;
    if (v == Tal_False) return byte(kFalse), 0;
    if (v == Tal_Ellipsis) return byte(kEllipsis), 0;
    if (v == TalExc_StopIteration) return byte(kStopIteration), 0;
    /* An object that only its container (and the copies this writer made)
       holds cannot be met again: it is neither looked up nor remembered. */
    bool remember = version_ >= 3 && Tal_REFCNT(v) > 1 + held;
    // For an item of a list, the list and its copy hold two references, which equals 1 + held, so
    // it is written plainly. A third reference from elsewhere makes the object worth remembering.
    if (remember) {
        int32_t index = refs_.find(v);
        if (index >= 0) {
            byte(kRef);
            i32(index);
            return 0;
        }
    }
    if (++depth_ > kMaxDepth) {
        depth_--;
        TalErr_SetString(TalExc_ValueError, "object too deeply nested to marshal");
        return -1;
    }
    // Kept as an offset, not a pointer, because out may be reallocated while the body is written.
    size_t type_at = out.size();
    // The object gets its index before its contents are written. The reader also reserves an index
    // before it reads the contents, and a list that contains itself finds its own index here
    // instead of recursing without end.
    if (remember && !refs_.add(v)) {
        depth_--;
        TalErr_NoMemory();
        return -1;
    }
    int r = body(v, type_at);
    // Sets the flag on the type byte that body() wrote first, so an int32 'i' goes from 0x69 to
    // 0xE9. Each branch of body() must therefore append its type byte before anything else.
    if (r == 0 && remember) out[type_at] = (char)((uint8_t)out[type_at] | kRemember);
    depth_--;
    return r;
}

// The bytes b"ab" come out as 's', 02 00 00 00, 'a', 'b'.
int Writer::sized(uint8_t type, const char *data, Tal_ssize_t n) {
    byte(type);
    if (length(n) < 0) return -1;
    out.append(data, (size_t)n);
    return 0;
}

int Writer::str(TalObject *s) {
    Tal_ssize_t n;
    const char *utf8 = TalUnicode_AsUTF8AndSize(s, &n);
    if (utf8 != nullptr) return sized(kStr, utf8, n);
    /* Lone surrogates: written as their three-byte forms. */
    TalErr_Clear();
    // The reader decodes with the same error handler, so such text comes back unchanged. U+D800,
    // for example, is written as ED A0 80.
    TalObject *b = _TalUnicode_AsUTF8String(s, "surrogatepass");
    if (b == nullptr) return -1;
    int r = sized(kStr, TalBytes_AS_STRING(b), TalBytes_GET_SIZE(b));
    Tal_DECREF(b);
    return r;
}

// Writes only the number. The caller puts the type byte first, so a complex value can call this
// twice after a single type byte.
int Writer::floating(double d) {
    if (version_ >= 2) {
        char buf[8];
        // The last argument sets the byte order and must agree with the one given to
        // TalFloat_Unpack8 in the reader.
        TalFloat_Pack8(d, buf, 1);
        out.append(buf, 8);
        return 0;
    }
    char *text = TalOS_double_to_string(d, 'r', 0, Tal_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return -1;
    size_t n = strlen(text);
    // One length byte is enough, as the shortest repr of a double takes at most 24 characters. 1.5
    // is written as 03 and then "1.5".
    byte((uint8_t)n);
    out.append(text, n);
    TalMem_Free(text);
    return 0;
}

int Writer::collection(uint8_t type, TalObject *v) {
    byte(type);
    if (length(TalSet_GET_SIZE(v)) < 0) return -1;
    /* Items are kept alive by the list while they are written. */
    TalObject *list = TalSequence_List(v);
    if (list == nullptr) return -1;
    int r = 0;
    // The count is already in out, so a list of another size would make the reader take too few or
    // too many items.
    if (TalList_GET_SIZE(list) != TalSet_GET_SIZE(v)) {
        TalErr_SetString(TalExc_RuntimeError, "set changed size during marshalling");
        r = -1;
    }
    // held is 1 because the list adds one reference to the one the set has.
    for (Tal_ssize_t i = 0; r == 0 && i < TalList_GET_SIZE(list); i++) r = value(TalList_GET_ITEM(list, i), 1);
    Tal_DECREF(list);
    return r;
}

// The order of the fields is a contract with Reader::code(), which reads them by position: six
// int32 values, the count of code units, the units, then nine objects. A change here needs the
// same change there.
int Writer::code(TalCodeObject *co) {
    byte(kCode);
    const int32_t ints[] = {co->co_argcount,  co->co_posonlyargcount, co->co_kwonlyargcount,
                            co->co_stacksize, co->co_flags,           co->co_firstlineno};
    for (int32_t x : ints) i32(x);
    Tal_ssize_t nunits = Tal_SIZE(co);
    if (length(nunits) < 0) return -1;
    const uint16_t *units = _TalCode_CODE(co);
    // Each unit goes out low byte first, so 0x0164 becomes 64 01 on any machine.
    for (Tal_ssize_t i = 0; i < nunits; i++) i16((int16_t)units[i]);
    TalObject *const parts[] = {co->co_consts,          co->co_names,     co->co_localsplusnames,
                                co->co_localspluskinds, co->co_filename,  co->co_name,
                                co->co_qualname,        co->co_linetable, co->co_exceptiontable};
    // The parts go through value(), so a name or constant shared by several code objects can be
    // written once and referred to afterwards.
    for (TalObject *p : parts) {
        if (value(p) < 0) return -1;
    }
    return 0;
}

// Picks the form by type. The built-in types are tested exactly, so an instance of a subclass of
// int or list falls through to the ValueError at the end. True and False never get here, since
// value() has written them.
int Writer::body(TalObject *v, size_t) {
    if (TalLong_CheckExact(v)) {
        int overflow = 0;
        long x = TalLong_AsLongAndOverflow(v, &overflow);
        // A long may be wider than 32 bits, so the range is tested as well as the overflow. 2**31
        // - 1 takes the short form and 2**31 the long one.
        if (!overflow && x >= INT32_MIN && x <= INT32_MAX) {
            byte(kInt32);
            i32((int32_t)x);
            return 0;
        }
        int64_t bits = _TalLong_NumBits(v);
        if (bits < 0) return -1;
        // The extra byte leaves room for the sign bit. 2**31 has 32 bits and gets 32 / 8 + 1 = 5
        // bytes, 00 00 00 80 00; with four it would read back as negative.
        Tal_ssize_t n = (Tal_ssize_t)(bits / 8 + 1);
        std::string buf((size_t)n, '\0');
        if (_TalLong_AsByteArray((TalLongObject *)v, (unsigned char *)buf.data(), (size_t)n, 1, 1, 1) < 0)
            return -1;
        return sized(kLong, buf.data(), n);
    }
    if (TalFloat_CheckExact(v)) {
        // The type byte says which form follows, so the reader needs no version number.
        byte(version_ >= 2 ? kFloat : kFloatText);
        return floating(TalFloat_AS_DOUBLE(v));
    }
    if (TalComplex_CheckExact(v)) {
        byte(version_ >= 2 ? kComplex : kComplexText);
        Tal_complex c = TalComplex_AsCComplex(v);
        if (floating(c.real) < 0) return -1;
        return floating(c.imag);
    }
    if (TalUnicode_CheckExact(v)) return str(v);
    if (TalBytes_CheckExact(v)) return sized(kBytes, TalBytes_AS_STRING(v), TalBytes_GET_SIZE(v));
    if (TalTuple_CheckExact(v)) {
        byte(kTuple);
        if (length(TalTuple_GET_SIZE(v)) < 0) return -1;
        return items(((TalTupleObject *)v)->ob_item, TalTuple_GET_SIZE(v), 0);
    }
    if (TalList_CheckExact(v)) {
        /* A copy: writing an item may not run code, but keep the items
           alive whatever the list does. */
        TalObject *copy = TalList_GetSlice(v, 0, TalList_GET_SIZE(v));
        if (copy == nullptr) return -1;
        byte(kList);
        int r = length(TalList_GET_SIZE(copy));
        // The count and the items both come from the copy, so they agree even if the list itself
        // changes.
        if (r == 0) r = items(((TalListObject *)copy)->ob_item, TalList_GET_SIZE(copy), 1);
        Tal_DECREF(copy);
        return r;
    }
    if (TalDict_CheckExact(v)) {
        // A list of (key, value) tuples that keeps keys and values alive during the writing. Each
        // tuple adds one reference to its key and its value, hence held is 1 below. The tuples
        // themselves are not written.
        TalObject *pairs = TalDict_Items(v);
        if (pairs == nullptr) return -1;
        byte(kDict);
        int r = 0;
        for (Tal_ssize_t i = 0; r == 0 && i < TalList_GET_SIZE(pairs); i++) {
            TalObject *pair = TalList_GET_ITEM(pairs, i);
            r = value(TalTuple_GET_ITEM(pair, 0), 1);
            if (r == 0) r = value(TalTuple_GET_ITEM(pair, 1), 1);
        }
        Tal_DECREF(pairs);
        // No count is written for a dictionary, so this byte is what ends it. An empty one is just
        // '{' and '0'.
        if (r == 0) byte(kEnd);
        return r;
    }
    if (TalFrozenSet_CheckExact(v)) return collection(kFrozenSet, v);
    if (TalAnySet_CheckExact(v)) return collection(kSet, v);
    if (TalCode_Check(v)) return code((TalCodeObject *)v);
    TalErr_SetString(TalExc_ValueError, "unmarshallable object");
    return -1;
}

// The shared path of the C functions and the module's dump and dumps. The range of version is
// checked here, so the callers pass it on as it came.
TalObject *dumps(TalObject *v, int version) {
    if (version < 0 || version > Tal_MARSHAL_VERSION) {
        TalErr_Format(TalExc_ValueError, "marshal version %d is not supported (0 to %d)", version,
                      Tal_MARSHAL_VERSION);
        return nullptr;
    }
    Writer w(version);
    if (w.value(v) < 0) return nullptr;
    return TalBytes_FromStringAndSize(w.out.data(), (Tal_ssize_t)w.out.size());
}

/* ---- reading -------------------------------------------------------------- */

/* Bytes come from memory, a C file or a Talvo file object's read(). */
class Reader {
public:
    // The reader points into data without copying it, so the buffer must outlive the reader. The
    // FILE and the file object of the other constructors are borrowed too.
    Reader(const char *data, Tal_ssize_t len) : ptr_(data), end_(data + len) {}
    Reader(FILE *fp) : fp_(fp) {}
    Reader(TalObject *file) : file_(file) {}

    TalObject *value();
    /* The next n bytes (valid until the next call), or NULL with EOFError. */
    const char *take(Tal_ssize_t n);
    // Returns 0 to 255, or -1 with an exception set. The cast to uint8_t keeps type bytes with the
    // kRemember bit from turning negative where char is signed.
    int byte() {
        if (pending_ >= 0) {
            int b = pending_;
            pending_ = -1;
            return b;
        }
        const char *p = take(1);
        return p != nullptr ? (uint8_t)*p : -1;
    }
    bool i32(int32_t *x) {
        const char *p = take(4);
        if (p == nullptr) return false;
        uint32_t u = 0;
        for (int i = 0; i < 4; i++) u |= (uint32_t)(uint8_t)p[i] << (8 * i);
        *x = (int32_t)u;
        return true;
    }
    /* A count of items or bytes: not negative, and (in memory) not above
       what is left at min_each bytes per item. */
    bool count(Tal_ssize_t min_each, Tal_ssize_t *n);
    // Entries may be null: a reserved index whose value failed to load, or a cache slot not yet
    // used.
    ~Reader() {
        for (TalObject *o : refs_) Tal_XDECREF(o);
        for (TalObject *o : texts_) Tal_XDECREF(o);
    }

private:
    const char *ptr_ = nullptr;
    const char *end_ = nullptr;
    FILE *fp_ = nullptr;
    TalObject *file_ = nullptr;
    // Holds the bytes of the last take() from a file. The next take() overwrites it, so a caller
    // must copy what it still needs.
    std::string scratch_;
    int pending_ = -1; /* a type byte read ahead and put back */
    int depth_ = 0;
    // Entry i is the object with reference index i and owns a reference to it. It is null from the
    // time its type byte is read until the object exists.
    std::vector<TalObject *> refs_;
    /* Short ASCII texts (dictionary keys, tags) recur: the last object made
       for each, in a small direct-mapped cache, is handed out again. */
    static constexpr Tal_ssize_t kShortText = 24;
    // Must be a power of two, as short_text() masks its hash with kTextSlots - 1.
    static constexpr size_t kTextSlots = 512;
    TalObject *texts_[kTextSlots] = {};
    TalObject *short_text(const char *p, Tal_ssize_t n);

    TalObject *body(int type, Tal_ssize_t slot);
    TalObject *floating(int type, double *d);
    TalObject *sequence(int type, Tal_ssize_t slot);
    TalObject *code();
    bool memory() const { return fp_ == nullptr && file_ == nullptr; }
    // A slot of -1 means the type byte had no flag. Lists and other containers are stored early
    // and value() calls this again afterwards; the null test makes that second call do nothing, so
    // no reference is leaked.
    void remember(Tal_ssize_t slot, TalObject *v) {
        if (slot >= 0 && refs_[(size_t)slot] == nullptr) refs_[(size_t)slot] = Tal_NewRef(v);
    }
};

TalObject *too_short() {
    TalErr_SetString(TalExc_EOFError, "marshal data too short");
    return nullptr;
}

TalObject *bad_data(const char *what) {
    TalErr_Format(TalExc_ValueError, "bad marshal data (%s)", what);
    return nullptr;
}

const char *Reader::take(Tal_ssize_t n) {
    if (memory()) {
        // Compares with the number of bytes left instead of computing ptr_ + n, which could lie
        // far past the end of the buffer.
        if (end_ - ptr_ < n) return (const char *)too_short();
        const char *p = ptr_;
        ptr_ += n;
        return p;
    }
    scratch_.clear();
    /* Grown as the bytes arrive, so a false length cannot ask for much. */
    while ((Tal_ssize_t)scratch_.size() < n) {
        // Asks for at most 64 KiB at a time and never more than is still needed, so bytes after
        // the value stay in the file. For n = 100000 the requests are 65536 and then 34464 if each
        // is met in full.
        size_t want = (size_t)std::min<Tal_ssize_t>(n - (Tal_ssize_t)scratch_.size(), 1 << 16);
        size_t old = scratch_.size();
        if (fp_ != nullptr) {
            scratch_.resize(old + want);
            size_t got = fread(&scratch_[old], 1, want, fp_);
            scratch_.resize(old + got);
            // A short read is not an error, since the loop asks for the rest. Only a read of
            // nothing ends it.
            if (got == 0) return (const char *)too_short();
        } else {
            TalObject *data = TalObject_CallMethod(file_, "read", "n", (Tal_ssize_t)want);
            if (data == nullptr) return nullptr;
            if (!TalBytes_Check(data)) {
                Tal_DECREF(data);
                TalErr_SetString(TalExc_TypeError, "file.read() must return bytes");
                return nullptr;
            }
            Tal_ssize_t got = TalBytes_GET_SIZE(data);
            // Empty bytes mean the end of the file. More than was asked for is refused too,
            // because the surplus could not be given back.
            if (got == 0 || (size_t)got > want) {
                Tal_DECREF(data);
                return (const char *)too_short();
            }
            scratch_.append(TalBytes_AS_STRING(data), (size_t)got);
            Tal_DECREF(data);
        }
    }
    return scratch_.data();
}

bool Reader::count(Tal_ssize_t min_each, Tal_ssize_t *n) {
    int32_t x;
    if (!i32(&x)) return false;
    if (x < 0) {
        bad_data("negative size");
        return false;
    }
    // With 10 bytes left, 6 code units at 2 bytes each need 12 and are refused before anything is
    // allocated. For a file the amount left is unknown, so only the sign is checked.
    if (memory() && (Tal_ssize_t)x * min_each > end_ - ptr_) {
        too_short();
        return false;
    }
    *n = x;
    return true;
}

// Returns a new reference, or null with an exception set. It reads the type byte, reserves an
// index if the byte is flagged, and leaves the data to body(), which calls back here for nested
// values.
TalObject *Reader::value() {
    int type = byte();
    if (type < 0) return nullptr;
    if (++depth_ > kMaxDepth) {
        depth_--;
        return bad_data("nested too deeply");
    }
    Tal_ssize_t slot = -1;
    if (type & kRemember) {
        type &= ~kRemember;
        slot = (Tal_ssize_t)refs_.size();
        // Pushed before the contents are read, so an outer value has a lower index than those
        // inside it, as in RefTable::add().
        refs_.push_back(nullptr);
    }
    TalObject *v = body(type, slot);
    if (v != nullptr) remember(slot, v);
    depth_--;
    return v;
}

// The result is only a sign of success: Tal_None, borrowed and not to be released, or null with an
// exception set. The number goes to *d.
TalObject *Reader::floating(int type, double *d) {
    if (type == kFloat || type == kComplex) {
        const char *p = take(8);
        if (p == nullptr) return nullptr;
        *d = TalFloat_Unpack8(p, 1);
        return Tal_None;
    }
    int n = byte();
    if (n < 0) return nullptr;
    const char *p = take(n);
    if (p == nullptr) return nullptr;
    // The copy supplies the terminating zero that the conversion needs and the data lacks.
    std::string text(p, (size_t)n);
    char *endp = nullptr;
    *d = TalOS_string_to_double(text.c_str(), &endp, nullptr);
    // -1.0 is also a valid number, so it counts as a failure only when an exception is set.
    if (*d == -1.0 && TalErr_Occurred()) return nullptr;
    // The whole text must be used up. For "1.5x" the conversion stops after 3 of 4 characters and
    // the data is refused.
    if (endp != text.c_str() + n) return bad_data("float text");
    return Tal_None;
}

TalObject *Reader::sequence(int type, Tal_ssize_t slot) {
    Tal_ssize_t n;
    // An item takes at least its type byte, so n items need at least n bytes.
    if (!count(1, &n)) return nullptr;
    if (type == kTuple) {
        TalObject *t = TalTuple_New(n);
        if (t == nullptr) return nullptr;
        // Stored before its items are read, so that an item may refer back to the tuple.
        remember(slot, t);
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *item = value();
            if (item == nullptr) {
                Tal_DECREF(t);
                return nullptr;
            }
            // The tuple takes over the reference, so the item is not released here, unlike in the
            // loop for the other containers.
            TalTuple_SET_ITEM(t, i, item);
        }
        return t;
    }
    TalObject *c = type == kList ? TalList_New(0) : type == kSet ? TalSet_New(nullptr) : TalFrozenSet_New(nullptr);
    if (c == nullptr) return nullptr;
    /* A frozen set is remembered only when complete: it is hashed. */
    if (type != kFrozenSet) remember(slot, c);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *item = value();
        int r = item == nullptr ? -1 : type == kList ? TalList_Append(c, item) : TalSet_Add(c, item);
        // Append and add take references of their own, so this one is dropped whether they succeed
        // or not.
        Tal_XDECREF(item);
        if (r < 0) {
            Tal_DECREF(c);
            return nullptr;
        }
    }
    return c;
}

TalObject *Reader::code() {
    int32_t ints[6];
    for (int32_t &x : ints) {
        if (!i32(&x)) return nullptr;
    }
    Tal_ssize_t nunits;
    if (!count(2, &nunits)) return nullptr;
    const char *p = take(nunits * 2);
    if (p == nullptr) return nullptr;
    // The units are copied out before value() is called below, because reading from a file reuses
    // the buffer p points into.
    std::vector<uint16_t> units((size_t)nunits);
    for (Tal_ssize_t i = 0; i < nunits; i++)
        units[(size_t)i] = (uint16_t)((uint8_t)p[2 * i] | ((uint8_t)p[2 * i + 1] << 8));
    // Starts out all null, so the clean-up at done can run after a failure at any part.
    TalObject *parts[9] = {};
    TalObject *result = nullptr;
    /* consts, names, localsplusnames: tuples; kinds: bytes; three strs;
       line and exception tables: bytes. */
    const char kinds[] = "tttbsssbb";
    for (int i = 0; i < 9; i++) {
        parts[i] = value();
        if (parts[i] == nullptr) goto done;
        bool ok = kinds[i] == 't'   ? TalTuple_CheckExact(parts[i])
                  : kinds[i] == 'b' ? TalBytes_CheckExact(parts[i])
                                    : TalUnicode_CheckExact(parts[i]);
        if (!ok) {
            bad_data("code field of the wrong type");
            goto done;
        }
    }
    // Each local name needs its own kind byte, so 3 names with 2 kinds are refused, as is code
    // with no units.
    if (TalTuple_GET_SIZE(parts[2]) != TalBytes_GET_SIZE(parts[3]) || nunits == 0) {
        bad_data("code fields disagree");
        goto done;
    }
    // The arguments are not in the order of the stream: flags (ints[4]) come before the stack size
    // (ints[3]), and the first line (ints[5]) follows the qualified name.
    result = _TalVM_NewCodeForTests(units.data(), nunits, parts[0], parts[1], parts[2], parts[3], ints[0], ints[1],
                                    ints[2], ints[4], ints[3], parts[4], parts[5], parts[6], ints[5], parts[7],
                                    parts[8]);
done:
    for (TalObject *o : parts) Tal_XDECREF(o);
    return result;
}

TalObject *Reader::short_text(const char *p, Tal_ssize_t n) {
    uint32_t h = 2166136261u;
    for (Tal_ssize_t i = 0; i < n; i++) {
        // Only ASCII text is cached. The comparison below sets the stored characters against the
        // raw bytes, which works only when each character is one byte.
        if ((unsigned char)p[i] >= 0x80) return TalUnicode_DecodeUTF8(p, n, "surrogatepass");
        h = (h ^ (unsigned char)p[i]) * 16777619u;
    }
    TalObject *&slot = texts_[h & (kTextSlots - 1)];
    // The length is compared first, so memcmp stays within the cached text. Two texts that share a
    // slot merely replace each other.
    if (slot != nullptr && TalUnicode_GET_LENGTH(slot) == n && memcmp(TalUnicode_DATA(slot), p, (size_t)n) == 0) {
        return Tal_NewRef(slot);
    }
    TalObject *s = TalUnicode_DecodeUTF8(p, n, "strict");
    if (s == nullptr) return nullptr;
    // The cache takes its own reference and releases the text it replaces, while s itself goes to
    // the caller.
    Tal_XSETREF(slot, Tal_NewRef(s));
    return s;
}

// type comes without the kRemember bit. slot matters only to containers, which store themselves
// before they are complete; value() stores the rest once they are made.
TalObject *Reader::body(int type, Tal_ssize_t slot) {
    switch (type) {
    case kNone:
        return Tal_NewRef(Tal_None);
    case kTrue:
        return Tal_NewRef(Tal_True);
    case kFalse:
        return Tal_NewRef(Tal_False);
    case kEllipsis:
        return Tal_NewRef(Tal_Ellipsis);
    case kStopIteration:
        return Tal_NewRef(TalExc_StopIteration);
    case kInt32: {
        int32_t x;
        if (!i32(&x)) return nullptr;
        return TalLong_FromLong(x);
    }
    case kLong: {
        Tal_ssize_t n;
        if (!count(1, &n)) return nullptr;
        // The writer puts out at least one byte even for the smallest long form, so a length of
        // zero is not a valid integer.
        if (n == 0) return bad_data("empty integer");
        const char *p = take(n);
        if (p == nullptr) return nullptr;
        return _TalLong_FromByteArray((const unsigned char *)p, (size_t)n, 1, 1);
    }
    case kFloat:
    case kFloatText: {
        double d;
        if (floating(type, &d) == nullptr) return nullptr;
        return TalFloat_FromDouble(d);
    }
    case kComplex:
    case kComplexText: {
        double re, im;
        if (floating(type, &re) == nullptr || floating(type, &im) == nullptr) return nullptr;
        return TalComplex_FromDoubles(re, im);
    }
    case kBytes:
    case kStr: {
        Tal_ssize_t n;
        if (!count(1, &n)) return nullptr;
        const char *p = take(n);
        if (p == nullptr) return nullptr;
        if (type == kBytes) return TalBytes_FromStringAndSize(p, n);
        if (n <= kShortText) return short_text(p, n);
        return TalUnicode_DecodeUTF8(p, n, "surrogatepass");
    }
    case kTuple:
    case kList:
    case kSet:
    case kFrozenSet:
        return sequence(type, slot);
    case kDict: {
        TalObject *d = TalDict_New();
        if (d == nullptr) return nullptr;
        remember(slot, d);
        for (;;) {
            int t = byte();
            if (t < 0) break;
            if (t == kEnd) return d;
            // This byte is the type byte of the key. value() starts with byte(), which hands it
            // out again; a direct take() here would skip it.
            pending_ = t;
            TalObject *key = value();
            if (key == nullptr) break;
            TalObject *val = value();
            // The key and value are released just below in either case. A null val has already set
            // the exception, so the loop only has to stop.
            int r = val == nullptr ? -1 : TalDict_SetItem(d, key, val);
            Tal_DECREF(key);
            Tal_XDECREF(val);
            if (r < 0) break;
        }
        Tal_DECREF(d);
        return nullptr;
    }
    case kCode:
        return code();
    case kRef: {
        int32_t index;
        if (!i32(&index)) return nullptr;
        // The null test catches a reference to a value still being built and not yet stored, such
        // as a frozen set that names itself as an item.
        if (index < 0 || (size_t)index >= refs_.size() || refs_[(size_t)index] == nullptr) {
            return bad_data("invalid reference");
        }
        return Tal_NewRef(refs_[(size_t)index]);
    }
    default:
        return bad_data("unknown type code");
    }
}

}  // namespace

/* ---- the C interface ------------------------------------------------------ */

void TalMarshal_WriteLongToFile(long x, FILE *file, int version) {
    (void)version;
    Writer w(version);
    // Keeps the low 32 bits: where long has 64 bits, 2**32 + 5 is written as 5.
    w.i32((int32_t)(uint32_t)(unsigned long)x);
    fwrite(w.out.data(), 1, w.out.size(), file);
}

// There is no return value, so a caller learns of a failure only from the exception that is set.
// The bytes are built in memory first, so an object that cannot be written leaves the file
// untouched.
void TalMarshal_WriteObjectToFile(TalObject *obj, FILE *file, int version) {
    TalObject *b = dumps(obj, version);
    if (b == nullptr) return;
    if (fwrite(TalBytes_AS_STRING(b), 1, (size_t)TalBytes_GET_SIZE(b), file) != (size_t)TalBytes_GET_SIZE(b)) {
        TalErr_SetFromErrno(TalExc_OSError);
    }
    Tal_DECREF(b);
}

TalObject *TalMarshal_WriteObjectToString(TalObject *obj, int version) { return dumps(obj, version); }

// The result is sign-extended, so the bytes FF FF also give -1. Only a set exception tells that
// from a failure.
int TalMarshal_ReadShortFromFile(FILE *file) {
    Reader r(file);
    const char *p = r.take(2);
    if (p == nullptr) return -1;
    return (int16_t)(uint16_t)((uint8_t)p[0] | ((uint8_t)p[1] << 8));
}

// As with the short form, -1 may be a stored value or an error, and the exception decides.
long TalMarshal_ReadLongFromFile(FILE *file) {
    Reader r(file);
    int32_t x;
    return r.i32(&x) ? (long)x : -1;
}

// Takes just the bytes of one value, so calls can follow one another on the same file. Reference
// indexes start again from 0 each time, as the table belongs to this reader.
TalObject *TalMarshal_ReadObjectFromFile(FILE *file) {
    Reader r(file);
    return r.value();
}

// Reads the file to its end and then parses from memory, where lengths can be checked against the
// real size. Whatever follows the value is used up as well.
TalObject *TalMarshal_ReadLastObjectFromFile(FILE *file) {
    std::string data;
    char buf[1 << 14];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, file)) > 0) data.append(buf, got);
    if (ferror(file)) return TalErr_SetFromErrno(TalExc_OSError);
    return TalMarshal_ReadObjectFromString(data.data(), (Tal_ssize_t)data.size());
}

// Stops after one value and ignores bytes beyond it. data has to stay valid only during the call.
TalObject *TalMarshal_ReadObjectFromString(const char *data, Tal_ssize_t len) {
    Reader r(data, len);
    return r.value();
}

/* ---- the module ----------------------------------------------------------- */

namespace {

TalObject *marshal_dumps(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *value;
    int version = Tal_MARSHAL_VERSION;
    if (!_TalArg_ParseStack(args, nargs, "O|i:dumps", &value, &version)) return nullptr;
    return dumps(value, version);
}

TalObject *marshal_loads(TalObject *, TalObject *arg) {
    Tal_buffer view;
    if (TalObject_GetBuffer(arg, &view, TalBUF_SIMPLE) < 0) return nullptr;
    TalObject *v = TalMarshal_ReadObjectFromString((const char *)view.buf, view.len);
    // Released only after the value is built, because the reader works directly on the memory of
    // the buffer.
    TalBuffer_Release(&view);
    return v;
}

TalObject *marshal_dump(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *value, *file;
    int version = Tal_MARSHAL_VERSION;
    if (!_TalArg_ParseStack(args, nargs, "OO|i:dump", &value, &file, &version)) return nullptr;
    // The whole value is built before the file is touched, so write() is called once with complete
    // data or not at all.
    TalObject *b = dumps(value, version);
    if (b == nullptr) return nullptr;
    TalObject *res = TalObject_CallMethod(file, "write", "O", b);
    Tal_DECREF(b);
    if (res == nullptr) return nullptr;
    Tal_DECREF(res);
    Tal_RETURN_NONE;
}

/* Reads exactly the bytes of one value from the file. */
TalObject *marshal_load(TalObject *, TalObject *file) {
    // read() is called for each small piece, 1 byte for a type and 4 for a length, so the file is
    // left right after the value.
    Reader r(file);
    return r.value();
}

TalMethodDef marshal_methods[] = {
    {"dumps", _TalCFunction_CAST(marshal_dumps), METH_FASTCALL,
     "dumps($module, value, version=version, /)\n--\n\nReturn the bytes of value in the serial form."},
    {"loads", (TalCFunction)marshal_loads, METH_O,
     "loads($module, data, /)\n--\n\nRead one value from a bytes-like object."},
    {"dump", _TalCFunction_CAST(marshal_dump), METH_FASTCALL,
     "dump($module, value, file, version=version, /)\n--\n\nWrite value to an open binary file."},
    {"load", (TalCFunction)marshal_load, METH_O,
     "load($module, file, /)\n--\n\nRead one value from an open binary file."},
    {nullptr, nullptr, 0, nullptr},
};

// Publishes the highest version dumps() accepts, which is also the default for dump and dumps.
int marshal_exec(TalObject *m) { return TalModule_AddIntConstant(m, "version", Tal_MARSHAL_VERSION); }

TalModuleDef_Slot marshal_slots[] = TAL_STDLIB_SLOTS(marshal_exec);

TalModuleDef marshal_module = {
    TalModuleDef_HEAD_INIT,
    "marshal",
    "The serial form of values: dumps, loads, dump and load.",
    0,
    marshal_methods,
    marshal_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" TalObject *TalInit_marshal(void) { return TalModuleDef_Init(&marshal_module); }
