/* _stableprobe unit talos: self-tests of the case-blind text comparisons.
   Level 1. Each case aborts with its call and expected value when wrong. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

// The result is the difference of the first two case-folded characters that differ, not merely a
// sign, so the cases check exact numbers.
TalObject *test_TalOS_mystricmp(TalObject *, TalObject *) {
    STABLEPROBE_ASSERT(TalOS_mystricmp("", "") == 0);
    STABLEPROBE_ASSERT(TalOS_mystricmp("insert", "insert") == 0);
    STABLEPROBE_ASSERT(TalOS_mystricmp("Insert", "insert") == 0);
    STABLEPROBE_ASSERT(TalOS_mystricmp("INSERT", "insert") == 0);
    // The shorter text ends first, so its closing zero is subtracted: 'e' - 0 here, and 0 - 'e'
    // with the arguments swapped.
    STABLEPROBE_ASSERT(TalOS_mystricmp("insert", "ins") == 'e');
    STABLEPROBE_ASSERT(TalOS_mystricmp("ins", "insert") == -'e');
    // The inner zero ends the second text, which therefore compares as "ins".
    STABLEPROBE_ASSERT(TalOS_mystricmp("insert", "ins\0rt") == 'e');
    // Both texts share "in"; then 'v' - 's' is 118 - 115 = 3.
    STABLEPROBE_ASSERT(TalOS_mystricmp("invert", "insert") == ('v' - 's'));
    return Tal_NewRef(Tal_None);
}

TalObject *test_TalOS_mystrnicmp(TalObject *, TalObject *) {
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("", "", 0) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("", "", 1) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert", "ins", 3) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("ins", "insert", 3) == 0);
    // The texts first differ at index 3, 'c' against 'r', just past the limit of 3.
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insect", "insert", 3) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert", "insert", 6) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("Insert", "insert", 6) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("INSERT", "insert", 6) == 0);
    // A limit beyond both texts is allowed, as the comparison stops at the common closing zero.
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert", "insert", 10) == 0);
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("invert", "insert", 6) == ('v' - 's'));
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert", "invert", 6) == ('s' - 'v'));
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert", "ins\0rt", 6) == 'e');
    // The limit of 8 covers 'a' and 'b' at index 7, but the zeros at index 6 end the comparison
    // first.
    STABLEPROBE_ASSERT(TalOS_mystrnicmp("insert\0a", "insert\0b", 8) == 0);
    return Tal_NewRef(Tal_None);
}

TalMethodDef methods[] = {
    {"test_TalOS_mystrnicmp", test_TalOS_mystrnicmp, METH_NOARGS, nullptr},
    {"test_TalOS_mystricmp", test_TalOS_mystricmp, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_talos(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
