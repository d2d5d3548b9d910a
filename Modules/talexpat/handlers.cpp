/* The 22 handler attributes of talexpat.xmlparser and the trampolines
   expat calls for them, character-data buffering, and the unknown-encoding
   callback installed on every parser.

   A trampoline converts expat's UTF-8 texts to Talvo objects (names through
   the parser's interning dictionary), calls the handler and, when it raises,
   adds a traceback entry, stops expat and unsets every handler, so that the
   exception stays pending until Parse returns it. Handlers may re-enter the
   parser object (set handlers, change the buffer, read positions): every
   trampoline re-reads the parser's fields after running Talvo code. */
#include "talexpat_internal.h"

#include <cstring>

namespace {

enum HandlerIndex {
    kStartElement,
    kEndElement,
    kProcessingInstruction,
    kCharacterData,
    kUnparsedEntityDecl,
    kNotationDecl,
    kStartNamespaceDecl,
    kEndNamespaceDecl,
    kComment,
    kStartCdataSection,
    kEndCdataSection,
    kDefault,
    kDefaultHandlerExpand,
    kNotStandalone,
    kExternalEntityRef,
    kStartDoctypeDecl,
    kEndDoctypeDecl,
    kEntityDecl,
    kXmlDecl,
    kElementDecl,
    kAttlistDecl,
    kSkippedEntity,
    kHandlerCount
};

constexpr const char kTracebackFile[] = "./Modules/talexpat";

struct HandlerEntry {
    const char *name;
    void (*install)(XML_Parser parser, bool on); /* sets the trampoline, or unsets */
    const char *traceback_name;
    TalGetSetDef getset; /* filled by talexpat_install_handler_attributes */
};

extern HandlerEntry handler_table[kHandlerCount];

/* ---- conversions ---------------------------------------------------- */

TalObject *text_or_none(const XML_Char *text) {
    if (text == nullptr) Tal_RETURN_NONE;
    return TalUnicode_DecodeUTF8(text, (Tal_ssize_t)strlen(text), "strict");
}

TalObject *span_or_none(const XML_Char *text, int length) {
    if (text == nullptr) Tal_RETURN_NONE;
    return TalUnicode_DecodeUTF8(text, length, "strict");
}

uint32_t name_hash(const char *text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++) h = (h ^ (unsigned char)text[i]) * 16777619u;
    return h;
}

/* Names: a name seen before comes back as the object the interning
   dictionary holds for it. The parser's name cache keeps the string of a
   recent name, so that a name met again is looked up in the dictionary
   (which stays the one authority) without decoding it again. */
TalObject *intern_text(XmlParserObject *self, const XML_Char *text) {
    if (text == nullptr || self->intern == nullptr) return text_or_none(text);
    size_t length = strlen(text);
    TalObject **slot = &self->name_cache[name_hash(text, length) % kTalexpatNameCacheSize];
    TalObject *stored;
    if (*slot != nullptr) {
        Tal_ssize_t cached_length;
        const char *cached = TalUnicode_AsUTF8AndSize(*slot, &cached_length);
        if (cached != nullptr && (size_t)cached_length == length && memcmp(cached, text, length) == 0) {
            int found = TalDict_GetItemRef(self->intern, *slot, &stored);
            if (found != 0) return found > 0 ? stored : nullptr;
        }
        if (cached == nullptr) return nullptr;
    }
    TalObject *value = TalUnicode_DecodeUTF8(text, (Tal_ssize_t)length, "strict");
    if (value == nullptr) return nullptr;
    int found = TalDict_GetItemRef(self->intern, value, &stored);
    if (found == 0) {
        if (TalDict_SetItem(self->intern, value, value) < 0)
            found = -1;
        else
            stored = Tal_NewRef(value);
    }
    if (found >= 0) Tal_XSETREF(*slot, Tal_NewRef(value));
    Tal_DECREF(value);
    return found >= 0 ? stored : nullptr;
}

/* The arguments of one handler call, built item by item; the first failed
   conversion makes the whole tuple fail. */
