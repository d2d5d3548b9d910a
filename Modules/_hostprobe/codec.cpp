/* _hostprobe unit codec: the codec registry and the standard error
   handlers, None passed as a null name where a null name means
   something. */
#include "hostprobe.h"

namespace {

// Exposes the codec calls to scripts with little more than argument parsing in between. Calls that
// share a C signature share one function template, which takes the runtime function as its
// template argument, so each table row gets a plain method of its own. Results and exceptions of
// the runtime pass through unchanged, while status codes become None or a null return.
TalObject *codec_register(TalObject *, TalObject *search) {
    if (TalCodec_Register(search) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *codec_unregister(TalObject *, TalObject *search) {
    if (TalCodec_Unregister(search) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *codec_known_encoding(TalObject *, TalObject *args) {
    const char *encoding;
    // The z format turns None into a null pointer, so a script can try the null name; a string
    // arrives as its C text.
    if (!TalArg_ParseTuple(args, "z", &encoding)) {
        return nullptr;
    }
    return TalBool_FromLong(TalCodec_KnownEncoding(encoding));
}

template <TalObject *(*Code)(TalObject *, const char *, const char *)>
TalObject *codec_code(TalObject *, TalObject *args) {
    // encoding and errors start as null because the parser leaves omitted optional arguments
    // untouched. Leaving one out and passing None therefore reach the runtime as the same call.
    TalObject *input;
    const char *encoding = nullptr, *errors = nullptr;
    if (!TalArg_ParseTuple(args, "O|zz", &input, &encoding, &errors)) {
        return nullptr;
    }
    return Code(input, encoding, errors);
}

template <TalObject *(*Get)(const char *)> TalObject *codec_by_name(TalObject *, TalObject *args) {
    // Serves the encoder, decoder and error handler lookups alike, since each takes one name and
    // returns an object. For codec_lookup_error the name is that of a handler, not of an encoding.
    const char *name;
    if (!TalArg_ParseTuple(args, "z", &name)) {
        return nullptr;
    }
    return Get(name);
}

template <TalObject *(*Get)(const char *, const char *)>
TalObject *codec_incremental(TalObject *, TalObject *args) {
    // Both arguments must be given here, unlike in codec_code, but either may be None to pass
    // null.
    const char *encoding, *errors;
    if (!TalArg_ParseTuple(args, "zz", &encoding, &errors)) {
        return nullptr;
    }
    return Get(encoding, errors);
}

template <TalObject *(*Get)(const char *, TalObject *, const char *)>
TalObject *codec_stream(TalObject *, TalObject *args) {
    // The stream goes to the runtime as it is, with no check here that it can be read or written.
    const char *encoding, *errors;
    TalObject *stream;
    if (!TalArg_ParseTuple(args, "zOz", &encoding, &stream, &errors)) {
        return nullptr;
    }
    return Get(encoding, stream, errors);
}

TalObject *codec_register_error(TalObject *, TalObject *args) {
    const char *name;
    TalObject *handler;
    // The name is parsed with s, so None is refused with an exception instead of becoming a null
    // name as in the lookups.
    if (!TalArg_ParseTuple(args, "sO", &name, &handler)) {
        return nullptr;
    }
    if (TalCodec_RegisterError(name, handler) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

template <TalObject *(*Handler)(TalObject *)> TalObject *codec_error_handler(TalObject *, TalObject *exc) {
    // A METH_O method receives its one argument directly, so exc is whatever object the script
    // passed. Whether it is a suitable exception is left to the handler.
    HOSTPROBE_ASSERT(exc != nullptr);
    return Handler(exc);
}

TalMethodDef codec_methods[] = {
    {"codec_register", codec_register, METH_O, nullptr},
    {"codec_unregister", codec_unregister, METH_O, nullptr},
    {"codec_known_encoding", codec_known_encoding, METH_VARARGS, nullptr},
    {"codec_encode", codec_code<TalCodec_Encode>, METH_VARARGS, nullptr},
    {"codec_decode", codec_code<TalCodec_Decode>, METH_VARARGS, nullptr},
    {"codec_encoder", codec_by_name<TalCodec_Encoder>, METH_VARARGS, nullptr},
    {"codec_decoder", codec_by_name<TalCodec_Decoder>, METH_VARARGS, nullptr},
    {"codec_incremental_encoder", codec_incremental<TalCodec_IncrementalEncoder>, METH_VARARGS, nullptr},
    {"codec_incremental_decoder", codec_incremental<TalCodec_IncrementalDecoder>, METH_VARARGS, nullptr},
    {"codec_stream_reader", codec_stream<TalCodec_StreamReader>, METH_VARARGS, nullptr},
    {"codec_stream_writer", codec_stream<TalCodec_StreamWriter>, METH_VARARGS, nullptr},
    {"codec_register_error", codec_register_error, METH_VARARGS, nullptr},
    {"codec_lookup_error", codec_by_name<TalCodec_LookupError>, METH_VARARGS, nullptr},
    {"codec_strict_errors", codec_error_handler<TalCodec_StrictErrors>, METH_O, nullptr},
    {"codec_ignore_errors", codec_error_handler<TalCodec_IgnoreErrors>, METH_O, nullptr},
    {"codec_replace_errors", codec_error_handler<TalCodec_ReplaceErrors>, METH_O, nullptr},
    {"codec_xmlcharrefreplace_errors", codec_error_handler<TalCodec_XMLCharRefReplaceErrors>, METH_O, nullptr},
    {"codec_backslashreplace_errors", codec_error_handler<TalCodec_BackslashReplaceErrors>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_codec(TalObject *m) { return TalModule_AddFunctions(m, codec_methods); }
