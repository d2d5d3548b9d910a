/* The expat calls of releases newer than some installed libraries, with
   the closest behaviour an older library allows.

   Reparse deferral: a library without the call never defers reparsing, so
   switching it on or off succeeds and changes nothing. The allocation
   tracker: the billion-laughs protection of older libraries watches the
   same amplification with the same rules (root parsers only; a factor of
   at least 1.0, never NaN), so its setters stand in. */
#include "talexpat_internal.h"

XML_Bool talexpat_SetReparseDeferralEnabled(XML_Parser parser, XML_Bool enabled) {
#ifdef TALVO_HAVE_XML_SETREPARSEDEFERRALENABLED
    return XML_SetReparseDeferralEnabled(parser, enabled);
#else
    return parser != nullptr && (enabled == XML_TRUE || enabled == XML_FALSE) ? XML_TRUE : XML_FALSE;
#endif
}

XML_Bool talexpat_SetAllocTrackerActivationThreshold(XML_Parser parser, unsigned long long threshold) {
#ifdef TALVO_HAVE_XML_SETALLOCTRACKERACTIVATIONTHRESHOLD
    return XML_SetAllocTrackerActivationThreshold(parser, threshold);
#else
    return XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, threshold);
#endif
}

XML_Bool talexpat_SetAllocTrackerMaximumAmplification(XML_Parser parser, float max_factor) {
#ifdef TALVO_HAVE_XML_SETALLOCTRACKERMAXIMUMAMPLIFICATION
    return XML_SetAllocTrackerMaximumAmplification(parser, max_factor);
#else
    return XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, max_factor);
#endif
}