class HandlerArgs {
public:
    HandlerArgs &add(TalObject *item) {
        if (item == nullptr) failed_ = true;
        items_[count_++] = item;
        return *this;
    }
    /* Once a conversion has failed, the next ones are not attempted: the
       error stays pending for the parse to report. */
    HandlerArgs &name(XmlParserObject *self, const XML_Char *text) {
        return failed_ ? skip() : add(intern_text(self, text));
    }
    HandlerArgs &text(const XML_Char *text) { return failed_ ? skip() : add(text_or_none(text)); }
    HandlerArgs &span(const XML_Char *text, int length) {
        return failed_ ? skip() : add(span_or_none(text, length));
    }
    HandlerArgs &add_int(long value) { return failed_ ? skip() : add(TalLong_FromLong(value)); }
    template <class Make> HandlerArgs &then(Make make) { return failed_ ? skip() : add(make()); }
    bool failed() const { return failed_; }
    TalObject *const *items() const { return items_; }
    int count() const { return count_; }
    /* A new tuple that takes the items, or null. */
    TalObject *take() {
        if (failed_) return nullptr;
        TalObject *tuple = TalTuple_New(count_);
        if (tuple == nullptr) return nullptr;
        for (int i = 0; i < count_; i++) {
            TalTuple_SET_ITEM(tuple, i, items_[i]);
            items_[i] = nullptr;
        }
        count_ = 0;
        return tuple;
    }
    ~HandlerArgs() {
        for (int i = 0; i < count_; i++) Tal_XDECREF(items_[i]);
    }

private:
    HandlerArgs &skip() {
        items_[count_++] = nullptr;
        return *this;
    }

    TalObject *items_[7] = {};
    int count_ = 0;
    bool failed_ = false;
};

/* ---- the failure protocol ------------------------------------------ */

int refuse_external_entity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *) {
    return 0;
}

void ignore_character_data(void *, const XML_Char *, int) {}

/* After a failure: no handler runs again, and an external entity met
   before expat stops fails inside expat. */
void disable_handlers(XmlParserObject *self) {
    talexpat_reset_handlers(self);
    XML_SetExternalEntityRefHandler(self->expat_parser, refuse_external_entity);
}

/* Calls the handler in the slot with the arguments; the result, or null
   after the failure protocol has run. */
TalObject *call_handler(XmlParserObject *self, int index, TalObject *const *args, int count, int line) {
    /* A finalizer run by the collector while the arguments were made may
       have unset the handler: then it is as if none were set (and expat
       goes on, which is what 1 tells the two handlers that answer). */
    if (self->handlers[index] == nullptr) return TalLong_FromLong(1);
    TalObject *handler = Tal_NewRef(self->handlers[index]);
    int32_t outer = self->in_callback;
    self->in_callback = 1;
    TalObject *result = TalObject_Vectorcall(handler, args, (size_t)count, nullptr);
    self->in_callback = outer;
    Tal_DECREF(handler);
    if (result == nullptr) {
        _TalTraceback_Add(handler_table[index].traceback_name, kTracebackFile, line);
        XML_StopParser(self->expat_parser, XML_FALSE);
        disable_handlers(self);
    }
    return result;
}

