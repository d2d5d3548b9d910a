// The digest objects of the kit modules and of _mdbridge from native code: an object is
// armed by its first update of 2048 bytes (not 2047); an unarmed object
// never touches its mutex; an armed one waits for it in update (however
// short), digest and copy; copies start unarmed; and a view of more than
// one dimension is refused. The records' lock bytes are read through the
// layouts below, which mirror the modules' object records.
#include "support.h"

#include "digest_object.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

/* The lock bytes of each module's record. */
struct Sha2Record {
    TalObject_HEAD
    int32_t digest_size;
    uint8_t mutex_armed;
    TalMutex mutex;
};
struct Blake2Record {
    TalObject_HEAD
    void *hash_state;
    int32_t impl;
    uint8_t mutex_armed;
    TalMutex mutex;
};
using KitRecord = digestobj::Record<void>; /* _md5, _sha1, _sha3; _hmac starts the same way */
/* _mdbridge's HASH and HMAC: the OpenSSL context (and for HMAC its digest)
   come first. */
struct BridgeHashRecord {
    TalObject_HEAD
    void *ctx;
    uint8_t mutex_armed;
    TalMutex mutex;
};
struct BridgeHmacRecord {
    TalObject_HEAD
    void *ctx;
    void *md;
    uint8_t mutex_armed;
    TalMutex mutex;
};

struct Locks {
    uint8_t *armed;
    TalMutex *mutex;
};

struct Maker {
    const char *module;
    const char *constructor;
    const char *digestmod; /* _hmac only */
    Locks (*locks)(TalObject *);
};

Locks kit_locks(TalObject *o) {
    auto *r = reinterpret_cast<KitRecord *>(o);
    return {&r->mutex_armed, &r->mutex};
}
Locks sha2_locks(TalObject *o) {
    auto *r = reinterpret_cast<Sha2Record *>(o);
    return {&r->mutex_armed, &r->mutex};
}
Locks blake2_locks(TalObject *o) {
    auto *r = reinterpret_cast<Blake2Record *>(o);
    return {&r->mutex_armed, &r->mutex};
}
Locks bridge_hash_locks(TalObject *o) {
    auto *r = reinterpret_cast<BridgeHashRecord *>(o);
    return {&r->mutex_armed, &r->mutex};
}
Locks bridge_hmac_locks(TalObject *o) {
    auto *r = reinterpret_cast<BridgeHmacRecord *>(o);
    return {&r->mutex_armed, &r->mutex};
}

const Maker kMakers[] = {
    {"_md5", "md5", nullptr, kit_locks},
    {"_sha1", "sha1", nullptr, kit_locks},
    {"_sha2", "sha224", nullptr, sha2_locks},
    {"_sha2", "sha512", nullptr, sha2_locks},
    {"_sha3", "sha3_256", nullptr, kit_locks},
    {"_sha3", "shake_128", nullptr, kit_locks},
    {"_blake2", "blake2b", nullptr, blake2_locks},
    {"_blake2", "blake2s", nullptr, blake2_locks},
    {"_hmac", "new", "sha256", kit_locks},
    {"_mdbridge", "openssl_sha256", nullptr, bridge_hash_locks},
    {"_mdbridge", "openssl_shake_128", nullptr, bridge_hash_locks},
    {"_mdbridge", "hmac_new", "sha256", bridge_hmac_locks},
};

bool is_bridge(const Maker &m) { return std::string(m.module) == "_mdbridge"; }

Ref make(const Maker &m) {
    Ref module(TalImport_ImportModule(m.module));
    if (!module) return Ref();
    if (m.digestmod != nullptr)
        return Ref(TalObject_CallMethod(module, m.constructor, "yOs", "key", Tal_None, m.digestmod));
    return Ref(TalObject_CallMethod(module, m.constructor, nullptr));
}

bool update(TalObject *o, size_t n) {
    std::string data(n, 'a');
    Ref r(TalObject_CallMethod(o, "update", "y#", data.data(), (Tal_ssize_t)n));
    return (bool)r;
}

