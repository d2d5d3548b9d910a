/* talexpat.xmlparser: one expat parser and the Talvo settings around it.
   Instances come from talexpat.ParserCreate and from a parser's
   ExternalEntityParserCreate (a child shares its parent's expat state and
   keeps the parent alive). Parse feeds a bytes-like object or a str at
   most 1 MiB per expat call; ParseFile reads 2048 bytes at a time straight
   into expat's own buffer.

   expat is not re-entrant: while Parse or ParseFile runs, a handler or a
   read method calling either of them on the same parser is refused. A
   child parser, with its own expat parser, may parse inside its parent's
   handlers. */
#include "talexpat_internal.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int kParseChunk = 1 << 20;
constexpr int kReadSize = 2048;
constexpr int32_t kDefaultBufferSize = 8192;

const XML_Memory_Handling_Suite memory_suite = {TalMem_Malloc, TalMem_Realloc, TalMem_Free};

XmlParserObject *parser_alloc(TalTypeObject *type) {
    XmlParserObject *self = TalObject_GC_New(XmlParserObject, type);
    if (self == nullptr) return nullptr;
    self->expat_parser = nullptr;
    self->parent = nullptr;
    self->ordered_attributes = 0;
    self->specified_attributes = 0;
    self->in_callback = 0;
    self->namespace_prefixes = 0;
    self->buffer = nullptr;
    self->buffer_size = kDefaultBufferSize;
    self->buffer_used = 0;
    self->reparse_deferral_enabled = 1;
    self->in_parse = 0;
    self->intern = nullptr;
    self->handlers = nullptr;
    for (TalObject *&name : self->name_cache) name = nullptr;
    return self;
}

int parser_alloc_handlers(XmlParserObject *self) {
    int count = talexpat_handler_count();
    self->handlers = TalMem_New(TalObject *, count);
    if (self->handlers == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < count; i++) self->handlers[i] = nullptr;
    return 0;
}

/* Holds the parser object and its busy flag across one Parse or ParseFile. */
class ParseScope {
public:
    explicit ParseScope(XmlParserObject *self) : self_(self) {
        Tal_INCREF(self_);
        self_->in_parse = 1;
    }
    ~ParseScope() {
        self_->in_parse = 0;
        Tal_DECREF(self_);
    }
    ParseScope(const ParseScope &) = delete;
    ParseScope &operator=(const ParseScope &) = delete;

private:
    XmlParserObject *self_;
};

bool parse_refused(XmlParserObject *self) {
    if (!self->in_parse) return false;
    TalErr_SetString(TalExc_RuntimeError, "cannot parse with a parser that is already parsing");
    return true;
}

TalObject *raise_current_error(TalexpatState *state, XmlParserObject *self, enum XML_Error code,
                               const char *message) {
    return talexpat_raise_error(state, code, XML_GetCurrentLineNumber(self->expat_parser),
                                XML_GetCurrentColumnNumber(self->expat_parser), message);
}

/* A handler's exception comes first; then expat's own failure; then the
   character data still buffered is delivered. */
TalObject *parse_result(TalexpatState *state, XmlParserObject *self, int status) {
    if (TalErr_Occurred()) return nullptr;
    if (status == 0) return raise_current_error(state, self, XML_GetErrorCode(self->expat_parser), nullptr);
    if (talexpat_flush_text_buffer(self) < 0) return nullptr;
    return TalLong_FromLong(status);
}

int delete_refused(TalObject *value) {
    if (value != nullptr) return 0;
    TalErr_SetString(TalExc_RuntimeError, "Cannot delete attribute");
    return -1;
}

}  // namespace

