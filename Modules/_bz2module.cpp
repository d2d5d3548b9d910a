// The _bz2 module: bzip2 streams over the installed libbz2, through two
// types, BZ2Compressor (incremental, finished by flush) and BZ2Decompressor
// (one stream, with an output limit per call). One-shot functions and files
// are the pure-Talvo library's. Built by Modules/cmake/_bz2.cmake; argument
// parsers in clinic/_bz2module.cpp.h (talvo_clinic).
//
// Output goes through the blocks output buffer; the decompressor keeps
// unconsumed input between calls (include/kept_input.h). Library calls run
// with the runtime lock released and the object's own lock held. The
// compressor allocates through the runtime's raw allocator; the
// decompressor keeps the library's default allocator.
#include "Tal.h"

#include <bzlib.h>

#include <climits>

#include "blocks_output_buffer.h"
#include "kept_input.h"
#include "module_types.h"
#include "stream_lock.h"

namespace {

constexpr uint64_t kMaxPass = 0xFFFFFFFFu;

struct Bz2State {
    TalTypeObject *compressor_type;
    TalTypeObject *decompressor_type;
};

struct Compressor {
    TalObject_HEAD
    bz_stream bzs;
    char flush_done;
    char stream_live;
    TalThread_type_lock lock;
};

struct Decompressor {
    TalObject_HEAD
    bz_stream bzs;
    char eof;
    TalObject *unused_data;
    char needs_input;
    char stream_live;
    keptinput::Kept kept;
    Tal_ssize_t unconsumed_count;
    TalThread_type_lock lock;
};

Bz2State *bz2_state_of(TalObject *module) { return (Bz2State *)TalModule_GetState(module); }
Bz2State *bz2_state_of_type(TalTypeObject *type) { return (Bz2State *)TalType_GetModuleState(type); }

void *bz2_raw_alloc(void *, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    return TalMem_RawMalloc((size_t)items * (size_t)size);
}

void bz2_raw_free(void *, void *address) { TalMem_RawFree(address); }

struct Bz2Error {
    int status;
    TalObject **type;
    const char *text; /* nullptr: MemoryError without text */
};

const Bz2Error bz2_errors[] = {
    {BZ_SEQUENCE_ERROR, &TalExc_RuntimeError, "Internal error - Invalid sequence of commands sent to libbzip2"},
    {BZ_PARAM_ERROR, &TalExc_ValueError, "Internal error - invalid parameters passed to libbzip2"},
    {BZ_MEM_ERROR, &TalExc_MemoryError, nullptr},
    {BZ_DATA_ERROR, &TalExc_OSError, "Invalid data stream"},
    {BZ_DATA_ERROR_MAGIC, &TalExc_OSError, "Invalid data stream"},
    {BZ_IO_ERROR, &TalExc_OSError, "Unknown I/O error"},
    {BZ_UNEXPECTED_EOF, &TalExc_EOFError, "Compressed file ended before the logical end-of-stream was detected"},
    {BZ_CONFIG_ERROR, &TalExc_SystemError, "libbzip2 was not compiled correctly"},
};

/* 0 for the library's success statuses; else raises and returns 1. */
int bz2_error(int status) {
    if (status >= BZ_OK && status <= BZ_STREAM_END) return 0;
    for (const Bz2Error &e : bz2_errors) {
        if (e.status != status) continue;
        if (e.text == nullptr) {
            TalErr_NoMemory();
        } else {
            TalErr_SetString(*e.type, e.text);
        }
        return 1;
    }
    TalErr_Format(TalExc_OSError, "Unrecognized error from libbzip2: %d", status);
    return 1;
}

template <typename Fn> int bz2_run(Fn fn) {
    int status;
    Tal_BEGIN_ALLOW_THREADS
    status = fn();
    Tal_END_ALLOW_THREADS
    return status;
}

TalObject *compress_step(Compressor *self, const char *data, Tal_ssize_t len, int action) {
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    bz_stream &bzs = self->bzs;
    if (blocks::begin_capped(buf, -1, &bzs.next_out, &bzs.avail_out) < 0) return nullptr;
    bzs.next_in = const_cast<char *>(data);
    bzs.avail_in = 0;
    for (;;) {
        if (bzs.avail_in == 0 && len > 0) {
            unsigned int piece = (uint64_t)len > kMaxPass ? (unsigned int)kMaxPass : (unsigned int)len;
            bzs.avail_in = piece;
            len -= piece;
        }
        if (action == BZ_RUN && bzs.avail_in == 0) break;
        if (bzs.avail_out == 0 && blocks::add_block(buf, &bzs.next_out, &bzs.avail_out) < 0) return nullptr;
        int status = bz2_run([&] { return BZ2_bzCompress(&bzs, action); });
        if (bz2_error(status)) return nullptr;
        if (action == BZ_FINISH && status == BZ_STREAM_END) break;
    }
    return blocks::join_blocks(buf, bzs.avail_out);
}

}  // namespace