int deliver_character_data(XmlParserObject *self, const XML_Char *data, int length) {
    /* Text buffered for a handler that has since gone is dropped. */
    if (self->handlers[kCharacterData] == nullptr) return 0;
    TalObject *text = span_or_none(data, length);
    if (text == nullptr) {
        disable_handlers(self);
        XML_SetCharacterDataHandler(self->expat_parser, ignore_character_data);
        return -1;
    }
    TalObject *result = call_handler(self, kCharacterData, &text, 1, __LINE__);
    Tal_DECREF(text);
    if (result == nullptr) {
        XML_SetCharacterDataHandler(self->expat_parser, ignore_character_data);
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

/* Steps common to every trampoline but character data: no handler or an
   error already pending means nothing to do; buffered text goes first. */
bool handler_ready(XmlParserObject *self, int index) {
    if (self->handlers[index] == nullptr || TalErr_Occurred()) return false;
    if (talexpat_flush_text_buffer(self) < 0) return false;
    /* The character-data handler may have unset this one. */
    return self->handlers[index] != nullptr;
}

/* Calls the handler with the converted arguments; a failed conversion
   unsets every handler. The result, or null. */
TalObject *run_handler(XmlParserObject *self, int index, HandlerArgs &args, int line) {
    if (args.failed()) {
        disable_handlers(self);
        return nullptr;
    }
    return call_handler(self, index, args.items(), args.count(), line);
}

void run_void_handler(XmlParserObject *self, int index, HandlerArgs &args, int line) {
    Tal_XDECREF(run_handler(self, index, args, line));
}

int int_result(TalObject *result) {
    if (result == nullptr) return 0;
    int value = (int)TalLong_AsLong(result);
    Tal_DECREF(result);
    return value;
}

XmlParserObject *parser_of(void *user_data) { return (XmlParserObject *)user_data; }

/* ---- the trampolines ------------------------------------------------ */

void start_element(void *user_data, const XML_Char *name, const XML_Char **atts) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kStartElement)) return;
    int count;
    if (self->specified_attributes) {
        count = XML_GetSpecifiedAttributeCount(self->expat_parser);
    } else {
        for (count = 0; atts[count] != nullptr; count += 2) {
        }
    }
    TalObject *container = self->ordered_attributes ? TalList_New(count) : TalDict_New();
    if (container == nullptr) {
        disable_handlers(self);
        return;
    }
    for (int i = 0; i < count; i += 2) {
        TalObject *key = intern_text(self, atts[i]);
        TalObject *value = key != nullptr ? text_or_none(atts[i + 1]) : nullptr;
        if (value == nullptr) {
            Tal_XDECREF(key);
            Tal_DECREF(container);
            disable_handlers(self);
            return;
        }
        if (self->ordered_attributes) {
            TalList_SET_ITEM(container, i, key);
            TalList_SET_ITEM(container, i + 1, value);
            continue;
        }
        int rc = TalDict_SetItem(container, key, value);
        Tal_DECREF(key);
        Tal_DECREF(value);
        if (rc < 0) {
            Tal_DECREF(container);
            disable_handlers(self);
            return;
        }
    }
    /* A failure from here on leaves the pending error to end the parse. */
    HandlerArgs args;
    args.name(self, name).add(container);
    if (args.failed()) return;
    Tal_XDECREF(call_handler(self, kStartElement, args.items(), args.count(), __LINE__));
}

void end_element(void *user_data, const XML_Char *name) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kEndElement)) return;
    HandlerArgs args;
    args.name(self, name);
    run_void_handler(self, kEndElement, args, __LINE__);
}

void processing_instruction(void *user_data, const XML_Char *target, const XML_Char *data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kProcessingInstruction)) return;
    HandlerArgs args;
    args.name(self, target).text(data);
    run_void_handler(self, kProcessingInstruction, args, __LINE__);
}

/* Consecutive character data is joined in the buffer, up to buffer_size
   bytes per call; a span larger than the buffer goes through alone. The
   flush runs the handler, which may free or resize the buffer. */
void character_data(void *user_data, const XML_Char *data, int length) {
    XmlParserObject *self = parser_of(user_data);
    if (TalErr_Occurred()) return;
    if (self->buffer == nullptr) {
        deliver_character_data(self, data, length);
        return;
    }
    if (length > self->buffer_size - self->buffer_used) {
        if (talexpat_flush_text_buffer(self) < 0) return;
        if (self->handlers[kCharacterData] == nullptr) return;
    }
    if (self->buffer == nullptr || length > self->buffer_size - self->buffer_used) {
        deliver_character_data(self, data, length);
        return;
    }
    memcpy(self->buffer + self->buffer_used, data, (size_t)length);
    self->buffer_used += length;
}

void unparsed_entity_decl(void *user_data, const XML_Char *entity_name, const XML_Char *base,
                          const XML_Char *system_id, const XML_Char *public_id, const XML_Char *notation_name) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kUnparsedEntityDecl)) return;
    HandlerArgs args;
    args.name(self, entity_name)
        .name(self, base)
        .name(self, system_id)
        .name(self, public_id)
        .name(self, notation_name);
    run_void_handler(self, kUnparsedEntityDecl, args, __LINE__);
}

void notation_decl(void *user_data, const XML_Char *notation_name, const XML_Char *base, const XML_Char *system_id,
                   const XML_Char *public_id) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kNotationDecl)) return;
    HandlerArgs args;
    args.name(self, notation_name).name(self, base).name(self, system_id).name(self, public_id);
    run_void_handler(self, kNotationDecl, args, __LINE__);
}

void start_namespace_decl(void *user_data, const XML_Char *prefix, const XML_Char *uri) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kStartNamespaceDecl)) return;
    HandlerArgs args;
    args.name(self, prefix).name(self, uri);
    run_void_handler(self, kStartNamespaceDecl, args, __LINE__);
}

void end_namespace_decl(void *user_data, const XML_Char *prefix) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kEndNamespaceDecl)) return;
    HandlerArgs args;
    args.name(self, prefix);
    run_void_handler(self, kEndNamespaceDecl, args, __LINE__);
}

