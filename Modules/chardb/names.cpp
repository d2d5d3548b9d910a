/* Character names of the chardb module: name and lookup, and the capsule
   "chardb._ucnhash_CAPI" through which the runtime decodes named escapes.
   Hangul syllables and CJK unified ideographs are named by rule; every
   other name, the formal aliases and the named sequences are found in the
   name graph of chardb_names.h, where a name's rank in walk order (its
   position) indexes position_to_code, and a code point finds its position
   through a two-level index (chardb_name_index.h) and then its name by the
   inverse walk. */
#include "chardb.h"

#include <cstdio>
#include <cstring>

#include "chardb_name_index.h"
#include "chardb_names.h"

namespace chardb {

namespace {

constexpr Tal_UCS4 SBase = 0xAC00, SCount = 11172, VCount = 21, TCount = 28, NCount = VCount * TCount;
constexpr char kHangulPrefix[] = "HANGUL SYLLABLE ";
constexpr int kHangulPrefixLength = sizeof kHangulPrefix - 1;
constexpr char kCjkPrefix[] = "CJK UNIFIED IDEOGRAPH-";
constexpr int kCjkPrefixLength = sizeof kCjkPrefix - 1;
/* The buffer sizes that computed names need, as the capsule's callers know them. */
constexpr int kHangulBufferSize = 27;
constexpr int kCjkBufferSize = 28;
/* The longest name lookup takes, and the buffer of name. */
constexpr Tal_ssize_t kNameLimit = 256;

bool is_alias(Tal_UCS4 code) { return code >= ucd::ALIAS_BASE && code < ucd::ALIAS_BASE + ucd::ALIAS_COUNT; }
bool is_named_sequence(Tal_UCS4 code) {
    return code >= ucd::NAMED_SEQUENCE_BASE && code < ucd::NAMED_SEQUENCE_BASE + ucd::NAMED_SEQUENCE_COUNT;
}

bool is_cjk_ideograph(Tal_UCS4 code) {
    for (const ucd::CodeRange &r : ucd::cjk_ideograph_ranges) {
        if (code >= r.first && code <= r.last) return true;
    }
    return false;
}

/* ---- the graph ------------------------------------------------------ */

uint32_t read_varint(size_t &pos) {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = ucd::name_graph[pos++];
        v |= (uint32_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

uint32_t names_below(size_t node) { return read_varint(node) >> 1; }

struct Edge {
    size_t target;
    const unsigned char *label;
    uint32_t length;
    bool last;
};

/* Reads the edge at pos; previous is the target of the edge before, or the
   end of the node's varint for the first one. */
Edge read_edge(size_t &pos, size_t previous) {
    uint32_t e = read_varint(pos);
    Edge edge{previous + (e >> 2), nullptr, 1, (e & 1) != 0};
    if (!(e & 2)) edge.length = ucd::name_graph[pos++];
    edge.label = &ucd::name_graph[pos];
    pos += edge.length;
    return edge;
}

/* True when the edges at pos are none (a first edge varint of 0). */
bool no_edges(size_t pos) { return ucd::name_graph[pos] == 0; }

bool walk_to_position(const char *name, int length, uint32_t *position) {
    if (length <= 0) return false;
    const unsigned char *in = (const unsigned char *)name;
    size_t node = 0;
    uint32_t pos_sum = 0;
    int consumed = 0;
    for (;;) {
        size_t p = node;
        uint32_t final_bit = read_varint(p) & 1;
        if (no_edges(p)) return false;
        size_t previous = p;
        for (;;) {
            Edge edge = read_edge(p, previous);
            previous = edge.target;
            bool matches = !(edge.length > 1 && consumed + (int64_t)edge.length > length) &&
                           _Tal_ctype_toupper[in[consumed]] == edge.label[0];
            if (!matches) {
                if (edge.last) return false;
                pos_sum += names_below(edge.target);
                continue;
            }
            for (uint32_t k = 1; k < edge.length; k++) {
                if (_Tal_ctype_toupper[in[consumed + k]] != edge.label[k]) return false;
            }
            pos_sum += final_bit;
            consumed += (int)edge.length;
            node = edge.target;
            if (consumed >= length) {
                size_t t = node;
                if (!(read_varint(t) & 1)) return false;
                *position = pos_sum;
                return true;
            }
            break;
        }
    }
}

/* The name at position into buffer, zero-terminated; only names of at most
   size - 2 bytes are produced. */
bool position_to_name(char *buffer, int size, uint32_t position) {
    size_t node = 0;
    int written = 0;
    for (;;) {
        size_t p = node;
        if (read_varint(p) & 1) {
            if (position == 0) {
                if (written + 1 == size) return false;
                buffer[written] = '\0';
                return true;
            }
            position--;
        }
        if (no_edges(p)) return false;
        size_t previous = p;
        for (;;) {
            Edge edge = read_edge(p, previous);
            previous = edge.target;
            uint32_t below = names_below(edge.target);
            if (below > position) {
                if (written + (int64_t)edge.length >= size) return false;
                std::memcpy(buffer + written, edge.label, edge.length);
                written += (int)edge.length;
                node = edge.target;
                break;
            }
            if (edge.last) return false;
            position -= below;
        }
    }
}

/* ---- names by rule -------------------------------------------------- */

enum JamoColumn { kLeading, kVowel, kTrailing };

const char *jamo_name(int row, JamoColumn column) {
    const ucd::JamoNames &r = ucd::hangul_jamo_names[row];
    return column == kLeading ? r.leading : column == kVowel ? r.vowel : r.trailing;
}

/* The row of the longest jamo name of column that starts text (the first
   row among equally long ones), or -1; *matched gets its length. */
int longest_jamo(const char *text, int length, JamoColumn column, int rows, int *matched) {
    int best = -1, best_length = -1;
    for (int row = 0; row < rows; row++) {
        const char *j = jamo_name(row, column);
        int n = (int)std::strlen(j);
        if (n <= length && n > best_length && std::memcmp(text, j, (size_t)n) == 0) {
            best = row;
            best_length = n;
        }
    }
    *matched = best_length;
    return best;
}

bool hangul_code(const char *name, int length, Tal_UCS4 *code) {
    int at = kHangulPrefixLength, n = 0;
    int l = longest_jamo(name + at, length - at, kLeading, 19, &n);
    if (l < 0) return false;
    at += n;
    int v = longest_jamo(name + at, length - at, kVowel, 21, &n);
    if (v < 0) return false;
    at += n;
    int t = longest_jamo(name + at, length - at, kTrailing, 28, &n);
    if (t < 0) return false;
    at += n;
    if (at != length) return false;
    *code = SBase + ((Tal_UCS4)l * VCount + (Tal_UCS4)v) * TCount + (Tal_UCS4)t;
    return true;
}

bool cjk_code(const char *name, int length, Tal_UCS4 *code) {
    if (length != kCjkPrefixLength + 4 && length != kCjkPrefixLength + 5) return false;
    Tal_UCS4 v = 0;
    for (int i = kCjkPrefixLength; i < length; i++) {
        char c = name[i];
        if (c >= '0' && c <= '9') {
            v = v * 16 + (Tal_UCS4)(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            v = v * 16 + (Tal_UCS4)(c - 'A' + 10);
        } else {
            return false;
        }
    }
    if (!is_cjk_ideograph(v)) return false;
    *code = v;
    return true;
}

bool starts_with(const char *name, int length, const char *prefix, int prefix_length) {
    return length >= prefix_length && std::memcmp(name, prefix, (size_t)prefix_length) == 0;
}

/* The code point, alias code or named-sequence code of a name. */
bool name_to_code(const char *name, int length, Tal_UCS4 *code) {
    if (starts_with(name, length, kHangulPrefix, kHangulPrefixLength)) return hangul_code(name, length, code);
    if (starts_with(name, length, kCjkPrefix, kCjkPrefixLength)) return cjk_code(name, length, code);
    uint32_t position = 0;
    if (!walk_to_position(name, length, &position)) return false;
    *code = ucd::position_to_code[position];
    return true;
}

/* ---- the capsule's two functions ------------------------------------ */

int code_to_name(Tal_UCS4 code, char *buffer, int size, int with_alias_and_seq) {
    if (code > 0x10FFFF) return 0;
    if (!with_alias_and_seq && (is_alias(code) || is_named_sequence(code))) return 0;
    if (code - SBase < SCount) {
        if (size < kHangulBufferSize) return 0;
        Tal_UCS4 s = code - SBase;
        std::snprintf(buffer, (size_t)size, "%s%s%s%s", kHangulPrefix, jamo_name((int)(s / NCount), kLeading),
                      jamo_name((int)(s % NCount / TCount), kVowel), jamo_name((int)(s % TCount), kTrailing));
        return 1;
    }
    if (is_cjk_ideograph(code)) {
        if (size < kCjkBufferSize) return 0;
        std::snprintf(buffer, (size_t)size, "%s%X", kCjkPrefix, (unsigned)code);
        return 1;
    }
    uint32_t position = ucd::position_of_code(code);
    if (position == ucd::NO_STORED_NAME) return 0;
    return position_to_name(buffer, size, position) ? 1 : 0;
}

int capsule_getcode(const char *name, int length, Tal_UCS4 *code, int with_named_seq) {
    if (!name_to_code(name, length, code)) return 0;
    if (!with_named_seq && is_named_sequence(*code)) return 0;
    if (is_alias(*code)) *code = (Tal_UCS4)ucd::alias_targets[*code - ucd::ALIAS_BASE];
    return 1;
}

/* The record the runtime reads: [0] code to name, [1] name to code. */
struct CharNameApiRecord {
    int (*code_to_name)(Tal_UCS4 code, char *buffer, int size, int with_alias_and_seq);
    int (*getcode)(const char *name, int length, Tal_UCS4 *code, int with_named_seq);
};

constexpr char kCapsuleName[] = "chardb._ucnhash_CAPI";

void capsule_destructor(TalObject *capsule) { TalMem_Free(TalCapsule_GetPointer(capsule, kCapsuleName)); }

}  // namespace

TalObject *character_name(TalObject *self, Tal_UCS4 code, TalObject *default_value) {
    bool named = code <= 0x10FFFF && !is_alias(code) && !is_named_sequence(code) &&
                 !unassigned_in_view(change_of(self, code));
    char buffer[kNameLimit];
    if (named && code_to_name(code, buffer, (int)sizeof buffer, 0)) return TalUnicode_FromString(buffer);
    if (default_value != nullptr) return Tal_NewRef(default_value);
    TalErr_SetString(TalExc_ValueError, "no such name");
    return nullptr;
}

TalObject *lookup(TalObject *self, const char *name, Tal_ssize_t length) {
    if (length > kNameLimit) {
        TalErr_SetString(TalExc_KeyError, "name too long");
        return nullptr;
    }
    Tal_UCS4 code = 0;
    bool found = name_to_code(name, (int)length, &code);
    if (found && is_view_call(self) && (is_alias(code) || is_named_sequence(code))) found = false;
    if (!found) {
        TalErr_Format(TalExc_KeyError, "undefined character name '%.*s'", (int)length, name);
        return nullptr;
    }
    if (is_named_sequence(code)) {
        const ucd::NamedSequenceRecord &seq = ucd::named_sequences[code - ucd::NAMED_SEQUENCE_BASE];
        return TalUnicode_FromKindAndData(TalUnicode_2BYTE_KIND, seq.units, seq.length);
    }
    if (is_alias(code)) code = (Tal_UCS4)ucd::alias_targets[code - ucd::ALIAS_BASE];
    return TalUnicode_FromOrdinal((int)code);
}

TalObject *make_name_capsule() {
    auto *record = (CharNameApiRecord *)TalMem_Malloc(sizeof(CharNameApiRecord));
    if (record == nullptr) return TalErr_NoMemory();
    record->code_to_name = code_to_name;
    record->getcode = capsule_getcode;
    TalObject *capsule = TalCapsule_New(record, kCapsuleName, capsule_destructor);
    if (capsule == nullptr) TalMem_Free(record);
    return capsule;
}

}  // namespace chardb
