// The hexforms module: conversions between binary data and the ASCII forms
// of mail and transfer encodings (uuencoded lines, base64 with a strict
// mode, hexadecimal with separators, quoted-printable) and two checksums,
// CRC-CCITT (crc_hqx) and CRC-32 (crc32, the same operation as zlib.crc32,
// over the zlib library). No types: module functions, the exceptions Error
// and Incomplete, and a module state holding them. Built by
// Modules/cmake/hexforms.cmake; argument parsers in
// clinic/hexformsmodule.cpp.h (talvo_clinic).
#include "Tal.h"

#include <cstring>
#include <string_view>

#include "zlib_checksum.h"

namespace {

struct HexformsState {
    TalObject *error;
    TalObject *incomplete;
};

HexformsState *hexforms_state_of(TalObject *module) { return (HexformsState *)TalModule_GetState(module); }

TalObject *hexforms_error(TalObject *module, const char *text) {
    TalErr_SetString(hexforms_state_of(module)->error, text);
    return nullptr;
}

/* ---- tables ---------------------------------------------------------- */

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr unsigned char kNotBase64 = 0xFF;

struct Base64Inverse {
    unsigned char value[256];
    constexpr Base64Inverse() : value() {
        for (unsigned char &v : value) v = kNotBase64;
        for (int i = 0; i < 64; i++) value[(unsigned char)kBase64Alphabet[i]] = (unsigned char)i;
    }
};
constexpr Base64Inverse kBase64Inverse;

/* CRC-16 of the CCITT polynomial 0x1021, most significant bit first: entry
   i is the CRC of the single byte i from 0. */
struct CrcHqxTable {
    uint16_t value[256];
    constexpr CrcHqxTable() : value() {
        for (int i = 0; i < 256; i++) {
            uint16_t crc = (uint16_t)(i << 8);
            for (int bit = 0; bit < 8; bit++) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            value[i] = crc;
        }
    }
};
constexpr CrcHqxTable kCrcHqx;

/* ---- input of the decoders ------------------------------------------ */

/* ASCII text or bytes-like data, read as bytes; releases its view. */
class AsciiInput {
public:
    AsciiInput() = default;
    ~AsciiInput() {
        if (view_.obj != nullptr) TalBuffer_Release(&view_);
    }
    AsciiInput(const AsciiInput &) = delete;
    AsciiInput &operator=(const AsciiInput &) = delete;