void comment(void *user_data, const XML_Char *data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kComment)) return;
    HandlerArgs args;
    args.text(data);
    run_void_handler(self, kComment, args, __LINE__);
}

void start_cdata_section(void *user_data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kStartCdataSection)) return;
    HandlerArgs args;
    run_void_handler(self, kStartCdataSection, args, __LINE__);
}

void end_cdata_section(void *user_data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kEndCdataSection)) return;
    HandlerArgs args;
    run_void_handler(self, kEndCdataSection, args, __LINE__);
}

void default_text(void *user_data, const XML_Char *text, int length) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kDefault)) return;
    HandlerArgs args;
    args.span(text, length);
    run_void_handler(self, kDefault, args, __LINE__);
}

void default_text_expand(void *user_data, const XML_Char *text, int length) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kDefaultHandlerExpand)) return;
    HandlerArgs args;
    args.span(text, length);
    run_void_handler(self, kDefaultHandlerExpand, args, __LINE__);
}

int not_standalone(void *user_data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kNotStandalone)) return 0;
    HandlerArgs args;
    return int_result(run_handler(self, kNotStandalone, args, __LINE__));
}

int external_entity_ref(XML_Parser parser, const XML_Char *context, const XML_Char *base,
                        const XML_Char *system_id, const XML_Char *public_id) {
    XmlParserObject *self = parser_of(XML_GetUserData(parser));
    if (!handler_ready(self, kExternalEntityRef)) return 0;
    HandlerArgs args;
    args.text(context).name(self, base).name(self, system_id).name(self, public_id);
    return int_result(run_handler(self, kExternalEntityRef, args, __LINE__));
}

void start_doctype_decl(void *user_data, const XML_Char *doctype_name, const XML_Char *system_id,
                        const XML_Char *public_id, int has_internal_subset) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kStartDoctypeDecl)) return;
    HandlerArgs args;
    args.name(self, doctype_name).name(self, system_id).name(self, public_id).add_int(has_internal_subset);
    run_void_handler(self, kStartDoctypeDecl, args, __LINE__);
}

void end_doctype_decl(void *user_data) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kEndDoctypeDecl)) return;
    HandlerArgs args;
    run_void_handler(self, kEndDoctypeDecl, args, __LINE__);
}

void entity_decl(void *user_data, const XML_Char *entity_name, int is_parameter_entity, const XML_Char *value,
                 int value_length, const XML_Char *base, const XML_Char *system_id, const XML_Char *public_id,
                 const XML_Char *notation_name) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kEntityDecl)) return;
    HandlerArgs args;
    args.name(self, entity_name)
        .add_int(is_parameter_entity)
        .span(value, value_length)
        .name(self, base)
        .name(self, system_id)
        .name(self, public_id)
        .name(self, notation_name);
    run_void_handler(self, kEntityDecl, args, __LINE__);
}

void xml_decl(void *user_data, const XML_Char *version, const XML_Char *encoding, int standalone) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kXmlDecl)) return;
    HandlerArgs args;
    args.text(version).text(encoding).add_int(standalone);
    run_void_handler(self, kXmlDecl, args, __LINE__);
}

/* (type, quantifier, name, children), one level of native recursion per
   level of the model: a document can nest groups far deeper than the
   stack, so the depth is bounded like any other recursion. */
TalObject *content_model_to_tuple(const XML_Content *model) {
    if (Tal_EnterRecursiveCall(" while converting a content model")) return nullptr;
    TalObject *children = TalTuple_New(model->numchildren);
    for (unsigned i = 0; children != nullptr && i < model->numchildren; i++) {
        TalObject *child = content_model_to_tuple(&model->children[i]);
        if (child == nullptr)
            Tal_CLEAR(children);
        else
            TalTuple_SET_ITEM(children, i, child);
    }
    Tal_LeaveRecursiveCall();
    if (children == nullptr) return nullptr;
    HandlerArgs args;
    args.add_int(model->type).add_int(model->quant).text(model->name).add(children);
    return args.take();
}

void element_decl(void *user_data, const XML_Char *name, XML_Content *model) {
    XmlParserObject *self = parser_of(user_data);
    if (handler_ready(self, kElementDecl)) {
        HandlerArgs args;
        args.name(self, name).then([model] { return content_model_to_tuple(model); });
        run_void_handler(self, kElementDecl, args, __LINE__);
    }
    XML_FreeContentModel(self->expat_parser, model);
}

