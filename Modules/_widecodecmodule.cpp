/* _widecodec: the generic half of the East Asian codecs.

   A codec module (Modules/cjk/) hands over a codec_record of step
   callbacks (Modules/include/widecodec.h); this module wraps it as the
   stateless WideCodec (one-shot encode and decode) and as the four base
   types of the incremental coders and the stream reader and writer, which
   carry the codec's 8-byte state and a few pending units between calls.
   Here live the output buffers and their growth, the error policy (strict,
   ignore, replace, or a handler registered by name) and the Unicode error
   objects. Argument parsers are generated into clinic/_widecodecmodule.cpp.h. */
#include "Tal.h"
#include "widecodec.h"

#include <cstddef>
#include <cstring>

namespace {

/* The error policy: one of three small words, or an owned text naming a handler. */
#define ERRORS_STRICT (reinterpret_cast<TalObject *>(1))
// These words are tags cast to pointers, not objects, so they must not reach Tal_INCREF,
// Tal_DECREF or Tal_VISIT. Code that releases or visits an errors field has to ask policy_is_name
// first.
#define ERRORS_IGNORE (reinterpret_cast<TalObject *>(2))
#define ERRORS_REPLACE (reinterpret_cast<TalObject *>(3))

// Also true for a null pointer, since null is none of the three words. release_policy therefore
// tests for null itself, while stateful_traverse leaves that to Tal_VISIT.
bool policy_is_name(TalObject *errors) {
    return errors != ERRORS_STRICT && errors != ERRORS_IGNORE && errors != ERRORS_REPLACE;
}

// Drops the reference that policy_from_name returned for a handler name. The three fixed words
// carry no reference, so callers can pass a policy without looking at its kind.
void release_policy(TalObject *errors) {
    if (errors != nullptr && policy_is_name(errors)) {
        Tal_DECREF(errors);
    }
}

// Capacity of the pending array in decoder and reader. It is also the limit for pending text
// packed by the encoder's getstate: two code points of at most four UTF-8 bytes come to 8.
constexpr Tal_ssize_t kMaxPendingBytes = 8;
// The most code points that encode_stateful carries over to the next call; a longer unencoded tail
// raises UnicodeEncodeError instead.
constexpr Tal_ssize_t kMaxPendingChars = 2;

// Per-module state, filled by widecodec_exec and released by widecodec_module_clear. The types are
// created for each module object, so code reaches them through the module and not through globals.
// codec_type is what take_class_codec compares a class's codec attribute with.
struct WideCodecState {
    TalObject *encoder_type;
    TalObject *decoder_type;
    TalObject *reader_type;
    TalObject *writer_type;
    TalObject *codec_type;
    // The interned text "write", kept so that the stream writer need not build the method name for
    // each call.
    TalObject *write_name;
};

// The stateless codec object. Its encode and decode start from a zeroed codec_state on the stack,
// so one call leaves no coding state behind for the next.
struct WideCodecObject {
    TalObject_HEAD
    const codec_record *codec;
    // Owned reference to the module that supplied the codec; it keeps that module alive as long as
    // this object exists.
    TalObject *cjk_module;
};

/* The fields every incremental and stream object starts with. */
#define STATEFUL_HEAD \
    TalObject_HEAD \
    const codec_record *codec; \
    codec_state state; \
    TalObject *errors;

// Common view of the four coder objects. The casts to it rely on the concrete structs starting
// with STATEFUL_HEAD, so a new field belongs either behind the head or in the macro, for all of
// them at once.
struct StatefulObject {
    STATEFUL_HEAD
};

// pending is null when nothing was held back, otherwise an owned str with the tail that is not yet
// encoded. encode_stateful receives the address of this field, which lets the stream writer share
// that code.
struct EncoderObject {
    STATEFUL_HEAD
    TalObject *pending;
};

// The first pendingsize bytes of pending begin a sequence whose rest has not arrived; bytes beyond
// that count mean nothing. The count stays between 0 and kMaxPendingBytes, which append_pending
// and setstate check before they copy.
struct DecoderObject {
    STATEFUL_HEAD
    unsigned char pending[kMaxPendingBytes];
    Tal_ssize_t pendingsize;
};

// Keeps undecoded bytes by the same rule as the decoder, but between reads from stream, to which
// it owns a reference.
struct ReaderObject {
    STATEFUL_HEAD
    unsigned char pending[kMaxPendingBytes];
    Tal_ssize_t pendingsize;
    TalObject *stream;
};

// pending is null or text that write has accepted but whose bytes have not gone to the stream. It
// gets there with a later write or with reset.
struct WriterObject {
    STATEFUL_HEAD
    TalObject *pending;
    TalObject *stream;
};

// Working data of one encode_engine run. inpos and inlen count code points of inobj, which is
// borrowed. outbuf is the write position inside the bytes object outobj and outbuf_end is its end;
// a resize makes both stale, so grow_output sets them again.
struct encode_buffer {
    TalObject *inobj;
    Tal_ssize_t inpos, inlen;
    TalObject *outobj;
    unsigned char *outbuf, *outbuf_end;
    // Null until an error first needs an exception object; later errors of the same run reuse it
    // with a new start, end and reason.
    TalObject *excobj;
};

// Working data of one decoding run, with inbuf_top <= inbuf <= inbuf_end. Bytes before inbuf are
// consumed, and error positions count from inbuf_top. The input is borrowed and must outlive the
// run; excobj and writer are owned and have to be released on every way out.
struct decode_buffer {
    const unsigned char *inbuf_top, *inbuf, *inbuf_end;
    TalObject *excobj;
    _TalUnicodeWriter writer;
};

// Declared ahead of its definition because take_class_codec needs the address to find the module
// that belongs to a type.
extern TalModuleDef widecodec_module;

WideCodecState *module_state(TalObject *module) {
    return static_cast<WideCodecState *>(TalModule_GetState(module));
}

/* Converts an errors argument (a name or nothing) to a policy; nullptr on failure. */
TalObject *policy_from_name(const char *name) {
    // A missing name means strict. The comparisons are exact, so "Strict" with a capital would be
    // taken as the name of a handler.
    if (name == nullptr || strcmp(name, "strict") == 0) {
        return ERRORS_STRICT;
    }
    if (strcmp(name, "ignore") == 0) {
        return ERRORS_IGNORE;
    }
    if (strcmp(name, "replace") == 0) {
        return ERRORS_REPLACE;
    }
    // The name is not looked up here. An unknown handler goes unnoticed until an error occurs and
    // TalCodec_LookupError fails.
    return TalUnicode_FromString(name);
}

// The inverse of policy_from_name, used by the errors attribute. The caller owns the result in all
// cases, including the last, where the policy is itself the text.
TalObject *policy_to_text(TalObject *errors) {
    if (errors == ERRORS_STRICT) {
        return TalUnicode_FromString("strict");
    }
    if (errors == ERRORS_IGNORE) {
        return TalUnicode_FromString("ignore");
    }
    if (errors == ERRORS_REPLACE) {
        return TalUnicode_FromString("replace");
    }
    return Tal_NewRef(errors);
}

/* ------------------------------------------------------------- encoding */

int grow_output(encode_buffer *buf, Tal_ssize_t esize) {
    // Makes room for esize more bytes and does nothing if they already fit. A negative esize says
    // that the amount is unknown and forces growth, which is how CODEC_OUTPUT_FULL is served.
    if (esize >= 0 && esize <= buf->outbuf_end - buf->outbuf) {
        return 0;
    }
    // The write position is remembered as an offset, because the resize may move the object and
    // leave outbuf pointing into freed memory.
    unsigned char *base = reinterpret_cast<unsigned char *>(TalBytes_AS_STRING(buf->outobj));
    Tal_ssize_t orgpos = buf->outbuf - base;
    Tal_ssize_t orgsize = TalBytes_GET_SIZE(buf->outobj);
    // Grows by about half the present size or by esize, whichever is more, so that small requests
    // do not resize each time. A 36-byte buffer asked for -1 grows by 18 | 1 = 19 to 55; asked for
    // 30, it grows to 66. The | 1 keeps the step above zero for a buffer of 0 or 1 bytes.
    Tal_ssize_t incsize = esize < (orgsize >> 1) ? ((orgsize >> 1) | 1) : esize;
    // Written as a subtraction so that the test itself cannot overflow.
    if (orgsize > TAL_SSIZE_T_MAX - incsize) {
        TalErr_NoMemory();
        return -1;
    }
    if (_TalBytes_Resize(&buf->outobj, orgsize + incsize) < 0) {
        return -1;
    }
    base = reinterpret_cast<unsigned char *>(TalBytes_AS_STRING(buf->outobj));
    buf->outbuf = base + orgpos;
    buf->outbuf_end = base + TalBytes_GET_SIZE(buf->outobj);
    return 0;
}

// Builds a UnicodeEncodeError without raising it. start and end are code point positions in text,
// with end exclusive.
TalObject *make_encode_error(const codec_record *codec, TalObject *text, Tal_ssize_t start, Tal_ssize_t end,
                             const char *reason) {
    return TalObject_CallFunction(TalExc_UnicodeEncodeError, "sOnns", codec->codec_name, text, start, end, reason);
}

// Declared here because the engine and encode_error_dispatch call each other: text returned by an
// error handler is encoded by the engine too.
TalObject *encode_engine(const codec_record *codec, codec_state *state, TalObject *text, Tal_ssize_t *inpos_out,
                         TalObject *errors, int flags);

int encode_error_dispatch(const codec_record *codec, codec_state *state, encode_buffer *buf, TalObject *errors,
                          Tal_ssize_t e) {
    // Acts on a nonzero result e from the codec's encode or encreset. Returns 0 if the engine may
    // go on from buf->inpos and -1 if an exception is set. A positive e is the number of code
    // points that cannot be encoded.
    const char *reason;
    Tal_ssize_t esize;
    if (e > 0) {
        reason = "illegal multibyte sequence";
        esize = e;
    } else if (e == CODEC_OUTPUT_FULL) {
        // Not a fault in the text: the output grows, inpos stays where it is, and the engine calls
        // the codec again.
        return grow_output(buf, -1);
    } else if (e == CODEC_INPUT_SHORT) {
        reason = "incomplete multibyte sequence";
        // The whole rest of the input counts as the faulty part, so ignore and replace skip to its
        // end.
        esize = buf->inlen - buf->inpos;
    } else if (e == CODEC_INTERNAL_ERROR) {
        TalErr_SetString(TalExc_RuntimeError, "internal codec error");
        return -1;
    } else {
        TalErr_SetString(TalExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    // The question mark is passed through the codec and not written directly, because a stateful
    // encoding may need bytes that switch its state before it.
    if (errors == ERRORS_REPLACE) {
        static const Tal_UCS1 question = '?';
        Tal_ssize_t r;
        // Lack of room is the one result that is tried again, with qpos back at 0 and a larger
        // buffer.
        for (;;) {
            Tal_ssize_t qpos = 0;
            r = codec->encode(state, codec, TalUnicode_1BYTE_KIND, &question, &qpos, 1, &buf->outbuf,
                              buf->outbuf_end - buf->outbuf, 0);
            if (r != CODEC_OUTPUT_FULL) {
                break;
            }
            if (grow_output(buf, -1) < 0) {
                return -1;
            }
        }
        // The codec could not encode '?' either, so the plain byte is stored. The room is checked
        // again because the buffer may be exactly full.
        if (r != 0) {
            if (buf->outbuf_end - buf->outbuf < 1 && grow_output(buf, 1) < 0) {
                return -1;
            }
            *buf->outbuf++ = '?';
        }
    }
    // Skips the faulty code points: with inpos 3 and e = 1 the engine goes on at 4. Under replace,
    // the substitute is already in the output.
    if (errors == ERRORS_IGNORE || errors == ERRORS_REPLACE) {
        buf->inpos += esize;
        return 0;
    }

    // The remaining policies need an exception object, either to raise it or to show it to the
    // handler.
    Tal_ssize_t start = buf->inpos, end = start + esize;
    if (buf->excobj == nullptr) {
        buf->excobj = make_encode_error(codec, buf->inobj, start, end, reason);
        if (buf->excobj == nullptr) {
            return -1;
        }
    } else if (TalUnicodeEncodeError_SetStart(buf->excobj, start) < 0 ||
               TalUnicodeEncodeError_SetEnd(buf->excobj, end) < 0 ||
               TalUnicodeEncodeError_SetReason(buf->excobj, reason) < 0) {
        return -1;
    }
    // TalCodec_StrictErrors makes excobj the current exception; the -1 then tells the engine to
    // give up.
    if (errors == ERRORS_STRICT) {
        TalCodec_StrictErrors(buf->excobj);
        return -1;
    }

    TalObject *handler = TalCodec_LookupError(TalUnicode_AsUTF8(errors));
    if (handler == nullptr) {
        return -1;
    }
    TalObject *result = TalObject_CallOneArg(handler, buf->excobj);
    Tal_DECREF(handler);
    if (result == nullptr) {
        return -1;
    }
    // A handler must return a pair: the replacement, as str or bytes, and the position to resume
    // at. The tuple size is tested before the items are read, since TalTuple_GET_ITEM checks no
    // bounds.
    if (!TalTuple_Check(result) || TalTuple_GET_SIZE(result) != 2 ||
        (!TalUnicode_Check(TalTuple_GET_ITEM(result, 0)) && !TalBytes_Check(TalTuple_GET_ITEM(result, 0))) ||
        !TalLong_Check(TalTuple_GET_ITEM(result, 1))) {
        TalErr_SetString(TalExc_TypeError, "encoding error handler must return (str, int) tuple");
        Tal_DECREF(result);
        return -1;
    }
    // Borrowed from result, which therefore has to stay alive until the replacement has been used
    // and the position read.
    TalObject *replacement = TalTuple_GET_ITEM(result, 0);
    TalObject *retstr;
    if (TalUnicode_Check(replacement)) {
        // The replacement is encoded with the running state, so its bytes fit what precedes and
        // what follows. Strict is forced so that a replacement which cannot be encoded raises,
        // where the handler might otherwise be called again without end. FLAG_RESET_STATE is left
        // out because more output may follow.
        retstr = encode_engine(codec, state, replacement, nullptr, ERRORS_STRICT, FLAG_FINAL);
        if (retstr == nullptr) {
            Tal_DECREF(result);
            return -1;
        }
    } else {
        // Bytes go into the output unchanged and do not touch the codec state.
        retstr = Tal_NewRef(replacement);
    }
    Tal_ssize_t retlen = TalBytes_GET_SIZE(retstr);
    // An empty replacement adds nothing, so the handler can drop the faulty part by returning one.
    if (retlen > 0) {
        if (grow_output(buf, retlen) < 0) {
            Tal_DECREF(retstr);
            Tal_DECREF(result);
            return -1;
        }
        memcpy(buf->outbuf, TalBytes_AS_STRING(retstr), static_cast<size_t>(retlen));
        buf->outbuf += retlen;
    }
    Tal_DECREF(retstr);
    Tal_ssize_t newpos = TalLong_AsSsize_t(TalTuple_GET_ITEM(result, 1));
    Tal_DECREF(result);
    // A negative position counts from the end: with 10 code points, -1 becomes 9. The error test
    // keeps a failed conversion, which also yields -1, from being read as a position.
    if (newpos < 0 && !TalErr_Occurred()) {
        newpos += buf->inlen;
    }
    // inlen itself is allowed and ends the encoding. An overflow error from the conversion is
    // cleared first, so the caller sees IndexError in both cases.
    if (newpos < 0 || newpos > buf->inlen) {
        TalErr_Clear();
        TalErr_Format(TalExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->inpos = newpos;
    return 0;
}

TalObject *encode_engine(const codec_record *codec, codec_state *state, TalObject *text, Tal_ssize_t *inpos_out,
                         TalObject *errors, int flags) {
    // Encodes text into a new bytes object. The codec moves buf.inpos and buf.outbuf itself, and
    // faults go to encode_error_dispatch. Without FLAG_FINAL an incomplete tail is left alone, and
    // inpos_out tells the caller where it starts. state is updated in place and is not rolled back
    // on failure.
    Tal_ssize_t datalen = TalUnicode_GET_LENGTH(text);
    // With FLAG_RESET_STATE even an empty text must go on, because encreset may have closing bytes
    // to write. This shortcut leaves *inpos_out untouched, so the caller has to initialise it, as
    // encode_stateful does.
    if (datalen == 0 && !(flags & FLAG_RESET_STATE)) {
        return TalBytes_FromStringAndSize(nullptr, 0);
    }
    // Keeps datalen * 2 + 16 from overflowing in the allocation below.
    if (datalen > (TAL_SSIZE_T_MAX - 16) / 2) {
        TalErr_NoMemory();
        return nullptr;
    }
    encode_buffer buf{text, 0, datalen, nullptr, nullptr, nullptr, nullptr};
    // A first estimate of two bytes per code point plus 16, so 10 code points get 36 bytes.
    // grow_output adds more on demand, and the surplus is cut off at the end.
    buf.outobj = TalBytes_FromStringAndSize(nullptr, datalen * 2 + 16);
    if (buf.outobj == nullptr) {
        return nullptr;
    }
    buf.outbuf = reinterpret_cast<unsigned char *>(TalBytes_AS_STRING(buf.outobj));
    buf.outbuf_end = buf.outbuf + TalBytes_GET_SIZE(buf.outobj);
    int kind = TalUnicode_KIND(text);
    const void *data = TalUnicode_DATA(text);

    while (buf.inpos < buf.inlen) {
        Tal_ssize_t r = codec->encode(state, codec, kind, data, &buf.inpos, buf.inlen, &buf.outbuf,
                                      buf.outbuf_end - buf.outbuf, flags);
        // Before the final call an incomplete tail is no error; it stays unread for the caller to
        // keep.
        if (r == 0 || (r == CODEC_INPUT_SHORT && !(flags & FLAG_FINAL))) {
            break;
        }
        if (encode_error_dispatch(codec, state, &buf, errors, r) < 0) {
            goto failed;
        }
        // An incomplete tail is handled once: the loop ends here whatever position the dispatch
        // left in inpos.
        if (r == CODEC_INPUT_SHORT) {
            break;
        }
    }
    // Comes after the text, so that bytes which return a stateful encoding to its start are the
    // last ones. The loop repeats when the output first had to grow.
    if (codec->encreset != nullptr && (flags & FLAG_RESET_STATE)) {
        for (;;) {
            Tal_ssize_t r = codec->encreset(state, codec, &buf.outbuf, buf.outbuf_end - buf.outbuf);
            if (r == 0) {
                break;
            }
            if (encode_error_dispatch(codec, state, &buf, errors, r) < 0) {
                goto failed;
            }
        }
    }
    {
        // Cuts off the unused room. The braces are needed: without them the jumps to failed would
        // cross the initialisation of finalsize, which C++ forbids.
        Tal_ssize_t finalsize = buf.outbuf - reinterpret_cast<unsigned char *>(TalBytes_AS_STRING(buf.outobj));
        if (finalsize != TalBytes_GET_SIZE(buf.outobj) && _TalBytes_Resize(&buf.outobj, finalsize) < 0) {
            goto failed;
        }
    }
    if (inpos_out != nullptr) {
        *inpos_out = buf.inpos;
    }
    Tal_XDECREF(buf.excobj);
    return buf.outobj;

// Both objects may be null here: excobj if no fault needed one, and outobj because a failed resize
// gives up the old object.
failed:
    Tal_XDECREF(buf.excobj);
    Tal_XDECREF(buf.outobj);
    return nullptr;
}

/* ------------------------------------------------------------- decoding */

int decode_error_dispatch(const codec_record *codec, codec_state *state, decode_buffer *buf, TalObject *errors,
                          Tal_ssize_t e) {
    (void)state;
    // The decoding counterpart of encode_error_dispatch, with the same return values. Here a
    // positive e counts bytes, and positions are byte offsets from inbuf_top.
    const char *reason;
    Tal_ssize_t esize;
    if (e > 0) {
        reason = "illegal multibyte sequence";
        esize = e;
    } else if (e == CODEC_INPUT_SHORT) {
        reason = "incomplete multibyte sequence";
        esize = buf->inbuf_end - buf->inbuf;
    } else if (e == CODEC_OUTPUT_FULL) {
        // The writer enlarges itself, so nothing has to be done before the caller runs the decoder
        // again.
        return 0;
    } else if (e == CODEC_INTERNAL_ERROR) {
        TalErr_SetString(TalExc_RuntimeError, "internal codec error");
        return -1;
    } else if (e == CODEC_EXCEPTION_SET) {
        // The codec has already set an exception, which must reach the caller as it is.
        return -1;
    } else {
        TalErr_SetString(TalExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    if (errors == ERRORS_REPLACE) {
        // U+FFFD is Unicode's replacement character. One is written per faulty sequence, however
        // many bytes that has.
        if (_TalUnicodeWriter_WriteChar(&buf->writer, 0xFFFD) < 0) {
            return -1;
        }
    }
    if (errors == ERRORS_IGNORE || errors == ERRORS_REPLACE) {
        buf->inbuf += esize;
        return 0;
    }

    Tal_ssize_t start = buf->inbuf - buf->inbuf_top, end = start + esize;
    if (buf->excobj == nullptr) {
        // The exception carries the complete input of this run, so a handler can see what
        // surrounds the fault. In the incremental decoder that is the pending bytes joined with
        // the new ones, and offsets count from the first pending byte.
        buf->excobj =
            TalUnicodeDecodeError_Create(codec->codec_name, reinterpret_cast<const char *>(buf->inbuf_top),
                                         buf->inbuf_end - buf->inbuf_top, start, end, reason);
        if (buf->excobj == nullptr) {
            return -1;
        }
    } else if (TalUnicodeDecodeError_SetStart(buf->excobj, start) < 0 ||
               TalUnicodeDecodeError_SetEnd(buf->excobj, end) < 0 ||
               TalUnicodeDecodeError_SetReason(buf->excobj, reason) < 0) {
        return -1;
    }
    if (errors == ERRORS_STRICT) {
        TalCodec_StrictErrors(buf->excobj);
        return -1;
    }

    TalObject *handler = TalCodec_LookupError(TalUnicode_AsUTF8(errors));
    if (handler == nullptr) {
        return -1;
    }
    TalObject *result = TalObject_CallOneArg(handler, buf->excobj);
    Tal_DECREF(handler);
    if (result == nullptr) {
        return -1;
    }
    // Unlike on the encoding side, bytes are refused as a replacement, because the output is text.
    if (!TalTuple_Check(result) || TalTuple_GET_SIZE(result) != 2 ||
        !TalUnicode_Check(TalTuple_GET_ITEM(result, 0)) || !TalLong_Check(TalTuple_GET_ITEM(result, 1))) {
        TalErr_SetString(TalExc_TypeError, "decoding error handler must return (str, int) tuple");
        Tal_DECREF(result);
        return -1;
    }
    // Written before the position is checked. If the position proves bad, the callers deallocate
    // the writer, so the replacement does not get out.
    if (_TalUnicodeWriter_WriteStr(&buf->writer, TalTuple_GET_ITEM(result, 0)) < 0) {
        Tal_DECREF(result);
        return -1;
    }
    Tal_ssize_t newpos = TalLong_AsSsize_t(TalTuple_GET_ITEM(result, 1));
    Tal_DECREF(result);
    Tal_ssize_t total = buf->inbuf_end - buf->inbuf_top;
    // A negative position counts from the end: with 6 input bytes, -2 resumes at byte 4. Position
    // 6 is allowed and ends the decoding.
    if (newpos < 0 && !TalErr_Occurred()) {
        newpos += total;
    }
    if (newpos < 0 || newpos > total) {
        TalErr_Clear();
        TalErr_Format(TalExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->inbuf = buf->inbuf_top + newpos;
    return 0;
}

void decode_buffer_init(decode_buffer *buf, const unsigned char *data, Tal_ssize_t size) {
    // Sets buf up over borrowed data. From here on the writer needs _TalUnicodeWriter_Finish or
    // _TalUnicodeWriter_Dealloc, whichever way the caller leaves.
    buf->inbuf_top = buf->inbuf = data;
    buf->inbuf_end = data + size;
    buf->excobj = nullptr;
    _TalUnicodeWriter_Init(&buf->writer);
    // A size hint of one code point per input byte, which saves regrowth; it does not limit the
    // output.
    buf->writer.min_length = size;
}

/* Runs the decoder while input remains; stops at the end or a short input. */
int decode_feed(const codec_record *codec, codec_state *state, decode_buffer *buf, TalObject *errors) {
    // A short tail is left between inbuf and inbuf_end without an error. The caller decides
    // whether to report it through decode_error_dispatch or keep it with append_pending.
    while (buf->inbuf < buf->inbuf_end) {
        Tal_ssize_t r = codec->decode(state, codec, &buf->inbuf, buf->inbuf_end - buf->inbuf, &buf->writer);
        if (r == 0 || r == CODEC_INPUT_SHORT) {
            break;
        }
        if (decode_error_dispatch(codec, state, buf, errors, r) < 0) {
            return -1;
        }
    }
    return 0;
}

TalObject *make_decode_error(const codec_record *codec, const unsigned char *data, Tal_ssize_t size,
                             const char *reason) {
    // The error range covers the whole of data, since this is used where the pending bytes as such
    // are the fault.
    return TalUnicodeDecodeError_Create(codec->codec_name, reinterpret_cast<const char *>(data), size, 0, size,
                                        reason);
}

/* Keeps the undecoded tail of buf as the pending bytes of a decoder or reader. */
int append_pending(const codec_record *codec, unsigned char *pending, Tal_ssize_t *pendingsize,
                   decode_buffer *buf) {
    // Both callers have merged older pending bytes into buf and set *pendingsize to 0 by now, so
    // in effect the limit is a tail of 8 bytes: 8 fit, 9 raise UnicodeDecodeError.
    Tal_ssize_t n = buf->inbuf_end - buf->inbuf;
    if (n > kMaxPendingBytes - *pendingsize) {
        TalObject *exc =
            make_decode_error(codec, buf->inbuf_top, buf->inbuf_end - buf->inbuf_top, "pending buffer overflow");
        if (exc != nullptr) {
            TalErr_SetObject(TalExc_UnicodeDecodeError, exc);
            Tal_DECREF(exc);
        }
        return -1;
    }
    memcpy(pending + *pendingsize, buf->inbuf, static_cast<size_t>(n));
    *pendingsize += n;
    buf->inbuf = buf->inbuf_end;
    return 0;
}

/* --------------------------------------------------------- policy attribute */

TalObject *stateful_get_errors(TalObject *self, void *) {
    return policy_to_text(reinterpret_cast<StatefulObject *>(self)->errors);
}

int stateful_set_errors(TalObject *self, TalObject *value, void *) {
    auto *obj = reinterpret_cast<StatefulObject *>(self);
    // Deleting an attribute calls its setter with a null value.
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "errors must be a string");
        return -1;
    }
    const char *name = TalUnicode_AsUTF8(value);
    if (name == nullptr) {
        return -1;
    }
    // The new policy is created before the old one is released, so a failed assignment keeps the
    // former setting.
    TalObject *policy = policy_from_name(name);
    if (policy == nullptr) {
        return -1;
    }
    release_policy(obj->errors);
    obj->errors = policy;
    return 0;
}

TalGetSetDef stateful_getset[] = {
    {"errors", stateful_get_errors, stateful_set_errors, "how to treat errors", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* Finds the codec record of the class attribute `codec` of type. */
int take_class_codec(TalTypeObject *type, const codec_record **out) {
    // type is often a subclass from another module, so its bases are searched for the class that
    // was created with widecodec_module.
    TalObject *module = TalType_GetModuleByDef(type, &widecodec_module);
    if (module == nullptr) {
        return -1;
    }
    WideCodecState *st = module_state(module);
    // Read from the class and not from an instance: a subclass picks its codec by defining the
    // attribute. The base types define none, so creating one of them directly fails here.
    TalObject *codec = TalObject_GetAttrString(reinterpret_cast<TalObject *>(type), "codec");
    if (codec == nullptr) {
        return -1;
    }
    // An exact type test, because the cast below reads the fields of WideCodecObject.
    if (!Tal_IS_TYPE(codec, reinterpret_cast<TalTypeObject *>(st->codec_type))) {
        TalErr_SetString(TalExc_TypeError, "codec is unexpected type");
        Tal_DECREF(codec);
        return -1;
    }
    *out = reinterpret_cast<WideCodecObject *>(codec)->codec;
    Tal_DECREF(codec);
    return 0;
}

/* Allocates a stateful object of type and fills the common head. */
StatefulObject *stateful_new(TalTypeObject *type, const char *errors) {
    // The allocator comes from the type, so that a subclass gets the size its own layout needs. It
    // must return zeroed memory, since pending and stream are still unset if an early failure
    // drops the object.
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<StatefulObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    // errors gets a valid value before anything can fail, because dropping the object runs
    // stateful_dealloc, which reads it.
    self->errors = ERRORS_STRICT;
    memset(&self->state, 0, sizeof self->state);
    if (take_class_codec(type, &self->codec) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    TalObject *policy = policy_from_name(errors);
    if (policy == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->errors = policy;
    return self;
}

// The objects are complete once tp_new returns, so the arguments are ignored here and a second
// call of __init__ changes nothing.
int stateful_init(TalObject *, TalObject *, TalObject *) { return 0; }

// Clear is the tp_clear function of the concrete type and releases what lies behind the common
// head. The object is untracked first, so the collector cannot meet it half taken apart. The type
// goes last: the instance owns a reference to it, and tp_free is read from it.
template <int (*Clear)(TalObject *)> void stateful_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    Clear(self);
    release_policy(reinterpret_cast<StatefulObject *>(self)->errors);
    reinterpret_cast<StatefulObject *>(self)->errors = ERRORS_STRICT;
    tp->tp_free(self);
    Tal_DECREF(tp);
}

/* Runs the codec's encoder or decoder init hook on a new object; a refusal
   drops the object. */
TalObject *start_coder(StatefulObject *self, codec_encinit_fn init) {
    // Takes over the caller's reference to self. The hook receives the zeroed state and the codec,
    // so stateful_new has to run first; a null hook means that the codec needs no preparation.
    if (init != nullptr && init(&self->state, self->codec) != 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(self);
}

/* The GC visit every coder object needs: its type and a named policy. */
int stateful_traverse(TalObject *op, visitproc visit, void *arg) {
    // Pending text of the encoder and writer is not visited, because a str refers to no other
    // object and cannot be part of a cycle. Tal_VISIT relies on the parameter names visit and arg.
    auto *self = reinterpret_cast<StatefulObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    // Visiting one of the fixed words would follow the address 1, 2 or 3.
    if (policy_is_name(self->errors)) {
        Tal_VISIT(self->errors);
    }
    return 0;
}

/* The stream reader and writer: the stateful visit plus the stream. */
template <typename Stream> int stream_traverse(TalObject *op, visitproc visit, void *arg) {
    // Tal_VISIT leaves its function on a nonzero result, so the result of the shared part is
    // passed on in the same way.
    if (int r = stateful_traverse(op, visit, arg)) {
        return r;
    }
    Tal_VISIT(reinterpret_cast<Stream *>(op)->stream);
    return 0;
}

/* Creates a stream reader or writer from (stream, errors); `format` names
   the type in argument errors. */
template <typename Stream>
TalObject *stream_new(TalTypeObject *type, TalObject *args, TalObject *kwargs, const char *format, bool decoding) {
    static const char *kwlist[] = {"stream", "errors", nullptr};
    TalObject *stream;
    // Stays null when the argument is left out, and policy_from_name turns that into strict.
    const char *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), &stream, &errors)) {
        return nullptr;
    }
    StatefulObject *self = stateful_new(type, errors);
    if (self == nullptr) {
        return nullptr;
    }
    // Stored before the init hook runs, so that a refusal releases the stream together with the
    // object.
    reinterpret_cast<Stream *>(self)->stream = Tal_NewRef(stream);
    // A reader decodes and a writer encodes, so they start with different hooks of the same
    // record.
    return start_coder(self, decoding ? self->codec->decinit : self->codec->encinit);
}
}  // namespace

/*[parser declaration]
module _widecodec
class _widecodec.WideCodec "WideCodecObject *" ""
class _widecodec.MultibyteIncrementalEncoder "EncoderObject *" ""
class _widecodec.MultibyteIncrementalDecoder "DecoderObject *" ""
class _widecodec.MultibyteStreamReader "ReaderObject *" ""
class _widecodec.MultibyteStreamWriter "WriterObject *" ""
[end of parser declaration]*/

#include "clinic/_widecodecmodule.cpp.h"

/* ---------------------------------------------------------- WideCodec */

/*[parser declaration]
_widecodec.WideCodec.encode
    input: object
    errors: str(accept={str, NoneType}) = None
Return an encoded string version of 'input'.

'errors' may be given to set a different error handling scheme. Default is
'strict' meaning that encoding errors raise a UnicodeEncodeError. Other possible
values are 'ignore', 'replace' and 'xmlcharrefreplace' as well as any other name
registered with codecs.register_error that can handle UnicodeEncodeErrors.
[end of parser declaration]*/
static TalObject *_widecodec_WideCodec_encode_impl(WideCodecObject *self, TalObject *input, const char *errors) {
    // Any object is accepted and converted as by str(): the number 12 is encoded as the text "12".
    TalObject *text = TalUnicode_Check(input) ? Tal_NewRef(input) : TalObject_Str(input);
    if (text == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(text)) {
        TalErr_SetString(TalExc_TypeError, "couldn't convert the object to unicode.");
        Tal_DECREF(text);
        return nullptr;
    }
    TalObject *policy = policy_from_name(errors);
    if (policy == nullptr) {
        Tal_DECREF(text);
        return nullptr;
    }
    // Zeroed like the state in stateful_new, so init hooks meet the same starting point in both
    // uses.
    codec_state state{};
    TalObject *result = nullptr;
    // If the hook refuses, result stays null and the cleanup below still runs.
    if (self->codec->encinit == nullptr || self->codec->encinit(&state, self->codec) == 0) {
        // Both flags are set because no call follows this one: an incomplete tail is an error, and
        // the closing bytes must be written now.
        TalObject *bytes =
            encode_engine(self->codec, &state, text, nullptr, policy, FLAG_FINAL | FLAG_RESET_STATE);
        if (bytes != nullptr) {
            // N hands the reference to bytes over to the tuple. The second item is the length of
            // text in code points, which can differ from the length of the bytes.
            result = Tal_BuildValue("Nn", bytes, TalUnicode_GET_LENGTH(text));
        }
    }
    release_policy(policy);
    Tal_DECREF(text);
    return result;
}

/*[parser declaration]
_widecodec.WideCodec.decode
    input: Tal_buffer
    errors: str(accept={str, NoneType}) = None
Decodes 'input'.

'errors' may be given to set a different error handling scheme. Default is
'strict' meaning that encoding errors raise a UnicodeDecodeError. Other possible
values are 'ignore' and 'replace' as well as any other name registered with
codecs.register_error that is able to handle UnicodeDecodeErrors.
[end of parser declaration]*/
static TalObject *_widecodec_WideCodec_decode_impl(WideCodecObject *self, Tal_buffer *input, const char *errors) {
    Tal_ssize_t size = input->len;
    // Empty input returns the pair of empty text and 0 without starting the codec or looking at
    // the errors name.
    if (size == 0) {
        return Tal_BuildValue("Nn", Tal_GetConstant(Tal_CONSTANT_EMPTY_STR), static_cast<Tal_ssize_t>(0));
    }
    TalObject *policy = policy_from_name(errors);
    if (policy == nullptr) {
        return nullptr;
    }
    decode_buffer buf;
    decode_buffer_init(&buf, static_cast<const unsigned char *>(input->buf), size);
    codec_state state{};
    TalObject *text = nullptr;
    if (self->codec->decinit != nullptr && self->codec->decinit(&state, self->codec) != 0) {
        goto failed;
    }
    // Unlike decode_feed, this loop sends CODEC_INPUT_SHORT to the dispatch too, because no later
    // call could complete the sequence.
    while (buf.inbuf < buf.inbuf_end) {
        Tal_ssize_t r =
            self->codec->decode(&state, self->codec, &buf.inbuf, buf.inbuf_end - buf.inbuf, &buf.writer);
        if (r == 0) {
            break;
        }
        if (decode_error_dispatch(self->codec, &state, &buf, policy, r) < 0) {
            goto failed;
        }
    }
    // Finishing uses up the writer even when it fails, so a null text must not go to the failed
    // label, where the writer would be deallocated a second time.
    text = _TalUnicodeWriter_Finish(&buf.writer);
    Tal_XDECREF(buf.excobj);
    release_policy(policy);
    return text == nullptr ? nullptr : Tal_BuildValue("Nn", text, size);

failed:
    _TalUnicodeWriter_Dealloc(&buf.writer);
    Tal_XDECREF(buf.excobj);
    release_policy(policy);
    return nullptr;
}

static int widecodec_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    // The module may refer back to its codec object, and the collector can find such a cycle only
    // if this reference is reported.
    Tal_VISIT(reinterpret_cast<WideCodecObject *>(self)->cjk_module);
    return 0;
}

static int widecodec_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<WideCodecObject *>(self)->cjk_module);
    return 0;
}

static void widecodec_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(reinterpret_cast<WideCodecObject *>(self)->cjk_module);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// clang-format off
static TalMethodDef widecodec_methods[] = {
    _WIDECODEC_WIDECODEC_ENCODE_METHODDEF
    _WIDECODEC_WIDECODEC_DECODE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot widecodec_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(widecodec_dealloc)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(widecodec_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(widecodec_clear)},
    {Tal_tp_methods, widecodec_methods},
    {0, nullptr},
};

// Instances cannot be made by calling the type, so they come from __create_codec with both fields
// set. Without the BASETYPE flag the type cannot be subclassed either, which suits the exact type
// test in take_class_codec.
static TalType_Spec widecodec_spec = {
    "_widecodec.WideCodec",
    sizeof(WideCodecObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    widecodec_slots,
};

/* ----------------------------------------------- the incremental encoder */

/* Encodes pending text + input; what the codec holds back becomes the new
   pending text (at most two code points). */
static TalObject *encode_stateful(StatefulObject *self, TalObject **pending, TalObject *input, int final) {
    // Shared by the encoder and the stream writer. pending is the address of the field in the
    // concrete object, and input that is not a str goes through str() first.
    TalObject *text = TalUnicode_Check(input) ? Tal_NewRef(input) : TalObject_Str(input);
    if (text == nullptr) {
        return nullptr;
    }
    if (!TalUnicode_Check(text)) {
        TalErr_SetString(TalExc_TypeError, "couldn't convert the object to str.");
        Tal_DECREF(text);
        return nullptr;
    }
    // The field is emptied while old_pending holds the text, so that a failure can put it back.
    TalObject *old_pending = *pending;
    *pending = nullptr;
    if (old_pending != nullptr) {
        // Joining lets a sequence that was split between two calls be seen whole: 1 pending code
        // point and 3 new ones are encoded as a text of 4.
        TalObject *joined = TalUnicode_Concat(old_pending, text);
        Tal_DECREF(text);
        if (joined == nullptr) {
            *pending = old_pending;
            return nullptr;
        }
        text = joined;
    }
    // Must start at 0, because encode_engine does not write it when the text is empty and no reset
    // is asked for; it then equals length and nothing is kept.
    Tal_ssize_t inpos = 0;
    Tal_ssize_t length = TalUnicode_GET_LENGTH(text);
    TalObject *bytes = encode_engine(self->codec, &self->state, text, &inpos, self->errors,
                                     final ? (FLAG_FINAL | FLAG_RESET_STATE) : 0);
    if (bytes == nullptr) {
        // A failed call keeps the former pending text and drops the new input. Tal_XSETREF is used
        // because an error handler may have run code that filled the field in the meantime.
        Tal_XSETREF(*pending, old_pending);
        Tal_DECREF(text);
        return nullptr;
    }
    Tal_XDECREF(old_pending);
    // The codec stopped before the end. A rest of 1 or 2 code points is kept for the next call; 3
    // or more raise UnicodeEncodeError.
    if (inpos < length) {
        if (length - inpos > kMaxPendingChars) {
            TalObject *exc = make_encode_error(self->codec, text, inpos, length, "pending buffer overflow");
            if (exc != nullptr) {
                TalErr_SetObject(TalExc_UnicodeEncodeError, exc);
                Tal_DECREF(exc);
            }
            Tal_DECREF(bytes);
            Tal_DECREF(text);
            return nullptr;
        }
        TalObject *rest = TalUnicode_Substring(text, inpos, length);
        if (rest == nullptr) {
            Tal_DECREF(bytes);
            Tal_DECREF(text);
            return nullptr;
        }
        Tal_XSETREF(*pending, rest);
    }
    Tal_DECREF(text);
    return bytes;
}

/*[parser declaration]
_widecodec.MultibyteIncrementalEncoder.encode
    input: object
    final: bool = False
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalEncoder_encode_impl(EncoderObject *self, TalObject *input,
                                                                     int final) {
    return encode_stateful(reinterpret_cast<StatefulObject *>(self), &self->pending, input, final);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalEncoder.getstate
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalEncoder_getstate_impl(EncoderObject *self) {
    // Room for the largest layout: one length byte, up to 8 bytes of UTF-8 and the 8-byte state,
    // 17 in all.
    unsigned char statebytes[1 + kMaxPendingBytes + sizeof(codec_state)];
    Tal_ssize_t n = 0;
    if (self->pending != nullptr) {
        // The UTF-8 bytes belong to the pending str and must not be freed here.
        const char *utf8 = TalUnicode_AsUTF8AndSize(self->pending, &n);
        if (utf8 == nullptr) {
            return nullptr;
        }
        // Guards the copy into statebytes. Text kept by encode_stateful passes, as two code points
        // take 8 bytes at most.
        if (n > kMaxPendingBytes) {
            TalObject *exc = make_encode_error(self->codec, self->pending, 0, TalUnicode_GET_LENGTH(self->pending),
                                               "pending buffer too large");
            if (exc != nullptr) {
                TalErr_SetObject(TalExc_UnicodeEncodeError, exc);
                Tal_DECREF(exc);
            }
            return nullptr;
        }
        memcpy(statebytes + 1, utf8, static_cast<size_t>(n));
    }
    // The bytes form a little-endian unsigned integer: length, pending UTF-8, state. A pending "A"
    // gives 1, 65 and the 8 state bytes, 10 in all. setstate reads the same layout, so the two
    // must change together.
    statebytes[0] = static_cast<unsigned char>(n);
    memcpy(statebytes + 1 + n, self->state.c, sizeof self->state.c);
    return _TalLong_FromByteArray(statebytes, static_cast<size_t>(1 + n + 8), 1, 0);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalEncoder.setstate
    state: object(subclass_of="&TalLong_Type")
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalEncoder_setstate_impl(EncoderObject *self, TalObject *state) {
    unsigned char statebytes[1 + kMaxPendingBytes + sizeof(codec_state)];
    // Raises for a negative integer or one that does not fit the array; a smaller one is filled up
    // with zero bytes at the high end.
    if (_TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(state), statebytes, sizeof statebytes, 1, 0, 1) <
        0) {
        return nullptr;
    }
    // This byte decides where the state begins, so it is checked before it serves as an offset. At
    // the limit of 8, the state takes bytes 9 to 16, the last ones of the array.
    Tal_ssize_t n = statebytes[0];
    if (n > kMaxPendingBytes) {
        TalErr_SetString(TalExc_UnicodeError, "pending buffer too large");
        return nullptr;
    }
    TalObject *pending = nullptr;
    if (n > 0) {
        // Decoded before the object is changed, so malformed UTF-8 leaves the encoder as it was.
        pending = TalUnicode_DecodeUTF8(reinterpret_cast<const char *>(statebytes + 1), n, "strict");
        if (pending == nullptr) {
            return nullptr;
        }
    }
    Tal_XSETREF(self->pending, pending);
    memcpy(self->state.c, statebytes + 1 + n, sizeof self->state.c);
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalEncoder.reset
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalEncoder_reset_impl(EncoderObject *self) {
    if (self->codec->encreset != nullptr) {
        // The bytes that lead the encoding back to its start are thrown away, as reset returns
        // None. The codec gets four bytes of room, and a nonzero result becomes a RuntimeError.
        unsigned char scratch[4];
        unsigned char *out = scratch;
        if (self->codec->encreset(&self->state, self->codec, &out, sizeof scratch) != 0) {
            TalErr_SetString(TalExc_RuntimeError, "internal codec error");
            return nullptr;
        }
    }
    // Pending text is dropped without being encoded, unlike in the stream writer's reset, which
    // writes it out.
    Tal_CLEAR(self->pending);
    return Tal_NewRef(Tal_None);
}

static TalObject *encoder_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"errors", nullptr};
    const char *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|s:IncrementalEncoder", const_cast<char **>(kwlist),
                                      &errors)) {
        return nullptr;
    }
    StatefulObject *self = stateful_new(type, errors);
    if (self == nullptr) {
        return nullptr;
    }
    // pending is not set here; it is null from the zeroed allocation.
    return start_coder(self, self->codec->encinit);
}

static int encoder_clear(TalObject *op) {
    // Serves both tp_clear and stateful_dealloc, so it may run twice on one object. Tal_CLEAR
    // leaves null behind, which makes the second run harmless.
    Tal_CLEAR(reinterpret_cast<EncoderObject *>(op)->pending);
    return 0;
}

// clang-format off
static TalMethodDef encoder_methods[] = {
    _WIDECODEC_MULTIBYTEINCREMENTALENCODER_ENCODE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALENCODER_GETSTATE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALENCODER_SETSTATE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALENCODER_RESET_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot encoder_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(stateful_dealloc<encoder_clear>)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(stateful_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(encoder_clear)},
    {Tal_tp_methods, encoder_methods},
    {Tal_tp_getset, stateful_getset},
    {Tal_tp_init, reinterpret_cast<void *>(stateful_init)},
    {Tal_tp_new, reinterpret_cast<void *>(encoder_new)},
    {0, nullptr},
};

// BASETYPE permits the subclasses that supply the codec attribute, without which stateful_new
// fails.
static TalType_Spec encoder_spec = {
    "_widecodec.MultibyteIncrementalEncoder",
    sizeof(EncoderObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_BASETYPE,
    encoder_slots,
};

/* ----------------------------------------------- the incremental decoder */

/*[parser declaration]
_widecodec.MultibyteIncrementalDecoder.decode
    input: Tal_buffer
    final: bool = False
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalDecoder_decode_impl(DecoderObject *self, Tal_buffer *input,
                                                                     int final) {
    const unsigned char *data = static_cast<const unsigned char *>(input->buf);
    Tal_ssize_t size = input->len;
    unsigned char *joined = nullptr;
    // A copy for the one failure that gives the pending bytes back: a tail refused in a final
    // call.
    unsigned char saved[kMaxPendingBytes];
    Tal_ssize_t savedsize = self->pendingsize;
    memcpy(saved, self->pending, sizeof saved);
    // The codec needs a sequence in contiguous memory, so old and new bytes are joined in one
    // block. Without pending bytes the input is decoded where it lies.
    if (self->pendingsize > 0) {
        if (size > TAL_SSIZE_T_MAX - self->pendingsize) {
            return TalErr_NoMemory();
        }
        joined = static_cast<unsigned char *>(TalMem_Malloc(static_cast<size_t>(size + self->pendingsize)));
        if (joined == nullptr) {
            return TalErr_NoMemory();
        }
        memcpy(joined, self->pending, static_cast<size_t>(self->pendingsize));
        memcpy(joined + self->pendingsize, data, static_cast<size_t>(size));
        size += self->pendingsize;
        data = joined;
        // These bytes are now part of joined; with the old count left in place, append_pending
        // would add the new tail behind them.
        self->pendingsize = 0;
    }
    decode_buffer buf;
    decode_buffer_init(&buf, data, size);
    // Has no initial value because the jumps to failed may not cross an initialisation.
    TalObject *text;
    if (decode_feed(self->codec, &self->state, &buf, self->errors) < 0) {
        goto failed;
    }
    // In a final call an incomplete tail is an error. Ignore and replace move inbuf to the end, so
    // nothing stays pending. A handler may name an earlier position, and then the next step keeps
    // the bytes from there on.
    if (final && buf.inbuf < buf.inbuf_end &&
        decode_error_dispatch(self->codec, &self->state, &buf, self->errors, CODEC_INPUT_SHORT) < 0) {
        self->pendingsize = savedsize;
        memcpy(self->pending, saved, sizeof saved);
        goto failed;
    }
    // Must run before joined is freed, since buf may point into it.
    if (buf.inbuf < buf.inbuf_end && append_pending(self->codec, self->pending, &self->pendingsize, &buf) < 0) {
        goto failed;
    }
    text = _TalUnicodeWriter_Finish(&buf.writer);
    // Null when nothing was pending, which TalMem_Free accepts.
    TalMem_Free(joined);
    Tal_XDECREF(buf.excobj);
    return text;

failed:
    _TalUnicodeWriter_Dealloc(&buf.writer);
    TalMem_Free(joined);
    Tal_XDECREF(buf.excobj);
    return nullptr;
}

static TalObject *state_integer(const codec_state &state) {
    // Little-endian and unsigned, matching what the decoder's setstate reads: a state whose first
    // byte is 1 and whose others are 0 becomes the integer 1.
    return _TalLong_FromByteArray(state.c, sizeof state.c, 1, 0);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalDecoder.getstate
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalDecoder_getstate_impl(DecoderObject *self) {
    // The decoder's state is a pair of pending bytes and an integer, whereas the encoder packs
    // both into one integer.
    TalObject *pending =
        TalBytes_FromStringAndSize(reinterpret_cast<const char *>(self->pending), self->pendingsize);
    if (pending == nullptr) {
        return nullptr;
    }
    TalObject *statelong = state_integer(self->state);
    if (statelong == nullptr) {
        Tal_DECREF(pending);
        return nullptr;
    }
    // N hands both references over to the tuple, so neither is released here.
    return Tal_BuildValue("NN", pending, statelong);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalDecoder.setstate
    state: object(subclass_of="&TalTuple_Type")
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalDecoder_setstate_impl(DecoderObject *self, TalObject *state) {
    TalObject *buffer;
    TalLongObject *statelong;
    // Requires a bytes object and an int. Both pointers are borrowed from the tuple, which the
    // caller keeps alive.
    if (!TalArg_ParseTuple(state, "SO!;setstate(): illegal state argument", &buffer, &TalLong_Type, &statelong)) {
        return nullptr;
    }
    // Filled in before the object is touched, so a bad integer or an overlong buffer leaves the
    // pending bytes and the state unchanged.
    codec_state newstate;
    if (_TalLong_AsByteArray(statelong, newstate.c, sizeof newstate.c, 1, 0, 1) < 0) {
        return nullptr;
    }
    Tal_ssize_t size = TalBytes_GET_SIZE(buffer);
    if (size > kMaxPendingBytes) {
        TalObject *exc =
            make_decode_error(self->codec, reinterpret_cast<const unsigned char *>(TalBytes_AS_STRING(buffer)),
                              size, "pending buffer too large");
        if (exc != nullptr) {
            TalErr_SetObject(TalExc_UnicodeDecodeError, exc);
            Tal_DECREF(exc);
        }
        return nullptr;
    }
    self->pendingsize = size;
    memcpy(self->pending, TalBytes_AS_STRING(buffer), static_cast<size_t>(size));
    self->state = newstate;
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_widecodec.MultibyteIncrementalDecoder.reset
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteIncrementalDecoder_reset_impl(DecoderObject *self) {
    // The codec goes first; if it refuses, the pending bytes stay.
    if (self->codec->decreset != nullptr && self->codec->decreset(&self->state, self->codec) != 0) {
        return nullptr;
    }
    self->pendingsize = 0;
    return Tal_NewRef(Tal_None);
}

static TalObject *decoder_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"errors", nullptr};
    const char *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|s:IncrementalDecoder", const_cast<char **>(kwlist),
                                      &errors)) {
        return nullptr;
    }
    auto *self = reinterpret_cast<DecoderObject *>(stateful_new(type, errors));
    if (self == nullptr) {
        return nullptr;
    }
    self->pendingsize = 0;
    return start_coder(reinterpret_cast<StatefulObject *>(self), self->codec->decinit);
}

// The pending bytes lie inside the object, so there is nothing to release, but the tp_clear slot
// and stateful_dealloc still need a function.
static int decoder_clear(TalObject *) { return 0; }

// clang-format off
static TalMethodDef decoder_methods[] = {
    _WIDECODEC_MULTIBYTEINCREMENTALDECODER_DECODE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALDECODER_GETSTATE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALDECODER_SETSTATE_METHODDEF
    _WIDECODEC_MULTIBYTEINCREMENTALDECODER_RESET_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot decoder_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(stateful_dealloc<decoder_clear>)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(stateful_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(decoder_clear)},
    {Tal_tp_methods, decoder_methods},
    {Tal_tp_getset, stateful_getset},
    {Tal_tp_init, reinterpret_cast<void *>(stateful_init)},
    {Tal_tp_new, reinterpret_cast<void *>(decoder_new)},
    {0, nullptr},
};

static TalType_Spec decoder_spec = {
    "_widecodec.MultibyteIncrementalDecoder",
    sizeof(DecoderObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_BASETYPE,
    decoder_slots,
};

/* ------------------------------------------------------ the stream reader */

static TalObject *stream_read_core(ReaderObject *self, const char *method, Tal_ssize_t sizehint) {
    // Serves read, readline and readlines: calls method on the stream and decodes the bytes it
    // returns. sizehint counts bytes, not code points, and a negative value means no limit. The
    // callers answer 0 themselves, because an empty result would be taken for the end of the
    // stream here.
    decode_buffer buf;
    decode_buffer_init(&buf, nullptr, 0);
    TalObject *cres = nullptr;
    TalObject *text;
    // Repeats while a limited read brings bytes but no text. If a two-byte character is read with
    // sizehint 1, the first turn makes its first byte pending, and the second turn reads one more
    // byte and yields the character.
    for (;;) {
        cres = sizehint < 0 ? TalObject_CallMethod(self->stream, method, nullptr)
                            : TalObject_CallMethod(self->stream, method, "i", static_cast<int>(sizehint));
        if (cres == nullptr) {
            goto failed;
        }
        if (!TalBytes_Check(cres)) {
            TalErr_Format(TalExc_TypeError, "stream function returned a non-bytes object (%.100s)",
                          Tal_TYPE(cres)->tp_name);
            goto failed;
        }
        // Taken from the stream's own answer, before pending bytes are put in front, since those
        // would hide the end of the stream.
        bool endoffile = TalBytes_GET_SIZE(cres) == 0;
        if (self->pendingsize > 0) {
            Tal_ssize_t rsize = TalBytes_GET_SIZE(cres);
            if (rsize > TAL_SSIZE_T_MAX - self->pendingsize) {
                TalErr_NoMemory();
                goto failed;
            }
            TalObject *ctr = TalBytes_FromStringAndSize(nullptr, rsize + self->pendingsize);
            if (ctr == nullptr) {
                goto failed;
            }
            memcpy(TalBytes_AS_STRING(ctr), self->pending, static_cast<size_t>(self->pendingsize));
            memcpy(TalBytes_AS_STRING(ctr) + self->pendingsize, TalBytes_AS_STRING(cres),
                   static_cast<size_t>(rsize));
            // cres now owns the joined bytes, and buf points into them for the rest of this turn.
            Tal_SETREF(cres, ctr);
            self->pendingsize = 0;
        }
        Tal_ssize_t rsize = TalBytes_GET_SIZE(cres);
        buf.inbuf_top = buf.inbuf = reinterpret_cast<const unsigned char *>(TalBytes_AS_STRING(cres));
        buf.inbuf_end = buf.inbuf + rsize;
        // An exception object left from an earlier turn describes that turn's bytes. Dropping it
        // makes the next fault build one from the present input.
        Tal_CLEAR(buf.excobj);
        if (rsize > 0 && decode_feed(self->codec, &self->state, &buf, self->errors) < 0) {
            goto failed;
        }
        // At the end of the stream or after an unlimited read, a remaining tail is treated as an
        // error. After a limited read it is kept for the next turn or call.
        if ((endoffile || sizehint < 0) && buf.inbuf < buf.inbuf_end &&
            decode_error_dispatch(self->codec, &self->state, &buf, self->errors, CODEC_INPUT_SHORT) < 0) {
            goto failed;
        }
        if (buf.inbuf < buf.inbuf_end &&
            append_pending(self->codec, self->pending, &self->pendingsize, &buf) < 0) {
            goto failed;
        }
        Tal_CLEAR(cres);
        // rsize includes the pending bytes, so 0 means that neither the stream nor the reader had
        // anything left; the caller then gets an empty text.
        if (sizehint < 0 || buf.writer.pos != 0 || rsize == 0) {
            break;
        }
        // Further turns ask for a single byte, so that no more is read than the next character
        // needs.
        sizehint = 1;
    }
    text = _TalUnicodeWriter_Finish(&buf.writer);
    Tal_XDECREF(buf.excobj);
    return text;

failed:
    Tal_XDECREF(cres);
    Tal_XDECREF(buf.excobj);
    _TalUnicodeWriter_Dealloc(&buf.writer);
    return nullptr;
}

/* The size argument of read, readline and readlines: None = -1. */
static int size_argument(TalObject *sizeobj, Tal_ssize_t *size) {
    if (sizeobj == Tal_None) {
        *size = -1;
        return 0;
    }
    if (!TalLong_Check(sizeobj)) {
        TalErr_SetString(TalExc_TypeError, "arg 1 must be an integer");
        return -1;
    }
    *size = TalLong_AsSsize_t(sizeobj);
    // -1 is also a valid size, so the error indicator has to tell it from a failed conversion.
    return *size == -1 && TalErr_Occurred() ? -1 : 0;
}

/*[parser declaration]
_widecodec.MultibyteStreamReader.read
    sizeobj: object = None
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamReader_read_impl(ReaderObject *self, TalObject *sizeobj) {
    Tal_ssize_t size;
    if (size_argument(sizeobj, &size) < 0) {
        return nullptr;
    }
    // Answered without calling the stream, so no bytes are read and pending ones stay.
    if (size == 0) {
        return Tal_GetConstant(Tal_CONSTANT_EMPTY_STR);
    }
    return stream_read_core(self, "read", size);
}

/*[parser declaration]
_widecodec.MultibyteStreamReader.readline
    sizeobj: object = None
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamReader_readline_impl(ReaderObject *self, TalObject *sizeobj) {
    Tal_ssize_t size;
    if (size_argument(sizeobj, &size) < 0) {
        return nullptr;
    }
    if (size == 0) {
        return Tal_GetConstant(Tal_CONSTANT_EMPTY_STR);
    }
    // The stream itself looks for the line end, in the encoded bytes, before anything is decoded.
    return stream_read_core(self, "readline", size);
}

/*[parser declaration]
_widecodec.MultibyteStreamReader.readlines
    sizehintobj: object = None
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamReader_readlines_impl(ReaderObject *self, TalObject *sizehintobj) {
    Tal_ssize_t size;
    if (size_argument(sizehintobj, &size) < 0) {
        return nullptr;
    }
    if (size == 0) {
        return TalList_New(0);
    }
    // Decodes first and splits afterwards, so lines end where str.splitlines sees an end. A size
    // limits the bytes read, so the last line may be cut short.
    TalObject *text = stream_read_core(self, "read", size);
    if (text == nullptr) {
        return nullptr;
    }
    // The argument 1 keeps the line ends in the items.
    TalObject *lines = TalUnicode_Splitlines(text, 1);
    Tal_DECREF(text);
    return lines;
}

/*[parser declaration]
_widecodec.MultibyteStreamReader.reset
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamReader_reset_impl(ReaderObject *self) {
    // Resets the decoding state and forgets the pending bytes; the position of the stream stays as
    // it is.
    if (self->codec->decreset != nullptr && self->codec->decreset(&self->state, self->codec) != 0) {
        return nullptr;
    }
    self->pendingsize = 0;
    return Tal_NewRef(Tal_None);
}

static TalObject *reader_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    TalObject *self = stream_new<ReaderObject>(type, args, kwargs, "O|s:StreamReader", true);
    // stream_new does not know this field, so it is set here. No read can come earlier, because
    // the object has not been returned yet.
    if (self != nullptr) {
        reinterpret_cast<ReaderObject *>(self)->pendingsize = 0;
    }
    return self;
}

static int reader_clear(TalObject *op) {
    // The stream may refer back to the reader, so this reference has to be cleared to break such a
    // cycle.
    Tal_CLEAR(reinterpret_cast<ReaderObject *>(op)->stream);
    return 0;
}

// clang-format off
static TalMethodDef reader_methods[] = {
    _WIDECODEC_MULTIBYTESTREAMREADER_READ_METHODDEF
    _WIDECODEC_MULTIBYTESTREAMREADER_READLINE_METHODDEF
    _WIDECODEC_MULTIBYTESTREAMREADER_READLINES_METHODDEF
    _WIDECODEC_MULTIBYTESTREAMREADER_RESET_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef reader_members[] = {
    {"stream", Tal_T_OBJECT_EX, offsetof(ReaderObject, stream), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalType_Slot reader_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(stateful_dealloc<reader_clear>)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(stream_traverse<ReaderObject>)},
    {Tal_tp_clear, reinterpret_cast<void *>(reader_clear)},
    {Tal_tp_methods, reader_methods},
    {Tal_tp_members, reader_members},
    {Tal_tp_getset, stateful_getset},
    {Tal_tp_init, reinterpret_cast<void *>(stateful_init)},
    {Tal_tp_new, reinterpret_cast<void *>(reader_new)},
    {0, nullptr},
};

static TalType_Spec reader_spec = {
    "_widecodec.MultibyteStreamReader",
    sizeof(ReaderObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_BASETYPE,
    reader_slots,
};

/* ------------------------------------------------------ the stream writer */

static int stream_write_core(WriterObject *self, TalObject *write_name, TalObject *text) {
    // Not a final call: text held back at the end of one write is joined with the next, and reset
    // flushes the last of it. The stream's write is called even if bytes is empty because all the
    // text was held back.
    TalObject *bytes = encode_stateful(reinterpret_cast<StatefulObject *>(self), &self->pending, text, 0);
    if (bytes == nullptr) {
        return -1;
    }
    // The first element is the object whose method is called. TAL_VECTORCALL_ARGUMENTS_OFFSET lets
    // the callee overwrite that slot for the time of the call, which a local array permits.
    TalObject *args[2] = {self->stream, bytes};
    TalObject *wr = TalObject_VectorcallMethod(write_name, args, 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Tal_DECREF(bytes);
    if (wr == nullptr) {
        return -1;
    }
    // What the stream's write returned, such as a byte count, is not used.
    Tal_DECREF(wr);
    return 0;
}

static TalObject *writer_write_name(TalTypeObject *cls) {
    // cls is the class that defines the method, not the type of self. A subclass created by
    // another module would lead to that module, or to none, and not to this state.
    return module_state(TalType_GetModule(cls))->write_name;
}

/*[parser declaration]
_widecodec.MultibyteStreamWriter.write
    cls: defining_class
    strobj: object
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamWriter_write_impl(WriterObject *self, TalTypeObject *cls,
                                                              TalObject *strobj) {
    if (stream_write_core(self, writer_write_name(cls), strobj) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_widecodec.MultibyteStreamWriter.writelines
    cls: defining_class
    lines: object
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamWriter_writelines_impl(WriterObject *self, TalTypeObject *cls,
                                                                   TalObject *lines) {
    // Items are fetched by index, so a mere iterator such as a generator is refused.
    if (!TalSequence_Check(lines)) {
        TalErr_SetString(TalExc_TypeError, "arg must be a sequence object");
        return nullptr;
    }
    TalObject *write_name = writer_write_name(cls);
    for (Tal_ssize_t i = 0;; i++) {
        // The length is read again on each turn, because converting an item or writing to the
        // stream may run code that changes lines.
        Tal_ssize_t n = TalSequence_Length(lines);
        if (n < 0) {
            return nullptr;
        }
        if (i >= n) {
            break;
        }
        TalObject *item = TalSequence_GetItem(lines, i);
        if (item == nullptr) {
            return nullptr;
        }
        int r = stream_write_core(self, write_name, item);
        Tal_DECREF(item);
        // Lines before the failing one have been passed to the stream already and are not taken
        // back.
        if (r < 0) {
            return nullptr;
        }
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_widecodec.MultibyteStreamWriter.reset
    cls: defining_class
    /
[end of parser declaration]*/
static TalObject *_widecodec_MultibyteStreamWriter_reset_impl(WriterObject *self, TalTypeObject *cls) {
    if (self->pending == nullptr) {
        return Tal_NewRef(Tal_None);
    }
    // Taken out of the object before encoding, so that the writer has no pending text after reset
    // even if the encoding fails.
    TalObject *pending = self->pending;
    self->pending = nullptr;
    // A final run: the held-back text is now encoded or handled by the error policy, and the
    // closing bytes of the encoding follow it.
    TalObject *bytes =
        encode_engine(self->codec, &self->state, pending, nullptr, self->errors, FLAG_FINAL | FLAG_RESET_STATE);
    Tal_DECREF(pending);
    if (bytes == nullptr) {
        return nullptr;
    }
    // Can be empty, for example when the policy ignores the pending text; the stream is then left
    // alone.
    if (TalBytes_GET_SIZE(bytes) > 0) {
        TalObject *args[2] = {self->stream, bytes};
        TalObject *wr =
            TalObject_VectorcallMethod(writer_write_name(cls), args, 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (wr == nullptr) {
            Tal_DECREF(bytes);
            return nullptr;
        }
        Tal_DECREF(wr);
    }
    Tal_DECREF(bytes);
    return Tal_NewRef(Tal_None);
}

static TalObject *writer_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    // pending starts as null from the zeroed allocation, as in encoder_new.
    return stream_new<WriterObject>(type, args, kwargs, "O|s:StreamWriter", false);
}

static int writer_clear(TalObject *op) {
    Tal_CLEAR(reinterpret_cast<WriterObject *>(op)->stream);
    Tal_CLEAR(reinterpret_cast<WriterObject *>(op)->pending);
    return 0;
}

// clang-format off
static TalMethodDef writer_methods[] = {
    _WIDECODEC_MULTIBYTESTREAMWRITER_WRITE_METHODDEF
    _WIDECODEC_MULTIBYTESTREAMWRITER_WRITELINES_METHODDEF
    _WIDECODEC_MULTIBYTESTREAMWRITER_RESET_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef writer_members[] = {
    {"stream", Tal_T_OBJECT_EX, offsetof(WriterObject, stream), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalType_Slot writer_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(stateful_dealloc<writer_clear>)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(stream_traverse<WriterObject>)},
    {Tal_tp_clear, reinterpret_cast<void *>(writer_clear)},
    {Tal_tp_methods, writer_methods},
    {Tal_tp_members, writer_members},
    {Tal_tp_getset, stateful_getset},
    {Tal_tp_init, reinterpret_cast<void *>(stateful_init)},
    {Tal_tp_new, reinterpret_cast<void *>(writer_new)},
    {0, nullptr},
};

static TalType_Spec writer_spec = {
    "_widecodec.MultibyteStreamWriter",
    sizeof(WriterObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_BASETYPE,
    writer_slots,
};

/* ------------------------------------------------------------- module */

/*[parser declaration]
_widecodec.__create_codec
    arg: object
    /
[end of parser declaration]*/
static TalObject *_widecodec___create_codec_impl(TalObject *module, TalObject *arg) {
    // The capsule's name serves as the type check: other objects, and capsules with another name,
    // are refused before the pointer is cast.
    if (!TalCapsule_IsValid(arg, WIDECODEC_CODEC_CAPSULE)) {
        TalErr_SetString(TalExc_ValueError, "argument type invalid");
        return nullptr;
    }
    auto *data = static_cast<codec_capsule_record *>(TalCapsule_GetPointer(arg, WIDECODEC_CODEC_CAPSULE));
    const codec_record *codec = data->codec;
    // Runs before the object is allocated, so a refusal leaves nothing to clean up.
    if (codec->codecinit != nullptr && codec->codecinit(codec) != 0) {
        return nullptr;
    }
    WideCodecState *st = module_state(module);
    // This allocator neither clears the fields nor tracks the object. Both fields must be set
    // before TalObject_GC_Track, after which the collector may visit them.
    auto *self =
        reinterpret_cast<WideCodecObject *>(_TalObject_GC_New(reinterpret_cast<TalTypeObject *>(st->codec_type)));
    if (self == nullptr) {
        return nullptr;
    }
    self->codec = codec;
    self->cjk_module = Tal_NewRef(data->module);
    TalObject_GC_Track(self);
    return reinterpret_cast<TalObject *>(self);
}

// clang-format off
static TalMethodDef module_methods[] = {
    _WIDECODEC___CREATE_CODEC_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int widecodec_exec(TalObject *module) {
    // Runs for each module object. If a step fails, what was created so far stays in the state,
    // and widecodec_module_clear releases it.
    WideCodecState *st = module_state(module);
    st->write_name = TalUnicode_InternFromString("write");
    if (st->write_name == nullptr) {
        return -1;
    }
    // Pairs a type's spec with the state field that will own the type. name is null for WideCodec,
    // which is created but not added to the module, since its instances come from __create_codec.
    struct TypeSlot {
        TalType_Spec *spec;
        TalObject **slot;
        const char *name;
    } types[] = {
        {&widecodec_spec, &st->codec_type, nullptr},
        {&encoder_spec, &st->encoder_type, "MultibyteIncrementalEncoder"},
        {&decoder_spec, &st->decoder_type, "MultibyteIncrementalDecoder"},
        {&reader_spec, &st->reader_type, "MultibyteStreamReader"},
        {&writer_spec, &st->writer_type, "MultibyteStreamWriter"},
    };
    // Creating the types with module ties them to it, and TalType_GetModule and
    // TalType_GetModuleByDef depend on that later.
    for (const TypeSlot &t : types) {
        *t.slot = TalType_FromModuleAndSpec(module, t.spec, nullptr);
        if (*t.slot == nullptr) {
            return -1;
        }
    }
    for (const TypeSlot &t : types) {
        // The module takes a reference of its own, so the one in the state stays valid even if the
        // attribute is deleted.
        if (t.name != nullptr && TalModule_AddObjectRef(module, t.name, *t.slot) < 0) {
            return -1;
        }
    }
    return 0;
}

static int widecodec_module_traverse(TalObject *module, visitproc visit, void *arg) {
    // write_name is left out because a str refers to nothing. A type added to the state has to be
    // listed here and in widecodec_module_clear.
    WideCodecState *st = module_state(module);
    Tal_VISIT(st->encoder_type);
    Tal_VISIT(st->decoder_type);
    Tal_VISIT(st->reader_type);
    Tal_VISIT(st->writer_type);
    Tal_VISIT(st->codec_type);
    return 0;
}

static int widecodec_module_clear(TalObject *module) {
    WideCodecState *st = module_state(module);
    Tal_CLEAR(st->encoder_type);
    Tal_CLEAR(st->decoder_type);
    Tal_CLEAR(st->reader_type);
    Tal_CLEAR(st->writer_type);
    Tal_CLEAR(st->codec_type);
    Tal_CLEAR(st->write_name);
    return 0;
}

// Also covers a module that the collector has not cleared before. Clearing twice does no harm, as
// Tal_CLEAR leaves null behind.
static void widecodec_module_free(void *module) { widecodec_module_clear(static_cast<TalObject *>(module)); }

// The types and the method name live in the module's state, so several interpreters can each have
// their own set; keeping them in globals would break that.
static TalModuleDef_Slot widecodec_module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(widecodec_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace {
// The size given here is what the runtime allocates for module_state. The traverse, clear and free
// functions work on that block.
TalModuleDef widecodec_module = {
    TalModuleDef_HEAD_INIT,    "_widecodec",           nullptr,
    sizeof(WideCodecState),    module_methods,         widecodec_module_slots,
    widecodec_module_traverse, widecodec_module_clear, widecodec_module_free,
};
}  // namespace

// Returns just the definition; the import machinery then creates the module and runs
// widecodec_exec through the exec slot.
TAL_MODINIT_FUNC TalInit__widecodec(void) { return TalModuleDef_Init(&widecodec_module); }