TalObject *talexpat_parser_new(TalexpatState *state, const char *encoding, const char *separator,
                               TalObject *intern) {
    XmlParserObject *self = parser_alloc(state->parser_type);
    if (self == nullptr) return nullptr;
    self->intern = Tal_XNewRef(intern);
    self->expat_parser = XML_ParserCreate_MM(encoding, &memory_suite, separator);
    if (self->expat_parser == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "XML_ParserCreate failed");
        Tal_DECREF(self);
        return nullptr;
    }
    /* The runtime keeps a salt word for expat's hash tables after the
       string-hash key. */
    unsigned long salt;
    memcpy(&salt, _Tal_HashSecret.uc + 16, sizeof(salt));
    XML_SetHashSalt(self->expat_parser, salt);
    XML_SetUserData(self->expat_parser, self);
    XML_SetUnknownEncodingHandler(self->expat_parser, talexpat_single_byte_encoding_handler, nullptr);
    if (parser_alloc_handlers(self) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    TalObject_GC_Track(self);
    return (TalObject *)self;
}

/*[parser declaration]
module talexpat
class talexpat.xmlparser "XmlParserObject *" ""
[end of parser declaration]*/

#include "clinic/parser.cpp.h"

/*[parser declaration]
talexpat.xmlparser.Parse
    cls: defining_class
    data: object
    isfinal: bool = False
    /
Parse XML data.

'isfinal' should be true at end of input.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_Parse_impl(XmlParserObject *self, TalTypeObject *cls, TalObject *data,
                                                int isfinal) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr || parse_refused(self)) return nullptr;
    Tal_buffer view = {};
    bool have_view = false;
    const char *s;
    Tal_ssize_t left;
    if (TalUnicode_Check(data)) {
        s = TalUnicode_AsUTF8AndSize(data, &left);
        if (s == nullptr) return nullptr;
        XML_SetEncoding(self->expat_parser, "utf-8");
    } else {
        if (TalObject_GetBuffer(data, &view, TalBUF_SIMPLE) < 0) return nullptr;
        have_view = true;
        s = (const char *)view.buf;
        left = view.len;
    }
    int status = 1;
    {
        ParseScope scope(self);
        while (left > kParseChunk) {
            status = XML_Parse(self->expat_parser, s, kParseChunk, 0);
            if (status == 0) break;
            s += kParseChunk;
            left -= kParseChunk;
        }
        if (status != 0) status = XML_Parse(self->expat_parser, s, (int)left, isfinal);
    }
    if (have_view) TalBuffer_Release(&view);
    return parse_result(state, self, status);
}

/*[parser declaration]
talexpat.xmlparser.ParseFile
    cls: defining_class
    file: object
    /
Parse XML data from file-like object.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_ParseFile_impl(XmlParserObject *self, TalTypeObject *cls, TalObject *file) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr || parse_refused(self)) return nullptr;
    TalObject *read;
    if (TalObject_GetOptionalAttr(file, state->read_name, &read) < 0) return nullptr;
    if (read == nullptr) {
        TalErr_SetString(TalExc_TypeError, "argument must have 'read' attribute");
        return nullptr;
    }
    /* The busy flag also covers read(): a Parse from there would move the
       buffer expat handed out. */
    ParseScope scope(self);
    int status = 1;
    for (;;) {
        void *buf = XML_GetBuffer(self->expat_parser, kReadSize);
        if (buf == nullptr) {
            status = 0;
            break;
        }
        TalObject *data = TalObject_CallFunction(read, "i", kReadSize);
        if (data == nullptr) {
            Tal_DECREF(read);
            return nullptr;
        }
        const char *bytes;
        Tal_ssize_t length;
        if (TalBytes_Check(data)) {
            bytes = TalBytes_AS_STRING(data);
            length = TalBytes_GET_SIZE(data);
        } else if (TalByteArray_Check(data)) {
            bytes = TalByteArray_AS_STRING(data);
            length = TalByteArray_GET_SIZE(data);
        } else {
            TalErr_Format(TalExc_TypeError, "read() did not return a bytes object (type=%.400s)",
                          Tal_TYPE(data)->tp_name);
            Tal_DECREF(data);
            Tal_DECREF(read);
            return nullptr;
        }
        if (length > kReadSize) {
            TalErr_Format(TalExc_ValueError, "read() returned too much data: %i bytes requested, %zd returned",
                          kReadSize, length);
            Tal_DECREF(data);
            Tal_DECREF(read);
            return nullptr;
        }
        if (length > 0) memcpy(buf, bytes, (size_t)length);
        Tal_DECREF(data);
        status = XML_ParseBuffer(self->expat_parser, (int)length, length == 0);
        if (TalErr_Occurred()) {
            Tal_DECREF(read);
            return nullptr;
        }
        if (status == 0 || length == 0) break;
    }
    Tal_DECREF(read);
    return parse_result(state, self, status);
}

