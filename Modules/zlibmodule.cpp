// The zlib module: zlib, gzip and raw deflate streams over the installed
// zlib library. One-shot compress/decompress, the CRC-32 and Adler-32
// checksums, the streaming types Compress and Decompress (made only by
// compressobj, decompressobj and copy) and the one-stream decompressor
// _ZlibDecompressor. Built by Modules/cmake/zlib.cmake; argument parsers
// in clinic/zlibmodule.cpp.h (talvo_clinic).
//
// Output of unknown size goes through the blocks output buffer
// (include/blocks_output_buffer.h), except _ZlibDecompressor, which grows
// one bytes object by doubling. Every library call runs with the runtime
// lock released; each stream object holds its own lock meanwhile. The
// library allocates through the runtime's raw allocator.
#include "Tal.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "blocks_output_buffer.h"
#include "kept_input.h"
#include "module_types.h"
#include "stream_lock.h"
#include "zlib_checksum.h"

namespace {

/* Z_BLOCK, Z_TREES and automatic header detection (wbits 32 + n) need
   zlib 1.2.4; everything else used here is older. */
static_assert(ZLIB_VERNUM >= 0x1240, "zlib 1.2.4 or later is required");

constexpr int kDefMemLevel = 8;
constexpr Tal_ssize_t kDefBufSize = 16384;
constexpr uint64_t kMaxPass = 0xFFFFFFFFu;

struct ZlibState {
    TalTypeObject *compress_type;
    TalTypeObject *decompress_type;
    TalTypeObject *zlib_decompressor_type;
    TalObject *error;
};

/* zlib.Compress and zlib.Decompress. */
struct StreamObject {
    TalObject_HEAD
    z_stream zst;
    TalObject *unused_data;
    TalObject *unconsumed_tail;
    char eof;
    char stream_live;
    TalObject *zdict;
    TalThread_type_lock lock;
};

/* zlib._ZlibDecompressor. */
struct OneStreamObject {
    TalObject_HEAD
    z_stream zst;
    TalObject *zdict;
    TalThread_type_lock lock;
    TalObject *unused_data;
    keptinput::Kept kept;
    Tal_ssize_t unconsumed_count;
    char stream_live;
    char eof;
    char needs_input;
};

ZlibState *zlib_state_of(TalObject *module) { return (ZlibState *)TalModule_GetState(module); }
ZlibState *zlib_state_of_type(TalTypeObject *type) { return (ZlibState *)TalType_GetModuleState(type); }

/* ---- library settings and errors ----------------------------------- */

voidpf zlib_raw_alloc(voidpf, uInt items, uInt size) {
    if (size != 0 && (uint64_t)items > (uint64_t)INT64_MAX / size) return nullptr;
    return TalMem_RawMalloc((size_t)items * (size_t)size);
}

void zlib_raw_free(voidpf, voidpf address) { TalMem_RawFree(address); }

void zlib_set_hooks(z_stream &zst) {
    zst.zalloc = zlib_raw_alloc;
    zst.zfree = zlib_raw_free;
    zst.opaque = Z_NULL;
}

/* Texts for codes the library left no message for. */
const char *zlib_fallback_text(int code) {
    switch (code) {
    case Z_BUF_ERROR:
        return "incomplete or truncated stream";
    case Z_STREAM_ERROR:
        return "inconsistent stream state";
    case Z_DATA_ERROR:
        return "invalid input data";
    default:
        return nullptr;
    }
}

void zlib_error(ZlibState *state, const z_stream &zst, int code, const char *context) {
    const char *text;
    if (code == Z_VERSION_ERROR) {
        text = "library version mismatch";
    } else {
        text = zst.msg != Z_NULL ? zst.msg : zlib_fallback_text(code);
    }
    if (text == nullptr) {
        TalErr_Format(state->error, "Error %d %s", code, context);
    } else {
        TalErr_Format(state->error, "Error %d %s: %.200s", code, context, text);
    }
}

int zlib_deflate(z_stream &zst, int flush) {
    int err;
    Tal_BEGIN_ALLOW_THREADS
    err = deflate(&zst, flush);
    Tal_END_ALLOW_THREADS
    return err;
}

int zlib_inflate(z_stream &zst, int flush) {
    int err;
    Tal_BEGIN_ALLOW_THREADS
    err = inflate(&zst, flush);
    Tal_END_ALLOW_THREADS
    return err;
}

/* Input fed in passes that fit the library's 32-bit counts. */
struct Passes {
    Tal_ssize_t left;
    uInt take(z_stream &zst) {
        uInt piece = (uint64_t)left > kMaxPass ? (uInt)kMaxPass : (uInt)left;
        zst.avail_in = piece;
        left -= piece;
        return piece;
    }
};

/* Makes room when the library's output space is used up: the rest of a
   sized first block, else a new block. */
int zlib_grow(blocks::Buffer &buf, blocks::Window &window, z_stream &zst) {
    if (blocks::slide_window(window, &zst.next_out, &zst.avail_out)) return 0;
    return blocks::add_block(buf, &zst.next_out, &zst.avail_out) < 0 ? -1 : 0;
}

int zlib_set_dictionary(ZlibState *state, z_stream &zst, TalObject *zdict) {
    Tal_buffer view;
    if (TalObject_GetBuffer(zdict, &view, TalBUF_SIMPLE) < 0) return -1;
    if ((uint64_t)view.len > kMaxPass) {
        TalBuffer_Release(&view);
        TalErr_SetString(TalExc_OverflowError, "zdict length does not fit in an unsigned int");
        return -1;
    }
    int err = inflateSetDictionary(&zst, (const Bytef *)view.buf, (uInt)view.len);
    TalBuffer_Release(&view);
    if (err != Z_OK) {
        zlib_error(state, zst, err, "while setting zdict");
        return -1;
    }
    return 0;
}

}  // namespace

