/* _pickle: one dump of an object graph and the save dispatch.

   save_object decides object by object which opcodes stand for it: the
   atoms (None, booleans, ints, floats) first, then the memo, bytes and
   str, then the built-in containers inside the recursion guard, and
   everything else through the reduce machinery of writer_reduce.cpp.
   Exact dicts, lists and sets are walked directly in batches of 1000
   items; fast mode replaces the memo by a cycle check on nesting depth.
   Part of the _pickle module (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Stores the low width bytes of value, least significant first; 300 with width 4 becomes 2C 01 00
// 00. Higher bits are dropped without an error, so callers compare the value with the field's
// range before they pick a width.
void pk_store_le(char *out, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

int pk_write_text(PicklerObject *p, const char *text) {
    return pk_write_output(p, text, static_cast<Tal_ssize_t>(strlen(text))) < 0 ? -1 : 0;
}

/* RAII for the runtime's recursion guard. */
class RecursionGuard {
public:
    // entered_ remembers whether the enter call succeeded, because the destructor may only give
    // back a level that was really taken. Code that creates a guard has to test ok() before it
    // goes deeper.
    explicit RecursionGuard(const char *where) : entered_(Tal_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) {
            Tal_LeaveRecursiveCall();
        }
    }
    // A copy would run the leave call twice for one enter and unbalance the runtime's depth
    // counter.
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    bool ok() const { return entered_; }

private:
    bool entered_;
};

// Begins with a space because the runtime appends it to its own recursion error message.
constexpr const char kPickleRecursionWhere[] = " while pickling an object";

/* ---- fast mode ------------------------------------------------------- */

int pk_fast_enter(PicklerObject *p, TalObject *obj) {
    // Returns 1 to go on and 0 with an exception set. The depth is raised first, so levels 1 to
    // kPickleFastNestingLimit - 1 cost one comparison and only deeper levels are recorded in
    // fast_seen. A list that contains itself is recorded when the limit is reached and found again
    // one level further down, which ends the descent with the ValueError.
    if (++p->fast_depth <= kPickleFastNestingLimit - 1) {
        return 1;
    }
    if (p->fast_seen == nullptr) {
        p->fast_seen = TalDict_New();
        if (p->fast_seen == nullptr) {
            p->fast_depth = -1;
            return 0;
        }
    }
    // The key is the object's address as an int: the check is about identity, and dicts and lists
    // could not be hashed as keys themselves.
    TalObject *key = TalLong_FromVoidPtr(obj);
    if (key == nullptr) {
        p->fast_depth = -1;
        return 0;
    }
    int found = TalDict_Contains(p->fast_seen, key);
    // 1 means the object is already open further up, -1 means the lookup itself failed. In the
    // second case an exception is already set and must not be replaced by the ValueError.
    if (found != 0) {
        if (found > 0) {
            TalErr_Format(TalExc_ValueError,
                          "fast mode: can't pickle cyclic objects including object type %.200s at %p",
                          Tal_TYPE(obj)->tp_name, static_cast<void *>(obj));
        }
        Tal_DECREF(key);
        p->fast_depth = -1;
        return 0;
    }
    if (TalDict_SetItem(p->fast_seen, key, Tal_None) < 0) {
        Tal_DECREF(key);
        p->fast_depth = -1;
        return 0;
    }
    Tal_DECREF(key);
    return 1;
}

int pk_fast_leave(PicklerObject *p, TalObject *obj) {
    // The comparison uses the depth before the decrement, which is the value pk_fast_enter tested
    // after its increment. That way a key is removed at exactly the levels where one was added,
    // provided each successful enter is matched by one leave for the same object.
    if (p->fast_depth-- >= kPickleFastNestingLimit) {
        TalObject *key = TalLong_FromVoidPtr(obj);
        if (key == nullptr) {
            return -1;
        }
        int rc = TalDict_DelItem(p->fast_seen, key);
        Tal_DECREF(key);
        return rc < 0 ? -1 : 0;
    }
    return 0;
}

/* ---- atoms ----------------------------------------------------------- */

int pk_save_bool(PicklerObject *p, TalObject *obj) {
    bool value = obj == Tal_True;
    // Protocols 0 and 1 have no opcode for booleans and use the text integer form with a leading
    // zero, so a reader can tell I01 from the integer 1. This holds in protocol 1 too, although it
    // is a binary protocol.
    if (p->protocol >= 2) {
        return pk_write_op(p, value ? OP_BOOL_TRUE : OP_BOOL_FALSE);
    }
    return pk_write_output(p, value ? "I01\n" : "I00\n", 4) < 0 ? -1 : 0;
}

