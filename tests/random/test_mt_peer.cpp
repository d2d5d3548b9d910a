// The Mersenne Twister of _random against std::mt19937 of the C++ library:
// the engine's text form holds the 624 state words and the position of the
// next word, which is what getstate() and setstate() exchange, so states go
// both ways and long runs of outputs must agree. Built by
// tests/random/CMakeLists.txt.
#include "support.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

// Each reference is held by a Ref, so an early return releases what was fetched. An empty result
// means that the lookup or the call failed, with the error left for TakeError. A null arg selects
// the call without arguments.
Ref call(TalObject *object, const char *name, TalObject *arg = nullptr) {
    Ref method(TalObject_GetAttrString(object, name));
    if (!method) {
        return Ref();
    }
    return Ref(arg != nullptr ? TalObject_CallOneArg(method, arg) : TalObject_CallNoArgs(method));
}

Ref new_generator(TalObject *seed) {
    Ref module(TalImport_ImportModule("_random"));
    if (!module) {
        return Ref();
    }
    Ref type(TalObject_GetAttrString(module, "Random"));
    if (!type) {
        return Ref();
    }
    return Ref(seed != nullptr ? TalObject_CallOneArg(type, seed) : TalObject_CallNoArgs(type));
}

std::vector<unsigned long> engine_state(const std::mt19937 &engine) {
    std::stringstream text;
    text << engine;
    std::vector<unsigned long> values;
    unsigned long value;
    // Reads until no number is left, so the position comes out as the last value after the state
    // words.
    while (text >> value) {
        values.push_back(value);
    }
    return values;
}

Ref state_tuple(const std::vector<unsigned long> &values) {
    Ref tuple(TalTuple_New((Tal_ssize_t)values.size()));
    for (size_t i = 0; tuple && i < values.size(); i++) {
        // The tuple takes over each new int, so nothing is released here.
        TalTuple_SET_ITEM(tuple.get(), (Tal_ssize_t)i, TalLong_FromUnsignedLong(values[i]));
    }
    return tuple;
}

std::vector<unsigned long> generator_state(TalObject *gen) {
    Ref state = call(gen, "getstate");
    std::vector<unsigned long> values;
    // A failed getstate gives an empty vector, which cannot equal an engine's state.
    for (Tal_ssize_t i = 0; state && i < TalTuple_GET_SIZE(state.get()); i++) {
        values.push_back(TalLong_AsUnsignedLong(TalTuple_GET_ITEM(state.get(), i)));
    }
    return values;
}

uint32_t next_word(TalObject *gen) {
    // 32 bits use up exactly one output word, which keeps the generator in step with one engine()
    // call.
    Ref bits(TalLong_FromLong(32));
    Ref word = call(gen, "getrandbits", bits);
    return word ? (uint32_t)TalLong_AsUnsignedLong(word) : 0;
}

TEST(MersennePeer, EngineStateDrivesTheGenerator) {
    for (uint32_t seed : {5489U, 1U, 0xdeadbeefU}) {
        std::mt19937 engine(seed);
        // Moves the position into the middle of a block: seed 5489 skips 489 words, seed 1 skips
        // one, 0xdeadbeef skips 559.
        engine.discard(seed % 1000);
        Ref gen = new_generator(nullptr);
        ASSERT_TRUE(gen) << TakeError();
        Ref state = state_tuple(engine_state(engine));
        ASSERT_EQ(TalTuple_GET_SIZE(state.get()), 625);
        ASSERT_TRUE(call(gen, "setstate", state)) << TakeError();
        // 200000 words cross more than 300 blocks of 624, so the refilling of the state is
        // compared too, not just the copied words.
        for (int i = 0; i < 200000; i++) {
            ASSERT_EQ(next_word(gen), engine()) << "seed " << seed << ", word " << i;
        }
        EXPECT_EQ(generator_state(gen), engine_state(engine));
    }
}

TEST(MersennePeer, SeededStateDrivesTheEngine) {
    // The seed needs 97 bits, more than any built-in integer type of the engine's seeding takes,
    // so the state is carried over instead of seeding both sides.
    Ref seed(TalLong_FromString("123456789012345678901234567890", nullptr, 10));
    Ref gen = new_generator(seed);
    ASSERT_TRUE(gen) << TakeError();
    // 1000 draws end 376 words into the second block.
    for (int i = 0; i < 1000; i++) {
        next_word(gen);
    }
    std::stringstream text;
    for (unsigned long value : generator_state(gen)) {
        text << value << ' ';
    }
    std::mt19937 engine;
    text >> engine;
    // Extraction fails when numbers are missing, for example after a failed getstate.
    ASSERT_FALSE(text.fail());
    for (int i = 0; i < 200000; i++) {
        ASSERT_EQ(engine(), next_word(gen)) << "word " << i;
    }
}

TEST(MersennePeer, WideBitsAndFloatsFromEngineWords) {
    std::mt19937 engine(42);
    Ref gen = new_generator(nullptr);
    ASSERT_TRUE(gen);
    ASSERT_TRUE(call(gen, "setstate", state_tuple(engine_state(engine)))) << TakeError();

    // 1000 words and 5 bits: the first word lowest, the last one's top bits.
    const size_t k = 32 * 1000 + 5, nbytes = 1004 * 4;
    Ref bits(TalLong_FromSize_t(k));
    Ref value = call(gen, "getrandbits", bits);
    ASSERT_TRUE(value) << TakeError();
    std::vector<unsigned char> bytes(nbytes);
    // Written lowest byte first and unsigned. The 32005 bits fill 1001 words, or 4004 bytes, and
    // the buffer has 12 to spare.
    ASSERT_EQ(_TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(value.get()), bytes.data(), nbytes, 1, 0, 1),
              0);
    for (size_t w = 0; w <= 1000; w++) {
        uint32_t got =
            bytes[4 * w] | bytes[4 * w + 1] << 8 | bytes[4 * w + 2] << 16 | (uint32_t)bytes[4 * w + 3] << 24;
        uint32_t want = engine();
        // Only 5 bits are left for the last word, hence the shift by 32 - 5 = 27.
        ASSERT_EQ(got, w < 1000 ? want : want >> 27) << "word " << w;
    }

    for (int i = 0; i < 10000; i++) {
        Ref x = call(gen, "random");
        ASSERT_TRUE(x);
        // Two declarators keep the draws in order: a takes 27 bits of the first word, b 26 bits of
        // the second. Together they make a 53-bit integer, which a double holds exactly, so the
        // comparison needs no tolerance.
        uint32_t a = engine() >> 5, b = engine() >> 6;
        ASSERT_EQ(TalFloat_AsDouble(x), (a * 67108864.0 + b) * (1.0 / 9007199254740992.0));
    }
}

}  // namespace
