/* Hexadecimal text of binary data, with an optional one-character separator
   between groups of bytes: the routine behind bytes.hex(), memoryview.hex()
   and the digest modules' hexdigest(). Part of libtalvo3.14.

   Groups are counted from the right for a positive group size (the short
   group, if any, comes first) and from the left for a negative one. */
#include "Tal.h"
#include "internal/bytes.h"

// Indexed by a four-bit value from 0 to 15, so the letters in all output here are lowercase.
extern "C" const char Tal_hexdigits[] = "0123456789abcdef";

/* The separator as one ASCII byte; -1 with an exception. */
static int strhex_sep_char(TalObject *sep, char *out) {
    // The length is tested before the first element is read, so an empty separator raises
    // ValueError. A str is measured in characters, the bytes types in bytes.
    if (TalUnicode_Check(sep)) {
        if (TalUnicode_GET_LENGTH(sep) != 1) {
            TalErr_SetString(TalExc_ValueError, "sep must be length 1.");
            return -1;
        }
        Tal_UCS4 ch = TalUnicode_READ_CHAR(sep, 0);
        // strhex_impl makes its string for characters up to 127 and fills it one byte per
        // character, so a larger separator could not be stored.
        if (ch > 127) {
            TalErr_SetString(TalExc_ValueError, "sep must be ASCII.");
            return -1;
        }
        *out = (char)ch;
        return 0;
    }
    if (TalBytes_Check(sep) || TalByteArray_Check(sep)) {
        Tal_ssize_t n = TalBytes_Check(sep) ? TalBytes_GET_SIZE(sep) : TalByteArray_GET_SIZE(sep);
        const char *s = TalBytes_Check(sep) ? TalBytes_AS_STRING(sep) : TalByteArray_AS_STRING(sep);
        if (n != 1) {
            TalErr_SetString(TalExc_ValueError, "sep must be length 1.");
            return -1;
        }
        // The cast is needed where plain char is signed: byte 0xE9 would otherwise compare as -23
        // and pass as ASCII.
        if ((unsigned char)s[0] > 127) {
            TalErr_SetString(TalExc_ValueError, "sep must be ASCII.");
            return -1;
        }
        *out = s[0];
        return 0;
    }
    TalErr_SetString(TalExc_TypeError, "sep must be str or bytes.");
    return -1;
}

/* Writes the hexadecimal text of argbuf into out (resultlen bytes). */
static void strhex_fill(char *out, Tal_ssize_t resultlen, const unsigned char *argbuf, Tal_ssize_t arglen,
                        char sep, Tal_ssize_t group) {
    // Without separators the position follows from the index: byte 0x3f at index 1 puts '3' at
    // out[2] and 'f' at out[3].
    if (group == 0) {
        for (Tal_ssize_t i = 0; i < arglen; i++) {
            out[2 * i] = Tal_hexdigits[argbuf[i] >> 4];
            out[2 * i + 1] = Tal_hexdigits[argbuf[i] & 0x0f];
        }
        return;
    }
    if (group > 0) {
        /* Groups from the right: walk backwards. */
        Tal_ssize_t j = resultlen - 1;
        // The low digit goes first because j moves down, and k counts the bytes already written.
        // Bytes 01 to 05 with group 2 have resultlen 12 and give "01-0203-0405".
        for (Tal_ssize_t i = arglen - 1, k = 0; i >= 0; i--, k++) {
            if (k > 0 && k % group == 0) {
                out[j--] = sep;
            }
            out[j--] = Tal_hexdigits[argbuf[i] & 0x0f];
            out[j--] = Tal_hexdigits[argbuf[i] >> 4];
        }
        return;
    }
    // The same five bytes with group -2 give "0102-0304-05": the short group now comes last.
    Tal_ssize_t abs_group = -group;
    Tal_ssize_t j = 0;
    for (Tal_ssize_t i = 0; i < arglen; i++) {
        if (i > 0 && i % abs_group == 0) {
            out[j++] = sep;
        }
        out[j++] = Tal_hexdigits[argbuf[i] >> 4];
        out[j++] = Tal_hexdigits[argbuf[i] & 0x0f];
    }
}

static TalObject *strhex_impl(const char *argbuf, Tal_ssize_t arglen, TalObject *sep, int bytes_per_group,
                              bool return_bytes) {
    char sep_char = 0;
    Tal_ssize_t group = 0;
    // Without a separator, group stays 0 whatever bytes_per_group says. A bad separator raises
    // even when there is no data.
    if (sep != nullptr) {
        if (strhex_sep_char(sep, &sep_char) < 0) {
            return nullptr;
        }
        group = bytes_per_group;
    }
    if (arglen < 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // Tested before arglen is doubled below, as signed overflow is undefined.
    if (arglen > TAL_SSIZE_T_MAX / 2) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t abs_group = group < 0 ? -group : group;
    // Separators stand only between groups: five bytes by 2 give (5 - 1) / 2 = 2, four bytes give
    // 1. Empty input is handled apart because (0 - 1) / 1 would be -1.
    Tal_ssize_t nsep = (abs_group != 0 && arglen > 0) ? (arglen - 1) / abs_group : 0;
    if (arglen * 2 > TAL_SSIZE_T_MAX - nsep) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t resultlen = arglen * 2 + nsep;
    // With no separator to place, the simple loop of strhex_fill does the work, also when all
    // bytes fit in one group.
    if (nsep == 0) {
        group = 0;
    }

    TalObject *result;
    char *out;
    if (return_bytes) {
        result = TalBytes_FromStringAndSize(nullptr, resultlen);
        if (result == nullptr) {
            return nullptr;
        }
        out = TalBytes_AS_STRING(result);
    } else {
        result = TalUnicode_New(resultlen, 127);
        if (result == nullptr) {
            return nullptr;
        }
        out = (char *)TalUnicode_1BYTE_DATA(result);
    }
    strhex_fill(out, resultlen, (const unsigned char *)argbuf, arglen, sep_char, group);
    return result;
}

TalObject *_Tal_strhex(const char *argbuf, Tal_ssize_t arglen) {
    return strhex_impl(argbuf, arglen, nullptr, 0, false);
}

TalObject *_Tal_strhex_bytes(const char *argbuf, Tal_ssize_t arglen) {
    return strhex_impl(argbuf, arglen, nullptr, 0, true);
}

TalObject *_Tal_strhex_with_sep(const char *argbuf, Tal_ssize_t arglen, TalObject *sep, int bytes_per_group) {
    return strhex_impl(argbuf, arglen, sep, bytes_per_group, false);
}

TalObject *_Tal_strhex_bytes_with_sep(const char *argbuf, Tal_ssize_t arglen, TalObject *sep,
                                      int bytes_per_group) {
    return strhex_impl(argbuf, arglen, sep, bytes_per_group, true);
}
