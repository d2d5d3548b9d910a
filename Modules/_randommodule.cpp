/* _random: the Mersenne Twister generator (MT19937, 32-bit output).

   A Random object holds the 624-word state inline, next to the position of
   the next word to hand out. Seeds become a key of 32-bit words, least
   significant first, that goes through the word-array initialisation;
   without a seed the key is 624 words from the system's random source,
   or the clocks and the process id when that source cannot be read.
   Module state: the Random type and the int type's own __abs__. Built by
   Modules/cmake/_random.cmake. */
#include "Tal.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int mt_n = 624;
constexpr int mt_m = 397;
constexpr uint32_t mt_matrix = 0x9908b0dfU;
constexpr uint32_t mt_upper = 0x80000000U;
constexpr uint32_t mt_lower = 0x7fffffffU;

struct RandomObject {
    TalObject_HEAD
    int index;
    uint32_t state[mt_n];
};

struct RandomState {
    TalObject *random_type;
    TalObject *long_abs;
};

extern TalModuleDef random_module;

RandomState *random_state(TalObject *module) { return static_cast<RandomState *>(TalModule_GetState(module)); }

RandomState *random_state_of(TalObject *self) {
    TalObject *module = TalType_GetModuleByDef(Tal_TYPE(self), &random_module);
    return module != nullptr ? random_state(module) : nullptr;
}

uint32_t mt_twist(uint32_t current, uint32_t next, uint32_t far) {
    uint32_t y = (current & mt_upper) | (next & mt_lower);
    return far ^ (y >> 1) ^ ((y & 1U) != 0 ? mt_matrix : 0U);
}

/* Regenerates the whole block once every 624 words. */
uint32_t mt_next_word(RandomObject *self) {
    uint32_t *mt = self->state;
    if (self->index >= mt_n) {
        int k = 0;
        for (; k < mt_n - mt_m; k++) {
            mt[k] = mt_twist(mt[k], mt[k + 1], mt[k + mt_m]);
        }
        for (; k < mt_n - 1; k++) {
            mt[k] = mt_twist(mt[k], mt[k + 1], mt[k + (mt_m - mt_n)]);
        }
        mt[mt_n - 1] = mt_twist(mt[mt_n - 1], mt[0], mt[mt_m - 1]);
        self->index = 0;
    }
    uint32_t y = mt[self->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

void mt_init_scalar(RandomObject *self, uint32_t seed) {
    uint32_t *mt = self->state;
    mt[0] = seed;
    for (uint32_t i = 1; i < mt_n; i++) {
        mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    }
    self->index = mt_n;
}

void mt_init_words(RandomObject *self, const uint32_t *key, size_t length) {
    uint32_t *mt = self->state;
    mt_init_scalar(self, 19650218U);
    size_t i = 1, j = 0;
    for (size_t k = length > (size_t)mt_n ? length : (size_t)mt_n; k != 0; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] + (uint32_t)j;
        i++;
        j++;
        if (i >= (size_t)mt_n) {
            mt[0] = mt[mt_n - 1];
            i = 1;
        }
        if (j >= length) {
            j = 0;
        }
    }
    for (int k = mt_n - 1; k != 0; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - (uint32_t)i;
        i++;
        if (i >= (size_t)mt_n) {
            mt[0] = mt[mt_n - 1];
            i = 1;
        }
    }
    mt[0] = mt_upper;
}

uint32_t word_from_le_bytes(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void word_to_le_bytes(uint32_t w, unsigned char *p) {
    p[0] = (unsigned char)w;
    p[1] = (unsigned char)(w >> 8);
    p[2] = (unsigned char)(w >> 16);
    p[3] = (unsigned char)(w >> 24);
}

/* Five words from the clocks and the process id, for when the random source
   cannot be read. */
int seed_from_clocks(RandomObject *self) {
    TalTime_t wall, mono;
    if (TalTime_Time(&wall) < 0 || TalTime_Monotonic(&mono) < 0) {
        return -1;
    }
    uint32_t key[5] = {
        (uint32_t)(uint64_t)wall, (uint32_t)((uint64_t)wall >> 32), (uint32_t)getpid(),
        (uint32_t)(uint64_t)mono, (uint32_t)((uint64_t)mono >> 32),
    };
    mt_init_words(self, key, 5);
    return 0;
}

int seed_from_urandom(RandomObject *self) {
    unsigned char bytes[mt_n * 4];
    if (_TalOS_URandomNonblock(bytes, sizeof bytes) < 0) {
        TalErr_Clear();
        return seed_from_clocks(self);
    }
    uint32_t key[mt_n];
    for (int i = 0; i < mt_n; i++) {
        key[i] = word_from_le_bytes(bytes + 4 * i);
    }
    mt_init_words(self, key, mt_n);
    return 0;
}

/* The key of a non-negative int: its 32-bit words, least significant
   first, at least one. */
int seed_from_long(RandomObject *self, TalObject *value) {
    int64_t bits = _TalLong_NumBits(value);
    if (bits < 0) {
        return -1;
    }
    size_t words = bits == 0 ? 1 : (size_t)((bits - 1) / 32 + 1);
    auto *bytes = static_cast<unsigned char *>(TalMem_Malloc(words * 4));
    auto *key = static_cast<uint32_t *>(TalMem_Malloc(words * sizeof(uint32_t)));
    int rc = -1;
    if (bytes == nullptr || key == nullptr) {
        TalErr_NoMemory();
    } else if (_TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(value), bytes, words * 4, 1, 0, 1) == 0) {
        for (size_t i = 0; i < words; i++) {
            key[i] = word_from_le_bytes(bytes + 4 * i);
        }
        mt_init_words(self, key, words);
        rc = 0;
    }
    TalMem_Free(key);
    TalMem_Free(bytes);
    return rc;
}

/* Ints seed by their absolute value (int subclasses through int's own
   __abs__, whatever they define), anything else by its hash. */
int seed_from_object(RandomObject *self, TalObject *arg) {
    if (arg == nullptr || arg == Tal_None) {
        return seed_from_urandom(self);
    }
    TalObject *value;
    if (TalLong_CheckExact(arg)) {
        value = TalNumber_Absolute(arg);
    } else if (TalLong_Check(arg)) {
        RandomState *state = random_state_of(reinterpret_cast<TalObject *>(self));
        value = state != nullptr ? TalObject_CallOneArg(state->long_abs, arg) : nullptr;
    } else {
        Tal_hash_t hash = TalObject_Hash(arg);
        if (hash == -1 && TalErr_Occurred()) {
            return -1;
        }
        value = TalLong_FromUnsignedLongLong((unsigned long long)(uint64_t)hash);
    }
    if (value == nullptr) {
        return -1;
    }
    int rc = seed_from_long(self, value);
    Tal_DECREF(value);
    return rc;
}

}  // namespace