bool is_shake(const Maker &m) { return std::string(m.constructor).find("shake") != std::string::npos; }

Ref digest(const Maker &m, TalObject *o) {
    if (is_shake(m)) return Ref(TalObject_CallMethod(o, "digest", "i", 16));
    return Ref(TalObject_CallMethod(o, "digest", nullptr));
}

TEST(DigestLocking, ArmingThreshold) {
    for (const Maker &m : kMakers) {
        SCOPED_TRACE(m.constructor);
        Ref o = make(m);
        ASSERT_TRUE(o) << TakeError();
        Locks locks = m.locks(o);
        ASSERT_TRUE(update(o, 2047));
        EXPECT_EQ(*locks.armed, 0);
        ASSERT_TRUE(update(o, 2048));
        EXPECT_EQ(*locks.armed, 1);
        EXPECT_EQ(locks.mutex->_bits, 0);
        ASSERT_TRUE(update(o, 1));
        EXPECT_EQ(*locks.armed, 1);
        Ref copy(TalObject_CallMethod(o, "copy", nullptr));
        ASSERT_TRUE(copy) << TakeError();
        EXPECT_EQ(*m.locks(copy).armed, 0);
    }
}

TEST(DigestLocking, ConstructorInputDoesNotArm) {
    std::string big(1 << 20, 'b');
    for (const Maker &m : kMakers) {
        if (m.digestmod != nullptr) continue;
        SCOPED_TRACE(m.constructor);
        Ref module(TalImport_ImportModule(m.module));
        ASSERT_TRUE(module);
        Ref o(TalObject_CallMethod(module, m.constructor, "y#", big.data(), (Tal_ssize_t)big.size()));
        ASSERT_TRUE(o) << TakeError();
        EXPECT_EQ(*m.locks(o).armed, 0);
    }
}

/* Unlike the digest constructors, _mdbridge.hmac_new arms its object with
   a first message of 2048 bytes. */
TEST(DigestLocking, BridgeHmacFirstMessageArms) {
    Ref bridge(TalImport_ImportModule("_mdbridge"));
    ASSERT_TRUE(bridge) << TakeError();
    for (size_t n : {2047, 2048}) {
        std::string msg(n, 'm');
        Ref o(TalObject_CallMethod(bridge, "hmac_new", "yy#s", "key", msg.data(), (Tal_ssize_t)n, "sha256"));
        ASSERT_TRUE(o) << TakeError();
        EXPECT_EQ(*bridge_hmac_locks(o).armed, n >= 2048 ? 1 : 0) << n;
    }
}

/* Runs call with the object's mutex held by the test; a helper thread
   lets it go after a pause. Returns whether call had to wait for it. */
template <typename Call> bool waits_for_mutex(TalMutex *mutex, Call call) {
    TalMutex_Lock(mutex);
    std::atomic<bool> call_done{false};
    std::atomic<bool> done_early{false};
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done_early = call_done.load();
        TalMutex_Unlock(mutex);
    });
    bool ok = call();
    call_done = true;
    helper.join();
    EXPECT_TRUE(ok) << TakeError();
    return !done_early.load();
}

TEST(DigestLocking, OnlyArmedObjectsTakeTheMutex) {
    for (const Maker &m : kMakers) {
        SCOPED_TRACE(m.constructor);
        Ref o = make(m);
        ASSERT_TRUE(o);
        Locks locks = m.locks(o);
        /* Unarmed: a held mutex does not stop an update or a digest. */
        TalMutex_Lock(locks.mutex);
        EXPECT_TRUE(update(o, 100));
        EXPECT_TRUE(digest(m, o));
        TalMutex_Unlock(locks.mutex);
        ASSERT_TRUE(update(o, 4096));
        ASSERT_EQ(*locks.armed, 1);
        EXPECT_TRUE(waits_for_mutex(locks.mutex, [&] { return update(o, 1); }));
        EXPECT_TRUE(waits_for_mutex(locks.mutex, [&] { return (bool)digest(m, o); }));
        EXPECT_TRUE(
            waits_for_mutex(locks.mutex, [&] { return (bool)Ref(TalObject_CallMethod(o, "copy", nullptr)); }));
    }
}