    int open(TalObject *arg) {
        if (TalUnicode_Check(arg)) {
            if (!TalUnicode_IS_ASCII(arg)) {
                TalErr_SetString(TalExc_ValueError, "string argument should contain only ASCII characters");
                return -1;
            }
            data_ = (const unsigned char *)TalUnicode_DATA(arg);
            size_ = TalUnicode_GET_LENGTH(arg);
            return 0;
        }
        if (TalObject_GetBuffer(arg, &view_, TalBUF_SIMPLE) != 0) {
            TalErr_Format(TalExc_TypeError, "argument should be bytes, buffer or ASCII string, not '%.100s'",
                          Tal_TYPE(arg)->tp_name);
            return -1;
        }
        data_ = (const unsigned char *)view_.buf;
        size_ = view_.len;
        return 0;
    }
    const unsigned char *data() const { return data_; }
    Tal_ssize_t size() const { return size_; }

private:
    Tal_buffer view_{};
    const unsigned char *data_ = nullptr;
    Tal_ssize_t size_ = 0;
};

/* ---- quoted-printable encoding -------------------------------------- */

constexpr Tal_ssize_t kQpLineMax = 75; /* characters before a soft break */

/* Counts or writes the encoded output; both passes run the same rules. */
class QpSink {
public:
    explicit QpSink(unsigned char *out) : out_(out) {}
    void put(unsigned char c) {
        if (out_ != nullptr) out_[size_] = c;
        size_++;
        last_ = c;
    }
    void put_hex(unsigned char c) {
        put('=');
        put((unsigned char)kUpperHex[c >> 4]);
        put((unsigned char)kUpperHex[c & 0xF]);
    }
    /* Replaces the last character written by its encoded form. */
    void encode_last() {
        unsigned char c = last_;
        size_--;
        put_hex(c);
    }
    unsigned char last() const { return last_; }
    size_t size() const { return size_; }
    bool too_large() const { return size_ > (size_t)TAL_SSIZE_T_MAX; }

private:
    unsigned char *out_;
    size_t size_ = 0;
    unsigned char last_ = 0;
};

void qp_encode(const unsigned char *data, size_t len, bool quotetabs, bool istext, bool header, QpSink &sink) {
    const unsigned char *lf = (const unsigned char *)std::memchr(data, '\n', len);
    const bool crlf = lf != nullptr && lf > data && lf[-1] == '\r';
    auto line_end = [&] {
        if (crlf) sink.put('\r');
        sink.put('\n');
    };
    auto soft_break = [&] {
        sink.put('=');
        line_end();
    };
    Tal_ssize_t linelen = 0;
    size_t i = 0;
    while (i < len) {
        unsigned char c = data[i];
        bool last = i + 1 == len;
        unsigned char next = last ? 0 : data[i + 1];
        /* Whether this character ends its line: the next line break of text
           mode, or the end of the data. */
        bool ends_line =
            last || (istext && (next == '\n' || (next == '\r' && i + 2 < len && data[i + 2] == '\n')));
        bool encode = c > 126 || c == '=' || (header && c == '_') ||
                      (c == '.' && linelen == 0 && (last || next == '\n' || next == '\r' || next == 0)) ||
                      (!istext && (c == '\r' || c == '\n')) ||
                      ((c == '\t' || c == ' ') && (last || (ends_line && !(header && c == ' ')))) ||
                      (c < 33 && c != '\r' && c != '\n' && (quotetabs || (c != '\t' && c != ' ')));
        if (encode) {
            if (linelen + 3 > kQpLineMax) {
                soft_break();
                linelen = 0;
            }
            sink.put_hex(c);
            linelen += 3;
            i++;
        } else if (istext && (c == '\n' || (c == '\r' && next == '\n'))) {
            if (sink.size() > 0 && (sink.last() == ' ' || sink.last() == '\t')) sink.encode_last();
            line_end();
            linelen = 0;
            i += c == '\r' ? 2 : 1;
        } else {
            if (!ends_line && linelen + 1 > kQpLineMax) {
                soft_break();
                linelen = 0;
            }
            linelen++;
            sink.put(header && c == ' ' ? '_' : c);
            i++;
        }
    }
}

bool is_hex_digit(unsigned char c) { return _TalLong_DigitValue[c] < 16; }

}  // namespace

/*[parser declaration]
module hexforms
[end of parser declaration]*/

#include "clinic/hexformsmodule.cpp.h"

/* ---- uuencoding ------------------------------------------------------ */

/*[parser declaration]
hexforms.a2b_uu
    data: object
    /
Decode a line of uuencoded data.
[end of parser declaration]*/
static TalObject *hexforms_a2b_uu_impl(TalObject *module, TalObject *arg) {
    AsciiInput in;
    if (in.open(arg) < 0) return nullptr;
    const unsigned char *p = in.data();
    Tal_ssize_t len = in.size();
    /* An empty line counts as a length character of NUL, hence 32 bytes. */
    Tal_ssize_t count = ((len > 0 ? p[0] : 0) - ' ') & 077;
    TalObject *result = TalBytes_FromStringAndSize(nullptr, count);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    Tal_ssize_t i = 1, written = 0;
    unsigned int bits = 0, nbits = 0;
    while (written < count) {
        unsigned char value = 0;
        if (i < len) {
            unsigned char c = p[i++];
            if (c != '\n' && c != '\r') {
                if (c < ' ' || c > ' ' + 64) {
                    Tal_DECREF(result);
                    return hexforms_error(module, "Illegal char");
                }
                value = (unsigned char)((c - ' ') & 077);
            }
        }
        bits = (bits << 6) | value;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out[written++] = (unsigned char)(bits >> nbits);
            bits &= (1u << nbits) - 1;
        }
    }
    for (; i < len; i++) {
        unsigned char c = p[i];
        if (c != ' ' && c != ' ' + 64 && c != '\n' && c != '\r') {
            Tal_DECREF(result);
            return hexforms_error(module, "Trailing garbage");
        }
    }
    return result;
}