/*[parser declaration]
module zlib
class zlib.Compress "StreamObject *" ""
class zlib.Decompress "StreamObject *" ""
class zlib._ZlibDecompressor "OneStreamObject *" ""
[end of parser declaration]*/

#include "clinic/zlibmodule.cpp.h"

/* ---- one-shot functions -------------------------------------------- */

/*[parser declaration]
zlib.compress
    data: Tal_buffer
    /
    level: int(c_default="Z_DEFAULT_COMPRESSION") = Z_DEFAULT_COMPRESSION
    wbits: int(c_default="MAX_WBITS") = MAX_WBITS
Returns a bytes object containing compressed data.

  level
    Compression level, in 0-9 or -1.
  wbits
    The window buffer size and container format.
[end of parser declaration]*/
static TalObject *zlib_compress_impl(TalObject *module, Tal_buffer *data, int level, int wbits) {
    ZlibState *state = zlib_state_of(module);
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    z_stream zst{};
    if (blocks::begin_capped(buf, -1, &zst.next_out, &zst.avail_out) < 0) return nullptr;
    zlib_set_hooks(zst);
    zst.next_in = (Bytef *)data->buf;
    int err = deflateInit2(&zst, level, Z_DEFLATED, wbits, kDefMemLevel, Z_DEFAULT_STRATEGY);
    if (err == Z_MEM_ERROR) {
        TalErr_SetString(TalExc_MemoryError, "Out of memory while compressing data");
        return nullptr;
    }
    if (err == Z_STREAM_ERROR) {
        TalErr_SetString(state->error, "Bad compression level");
        return nullptr;
    }
    if (err != Z_OK) {
        deflateEnd(&zst);
        zlib_error(state, zst, err, "while compressing data");
        return nullptr;
    }
    Passes passes{data->len};
    int flush;
    do {
        passes.take(zst);
        flush = passes.left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            if (zst.avail_out == 0 && blocks::add_block(buf, &zst.next_out, &zst.avail_out) < 0) {
                deflateEnd(&zst);
                return nullptr;
            }
            err = zlib_deflate(zst, flush);
            if (err == Z_STREAM_ERROR) {
                deflateEnd(&zst);
                zlib_error(state, zst, err, "while compressing data");
                return nullptr;
            }
        } while (zst.avail_out == 0);
    } while (flush != Z_FINISH);
    err = deflateEnd(&zst);
    if (err != Z_OK) {
        zlib_error(state, zst, err, "while finishing compression");
        return nullptr;
    }
    return blocks::join_blocks(buf, zst.avail_out);
}

/*[parser declaration]
zlib.decompress
    data: Tal_buffer
    /
    wbits: int(c_default="MAX_WBITS") = MAX_WBITS
    bufsize: Tal_ssize_t(c_default="kDefBufSize") = DEF_BUF_SIZE
Returns a bytes object containing the uncompressed data.

  wbits
    The window buffer size and container format.
  bufsize
    The initial output buffer size.
[end of parser declaration]*/
static TalObject *zlib_decompress_impl(TalObject *module, Tal_buffer *data, int wbits, Tal_ssize_t bufsize) {
    ZlibState *state = zlib_state_of(module);
    if (bufsize < 0) {
        TalErr_SetString(TalExc_ValueError, "bufsize must be non-negative");
        return nullptr;
    }
    if (bufsize == 0) bufsize = 1;
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    blocks::Window window;
    z_stream zst{};
    if (blocks::begin_sized(buf, window, bufsize, &zst.next_out, &zst.avail_out) < 0) return nullptr;
    zlib_set_hooks(zst);
    zst.next_in = (Bytef *)data->buf;
    zst.avail_in = 0;
    int err = inflateInit2(&zst, wbits);
    if (err == Z_MEM_ERROR) {
        TalErr_SetString(TalExc_MemoryError, "Out of memory while decompressing data");
        return nullptr;
    }
    if (err != Z_OK) {
        inflateEnd(&zst);
        zlib_error(state, zst, err, "while preparing to decompress data");
        return nullptr;
    }
    Passes passes{data->len};
    do {
        passes.take(zst);
        int flush = passes.left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            if (zst.avail_out == 0 && zlib_grow(buf, window, zst) < 0) {
                inflateEnd(&zst);
                return nullptr;
            }
            err = zlib_inflate(zst, flush);
            if (err == Z_MEM_ERROR) {
                inflateEnd(&zst);
                TalErr_SetString(TalExc_MemoryError, "Out of memory while decompressing data");
                return nullptr;
            }
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) {
                inflateEnd(&zst);
                zlib_error(state, zst, err, "while decompressing data");
                return nullptr;
            }
        } while (zst.avail_out == 0);
    } while (err != Z_STREAM_END && passes.left > 0);
    if (err != Z_STREAM_END) {
        inflateEnd(&zst);
        zlib_error(state, zst, err, "while decompressing data");
        return nullptr;
    }
    err = inflateEnd(&zst);
    if (err != Z_OK) {
        zlib_error(state, zst, err, "while finishing decompression");
        return nullptr;
    }
    return blocks::join_blocks(buf, (int64_t)zst.avail_out + window.left);
}

/*[parser declaration]
zlib.adler32
    data: Tal_buffer
    value: unsigned_int(bitwise=True) = 1
    /
Compute an Adler-32 checksum of data.

  value
    Starting value of the checksum.

The returned checksum is an integer.
[end of parser declaration]*/
static TalObject *zlib_adler32_impl(TalObject *, Tal_buffer *data, unsigned int value) {
    return zchecksum::adler32_of(data, value);
}