void attlist_decl(void *user_data, const XML_Char *element_name, const XML_Char *attribute_name,
                  const XML_Char *type, const XML_Char *default_value, int required) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kAttlistDecl)) return;
    HandlerArgs args;
    args.name(self, element_name).name(self, attribute_name).text(type).text(default_value).add_int(required);
    run_void_handler(self, kAttlistDecl, args, __LINE__);
}

void skipped_entity(void *user_data, const XML_Char *entity_name, int is_parameter_entity) {
    XmlParserObject *self = parser_of(user_data);
    if (!handler_ready(self, kSkippedEntity)) return;
    HandlerArgs args;
    args.name(self, entity_name).add_int(is_parameter_entity);
    run_void_handler(self, kSkippedEntity, args, __LINE__);
}

/* ---- the table ------------------------------------------------------ */

template <auto Setter, auto Trampoline> void install(XML_Parser parser, bool on) {
    Setter(parser, on ? Trampoline : nullptr);
}

#define TALEXPAT_HANDLER(attr, setter, trampoline, traceback) \
    { \
        attr, install<setter, trampoline>, traceback, { nullptr, nullptr, nullptr, nullptr, nullptr } \
    }

HandlerEntry handler_table[kHandlerCount] = {
    TALEXPAT_HANDLER("StartElementHandler", XML_SetStartElementHandler, start_element, "StartElement"),
    TALEXPAT_HANDLER("EndElementHandler", XML_SetEndElementHandler, end_element, "EndElement"),
    TALEXPAT_HANDLER("ProcessingInstructionHandler", XML_SetProcessingInstructionHandler, processing_instruction,
                     "ProcessingInstruction"),
    TALEXPAT_HANDLER("CharacterDataHandler", XML_SetCharacterDataHandler, character_data, "CharacterData"),
    TALEXPAT_HANDLER("UnparsedEntityDeclHandler", XML_SetUnparsedEntityDeclHandler, unparsed_entity_decl,
                     "UnparsedEntityDecl"),
    TALEXPAT_HANDLER("NotationDeclHandler", XML_SetNotationDeclHandler, notation_decl, "NotationDecl"),
    TALEXPAT_HANDLER("StartNamespaceDeclHandler", XML_SetStartNamespaceDeclHandler, start_namespace_decl,
                     "StartNamespaceDecl"),
    TALEXPAT_HANDLER("EndNamespaceDeclHandler", XML_SetEndNamespaceDeclHandler, end_namespace_decl,
                     "EndNamespaceDecl"),
    TALEXPAT_HANDLER("CommentHandler", XML_SetCommentHandler, comment, "Comment"),
    TALEXPAT_HANDLER("StartCdataSectionHandler", XML_SetStartCdataSectionHandler, start_cdata_section,
                     "StartCdataSection"),
    TALEXPAT_HANDLER("EndCdataSectionHandler", XML_SetEndCdataSectionHandler, end_cdata_section,
                     "EndCdataSection"),
    TALEXPAT_HANDLER("DefaultHandler", XML_SetDefaultHandler, default_text, "Default"),
    TALEXPAT_HANDLER("DefaultHandlerExpand", XML_SetDefaultHandlerExpand, default_text_expand,
                     "DefaultHandlerExpand"),
    TALEXPAT_HANDLER("NotStandaloneHandler", XML_SetNotStandaloneHandler, not_standalone, "NotStandalone"),
    TALEXPAT_HANDLER("ExternalEntityRefHandler", XML_SetExternalEntityRefHandler, external_entity_ref,
                     "ExternalEntityRef"),
    TALEXPAT_HANDLER("StartDoctypeDeclHandler", XML_SetStartDoctypeDeclHandler, start_doctype_decl,
                     "StartDoctypeDecl"),
    TALEXPAT_HANDLER("EndDoctypeDeclHandler", XML_SetEndDoctypeDeclHandler, end_doctype_decl, "EndDoctypeDecl"),
    TALEXPAT_HANDLER("EntityDeclHandler", XML_SetEntityDeclHandler, entity_decl, "EntityDecl"),
    TALEXPAT_HANDLER("XmlDeclHandler", XML_SetXmlDeclHandler, xml_decl, "XmlDecl"),
    TALEXPAT_HANDLER("ElementDeclHandler", XML_SetElementDeclHandler, element_decl, "ElementDecl"),
    TALEXPAT_HANDLER("AttlistDeclHandler", XML_SetAttlistDeclHandler, attlist_decl, "AttlistDecl"),
    TALEXPAT_HANDLER("SkippedEntityHandler", XML_SetSkippedEntityHandler, skipped_entity, "SkippedEntity"),
};

