/* _pickle: the pickler's output buffer, framing writer and memo table.

   Every opcode goes through one bytes object used as a growable buffer.
   At protocol 4 and up the buffer is cut into frames: a frame is opened
   lazily by reserving 9 bytes, and closed (header written, or the reserved
   bytes removed when the payload is under 4 bytes) at object boundaries.
   When pickling to a file, full frames are flushed to it and payloads of
   64 KiB and more bypass the buffer. The memo table is open addressing on
   object identity. Part of the _pickle module (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMemoMinCapacity = 8;
constexpr size_t kMemoMaxCapacity = (size_t{1} << 59) - 1;

char *pk_buffer_bytes(PicklerObject *p) { return TalBytes_AS_STRING(p->out_buf); }

void pk_store_le(char *out, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

Tal_ssize_t pk_write_output(PicklerObject *p, const char *data, Tal_ssize_t n) {
    bool need_frame = p->frames_on && p->frame_pos == -1;
    Tal_ssize_t size = need_frame ? n + kPickleFrameHeaderSize : n;
    if (p->out_len + size > p->out_cap) {
        if (p->out_len >= TAL_SSIZE_T_MAX / 2 - size) {
            TalErr_NoMemory();
            return -1;
        }
        Tal_ssize_t new_cap = (p->out_len + size) / 2 * 3;
        if (_TalBytes_Resize(&p->out_buf, new_cap) < 0) {
            return -1;
        }
        p->out_cap = new_cap;
    }
    char *buf = pk_buffer_bytes(p);
    if (need_frame) {
        p->frame_pos = p->out_len;
        memset(buf + p->out_len, 0xFE, kPickleFrameHeaderSize);
        p->out_len += kPickleFrameHeaderSize;
    }
    memcpy(buf + p->out_len, data, static_cast<size_t>(n));
    p->out_len += n;
    return n;
}

int pk_write_op(PicklerObject *p, unsigned char op) {
    char c = static_cast<char>(op);
    return pk_write_output(p, &c, 1) < 0 ? -1 : 0;
}

int pk_commit_frame(PicklerObject *p) {
    if (!p->frames_on || p->frame_pos == -1) {
        return 0;
    }
    Tal_ssize_t payload = p->out_len - p->frame_pos - kPickleFrameHeaderSize;
    char *header = pk_buffer_bytes(p) + p->frame_pos;
    if (payload >= 4) {
        header[0] = static_cast<char>(OP_FRAME);
        pk_store_le(header + 1, static_cast<uint64_t>(payload), 8);
    } else {
        memmove(header, header + kPickleFrameHeaderSize, static_cast<size_t>(payload));
        p->out_len -= kPickleFrameHeaderSize;
    }
    p->frame_pos = -1;
    return 0;
}

int pk_opcode_boundary(PicklerObject *p) {
    if (!p->frames_on || p->frame_pos == -1) {
        return 0;
    }
    Tal_ssize_t payload = p->out_len - p->frame_pos - kPickleFrameHeaderSize;
    if (payload < kPickleFrameSizeTarget) {
        return 0;
    }
    pk_commit_frame(p);
    if (p->write_method != nullptr) {
        if (pk_flush_to_file(p) < 0 || pk_reset_output(p) < 0) {
            return -1;
        }
    }
    return 0;
}

int pk_flush_to_file(PicklerObject *p) {
    pk_commit_frame(p);
    TalObject *out = p->out_buf;
    p->out_buf = nullptr;
    if (out == nullptr) {
        out = TalBytes_FromStringAndSize(nullptr, 0);
        if (out == nullptr) {
            return -1;
        }
    } else if (_TalBytes_Resize(&out, p->out_len) < 0) {
        return -1;
    }
    TalObject *result = TalObject_CallOneArg(p->write_method, out);
    Tal_DECREF(out);
    if (result == nullptr) {
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

int pk_reset_output(PicklerObject *p) {
    Tal_XSETREF(p->out_buf, TalBytes_FromStringAndSize(nullptr, p->out_cap));
    if (p->out_buf == nullptr) {
        return -1;
    }
    p->out_len = 0;
    p->frame_pos = -1;
    return 0;
}

int pk_write_large(PicklerObject *p, const char *header, Tal_ssize_t header_len, const char *data,
                   Tal_ssize_t data_len, TalObject *payload) {
    bool large = data_len >= kPickleFrameSizeTarget;
    int frames_were_on = p->frames_on;
    if (large) {
        pk_commit_frame(p);
        p->frames_on = 0;
    }
    int rc = 0;
    if (pk_write_output(p, header, header_len) < 0) {
        rc = -1;
    } else if (large && p->write_method != nullptr) {
        if (pk_flush_to_file(p) < 0) {
            rc = -1;
        } else {
            TalObject *chunk =
                payload != nullptr ? Tal_NewRef(payload) : TalBytes_FromStringAndSize(data, data_len);
            TalObject *result = chunk != nullptr ? TalObject_CallOneArg(p->write_method, chunk) : nullptr;
            Tal_XDECREF(chunk);
            if (result == nullptr) {
                rc = -1;
            } else {
                Tal_DECREF(result);
                rc = pk_reset_output(p);
            }
        }
    } else if (pk_write_output(p, data, data_len) < 0) {
        rc = -1;
    }
    p->frames_on = frames_were_on;
    return rc;
}

TalObject *pk_take_output(PicklerObject *p) {
    pk_commit_frame(p);
    TalObject *out = p->out_buf;
    p->out_buf = nullptr;
    if (out == nullptr) {
        return TalBytes_FromStringAndSize(nullptr, 0);
    }
    if (_TalBytes_Resize(&out, p->out_len) < 0) {
        return nullptr;
    }
    return out;
}

/* ---- memo table ------------------------------------------------------ */

