/* sqlite3.Blob: file-like and byte-indexed access to one stored BLOB
   through the library's incremental blob I/O. Made only by
   Connection.blobopen; the connection keeps a weak reference to each blob
   and closes their handles before the database closes. The blob's length
   is always asked from the library, and reads, writes and closes run with
   the runtime lock released. */
#include "sqlite_internal.h"

#include <climits>
#include <cstring>
#include <vector>

namespace {

BlobObject *as_blob(TalObject *op) { return reinterpret_cast<BlobObject *>(op); }

void close_handle(BlobObject *self) {
    if (self->handle != nullptr) {
        sqlite3_blob *handle = self->handle;
        self->handle = nullptr;
        Tal_BEGIN_ALLOW_THREADS
        sqlite3_blob_close(handle);
        Tal_END_ALLOW_THREADS
    }
}

int check_blob(BlobObject *self) {
    if (!sqlite_check_connection(self->connection) || !sqlite_check_thread(self->connection)) {
        return 0;
    }
    if (self->handle == nullptr) {
        TalErr_SetString(self->connection->state->ProgrammingError, "Cannot operate on a closed blob.");
        return 0;
    }
    return 1;
}

int blob_length(BlobObject *self) { return sqlite3_blob_bytes(self->handle); }

int read_at(BlobObject *self, char *buf, int length, int offset) {
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_read(self->handle, buf, length, offset);
    Tal_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->connection->state, self->connection->db);
        return -1;
    }
    return 0;
}

int write_at(BlobObject *self, const void *buf, Tal_ssize_t length, int offset) {
    if (length > blob_length(self) - offset) {
        TalErr_SetString(TalExc_ValueError, "data longer than blob length");
        return -1;
    }
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_write(self->handle, buf, (int)length, offset);
    Tal_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        sqlite_set_database_error(self->connection->state, self->connection->db);
        return -1;
    }
    return 0;
}

TalObject *read_bytes(BlobObject *self, int length, int offset) {
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, length);
    if (bytes == nullptr) {
        return nullptr;
    }
    if (length > 0 && read_at(self, TalBytes_AS_STRING(bytes), length, offset) < 0) {
        Tal_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

/* A bounded index into the blob, or -1 with IndexError. */
Tal_ssize_t blob_index(BlobObject *self, TalObject *key) {
    Tal_ssize_t index = TalNumber_AsSsize_t(key, TalExc_IndexError);
    if (index == -1 && TalErr_Occurred()) {
        return -1;
    }
    int length = blob_length(self);
    if (index < 0) {
        index += length;
    }
    if (index < 0 || index >= length) {
        TalErr_SetString(TalExc_IndexError, "Blob index out of range");
        return -1;
    }
    return index;
}

struct SliceRange {
    Tal_ssize_t start, stop, step, count;
    /* The span from the lowest to the highest selected position. */
    Tal_ssize_t low() const { return step > 0 ? start : start + (count - 1) * step; }
    Tal_ssize_t span() const { return (count - 1) * (step > 0 ? step : -step) + 1; }
};

int unpack_slice(BlobObject *self, TalObject *key, SliceRange *range) {
    if (TalSlice_Unpack(key, &range->start, &range->stop, &range->step) < 0) {
        return -1;
    }
    range->count = TalSlice_AdjustIndices(blob_length(self), &range->start, &range->stop, range->step);
    return 0;
}

TalObject *subscript_slice(BlobObject *self, TalObject *key) {
    SliceRange range;
    if (unpack_slice(self, key, &range) < 0) {
        return nullptr;
    }
    if (range.count <= 0) {
        return TalBytes_FromStringAndSize("", 0);
    }
    if (range.step == 1) {
        return read_bytes(self, (int)range.count, (int)range.start);
    }
    std::vector<char> span((size_t)range.span());
    Tal_ssize_t low = range.low();
    if (read_at(self, span.data(), (int)span.size(), (int)low) < 0) {
        return nullptr;
    }
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, range.count);
    if (bytes == nullptr) {
        return nullptr;
    }
    char *out = TalBytes_AS_STRING(bytes);
    for (Tal_ssize_t i = 0, pos = range.start; i < range.count; i++, pos += range.step) {
        out[i] = span[(size_t)(pos - low)];
    }
    return bytes;
}