/*[parser declaration]
talexpat.xmlparser.SetBase
    base: str
    /
Set the base URL for the parser.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_SetBase_impl(XmlParserObject *self, const char *base) {
    if (!XML_SetBase(self->expat_parser, base)) return TalErr_NoMemory();
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.GetBase
Return base URL string for the parser.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_GetBase_impl(XmlParserObject *self) {
    const char *base = XML_GetBase(self->expat_parser);
    if (base == nullptr) Tal_RETURN_NONE;
    return TalUnicode_DecodeUTF8(base, (Tal_ssize_t)strlen(base), "strict");
}

/*[parser declaration]
talexpat.xmlparser.GetInputContext
Return the untranslated text of the input that caused the current event.

If the event was generated by a large amount of text (such as a start tag
for an element with many attributes), not all of the text may be available.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_GetInputContext_impl(XmlParserObject *self) {
    if (self->in_callback) {
        int offset, size;
        const char *buffer = XML_GetInputContext(self->expat_parser, &offset, &size);
        if (buffer != nullptr) return TalBytes_FromStringAndSize(buffer + offset, size - offset);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.ExternalEntityParserCreate
    cls: defining_class
    context: str(accept={str, NoneType})
    encoding: str = NULL
    /
Create a parser for parsing an external entity based on the information passed to the ExternalEntityRefHandler.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_ExternalEntityParserCreate_impl(XmlParserObject *self, TalTypeObject *cls,
                                                                     const char *context, const char *encoding) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr) return nullptr;
    XmlParserObject *child = parser_alloc(state->parser_type);
    if (child == nullptr) return nullptr;
    child->buffer_size = self->buffer_size;
    child->ordered_attributes = self->ordered_attributes;
    child->specified_attributes = self->specified_attributes;
    child->namespace_prefixes = self->namespace_prefixes;
    /* expat hands the child its parent's deferral setting. */
    child->reparse_deferral_enabled = self->reparse_deferral_enabled;
    child->expat_parser = XML_ExternalEntityParserCreate(self->expat_parser, context, encoding);
    child->parent = Tal_NewRef((TalObject *)self);
    child->intern = Tal_XNewRef(self->intern);
    if (self->buffer != nullptr) child->buffer = (char *)TalMem_Malloc((size_t)child->buffer_size);
    if (child->expat_parser == nullptr || (self->buffer != nullptr && child->buffer == nullptr)) {
        Tal_DECREF(child);
        return TalErr_NoMemory();
    }
    XML_SetUserData(child->expat_parser, child);
    if (parser_alloc_handlers(child) < 0) {
        Tal_DECREF(child);
        return nullptr;
    }
    talexpat_copy_handlers(child, self);
    TalObject_GC_Track(child);
    return (TalObject *)child;
}