/*[parser declaration]
zlib.crc32
    data: Tal_buffer
    value: unsigned_int(bitwise=True) = 0
    /
Compute a CRC-32 checksum of data.

  value
    Starting value of the checksum.

The returned checksum is an integer.
[end of parser declaration]*/
static TalObject *zlib_crc32_impl(TalObject *, Tal_buffer *data, unsigned int value) {
    return zchecksum::crc32_of(data, value);
}

/* ---- streaming objects --------------------------------------------- */

namespace {

StreamObject *stream_object_new(TalTypeObject *type) {
    StreamObject *self = (StreamObject *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->eof = 0;
    self->stream_live = 0;
    self->zdict = nullptr;
    self->unused_data = Tal_GetConstant(Tal_CONSTANT_EMPTY_BYTES);
    self->unconsumed_tail = Tal_GetConstant(Tal_CONSTANT_EMPTY_BYTES);
    if (self->unused_data == nullptr || self->unconsumed_tail == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->lock = streamlock::allocate();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    zlib_set_hooks(self->zst);
    return self;
}

void stream_object_dealloc(StreamObject *self, int (*end)(z_streamp)) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    if (self->stream_live) end(&self->zst);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    Tal_XDECREF(self->unused_data);
    Tal_XDECREF(self->unconsumed_tail);
    Tal_XDECREF(self->zdict);
    type->tp_free(self);
    Tal_DECREF(type);
}

void compress_dealloc(TalObject *self) { stream_object_dealloc((StreamObject *)self, deflateEnd); }
void decompress_dealloc(TalObject *self) { stream_object_dealloc((StreamObject *)self, inflateEnd); }

int stream_object_traverse(TalObject *op, visitproc visit, void *arg) {
    StreamObject *self = (StreamObject *)op;
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(self->zdict);
    return 0;
}

/* Stores the input the stream did not consume: after the end of the
   stream it goes to unused_data, otherwise (an output limit stopped the
   call) to unconsumed_tail. */
int keep_unconsumed_input(StreamObject *self, const Tal_buffer *input, int err) {
    const char *end = (const char *)input->buf + input->len;
    Tal_ssize_t left_size = end - (const char *)self->zst.next_in;
    const char *left = (const char *)self->zst.next_in;
    if (err == Z_STREAM_END && left_size > 0) {
        Tal_ssize_t old_size = TalBytes_GET_SIZE(self->unused_data);
        if (old_size > TAL_SSIZE_T_MAX - left_size) {
            TalErr_NoMemory();
            return -1;
        }
        TalObject *joined = TalBytes_FromStringAndSize(nullptr, old_size + left_size);
        if (joined == nullptr) return -1;
        std::memcpy(TalBytes_AS_STRING(joined), TalBytes_AS_STRING(self->unused_data), (size_t)old_size);
        std::memcpy(TalBytes_AS_STRING(joined) + old_size, left, (size_t)left_size);
        Tal_SETREF(self->unused_data, joined);
        left_size = 0;
    }
    if (left_size > 0 || TalBytes_GET_SIZE(self->unconsumed_tail) > 0) {
        TalObject *tail = TalBytes_FromStringAndSize(left, left_size);
        if (tail == nullptr) return -1;
        Tal_SETREF(self->unconsumed_tail, tail);
    }
    return 0;
}

}  // namespace

/*[parser declaration]
zlib.compressobj
    level: int(c_default="Z_DEFAULT_COMPRESSION") = Z_DEFAULT_COMPRESSION
    method: int(c_default="Z_DEFLATED") = DEFLATED
    wbits: int(c_default="MAX_WBITS") = MAX_WBITS
    memLevel: int(c_default="kDefMemLevel") = DEF_MEM_LEVEL
    strategy: int(c_default="Z_DEFAULT_STRATEGY") = Z_DEFAULT_STRATEGY
    zdict: Tal_buffer(c_default="{}", doc_default="None") = NULL
Return a compressor object.

  level
    The compression level (an integer in the range 0-9 or -1).
  method
    The compression algorithm.  If given, this must be DEFLATED.
  wbits
    The window buffer size and container format.
  memLevel
    Controls the amount of memory used for internal compression state.
  strategy
    Used to tune the compression algorithm.
  zdict
    The predefined compression dictionary.
[end of parser declaration]*/
static TalObject *zlib_compressobj_impl(TalObject *module, int level, int method, int wbits, int memLevel,
                                        int strategy, Tal_buffer *zdict) {
    ZlibState *state = zlib_state_of(module);
    if (zdict->buf != nullptr && (uint64_t)zdict->len > kMaxPass) {
        TalErr_SetString(TalExc_OverflowError, "zdict length does not fit in an unsigned int");
        return nullptr;
    }
    StreamObject *self = stream_object_new(state->compress_type);
    if (self == nullptr) return nullptr;
    int err = deflateInit2(&self->zst, level, method, wbits, memLevel, strategy);
    switch (err) {
    case Z_OK:
        self->stream_live = 1;
        if (zdict->buf == nullptr) return (TalObject *)self;
        err = deflateSetDictionary(&self->zst, (const Bytef *)zdict->buf, (uInt)zdict->len);
        if (err == Z_OK) return (TalObject *)self;
        TalErr_SetString(TalExc_ValueError,
                         err == Z_STREAM_ERROR ? "Invalid dictionary" : "deflateSetDictionary()");
        break;
    case Z_MEM_ERROR:
        TalErr_SetString(TalExc_MemoryError, "Can't allocate memory for compression object");
        break;
    case Z_STREAM_ERROR:
        TalErr_SetString(TalExc_ValueError, "Invalid initialization option");
        break;
    default:
        zlib_error(state, self->zst, err, "while creating compression object");
        break;
    }
    Tal_DECREF(self);
    return nullptr;
}

/*[parser declaration]
zlib.decompressobj
    wbits: int(c_default="MAX_WBITS") = MAX_WBITS
    zdict: object(c_default="NULL") = b''
Return a decompressor object.

  wbits
    The window buffer size and container format.
  zdict
    The predefined compression dictionary.  This must be the same
    dictionary as used by the compressor that produced the input data.
[end of parser declaration]*/
static TalObject *zlib_decompressobj_impl(TalObject *module, int wbits, TalObject *zdict) {
    ZlibState *state = zlib_state_of(module);
    if (zdict != nullptr && !TalObject_CheckBuffer(zdict)) {
        TalErr_SetString(TalExc_TypeError, "zdict argument must support the buffer protocol");
        return nullptr;
    }
    StreamObject *self = stream_object_new(state->decompress_type);
    if (self == nullptr) return nullptr;
    self->zdict = Tal_XNewRef(zdict);
    int err = inflateInit2(&self->zst, wbits);
    switch (err) {
    case Z_OK:
        self->stream_live = 1;
        /* A raw stream carries no dictionary request: set it now. */
        if (zdict != nullptr && wbits < 0 && zlib_set_dictionary(state, self->zst, zdict) < 0) break;
        return (TalObject *)self;
    case Z_STREAM_ERROR:
        TalErr_SetString(TalExc_ValueError, "Invalid initialization option");
        break;
    case Z_MEM_ERROR:
        TalErr_SetString(TalExc_MemoryError, "Can't allocate memory for decompression object");
        break;
    default:
        zlib_error(state, self->zst, err, "while creating decompression object");
        break;
    }
    Tal_DECREF(self);
    return nullptr;
}

/*[parser declaration]
zlib.Compress.compress
    cls: defining_class
    data: Tal_buffer
    /
Returns a bytes object containing compressed data.

After calling this function, some of the input data may still
be stored in internal buffers for later processing.
Call the flush() method to clear these buffers.
[end of parser declaration]*/
static TalObject *zlib_Compress_compress_impl(StreamObject *self, TalTypeObject *cls, Tal_buffer *data) {
    ZlibState *state = zlib_state_of_type(cls);
    streamlock::Hold hold(self->lock);
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    z_stream &zst = self->zst;
    if (blocks::begin_capped(buf, -1, &zst.next_out, &zst.avail_out) < 0) return nullptr;
    zst.next_in = (Bytef *)data->buf;
    Passes passes{data->len};
    do {
        passes.take(zst);
        do {
            if (zst.avail_out == 0 && blocks::add_block(buf, &zst.next_out, &zst.avail_out) < 0) return nullptr;
            int err = zlib_deflate(zst, Z_NO_FLUSH);
            if (err == Z_STREAM_ERROR) {
                zlib_error(state, zst, err, "while compressing data");
                return nullptr;
            }
        } while (zst.avail_out == 0);
    } while (passes.left > 0);
    return blocks::join_blocks(buf, zst.avail_out);
}

/*[parser declaration]
zlib.Compress.flush
    cls: defining_class
    mode: int(c_default="Z_FINISH") = zlib.Z_FINISH
    /
Return a bytes object containing any remaining compressed data.
[end of parser declaration]*/
static TalObject *zlib_Compress_flush_impl(StreamObject *self, TalTypeObject *cls, int mode) {
    ZlibState *state = zlib_state_of_type(cls);
    if (mode == Z_NO_FLUSH) return TalBytes_FromStringAndSize(nullptr, 0);
    streamlock::Hold hold(self->lock);
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    z_stream &zst = self->zst;
    zst.avail_in = 0;
    if (blocks::begin_capped(buf, -1, &zst.next_out, &zst.avail_out) < 0) return nullptr;
    int err;
    do {
        if (zst.avail_out == 0 && blocks::add_block(buf, &zst.next_out, &zst.avail_out) < 0) return nullptr;
        err = zlib_deflate(zst, mode);
        if (err == Z_STREAM_ERROR) {
            zlib_error(state, zst, err, "while flushing");
            return nullptr;
        }
    } while (zst.avail_out == 0);
    if (mode == Z_FINISH && err == Z_STREAM_END) {
        err = deflateEnd(&zst);
        if (err != Z_OK) {
            zlib_error(state, zst, err, "while finishing compression");
            return nullptr;
        }
        self->stream_live = 0;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(state, zst, err, "while flushing");
        return nullptr;
    }
    return blocks::join_blocks(buf, zst.avail_out);
}

namespace {

/* Shared by copy, __copy__ and __deepcopy__ of both types. */
TalObject *stream_object_copy(StreamObject *self, TalTypeObject *cls, bool compressing) {
    ZlibState *state = zlib_state_of_type(cls);
    StreamObject *copy = stream_object_new(compressing ? state->compress_type : state->decompress_type);
    if (copy == nullptr) return nullptr;
    int err;
    {
        streamlock::Hold hold(self->lock);
        err = compressing ? deflateCopy(&copy->zst, &self->zst) : inflateCopy(&copy->zst, &self->zst);
        if (err == Z_OK) {
            Tal_SETREF(copy->unused_data, Tal_NewRef(self->unused_data));
            Tal_SETREF(copy->unconsumed_tail, Tal_NewRef(self->unconsumed_tail));
            copy->zdict = Tal_XNewRef(self->zdict);
            copy->eof = self->eof;
            copy->stream_live = 1;
            return (TalObject *)copy;
        }
    }
    if (err == Z_STREAM_ERROR) {
        TalErr_SetString(TalExc_ValueError, "Inconsistent stream state");
    } else if (err == Z_MEM_ERROR) {
        TalErr_SetString(TalExc_MemoryError, compressing ? "Can't allocate memory for compression object"
                                                         : "Can't allocate memory for decompression object");
    } else {
        zlib_error(state, self->zst, err,
                   compressing ? "while copying compression object" : "while copying decompression object");
    }
    Tal_DECREF(copy);
    return nullptr;
}

}  // namespace

/*[parser declaration]
zlib.Compress.copy
    cls: defining_class
Return a copy of the compression object.
[end of parser declaration]*/
static TalObject *zlib_Compress_copy_impl(StreamObject *self, TalTypeObject *cls) {
    return stream_object_copy(self, cls, true);
}

/*[parser declaration]
zlib.Compress.__copy__
    cls: defining_class
[end of parser declaration]*/
static TalObject *zlib_Compress___copy___impl(StreamObject *self, TalTypeObject *cls) {
    return stream_object_copy(self, cls, true);
}

/*[parser declaration]
zlib.Compress.__deepcopy__
    cls: defining_class
    memo: object
    /
[end of parser declaration]*/
static TalObject *zlib_Compress___deepcopy___impl(StreamObject *self, TalTypeObject *cls, TalObject *) {
    return stream_object_copy(self, cls, true);
}

/*[parser declaration]
zlib.Decompress.decompress
    cls: defining_class
    data: Tal_buffer
    /
    max_length: Tal_ssize_t = 0
Return a bytes object containing the decompressed version of the data.

After calling this function, some of the input data may still be stored in
internal buffers for later processing.
Call the flush() method to clear these buffers.
[end of parser declaration]*/
static TalObject *zlib_Decompress_decompress_impl(StreamObject *self, TalTypeObject *cls, Tal_buffer *data,
                                                  Tal_ssize_t max_length) {
    ZlibState *state = zlib_state_of_type(cls);
    if (max_length < 0) {
        TalErr_SetString(TalExc_ValueError, "max_length must be non-negative");
        return nullptr;
    }
    streamlock::Hold hold(self->lock);
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    z_stream &zst = self->zst;
    zst.next_in = (Bytef *)data->buf;
    if (blocks::begin_capped(buf, max_length == 0 ? -1 : max_length, &zst.next_out, &zst.avail_out) < 0)
        return nullptr;
    Passes passes{data->len};
    int err = Z_OK;
    do {
        passes.take(zst);
        do {
            if (zst.avail_out == 0) {
                if (blocks::reached_cap(buf, zst.avail_out)) goto done;
                if (blocks::add_block(buf, &zst.next_out, &zst.avail_out) < 0) return nullptr;
            }
            err = zlib_inflate(zst, Z_SYNC_FLUSH);
            if (err == Z_NEED_DICT && self->zdict != nullptr) {
                if (zlib_set_dictionary(state, zst, self->zdict) < 0) return nullptr;
                err = zlib_inflate(zst, Z_SYNC_FLUSH);
            }
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) goto done;
        } while (zst.avail_out == 0);
    } while (err != Z_STREAM_END && passes.left > 0);
done:
    if (keep_unconsumed_input(self, data, err) < 0) return nullptr;
    if (err == Z_STREAM_END) {
        self->eof = 1;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(state, zst, err, "while decompressing data");
        return nullptr;
    }
    return blocks::join_blocks(buf, zst.avail_out);
}