int pk_save_int(PicklerObject *p, TalObject *obj) {
    int overflow = 0;
    long value = TalLong_AsLongAndOverflow(obj, &overflow);
    // -1 is both a legal value and the error result, so only the pending exception decides. An int
    // too big for a long sets overflow instead and continues to the long forms below.
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    // A long may have 64 bits while the widest short form carries a signed 32-bit number, so the
    // range is tested explicitly.
    if (!overflow && value >= -2147483648L && value <= 2147483647L) {
        char buf[32];
        Tal_ssize_t len;
        if (p->bin) {
            uint32_t bits = static_cast<uint32_t>(value);
            // All four bytes are stored first, and the opcode then decides how many are sent. 300
            // is 2C 01 00 00 and goes out as OP_INT_U2 with 2C 01, three bytes in all; -1 is FF FF
            // FF FF and needs all five. The one-byte and two-byte forms hold no sign, so negative
            // numbers take the four-byte form.
            pk_store_le(buf + 1, bits, 4);
            if (value < 0 || (bits >> 16) != 0) {
                buf[0] = static_cast<char>(OP_INT_LE4);
                len = 5;
            } else if (value > 0xFF) {
                buf[0] = static_cast<char>(OP_INT_U2);
                len = 3;
            } else {
                buf[0] = static_cast<char>(OP_INT_U1);
                len = 2;
            }
        } else {
            len = snprintf(buf, sizeof(buf), "%c%ld\n", OP_INT_TEXT, value);
        }
        return pk_write_output(p, buf, len) < 0 ? -1 : 0;
    }
    // Protocols 0 and 1 have no binary form for big ints and write the decimal digits with a
    // trailing L: 2147483648 becomes OP_LONG followed by 2147483648L and a newline.
    if (p->protocol < 2) {
        TalObject *repr = TalObject_Repr(obj);
        if (repr == nullptr) {
            return -1;
        }
        Tal_ssize_t size = 0;
        const char *text = TalUnicode_AsUTF8AndSize(repr, &size);
        int rc = -1;
        if (text != nullptr && pk_write_op(p, OP_LONG) == 0 && pk_write_output(p, text, size) >= 0 &&
            pk_write_output(p, "L\n", 2) >= 0) {
            rc = 0;
        }
        Tal_DECREF(repr);
        return rc;
    }
    int64_t nbits = _TalLong_NumBits(obj);
    if (nbits < 0) {
        return -1;
    }
    // The bit count covers the magnitude only; the added byte guarantees room for the sign bit.
    // 2147483648 has 32 bits and gets 32 / 8 + 1 = 5 bytes, 00 00 00 80 00, where four bytes would
    // read back as a negative number.
    uint64_t nbytes = static_cast<uint64_t>(nbits) / 8 + 1;
    // The long header has a four-byte length field, and sizes are held to what a signed 32-bit
    // number can express.
    if (nbytes > 0x7fffffffu) {
        TalErr_SetString(TalExc_OverflowError, "int too large to pickle");
        return -1;
    }
    // Five bytes are kept free in front of the digits for the larger header, so header and digits
    // lie next to each other and leave in a single write.
    std::string data(static_cast<size_t>(nbytes) + 5, '\0');
    unsigned char *digits = reinterpret_cast<unsigned char *>(&data[5]);
    if (_TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(obj), digits, nbytes, 1, 1, 1) < 0) {
        return -1;
    }
    bool negative = TalLong_IsNegative(obj) == 1;
    // For some negative numbers the extra byte only repeats the sign. -2**39 has 40 bits and gets
    // 6 bytes, 00 00 00 00 80 FF; as 80 already has its top bit set, FF can go and 5 bytes remain.
    // Positive numbers keep their 00 byte when the one before it has the top bit set.
    if (negative && nbytes > 1 && digits[nbytes - 1] == 0xFF && (digits[nbytes - 2] & 0x80) != 0) {
        nbytes--;
    }
    const char *start;
    Tal_ssize_t header;
    if (nbytes < 256) {
        // The short header takes bytes 3 and 4, so that it touches the digits at 5, and start
        // skips the three unused bytes. 2147483648 goes out as OP_LONG_LEN1, 05, 00 00 00 80 00.
        data[3] = static_cast<char>(OP_LONG_LEN1);
        data[4] = static_cast<char>(nbytes);
        start = &data[3];
        header = 2;
    } else {
        data[0] = static_cast<char>(OP_LONG_LEN4);
        pk_store_le(&data[1], nbytes, 4);
        start = &data[0];
        header = 5;
    }
    return pk_write_output(p, start, header + static_cast<Tal_ssize_t>(nbytes)) < 0 ? -1 : 0;
}

int pk_save_float(PicklerObject *p, TalObject *obj) {
    double x = TalFloat_AsDouble(obj);
    if (x == -1.0 && TalErr_Occurred()) {
        return -1;
    }
    if (p->bin) {
        char buf[9];
        buf[0] = static_cast<char>(OP_FLOAT_BE8);
        // The last argument 0 asks for big-endian order, the opposite of the integers in this
        // stream, which pk_store_le writes little-endian.
        if (TalFloat_Pack8(x, buf + 1, 0) < 0) {
            return -1;
        }
        return pk_write_output(p, buf, 9) < 0 ? -1 : 0;
    }
    // Format 'r' gives the shortest text that reads back as the same double, and the flag keeps
    // 1.0 from being written as 1. The returned string is owned here and is freed whether or not
    // the writes succeed.
    char *text = TalOS_double_to_string(x, 'r', 0, Tal_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    int rc = -1;
    if (pk_write_op(p, OP_FLOAT_TEXT) == 0 && pk_write_text(p, text) == 0 && pk_write_output(p, "\n", 1) >= 0) {
        rc = 0;
    }
    TalMem_Free(text);
    return rc;
}

/* ---- bytes, str, bytearray, buffers ---------------------------------- */

int pk_save_bytes_reduce(PickleState *st, PicklerObject *p, TalObject *obj) {
    TalObject *value;
    // Empty bytes are rebuilt by calling the type without arguments, which needs neither a text
    // nor the codec function.
    if (TalBytes_GET_SIZE(obj) == 0) {
        value = Tal_BuildValue("(O())", reinterpret_cast<TalObject *>(&TalBytes_Type));
    } else {
        // Latin-1 maps each byte to the code point of the same number, so any byte string survives
        // the trip: 80 FF becomes the two characters U+0080 and U+00FF, and encoding them as
        // latin1 on loading yields 80 FF again.
        TalObject *text = TalUnicode_DecodeLatin1(TalBytes_AS_STRING(obj), TalBytes_GET_SIZE(obj), nullptr);
        if (text == nullptr) {
            return -1;
        }
        value = Tal_BuildValue("(O(Os))", st->codecs_encode, text, "latin1");
        Tal_DECREF(text);
    }
    if (value == nullptr) {
        return -1;
    }
    int rc = pk_save_reduce(st, p, value, obj);
    Tal_DECREF(value);
    return rc;
}

// Callers reach this at protocol 5 or higher only. The length field is 8 bytes wide whatever the
// size, so there are no cases to choose from and no limit to test. obj is the memo key and may be
// a bytearray or a PickleBuffer.
int pk_save_bytearray_data(PickleState *st, PicklerObject *p, TalObject *obj, const char *data, Tal_ssize_t size) {
    char header[9];
    header[0] = static_cast<char>(OP_BYTEARRAY8);
    pk_store_le(header + 1, static_cast<uint64_t>(size), 8);
    if (pk_write_large(p, header, 9, data, size, obj) < 0) {
        return -1;
    }
    return pk_memoize_object(st, p, obj);
}

/* The raw-unicode-escape text of protocol 0 strings. */
int pk_save_str_text(PickleState *st, PicklerObject *p, TalObject *obj) {
    Tal_ssize_t length = TalUnicode_GetLength(obj);
    if (length < 0) {
        return -1;
    }
    std::string out;
    // The reserve fits a string without escapes plus the opcode and the newline; escapes make the
    // buffer grow as needed.
    out.reserve(static_cast<size_t>(length) + 2);
    out.push_back(static_cast<char>(OP_UNICODE_TEXT));
    static const char hex[] = "0123456789abcdef";
    for (Tal_ssize_t i = 0; i < length; i++) {
        Tal_UCS4 ch = TalUnicode_ReadChar(obj, i);
        // Code points beyond 16 bits need eight hex digits: U+1F600 is written as \U0001f600,
        // starting from the highest four bits.
        if (ch >= 0x10000) {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) {
                out.push_back(hex[(ch >> shift) & 0xF]);
            }
        } else if (ch >= 0x100 || ch == '\\' || ch == 0 || ch == '\n' || ch == '\r' || ch == 0x1A) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(hex[(ch >> shift) & 0xF]);
            }
        } else {
            // What remains is below 0x100 and goes out as one raw byte, so U+00E9 is the byte E9
            // and not its UTF-8 form.
            out.push_back(static_cast<char>(ch));
        }
    }
    out.push_back('\n');
    if (pk_write_output(p, out.data(), static_cast<Tal_ssize_t>(out.size())) < 0) {
        return -1;
    }
    return pk_memoize_object(st, p, obj);
}

