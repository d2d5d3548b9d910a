/* _innerprobe main unit: fixed self-tests of small runtime routines (bit
   counts, the native hashtable, the edit cost behind name suggestions,
   byte-string search, integer bit counts). Each returns None when every
   case passes and stops at the first failing one with AssertionError
   naming it; the hashtable test aborts through an assertion instead. */
#include "selftest_probes.h"

#include "internal/hashtable.h"
#include "talhelpers.h"

#include <string.h>

#include <string>

namespace {

/* Read through a volatile so that the routine runs on the value at run
   time rather than being folded by the compiler. */
template <typename T> T at_run_time(T value) {
    volatile T v = value;
    return v;
}

}  // namespace

// The checks are static assertions, so a wrong swap stops the build and the function only has to
// return None when called. Bytes 12 34 must come back as 34 12, and the wider forms reverse four
// and eight bytes in the same way.
TalObject *innerprobe_test_bswap(TalObject *, TalObject *) {
    static_assert(__builtin_bswap16(0x1234) == 0x3412, "16-bit swap");
    static_assert(__builtin_bswap32(0x12345678U) == 0x78563412U, "32-bit swap");
    static_assert(__builtin_bswap64(0x123456789ABCDEF0ULL) == 0xF0DEBC9A78563412ULL, "64-bit swap");
    Tal_RETURN_NONE;
}

