// The _lzma module: xz, lzma-alone and raw lzma streams over the installed
// liblzma. Two types, LZMACompressor (preset or filter chain, finished by
// flush) and LZMADecompressor (one stream, container detection, output
// limit per call, memory limit, integrity-check report), the exception
// LZMAError, the module constants and three functions on single filters
// and checks. Built by Modules/cmake/_lzma.cmake; argument parsers in
// clinic/_lzmamodule.cpp.h (talvo_clinic).
//
// Filter specifications are mappings ({"id": FILTER_LZMA2, "preset": 6,
// ...}) read into liblzma's filter records. Output goes through the blocks
// output buffer; the decompressor keeps unconsumed input between calls.
// lzma_code runs with the runtime lock released and the object's lock
// held; the library allocates through the runtime's raw allocator.
#include "Tal.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "blocks_output_buffer.h"
#include "kept_input.h"
#include "module_types.h"
#include "stream_lock.h"

namespace {

enum ContainerFormat { FORMAT_AUTO = 0, FORMAT_XZ = 1, FORMAT_ALONE = 2, FORMAT_RAW = 3 };

constexpr int kFiltersMax = LZMA_FILTERS_MAX;
constexpr uint32_t kDefaultPreset = LZMA_PRESET_DEFAULT;
constexpr int kCheckUnknown = LZMA_CHECK_ID_MAX + 1;

struct LzmaState {
    TalTypeObject *compressor_type;
    TalTypeObject *decompressor_type;
    TalObject *error;
    TalObject *empty_tuple;
};

struct Compressor {
    TalObject_HEAD
    lzma_allocator allocator;
    lzma_stream lzs;
    char flush_done;
    TalThread_type_lock lock;
};

struct Decompressor {
    TalObject_HEAD
    lzma_allocator allocator;
    lzma_stream lzs;
    int check;
    char eof;
    TalObject *unused_data;
    char needs_input;
    keptinput::Kept kept;
    TalThread_type_lock lock;
};

LzmaState *lzma_state_of(TalObject *module) { return (LzmaState *)TalModule_GetState(module); }
LzmaState *lzma_state_of_type(TalTypeObject *type) { return (LzmaState *)TalType_GetModuleState(type); }

void *lzma_raw_alloc(void *, size_t count, size_t size) {
    if (size != 0 && count > (size_t)INT64_MAX / size) return nullptr;
    return TalMem_RawMalloc(count * size);
}

void lzma_raw_free(void *, void *address) { TalMem_RawFree(address); }

void lzma_attach_allocator(lzma_allocator &allocator, lzma_stream &lzs) {
    allocator.alloc = lzma_raw_alloc;
    allocator.free = lzma_raw_free;
    allocator.opaque = nullptr;
    lzs.allocator = &allocator;
}

struct LzmaErrorText {
    lzma_ret status;
    const char *text;
};

const LzmaErrorText lzma_error_texts[] = {
    {LZMA_UNSUPPORTED_CHECK, "Unsupported integrity check"},
    {LZMA_MEMLIMIT_ERROR, "Memory usage limit exceeded"},
    {LZMA_FORMAT_ERROR, "Input format not supported by decoder"},
    {LZMA_OPTIONS_ERROR, "Invalid or unsupported options"},
    {LZMA_DATA_ERROR, "Corrupt input data"},
    {LZMA_BUF_ERROR, "Insufficient buffer space"},
    {LZMA_PROG_ERROR, "Internal error"},
};

/* 0 for the library's success statuses; else raises and returns 1. */
int lzma_error(LzmaState *state, lzma_ret status) {
    switch (status) {
    case LZMA_OK:
    case LZMA_STREAM_END:
    case LZMA_NO_CHECK:
    case LZMA_GET_CHECK:
        return 0;
    case LZMA_MEM_ERROR:
        TalErr_NoMemory();
        return 1;
    default:
        break;
    }
    for (const LzmaErrorText &e : lzma_error_texts) {
        if (e.status == status) {
            TalErr_SetString(state->error, e.text);
            return 1;
        }
    }
    TalErr_Format(state->error, "Unrecognized error from liblzma: %d", (int)status);
    return 1;
}

lzma_ret lzma_run(lzma_stream &lzs, lzma_action action) {
    lzma_ret ret;
    Tal_BEGIN_ALLOW_THREADS
    ret = lzma_code(&lzs, action);
    Tal_END_ALLOW_THREADS
    return ret;
}

/* ---- value converters ------------------------------------------------ */

/* An unsigned integer of `size` bytes (index protocol accepted, negative
   values refused); `type_name` names the C type in the overflow text. */
int lzma_native_unsigned(TalObject *obj, void *out, Tal_ssize_t size, const char *type_name) {
    const int flags = Tal_ASNATIVEBYTES_NATIVE_ENDIAN | Tal_ASNATIVEBYTES_UNSIGNED_BUFFER |
                      Tal_ASNATIVEBYTES_REJECT_NEGATIVE | Tal_ASNATIVEBYTES_ALLOW_INDEX;
    Tal_ssize_t needed = TalLong_AsNativeBytes(obj, out, size, flags);
    if (needed < 0) return 0;
    if (needed > size) {
        TalErr_Format(TalExc_OverflowError, "Talvo int too large for C %s", type_name);
        return 0;
    }
    return 1;
}

int lzma_vli_converter(TalObject *obj, void *out) {
    uint64_t value = 0;
    if (!lzma_native_unsigned(obj, &value, sizeof(value), "lzma_vli")) return 0;
    *(lzma_vli *)out = value;
    return 1;
}

int lzma_mode_converter(TalObject *obj, void *out) {
    uint32_t value = 0;
    if (!lzma_native_unsigned(obj, &value, sizeof(value), "lzma_mode")) return 0;
    *(lzma_mode *)out = (lzma_mode)value;
    return 1;
}

int lzma_match_finder_converter(TalObject *obj, void *out) {
    uint32_t value = 0;
    if (!lzma_native_unsigned(obj, &value, sizeof(value), "lzma_match_finder")) return 0;
    *(lzma_match_finder *)out = (lzma_match_finder)value;
    return 1;
}

bool lzma_is_bcj(lzma_vli id) {
    return id == LZMA_FILTER_X86 || id == LZMA_FILTER_POWERPC || id == LZMA_FILTER_IA64 || id == LZMA_FILTER_ARM ||
           id == LZMA_FILTER_ARMTHUMB || id == LZMA_FILTER_SPARC;
}

/* ---- filter specifications ----------------------------------------- */

void *lzma_parse_lzma_options(LzmaState *state, TalObject *spec) {
    TalObject *preset_obj = nullptr;
    if (TalMapping_GetOptionalItemString(spec, "preset", &preset_obj) < 0) return nullptr;
    uint32_t preset = kDefaultPreset;
    if (preset_obj != nullptr) {
        int ok = _TalLong_UInt32_Converter(preset_obj, &preset);
        Tal_DECREF(preset_obj);
        if (!ok) return nullptr;
    }
    lzma_options_lzma *options = (lzma_options_lzma *)TalMem_Calloc(1, sizeof(lzma_options_lzma));
    if (options == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    if (lzma_lzma_preset(options, preset)) {
        TalMem_Free(options);
        TalErr_Format(state->error, "Invalid compression preset: %u", preset);
        return nullptr;
    }
    static char *const keywords[] = {
        (char *)"id",   (char *)"preset",   (char *)"dict_size", (char *)"lc",    (char *)"lp", (char *)"pb",
        (char *)"mode", (char *)"nice_len", (char *)"mf",        (char *)"depth", nullptr};
    TalObject *id_ignored, *preset_ignored;
    if (!TalArg_ParseTupleAndKeywords(
            state->empty_tuple, spec, "|OOO&O&O&O&O&O&O&O&", keywords, &id_ignored, &preset_ignored,
            _TalLong_UInt32_Converter, &options->dict_size, _TalLong_UInt32_Converter, &options->lc,
            _TalLong_UInt32_Converter, &options->lp, _TalLong_UInt32_Converter, &options->pb, lzma_mode_converter,
            &options->mode, _TalLong_UInt32_Converter, &options->nice_len, lzma_match_finder_converter,
            &options->mf, _TalLong_UInt32_Converter, &options->depth)) {
        TalErr_SetString(TalExc_ValueError, "Invalid filter specifier for LZMA filter");
        TalMem_Free(options);
        return nullptr;
    }
    return options;
}

void *lzma_parse_delta_options(LzmaState *state, TalObject *spec) {
    static char *const keywords[] = {(char *)"id", (char *)"dist", nullptr};
    TalObject *id_ignored;
    uint32_t dist = 1;
    if (!TalArg_ParseTupleAndKeywords(state->empty_tuple, spec, "|OO&", keywords, &id_ignored,
                                      _TalLong_UInt32_Converter, &dist)) {
        TalErr_SetString(TalExc_ValueError, "Invalid filter specifier for delta filter");
        return nullptr;
    }
    lzma_options_delta *options = (lzma_options_delta *)TalMem_Calloc(1, sizeof(lzma_options_delta));
    if (options == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    options->type = LZMA_DELTA_TYPE_BYTE;
    options->dist = dist;
    return options;
}

void *lzma_parse_bcj_options(LzmaState *state, TalObject *spec) {
    static char *const keywords[] = {(char *)"id", (char *)"start_offset", nullptr};
    TalObject *id_ignored;
    uint32_t start_offset = 0;
    if (!TalArg_ParseTupleAndKeywords(state->empty_tuple, spec, "|OO&", keywords, &id_ignored,
                                      _TalLong_UInt32_Converter, &start_offset)) {
        TalErr_SetString(TalExc_ValueError, "Invalid filter specifier for BCJ filter");
        return nullptr;
    }
    lzma_options_bcj *options = (lzma_options_bcj *)TalMem_Calloc(1, sizeof(lzma_options_bcj));
    if (options == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    options->start_offset = start_offset;
    return options;
}

/* Fills one filter record from a specification; 1 on success, 0 with an
   exception raised. */
int lzma_read_filter_dict(LzmaState *state, TalObject *spec, lzma_filter *filter) {
    TalObject *id_obj = nullptr;
    if (TalMapping_GetOptionalItemString(spec, "id", &id_obj) < 0) return 0;
    if (id_obj == nullptr) {
        TalErr_SetString(TalExc_ValueError, "Filter specifier must have an \"id\" entry");
        return 0;
    }
    lzma_vli id;
    int ok = lzma_vli_converter(id_obj, &id);
    Tal_DECREF(id_obj);
    if (!ok) return 0;
    void *options;
    if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) {
        options = lzma_parse_lzma_options(state, spec);
    } else if (id == LZMA_FILTER_DELTA) {
        options = lzma_parse_delta_options(state, spec);
    } else if (lzma_is_bcj(id)) {
        options = lzma_parse_bcj_options(state, spec);
    } else {
        TalErr_Format(TalExc_ValueError, "Invalid filter ID: %llu", (unsigned long long)id);
        return 0;
    }
    if (options == nullptr) return 0;
    filter->id = id;
    filter->options = options;
    return 1;
}

void lzma_release_filter_chain(lzma_filter *filters) {
    for (int i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++) TalMem_Free(filters[i].options);
}

/* A filter chain of up to four filters and the terminator. */
struct FilterChain {
    lzma_filter filters[kFiltersMax + 1];
    bool filled = false;
    FilterChain() { filters[0].id = LZMA_VLI_UNKNOWN; }
    ~FilterChain() {
        if (filled) lzma_release_filter_chain(filters);
    }
    FilterChain(const FilterChain &) = delete;
    FilterChain &operator=(const FilterChain &) = delete;
};

int lzma_read_filter_chain(LzmaState *state, FilterChain &chain, TalObject *specs) {
    Tal_ssize_t count = TalSequence_Size(specs);
    if (count < 0) return -1;
    if (count > kFiltersMax) {
        TalErr_Format(TalExc_ValueError, "Too many filters - liblzma supports a maximum of %d", kFiltersMax);
        return -1;
    }
    chain.filled = true;
    for (Tal_ssize_t i = 0; i < count; i++) {
        chain.filters[i].id = LZMA_VLI_UNKNOWN;
        TalObject *spec = TalSequence_GetItem(specs, i);
        if (spec == nullptr) return -1;
        int ok;
        if (!TalMapping_Check(spec)) {
            TalErr_SetString(TalExc_TypeError, "Filter specifier must be a dict or dict-like object");
            ok = 0;
        } else {
            ok = lzma_read_filter_dict(state, spec, &chain.filters[i]);
        }
        Tal_DECREF(spec);
        if (!ok) return -1;
        chain.filters[i + 1].id = LZMA_VLI_UNKNOWN;
    }
    chain.filters[count].id = LZMA_VLI_UNKNOWN;
    return 0;
}

}  // namespace

/*[parser declaration]
module _lzma
class _lzma.LZMACompressor "Compressor *" ""
class _lzma.LZMADecompressor "Decompressor *" ""
[end of parser declaration]*/

#include "clinic/_lzmamodule.cpp.h"

/* ---- module functions ----------------------------------------------- */

/*[parser declaration]
_lzma.is_check_supported
    check_id: int
    /
Test whether the given integrity check is supported.

Always returns True for CHECK_NONE and CHECK_CRC32.
[end of parser declaration]*/
static TalObject *_lzma_is_check_supported_impl(TalObject *, int check_id) {
    return TalBool_FromLong(lzma_check_is_supported((lzma_check)check_id));
}

/*[parser declaration]
_lzma._encode_filter_properties
    filter: object
    /
Return a bytes object encoding the options (properties) of the filter specified by *filter* (a dict).

The result does not include the filter ID itself, only the options.
[end of parser declaration]*/
static TalObject *_lzma__encode_filter_properties_impl(TalObject *module, TalObject *filter_spec) {
    LzmaState *state = lzma_state_of(module);
    if (!TalMapping_Check(filter_spec)) {
        TalErr_SetString(TalExc_TypeError, "Filter specifier must be a dict or dict-like object");
        return nullptr;
    }
    lzma_filter filter = {LZMA_VLI_UNKNOWN, nullptr};
    if (!lzma_read_filter_dict(state, filter_spec, &filter)) return nullptr;
    TalObject *result = nullptr;
    uint32_t size = 0;
    if (!lzma_error(state, lzma_properties_size(&size, &filter))) {
        result = TalBytes_FromStringAndSize(nullptr, size);
        if (result != nullptr &&
            lzma_error(state, lzma_properties_encode(&filter, (uint8_t *)TalBytes_AS_STRING(result)))) {
            Tal_CLEAR(result);
        }
    }
    TalMem_Free(filter.options);
    return result;
}

namespace {

int lzma_dict_put(TalObject *dict, const char *key, unsigned long long value) {
    TalObject *k = TalUnicode_InternFromString(key);
    if (k == nullptr) return -1;
    TalObject *v = TalLong_FromUnsignedLongLong(value);
    int rc = v == nullptr ? -1 : TalDict_SetItem(dict, k, v);
    Tal_DECREF(k);
    Tal_XDECREF(v);
    return rc;
}

int lzma_describe_filter(TalObject *dict, const lzma_filter &f) {
    if (lzma_dict_put(dict, "id", f.id) < 0) return -1;
    if (f.id == LZMA_FILTER_LZMA1) {
        const lzma_options_lzma *o = (const lzma_options_lzma *)f.options;
        if (lzma_dict_put(dict, "lc", o->lc) < 0 || lzma_dict_put(dict, "lp", o->lp) < 0 ||
            lzma_dict_put(dict, "pb", o->pb) < 0 || lzma_dict_put(dict, "dict_size", o->dict_size) < 0)
            return -1;
    } else if (f.id == LZMA_FILTER_LZMA2) {
        if (lzma_dict_put(dict, "dict_size", ((const lzma_options_lzma *)f.options)->dict_size) < 0) return -1;
    } else if (f.id == LZMA_FILTER_DELTA) {
        if (lzma_dict_put(dict, "dist", ((const lzma_options_delta *)f.options)->dist) < 0) return -1;
    } else if (lzma_is_bcj(f.id)) {
        if (f.options != nullptr &&
            lzma_dict_put(dict, "start_offset", ((const lzma_options_bcj *)f.options)->start_offset) < 0)
            return -1;
    } else {
        TalErr_Format(TalExc_ValueError, "Invalid filter ID: %llu", (unsigned long long)f.id);
        return -1;
    }
    return 0;
}

}  // namespace

/*[parser declaration]
_lzma._decode_filter_properties
    filter_id: object(converter="lzma_vli_converter", type="lzma_vli")
    encoded_props: Tal_buffer
    /
Return a dict describing a filter with ID *filter_id*, and options
(properties) decoded from the bytes object *encoded_props*.
[end of parser declaration]*/
static TalObject *_lzma__decode_filter_properties_impl(TalObject *module, lzma_vli filter_id,
                                                       Tal_buffer *encoded_props) {
    LzmaState *state = lzma_state_of(module);
    lzma_filter filter = {filter_id, nullptr};
    lzma_ret ret =
        lzma_properties_decode(&filter, nullptr, (const uint8_t *)encoded_props->buf, (size_t)encoded_props->len);
    if (lzma_error(state, ret)) return nullptr;
    TalObject *result = TalDict_New();
    if (result != nullptr && lzma_describe_filter(result, filter) < 0) Tal_CLEAR(result);
    /* The library allocated the options with its default allocator. */
    free(filter.options);
    return result;
}

/* ---- compressor ---------------------------------------------------- */

namespace {

TalObject *compress_step(Compressor *self, LzmaState *state, const uint8_t *data, size_t length,
                         lzma_action action) {
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    lzma_stream &lzs = self->lzs;
    if (blocks::begin_capped(buf, -1, &lzs.next_out, &lzs.avail_out) < 0) return nullptr;
    lzs.next_in = data;
    lzs.avail_in = length;
    for (;;) {
        lzma_ret ret = lzma_run(lzs, action);
        if (ret == LZMA_BUF_ERROR && length == 0 && lzs.avail_out > 0) ret = LZMA_OK;
        if (lzma_error(state, ret)) return nullptr;
        if ((action == LZMA_RUN && lzs.avail_in == 0) || (action == LZMA_FINISH && ret == LZMA_STREAM_END)) break;
        if (lzs.avail_out == 0 && blocks::add_block(buf, &lzs.next_out, &lzs.avail_out) < 0) return nullptr;
    }
    return blocks::join_blocks(buf, (int64_t)lzs.avail_out);
}

/* Sets up the encoder for the container; 0, or -1 with an exception. */
int compressor_init_stream(Compressor *self, LzmaState *state, int format, int check, uint32_t preset,
                           TalObject *filters) {
    lzma_stream &lzs = self->lzs;
    FilterChain chain;
    lzma_ret ret;
    switch (format) {
    case FORMAT_XZ:
        if (check == -1) check = LZMA_CHECK_CRC64;
        if (filters == Tal_None) {
            ret = lzma_easy_encoder(&lzs, preset, (lzma_check)check);
        } else {
            if (lzma_read_filter_chain(state, chain, filters) < 0) return -1;
            ret = lzma_stream_encoder(&lzs, chain.filters, (lzma_check)check);
        }
        break;
    case FORMAT_ALONE:
        if (filters == Tal_None) {
            lzma_options_lzma options;
            if (lzma_lzma_preset(&options, preset)) {
                TalErr_Format(state->error, "Invalid compression preset: %u", preset);
                return -1;
            }
            ret = lzma_alone_encoder(&lzs, &options);
        } else {
            if (lzma_read_filter_chain(state, chain, filters) < 0) return -1;
            if (chain.filters[0].id != LZMA_FILTER_LZMA1 || chain.filters[1].id != LZMA_VLI_UNKNOWN) {
                TalErr_SetString(TalExc_ValueError,
                                 "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter");
                return -1;
            }
            ret = lzma_alone_encoder(&lzs, (const lzma_options_lzma *)chain.filters[0].options);
        }
        break;
    case FORMAT_RAW:
        if (filters == Tal_None) {
            TalErr_SetString(TalExc_ValueError, "Must specify filters for FORMAT_RAW");
            return -1;
        }
        if (lzma_read_filter_chain(state, chain, filters) < 0) return -1;
        ret = lzma_raw_encoder(&lzs, chain.filters);
        break;
    default:
        TalErr_Format(TalExc_ValueError, "Invalid container format: %d", format);
        return -1;
    }
    return lzma_error(state, ret) ? -1 : 0;
}

TalObject *compressor_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static char *const keywords[] = {(char *)"format", (char *)"check", (char *)"preset", (char *)"filters",
                                     nullptr};
    int format = FORMAT_XZ;
    int check = -1;
    TalObject *preset_obj = Tal_None;
    TalObject *filters = Tal_None;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|iiOO:LZMACompressor", keywords, &format, &check, &preset_obj,
                                      &filters))
        return nullptr;
    LzmaState *state = lzma_state_of_type(type);
    if (format != FORMAT_XZ && check != -1 && check != LZMA_CHECK_NONE) {
        TalErr_SetString(TalExc_ValueError, "Integrity checks are only supported by FORMAT_XZ");
        return nullptr;
    }
    if (preset_obj != Tal_None && filters != Tal_None) {
        TalErr_SetString(TalExc_ValueError, "Cannot specify both preset and filter chain");
        return nullptr;
    }
    uint32_t preset = kDefaultPreset;
    if (preset_obj != Tal_None && !_TalLong_UInt32_Converter(preset_obj, &preset)) return nullptr;
    Compressor *self = (Compressor *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    lzma_attach_allocator(self->allocator, self->lzs);
    self->lock = streamlock::allocate();
    if (self->lock == nullptr || compressor_init_stream(self, state, format, check, preset, filters) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return (TalObject *)self;
}

void compressor_dealloc(TalObject *op) {
    Compressor *self = (Compressor *)op;
    TalTypeObject *type = Tal_TYPE(self);
    lzma_end(&self->lzs);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    type->tp_free(self);
    Tal_DECREF(type);
}

}  // namespace

/*[parser declaration]
_lzma.LZMACompressor.compress
    cls: defining_class
    data: Tal_buffer
    /
Provide data to the compressor object.

Returns a chunk of compressed data if possible, or b'' otherwise.

When you have finished providing data to the compressor, call the
flush() method to finish the compression process.
[end of parser declaration]*/
static TalObject *_lzma_LZMACompressor_compress_impl(Compressor *self, TalTypeObject *cls, Tal_buffer *data) {
    LzmaState *state = lzma_state_of_type(cls);
    streamlock::Hold hold(self->lock);
    if (self->flush_done) {
        TalErr_SetString(TalExc_ValueError, "Compressor has been flushed");
        return nullptr;
    }
    return compress_step(self, state, (const uint8_t *)data->buf, (size_t)data->len, LZMA_RUN);
}

/*[parser declaration]
_lzma.LZMACompressor.flush
    cls: defining_class
Finish the compression process.

Returns the compressed data left in internal buffers.

The compressor object may not be used after this method is called.
[end of parser declaration]*/
static TalObject *_lzma_LZMACompressor_flush_impl(Compressor *self, TalTypeObject *cls) {
    LzmaState *state = lzma_state_of_type(cls);
    streamlock::Hold hold(self->lock);
    if (self->flush_done) {
        TalErr_SetString(TalExc_ValueError, "Repeated call to flush()");
        return nullptr;
    }
    self->flush_done = 1; /* a failed flush ends the compressor too */
    return compress_step(self, state, nullptr, 0, LZMA_FINISH);
}

/* ---- decompressor -------------------------------------------------- */

/*[parser declaration]
_lzma.LZMADecompressor.__new__
    format: int(c_default="FORMAT_AUTO") = FORMAT_AUTO
    memlimit: object = None
    filters: object = None
Create a decompressor object for decompressing data incrementally.

  format
    Specifies the container format of the input stream.  If this is
    FORMAT_AUTO (the default), the decompressor will automatically detect
    whether the input is FORMAT_XZ or FORMAT_ALONE.  Streams created with
    FORMAT_RAW cannot be autodetected.
  memlimit
    Limit the amount of memory used by the decompressor.  This will cause
    decompression to fail if the input cannot be decompressed within the
    given limit.
  filters
    A custom filter chain.  This argument is required for FORMAT_RAW, and
    not accepted with any other format.  When provided, this should be a
    sequence of dicts, each indicating the ID and options for a single
    filter.

For one-shot decompression, use the decompress() function instead.
[end of parser declaration]*/
static TalObject *_lzma_LZMADecompressor_new_impl(TalTypeObject *type, int format, TalObject *memlimit,
                                                  TalObject *filters) {
    LzmaState *state = lzma_state_of_type(type);
    uint64_t limit = UINT64_MAX;
    if (memlimit != Tal_None) {
        if (format == FORMAT_RAW) {
            TalErr_SetString(TalExc_ValueError, "Cannot specify memory limit with FORMAT_RAW");
            return nullptr;
        }
        if (!_TalLong_UInt64_Converter(memlimit, &limit)) return nullptr;
    }
    if (format == FORMAT_RAW && filters == Tal_None) {
        TalErr_SetString(TalExc_ValueError, "Must specify filters for FORMAT_RAW");
        return nullptr;
    }
    if (format != FORMAT_RAW && filters != Tal_None) {
        TalErr_SetString(TalExc_ValueError, "Cannot specify filters except with FORMAT_RAW");
        return nullptr;
    }
    Decompressor *self = (Decompressor *)type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    lzma_attach_allocator(self->allocator, self->lzs);
    self->lzs.next_in = nullptr;
    self->lock = streamlock::allocate();
    if (self->lock == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->check = kCheckUnknown;
    self->needs_input = 1;
    self->unused_data = TalBytes_FromStringAndSize(nullptr, 0);
    if (self->unused_data == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    lzma_ret ret;
    const uint32_t tell = LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK;
    switch (format) {
    case FORMAT_AUTO:
        ret = lzma_auto_decoder(&self->lzs, limit, tell);
        break;
    case FORMAT_XZ:
        ret = lzma_stream_decoder(&self->lzs, limit, tell);
        break;
    case FORMAT_ALONE:
        self->check = LZMA_CHECK_NONE;
        ret = lzma_alone_decoder(&self->lzs, limit);
        break;
    case FORMAT_RAW: {
        self->check = LZMA_CHECK_NONE;
        FilterChain chain;
        if (lzma_read_filter_chain(state, chain, filters) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
        ret = lzma_raw_decoder(&self->lzs, chain.filters);
        break;
    }
    default:
        TalErr_Format(TalExc_ValueError, "Invalid container format: %d", format);
        Tal_DECREF(self);
        return nullptr;
    }
    if (lzma_error(state, ret)) {
        Tal_DECREF(self);
        return nullptr;
    }
    return (TalObject *)self;
}

/*[parser declaration]
_lzma.LZMADecompressor.decompress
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
static TalObject *_lzma_LZMADecompressor_decompress_impl(Decompressor *self, TalTypeObject *cls, Tal_buffer *data,
                                                         Tal_ssize_t max_length) {
    LzmaState *state = lzma_state_of_type(cls);
    streamlock::Hold hold(self->lock);
    if (self->eof) {
        TalErr_SetString(TalExc_EOFError, "Already at end of stream");
        return nullptr;
    }
    lzma_stream &lzs = self->lzs;
    if (keptinput::carry_in(self->kept, lzs.next_in, lzs.avail_in, data) < 0) return nullptr;
    blocks::Buffer buf;
    blocks::Guard guard(buf);
    TalObject *result = nullptr;
    bool room_left;
    if (blocks::begin_capped(buf, max_length, &lzs.next_out, &lzs.avail_out) < 0) goto fail;
    for (;;) {
        lzma_ret ret = lzma_run(lzs, LZMA_RUN);
        /* No progress for want of input, or for want of room when the caller
           asked for no more output, is not a fault of the stream. */
        if (ret == LZMA_BUF_ERROR && (lzs.avail_in == 0 || lzs.avail_out == 0)) ret = LZMA_OK;
        if (lzma_error(state, ret)) goto fail;
        if (ret == LZMA_NO_CHECK || ret == LZMA_GET_CHECK) self->check = lzma_get_check(&lzs);
        if (ret == LZMA_STREAM_END) {
            self->eof = 1;
            break;
        }
        /* A full output that is below the cap grows even when all input is
           consumed: the decoder may hold more output. */
        if (lzs.avail_out == 0) {
            if (blocks::reached_cap(buf, lzs.avail_out)) break;
            if (blocks::add_block(buf, &lzs.next_out, &lzs.avail_out) < 0) goto fail;
        } else if (lzs.avail_in == 0) {
            break;
        }
    }
    room_left = lzs.avail_out != 0;
    result = blocks::join_blocks(buf, (int64_t)lzs.avail_out);
    if (result == nullptr) goto fail;
    if (keptinput::carry_out(self->kept, lzs.next_in, lzs.avail_in, self->eof != 0, self->needs_input, room_left,
                             self->unused_data) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
fail:
    keptinput::drop(lzs.next_in);
    lzs.avail_in = 0;
    return nullptr;
}

/* ---- types and module ---------------------------------------------- */

namespace {

void decompressor_dealloc(TalObject *op) {
    Decompressor *self = (Decompressor *)op;
    TalTypeObject *type = Tal_TYPE(self);
    keptinput::release(self->kept);
    lzma_end(&self->lzs);
    Tal_XDECREF(self->unused_data);
    if (self->lock != nullptr) TalThread_free_lock(self->lock);
    type->tp_free(self);
    Tal_DECREF(type);
}

int lzma_traverse_type(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

// clang-format off
TalMethodDef compressor_methods[] = {
    _LZMA_LZMACOMPRESSOR_COMPRESS_METHODDEF
    _LZMA_LZMACOMPRESSOR_FLUSH_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef decompressor_methods[] = {
    _LZMA_LZMADECOMPRESSOR_DECOMPRESS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef decompressor_members[] = {
    {"check", Tal_T_INT, offsetof(Decompressor, check), Tal_READONLY,
     "ID of the integrity check used by the input stream."},
    {"eof", Tal_T_BOOL, offsetof(Decompressor, eof), Tal_READONLY,
     "True if the end-of-stream marker has been reached."},
    {"needs_input", Tal_T_BOOL, offsetof(Decompressor, needs_input), Tal_READONLY,
     "True if more input is needed before more decompressed data can be produced."},
    {"unused_data", Tal_T_OBJECT_EX, offsetof(Decompressor, unused_data), Tal_READONLY,
     "Data found after the end of the compressed stream."},
    {nullptr, 0, 0, 0, nullptr},
};

const char compressor_doc[] = "LZMACompressor(format=FORMAT_XZ, check=-1, preset=None, filters=None)\n"
                              "\n"
                              "Create a compressor object for compressing data incrementally.\n"
                              "\n"
                              "format specifies the container format to use for the output. This can\n"
                              "be FORMAT_XZ (default), FORMAT_ALONE, or FORMAT_RAW.\n"
                              "\n"
                              "check specifies the integrity check to use. For FORMAT_XZ, the default\n"
                              "is CHECK_CRC64. FORMAT_ALONE and FORMAT_RAW do not support integrity\n"
                              "checks; for these formats, check must be omitted, or be CHECK_NONE.\n"
                              "\n"
                              "The settings used by the compressor can be specified either as a\n"
                              "preset compression level (with the 'preset' argument), or in detail\n"
                              "as a custom filter chain (with the 'filters' argument). For FORMAT_XZ\n"
                              "and FORMAT_ALONE, the default is to use the PRESET_DEFAULT preset\n"
                              "level. For FORMAT_RAW, the caller must always specify a filter chain;\n"
                              "the raw compressor does not support preset compression levels.\n"
                              "\n"
                              "preset (if provided) should be an integer in the range 0-9, optionally\n"
                              "OR-ed with the constant PRESET_EXTREME.\n"
                              "\n"
                              "filters (if provided) should be a sequence of dicts. Each dict should\n"
                              "have an entry for \"id\" indicating the ID of the filter, plus\n"
                              "additional entries for options to the filter.\n"
                              "\n"
                              "For one-shot compression, use the compress() function instead.\n";

TalType_Slot compressor_slots[] = {
    {Tal_tp_dealloc, (void *)compressor_dealloc},  {Tal_tp_methods, compressor_methods},
    {Tal_tp_new, (void *)compressor_new},          {Tal_tp_doc, (void *)compressor_doc},
    {Tal_tp_traverse, (void *)lzma_traverse_type}, {0, nullptr},
};

TalType_Slot decompressor_slots[] = {
    {Tal_tp_dealloc, (void *)decompressor_dealloc},
    {Tal_tp_methods, decompressor_methods},
    {Tal_tp_new, (void *)_lzma_LZMADecompressor_new},
    {Tal_tp_doc, (void *)_lzma_LZMADecompressor_new__doc__},
    {Tal_tp_traverse, (void *)lzma_traverse_type},
    {Tal_tp_members, decompressor_members},
    {0, nullptr},
};

TalType_Spec compressor_spec = {
    "_lzma.LZMACompressor",
    sizeof(Compressor),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    compressor_slots,
};

TalType_Spec decompressor_spec = {
    "_lzma.LZMADecompressor",
    sizeof(Decompressor),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    decompressor_slots,
};

// clang-format off
TalMethodDef lzma_methods[] = {
    _LZMA_IS_CHECK_SUPPORTED_METHODDEF
    _LZMA__ENCODE_FILTER_PROPERTIES_METHODDEF
    _LZMA__DECODE_FILTER_PROPERTIES_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

struct Constant {
    const char *name;
    long long value;
};

const Constant lzma_format_constants[] = {
    {"FORMAT_AUTO", FORMAT_AUTO},
    {"FORMAT_XZ", FORMAT_XZ},
    {"FORMAT_ALONE", FORMAT_ALONE},
    {"FORMAT_RAW", FORMAT_RAW},
};

const Constant lzma_library_constants[] = {
    {"CHECK_NONE", LZMA_CHECK_NONE},
    {"CHECK_CRC32", LZMA_CHECK_CRC32},
    {"CHECK_CRC64", LZMA_CHECK_CRC64},
    {"CHECK_SHA256", LZMA_CHECK_SHA256},
    {"CHECK_ID_MAX", LZMA_CHECK_ID_MAX},
    {"CHECK_UNKNOWN", kCheckUnknown},
    {"FILTER_LZMA1", (long long)LZMA_FILTER_LZMA1},
    {"FILTER_LZMA2", (long long)LZMA_FILTER_LZMA2},
    {"FILTER_DELTA", (long long)LZMA_FILTER_DELTA},
    {"FILTER_X86", (long long)LZMA_FILTER_X86},
    {"FILTER_IA64", (long long)LZMA_FILTER_IA64},
    {"FILTER_ARM", (long long)LZMA_FILTER_ARM},
    {"FILTER_ARMTHUMB", (long long)LZMA_FILTER_ARMTHUMB},
    {"FILTER_SPARC", (long long)LZMA_FILTER_SPARC},
    {"FILTER_POWERPC", (long long)LZMA_FILTER_POWERPC},
    {"MF_HC3", LZMA_MF_HC3},
    {"MF_HC4", LZMA_MF_HC4},
    {"MF_BT2", LZMA_MF_BT2},
    {"MF_BT3", LZMA_MF_BT3},
    {"MF_BT4", LZMA_MF_BT4},
    {"MODE_FAST", LZMA_MODE_FAST},
    {"MODE_NORMAL", LZMA_MODE_NORMAL},
    {"PRESET_DEFAULT", LZMA_PRESET_DEFAULT},
    {"PRESET_EXTREME", (long long)LZMA_PRESET_EXTREME},
};

int lzma_exec(TalObject *module) {
    LzmaState *state = lzma_state_of(module);
    state->empty_tuple = TalTuple_New(0);
    if (state->empty_tuple == nullptr) return -1;
    for (const Constant &c : lzma_format_constants) {
        if (TalModule_AddIntConstant(module, c.name, (long)c.value) < 0) return -1;
    }
    for (const Constant &c : lzma_library_constants) {
        if (TalModule_Add(module, c.name, TalLong_FromLongLong(c.value)) < 0) return -1;
    }
    state->error = TalErr_NewExceptionWithDoc("_lzma.LZMAError", "Call to liblzma failed.", nullptr, nullptr);
    if (state->error == nullptr || TalModule_AddType(module, (TalTypeObject *)state->error) < 0) return -1;
    if (tal_add_type(module, &compressor_spec, &state->compressor_type) < 0) return -1;
    if (tal_add_type(module, &decompressor_spec, &state->decompressor_type) < 0) return -1;
    return 0;
}

int lzma_traverse(TalObject *module, visitproc visit, void *arg) {
    LzmaState *state = lzma_state_of(module);
    Tal_VISIT(state->compressor_type);
    Tal_VISIT(state->decompressor_type);
    Tal_VISIT(state->error);
    Tal_VISIT(state->empty_tuple);
    return 0;
}

int lzma_clear(TalObject *module) {
    LzmaState *state = lzma_state_of(module);
    Tal_CLEAR(state->compressor_type);
    Tal_CLEAR(state->decompressor_type);
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->empty_tuple);
    return 0;
}

void lzma_free(void *module) { lzma_clear((TalObject *)module); }

TalModuleDef_Slot lzma_slots[] = {
    {Tal_mod_exec, (void *)lzma_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef lzma_module = {
    TalModuleDef_HEAD_INIT, "_lzma",    nullptr,   sizeof(LzmaState), lzma_methods, lzma_slots,
    lzma_traverse,          lzma_clear, lzma_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__lzma(void) { return TalModuleDef_Init(&lzma_module); }