/*[parser declaration]
zlib.Decompress.flush
    cls: defining_class
    length: Tal_ssize_t(c_default="kDefBufSize") = zlib.DEF_BUF_SIZE
    /
Return a bytes object containing any remaining decompressed data.
[end of parser declaration]*/
static TalObject *zlib_Decompress_flush_impl(StreamObject *self, TalTypeObject *cls, Tal_ssize_t length) {
    ZlibState *state = zlib_state_of_type(cls);
    if (length <= 0) {
        TalErr_SetString(TalExc_ValueError, "length must be greater than zero");
        return nullptr;
    }
    streamlock::Hold hold(self->lock);
    Tal_buffer tail;
    if (TalObject_GetBuffer(self->unconsumed_tail, &tail, TalBUF_SIMPLE) < 0) return nullptr;
    struct Release {
        Tal_buffer &view;
        ~Release() { TalBuffer_Release(&view); }
    } release{tail};
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    blocks::Window window;
    z_stream &zst = self->zst;
    zst.next_in = (Bytef *)tail.buf;
    if (blocks::begin_sized(buf, window, length, &zst.next_out, &zst.avail_out) < 0) return nullptr;
    Passes passes{tail.len};
    int err = Z_OK;
    do {
        passes.take(zst);
        int flush = passes.left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            if (zst.avail_out == 0 && zlib_grow(buf, window, zst) < 0) return nullptr;
            err = zlib_inflate(zst, flush);
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) goto done;
        } while (zst.avail_out == 0);
    } while (err != Z_STREAM_END && passes.left > 0);
