/* jisx0213.h: the JIS X 0213 lookups shared by the 2004 Japanese codecs
   and the ISO-2022 JIS X 0213 designations: single code points, the
   combining pairs, and the rules that select the 2000 edition. The tables
   come in a jisx0213_tables record (own maps or imported ones). */
#ifndef TALVO_CJK_JISX0213_H
#define TALVO_CJK_JISX0213_H

#include "cjk_frame.h"

struct jisx0213_tables {
    const map_row *jisx0208_dec;
    const map_row *jisxcommon_enc;
    const map_row *bmp_enc;
    const map_row *p1_bmp_dec;
    const map_row *p2_bmp_dec;
    const map_row *emp_enc;
    const map_row *p1_emp_dec;
    const map_row *p2_emp_dec;
    const wide_map_row *pair_dec;
    const pair_encode_entry *pair_enc;
};

constexpr int kJisx0213PairCount = 46;

/* Code points that the 2000 edition lacks (added in 2004). */
inline bool jisx0213_2004_point(Tal_UCS4 c) {
    static const Tal_UCS4 added[] = {0x4FF1, 0x525D, 0x541E, 0x5653, 0x59F8,
                                     0x5C5B, 0x5E77, 0x7626, 0x7E6B, 0x9B1C};
    for (Tal_UCS4 a : added) {
        if (c == a) {
            return true;
        }
    }
    return c == 0x20B9F;
}

/* Plane-1 codes that the 2000 edition lacks. */
inline bool jisx0213_is_2004_only(unsigned row, unsigned cell) {
    static const uint16_t codes[] = {0x2E21, 0x2F7E, 0x4F54, 0x4F7E, 0x7427,
                                     0x7E7A, 0x7E7B, 0x7E7C, 0x7E7D, 0x7E7E};
    unsigned code = row << 8 | cell;
    for (uint16_t k : codes) {
        if (code == k) {
            return true;
        }
    }
    return false;
}

/* The code of c alone: a plane-1 code, 0x8000 | a plane-2 (or JIS X 0212)
   code, MULTIC for a code point that may start a pair, or ENCODE_ABSENT. */
inline unsigned jisx0213_single(const jisx0213_tables &t, bool ed2000, Tal_UCS4 c, bool allow_0212) {
    if (ed2000) {
        if (jisx0213_2004_point(c)) {
            return ENCODE_ABSENT;
        }
        if (c == 0x9B1D) {
            return 0xFD3B;
        }
    }
    if (c < 0x10000) {
        unsigned code = encode_cell(t.bmp_enc, c);
        if (code != ENCODE_ABSENT) {
            return code;
        }
        code = encode_cell(t.jisxcommon_enc, c);
        if (code != ENCODE_ABSENT && (code & 0x8000) && !allow_0212) {
            return ENCODE_ABSENT;
        }
        return code;
    }
    if ((c >> 16) == 2) {
        return encode_cell(t.emp_enc, c & 0xFFFF);
    }
    return ENCODE_ABSENT;
}

/* The pair table by bisection; ENCODE_ABSENT for a miss. */
inline unsigned jisx0213_pair(const jisx0213_tables &t, Tal_UCS4 first, Tal_UCS4 second) {
    uint32_t key = first << 16 | second;
    int lo = 0, hi = kJisx0213PairCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint32_t k = t.pair_enc[mid].key;
        if (k == key) {
            unsigned code = t.pair_enc[mid].code;
            return code == 0xFFFD ? ENCODE_ABSENT : code;
        }
        if (k < key) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return ENCODE_ABSENT;
}

/* The full encoding step: a code (>= 0), CODEC_INPUT_SHORT when c may
   combine with a code point not yet given, or -1 when c has no code.
   *used is set to the code points taken (1 or 2). */
inline Tal_ssize_t jisx0213_encode(const jisx0213_tables &t, bool ed2000, Tal_UCS4 c, bool has_next, Tal_UCS4 next,
                                   bool final, bool allow_0212, Tal_ssize_t *used) {
    *used = 1;
    unsigned code = jisx0213_single(t, ed2000, c, allow_0212);
    if (code == MULTIC) {
        if (!has_next) {
            if (!final) {
                return CODEC_INPUT_SHORT;
            }
            code = jisx0213_pair(t, c, 0);
        } else if (next != 0 && next < 0x10000) {
            code = jisx0213_pair(t, c, next);
            if (code != ENCODE_ABSENT) {
                *used = 2;
            } else {
                code = jisx0213_pair(t, c, 0);
            }
        } else {
            code = jisx0213_pair(t, c, 0);
        }
    }
    return code == ENCODE_ABSENT ? -1 : static_cast<Tal_ssize_t>(code);
}

/* Plane 1: a code point, two code points as first << 16 | second, or NOCHAR. */
inline Tal_UCS4 jisx0213_decode_plane1(const jisx0213_tables &t, bool ed2000, unsigned row, unsigned cell) {
    if (ed2000 && jisx0213_is_2004_only(row, cell)) {
        return NOCHAR;
    }
    uint16_t u = decode_cell(t.jisx0208_dec, row, cell);
    if (u != DECODE_ABSENT) {
        return u;
    }
    if ((u = decode_cell(t.p1_bmp_dec, row, cell)) != DECODE_ABSENT) {
        return u;
    }
    if ((u = decode_cell(t.p1_emp_dec, row, cell)) != DECODE_ABSENT) {
        return 0x20000 | u;
    }
    uint32_t pair = wide_decode_cell(t.pair_dec, row, cell);
    return pair != DECODE_ABSENT ? pair : NOCHAR;
}

inline Tal_UCS4 jisx0213_decode_plane2(const jisx0213_tables &t, bool ed2000, unsigned row, unsigned cell) {
    if (ed2000 && row == 0x7D && cell == 0x3B) {
        return 0x9B1D;
    }
    uint16_t u = decode_cell(t.p2_bmp_dec, row, cell);
    if (u != DECODE_ABSENT) {
        return u;
    }
    if ((u = decode_cell(t.p2_emp_dec, row, cell)) != DECODE_ABSENT) {
        return 0x20000 | u;
    }
    return NOCHAR;
}

#endif