TalObject *blob_subscript(TalObject *op, TalObject *key) {
    BlobObject *self = as_blob(op);
    if (!check_blob(self)) {
        return nullptr;
    }
    if (TalIndex_Check(key)) {
        Tal_ssize_t index = blob_index(self, key);
        if (index < 0) {
            return nullptr;
        }
        unsigned char byte;
        if (read_at(self, reinterpret_cast<char *>(&byte), 1, (int)index) < 0) {
            return nullptr;
        }
        return TalLong_FromLong(byte);
    }
    if (TalSlice_Check(key)) {
        return subscript_slice(self, key);
    }
    TalErr_SetString(TalExc_TypeError, "Blob indices must be integers");
    return nullptr;
}

int assign_index(BlobObject *self, TalObject *key, TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Blob doesn't support item deletion");
        return -1;
    }
    if (!TalLong_Check(value)) {
        TalErr_Format(TalExc_TypeError, "'%s' object cannot be interpreted as an integer",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    Tal_ssize_t index = blob_index(self, key);
    if (index < 0) {
        return -1;
    }
    long byte = TalLong_AsLong(value);
    if (byte == -1 && TalErr_Occurred()) {
        TalErr_Clear();
    }
    if (byte < 0 || byte > 255) {
        TalErr_SetString(TalExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    unsigned char data = (unsigned char)byte;
    return write_at(self, &data, 1, (int)index);
}

int assign_slice(BlobObject *self, TalObject *key, TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Blob doesn't support slice deletion");
        return -1;
    }
    SliceRange range;
    if (unpack_slice(self, key, &range) < 0) {
        return -1;
    }
    if (range.count <= 0) {
        return 0;
    }
    Tal_buffer view;
    if (TalObject_GetBuffer(value, &view, TalBUF_SIMPLE) < 0) {
        return -1;
    }
    int rc = -1;
    if (view.len != range.count) {
        TalErr_SetString(TalExc_IndexError, "Blob slice assignment is wrong size");
    } else if (range.step == 1) {
        rc = write_at(self, view.buf, view.len, (int)range.start);
    } else {
        std::vector<char> span((size_t)range.span());
        Tal_ssize_t low = range.low();
        if (read_at(self, span.data(), (int)span.size(), (int)low) == 0) {
            const char *in = static_cast<const char *>(view.buf);
            for (Tal_ssize_t i = 0, pos = range.start; i < range.count; i++, pos += range.step) {
                span[(size_t)(pos - low)] = in[i];
            }
            rc = write_at(self, span.data(), (Tal_ssize_t)span.size(), (int)low);
        }
    }
    TalBuffer_Release(&view);
    return rc;
}

int blob_ass_subscript(TalObject *op, TalObject *key, TalObject *value) {
    BlobObject *self = as_blob(op);
    if (!check_blob(self)) {
        return -1;
    }
    if (TalIndex_Check(key)) {
        return assign_index(self, key, value);
    }
    if (TalSlice_Check(key)) {
        return assign_slice(self, key, value);
    }
    TalErr_SetString(TalExc_TypeError, "Blob indices must be integers");
    return -1;
}

Tal_ssize_t blob_len(TalObject *op) {
    BlobObject *self = as_blob(op);
    if (!check_blob(self)) {
        return -1;
    }
    return blob_length(self);
}

int blob_clear(TalObject *op) {
    Tal_CLEAR(as_blob(op)->connection);
    return 0;
}

int blob_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(as_blob(op)->connection);
    return 0;
}

void blob_dealloc(TalObject *op) {
    BlobObject *self = as_blob(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    close_handle(self);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    (void)blob_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

}  // namespace

/*[parser declaration]
module _sqlite3
class _sqlite3.Blob "BlobObject *" ""
[end of parser declaration]*/

#include "clinic/blob.cpp.h"

/*[parser declaration]
_sqlite3.Blob.close as blob_close
Close the blob.
[end of parser declaration]*/
static TalObject *blob_close_impl(BlobObject *self) {
    if (!sqlite_check_connection(self->connection) || !sqlite_check_thread(self->connection)) {
        return nullptr;
    }
    close_handle(self);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Blob.read as blob_read
    length: int = -1
    /
Read data at the current offset position.

If the end of the blob is reached, the data up to end of file will be returned.
When length is not specified, or is negative, Blob.read() will read until the
end of the blob.
[end of parser declaration]*/
static TalObject *blob_read_impl(BlobObject *self, int length) {
    if (!check_blob(self)) {
        return nullptr;
    }
    int remaining = blob_length(self) - self->offset;
    if (length < 0 || length > remaining) {
        length = remaining;
    }
    TalObject *bytes = read_bytes(self, length, self->offset);
    if (bytes != nullptr) {
        self->offset += length;
    }
    return bytes;
}

/*[parser declaration]
_sqlite3.Blob.write as blob_write
    data: Tal_buffer
    /
Write data at the current offset.

This function cannot change the blob length.  Writing beyond the end of the
blob will result in an exception being raised.
[end of parser declaration]*/
static TalObject *blob_write_impl(BlobObject *self, Tal_buffer *data) {
    if (!check_blob(self) || write_at(self, data->buf, data->len, self->offset) < 0) {
        return nullptr;
    }
    self->offset += (int32_t)data->len;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_sqlite3.Blob.seek as blob_seek
    offset: int
    origin: int = 0
    /
Set the current access position to offset.

The origin argument defaults to os.SEEK_SET (absolute blob positioning).
Other values for origin are os.SEEK_CUR (seek relative to the current position)
and os.SEEK_END (seek relative to the blob's end).
[end of parser declaration]*/
static TalObject *blob_seek_impl(BlobObject *self, int offset, int origin) {
    if (!check_blob(self)) {
        return nullptr;
    }
    int length = blob_length(self);
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        if (offset > INT_MAX - self->offset) {
            goto overflow;
        }
        offset += self->offset;
        break;
    case SEEK_END:
        if (offset > INT_MAX - length) {
            goto overflow;
        }
        offset += length;
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "'origin' should be os.SEEK_SET, os.SEEK_CUR, or os.SEEK_END");
        return nullptr;
    }
    if (offset < 0 || offset > length) {
        TalErr_SetString(TalExc_ValueError, "offset out of blob range");
        return nullptr;
    }
    self->offset = offset;
    Tal_RETURN_NONE;
overflow:
    TalErr_SetString(TalExc_OverflowError, "seek offset results in overflow");
    return nullptr;
}

/*[parser declaration]
_sqlite3.Blob.tell as blob_tell
Return the current access position for the blob.
[end of parser declaration]*/
static TalObject *blob_tell_impl(BlobObject *self) {
    if (!check_blob(self)) {
        return nullptr;
    }
    return TalLong_FromLong(self->offset);
}

/*[parser declaration]
_sqlite3.Blob.__enter__ as blob_enter
Blob context manager enter.
[end of parser declaration]*/
static TalObject *blob_enter_impl(BlobObject *self) {
    if (!check_blob(self)) {
        return nullptr;
    }
    return Tal_NewRef(reinterpret_cast<TalObject *>(self));
}

/*[parser declaration]
_sqlite3.Blob.__exit__ as blob_exit
    type: object
    val: object
    tb: object
    /
Blob context manager exit.
[end of parser declaration]*/
static TalObject *blob_exit_impl(BlobObject *self, TalObject *, TalObject *, TalObject *) {
    if (!check_blob(self)) {
        return nullptr;
    }
    close_handle(self);
    return Tal_NewRef(Tal_False);
}

// clang-format off
static TalMethodDef blob_methods[] = {
    BLOB_CLOSE_METHODDEF
    BLOB_ENTER_METHODDEF
    BLOB_EXIT_METHODDEF
    BLOB_READ_METHODDEF
    BLOB_SEEK_METHODDEF
    BLOB_TELL_METHODDEF
    BLOB_WRITE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef blob_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(BlobObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalType_Slot blob_slots[] = {
    {Tal_tp_dealloc, (void *)blob_dealloc},
    {Tal_tp_traverse, (void *)blob_traverse},
    {Tal_tp_clear, (void *)blob_clear},
    {Tal_tp_methods, blob_methods},
    {Tal_tp_members, blob_members},
    {Tal_mp_length, (void *)blob_len},
    {Tal_mp_subscript, (void *)blob_subscript},
    {Tal_mp_ass_subscript, (void *)blob_ass_subscript},
    {0, nullptr},
};

static TalType_Spec blob_spec = {
    "sqlite3.Blob",
    sizeof(BlobObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE,
    blob_slots,
};

int sqlite_blob_setup_types(TalObject *module, SqliteState *state) {
    state->BlobType = (TalTypeObject *)TalType_FromModuleAndSpec(module, &blob_spec, nullptr);
    return state->BlobType == nullptr ? -1 : 0;
}

void sqlite_close_blob_handles(ConnectionObject *connection) {
    if (connection->blobs == nullptr) {
        return;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(connection->blobs); i++) {
        TalObject *blob = nullptr;
        if (TalWeakref_GetRef(TalList_GET_ITEM(connection->blobs, i), &blob) <= 0) {
            TalErr_Clear();
            continue;
        }
        close_handle(as_blob(blob));
        Tal_DECREF(blob);
    }
}