/*[parser declaration]
hexforms.b2a_uu
    data: Tal_buffer
    /
    *
    backtick: bool = False
Uuencode line of data.
[end of parser declaration]*/
static TalObject *hexforms_b2a_uu_impl(TalObject *module, Tal_buffer *data, int backtick) {
    const unsigned char *p = (const unsigned char *)data->buf;
    Tal_ssize_t len = data->len;
    if (len > 45) return hexforms_error(module, "At most 45 bytes at once");
    TalObject *result = TalBytes_FromStringAndSize(nullptr, 2 + (len + 2) / 3 * 4);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    auto code = [backtick](unsigned int v) { return (unsigned char)(backtick && v == 0 ? '`' : ' ' + v); };
    *out++ = backtick && len == 0 ? '`' : (unsigned char)(' ' + len);
    for (Tal_ssize_t i = 0; i < len; i += 3) {
        unsigned int group = (unsigned int)p[i] << 16;
        if (i + 1 < len) group |= (unsigned int)p[i + 1] << 8;
        if (i + 2 < len) group |= p[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) *out++ = code((group >> shift) & 077);
    }
    *out = '\n';
    return result;
}

/* ---- base64 ---------------------------------------------------------- */

/*[parser declaration]
hexforms.a2b_base64
    data: object
    /
    *
    strict_mode: bool = False
Decode a line of base64 data.

  strict_mode
    When set to True, bytes that are not part of the base64 standard are not allowed.
    The same applies to excess data after padding (= / ==).
[end of parser declaration]*/
static TalObject *hexforms_a2b_base64_impl(TalObject *module, TalObject *arg, int strict_mode) {
    AsciiInput in;
    if (in.open(arg) < 0) return nullptr;
    const unsigned char *p = in.data();
    Tal_ssize_t len = in.size();
    if (strict_mode && len > 0 && p[0] == '=') return hexforms_error(module, "Leading padding not allowed");
    TalObject *result = TalBytes_FromStringAndSize(nullptr, (len + 3) / 4 * 3);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    Tal_ssize_t written = 0;
    int pos = 0, pads = 0;
    bool pad_seen = false, complete = false;
    unsigned int kept = 0;
    const char *failure = nullptr;
    for (Tal_ssize_t i = 0; i < len && !complete && failure == nullptr; i++) {
        unsigned char c = p[i];
        if (c == '=') {
            pad_seen = true;
            if (strict_mode && pos == 0) {
                failure = "Excess padding not allowed";
            } else if (pos >= 2 && pos + ++pads >= 4) {
                if (strict_mode && i + 1 < len) failure = "Excess data after padding";
                complete = true;
            }
            continue;
        }
        unsigned char v = kBase64Inverse.value[c];
        if (v == kNotBase64) {
            if (strict_mode) failure = "Only base64 data is allowed";
            continue;
        }
        if (strict_mode && pad_seen) {
            failure = "Discontinuous padding not allowed";
            continue;
        }
        pads = 0;
        switch (pos) {
        case 0:
            kept = v;
            break;
        case 1:
            out[written++] = (unsigned char)((kept << 2) | (v >> 4));
            kept = v & 0x0F;
            break;
        case 2:
            out[written++] = (unsigned char)((kept << 4) | (v >> 2));
            kept = v & 0x03;
            break;
        case 3:
            out[written++] = (unsigned char)((kept << 6) | v);
            break;
        }
        pos = (pos + 1) % 4;
    }
    if (failure == nullptr && !complete && pos != 0) {
        if (pos == 1) {
            TalErr_Format(hexforms_state_of(module)->error,
                          "Invalid base64-encoded string: number of data characters (%zd) cannot be 1 more "
                          "than a multiple of 4",
                          written / 3 * 4 + 1);
        } else {
            TalErr_SetString(hexforms_state_of(module)->error, "Incorrect padding");
        }
        Tal_DECREF(result);
        return nullptr;
    }
    if (failure != nullptr) {
        Tal_DECREF(result);
        return hexforms_error(module, failure);
    }
    if (_TalBytes_Resize(&result, written) < 0) return nullptr;
    return result;
}