/*[parser declaration]
module _random
class _random.Random "RandomObject *" ""
[end of parser declaration]*/

#include "clinic/_randommodule.cpp.h"

/*[parser declaration]
_random.Random.random
    self: self(type="RandomObject *")
random() -> x in the interval [0, 1).
[end of parser declaration]*/
static TalObject *_random_Random_random_impl(RandomObject *self) {
    uint32_t a = mt_next_word(self) >> 5;
    uint32_t b = mt_next_word(self) >> 6;
    return TalFloat_FromDouble((a * 67108864.0 + b) * (1.0 / 9007199254740992.0));
}

/*[parser declaration]
_random.Random.seed
    self: self(type="RandomObject *")
    n: object = None
    /
seed([n]) -> None.

Defaults to use urandom and falls back to a combination
of the current time and the process identifier.
[end of parser declaration]*/
static TalObject *_random_Random_seed_impl(RandomObject *self, TalObject *n) {
    if (seed_from_object(self, n) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_random.Random.getstate
    self: self(type="RandomObject *")
getstate() -> tuple containing the current state.
[end of parser declaration]*/
static TalObject *_random_Random_getstate_impl(RandomObject *self) {
    TalObject *result = TalTuple_New(mt_n + 1);
    if (result == nullptr) {
        return nullptr;
    }
    for (int i = 0; i <= mt_n; i++) {
        TalObject *item = i < mt_n ? TalLong_FromUnsignedLong(self->state[i]) : TalLong_FromLong(self->index);
        if (item == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalTuple_SET_ITEM(result, i, item);
    }
    return result;
}

/*[parser declaration]
_random.Random.setstate
    self: self(type="RandomObject *")
    state: object
    /
setstate(state) -> None.  Restores generator state.
[end of parser declaration]*/
static TalObject *_random_Random_setstate_impl(RandomObject *self, TalObject *state) {
    if (!TalTuple_Check(state)) {
        TalErr_SetString(TalExc_TypeError, "state vector must be a tuple");
        return nullptr;
    }
    if (TalTuple_GET_SIZE(state) != mt_n + 1) {
        TalErr_SetString(TalExc_ValueError, "state vector is the wrong size");
        return nullptr;
    }
    /* Everything is converted before anything is stored, so a bad state
       leaves the generator as it was. */
    uint32_t words[mt_n];
    for (int i = 0; i < mt_n; i++) {
        unsigned long word = TalLong_AsUnsignedLong(TalTuple_GET_ITEM(state, i));
        if (word == (unsigned long)-1 && TalErr_Occurred()) {
            return nullptr;
        }
        words[i] = (uint32_t)word;
    }
    long index = TalLong_AsLong(TalTuple_GET_ITEM(state, mt_n));
    if (index == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (index < 0 || index > mt_n) {
        TalErr_SetString(TalExc_ValueError, "invalid state");
        return nullptr;
    }
    self->index = (int)index;
    std::memcpy(self->state, words, sizeof words);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_random.Random.getrandbits
    self: self(type="RandomObject *")
    k: uint64
    /
getrandbits(k) -> x.  Generates an int with k random bits.
[end of parser declaration]*/
static TalObject *_random_Random_getrandbits_impl(RandomObject *self, uint64_t k) {
    if (k == 0) {
        return TalLong_FromLong(0);
    }
    if (k <= 32) {
        return TalLong_FromUnsignedLong(mt_next_word(self) >> (32 - k));
    }
    uint64_t words = (k - 1) / 32 + 1;
    if (words > (uint64_t)TAL_SSIZE_T_MAX / 4) {
        return TalErr_NoMemory();
    }
    auto *bytes = static_cast<unsigned char *>(TalMem_Malloc((size_t)words * 4));
    if (bytes == nullptr) {
        return TalErr_NoMemory();
    }
    /* Least significant word first; the last keeps only its top bits. */
    unsigned rest = (unsigned)(k - 32 * (words - 1));
    for (uint64_t i = 0; i < words; i++) {
        uint32_t word = mt_next_word(self);
        if (i == words - 1) {
            word >>= 32 - rest;
        }
        word_to_le_bytes(word, bytes + 4 * i);
    }
    TalObject *result = _TalLong_FromByteArray(bytes, (size_t)words * 4, 1, 0);
    TalMem_Free(bytes);
    return result;
}

static int random_init(TalObject *self, TalObject *args, TalObject *kwargs) {
    RandomState *state = random_state_of(self);
    if (state == nullptr) {
        return -1;
    }
    TalTypeObject *type = Tal_TYPE(self);
    if ((type == reinterpret_cast<TalTypeObject *>(state->random_type) || type->tp_init == random_init) &&
        !_TalArg_NoKeywords("Random", kwargs)) {
        return -1;
    }
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (nargs > 1) {
        TalErr_SetString(TalExc_TypeError, "Random() requires 0 or 1 argument");
        return -1;
    }
    return seed_from_object(reinterpret_cast<RandomObject *>(self),
                            nargs == 1 ? TalTuple_GET_ITEM(args, 0) : nullptr);
}

// clang-format off
static TalMethodDef random_methods[] = {
    _RANDOM_RANDOM_RANDOM_METHODDEF
    _RANDOM_RANDOM_SEED_METHODDEF
    _RANDOM_RANDOM_GETSTATE_METHODDEF
    _RANDOM_RANDOM_SETSTATE_METHODDEF
    _RANDOM_RANDOM_GETRANDBITS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot random_slots[] = {
    {Tal_tp_doc, (void *)"Random() -> create a random number generator with its own internal state."},
    {Tal_tp_methods, random_methods},
    {Tal_tp_new, (void *)TalType_GenericNew},
    {Tal_tp_init, (void *)random_init},
    {Tal_tp_free, (void *)TalObject_Free},
    {0, nullptr},
};

static TalType_Spec random_spec = {
    "_random.Random", sizeof(RandomObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, random_slots,
};

static int random_exec(TalObject *module) {
    RandomState *state = random_state(module);
    state->random_type = TalType_FromModuleAndSpec(module, &random_spec, nullptr);
    if (state->random_type == nullptr ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->random_type)) < 0) {
        return -1;
    }
    TalObject *zero = TalLong_FromLong(0);
    if (zero == nullptr) {
        return -1;
    }
    state->long_abs = TalObject_GetAttrString(reinterpret_cast<TalObject *>(Tal_TYPE(zero)), "__abs__");
    Tal_DECREF(zero);
    return state->long_abs != nullptr ? 0 : -1;
}

static int random_traverse(TalObject *module, visitproc visit, void *arg) {
    Tal_VISIT(random_state(module)->random_type);
    return 0;
}

static int random_clear(TalObject *module) {
    RandomState *state = random_state(module);
    Tal_CLEAR(state->random_type);
    Tal_CLEAR(state->long_abs);
    return 0;
}

static void random_free(void *module) { random_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot random_module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(random_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace {

TalModuleDef random_module = {
    TalModuleDef_HEAD_INIT, "_random",    "Module implements the Mersenne Twister random number generator.",
    sizeof(RandomState),    nullptr,      random_module_slots,
    random_traverse,        random_clear, random_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__random(void) { return TalModuleDef_Init(&random_module); }
