// The rotating tree of _calltimer: the draw sequence of its random source,
// lookups that keep every key findable and the order intact however the
// tree rotates, and walks stopped by a visitor or freeing the nodes.
// Built by tests/calltimer/CMakeLists.txt.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rotating_tree.h"

namespace {

void *key_of(uintptr_t k) { return reinterpret_cast<void *>(k); }

std::vector<uintptr_t> keys_in_order(RotatingNode *root) {
    std::vector<uintptr_t> keys;
    rotating_tree_enum(
        root,
        [](RotatingNode *node, void *arg) {
            static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(node->key));
            return 0;
        },
        &keys);
    return keys;
}

int depth_of(RotatingNode *root, uintptr_t key) {
    int depth = 0;
    for (RotatingNode *n = root; n != nullptr; depth++) {
        uintptr_t k = reinterpret_cast<uintptr_t>(n->key);
        if (k == key) return depth;
        n = key < k ? n->left : n->right;
    }
    return -1;
}

// Runs first in this program (the source is process-wide): from its
// initial state the stream starts with 1082527, whose low three bits are 7,
// and refills by multiplying by 1082527 when fewer bits than asked remain.
TEST(RandomSource, DrawSequenceFromTheInitialState) {
    uint32_t value = 1082527U;
    EXPECT_EQ(rotating_random_bits(3), 7U);
    uint32_t stream = value >> 3;
    for (int i = 0; i < 2000; i++) {
        int n = (i % 5 == 0) ? 1 : 3;
        if (stream < (1U << n)) {
            value *= 1082527U;
            stream = value;
        }
        unsigned expected = stream & ((1U << n) - 1);
        stream >>= n;
        ASSERT_EQ(rotating_random_bits(n), expected) << "draw " << i;
    }
}

TEST(RotatingTree, EmptyTreeAndRoot) {
    RotatingNode *root = nullptr;
    EXPECT_EQ(rotating_tree_get(&root, key_of(8)), nullptr);
    RotatingNode only = {key_of(8), nullptr, nullptr};
    rotating_tree_add(&root, &only);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(rotating_tree_get(&root, key_of(8)), &only);
        ASSERT_EQ(root, &only);
    }
    EXPECT_EQ(rotating_tree_get(&root, key_of(9)), nullptr);
}

// Nodes added in ascending order form a right-leaning chain; lookups of
// all keys and of absent ones rotate at random, and afterwards the walk is
// still the sorted key list and every key is found.
TEST(RotatingTree, RotationsKeepOrderAndKeys) {
    constexpr int count = 200;
    std::vector<RotatingNode> nodes(count);
    RotatingNode *root = nullptr;
    for (int i = 0; i < count; i++) {
        nodes[i].key = key_of(16 * (i + 1));
        rotating_tree_add(&root, &nodes[i]);
    }
    EXPECT_EQ(depth_of(root, 16 * count), count - 1);
    std::vector<uintptr_t> sorted = keys_in_order(root);
    ASSERT_EQ(sorted.size(), (size_t)count);
    uint32_t lcg = 12345;
    for (int round = 0; round < 20000; round++) {
        lcg = lcg * 1103515245U + 12345U;
        int i = (int)((lcg >> 8) % count);
        if (round % 7 == 0) {
            ASSERT_EQ(rotating_tree_get(&root, key_of(16 * (i + 1) + 3)), nullptr);
        } else {
            ASSERT_EQ(rotating_tree_get(&root, nodes[i].key), &nodes[i]);
        }
    }
    EXPECT_EQ(keys_in_order(root), sorted);
    for (RotatingNode &n : nodes) ASSERT_EQ(rotating_tree_get(&root, n.key), &n);
}

TEST(RotatingTree, RepeatedLookupsLiftTheDeepestKey) {
    constexpr int count = 64;
    std::vector<RotatingNode> nodes(count);
    RotatingNode *root = nullptr;
    for (int i = 0; i < count; i++) {
        nodes[i].key = key_of(i + 1);
        rotating_tree_add(&root, &nodes[i]);
    }
    for (int i = 0; i < 400; i++) rotating_tree_get(&root, key_of(count));
    EXPECT_LT(depth_of(root, count), count - 1);
}

struct CountingVisit {
    int calls = 0;
};

TEST(RotatingTree, VisitorStopsTheWalk) {
    RotatingNode nodes[5];
    RotatingNode *root = nullptr;
    for (int i = 0; i < 5; i++) {
        nodes[i].key = key_of(40 - 8 * i);
        rotating_tree_add(&root, &nodes[i]);
    }
    CountingVisit visit;
    int rc = rotating_tree_enum(
        root,
        [](RotatingNode *, void *arg) {
            auto *v = static_cast<CountingVisit *>(arg);
            return ++v->calls == 2 ? -1 : 0;
        },
        &visit);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(visit.calls, 2);
}

// The sanitizer build reports any node the walk touches after freeing it.
TEST(RotatingTree, VisitorFreesEveryNode) {
    RotatingNode *root = nullptr;
    const uintptr_t keys[] = {50, 20, 80, 10, 30, 70, 90, 25, 35, 60};
    for (uintptr_t k : keys) {
        auto *node = static_cast<RotatingNode *>(std::malloc(sizeof(RotatingNode)));
        node->key = key_of(k);
        rotating_tree_add(&root, node);
    }
    std::vector<uintptr_t> seen;
    int rc = rotating_tree_enum(
        root,
        [](RotatingNode *node, void *arg) {
            static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(node->key));
            std::free(node);
            return 0;
        },
        &seen);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{10, 20, 25, 30, 35, 50, 60, 70, 80, 90}));
}

}  // namespace