#undef TALEXPAT_HANDLER

/* ---- the attributes ------------------------------------------------- */

int entry_index(void *closure) { return (int)((HandlerEntry *)closure - handler_table); }

TalObject *handler_attribute_get(TalObject *op, void *closure) {
    TalObject *handler = ((XmlParserObject *)op)->handlers[entry_index(closure)];
    if (handler == nullptr) Tal_RETURN_NONE;
    return Tal_NewRef(handler);
}

int handler_attribute_set(TalObject *op, TalObject *value, void *closure) {
    XmlParserObject *self = (XmlParserObject *)op;
    int index = entry_index(closure);
    if (value == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "Cannot delete attribute");
        return -1;
    }
    if (index == kCharacterData && talexpat_flush_text_buffer(self) < 0) return -1;
    TalObject *old = self->handlers[index];
    self->handlers[index] = value == Tal_None ? nullptr : Tal_NewRef(value);
    handler_table[index].install(self->expat_parser, value != Tal_None);
    /* expat may still be inside its loop over the running text. */
    if (index == kCharacterData && value == Tal_None && self->in_callback)
        XML_SetCharacterDataHandler(self->expat_parser, ignore_character_data);
    Tal_XDECREF(old);
    return 0;
}

}  // namespace

int talexpat_handler_count() { return kHandlerCount; }

int talexpat_install_handler_attributes(TalTypeObject *type) {
    for (HandlerEntry &entry : handler_table) {
        entry.getset = {entry.name, handler_attribute_get, handler_attribute_set, nullptr, &entry};
        TalObject *descr = TalDescr_NewGetSet(type, &entry.getset);
        if (descr == nullptr) return -1;
        TalObject *name = TalUnicode_InternFromString(entry.name);
        int rc = name != nullptr ? TalDict_SetDefaultRef(type->tp_dict, name, descr, nullptr) : -1;
        Tal_XDECREF(name);
        Tal_DECREF(descr);
        if (rc < 0) return -1;
    }
    TalType_Modified(type);
    return 0;
}

void talexpat_copy_handlers(XmlParserObject *child, XmlParserObject *parent) {
    for (int i = 0; i < kHandlerCount; i++) {
        if (parent->handlers[i] == nullptr) continue;
        child->handlers[i] = Tal_NewRef(parent->handlers[i]);
        handler_table[i].install(child->expat_parser, true);
    }
}

void talexpat_reset_handlers(XmlParserObject *self) {
    if (self->handlers == nullptr) return;
    for (int i = 0; i < kHandlerCount; i++) {
        TalObject *old = self->handlers[i];
        self->handlers[i] = nullptr;
        if (self->expat_parser != nullptr) handler_table[i].install(self->expat_parser, false);
        Tal_XDECREF(old);
    }
}

/* buffer_used drops to 0 before the handler runs: a handler that changes
   the buffer must not see the delivered text as still pending. */
int talexpat_flush_text_buffer(XmlParserObject *self) {
    if (self->buffer == nullptr || self->buffer_used == 0) return 0;
    int used = self->buffer_used;
    self->buffer_used = 0;
    return deliver_character_data(self, self->buffer, used);
}

/* An encoding expat does not know, taken from the codec registry: the
   codec's decoding of the 256 byte values is the map, and a codec that
   does not give one character per byte is refused. */
int talexpat_single_byte_encoding_handler(void *, const XML_Char *name, XML_Encoding *info) {
    if (TalErr_Occurred()) return 0;
    char bytes[256];
    for (int i = 0; i < 256; i++) bytes[i] = (char)i;
    TalObject *chars = TalUnicode_Decode(bytes, 256, name, "replace");
    if (chars == nullptr) return 0;
    if (TalUnicode_GET_LENGTH(chars) != 256) {
        Tal_DECREF(chars);
        TalErr_SetString(TalExc_ValueError, "multi-byte encodings are not supported");
        return 0;
    }
    for (int i = 0; i < 256; i++) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(chars, i);
        info->map[i] = ch == 0xFFFD ? -1 : (int)ch;
    }
    Tal_DECREF(chars);
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return 1;
}