done:
    if (keep_unconsumed_input(self, &tail, err) < 0) return nullptr;
    if (err == Z_STREAM_END) {
        self->eof = 1;
        self->stream_live = 0;
        err = inflateEnd(&zst);
        if (err != Z_OK) {
            zlib_error(state, zst, err, "while finishing decompression");
            return nullptr;
        }
    }
    return blocks::join_blocks(buf, (int64_t)zst.avail_out + window.left);
}

/*[parser declaration]
zlib.Decompress.copy
    cls: defining_class
Return a copy of the decompression object.
[end of parser declaration]*/
static TalObject *zlib_Decompress_copy_impl(StreamObject *self, TalTypeObject *cls) {
    return stream_object_copy(self, cls, false);
}

/*[parser declaration]
zlib.Decompress.__copy__
    cls: defining_class
[end of parser declaration]*/
static TalObject *zlib_Decompress___copy___impl(StreamObject *self, TalTypeObject *cls) {
    return stream_object_copy(self, cls, false);
}

/*[parser declaration]
zlib.Decompress.__deepcopy__
    cls: defining_class
    memo: object
    /
[end of parser declaration]*/
static TalObject *zlib_Decompress___deepcopy___impl(StreamObject *self, TalTypeObject *cls, TalObject *) {
    return stream_object_copy(self, cls, false);
}