MemoTable *memo_table_new(void) {
    MemoTable *t = static_cast<MemoTable *>(TalMem_Malloc(sizeof(MemoTable)));
    if (t == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    t->entries = static_cast<MemoEntry *>(TalMem_Calloc(kMemoMinCapacity, sizeof(MemoEntry)));
    if (t->entries == nullptr) {
        TalMem_Free(t);
        TalErr_NoMemory();
        return nullptr;
    }
    t->mask = kMemoMinCapacity - 1;
    t->used = 0;
    t->capacity = kMemoMinCapacity;
    return t;
}

MemoEntry *memo_table_lookup(MemoTable *t, TalObject *key) {
    size_t hash = reinterpret_cast<size_t>(key) >> 3;
    size_t i = hash & t->mask;
    MemoEntry *entry = &t->entries[i];
    if (entry->key == nullptr || entry->key == key) {
        return entry;
    }
    for (size_t perturb = hash;; perturb >>= 5) {
        i = 5 * i + perturb + 1;
        entry = &t->entries[i & t->mask];
        if (entry->key == nullptr || entry->key == key) {
            return entry;
        }
    }
}

Tal_ssize_t *memo_table_get(MemoTable *t, TalObject *key) {
    MemoEntry *entry = memo_table_lookup(t, key);
    return entry->key == nullptr ? nullptr : &entry->value;
}

namespace {

int memo_table_resize(MemoTable *t, size_t desired) {
    size_t capacity = kMemoMinCapacity;
    while (capacity < desired) {
        if (capacity > kMemoMaxCapacity / 2) {
            TalErr_NoMemory();
            return -1;
        }
        capacity <<= 1;
    }
    MemoEntry *fresh = static_cast<MemoEntry *>(TalMem_Calloc(capacity, sizeof(MemoEntry)));
    if (fresh == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    MemoEntry *old = t->entries;
    size_t old_capacity = t->capacity;
    t->entries = fresh;
    t->capacity = capacity;
    t->mask = capacity - 1;
    for (size_t i = 0; i < old_capacity; i++) {
        if (old[i].key != nullptr) {
            *memo_table_lookup(t, old[i].key) = old[i];
        }
    }
    TalMem_Free(old);
    return 0;
}

}  // namespace

int memo_table_set(MemoTable *t, TalObject *key, Tal_ssize_t value) {
    MemoEntry *entry = memo_table_lookup(t, key);
    if (entry->key != nullptr) {
        entry->value = value;
        return 0;
    }
    entry->key = Tal_NewRef(key);
    entry->value = value;
    t->used++;
    if (t->used <= SIZE_MAX / 3 && t->used * 3 < t->capacity * 2) {
        return 0;
    }
    size_t desired = t->used <= 50000 ? 4 * t->used : 2 * t->used;
    if (desired > static_cast<size_t>(TAL_SSIZE_T_MAX)) {
        TalErr_NoMemory();
        return -1;
    }
    return memo_table_resize(t, desired);
}

MemoTable *memo_table_copy(MemoTable *src) {
    MemoTable *t = static_cast<MemoTable *>(TalMem_Malloc(sizeof(MemoTable)));
    if (t == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    t->entries = static_cast<MemoEntry *>(TalMem_Malloc(src->capacity * sizeof(MemoEntry)));
    if (t->entries == nullptr) {
        TalMem_Free(t);
        TalErr_NoMemory();
        return nullptr;
    }
    t->mask = src->mask;
    t->used = src->used;
    t->capacity = src->capacity;
    memcpy(t->entries, src->entries, src->capacity * sizeof(MemoEntry));
    for (size_t i = 0; i < t->capacity; i++) {
        Tal_XINCREF(t->entries[i].key);
    }
    return t;
}

void memo_table_clear(MemoTable *t) {
    size_t capacity = t->capacity;
    for (size_t i = 0; i < capacity; i++) {
        Tal_XDECREF(t->entries[i].key);
    }
    t->used = 0;
    memset(t->entries, 0, capacity * sizeof(MemoEntry));
}

void memo_table_free(MemoTable *t) {
    memo_table_clear(t);
    TalMem_Free(t->entries);
    TalMem_Free(t);
}

int pk_memoize_object(PickleState *st, PicklerObject *p, TalObject *obj) {
    if (p->fast) {
        return 0;
    }
    Tal_ssize_t index = static_cast<Tal_ssize_t>(p->memo_table->used);
    if (memo_table_set(p->memo_table, obj, index) < 0) {
        return -1;
    }
    char buf[32];
    Tal_ssize_t len;
    if (p->protocol >= 4) {
        buf[0] = static_cast<char>(OP_MEMO_APPEND);
        len = 1;
    } else if (!p->bin) {
        len = snprintf(buf, sizeof(buf), "%c%zd\n", OP_PUT, index);
    } else if (index < 256) {
        buf[0] = static_cast<char>(OP_PUT_U1);
        buf[1] = static_cast<char>(index);
        len = 2;
    } else if (static_cast<uint64_t>(index) <= 0xFFFFFFFFu) {
        buf[0] = static_cast<char>(OP_LONG_BINPUT);
        pk_store_le(buf + 1, static_cast<uint64_t>(index), 4);
        len = 5;
    } else {
        TalErr_SetString(st->PicklingError, "memo id too large for LONG_BINPUT");
        return -1;
    }
    return pk_write_output(p, buf, len) < 0 ? -1 : 0;
}

int pk_emit_memo_fetch(PickleState *st, PicklerObject *p, TalObject *obj) {
    Tal_ssize_t *found = memo_table_get(p->memo_table, obj);
    if (found == nullptr) {
        _TalErr_SetKeyError(obj);
        return -1;
    }
    Tal_ssize_t index = *found;
    char buf[32];
    Tal_ssize_t len;
    if (!p->bin) {
        len = snprintf(buf, sizeof(buf), "%c%zd\n", OP_GET_TEXT, index);
    } else if (index < 256) {
        buf[0] = static_cast<char>(OP_GET_U1);
        buf[1] = static_cast<char>(index);
        len = 2;
    } else if (static_cast<uint64_t>(index) <= 0xFFFFFFFFu) {
        buf[0] = static_cast<char>(OP_LONG_BINGET);
        pk_store_le(buf + 1, static_cast<uint64_t>(index), 4);
        len = 5;
    } else {
        TalErr_SetString(st->PicklingError, "memo id too large for LONG_BINGET");
        return -1;
    }
    return pk_write_output(p, buf, len) < 0 ? -1 : 0;
}
