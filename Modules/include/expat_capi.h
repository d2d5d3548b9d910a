/* The record behind the capsule "talexpat.expat_CAPI", through which the
   element-tree module calls the same expat as talexpat without linking it.

   The consumer reads it by position: 25 eight-byte slots, the 32-bit
   fields in this machine's byte order. The version fields give the expat
   interface level that talexpat provides (the calls it publishes behave as
   in that release, through its own shims where the installed library is
   older), not the library loaded at run time. A consumer accepts the
   record only when the magic text is equal, `size` is at least
   TALEXPAT_CAPI_SIZE and the version is the one it was written for.
   Header-only; keep the order and widths, other modules depend on them. */
#ifndef TALVO_EXPAT_CAPI_H
#define TALVO_EXPAT_CAPI_H

#include <expat.h>

#include <cstddef>
#include <cstdint>

#define TALEXPAT_CAPSULE_NAME "talexpat.expat_CAPI"
#define TALEXPAT_CAPI_MAGIC "talexpat.expat_CAPI 1.1"
#define TALEXPAT_CAPI_SIZE 200
#define TALEXPAT_CAPI_MAJOR 2
#define TALEXPAT_CAPI_MINOR 7
#define TALEXPAT_CAPI_MICRO 3

struct TalExpatCAPI {
    const char *magic;
    int32_t size;
    int32_t MAJOR_VERSION;
    int32_t MINOR_VERSION;
    int32_t MICRO_VERSION;
    const XML_LChar *(*ErrorString)(enum XML_Error code);
    enum XML_Error (*GetErrorCode)(XML_Parser parser);
    XML_Size (*GetErrorColumnNumber)(XML_Parser parser);
    XML_Size (*GetErrorLineNumber)(XML_Parser parser);
    enum XML_Status (*Parse)(XML_Parser parser, const char *s, int len, int isFinal);
    XML_Parser (*ParserCreate_MM)(const XML_Char *encoding, const XML_Memory_Handling_Suite *memsuite,
                                  const XML_Char *namespaceSeparator);
    void (*ParserFree)(XML_Parser parser);
    void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
    void (*SetCommentHandler)(XML_Parser parser, XML_CommentHandler handler);
    void (*SetDefaultHandlerExpand)(XML_Parser parser, XML_DefaultHandler handler);
    void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start, XML_EndElementHandler end);
    void (*SetNamespaceDeclHandler)(XML_Parser parser, XML_StartNamespaceDeclHandler start,
                                    XML_EndNamespaceDeclHandler end);
    void (*SetProcessingInstructionHandler)(XML_Parser parser, XML_ProcessingInstructionHandler handler);
    void (*SetUnknownEncodingHandler)(XML_Parser parser, XML_UnknownEncodingHandler handler, void *data);
    void (*SetUserData)(XML_Parser parser, void *userData);
    void (*SetStartDoctypeDeclHandler)(XML_Parser parser, XML_StartDoctypeDeclHandler start);
    enum XML_Status (*SetEncoding)(XML_Parser parser, const XML_Char *encoding);
    int (*DefaultUnknownEncodingHandler)(void *encodingHandlerData, const XML_Char *name, XML_Encoding *info);
    int (*SetHashSalt)(XML_Parser parser, unsigned long hash_salt);
    XML_Bool (*SetReparseDeferralEnabled)(XML_Parser parser, XML_Bool enabled);
    XML_Bool (*SetAllocTrackerActivationThreshold)(XML_Parser parser, unsigned long long threshold);
    XML_Bool (*SetAllocTrackerMaximumAmplification)(XML_Parser parser, float max_factor);
};

static_assert(sizeof(TalExpatCAPI) == TALEXPAT_CAPI_SIZE, "the capsule record has 25 eight-byte slots");
static_assert(offsetof(TalExpatCAPI, ErrorString) == 24 && offsetof(TalExpatCAPI, Parse) == 56 &&
                  offsetof(TalExpatCAPI, DefaultUnknownEncodingHandler) == 160 &&
                  offsetof(TalExpatCAPI, SetAllocTrackerMaximumAmplification) == 192,
              "slot positions are part of the record's contract");

#endif