/*[parser declaration]
module _bz2
class _bz2.BZ2Compressor "Compressor *" ""
class _bz2.BZ2Decompressor "Decompressor *" ""
[end of parser declaration]*/

#include "clinic/_bz2module.cpp.h"

/*[parser declaration]
_bz2.BZ2Compressor.compress
    data: Tal_buffer
    /
Provide data to the compressor object.

Returns a chunk of compressed data if possible, or b'' otherwise.

When you have finished providing data to the compressor, call the
flush() method to finish the compression process.
[end of parser declaration]*/
static TalObject *_bz2_BZ2Compressor_compress_impl(Compressor *self, Tal_buffer *data) {
    streamlock::Hold hold(self->lock);
    if (self->flush_done) {
        TalErr_SetString(TalExc_ValueError, "Compressor has been flushed");
        return nullptr;
    }
    return compress_step(self, (const char *)data->buf, data->len, BZ_RUN);
}

/*[parser declaration]
_bz2.BZ2Compressor.flush
Finish the compression process.

Returns the compressed data left in internal buffers.

The compressor object may not be used after this method is called.
[end of parser declaration]*/
static TalObject *_bz2_BZ2Compressor_flush_impl(Compressor *self) {
    streamlock::Hold hold(self->lock);
    if (self->flush_done) {
        TalErr_SetString(TalExc_ValueError, "Repeated call to flush()");
        return nullptr;
    }
    self->flush_done = 1; /* a failed flush ends the compressor too */
    return compress_step(self, nullptr, 0, BZ_FINISH);
}

/*[parser declaration]
_bz2.BZ2Decompressor.decompress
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
static TalObject *_bz2_BZ2Decompressor_decompress_impl(Decompressor *self, Tal_buffer *data,
                                                       Tal_ssize_t max_length) {
    streamlock::Hold hold(self->lock);
    if (self->eof) {
        TalErr_SetString(TalExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    bz_stream &bzs = self->bzs;
    if (keptinput::carry_in(self->kept, bzs.next_in, self->unconsumed_count, data) < 0) return nullptr;
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    TalObject *result = nullptr;
    if (blocks::begin_capped(buf, max_length, &bzs.next_out, &bzs.avail_out) < 0) goto fail;
    for (;;) {
        unsigned int piece = (uint64_t)self->unconsumed_count > kMaxPass ? (unsigned int)kMaxPass
                                                                         : (unsigned int)self->unconsumed_count;
        bzs.avail_in = piece;
        self->unconsumed_count -= piece;
        int status = bz2_run([&] { return BZ2_bzDecompress(&bzs); });
        self->unconsumed_count += bzs.avail_in;
        if (bz2_error(status)) goto fail;
        if (status == BZ_STREAM_END) {
            self->eof = 1;
            break;
        }
        if (self->unconsumed_count == 0) break;
        if (bzs.avail_out == 0) {
            if (blocks::reached_cap(buf, bzs.avail_out)) break;
            if (blocks::add_block(buf, &bzs.next_out, &bzs.avail_out) < 0) goto fail;
        }
    }
    result = blocks::join_blocks(buf, bzs.avail_out);
    if (result == nullptr) goto fail;
    if (keptinput::carry_out(self->kept, bzs.next_in, self->unconsumed_count, self->eof != 0, self->needs_input,
                             true, self->unused_data) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
fail:
    keptinput::drop(bzs.next_in);
    self->unconsumed_count = 0;
    return nullptr;
}

/* ---- construction, types and module --------------------------------- */