/*[parser declaration]
talexpat.xmlparser.SetParamEntityParsing
    flag: int
    /
Controls parsing of parameter entities (including the external DTD subset).

Possible flag values are XML_PARAM_ENTITY_PARSING_NEVER,
XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE and
XML_PARAM_ENTITY_PARSING_ALWAYS. Returns true if setting the flag
was successful.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_SetParamEntityParsing_impl(XmlParserObject *self, int flag) {
    return TalLong_FromLong(XML_SetParamEntityParsing(self->expat_parser, (enum XML_ParamEntityParsing)flag));
}

/*[parser declaration]
talexpat.xmlparser.UseForeignDTD
    cls: defining_class
    flag: bool = True
    /
Allows the application to provide an artificial external subset if one is not specified as part of the document instance.

This readily allows the use of a 'default' document type controlled by the
application, while still getting the advantage of providing document type
information to the parser. 'flag' defaults to True if not provided.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_UseForeignDTD_impl(XmlParserObject *self, TalTypeObject *cls, int flag) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr) return nullptr;
    enum XML_Error rc = XML_UseForeignDTD(self->expat_parser, flag ? XML_TRUE : XML_FALSE);
    if (rc != XML_ERROR_NONE) return raise_current_error(state, self, rc, nullptr);
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.SetAllocTrackerActivationThreshold
    cls: defining_class
    threshold: unsigned_long_long
    /
Sets the number of allocated bytes of dynamic memory needed to activate protection against disproportionate use of RAM.

By default, parser objects have an allocation activation threshold of 64 MiB.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_SetAllocTrackerActivationThreshold_impl(XmlParserObject *self,
                                                                             TalTypeObject *cls,
                                                                             unsigned long long threshold) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr) return nullptr;
    if (talexpat_SetAllocTrackerActivationThreshold(self->expat_parser, threshold) != XML_TRUE)
        return raise_current_error(state, self, XML_ERROR_INVALID_ARGUMENT, "parser must be a root parser");
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.SetAllocTrackerMaximumAmplification
    cls: defining_class
    max_factor: object
    /
Sets the maximum amplification factor between direct input and bytes of dynamic memory allocated.

The amplification factor is calculated as "allocated / direct" while parsing,
where "direct" is the number of bytes read from the primary document in parsing
and "allocated" is the number of bytes of dynamic memory allocated in the parser
hierarchy.

The 'max_factor' value must be a non-NaN floating point value greater than
or equal to 1.0. Amplification factors greater than 100.0 can be observed
near the start of parsing even with benign files in practice. In particular,
the activation threshold should be carefully chosen to avoid false positives.

By default, parser objects have a maximum amplification factor of 100.0.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_SetAllocTrackerMaximumAmplification_impl(XmlParserObject *self,
                                                                              TalTypeObject *cls,
                                                                              TalObject *max_factor) {
    TalexpatState *state = talexpat_state_of_type(cls);
    if (state == nullptr) return nullptr;
    double value =
        TalFloat_CheckExact(max_factor) ? TalFloat_AS_DOUBLE(max_factor) : TalFloat_AsDouble(max_factor);
    float factor = (float)value;
    if (factor == -1.0f && TalErr_Occurred()) return nullptr;
    if (talexpat_SetAllocTrackerMaximumAmplification(self->expat_parser, factor) != XML_TRUE) {
        const char *message = std::isnan(factor) || factor < 1.0f ? "'max_factor' must be at least 1.0"
                                                                  : "parser must be a root parser";
        return raise_current_error(state, self, XML_ERROR_INVALID_ARGUMENT, message);
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.SetReparseDeferralEnabled
    enabled: bool
    /
Enable/Disable reparse deferral; enabled by default with Expat >=2.6.0.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_SetReparseDeferralEnabled_impl(XmlParserObject *self, int enabled) {
    talexpat_SetReparseDeferralEnabled(self->expat_parser, enabled ? XML_TRUE : XML_FALSE);
    self->reparse_deferral_enabled = enabled ? 1 : 0;
    Tal_RETURN_NONE;
}

/*[parser declaration]
talexpat.xmlparser.GetReparseDeferralEnabled
Retrieve reparse deferral enabled status; always returns false with Expat <2.6.0.
[end of parser declaration]*/
static TalObject *talexpat_xmlparser_GetReparseDeferralEnabled_impl(XmlParserObject *self) {
    return TalBool_FromLong(self->reparse_deferral_enabled);
}