int pk_save_str(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (!p->bin) {
        return pk_save_str_text(st, p, obj);
    }
    TalObject *encoded = nullptr;
    Tal_ssize_t size = 0;
    const char *data = TalUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        // Strings with lone surrogates have no strict UTF-8 form. The error is dropped and the
        // encoding is tried again with surrogatepass; if that fails as well, its own exception is
        // reported. data then points into encoded, which has to stay alive until the write is
        // done.
        TalErr_Clear();
        encoded = TalUnicode_AsEncodedString(obj, "utf-8", "surrogatepass");
        if (encoded == nullptr) {
            return -1;
        }
        data = TalBytes_AS_STRING(encoded);
        size = TalBytes_GET_SIZE(encoded);
    }
    char header[9];
    Tal_ssize_t header_len;
    // n counts UTF-8 bytes, not characters. A text of 200 bytes gets a 2-byte header at protocol
    // 4, but a 5-byte one at protocol 2, where the one-byte length does not exist.
    uint64_t n = static_cast<uint64_t>(size);
    if (n <= 0xFF && p->protocol >= 4) {
        header[0] = static_cast<char>(OP_BINUNICODE_LEN1);
        header[1] = static_cast<char>(n);
        header_len = 2;
    } else if (n <= 0xFFFFFFFFu) {
        header[0] = static_cast<char>(OP_BINUNICODE);
        pk_store_le(header + 1, n, 4);
        header_len = 5;
    } else if (p->protocol >= 4) {
        header[0] = static_cast<char>(OP_BINUNICODE_LEN8);
        pk_store_le(header + 1, n, 8);
        header_len = 9;
    } else {
        Tal_XDECREF(encoded);
        TalErr_SetString(TalExc_OverflowError,
                         "serializing a string larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    }
    int rc = pk_write_large(p, header, header_len, data, size, encoded);
    Tal_XDECREF(encoded);
    if (rc < 0) {
        return -1;
    }
    // The memo entry belongs to the str object, not to the temporary encoding, since later
    // references are looked up by the str.
    return pk_memoize_object(st, p, obj);
}

int pk_save_bytearray(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (p->protocol >= 5) {
        return pk_save_bytearray_data(st, p, obj, TalByteArray_AS_STRING(obj), TalByteArray_GET_SIZE(obj));
    }
    TalObject *value;
    if (TalByteArray_GET_SIZE(obj) == 0) {
        value = Tal_BuildValue("(O())", reinterpret_cast<TalObject *>(&TalByteArray_Type));
    } else {
        // The contents are copied into a bytes object, and the value handed on is (bytearray,
        // (copy,)), so loading calls bytearray on those bytes.
        TalObject *copy = TalBytes_FromStringAndSize(TalByteArray_AS_STRING(obj), TalByteArray_GET_SIZE(obj));
        if (copy == nullptr) {
            return -1;
        }
        value = Tal_BuildValue("(O(O))", reinterpret_cast<TalObject *>(&TalByteArray_Type), copy);
        Tal_DECREF(copy);
    }
    if (value == nullptr) {
        return -1;
    }
    int rc = pk_save_reduce(st, p, value, obj);
    Tal_DECREF(value);
    return rc;
}

int pk_save_picklebuffer(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (p->protocol < 5) {
        TalErr_SetString(st->PicklingError, "PickleBuffer can only be pickled with protocol >= 5");
        return -1;
    }
    const Tal_buffer *view = TalPickleBuffer_GetBuffer(obj);
    if (view == nullptr) {
        return -1;
    }
    // The data is written as one run of view->len bytes from view->buf, which is only right for
    // memory without gaps or indirection. 'A' accepts both C and Fortran order.
    if (view->suboffsets != nullptr || !TalBuffer_IsContiguous(view, 'A')) {
        TalErr_SetString(st->PicklingError,
                         "PickleBuffer can not be pickled when pointing to a non-contiguous buffer");
        return -1;
    }
    bool in_band = true;
    // The callback decides where the data goes: a true result keeps it in the stream, a false one
    // means the caller transports it. A callback such as a list's append returns None and
    // therefore selects out-of-band. Without a callback the data stays in the stream.
    if (p->buffer_callback != nullptr) {
        TalObject *result = TalObject_CallOneArg(p->buffer_callback, obj);
        if (result == nullptr) {
            return -1;
        }
        int truth = TalObject_IsTrue(result);
        Tal_DECREF(result);
        if (truth < 0) {
            return -1;
        }
        in_band = truth != 0;
    }
    if (in_band) {
        const char *data = static_cast<const char *>(view->buf);
        // The view's writability picks the type: read-only memory is written as bytes and writable
        // memory as a bytearray.
        if (view->readonly) {
            return pk_save_bytes_data(st, p, obj, data, view->len);
        }
        return pk_save_bytearray_data(st, p, obj, data, view->len);
    }
    // Only a placeholder enters the stream, without size or data, so a reader must be given the
    // buffers in the order in which they were met. The read-only opcode has to come second because
    // it acts on the buffer just pushed.
    if (pk_write_op(p, OP_OUT_OF_BAND) < 0) {
        return -1;
    }
    if (view->readonly && pk_write_op(p, OP_MAKE_READONLY) < 0) {
        return -1;
    }
    return 0;
}

/* ---- containers ------------------------------------------------------ */

/* Saves the items of an exact dict in batches; the dict is on the
   reader's stack. */
int pk_batch_dict_exact(PickleState *st, PicklerObject *p, TalObject *obj) {
    Tal_ssize_t dict_size = TalDict_Size(obj);
    TalObject *key = nullptr;
    TalObject *value = nullptr;
    Tal_ssize_t pos = 0;
    // A single pair needs no MARK: key, value and OP_DICT_SET are enough.
    if (dict_size == 1) {
        TalDict_Next(obj, &pos, &key, &value);
        // TalDict_Next lends its references. Saving can run Python code that removes the entry
        // from the dict, so both objects are held until the pair is written.
        Tal_INCREF(key);
        Tal_INCREF(value);
        int rc = -1;
        if (pk_save_object(st, p, key, 0) == 0) {
            if (pk_save_object(st, p, value, 0) < 0) {
                PK_NOTE("when serializing %T item %R", obj, key);
            } else {
                rc = pk_write_op(p, OP_DICT_SET);
            }
        }
        Tal_DECREF(key);
        Tal_DECREF(value);
        return rc;
    }
    int in_batch;
    // A full batch leads to another round, a short one ends the loop. 2500 items give batches of
    // 1000, 1000 and 500; exactly 2000 give two full batches and then an empty MARK and
    // OP_SETITEMS pair, which adds nothing when loaded.
    do {
        in_batch = 0;
        if (pk_write_op(p, OP_MARK) < 0) {
            return -1;
        }
        while (TalDict_Next(obj, &pos, &key, &value)) {
            Tal_INCREF(key);
            Tal_INCREF(value);
            int rc = pk_save_object(st, p, key, 0);
            if (rc == 0) {
                rc = pk_save_object(st, p, value, 0);
                if (rc < 0) {
                    PK_NOTE("when serializing %T item %R", obj, key);
                }
            }
            Tal_DECREF(key);
            Tal_DECREF(value);
            if (rc < 0) {
                return -1;
            }
            if (++in_batch == kPickleBatchSize) {
                break;
            }
        }
        if (pk_write_op(p, OP_SETITEMS) < 0) {
            return -1;
        }
        // Code run while saving an item may resize the dict, and pos then no longer marks a
        // reliable place in it. The size is compared after each batch, before the iteration goes
        // on from pos.
        if (TalDict_Size(obj) != dict_size) {
            TalErr_SetString(TalExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
    } while (in_batch == kPickleBatchSize);
    return 0;
}

/* The framing that dicts and lists share: the cycle check of fast mode,
   the empty container (binary protocols) or MARK and the text opcode, its
   memo entry, then, when size() is not 0, write_items() under the
   recursion guard. The size is read after the opcodes are written, since
   writing may call the file's write(). */
template <typename Size, typename WriteItems>
int pk_save_container(PickleState *st, PicklerObject *p, TalObject *obj, unsigned char empty_op,
                      unsigned char text_op, Size size, WriteItems write_items) {
    // A failed enter must return directly, without the matching leave. From here on each exit is a
    // break, so that the leave below runs on success and on failure.
    if (p->fast && !pk_fast_enter(p, obj)) {
        return -1;
    }
    int rc = -1;
    do {
        if (p->bin ? pk_write_op(p, empty_op) < 0 : (pk_write_op(p, OP_MARK) < 0 || pk_write_op(p, text_op) < 0)) {
            break;
        }
        // The entry has to exist before the items are saved. For a list that contains itself, the
        // inner pk_save_object then finds the memo entry and writes a fetch instead of descending
        // again.
        if (pk_memoize_object(st, p, obj) < 0) {
            break;
        }
        if (size() == 0) {
            rc = 0;
            break;
        }
        // This takes a recursion level on top of the one held by pk_save_object. It is released
        // when the block is left, before pk_fast_leave runs.
        RecursionGuard guard(kPickleRecursionWhere);
        if (!guard.ok()) {
            break;
        }
        rc = write_items();
    } while (false);
    if (p->fast && pk_fast_leave(p, obj) < 0) {
        rc = -1;
    }
    return rc;
}

int pk_save_dict(PickleState *st, PicklerObject *p, TalObject *obj) {
    return pk_save_container(
        st, p, obj, OP_DICT_EMPTY, OP_DICT, [obj] { return TalDict_Size(obj); },
        [st, p, obj] {
            // Protocol 0 has no opcode that adds several pairs at once, so it goes through the
            // items iterator, where pk_write_dict_items sets one pair at a time.
            if (p->protocol >= 1) {
                return pk_batch_dict_exact(st, p, obj);
            }
            TalObject *items = TalObject_CallMethod(obj, "items", nullptr);
            if (items == nullptr) {
                return -1;
            }
            TalObject *iter = TalObject_GetIter(items);
            Tal_DECREF(items);
            if (iter == nullptr) {
                return -1;
            }
            int rc = pk_write_dict_items(st, p, iter, obj);
            Tal_DECREF(iter);
            return rc;
        });
}

int pk_batch_list_exact(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (TalList_GET_SIZE(obj) == 1) {
        // Saving the item may run code that takes it out of the list, so a reference of our own
        // keeps it alive.
        TalObject *item = Tal_NewRef(TalList_GET_ITEM(obj, 0));
        int rc = pk_save_object(st, p, item, 0);
        Tal_DECREF(item);
        if (rc < 0) {
            PK_NOTE("when serializing %T item 0", obj);
            return -1;
        }
        return pk_write_op(p, OP_LIST_ADD);
    }
    Tal_ssize_t total = 0;
    do {
        if (pk_write_op(p, OP_MARK) < 0) {
            return -1;
        }
        int this_batch = 0;
        // The length is read again for each item, since saving can change the list: appended items
        // are still written, and after a removal the index does not run past the end. The outer
        // loop uses the same test, so 2000 items give exactly two batches with no empty one after
        // them.
        while (total < TalList_GET_SIZE(obj)) {
            TalObject *item = Tal_NewRef(TalList_GET_ITEM(obj, total));
            int rc = pk_save_object(st, p, item, 0);
            Tal_DECREF(item);
            if (rc < 0) {
                PK_NOTE("when serializing %T item %zd", obj, total);
                return -1;
            }
            total++;
            if (++this_batch == kPickleBatchSize) {
                break;
            }
        }
        if (pk_write_op(p, OP_LIST_ADD_MARKED) < 0) {
            return -1;
        }
    } while (total < TalList_GET_SIZE(obj));
    return 0;
}

int pk_save_list(PickleState *st, PicklerObject *p, TalObject *obj) {
    return pk_save_container(
        st, p, obj, OP_LIST_EMPTY, OP_LIST_MARKED, [obj] { return TalList_GET_SIZE(obj); },
        [st, p, obj] {
            if (p->protocol >= 1) {
                return pk_batch_list_exact(st, p, obj);
            }
            TalObject *iter = TalObject_GetIter(obj);
            if (iter == nullptr) {
                return -1;
            }
            int rc = pk_write_list_items(st, p, iter, obj);
            Tal_DECREF(iter);
            return rc;
        });
}

int pk_save_tuple_items(PickleState *st, PicklerObject *p, TalObject *obj, Tal_ssize_t n) {
    // The items are borrowed without taking references: a tuple does not change, so it keeps them
    // alive while the caller holds it.
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (pk_save_object(st, p, TalTuple_GET_ITEM(obj, i), 0) < 0) {
            PK_NOTE("when serializing %T item %zd", obj, i);
            return -1;
        }
    }
    return 0;
}

int pk_save_tuple(PickleState *st, PicklerObject *p, TalObject *obj) {
    Tal_ssize_t n = TalTuple_GET_SIZE(obj);
    // The empty tuple is written in full each time and gets no memo entry; it has no items that
    // could lead back to it.
    if (n == 0) {
        if (p->protocol >= 1) {
            return pk_write_op(p, OP_TUPLE_EMPTY);
        }
        return (pk_write_op(p, OP_MARK) < 0 || pk_write_op(p, OP_TUPLE_MARKED) < 0) ? -1 : 0;
    }
    // Indexed by the number of items. Slot 0 is only a filler, because the empty tuple has
    // returned above.
    static const unsigned char small_tuple_ops[] = {0, OP_TUPLE_OF1, OP_TUPLE_OF2, OP_TUPLE_OF3};
    if (n <= 3 && p->protocol >= 2) {
        if (pk_save_tuple_items(st, p, obj, n) < 0) {
            return -1;
        }
        // A tuple can be built only after its items, so it has no memo entry while they are saved.
        // Take t = (L,) where L is a list containing t: saving L meets t again, and that inner
        // call builds and memoizes it. Back here t is in the memo, so the one item on the reader's
        // stack is dropped and the finished tuple fetched; building a second one would break
        // identity.
        if (memo_table_get(p->memo_table, obj) != nullptr) {
            for (Tal_ssize_t i = 0; i < n; i++) {
                if (pk_write_op(p, OP_DISCARD) < 0) {
                    return -1;
                }
            }
            return pk_emit_memo_fetch(st, p, obj);
        }
        if (pk_write_op(p, small_tuple_ops[n]) < 0) {
            return -1;
        }
        return pk_memoize_object(st, p, obj);
    }
    // Used for four or more items, and for all non-empty tuples below protocol 2. The MARK tells
    // the reader where the items begin.
    if (pk_write_op(p, OP_MARK) < 0 || pk_save_tuple_items(st, p, obj, n) < 0) {
        return -1;
    }
    if (memo_table_get(p->memo_table, obj) != nullptr) {
        if (p->bin) {
            if (pk_write_op(p, OP_DISCARD_MARK) < 0) {
                return -1;
            }
        } else {
            // Protocol 0 cannot discard up to the MARK in one step, so the MARK is popped as well:
            // the loop runs n + 1 times, 5 for a tuple of 4 items.
            for (Tal_ssize_t i = 0; i <= n; i++) {
                if (pk_write_op(p, OP_DISCARD) < 0) {
                    return -1;
                }
            }
        }
        return pk_emit_memo_fetch(st, p, obj);
    }
    if (pk_write_op(p, OP_TUPLE_MARKED) < 0) {
        return -1;
    }
    return pk_memoize_object(st, p, obj);
}

/* Below protocol 4: (type, (list of the elements,)) through save_reduce. */
int pk_save_set_reduce(PickleState *st, PicklerObject *p, TalObject *obj) {
    // Serves set and frozenset alike, as the type is taken from obj. The elements are copied into
    // a list first, so saving them does not iterate over the live set.
    TalObject *items = TalSequence_List(obj);
    if (items == nullptr) {
        return -1;
    }
    TalObject *value = Tal_BuildValue("(O(O))", reinterpret_cast<TalObject *>(Tal_TYPE(obj)), items);
    Tal_DECREF(items);
    if (value == nullptr) {
        return -1;
    }
    int rc = pk_save_reduce(st, p, value, obj);
    Tal_DECREF(value);
    return rc;
}

int pk_save_set(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (p->protocol < 4) {
        return pk_save_set_reduce(st, p, obj);
    }
    // As with dicts and lists, the empty set is memoized before its elements are saved, so an
    // element that leads back to the set finds it in the memo.
    if (pk_write_op(p, OP_SET_EMPTY) < 0 || pk_memoize_object(st, p, obj) < 0) {
        return -1;
    }
    Tal_ssize_t set_size = TalSet_Size(obj);
    if (set_size == 0) {
        return 0;
    }
    Tal_ssize_t pos = 0;
    TalObject *item = nullptr;
    Tal_hash_t hash;
    int in_batch;
    // Works as in pk_batch_dict_exact: a full batch causes another round, so exactly 1000 elements
    // are followed by an empty batch. There is no short form for a single element.
    do {
        in_batch = 0;
        if (pk_write_op(p, OP_MARK) < 0) {
            return -1;
        }
        // Each entry arrives with its own reference, released right after the element is saved.
        while (_TalSet_NextEntryRef(obj, &pos, &item, &hash)) {
            int rc = pk_save_object(st, p, item, 0);
            Tal_DECREF(item);
            if (rc < 0) {
                PK_NOTE("when serializing %T element", obj);
                return -1;
            }
            if (++in_batch == kPickleBatchSize) {
                break;
            }
        }
        if (pk_write_op(p, OP_SET_ADD_MARKED) < 0) {
            return -1;
        }
        if (TalSet_Size(obj) != set_size) {
            TalErr_SetString(TalExc_RuntimeError, "set changed size during iteration");
            return -1;
        }
    } while (in_batch == kPickleBatchSize);
    return 0;
}

// A frozenset cannot be filled after it is created, so all elements go on the reader's stack
// behind one MARK, without batches, and a single opcode builds it. The memo entry can come only
// after that.
int pk_save_frozenset_items(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (pk_write_op(p, OP_MARK) < 0) {
        return -1;
    }
    TalObject *iter = TalObject_GetIter(obj);
    if (iter == nullptr) {
        return -1;
    }
    TalObject *item;
    while ((item = TalIter_Next(iter)) != nullptr) {
        int rc = pk_save_object(st, p, item, 0);
        Tal_DECREF(item);
        if (rc < 0) {
            PK_NOTE("when serializing %T element", obj);
            Tal_DECREF(iter);
            return -1;
        }
    }
    Tal_DECREF(iter);
    // A null from the iterator means either the end or a failure, and only the pending exception
    // tells them apart.
    if (TalErr_Occurred()) {
        return -1;
    }
    // An element may have led back to this frozenset, and the inner call has then built and
    // memoized it. As with tuples, the elements are dropped and that one is fetched.
    if (memo_table_get(p->memo_table, obj) != nullptr) {
        if (pk_write_op(p, OP_DISCARD_MARK) < 0) {
            return -1;
        }
        return pk_emit_memo_fetch(st, p, obj);
    }
    if (pk_write_op(p, OP_FROZENSET_MARKED) < 0) {
        return -1;
    }
    return pk_memoize_object(st, p, obj);
}

int pk_save_frozenset(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (p->fast && !pk_fast_enter(p, obj)) {
        return -1;
    }
    // Both routes run between enter and leave, and the leave also follows a failed save, so the
    // depth stays paired.
    int rc = p->protocol < 4 ? pk_save_set_reduce(st, p, obj) : pk_save_frozenset_items(st, p, obj);
    if (p->fast && pk_fast_leave(p, obj) < 0) {
        rc = -1;
    }
    return rc;
}

/* Returns 1 when obj was replaced by its persistent id, 0 when the hook
   declined, -1 on failure. */
int pk_save_persistent_id(PickleState *st, PicklerObject *p, TalObject *obj) {
    TalObject *pid = TalObject_CallOneArg(p->pid_hook, obj);
    if (pid == nullptr) {
        return -1;
    }
    if (pid == Tal_None) {
        Tal_DECREF(pid);
        return 0;
    }
    int rc = -1;
    if (p->bin) {
        // The last argument 1 keeps the id itself from being offered to the hook, which could
        // otherwise answer with a new id without end. It covers the id only: for an id such as
        // ("a", 1) the two items are saved with 0 and do go to the hook.
        if (pk_save_object(st, p, pid, 1) == 0 && pk_write_op(p, OP_PERSISTENT_OBJ) == 0) {
            rc = 1;
        }
    } else {
        TalObject *text = TalObject_Str(pid);
        if (text != nullptr) {
            Tal_ssize_t size = 0;
            const char *data = TalUnicode_AsUTF8AndSize(text, &size);
            bool ascii = data != nullptr;
            // In UTF-8 each character outside ASCII is made of bytes from 0x80 up, so scanning
            // bytes is enough.
            for (Tal_ssize_t i = 0; ascii && i < size; i++) {
                ascii = static_cast<unsigned char>(data[i]) < 0x80;
            }
            // The id has no UTF-8 form, for example because of a lone surrogate. That error is
            // cleared so that the PicklingError below takes its place.
            if (data == nullptr) {
                TalErr_Clear();
            }
            if (!ascii) {
                TalErr_SetString(st->PicklingError, "persistent IDs in protocol 0 must be ASCII strings");
            } else if (pk_write_op(p, OP_PERSISTENT_TEXT) == 0 && pk_write_output(p, data, size) >= 0 &&
                       pk_write_output(p, "\n", 1) >= 0) {
                rc = 1;
            }
            Tal_DECREF(text);
        }
    }
    Tal_DECREF(pid);
    return rc;
}

}  // namespace

/* ---- shared entry points --------------------------------------------- */

int pk_save_bytes_data(PickleState *st, PicklerObject *p, TalObject *obj, const char *data, Tal_ssize_t size) {
    char header[9];
    Tal_ssize_t header_len;
    uint64_t n = static_cast<uint64_t>(size);
    // Unlike pk_save_str, the one-byte length is used without a protocol test, because these
    // opcodes arrive together in protocol 3 and the callers in this file come here only from there
    // on. Just the 8-byte length needs protocol 4.
    if (n <= 0xFF) {
        header[0] = static_cast<char>(OP_BINBYTES_LEN1);
        header[1] = static_cast<char>(n);
        header_len = 2;
    } else if (n <= 0xFFFFFFFFu) {
        header[0] = static_cast<char>(OP_BINBYTES);
        pk_store_le(header + 1, n, 4);
        header_len = 5;
    } else if (p->protocol >= 4) {
        header[0] = static_cast<char>(OP_BINBYTES_LEN8);
        pk_store_le(header + 1, n, 8);
        header_len = 9;
    } else {
        TalErr_SetString(TalExc_OverflowError,
                         "serializing a bytes object larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    }
    if (pk_write_large(p, header, header_len, data, size, obj) < 0) {
        return -1;
    }
    return pk_memoize_object(st, p, obj);
}

// Expects the list to be on the reader's stack already. iter stays the caller's, and owner serves
// only the notes on errors. Protocol 0 adds items one by one; the others look one item ahead to
// choose between a single add and marked batches.
int pk_write_list_items(PickleState *st, PicklerObject *p, TalObject *iter, TalObject *owner) {
    Tal_ssize_t index = 0;
    if (p->protocol == 0) {
        TalObject *item;
        while ((item = TalIter_Next(iter)) != nullptr) {
            int rc = pk_save_object(st, p, item, 0);
            Tal_DECREF(item);
            if (rc < 0) {
                PK_NOTE("when serializing %T item %zd", owner, index);
                return -1;
            }
            if (pk_write_op(p, OP_LIST_ADD) < 0) {
                return -1;
            }
            index++;
        }
        return TalErr_Occurred() ? -1 : 0;
    }
    TalObject *first = TalIter_Next(iter);
    if (first == nullptr) {
        return TalErr_Occurred() ? -1 : 0;
    }
    // The length of an iterator is unknown, so a second item is fetched before anything is
    // written: only its absence shows that the short form without MARK will do.
    TalObject *next = TalIter_Next(iter);
    if (next == nullptr) {
        if (TalErr_Occurred()) {
            Tal_DECREF(first);
            return -1;
        }
        int rc = pk_save_object(st, p, first, 0);
        Tal_DECREF(first);
        if (rc < 0) {
            PK_NOTE("when serializing %T item %zd", owner, index);
            return -1;
        }
        return pk_write_op(p, OP_LIST_ADD);
    }
    /* first and next hold the first two items; the loop keeps one pending. */
    TalObject *pending = first;
    while (pending != nullptr) {
        if (pk_write_op(p, OP_MARK) < 0) {
            Tal_DECREF(pending);
            Tal_XDECREF(next);
            return -1;
        }
        int in_batch = 0;
        // pending is the item to save and next the one after it, so the end is known before a new
        // MARK is written. 1001 items give a batch of 1000 and one of 1; exactly 1000 give a
        // single batch, with no empty one after it.
        while (pending != nullptr && in_batch < kPickleBatchSize) {
            int rc = pk_save_object(st, p, pending, 0);
            Tal_DECREF(pending);
            if (rc < 0) {
                Tal_XDECREF(next);
                PK_NOTE("when serializing %T item %zd", owner, index);
                return -1;
            }
            index++;
            in_batch++;
            pending = next;
            // Once the iterator has ended it is not asked again; next simply stays null.
            next = pending != nullptr ? TalIter_Next(iter) : nullptr;
            // The item just saved is already released, so pending is the only reference left to
            // drop when the iterator fails.
            if (next == nullptr && TalErr_Occurred()) {
                Tal_XDECREF(pending);
                return -1;
            }
        }
        if (pk_write_op(p, OP_LIST_ADD_MARKED) < 0) {
            Tal_XDECREF(pending);
            Tal_XDECREF(next);
            return -1;
        }
    }
    return 0;
}

namespace {

/* Checks one item of a dict items iterator and saves its key and value. */
int pk_save_dict_pair(PickleState *st, PicklerObject *p, TalObject *item, TalObject *owner) {
    // The iterator may yield anything, so the shape is checked before the unchecked item access
    // below. The caller's reference to the tuple keeps key and value alive during both saves.
    if (!TalTuple_Check(item) || TalTuple_GET_SIZE(item) != 2) {
        TalErr_SetString(TalExc_TypeError, "dict items iterator must return 2-tuples");
        return -1;
    }
    if (pk_save_object(st, p, TalTuple_GET_ITEM(item, 0), 0) < 0) {
        return -1;
    }
    if (pk_save_object(st, p, TalTuple_GET_ITEM(item, 1), 0) < 0) {
        // The note names the key, so it is added only when the value fails; by then the key has
        // been saved.
        PK_NOTE("when serializing %T item %R", owner, TalTuple_GET_ITEM(item, 0));
        return -1;
    }
    return 0;
}

}  // namespace

// Follows the same plan as pk_write_list_items, with pairs for items: one opcode per pair in
// protocol 0, the short form for a lone pair, and marked batches otherwise. It has no size check
// of its own and relies on the iterator to report a dict that changed.
int pk_write_dict_items(PickleState *st, PicklerObject *p, TalObject *iter, TalObject *owner) {
    if (p->protocol == 0) {
        TalObject *item;
        while ((item = TalIter_Next(iter)) != nullptr) {
            int rc = pk_save_dict_pair(st, p, item, owner);
            Tal_DECREF(item);
            if (rc < 0 || pk_write_op(p, OP_DICT_SET) < 0) {
                return -1;
            }
        }
        return TalErr_Occurred() ? -1 : 0;
    }
    TalObject *pending = TalIter_Next(iter);
    if (pending == nullptr) {
        return TalErr_Occurred() ? -1 : 0;
    }
    TalObject *next = TalIter_Next(iter);
    if (next == nullptr) {
        if (TalErr_Occurred()) {
            Tal_DECREF(pending);
            return -1;
        }
        int rc = pk_save_dict_pair(st, p, pending, owner);
        Tal_DECREF(pending);
        return rc < 0 ? -1 : pk_write_op(p, OP_DICT_SET);
    }
    while (pending != nullptr) {
        if (pk_write_op(p, OP_MARK) < 0) {
            Tal_DECREF(pending);
            Tal_XDECREF(next);
            return -1;
        }
        int in_batch = 0;
        // One pair is always held ahead, so no empty batch follows when the number of pairs is a
        // multiple of the batch size.
        while (pending != nullptr && in_batch < kPickleBatchSize) {
            int rc = pk_save_dict_pair(st, p, pending, owner);
            Tal_DECREF(pending);
            if (rc < 0) {
                Tal_XDECREF(next);
                return -1;
            }
            in_batch++;
            pending = next;
            next = pending != nullptr ? TalIter_Next(iter) : nullptr;
            if (next == nullptr && TalErr_Occurred()) {
                Tal_XDECREF(pending);
                return -1;
            }
        }
        if (pk_write_op(p, OP_SETITEMS) < 0) {
            Tal_XDECREF(pending);
            Tal_XDECREF(next);
            return -1;
        }
    }
    return 0;
}

int pk_save_object(PickleState *st, PicklerObject *p, TalObject *obj, int pers_save) {
    // Called between objects, when no opcode is half written.
    if (pk_opcode_boundary(p) < 0) {
        return -1;
    }
    // The hook sees each object before its type is looked at, including None and small ints.
    // pers_save is set only for an id that the hook itself returned.
    if (!pers_save && p->pid_hook != nullptr) {
        int rc = pk_save_persistent_id(st, p, obj);
        if (rc != 0) {
            return rc < 0 ? -1 : 0;
        }
    }
    // The tests below compare exact types. An instance of a subclass, such as an int subclass,
    // matches none of them and reaches pk_reduce_object, which can keep its class.
    TalTypeObject *type = Tal_TYPE(obj);
    if (obj == Tal_None) {
        return pk_write_op(p, OP_PUSH_NONE);
    }
    if (obj == Tal_True || obj == Tal_False) {
        return pk_save_bool(p, obj);
    }
    if (type == &TalLong_Type) {
        return pk_save_int(p, obj);
    }
    if (type == &TalFloat_Type) {
        return pk_save_float(p, obj);
    }
    // The atoms above return before this lookup because they are never memoized. For anything else
    // a second meeting with the same object becomes a fetch, which keeps shared references shared
    // and ends cycles.
    if (memo_table_get(p->memo_table, obj) != nullptr) {
        return pk_emit_memo_fetch(st, p, obj);
    }
    if (type == &TalBytes_Type) {
        if (p->protocol < 3) {
            return pk_save_bytes_reduce(st, p, obj);
        }
        return pk_save_bytes_data(st, p, obj, TalBytes_AS_STRING(obj), TalBytes_GET_SIZE(obj));
    }
    if (type == &TalUnicode_Type) {
        return pk_save_str(st, p, obj);
    }
    // Atoms, bytes and str hold no other objects and have returned by now; what follows can nest
    // and needs a recursion level.
    RecursionGuard guard(kPickleRecursionWhere);
    if (!guard.ok()) {
        return -1;
    }
    if (type == &TalDict_Type) {
        return pk_save_dict(st, p, obj);
    }
    if (type == &TalSet_Type) {
        return pk_save_set(st, p, obj);
    }
    if (type == &TalFrozenSet_Type) {
        return pk_save_frozenset(st, p, obj);
    }
    if (type == &TalList_Type) {
        return pk_save_list(st, p, obj);
    }
    if (type == &TalTuple_Type) {
        return pk_save_tuple(st, p, obj);
    }
    if (type == &TalByteArray_Type) {
        return pk_save_bytearray(st, p, obj);
    }
    if (type == &TalPickleBuffer_Type) {
        return pk_save_picklebuffer(st, p, obj);
    }
    return pk_reduce_object(st, p, obj);
}

int pk_dump_object(PickleState *st, PicklerObject *p, TalObject *obj) {
    int rc = -1;
    do {
        TalObject *pid = TalObject_GetAttrString(reinterpret_cast<TalObject *>(p), "persistent_id");
        if (pid == nullptr) {
            break;
        }
        // The default method would decline each object. Leaving pid_hook null saves a Python call
        // per object in pk_save_object.
        if (pk_is_default_persistent_id(pid, reinterpret_cast<TalObject *>(p))) {
            Tal_DECREF(pid);
        } else {
            // The reference moves into the pickler and is given up by the clear at the end.
            p->pid_hook = pid;
        }
        // A missing reducer_override is no error and leaves the hook null; only a failing lookup
        // ends the dump.
        if (TalObject_GetOptionalAttrString(reinterpret_cast<TalObject *>(p), "reducer_override",
                                            &p->reducer_hook) < 0) {
            break;
        }
        if (p->protocol >= 2) {
            char header[2] = {static_cast<char>(OP_PROTOCOL), static_cast<char>(p->protocol)};
            if (pk_write_output(p, header, 2) < 0) {
                break;
            }
            // Framing starts after the protocol header is written, so the header stays outside the
            // first frame.
            if (p->protocol >= 4) {
                p->frames_on = 1;
            }
        }
        if (pk_save_object(st, p, obj, 0) < 0 || pk_write_op(p, OP_END) < 0) {
            break;
        }
        // Must follow OP_END, so that the last frame also covers the end opcode.
        pk_commit_frame(p);
        rc = 0;
    } while (false);
    // Reached on success and on failure. A bound persistent_id refers back to the pickler, so
    // keeping it would form a reference cycle. The memo is not touched here, and a later dump with
    // the same pickler still finds its entries.
    p->frames_on = 0;
    Tal_CLEAR(p->pid_hook);
    Tal_CLEAR(p->reducer_hook);
    return rc;
}

int pk_set_protocol(PicklerObject *p, TalObject *protocol, int fix_imports) {
    long value = kPickleDefaultProtocol;
    if (protocol != nullptr && protocol != Tal_None) {
        value = TalLong_AsLong(protocol);
        if (value == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (value > kPickleHighestProtocol) {
            TalErr_Format(TalExc_ValueError, "pickle protocol must be <= %d", kPickleHighestProtocol);
            return -1;
        }
        // Any negative number asks for the highest protocol; null and None have kept the default
        // set above.
        if (value < 0) {
            value = kPickleHighestProtocol;
        }
    }
    p->protocol = static_cast<int>(value);
    // bin separates protocol 0, the text form, from all the others. fix_imports has an effect only
    // below protocol 3 and is switched off otherwise, whatever the caller passed.
    p->bin = value > 0;
    p->fix_imports = fix_imports && value < 3;
    return 0;
}

PicklerObject *pk_pickler_new(PickleState *st) {
    TalTypeObject *type = reinterpret_cast<TalTypeObject *>(st->Pickler_Type);
    PicklerObject *p = reinterpret_cast<PicklerObject *>(type->tp_alloc(type, 0));
    if (p == nullptr) {
        return nullptr;
    }
    // The protocol fields are not set here; pk_set_protocol does that and has to run before a
    // dump.
    p->frame_pos = -1;
    p->memo_table = memo_table_new();
    p->out_cap = 4096;
    // The buffer is requested only when the memo table exists, so the one null test below covers
    // both failures. Dropping p then destroys a half-built pickler, and its deallocator has to
    // accept null in either field.
    p->out_buf = p->memo_table != nullptr ? TalBytes_FromStringAndSize(nullptr, p->out_cap) : nullptr;
    if (p->out_buf == nullptr) {
        Tal_DECREF(p);
        return nullptr;
    }
    return p;
}