namespace {

TalObject *compressor_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    Bz2State *state = bz2_state_of_type(type);
    TalTypeObject *base = state->compressor_type;
    if ((type == base || type->tp_init == base->tp_init) && !_TalArg_NoKeywords("BZ2Compressor", kwargs))
        return nullptr;
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (!_TalArg_CheckPositional("BZ2Compressor", nargs, 0, 1)) return nullptr;
    int level = 9;
    if (nargs == 1) {
        level = TalLong_AsInt(TalTuple_GET_ITEM(args, 0));
        if (level == -1 && TalErr_Occurred()) return nullptr;
    }
    if (level < 1 || level > 9) {
        TalErr_SetString(TalExc_ValueError, "compresslevel must be between 1 and 9");
        return nullptr;
    }
    Compressor *self = (Compressor *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->lock = streamlock::allocate();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->bzs.bzalloc = bz2_raw_alloc;
    self->bzs.bzfree = bz2_raw_free;
    self->bzs.opaque = nullptr;
    int status = BZ2_bzCompressInit(&self->bzs, level, 0, 0);
    if (bz2_error(status)) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->stream_live = 1;
    return (TalObject *)self;
}

void compressor_dealloc(TalObject *op) {
    Compressor *self = (Compressor *)op;
    TalTypeObject *type = Tal_TYPE(self);
    if (self->stream_live) BZ2_bzCompressEnd(&self->bzs);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    type->tp_free(self);
    Tal_DECREF(type);
}

int bz2_traverse_type(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

TalObject *decompressor_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    Bz2State *state = bz2_state_of_type(type);
    TalTypeObject *base = state->decompressor_type;
    if ((type == base || type->tp_init == base->tp_init) &&
        (!_TalArg_NoPositional("BZ2Decompressor", args) || !_TalArg_NoKeywords("BZ2Decompressor", kwargs)))
        return nullptr;
    Decompressor *self = (Decompressor *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    self->lock = streamlock::allocate();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->unconsumed_count = 0;
    self->needs_input = 1;
    self->unused_data = TalBytes_FromStringAndSize(nullptr, 0);
    if (self->unused_data == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    int status = BZ2_bzDecompressInit(&self->bzs, 0, 0);
    if (bz2_error(status)) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->stream_live = 1;
    return (TalObject *)self;
}

void decompressor_dealloc(TalObject *op) {
    Decompressor *self = (Decompressor *)op;
    TalTypeObject *type = Tal_TYPE(self);
    keptinput::release(self->kept);
    if (self->stream_live) BZ2_bzDecompressEnd(&self->bzs);
    Tal_XDECREF(self->unused_data);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    type->tp_free(self);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef compressor_methods[] = {
    _BZ2_BZ2COMPRESSOR_COMPRESS_METHODDEF
    _BZ2_BZ2COMPRESSOR_FLUSH_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef decompressor_methods[] = {
    _BZ2_BZ2DECOMPRESSOR_DECOMPRESS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef decompressor_members[] = {
    {"eof", Tal_T_BOOL, offsetof(Decompressor, eof), Tal_READONLY,
     "True if the end-of-stream marker has been reached."},
    {"unused_data", Tal_T_OBJECT_EX, offsetof(Decompressor, unused_data), Tal_READONLY,
     "Data found after the end of the compressed stream."},
    {"needs_input", Tal_T_BOOL, offsetof(Decompressor, needs_input), Tal_READONLY,
     "True if more input is needed before more decompressed data can be produced."},
    {nullptr, 0, 0, 0, nullptr},
};

const char compressor_doc[] = "BZ2Compressor(compresslevel=9, /)\n"
                              "--\n"
                              "\n"
                              "Create a compressor object for compressing data incrementally.\n"
                              "\n"
                              "  compresslevel\n"
                              "    Compression level, as a number between 1 and 9.\n"
                              "\n"
                              "For one-shot compression, use the compress() function instead.";

const char decompressor_doc[] = "BZ2Decompressor()\n"
                                "--\n"
                                "\n"
                                "Create a decompressor object for decompressing data incrementally.\n"
                                "\n"
                                "For one-shot decompression, use the decompress() function instead.";

TalType_Slot compressor_slots[] = {
    {Tal_tp_dealloc, (void *)compressor_dealloc}, {Tal_tp_methods, compressor_methods},
    {Tal_tp_new, (void *)compressor_new},         {Tal_tp_doc, (void *)compressor_doc},
    {Tal_tp_traverse, (void *)bz2_traverse_type}, {0, nullptr},
};

TalType_Slot decompressor_slots[] = {
    {Tal_tp_dealloc, (void *)decompressor_dealloc},
    {Tal_tp_methods, decompressor_methods},
    {Tal_tp_doc, (void *)decompressor_doc},
    {Tal_tp_members, decompressor_members},
    {Tal_tp_new, (void *)decompressor_new},
    {Tal_tp_traverse, (void *)bz2_traverse_type},
    {0, nullptr},
};

TalType_Spec compressor_spec = {
    "_bz2.BZ2Compressor",
    sizeof(Compressor),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    compressor_slots,
};

TalType_Spec decompressor_spec = {
    "_bz2.BZ2Decompressor",
    sizeof(Decompressor),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    decompressor_slots,
};

int bz2_exec(TalObject *module) {
    Bz2State *state = bz2_state_of(module);
    if (tal_add_type(module, &compressor_spec, &state->compressor_type) < 0) return -1;
    if (tal_add_type(module, &decompressor_spec, &state->decompressor_type) < 0) return -1;
    return 0;
}

int bz2_traverse(TalObject *module, visitproc visit, void *arg) {
    Bz2State *state = bz2_state_of(module);
    Tal_VISIT(state->compressor_type);
    Tal_VISIT(state->decompressor_type);
    return 0;
}

int bz2_clear(TalObject *module) {
    Bz2State *state = bz2_state_of(module);
    Tal_CLEAR(state->compressor_type);
    Tal_CLEAR(state->decompressor_type);
    return 0;
}

void bz2_free(void *module) { bz2_clear((TalObject *)module); }

TalModuleDef_Slot bz2_slots[] = {
    {Tal_mod_exec, (void *)bz2_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef bz2_module = {
    TalModuleDef_HEAD_INIT, "_bz2",    nullptr,  sizeof(Bz2State), nullptr, bz2_slots,
    bz2_traverse,           bz2_clear, bz2_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__bz2(void) { return TalModuleDef_Init(&bz2_module); }