/*[parser declaration]
hexforms.b2a_base64
    data: Tal_buffer
    /
    *
    newline: bool = True
Base64-code line of data.
[end of parser declaration]*/
static TalObject *hexforms_b2a_base64_impl(TalObject *module, Tal_buffer *data, int newline) {
    const unsigned char *p = (const unsigned char *)data->buf;
    Tal_ssize_t len = data->len;
    if (len > (TAL_SSIZE_T_MAX - 3) / 2) return hexforms_error(module, "Too much data for base64 line");
    TalObject *result = TalBytes_FromStringAndSize(nullptr, (len + 2) / 3 * 4 + (newline ? 1 : 0));
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    Tal_ssize_t i = 0;
    for (; i + 2 < len; i += 3) {
        unsigned int group = ((unsigned int)p[i] << 16) | ((unsigned int)p[i + 1] << 8) | p[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            *out++ = (unsigned char)kBase64Alphabet[(group >> shift) & 077];
    }
    if (len - i == 1) {
        *out++ = (unsigned char)kBase64Alphabet[p[i] >> 2];
        *out++ = (unsigned char)kBase64Alphabet[(p[i] & 0x03) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (len - i == 2) {
        *out++ = (unsigned char)kBase64Alphabet[p[i] >> 2];
        *out++ = (unsigned char)kBase64Alphabet[((p[i] & 0x03) << 4) | (p[i + 1] >> 4)];
        *out++ = (unsigned char)kBase64Alphabet[(p[i + 1] & 0x0F) << 2];
        *out++ = '=';
    }
    if (newline) *out = '\n';
    return result;
}

/* ---- hexadecimal ----------------------------------------------------- */

/*[parser declaration]
hexforms.b2a_hex
    data: Tal_buffer
    sep: object = NULL
    bytes_per_sep: int = 1
Hexadecimal representation of binary data.

The return value is a bytes object.  This function is also
available as "hexlify()".

  sep
    An optional single character or byte to separate hex bytes.
  bytes_per_sep
    How many bytes between separators.  Positive values count from the
    right, negative values count from the left.

Example:
>>> hexforms.b2a_hex(b'\xb9\x01\xef')
b'b901ef'
>>> hexforms.hexlify(b'\xb9\x01\xef', ':')
b'b9:01:ef'
>>> hexforms.b2a_hex(b'\xb9\x01\xef', b'_', 2)
b'b9_01ef'
[end of parser declaration]*/
static TalObject *hexforms_b2a_hex_impl(TalObject *, Tal_buffer *data, TalObject *sep, int bytes_per_sep) {
    return _Tal_strhex_bytes_with_sep((const char *)data->buf, data->len, sep, bytes_per_sep);
}

/*[parser declaration]
hexforms.hexlify = hexforms.b2a_hex
Hexadecimal representation of binary data.

The return value is a bytes object.  This function is also
available as "b2a_hex()".
[end of parser declaration]*/
static TalObject *hexforms_hexlify_impl(TalObject *, Tal_buffer *data, TalObject *sep, int bytes_per_sep) {
    return _Tal_strhex_bytes_with_sep((const char *)data->buf, data->len, sep, bytes_per_sep);
}

namespace {

TalObject *hexforms_unhex(TalObject *module, TalObject *arg) {
    AsciiInput in;
    if (in.open(arg) < 0) return nullptr;
    const unsigned char *p = in.data();
    Tal_ssize_t len = in.size();
    if (len % 2 != 0) return hexforms_error(module, "Odd-length string");
    TalObject *result = TalBytes_FromStringAndSize(nullptr, len / 2);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    for (Tal_ssize_t i = 0; i < len; i += 2) {
        if (!is_hex_digit(p[i]) || !is_hex_digit(p[i + 1])) {
            Tal_DECREF(result);
            return hexforms_error(module, "Non-hexadecimal digit found");
        }
        *out++ = (unsigned char)((_TalLong_DigitValue[p[i]] << 4) | _TalLong_DigitValue[p[i + 1]]);
    }
    return result;
}

}  // namespace

/*[parser declaration]
hexforms.a2b_hex
    hexstr: object
    /
Binary data of hexadecimal representation.

hexstr must contain an even number of hex digits (upper or lower case).
This function is also available as "unhexlify()".
[end of parser declaration]*/
static TalObject *hexforms_a2b_hex_impl(TalObject *module, TalObject *hexstr) {
    return hexforms_unhex(module, hexstr);
}

/*[parser declaration]
hexforms.unhexlify = hexforms.a2b_hex
Binary data of hexadecimal representation.

hexstr must contain an even number of hex digits (upper or lower case).
[end of parser declaration]*/
static TalObject *hexforms_unhexlify_impl(TalObject *module, TalObject *hexstr) {
    return hexforms_unhex(module, hexstr);
}

/* ---- checksums ------------------------------------------------------- */

/*[parser declaration]
hexforms.crc_hqx
    data: Tal_buffer
    crc: unsigned_int(bitwise=True)
    /
Compute CRC-CCITT incrementally.
[end of parser declaration]*/
static TalObject *hexforms_crc_hqx_impl(TalObject *, Tal_buffer *data, unsigned int crc) {
    const unsigned char *p = (const unsigned char *)data->buf;
    unsigned int value = crc & 0xFFFF;
    for (Tal_ssize_t i = 0; i < data->len; i++) {
        value = kCrcHqx.value[((value >> 8) ^ p[i]) & 0xFF] ^ ((value << 8) & 0xFFFF);
    }
    return TalLong_FromUnsignedLong(value);
}

/*[parser declaration]
hexforms.crc32
    data: Tal_buffer
    crc: unsigned_int(bitwise=True) = 0
    /
Compute CRC-32 incrementally.
[end of parser declaration]*/
static TalObject *hexforms_crc32_impl(TalObject *, Tal_buffer *data, unsigned int crc) {
    return zchecksum::crc32_of(data, crc);
}

/* ---- quoted-printable ------------------------------------------------ */

/*[parser declaration]
hexforms.a2b_qp
    data: object
    header: bool = False
Decode a string of qp-encoded data.
[end of parser declaration]*/
static TalObject *hexforms_a2b_qp_impl(TalObject *, TalObject *arg, int header) {
    AsciiInput in;
    if (in.open(arg) < 0) return nullptr;
    const unsigned char *p = in.data();
    Tal_ssize_t len = in.size();
    TalObject *result = TalBytes_FromStringAndSize(nullptr, len);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)TalBytes_AS_STRING(result);
    Tal_ssize_t written = 0, i = 0;
    while (i < len) {
        unsigned char c = p[i++];
        if (c == '=') {
            if (i >= len) break;
            if (p[i] == '\n') {
                i++; /* soft line break */
            } else if (p[i] == '\r') {
                while (i < len && p[i] != '\n') i++;
                if (i < len) i++;
            } else if (p[i] == '=') {
                out[written++] = '=';
                i++;
            } else if (i + 1 < len && is_hex_digit(p[i]) && is_hex_digit(p[i + 1])) {
                out[written++] = (unsigned char)((_TalLong_DigitValue[p[i]] << 4) | _TalLong_DigitValue[p[i + 1]]);
                i += 2;
            } else {
                out[written++] = '=';
            }
        } else if (header && c == '_') {
            out[written++] = ' ';
        } else {
            out[written++] = c;
        }
    }
    if (_TalBytes_Resize(&result, written) < 0) return nullptr;
    return result;
}

/*[parser declaration]
hexforms.b2a_qp
    data: Tal_buffer
    quotetabs: bool = False
    istext: bool = True
    header: bool = False
Encode a string using quoted-printable encoding.

On encoding, when istext is set, newlines are not encoded, and white
space at end of lines is.  When istext is not set, \r and \n (CR/LF)
are both encoded.  When quotetabs is set, space and tabs are encoded.
[end of parser declaration]*/
static TalObject *hexforms_b2a_qp_impl(TalObject *, Tal_buffer *data, int quotetabs, int istext, int header) {
    const unsigned char *p = (const unsigned char *)data->buf;
    size_t len = (size_t)data->len;
    QpSink counter(nullptr);
    qp_encode(p, len, quotetabs, istext, header, counter);
    if (counter.too_large()) return TalErr_NoMemory();
    TalObject *result = TalBytes_FromStringAndSize(nullptr, (Tal_ssize_t)counter.size());
    if (result == nullptr) return nullptr;
    QpSink writer((unsigned char *)TalBytes_AS_STRING(result));
    qp_encode(p, len, quotetabs, istext, header, writer);
    return result;
}

/* ---- module ---------------------------------------------------------- */

namespace {

// clang-format off
TalMethodDef hexforms_methods[] = {
    HEXFORMS_A2B_UU_METHODDEF
    HEXFORMS_B2A_UU_METHODDEF
    HEXFORMS_A2B_BASE64_METHODDEF
    HEXFORMS_B2A_BASE64_METHODDEF
    HEXFORMS_A2B_HEX_METHODDEF
    HEXFORMS_B2A_HEX_METHODDEF
    HEXFORMS_HEXLIFY_METHODDEF
    HEXFORMS_UNHEXLIFY_METHODDEF
    HEXFORMS_CRC_HQX_METHODDEF
    HEXFORMS_CRC32_METHODDEF
    HEXFORMS_A2B_QP_METHODDEF
    HEXFORMS_B2A_QP_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int hexforms_exec(TalObject *module) {
    HexformsState *state = hexforms_state_of(module);
    state->error = TalErr_NewException("hexforms.Error", TalExc_ValueError, nullptr);
    if (state->error == nullptr || TalModule_AddObjectRef(module, "Error", state->error) < 0) return -1;
    state->incomplete = TalErr_NewException("hexforms.Incomplete", nullptr, nullptr);
    if (state->incomplete == nullptr || TalModule_AddObjectRef(module, "Incomplete", state->incomplete) < 0)
        return -1;
    return 0;
}

int hexforms_traverse(TalObject *module, visitproc visit, void *arg) {
    HexformsState *state = hexforms_state_of(module);
    Tal_VISIT(state->error);
    Tal_VISIT(state->incomplete);
    return 0;
}

int hexforms_clear(TalObject *module) {
    HexformsState *state = hexforms_state_of(module);
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->incomplete);
    return 0;
}

void hexforms_free(void *module) { hexforms_clear((TalObject *)module); }

TalModuleDef_Slot hexforms_slots[] = {
    {Tal_mod_exec, (void *)hexforms_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef hexforms_module = {
    TalModuleDef_HEAD_INIT, "hexforms",       "Conversion between binary data and ASCII",
    sizeof(HexformsState),  hexforms_methods, hexforms_slots,
    hexforms_traverse,      hexforms_clear,   hexforms_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_hexforms(void) { return TalModuleDef_Init(&hexforms_module); }