/* An exporter whose every view, simple ones included, has two dimensions. */
struct Grid {
    TalObject_HEAD
    char data[4];
    Tal_ssize_t shape[2];
};

int grid_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    Grid *g = reinterpret_cast<Grid *>(self);
    if (TalBuffer_FillInfo(view, self, g->data, 4, 1, flags) < 0) return -1;
    g->shape[0] = g->shape[1] = 2;
    view->ndim = 2;
    view->shape = g->shape;
    return 0;
}

TEST(DigestInputs, TwoDimensionalViewsAreRefused) {
    TalType_Slot slots[] = {{Tal_bf_getbuffer, (void *)grid_getbuffer}, {0, nullptr}};
    TalType_Spec spec = {"digesttest.Grid", sizeof(Grid), 0, Tal_TPFLAGS_DEFAULT, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    Ref grid(TalType_GenericAlloc((TalTypeObject *)type.get(), 0));
    ASSERT_TRUE(grid) << TakeError();
    for (const Maker &m : kMakers) {
        SCOPED_TRACE(m.constructor);
        Ref o = make(m);
        ASSERT_TRUE(o);
        EXPECT_FALSE(Ref(TalObject_CallMethod(o, "update", "O", grid.get())));
        EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
        if (is_bridge(m)) continue; /* its functions: below */
        Ref module(TalImport_ImportModule(m.module));
        if (m.digestmod != nullptr) {
            EXPECT_FALSE(Ref(TalObject_CallMethod(module, m.constructor, "OOs", grid.get(), Tal_None, "md5")));
            EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
            EXPECT_FALSE(Ref(TalObject_CallMethod(module, "compute_md5", "yO", "k", grid.get())));
        } else {
            EXPECT_FALSE(Ref(TalObject_CallMethod(module, m.constructor, "O", grid.get())));
        }
        EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
    }
    /* _mdbridge: constructor data, an HMAC message, either operand of
       compare_digest. */
    Ref bridge(TalImport_ImportModule("_mdbridge"));
    ASSERT_TRUE(bridge) << TakeError();
    Ref ab(TalBytes_FromStringAndSize("ab", 2));
    const std::pair<TalObject *, TalObject *> operands[] = {{grid.get(), ab.get()}, {ab.get(), grid.get()}};
    for (const auto &[a, b] : operands) {
        EXPECT_FALSE(Ref(TalObject_CallMethod(bridge, "compare_digest", "OO", a, b)));
        EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
    }
    EXPECT_FALSE(Ref(TalObject_CallMethod(bridge, "openssl_sha256", "O", grid.get())));
    EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
    EXPECT_FALSE(Ref(TalObject_CallMethod(bridge, "hmac_new", "yOs", "k", grid.get(), "md5")));
    EXPECT_EQ(TakeError(), "BufferError: Buffer must be single dimension");
}

}  // namespace

namespace {

/* Inputs past the kit's 32-bit length go in the fewest pieces (one empty
   piece for an empty input); the data is never read here. */
TEST(DigestFeed, LengthsPastThirtyTwoBits) {
    const uint64_t max = 0xFFFFFFFFu;
    struct Case {
        uint64_t len;
        std::vector<uint64_t> pieces;
    } cases[] = {
        {0, {0}},
        {2047, {2047}},
        {max, {max}},
        {max + 1, {max, 1}},
        {2 * max, {max, max}},
        {(uint64_t)1 << 33, {max, max, 2}},
    };
    static const uint8_t base = 0;
    for (const Case &c : cases) {
        std::vector<uint64_t> seen;
        const uint8_t *expected = &base;
        digestobj::feed_chunks(&base, (Tal_ssize_t)c.len, [&](const uint8_t *p, uint32_t n) {
            EXPECT_EQ(p, expected);
            expected += n;
            seen.push_back(n);
        });
        EXPECT_EQ(seen, c.pieces) << c.len;
    }
}

}  // namespace