// The cases cover no bits, all bits and bits spread over separate bytes. 0xDEADCAFE is the
// irregular one: its hex digits hold 3+3+2+3+2+2+4+3 set bits, which makes 22.
TalObject *innerprobe_test_popcount(TalObject *, TalObject *) {
    static const struct {
        uint32_t value;
        int expected;
    } cases[] = {{0, 0},          {1, 1},          {0x08080808, 4},  {0x10000001, 2},
                 {0x10101010, 4}, {0x10204080, 4}, {0xDEADCAFE, 22}, {0xFFFFFFFF, 32}};
    for (const auto &c : cases) {
        int got = _Tal_popcount32(at_run_time(c.value));
        if (got != c.expected) {
            // The value is widened to unsigned long because %lu reads an argument of that type,
            // whatever type uint32_t is on the platform.
            TalErr_Format(TalExc_AssertionError, "_Tal_popcount32(%lu) returns %i, expected %i",
                          (unsigned long)c.value, got, c.expected);
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

// The expected number is the position of the highest set bit counted from one, with 0 for the
// value 0. 0x1000 and 0x1234 share bit 12 as their highest, so both give 13; 0x54321 has 16 bits
// below its top digit and 3 in that digit, so 19.
TalObject *innerprobe_test_bit_length(TalObject *, TalObject *) {
    static const struct {
        unsigned long value;
        int expected;
    } cases[] = {{0, 0}, {1, 1}, {0x1000, 13}, {0x1234, 13}, {0x54321, 19}, {0x7FFFFFFF, 31}, {0xFFFFFFFF, 32}};
    for (const auto &c : cases) {
        int got = _Tal_bit_length(at_run_time(c.value));
        if (got != c.expected) {
            TalErr_Format(TalExc_AssertionError, "_Tal_bit_length(%lu) returns %i, expected %i", c.value, got,
                          c.expected);
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

/* ---- the native hashtable ----------------------------------------------------- */

namespace {

/* Keys and values are small integers stored as pointers; a key's hash is
   its low byte read as a signed char. */
#define HASHTABLE_KEY(ch) reinterpret_cast<const void *>(static_cast<uintptr_t>(ch))
// In ASCII this maps 'a' (97) to 1 and 'z' (122) to 26. No stored value is 0, so a null result
// from a lookup can't be confused with a stored value.
#define HASHTABLE_VALUE(key) (static_cast<uintptr_t>(key) - 96)

// The letters used by the test give the hashes 97 to 122, all different, so two keys never share a
// full hash.
Tal_uhash_t hash_char(const void *key) {
    char ch = (char)(reinterpret_cast<uintptr_t>(key) & 0xFF);
    return (Tal_uhash_t)(long)ch;
}

// Callback for the table walk. It recomputes the value from the key, so an entry paired with a
// wrong value aborts, and it counts through arg, which must point to an int that the caller has
// set to a starting value. The 0 it returns is also what the test expects from the whole walk.
int count_entry(_Tal_hashtable_t *, const void *key_ptr, const void *value_ptr, void *arg) {
    uintptr_t key = reinterpret_cast<uintptr_t>(key_ptr);
    uintptr_t value = reinterpret_cast<uintptr_t>(value_ptr);
    INNERPROBE_ASSERT(value == HASHTABLE_VALUE(key));
    ++*static_cast<int *>(arg);
    return 0;
}

// Used on the new table and again after the clear. 'x' is one of the letters inserted in between,
// so the second call also shows that a key which was present can no longer be found. The bucket
// check requires that clearing leaves the table with buckets.
void check_empty(_Tal_hashtable_t *table) {
    INNERPROBE_ASSERT(table->nentries == 0);
    INNERPROBE_ASSERT(table->nbuckets > 0);
    INNERPROBE_ASSERT(_Tal_hashtable_get(table, HASHTABLE_KEY('x')) == NULL);
}

}  // namespace

// Takes one table through its whole life: empty, filled with 26 letters, looked up in two ways,
// one entry removed, walked, cleared and destroyed. The steps depend on each other, since the
// expected counts of 26 and 25 come from the insertions and the removal before them.
TalObject *innerprobe_test_hashtable(TalObject *, TalObject *) {
    _Tal_hashtable_t *table = _Tal_hashtable_new(hash_char, _Tal_hashtable_compare_direct);
    if (table == nullptr) return TalErr_NoMemory();
    check_empty(table);

    for (uintptr_t key = 'a'; key <= 'z'; key++) {
        // A negative result is reported as lack of memory. The table belongs to this function
        // alone, so it is destroyed before the early return.
        if (_Tal_hashtable_set(table, HASHTABLE_KEY(key), reinterpret_cast<void *>(HASHTABLE_VALUE(key))) < 0) {
            _Tal_hashtable_destroy(table);
            return TalErr_NoMemory();
        }
    }
    INNERPROBE_ASSERT(table->nentries == 26);
    // With 26 entries there must be at least 27 buckets, so a table that did not grow enough while
    // being filled fails here.
    INNERPROBE_ASSERT(table->nbuckets > table->nentries);

    for (uintptr_t key = 'a'; key <= 'z'; key++) {
        // Goes through the table's own lookup pointer to reach the entry itself, so that the
        // stored key can be checked along with the value. The next loop repeats the lookups
        // through the getter, which gives only the value.
        _Tal_hashtable_entry_t *entry = table->get_entry_func(table, HASHTABLE_KEY(key));
        INNERPROBE_ASSERT(entry != NULL);
        INNERPROBE_ASSERT(entry->key == HASHTABLE_KEY(key));
        INNERPROBE_ASSERT(reinterpret_cast<uintptr_t>(entry->value) == HASHTABLE_VALUE(key));
    }
    for (uintptr_t key = 'a'; key <= 'z'; key++) {
        void *value = _Tal_hashtable_get(table, HASHTABLE_KEY(key));
        INNERPROBE_ASSERT(reinterpret_cast<uintptr_t>(value) == HASHTABLE_VALUE(key));
    }

    // Stealing takes the entry out and hands its value back: 'p' is 112, so 16 is expected. The
    // count must drop to 25 and a further lookup must find no entry.
    uintptr_t stolen = reinterpret_cast<uintptr_t>(_Tal_hashtable_steal(table, HASHTABLE_KEY('p')));
    INNERPROBE_ASSERT(stolen == HASHTABLE_VALUE('p'));
    INNERPROBE_ASSERT(table->nentries == 25);
    INNERPROBE_ASSERT(table->get_entry_func(table, HASHTABLE_KEY('p')) == NULL);

    int count = 0;
    // The counter starts at 0 and must reach 25, so the walk has to visit the remaining entries
    // once each and leave out the stolen one.
    int result = _Tal_hashtable_foreach(table, count_entry, &count);
    INNERPROBE_ASSERT(result == 0);
    INNERPROBE_ASSERT(count == 25);

    // Clearing drops the entries but not the table, which is why it can still be examined before
    // it is destroyed.
    _Tal_hashtable_clear(table);
    check_empty(table);
    _Tal_hashtable_destroy(table);
    Tal_RETURN_NONE;
}

/* ---- edit cost -------------------------------------------------------------- */

namespace {

/* Checks one pair: the cost without a limit, that every halved limit below
   it is reported as exceeded, and that a limit above it changes nothing.
   0, or -1 with an exception. */
int check_edit_cost(const char *a, const char *b, Tal_ssize_t expected) {
    TalObject *ta = TalUnicode_FromString(a);
    if (ta == nullptr) return -1;
    TalObject *tb = TalUnicode_FromString(b);
    if (tb == nullptr) {
        Tal_DECREF(ta);
        return -1;
    }
    // Failure is the starting state, so a jump to the cleanup from a failed step returns -1; the
    // status becomes 0 only after the last check has passed.
    int status = -1;
    Tal_ssize_t result = _Tal_UTF8_Edit_Cost(ta, tb, -1);
    // A negative result ends the check here only if an exception is set. Without one it goes on to
    // the comparison and is reported as a wrong cost.
    if (result < 0 && TalErr_Occurred()) goto done;
    if (result != expected) {
        TalErr_Format(TalExc_AssertionError, "Edit cost from '%s' to '%s' returns %zd, expected %zd", a, b, result,
                      expected);
        goto done;
    }
    // The limit is halved before it is used, so it is strictly below the true cost in each round.
    // A cost of 6 tries 3, 1 and 0; a cost of 1 tries only 0; a cost of 0 skips the loop.
    for (Tal_ssize_t limit = result; limit > 0;) {
        limit /= 2;
        Tal_ssize_t limited = _Tal_UTF8_Edit_Cost(ta, tb, limit);
        if (limited < 0 && TalErr_Occurred()) goto done;
        if (limited <= limit) {
            TalErr_Format(TalExc_AssertionError,
                          "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected greater than %zd", a,
                          b, limit, limited, limit);
            goto done;
        }
    }
    {
        // Adding one keeps the limit above the cost even when the cost is 0: a cost of 6 gives 13,
        // a cost of 0 gives 1. The enclosing braces are needed because C++ does not let the
        // earlier jumps to the cleanup label pass over the initialization of a variable still in
        // scope there.
        Tal_ssize_t above = _Tal_UTF8_Edit_Cost(ta, tb, 2 * result + 1);
        if (above < 0 && TalErr_Occurred()) goto done;
        if (above != result) {
            TalErr_Format(TalExc_AssertionError,
                          "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected %zd", a, b,
                          2 * result, above, result);
            goto done;
        }
    }
    status = 0;
done:
    Tal_DECREF(ta);
    Tal_DECREF(tb);
    return status;
}

}  // namespace

TalObject *innerprobe_test_edit_cost(TalObject *, TalObject *) {
    // The expected costs count 2 for an inserted, deleted or replaced character and 1 for a change
    // of case. "wxyz" to "wXyZ123" is two case changes and three insertions, 2+6=8;
    // "AbstractFoobarManager" to its underscore form is three case changes and two insertions,
    // 3+4=7.
    static const struct {
        const char *a, *b;
        Tal_ssize_t expected;
    } cases[] = {
        {"", "", 0},
        {"", "a", 2},
        {"a", "A", 1},
        {"Apple", "Aple", 2},
        {"Banana", "B@n@n@", 6},
        {"Cherry", "Cherry!", 2},
        {"---0---", "------", 2},
        {"abc", "y", 6},
        {"aa", "bb", 4},
        {"aaaaa", "AAAAA", 5},
        {"wxyz", "wXyZ", 2},
        {"wxyz", "wXyZ123", 8},
        {"Talvo", "Java", 6},
        {"Java", "C#", 8},
        {"AbstractFoobarManager", "abstract_foobar_manager", 7},
        {"TalCore", "TalTal", 8},
        {"TalCore", "taltal", 9},
        {"AttributeError", "AttributeErrop", 2},
        {"AttributeError", "AttributeErrorTests", 10},
    };
    for (const auto &c : cases) {
        if (check_edit_cost(c.a, c.b, c.expected) < 0) return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- byte-string search -------------------------------------------------------- */

namespace {

/* Searches once in the given strings and once in copies of exactly their
   lengths (so a search reading past either shows under the checkers).
   0, or -1 with an exception. */
int check_bytes_find(const char *haystack, const char *needle, Tal_ssize_t offset, Tal_ssize_t expected) {
    Tal_ssize_t len_haystack = (Tal_ssize_t)strlen(haystack);
    Tal_ssize_t len_needle = (Tal_ssize_t)strlen(needle);
    // The offset is not a place to start searching: it is added to the position of a match. "alv"
    // in "alvo" with offset 1 gives 0+1=1, while a failed search gives plain -1.
    Tal_ssize_t result_1 = _TalBytes_Find(haystack, len_haystack, needle, len_needle, offset);
    if (result_1 != expected) {
        TalErr_Format(TalExc_AssertionError, "Incorrect result_1: '%s' in '%s' (offset=%zd)", needle, haystack,
                      offset);
        return -1;
    }
    // The copies have no room for a terminating zero. For an empty string the size is 0, and the
    // check below counts a null result as a failure, so the test relies on TalMem_Malloc giving a
    // non-null pointer for that size.
    char *haystack_copy = (char *)TalMem_Malloc((size_t)len_haystack);
    char *needle_copy = (char *)TalMem_Malloc((size_t)len_needle);
    if (haystack_copy == nullptr || needle_copy == nullptr) {
        TalMem_Free(haystack_copy);
        TalMem_Free(needle_copy);
        TalErr_NoMemory();
        return -1;
    }
    memcpy(haystack_copy, haystack, (size_t)len_haystack);
    memcpy(needle_copy, needle, (size_t)len_needle);
    Tal_ssize_t result_2 = _TalBytes_Find(haystack_copy, len_haystack, needle_copy, len_needle, offset);
    // Both copies are released before the results are compared, so the mismatch path has nothing
    // left to free.
    TalMem_Free(haystack_copy);
    TalMem_Free(needle_copy);
    if (result_2 != result_1) {
        TalErr_Format(TalExc_AssertionError, "Incorrect result_2: '%s' in '%s' (offset=%zd)", needle, haystack,
                      offset);
        return -1;
    }
    return 0;
}

/* A needle that is not in a zero-filled buffer of `size` bytes. */
int check_bytes_find_large(Tal_ssize_t size, const char *needle) {
    // The needles passed in consist of nonzero characters, so none can occur among the zero bytes
    // and the search must run through the buffer and answer -1.
    char *buffer = (char *)TalMem_RawCalloc((size_t)size, 1);
    if (buffer == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t len_needle = (Tal_ssize_t)strlen(needle);
    Tal_ssize_t found = _TalBytes_Find(buffer, size, needle, len_needle, 0);
    TalMem_RawFree(buffer);
    if (found != -1) {
        TalErr_Format(TalExc_AssertionError, "check_bytes_find_large(%zd, %zd) found %zd", size, len_needle,
                      found);
        return -1;
    }
    return 0;
}

}  // namespace

TalObject *innerprobe_test_bytes_find(TalObject *, TalObject *) {
    const char *word = "Talvo";
    // These strings own the text that the case table points into, so they must live until the loop
    // over it ends. The table is rebuilt on each call for the same reason: a static one would keep
    // pointers into strings of an earlier call.
    const std::string a32(32, 'a');
    const std::string a31b = std::string(31, 'a') + "b";
    const std::string a30ba = std::string(30, 'a') + "ba";
    const std::string a30bb = std::string(30, 'a') + "bb";
    const std::string alv(word + 1, 3);
    const std::string talv(word, 4);
    // An empty needle matches at once, so its result is the offset itself. The 32-character
    // haystacks place the match at 30, in their last two bytes, or have none. "vo" searched for
    // "lvo" covers a needle longer than its haystack.
    const struct {
        const char *haystack, *needle;
        Tal_ssize_t offset, expected;
    } cases[] = {
        {"", "", 0, 0},
        {word, "", 0, 0},
        {word, "", 3, 3},
        {word, "", 5, 5},
        {word, alv.c_str(), 0, 1},
        {word + 1, alv.c_str(), 1, 1},
        {word + 2, alv.c_str(), 2, -1},
        {word, word + 2, 0, 2},
        {word + 1, word + 2, 1, 2},
        {word + 2, word + 2, 2, 2},
        {word + 3, word + 2, 3, -1},
        {talv.c_str(), "zz", 0, -1},
        {a32.c_str(), "ab", 0, -1},
        {a32.c_str(), "ba", 0, -1},
        {a32.c_str(), "bb", 0, -1},
        {a31b.c_str(), "ab", 0, 30},
        {a30ba.c_str(), "ba", 0, 30},
        {a30bb.c_str(), "bb", 0, 30},
    };
    for (const auto &c : cases) {
        if (check_bytes_find(c.haystack, c.needle, c.offset, c.expected) < 0) return nullptr;
    }
    static const struct {
        Tal_ssize_t size;
        const char *needle;
    } large[] = {{2048, "ab"}, {4096, "0123456789abcdef"}, {8192, "ab"}, {16384, "abcd"}, {32768, "ab"}};
    for (const auto &c : large) {
        if (check_bytes_find_large(c.size, c.needle) < 0) return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- integer bit counts ------------------------------------------------------- */

TalObject *innerprobe_test_long_numbits(TalObject *, TalObject *) {
    // The bits are those of the magnitude, with the sign reported apart: 4 and -4 both need 3
    // bits, and 0 has 0 bits and sign 0. 0xFFFFFFF is seven hex digits of four bits, so 28.
    static const struct {
        long value;
        int64_t bits;
        int sign;
    } cases[] = {
        {0, 0, 0},         {1, 1, 1},       {-1, 1, -1},       {2, 2, 1},          {-2, 2, -1},
        {3, 2, 1},         {-3, 2, -1},     {4, 3, 1},         {-4, 3, -1},        {0x7FFF, 15, 1},
        {-0x7FFF, 15, -1}, {0xFFFF, 16, 1}, {-0xFFFF, 16, -1}, {0xFFFFFFF, 28, 1}, {-0xFFFFFFF, 28, -1},
    };
    for (const auto &c : cases) {
        TalObject *integer = TalLong_FromLong(c.value);
        if (integer == nullptr) return nullptr;
        // Starts at a value that is none of the expected signs -1, 0 and 1, so a call that leaves
        // it unwritten shows up as a wrong sign.
        int sign = -7;
        int64_t bits = _TalLong_NumBits(integer);
        TalLong_GetSign(integer, &sign);
        Tal_DECREF(integer);
        // The bit count is tested first, so when both results are wrong only that one is named.
        const char *wrong = bits != c.bits   ? "wrong result for _TalLong_NumBits"
                            : sign != c.sign ? "wrong result for TalLong_GetSign()"
                                             : nullptr;
        if (wrong != nullptr) {
            TalErr_Format(TalExc_AssertionError, "%s: %s", "test_long_numbits", wrong);
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

// A const array at namespace scope is local to its source file by default in C++; the extern
// declaration in the included header is what lets the method table elsewhere refer to it.
const char innerprobe_test_long_numbits_doc[] = "test_long_numbits($module, /)\n--\n\n";