namespace {

/* ---- positions and settings ---------------------------------------- */

template <auto Position> TalObject *get_position(TalObject *op, void *) {
    return TalLong_FromLong((long)Position(((XmlParserObject *)op)->expat_parser));
}

TalObject *get_buffer_size(TalObject *op, void *) {
    return TalLong_FromLong(((XmlParserObject *)op)->buffer_size);
}
TalObject *get_buffer_used(TalObject *op, void *) {
    return TalLong_FromLong(((XmlParserObject *)op)->buffer_used);
}
TalObject *get_buffer_text(TalObject *op, void *) {
    return TalBool_FromLong(((XmlParserObject *)op)->buffer != nullptr);
}

/* Delivers what is buffered and frees the buffer; the delivery may run a
   handler that frees or replaces the buffer itself. */
int drop_buffer(XmlParserObject *self) {
    if (talexpat_flush_text_buffer(self) < 0) return -1;
    TalMem_Free(self->buffer);
    self->buffer = nullptr;
    self->buffer_used = 0;
    return 0;
}

int set_buffer_text(TalObject *op, TalObject *value, void *) {
    XmlParserObject *self = (XmlParserObject *)op;
    if (delete_refused(value) < 0) return -1;
    int on = TalObject_IsTrue(value);
    if (on < 0) return -1;
    if (!on) return self->buffer != nullptr ? drop_buffer(self) : 0;
    if (self->buffer == nullptr) {
        self->buffer = (char *)TalMem_Malloc((size_t)self->buffer_size);
        if (self->buffer == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        self->buffer_used = 0;
    }
    return 0;
}

int set_buffer_size(TalObject *op, TalObject *value, void *) {
    XmlParserObject *self = (XmlParserObject *)op;
    if (delete_refused(value) < 0) return -1;
    if (!TalLong_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "buffer_size must be an integer");
        return -1;
    }
    long size = TalLong_AsLong(value);
    if (size <= 0) {
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_ValueError, "buffer_size must be greater than zero");
        return -1;
    }
    if (size == self->buffer_size) return 0;
    if (size > INT32_MAX) {
        TalErr_Format(TalExc_ValueError, "buffer_size must not be greater than %i", INT32_MAX);
        return -1;
    }
    if (self->buffer != nullptr && drop_buffer(self) < 0) return -1;
    char *buffer = (char *)TalMem_Malloc((size_t)size);
    if (buffer == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    /* A handler run by the flush above may have made a buffer of its own. */
    TalMem_Free(self->buffer);
    self->buffer = buffer;
    self->buffer_used = 0;
    self->buffer_size = (int32_t)size;
    return 0;
}

int set_flag(TalObject *value, int32_t *field) {
    if (delete_refused(value) < 0) return -1;
    int on = TalObject_IsTrue(value);
    if (on < 0) return -1;
    *field = on;
    return 0;
}

TalObject *get_namespace_prefixes(TalObject *op, void *) {
    return TalBool_FromLong(((XmlParserObject *)op)->namespace_prefixes);
}
int set_namespace_prefixes(TalObject *op, TalObject *value, void *) {
    XmlParserObject *self = (XmlParserObject *)op;
    if (set_flag(value, &self->namespace_prefixes) < 0) return -1;
    XML_SetReturnNSTriplet(self->expat_parser, self->namespace_prefixes);
    return 0;
}

TalObject *get_ordered_attributes(TalObject *op, void *) {
    return TalBool_FromLong(((XmlParserObject *)op)->ordered_attributes);
}
int set_ordered_attributes(TalObject *op, TalObject *value, void *) {
    return set_flag(value, &((XmlParserObject *)op)->ordered_attributes);
}

TalObject *get_specified_attributes(TalObject *op, void *) {
    return TalBool_FromLong(((XmlParserObject *)op)->specified_attributes);
}
int set_specified_attributes(TalObject *op, TalObject *value, void *) {
    return set_flag(value, &((XmlParserObject *)op)->specified_attributes);
}

TalGetSetDef parser_getset[] = {
    {"ErrorCode", get_position<XML_GetErrorCode>, nullptr, nullptr, nullptr},
    {"ErrorLineNumber", get_position<XML_GetCurrentLineNumber>, nullptr, nullptr, nullptr},
    {"ErrorColumnNumber", get_position<XML_GetCurrentColumnNumber>, nullptr, nullptr, nullptr},
    {"ErrorByteIndex", get_position<XML_GetCurrentByteIndex>, nullptr, nullptr, nullptr},
    {"CurrentLineNumber", get_position<XML_GetCurrentLineNumber>, nullptr, nullptr, nullptr},
    {"CurrentColumnNumber", get_position<XML_GetCurrentColumnNumber>, nullptr, nullptr, nullptr},
    {"CurrentByteIndex", get_position<XML_GetCurrentByteIndex>, nullptr, nullptr, nullptr},
    {"buffer_size", get_buffer_size, set_buffer_size, nullptr, nullptr},
    {"buffer_text", get_buffer_text, set_buffer_text, nullptr, nullptr},
    {"buffer_used", get_buffer_used, nullptr, nullptr, nullptr},
    {"namespace_prefixes", get_namespace_prefixes, set_namespace_prefixes, nullptr, nullptr},
    {"ordered_attributes", get_ordered_attributes, set_ordered_attributes, nullptr, nullptr},
    {"specified_attributes", get_specified_attributes, set_specified_attributes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMemberDef parser_members[] = {
    {"intern", _Tal_T_OBJECT, offsetof(XmlParserObject, intern), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// clang-format off
TalMethodDef parser_methods[] = {
    TALEXPAT_XMLPARSER_PARSE_METHODDEF
    TALEXPAT_XMLPARSER_PARSEFILE_METHODDEF
    TALEXPAT_XMLPARSER_SETBASE_METHODDEF
    TALEXPAT_XMLPARSER_GETBASE_METHODDEF
    TALEXPAT_XMLPARSER_GETINPUTCONTEXT_METHODDEF
    TALEXPAT_XMLPARSER_EXTERNALENTITYPARSERCREATE_METHODDEF
    TALEXPAT_XMLPARSER_SETPARAMENTITYPARSING_METHODDEF
    TALEXPAT_XMLPARSER_USEFOREIGNDTD_METHODDEF
    TALEXPAT_XMLPARSER_SETALLOCTRACKERACTIVATIONTHRESHOLD_METHODDEF
    TALEXPAT_XMLPARSER_SETALLOCTRACKERMAXIMUMAMPLIFICATION_METHODDEF
    TALEXPAT_XMLPARSER_SETREPARSEDEFERRALENABLED_METHODDEF
    TALEXPAT_XMLPARSER_GETREPARSEDEFERRALENABLED_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- collector support and teardown -------------------------------- */

int parser_traverse(TalObject *op, visitproc visit, void *arg) {
    XmlParserObject *self = (XmlParserObject *)op;
    if (self->handlers != nullptr) {
        for (int i = 0, n = talexpat_handler_count(); i < n; i++) Tal_VISIT(self->handlers[i]);
    }
    Tal_VISIT(self->parent);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

int parser_clear(TalObject *op) {
    XmlParserObject *self = (XmlParserObject *)op;
    talexpat_reset_handlers(self);
    Tal_CLEAR(self->intern);
    return 0;
}

void parser_dealloc(TalObject *op) {
    XmlParserObject *self = (XmlParserObject *)op;
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(self);
    parser_clear(op);
    if (self->expat_parser != nullptr) {
        XML_ParserFree(self->expat_parser);
        self->expat_parser = nullptr;
    }
    /* Only now: a child's expat parser uses its parent's. */
    Tal_CLEAR(self->parent);
    TalMem_Free(self->handlers);
    self->handlers = nullptr;
    TalMem_Free(self->buffer);
    self->buffer = nullptr;
    for (TalObject *&name : self->name_cache) Tal_CLEAR(name);
    TalObject_GC_Del(self);
    Tal_DECREF(type);
}

TalType_Slot parser_slots[] = {
    {Tal_tp_dealloc, (void *)parser_dealloc}, {Tal_tp_traverse, (void *)parser_traverse},
    {Tal_tp_clear, (void *)parser_clear},     {Tal_tp_methods, parser_methods},
    {Tal_tp_members, parser_members},         {Tal_tp_getset, parser_getset},
    {Tal_tp_doc, (void *)"XML parser"},       {0, nullptr},
};

}  // namespace

TalType_Spec talexpat_parser_spec = {
    "talexpat.xmlparser",
    sizeof(XmlParserObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    parser_slots,
};