/* ---- the one-stream decompressor ------------------------------------ */

namespace {

constexpr Tal_ssize_t kFirstResultMax = 16 * 1024 * 1024;

void one_stream_dealloc(TalObject *op) {
    OneStreamObject *self = (OneStreamObject *)op;
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    if (self->stream_live) inflateEnd(&self->zst);
    keptinput::release(self->kept);
    Tal_XDECREF(self->unused_data);
    Tal_XDECREF(self->zdict);
    type->tp_free(self);
    Tal_DECREF(type);
}

int one_stream_traverse(TalObject *op, visitproc visit, void *arg) {
    OneStreamObject *self = (OneStreamObject *)op;
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(self->zdict);
    return 0;
}

TalObject *one_stream_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"wbits", (char *)"zdict", nullptr};
    int wbits = MAX_WBITS;
    TalObject *zdict = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iO:_ZlibDecompressor", keywords, &wbits, &zdict))
        return nullptr;
    ZlibState *state = zlib_state_of_type(type);
    OneStreamObject *self = (OneStreamObject *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->eof = 0;
    self->needs_input = 1;
    self->unconsumed_count = 0;
    self->zdict = Tal_XNewRef(zdict);
    zlib_set_hooks(self->zst);
    self->zst.next_in = nullptr;
    self->zst.avail_in = 0;
    self->unused_data = TalBytes_FromStringAndSize(nullptr, 0);
    if (self->unused_data == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->lock = streamlock::allocate();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    int err = inflateInit2(&self->zst, wbits);
    switch (err) {
    case Z_OK:
        self->stream_live = 1;
        if (zdict != nullptr && wbits < 0 && zlib_set_dictionary(state, self->zst, zdict) < 0) break;
        return (TalObject *)self;
    case Z_STREAM_ERROR:
        TalErr_SetString(TalExc_ValueError, "Invalid initialization option");
        break;
    case Z_MEM_ERROR:
        TalErr_SetString(TalExc_MemoryError, "Can't allocate memory for decompression object");
        break;
    default:
        zlib_error(state, self->zst, err, "while creating decompression object");
        break;
    }
    Tal_DECREF(self);
    return nullptr;
}

/* The result grows by doubling up to the limit; -1 when it cannot. */
int one_stream_arrange_output(TalObject *&result, Tal_ssize_t first_size, Tal_ssize_t limit, z_stream &zst,
                              bool &full) {
    Tal_ssize_t used = 0;
    if (result == nullptr) {
        result = TalBytes_FromStringAndSize(nullptr, first_size);
        if (result == nullptr) {
            TalErr_SetString(TalExc_MemoryError, "Insufficient memory for buffer allocation");
            return -1;
        }
    } else {
        used = (char *)zst.next_out - TalBytes_AS_STRING(result);
        Tal_ssize_t size = TalBytes_GET_SIZE(result);
        if (used == size) {
            if (size == limit) {
                full = true;
                return 0;
            }
            Tal_ssize_t new_size = size <= limit / 2 ? size * 2 : limit;
            if (_TalBytes_Resize(&result, new_size) < 0) {
                TalErr_SetString(TalExc_MemoryError, "Insufficient memory for buffer allocation");
                return -1;
            }
        }
    }
    Tal_ssize_t room = TalBytes_GET_SIZE(result) - used;
    zst.avail_out = (uint64_t)room > kMaxPass ? (uInt)kMaxPass : (uInt)room;
    zst.next_out = (Bytef *)TalBytes_AS_STRING(result) + used;
    return 0;
}

TalObject *one_stream_inflate(OneStreamObject *self, ZlibState *state, Tal_ssize_t max_length) {
    Tal_ssize_t limit, first_size;
    if (max_length < 0 || max_length == TAL_SSIZE_T_MAX) {
        limit = TAL_SSIZE_T_MAX;
        first_size = kDefBufSize;
    } else {
        limit = max_length;
        first_size = max_length < kFirstResultMax ? max_length : kFirstResultMax;
    }
    z_stream &zst = self->zst;
    TalObject *result = nullptr;
    int err = Z_OK;
    bool full = false;
    do {
        uInt piece = (uint64_t)self->unconsumed_count > kMaxPass ? (uInt)kMaxPass : (uInt)self->unconsumed_count;
        zst.avail_in = piece;
        self->unconsumed_count -= piece;
        do {
            if (one_stream_arrange_output(result, first_size, limit, zst, full) < 0) goto fail;
            if (full) break;
            err = zlib_inflate(zst, Z_SYNC_FLUSH);
            /* A stream that asks for its preset dictionary gets the one the
               object was made with. */
            if (err == Z_NEED_DICT && self->zdict != nullptr) {
                if (zlib_set_dictionary(state, zst, self->zdict) < 0) goto fail;
                err = zlib_inflate(zst, Z_SYNC_FLUSH);
            }
            if (err == Z_NEED_DICT) {
                zlib_error(state, zst, err, "while decompressing data");
                goto fail;
            }
        } while (zst.avail_out == 0);
    } while (!full && err != Z_STREAM_END && self->unconsumed_count != 0);
    if (err == Z_STREAM_END) {
        self->eof = 1;
        self->stream_live = 0;
        err = inflateEnd(&zst);
        if (err != Z_OK) {
            zlib_error(state, zst, err, "while finishing decompression");
            goto fail;
        }
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(state, zst, err, "while decompressing data");
        goto fail;
    }
    self->unconsumed_count += zst.avail_in;
    if (_TalBytes_Resize(&result, (char *)zst.next_out - TalBytes_AS_STRING(result)) < 0) goto fail;
    return result;
fail:
    self->unconsumed_count += zst.avail_in;
    Tal_XDECREF(result);
    return nullptr;
}

}  // namespace

