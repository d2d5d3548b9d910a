/* Shared declarations of the talexpat module's units: module.cpp (the
   module frame, the error table and ExpatError, the errors and model
   submodules, the capsule), parser.cpp (the xmlparser type: creation,
   Parse and ParseFile, settings and positions) and handlers.cpp (the 22
   handler attributes, their trampolines, character-data buffering and the
   unknown-encoding callback). expat_compat.cpp supplies the expat calls
   that the installed library may lack. Built by Modules/cmake/talexpat.cmake
   into <build>/modules/talexpat.so.

   Parsing runs with the runtime lock held throughout: expat calls back into
   Talvo code for every event and allocates through TalMem_*. */
#ifndef TALVO_TALEXPAT_INTERNAL_H
#define TALVO_TALEXPAT_INTERNAL_H

#include "Tal.h"

#include <expat.h>

#include <cstdint>

struct TalexpatState {
    TalTypeObject *parser_type;
    TalObject *error;     /* ExpatError */
    TalObject *read_name; /* interned "read", for ParseFile */
};

constexpr int kTalexpatNameCacheSize = 64;

/* talexpat.xmlparser. */
struct XmlParserObject {
    TalObject_HEAD
    XML_Parser expat_parser;
    TalObject *parent; /* the parser whose ExternalEntityParserCreate made this one */
    int32_t ordered_attributes;
    int32_t specified_attributes;
    int32_t in_callback;
    int32_t namespace_prefixes;
    char *buffer; /* character data not yet delivered; null when buffer_text is off */
    int32_t buffer_size;
    int32_t buffer_used;
    unsigned char reparse_deferral_enabled;
    unsigned char in_parse; /* set while Parse or ParseFile runs: expat is not re-entrant */
    TalObject *intern;
    TalObject **handlers; /* one slot per handler attribute */
    /* Strings of names met lately, by a hash of their UTF-8 text: a name
       found here is looked up in intern without being decoded again. */
    TalObject *name_cache[kTalexpatNameCacheSize];
};

extern TalModuleDef talexpat_module;

TalexpatState *talexpat_state_of_type(TalTypeObject *type);

/* module.cpp */
TalObject *talexpat_raise_error(TalexpatState *state, enum XML_Error code, XML_Size line, XML_Size column,
                                const char *message);

/* parser.cpp */
extern TalType_Spec talexpat_parser_spec;
/* ParserCreate after its arguments are checked; intern is borrowed, null for none. */
TalObject *talexpat_parser_new(TalexpatState *state, const char *encoding, const char *separator,
                               TalObject *intern);

/* handlers.cpp */
int talexpat_handler_count();
int talexpat_install_handler_attributes(TalTypeObject *type);
/* Gives the child the same handlers as the parent, with expat callbacks set. */
void talexpat_copy_handlers(XmlParserObject *child, XmlParserObject *parent);
void talexpat_reset_handlers(XmlParserObject *self);
int talexpat_flush_text_buffer(XmlParserObject *self);
int talexpat_single_byte_encoding_handler(void *data, const XML_Char *name, XML_Encoding *info);

/* expat_compat.cpp: the calls of newer expat releases, or our own forms. */
XML_Bool talexpat_SetReparseDeferralEnabled(XML_Parser parser, XML_Bool enabled);
XML_Bool talexpat_SetAllocTrackerActivationThreshold(XML_Parser parser, unsigned long long threshold);
XML_Bool talexpat_SetAllocTrackerMaximumAmplification(XML_Parser parser, float max_factor);

#endif
