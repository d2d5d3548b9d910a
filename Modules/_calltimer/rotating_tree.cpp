/* The rotating tree of the call profiler and the process-wide random
   source that decides when a lookup rotates (see rotating_tree.h). */
#include "rotating_tree.h"

#include "Tal.h"

namespace {

/* Shared by every tree of every interpreter, hence its own lock. */
TalMutex random_mutex = {0};
uint32_t random_value = 1;
uint32_t random_stream = 0;

bool key_less(void *a, void *b) { return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b); }

/* The uncontended lock and unlock are one compare-and-swap each, done here;
   only a contended mutex goes through the runtime. */
void lock_random(void) {
    uint8_t unlocked = 0;
    if (!__atomic_compare_exchange_n(&random_mutex._bits, &unlocked, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        TalMutex_Lock(&random_mutex);
    }
}

void unlock_random(void) {
    uint8_t locked = 1;
    if (!__atomic_compare_exchange_n(&random_mutex._bits, &locked, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        TalMutex_Unlock(&random_mutex);
    }
}

}  // namespace

unsigned rotating_random_bits(int n) {
    lock_random();
    if (random_stream < (1U << n)) {
        random_value *= 1082527U; /* modulo 2**32 by unsigned wrap-around */
        random_stream = random_value;
    }
    unsigned result = random_stream & ((1U << n) - 1);
    random_stream >>= n;
    unlock_random();
    return result;
}

void rotating_tree_add(RotatingNode **root, RotatingNode *node) {
    RotatingNode **link = root;
    while (*link != nullptr) {
        link = key_less(node->key, (*link)->key) ? &(*link)->left : &(*link)->right;
    }
    node->left = nullptr;
    node->right = nullptr;
    *link = node;
}

RotatingNode *rotating_tree_get(RotatingNode **root, void *key) {
    if (rotating_random_bits(3) != 4) {
        /* Seven lookups in eight: a plain search that writes nothing. */
        RotatingNode *node = *root;
        while (node != nullptr) {
            if (node->key == key) return node;
            node = key_less(key, node->key) ? node->left : node->right;
        }
        return nullptr;
    }
    RotatingNode **link = root;
    RotatingNode *node = *link;
    if (node == nullptr) return nullptr;
    for (;;) {
        if (node->key == key) return node;
        bool rotate = rotating_random_bits(1) == 0;
        RotatingNode *next;
        if (key_less(key, node->key)) {
            next = node->left;
            if (next == nullptr) return nullptr;
            if (rotate) {
                node->left = next->right;
                next->right = node;
                *link = next;
            } else {
                link = &node->left;
            }
        } else {
            next = node->right;
            if (next == nullptr) return nullptr;
            if (rotate) {
                node->right = next->left;
                next->left = node;
                *link = next;
            } else {
                link = &node->right;
            }
        }
        node = next;
    }
}

int rotating_tree_enum(RotatingNode *root, RotatingVisitor visitor, void *arg) {
    RotatingNode *node = root;
    while (node != nullptr) {
        int result = rotating_tree_enum(node->left, visitor, arg);
        if (result != 0) return result;
        /* Read before the visitor runs: it may free the node. */
        RotatingNode *next = node->right;
        result = visitor(node, arg);
        if (result != 0) return result;
        node = next;
    }
    return 0;
}