/*[parser declaration]
zlib._ZlibDecompressor.decompress
    cls: defining_class
    data: Tal_buffer
    max_length: Tal_ssize_t = -1
Decompress *data*, returning uncompressed data as bytes.

If *max_length* is nonnegative, returns at most *max_length* bytes of
decompressed data. If this limit is reached and further output can be
produced, *self.needs_input* will be set to ``False``. In this case, the next
call to *decompress()* may provide *data* as b'' to obtain more of the output.

If all of the input data was decompressed and returned (either because this
was less than *max_length* bytes, or because *max_length* was negative),
*self.needs_input* will be set to True.

Attempting to decompress data after the end of stream is reached raises an
EOFError.  Any data found after the end of the stream is ignored and saved in
the unused_data attribute.
[end of parser declaration]*/
static TalObject *zlib__ZlibDecompressor_decompress_impl(OneStreamObject *self, TalTypeObject *cls,
                                                         Tal_buffer *data, Tal_ssize_t max_length) {
    ZlibState *state = zlib_state_of_type(cls);
    streamlock::Hold hold(self->lock);
    if (self->eof) {
        TalErr_SetString(TalExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    z_stream &zst = self->zst;
    if (keptinput::carry_in(self->kept, zst.next_in, self->unconsumed_count, data) < 0) return nullptr;
    TalObject *result = one_stream_inflate(self, state, max_length);
    if (result == nullptr) {
        keptinput::drop(zst.next_in);
        return nullptr;
    }
    if (keptinput::carry_out(self->kept, zst.next_in, self->unconsumed_count, self->eof != 0, self->needs_input,
                             true, self->unused_data) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* ---- types and module ---------------------------------------------- */

namespace {

// clang-format off
TalMethodDef compress_methods[] = {
    ZLIB_COMPRESS_COMPRESS_METHODDEF
    ZLIB_COMPRESS_FLUSH_METHODDEF
    ZLIB_COMPRESS_COPY_METHODDEF
    ZLIB_COMPRESS___COPY___METHODDEF
    ZLIB_COMPRESS___DEEPCOPY___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef decompress_methods[] = {
    ZLIB_DECOMPRESS_DECOMPRESS_METHODDEF
    ZLIB_DECOMPRESS_FLUSH_METHODDEF
    ZLIB_DECOMPRESS_COPY_METHODDEF
    ZLIB_DECOMPRESS___COPY___METHODDEF
    ZLIB_DECOMPRESS___DEEPCOPY___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef decompress_members[] = {
    {"unused_data", _Tal_T_OBJECT, offsetof(StreamObject, unused_data), Tal_READONLY, nullptr},
    {"unconsumed_tail", _Tal_T_OBJECT, offsetof(StreamObject, unconsumed_tail), Tal_READONLY, nullptr},
    {"eof", Tal_T_BOOL, offsetof(StreamObject, eof), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot compress_slots[] = {
    {Tal_tp_dealloc, (void *)compress_dealloc},
    {Tal_tp_traverse, (void *)stream_object_traverse},
    {Tal_tp_methods, compress_methods},
    {0, nullptr},
};

TalType_Slot decompress_slots[] = {
    {Tal_tp_dealloc, (void *)decompress_dealloc},
    {Tal_tp_traverse, (void *)stream_object_traverse},
    {Tal_tp_methods, decompress_methods},
    {Tal_tp_members, decompress_members},
    {0, nullptr},
};

TalType_Spec compress_spec = {
    "zlib.Compress",
    sizeof(StreamObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    compress_slots,
};

TalType_Spec decompress_spec = {
    "zlib.Decompress",
    sizeof(StreamObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    decompress_slots,
};

// clang-format off
TalMethodDef one_stream_methods[] = {
    ZLIB__ZLIBDECOMPRESSOR_DECOMPRESS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef one_stream_members[] = {
    {"eof", Tal_T_BOOL, offsetof(OneStreamObject, eof), Tal_READONLY,
     "True if the end-of-stream marker has been reached."},
    {"unused_data", Tal_T_OBJECT_EX, offsetof(OneStreamObject, unused_data), Tal_READONLY,
     "Data found after the end of the compressed stream."},
    {"needs_input", Tal_T_BOOL, offsetof(OneStreamObject, needs_input), Tal_READONLY,
     "True if more input is needed before more decompressed data can be produced."},
    {nullptr, 0, 0, 0, nullptr},
};

const char one_stream_doc[] = "_ZlibDecompressor(wbits=15, zdict=b'')\n"
                              "--\n"
                              "\n"
                              "Create a decompressor object for decompressing data incrementally.\n"
                              "\n"
                              "  wbits = 15\n"
                              "  zdict\n"
                              "     The predefined compression dictionary. This is a sequence of bytes\n"
                              "     (such as a bytes object) containing subsequences that are expected\n"
                              "     to occur frequently in the data that is to be compressed. Those\n"
                              "     subsequences that are expected to be most common should come at the\n"
                              "     end of the dictionary. This must be the same dictionary as used by the\n"
                              "     compressor that produced the input data.\n"
                              "\n";

TalType_Slot one_stream_slots[] = {
    {Tal_tp_dealloc, (void *)one_stream_dealloc},
    {Tal_tp_traverse, (void *)one_stream_traverse},
    {Tal_tp_members, one_stream_members},
    {Tal_tp_new, (void *)one_stream_new},
    {Tal_tp_doc, (void *)one_stream_doc},
    {Tal_tp_methods, one_stream_methods},
    {0, nullptr},
};

TalType_Spec one_stream_spec = {
    "zlib._ZlibDecompressor",
    sizeof(OneStreamObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    one_stream_slots,
};

// clang-format off
TalMethodDef zlib_methods[] = {
    ZLIB_ADLER32_METHODDEF
    ZLIB_COMPRESS_METHODDEF
    ZLIB_COMPRESSOBJ_METHODDEF
    ZLIB_CRC32_METHODDEF
    ZLIB_DECOMPRESS_METHODDEF
    ZLIB_DECOMPRESSOBJ_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

struct IntConstant {
    const char *name;
    long value;
};

const IntConstant zlib_int_constants[] = {
    {"MAX_WBITS", MAX_WBITS},
    {"DEFLATED", Z_DEFLATED},
    {"DEF_MEM_LEVEL", kDefMemLevel},
    {"DEF_BUF_SIZE", kDefBufSize},
    {"Z_NO_COMPRESSION", Z_NO_COMPRESSION},
    {"Z_BEST_SPEED", Z_BEST_SPEED},
    {"Z_BEST_COMPRESSION", Z_BEST_COMPRESSION},
    {"Z_DEFAULT_COMPRESSION", Z_DEFAULT_COMPRESSION},
    {"Z_FILTERED", Z_FILTERED},
    {"Z_HUFFMAN_ONLY", Z_HUFFMAN_ONLY},
    {"Z_RLE", Z_RLE},
    {"Z_FIXED", Z_FIXED},
    {"Z_DEFAULT_STRATEGY", Z_DEFAULT_STRATEGY},
    {"Z_NO_FLUSH", Z_NO_FLUSH},
    {"Z_PARTIAL_FLUSH", Z_PARTIAL_FLUSH},
    {"Z_SYNC_FLUSH", Z_SYNC_FLUSH},
    {"Z_FULL_FLUSH", Z_FULL_FLUSH},
    {"Z_FINISH", Z_FINISH},
    {"Z_BLOCK", Z_BLOCK},
    {"Z_TREES", Z_TREES},
};

int zlib_exec(TalObject *module) {
    ZlibState *state = zlib_state_of(module);
    constexpr TalTypeExposure kStateOnly = TalTypeExposure::StateOnly;
    if (tal_add_type(module, &compress_spec, &state->compress_type, kStateOnly) < 0 ||
        tal_add_type(module, &decompress_spec, &state->decompress_type, kStateOnly) < 0 ||
        tal_add_type(module, &one_stream_spec, &state->zlib_decompressor_type, kStateOnly) < 0)
        return -1;
    state->error = TalErr_NewException("zlib.error", nullptr, nullptr);
    if (state->error == nullptr) return -1;
    if (TalModule_AddObjectRef(module, "error", state->error) < 0 ||
        TalModule_AddObjectRef(module, "_ZlibDecompressor", (TalObject *)state->zlib_decompressor_type) < 0)
        return -1;
    for (const IntConstant &c : zlib_int_constants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    }
    /* The version the module was built against and the one loaded. */
    if (TalModule_Add(module, "ZLIB_VERSION", TalUnicode_FromString(ZLIB_VERSION)) < 0 ||
        TalModule_Add(module, "ZLIB_RUNTIME_VERSION", TalUnicode_FromString(zlibVersion())) < 0 ||
        TalModule_AddStringConstant(module, "__version__", "1.0") < 0)
        return -1;
    return 0;
}

int zlib_traverse(TalObject *module, visitproc visit, void *arg) {
    ZlibState *state = zlib_state_of(module);
    Tal_VISIT(state->compress_type);
    Tal_VISIT(state->decompress_type);
    Tal_VISIT(state->zlib_decompressor_type);
    Tal_VISIT(state->error);
    return 0;
}

int zlib_clear(TalObject *module) {
    ZlibState *state = zlib_state_of(module);
    Tal_CLEAR(state->compress_type);
    Tal_CLEAR(state->decompress_type);
    Tal_CLEAR(state->zlib_decompressor_type);
    Tal_CLEAR(state->error);
    return 0;
}

void zlib_free(void *module) { zlib_clear((TalObject *)module); }

TalModuleDef_Slot zlib_slots[] = {
    {Tal_mod_exec, (void *)zlib_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

const char zlib_doc[] = "The functions in this module allow compression and decompression using the\n"
                        "zlib library, which is based on GNU zip.\n"
                        "\n"
                        "adler32(string[, start]) -- Compute an Adler-32 checksum.\n"
                        "compress(data[, level]) -- Compress data, with compression level 0-9 or -1.\n"
                        "compressobj([level[, ...]]) -- Return a compressor object.\n"
                        "crc32(string[, start]) -- Compute a CRC-32 checksum.\n"
                        "decompress(string,[wbits],[bufsize]) -- Decompresses a compressed string.\n"
                        "decompressobj([wbits[, zdict]]) -- Return a decompressor object.\n"
                        "\n"
                        "'wbits' is window buffer size and container format.\n"
                        "Compressor objects support compress() and flush() methods; decompressor\n"
                        "objects support decompress() and flush().";

TalModuleDef zlib_module = {
    TalModuleDef_HEAD_INIT, "zlib",     zlib_doc,  sizeof(ZlibState), zlib_methods, zlib_slots,
    zlib_traverse,          zlib_clear, zlib_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_zlib(void) { return TalModuleDef_Init(&zlib_module); }
