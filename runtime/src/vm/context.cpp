/* Context variables: Context objects (an immutable mapping from variables
   to values, one current per thread), ContextVar and Token, and the
   built-in module _contextvars.

   The mapping is a persistent hash-array-mapped trie: setting or deleting
   a variable makes a new mapping that shares all unchanged nodes with the
   old one, so copying a context costs nothing. Nodes are 32-way bitmap
   nodes indexed by 5 bits of the hash per level, and collision nodes for
   keys whose 32-bit hashes are equal. Part of libtalvo3.14, built from
   runtime/src. */
#include "vm/vm.h"

#include <cstring>

/* ---- trie nodes --------------------------------------------------------- */

namespace {

/* A node: key/value pairs in slots (a NULL key makes the value a child
   node). Bitmap nodes have one pair per set bit; collision nodes hold
   pairs whose keys share `bits` as their hash. */
struct HamtNode {
    TalObject_VAR_HEAD /* ob_size: number of slots (2 per pair) */
    uint32_t bits;
    // When 0, bits is the occupancy bitmap; when 1, bits is the one hash shared by the keys and no
    // slot holds a child.
    int32_t collision;
    // Trailing array: node_new allocates nslots entries, which may be none, so Tal_SIZE has to be
    // checked before slots[0] is read.
    TalObject *slots[1];
};

// Handle on one version of the trie. A change yields another HamtObject, so a holder of this one
// keeps seeing the same pairs.
struct HamtObject {
    TalObject_HEAD
    HamtNode *h_root;
    // Number of pairs. The nodes do not record it, so hamt_assoc and hamt_without carry it from
    // map to map.
    Tal_ssize_t h_count;
    TalObject *h_weakreflist;
};

extern TalTypeObject HamtNode_Type;
extern TalTypeObject Hamt_Type;

// The shifts run 0, 5, ..., 30, which gives seven bitmap levels for a 32-bit hash; the last level
// has just two hash bits left.
constexpr int kBitsPerLevel = 5;
// Last shift that still reads hash bits. The next one, 35, would exceed the width of a uint32_t,
// and such a shift is undefined.
constexpr int kMaxShift = 30;

// Returns a new reference to a node that is already tracked by the collector and whose slots are
// NULL; the caller fills them in, moving owned references into place.
HamtNode *node_new(Tal_ssize_t nslots, uint32_t bits, bool collision) {
    HamtNode *n = TalObject_GC_NewVar(HamtNode, &HamtNode_Type, nslots);
    if (n == nullptr) return nullptr;
    n->bits = bits;
    n->collision = collision ? 1 : 0;
    // This has to precede tracking: node_traverse and node_dealloc read each slot, and a node may
    // be dropped before it is filled.
    for (Tal_ssize_t i = 0; i < nslots; i++) n->slots[i] = nullptr;
    TalObject_GC_Track(n);
    return n;
}

void node_dealloc(TalObject *op) {
    HamtNode *n = (HamtNode *)op;
    TalObject_GC_UnTrack(op);
    // Values may themselves hold contexts with further tries, so the trashcan bounds the C stack
    // depth when a long chain is freed.
    Tal_TRASHCAN_BEGIN(op, node_dealloc)
    for (Tal_ssize_t i = 0; i < Tal_SIZE(n); i++) Tal_XDECREF(n->slots[i]);
    TalObject_GC_Del(op);
    Tal_TRASHCAN_END
}

int node_traverse(TalObject *op, visitproc visit, void *arg) {
    HamtNode *n = (HamtNode *)op;
    for (Tal_ssize_t i = 0; i < Tal_SIZE(n); i++) Tal_VISIT(n->slots[i]);
    return 0;
}

// Copies one level: children are shared by taking a reference. The callers edit the copy before
// anyone else sees it, which is how published nodes stay unchanged.
HamtNode *node_clone(HamtNode *n) {
    HamtNode *c = node_new(Tal_SIZE(n), n->bits, n->collision);
    if (c == nullptr) return nullptr;
    // The X form is needed because the key slot of a child entry is NULL.
    for (Tal_ssize_t i = 0; i < Tal_SIZE(n); i++) c->slots[i] = Tal_XNewRef(n->slots[i]);
    return c;
}

/* The 32-bit hash the trie uses; -1 with an exception on error. */
int64_t hamt_hash(TalObject *key) {
    // Folds the upper half of the hash into the lower. A hash of -2 is 0xfffffffffffffffe, giving
    // 0xfffffffe ^ 0xffffffff = 1. The result is widened to int64_t and lies in 0..2**32-1, so -1
    // stays free to mean an error.
    Tal_hash_t h = TalObject_Hash(key);
    if (h == -1) return -1;
    uint64_t u = (uint64_t)h;
    return (int64_t)(uint32_t)((u & 0xffffffffu) ^ (u >> 32));
}

// Picks the bit for one level. Hash 69 is 2 * 32 + 5, so shift 0 gives 1 << 5 and shift 5 gives 1
// << 2.
inline uint32_t bit_of(uint32_t hash, int shift) { return (uint32_t)1 << ((hash >> shift) & 0x1f); }
// Pair index of bit: the number of occupied positions below it. With bitmap 0b100101 and bit
// 0b100000 two lower bits are set, so the pair is number 2, in slots 4 and 5. This holds because
// pairs are kept in bit order.
inline Tal_ssize_t index_of(uint32_t bitmap, uint32_t bit) { return __builtin_popcount(bitmap & (bit - 1)); }

/* 1 equal, 0 not, -1 error. */
int keys_equal(TalObject *a, TalObject *b) {
    // Identity settles the usual lookup of a variable by itself; the general comparison can run
    // other code and can fail.
    if (a == b) return 1;
    return TalObject_RichCompareBool(a, b, Tal_EQ);
}

HamtNode *node_assoc(HamtNode *node, int shift, uint32_t hash, TalObject *key, TalObject *val, bool *added);

/* A node holding two pairs whose keys differ. */
HamtNode *node_two(int shift, TalObject *k1, TalObject *v1, uint32_t h2, TalObject *k2, TalObject *v2) {
    // Used by node_assoc when two keys meet at one position. Nodes do not store the hashes of
    // their pairs, so that of k1 is computed again, and this can fail.
    int64_t h1 = hamt_hash(k1);
    if (h1 < 0) return nullptr;
    // Equal hashes can never be parted by going deeper, so they share a collision node. Different
    // hashes differ in at least one of the seven bit groups; the shift test bounds the depth.
    if ((uint32_t)h1 == h2 || shift > kMaxShift) {
        HamtNode *n = node_new(4, h2, true);
        if (n == nullptr) return nullptr;
        n->slots[0] = Tal_NewRef(k1);
        n->slots[1] = Tal_NewRef(v1);
        n->slots[2] = Tal_NewRef(k2);
        n->slots[3] = Tal_NewRef(v2);
        return n;
    }
    // Inserting both pairs into an empty node lets node_assoc handle the case where they share
    // this level's bits too: it then calls node_two again one level down.
    HamtNode *empty = node_new(0, 0, false);
    if (empty == nullptr) return nullptr;
    // The flag is discarded here. One of the two pairs was in the map already, and the calling
    // node_assoc reports the single new one.
    bool added;
    HamtNode *one = node_assoc(empty, shift, (uint32_t)h1, k1, v1, &added);
    Tal_DECREF(empty);
    if (one == nullptr) return nullptr;
    HamtNode *two = node_assoc(one, shift, h2, k2, v2, &added);
    Tal_DECREF(one);
    return two;
}

// Insertion into a collision node, with the contract of node_assoc: a new reference comes back,
// node stays as it was, and *added is set only when a pair was added.
HamtNode *collision_assoc(HamtNode *node, int shift, uint32_t hash, TalObject *key, TalObject *val, bool *added) {
    if (hash == node->bits) {
        Tal_ssize_t n = Tal_SIZE(node);
        for (Tal_ssize_t i = 0; i < n; i += 2) {
            int eq = keys_equal(node->slots[i], key);
            if (eq < 0) return nullptr;
            if (eq) {
                // Returning the same node signals that nothing changed, so the levels above do not
                // copy themselves either.
                if (node->slots[i + 1] == val) return (HamtNode *)Tal_NewRef(node);
                HamtNode *c = node_clone(node);
                if (c == nullptr) return nullptr;
                Tal_SETREF(c->slots[i + 1], Tal_NewRef(val));
                return c;
            }
        }
        // The key is new but its hash is the shared one, so the pair is appended; collision nodes
        // are searched in sequence and need no order.
        HamtNode *c = node_new(n + 2, node->bits, true);
        if (c == nullptr) return nullptr;
        for (Tal_ssize_t i = 0; i < n; i++) c->slots[i] = Tal_NewRef(node->slots[i]);
        c->slots[n] = Tal_NewRef(key);
        c->slots[n + 1] = Tal_NewRef(val);
        *added = true;
        return c;
    }
    /* A different hash: put this node under a bitmap node and retry. */
    HamtNode *wrap = node_new(2, bit_of(node->bits, shift), false);
    // Example at shift 5: this node has hash 33 and the new key hash 65. Their groups there are 1
    // and 2, so wrap starts with bit 1 and the retry adds a pair at bit 2. Were the groups equal,
    // the retry would come back to this node at shift 10 and wrap it again.
    if (wrap == nullptr) return nullptr;
    // The key slot stays NULL, which marks the value as a child node.
    wrap->slots[1] = Tal_NewRef(node);
    HamtNode *res = node_assoc(wrap, shift, hash, key, val, added);
    Tal_DECREF(wrap);
    return res;
}

// Returns a new reference to a node with key set to val and leaves node untouched. Only the nodes
// on the path to the key are copied; their other children are shared. *added is never set to false
// here, so a caller that reads it must clear it first.
HamtNode *node_assoc(HamtNode *node, int shift, uint32_t hash, TalObject *key, TalObject *val, bool *added) {
    if (node->collision) return collision_assoc(node, shift, hash, key, val, added);
    uint32_t bit = bit_of(hash, shift);
    Tal_ssize_t idx = index_of(node->bits, bit);
    if (node->bits & bit) {
        TalObject *k = node->slots[2 * idx];
        TalObject *v = node->slots[2 * idx + 1];
        if (k == nullptr) {
            // Each level down uses the next 5 bits of the same hash.
            HamtNode *sub = node_assoc((HamtNode *)v, shift + kBitsPerLevel, hash, key, val, added);
            if (sub == nullptr) return nullptr;
            // The child came back as it was, so this node can stand for the result as well. Its
            // extra reference is released first.
            if (sub == (HamtNode *)v) {
                Tal_DECREF(sub);
                return (HamtNode *)Tal_NewRef(node);
            }
            HamtNode *c = node_clone(node);
            if (c == nullptr) {
                Tal_DECREF(sub);
                return nullptr;
            }
            // The clone takes over the reference to sub and drops the one it held on the old
            // child; the original node still owns its own.
            Tal_SETREF(c->slots[2 * idx + 1], (TalObject *)sub);
            return c;
        }
        int eq = keys_equal(k, key);
        if (eq < 0) return nullptr;
        if (eq) {
            // Values are compared by identity, not equality: an equal but different object has to
            // replace the old one.
            if (v == val) return (HamtNode *)Tal_NewRef(node);
            HamtNode *c = node_clone(node);
            if (c == nullptr) return nullptr;
            Tal_SETREF(c->slots[2 * idx + 1], Tal_NewRef(val));
            return c;
        }
        // Two different keys want one position, so both move into a child. Hashes 1 and 33 both
        // have group 1 at shift 0; at shift 5 their groups are 0 and 1, and the child holds the
        // two side by side.
        HamtNode *sub = node_two(shift + kBitsPerLevel, k, v, hash, key, val);
        if (sub == nullptr) return nullptr;
        HamtNode *c = node_clone(node);
        if (c == nullptr) {
            Tal_DECREF(sub);
            return nullptr;
        }
        // Clearing the key turns the entry into a child entry. It goes together with the next
        // statement: a NULL key over an ordinary value would be followed as if it were a node.
        Tal_CLEAR(c->slots[2 * idx]);
        Tal_SETREF(c->slots[2 * idx + 1], (TalObject *)sub);
        *added = true;
        return c;
    }
    // The position is free. The new pair goes in at its rank so that index_of stays right: with
    // bits 0b101 and new bit 0b10, idx is 1, pair 0 stays in slots 0 and 1, the new pair takes 2
    // and 3, and the old pair 1 moves to 4 and 5.
    Tal_ssize_t n = Tal_SIZE(node);
    HamtNode *c = node_new(n + 2, node->bits | bit, false);
    if (c == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < 2 * idx; i++) c->slots[i] = Tal_XNewRef(node->slots[i]);
    c->slots[2 * idx] = Tal_NewRef(key);
    c->slots[2 * idx + 1] = Tal_NewRef(val);
    for (Tal_ssize_t i = 2 * idx; i < n; i++) c->slots[i + 2] = Tal_XNewRef(node->slots[i]);
    *added = true;
    return c;
}

// Outcomes of node_without. W_EMPTY means the node would have no pair left, and no node is made
// for it; the caller removes the entry or starts an empty map.
enum WithoutResult { W_ERROR, W_NOT_FOUND, W_EMPTY, W_NEWNODE };

/* A bitmap node with the pair at slot pair index idx removed. */
HamtNode *node_drop_pair(HamtNode *node, Tal_ssize_t idx, uint32_t bit) {
    // Callers handle the node with a single pair themselves, so the result here keeps at least
    // one. Clearing the bit and removing the two slots must go together, or the later pairs would
    // be found at wrong indexes.
    Tal_ssize_t n = Tal_SIZE(node);
    HamtNode *c = node_new(n - 2, node->bits & ~bit, false);
    if (c == nullptr) return nullptr;
    Tal_ssize_t j = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (i == 2 * idx || i == 2 * idx + 1) continue;
        c->slots[j++] = Tal_XNewRef(node->slots[i]);
    }
    return c;
}

// Removal by path copying. *out receives a new reference with W_NEWNODE and must not be used after
// the other results. On the way back up, children that shrank to one plain pair are merged into
// their parent, so that removals do not leave long thin branches behind.
WithoutResult node_without(HamtNode *node, int shift, uint32_t hash, TalObject *key, HamtNode **out) {
    if (node->collision) {
        // Every key here has the hash in bits, so another hash rules the key out without a
        // comparison.
        if (hash != node->bits) return W_NOT_FOUND;
        Tal_ssize_t n = Tal_SIZE(node);
        for (Tal_ssize_t i = 0; i < n; i += 2) {
            int eq = keys_equal(node->slots[i], key);
            if (eq < 0) return W_ERROR;
            if (!eq) continue;
            // Collision nodes are built with two pairs or more, and a removal from two takes the
            // branch below, so this covers a size that is not normally met.
            if (n == 2) return W_EMPTY;
            if (n == 4) {
                /* One pair left: it becomes a plain entry. */
                Tal_ssize_t keep = i == 0 ? 2 : 0;
                // The removed key had the same hash as the kept one, so its hash gives the right
                // bit. The node suits this level, and the parent then folds the pair into itself.
                HamtNode *single = node_new(2, bit_of(hash, shift), false);
                if (single == nullptr) return W_ERROR;
                single->slots[0] = Tal_NewRef(node->slots[keep]);
                single->slots[1] = Tal_NewRef(node->slots[keep + 1]);
                *out = single;
                return W_NEWNODE;
            }
            // With three pairs or more at the start, at least two remain and the node stays a
            // collision node.
            HamtNode *c = node_new(n - 2, node->bits, true);
            if (c == nullptr) return W_ERROR;
            Tal_ssize_t j = 0;
            for (Tal_ssize_t k = 0; k < n; k++) {
                if (k == i || k == i + 1) continue;
                c->slots[j++] = Tal_NewRef(node->slots[k]);
            }
            *out = c;
            return W_NEWNODE;
        }
        return W_NOT_FOUND;
    }
    uint32_t bit = bit_of(hash, shift);
    if (!(node->bits & bit)) return W_NOT_FOUND;
    Tal_ssize_t idx = index_of(node->bits, bit);
    TalObject *k = node->slots[2 * idx];
    TalObject *v = node->slots[2 * idx + 1];
    if (k == nullptr) {
        HamtNode *sub = nullptr;
        WithoutResult r = node_without((HamtNode *)v, shift + kBitsPerLevel, hash, key, &sub);
        // Neither result carries a node, so there is nothing to release.
        if (r == W_ERROR || r == W_NOT_FOUND) return r;
        if (r == W_EMPTY) {
            // The emptied child was the sole entry, so this node is empty too and the news travels
            // further up.
            if (Tal_SIZE(node) == 2) return W_EMPTY;
            *out = node_drop_pair(node, idx, bit);
            return *out != nullptr ? W_NEWNODE : W_ERROR;
        }
        HamtNode *c = node_clone(node);
        if (c == nullptr) {
            Tal_DECREF(sub);
            return W_ERROR;
        }
        // The test for a key excludes a node whose one entry is a child: that grandchild is
        // indexed by a deeper shift and would be misread one level higher. Example: with hashes 1
        // and 33 below group 1, removing 33 leaves hash 1 alone, and it returns to the parent's
        // position 1.
        if (!sub->collision && Tal_SIZE(sub) == 2 && sub->slots[0] != nullptr) {
            /* A child left with one pair is folded into this node. */
            Tal_XSETREF(c->slots[2 * idx], Tal_NewRef(sub->slots[0]));
            Tal_SETREF(c->slots[2 * idx + 1], Tal_NewRef(sub->slots[1]));
            // The key and value were referenced from the clone first; sub may hold the last
            // reference to its node and free it here.
            Tal_DECREF(sub);
        } else {
            // The clone takes over the reference to sub.
            Tal_SETREF(c->slots[2 * idx + 1], (TalObject *)sub);
        }
        *out = c;
        return W_NEWNODE;
    }
    int eq = keys_equal(k, key);
    if (eq < 0) return W_ERROR;
    if (!eq) return W_NOT_FOUND;
    // At the root this makes hamt_without return a fresh empty map.
    if (Tal_SIZE(node) == 2) return W_EMPTY;
    *out = node_drop_pair(node, idx, bit);
    return *out != nullptr ? W_NEWNODE : W_ERROR;
}

/* 1 found (*val borrowed), 0 not found, -1 error. */
int node_find(HamtNode *node, int shift, uint32_t hash, TalObject *key, TalObject **val) {
    // Follows the trie in a loop, one level per turn, and takes no references. The value found
    // lives only as long as the trie holds it, so callers take a reference before the map can be
    // replaced.
    for (;;) {
        if (node->collision) {
            if (hash != node->bits) return 0;
            for (Tal_ssize_t i = 0; i < Tal_SIZE(node); i += 2) {
                int eq = keys_equal(node->slots[i], key);
                if (eq < 0) return -1;
                if (eq) {
                    *val = node->slots[i + 1];
                    return 1;
                }
            }
            return 0;
        }
        uint32_t bit = bit_of(hash, shift);
        if (!(node->bits & bit)) return 0;
        Tal_ssize_t idx = index_of(node->bits, bit);
        TalObject *k = node->slots[2 * idx];
        TalObject *v = node->slots[2 * idx + 1];
        // A NULL key is a link to the next level, never a stored key.
        if (k == nullptr) {
            node = (HamtNode *)v;
            shift += kBitsPerLevel;
            continue;
        }
        int eq = keys_equal(k, key);
        if (eq < 0) return -1;
        if (eq) {
            *val = v;
            return 1;
        }
        // Another key occupies the position alone. Had the searched key been in the map too, the
        // two would have been pushed into a child, so it is absent.
        return 0;
    }
}

/* ---- the map ------------------------------------------------------------- */

HamtObject *hamt_alloc(HamtNode *root, Tal_ssize_t count) {
    // Takes over the caller's reference to root, also on failure, so callers return the result
    // without any cleanup.
    HamtObject *h = TalObject_GC_New(HamtObject, &Hamt_Type);
    if (h == nullptr) {
        Tal_DECREF(root);
        return nullptr;
    }
    h->h_root = root;
    h->h_count = count;
    h->h_weakreflist = nullptr;
    TalObject_GC_Track(h);
    return h;
}

HamtObject *hamt_new(void) {
    if (vm_ensure_init() < 0) return nullptr;
    // An empty map has a root with no slots rather than a NULL root, so lookups and walks need no
    // special test.
    HamtNode *root = node_new(0, 0, false);
    if (root == nullptr) return nullptr;
    return hamt_alloc(root, 0);
}

// Returns a map with key set to val and leaves h alone. When the same object was stored already,
// the result is h itself with a new reference.
HamtObject *hamt_assoc(HamtObject *h, TalObject *key, TalObject *val) {
    int64_t hash = hamt_hash(key);
    if (hash < 0) return nullptr;
    bool added = false;
    HamtNode *root = node_assoc(h->h_root, 0, (uint32_t)hash, key, val, &added);
    if (root == nullptr) return nullptr;
    if (root == h->h_root) {
        Tal_DECREF(root);
        return (HamtObject *)Tal_NewRef(h);
    }
    // Replacing a value leaves the count as it was; hamt_eq and context_len rely on it being
    // exact.
    return hamt_alloc(root, h->h_count + (added ? 1 : 0));
}

/* NULL with KeyError when key is absent. */
HamtObject *hamt_without(HamtObject *h, TalObject *key) {
    int64_t hash = hamt_hash(key);
    if (hash < 0) return nullptr;
    HamtNode *root = nullptr;
    switch (node_without(h->h_root, 0, (uint32_t)hash, key, &root)) {
    case W_ERROR:
        return nullptr;
    case W_NOT_FOUND:
        _TalErr_SetKeyError(key);
        return nullptr;
    case W_EMPTY:
        // The last pair went away, and node_without hands back no node in that case.
        return hamt_new();
    case W_NEWNODE:
        return hamt_alloc(root, h->h_count - 1);
    }
    return nullptr;
}

int hamt_find(HamtObject *h, TalObject *key, TalObject **val) {
    // Besides saving work, this answers before the key is hashed: looking up an unhashable key in
    // an empty map gives "not found" and no error.
    if (h->h_count == 0) return 0;
    int64_t hash = hamt_hash(key);
    if (hash < 0) return -1;
    return node_find(h->h_root, 0, (uint32_t)hash, key, val);
}

/* Walks the pairs of a trie in a fixed order. */
struct HamtWalker {
    // Path from the root to the current node. Seven bitmap levels and a collision node below them
    // make eight at most, so 16 entries suffice. The pointers are borrowed: whoever owns the
    // walker must keep the root alive.
    HamtNode *nodes[16];
    Tal_ssize_t pos[16];
    int depth = 0;
    explicit HamtWalker(HamtNode *root) {
        nodes[0] = root;
        pos[0] = 0;
    }
    /* Next pair (borrowed), false at the end. */
    bool next(TalObject **key, TalObject **val) {
        while (depth >= 0) {
            HamtNode *n = nodes[depth];
            // A reference, so that the advance below is remembered for the return to this level.
            Tal_ssize_t &p = pos[depth];
            // This node is finished and the walk goes on in its parent. After the root, depth is
            // -1, and further calls keep returning false.
            if (p >= Tal_SIZE(n)) {
                depth--;
                continue;
            }
            TalObject *k = n->slots[p];
            TalObject *v = n->slots[p + 1];
            // The position moves on before the walk descends; otherwise the return from a child
            // would enter the same child again.
            p += 2;
            if (k == nullptr) {
                depth++;
                nodes[depth] = (HamtNode *)v;
                pos[depth] = 0;
                continue;
            }
            *key = k;
            *val = v;
            return true;
        }
        return false;
    }
};

/* 1 equal, 0 not, -1 error. */
int hamt_eq(HamtObject *a, HamtObject *b) {
    if (a == b) return 1;
    // With equal counts one direction is enough: if every key of a is in b, then b has no room for
    // an additional one. This also settles differing sizes without comparing any value.
    if (a->h_count != b->h_count) return 0;
    HamtWalker w(a->h_root);
    TalObject *k, *v;
    while (w.next(&k, &v)) {
        TalObject *other = nullptr;
        int found = hamt_find(b, k, &other);
        if (found <= 0) return found;
        // Here values count as the same when they compare equal, unlike in node_assoc, where
        // identity decides.
        int eq = TalObject_RichCompareBool(v, other, Tal_EQ);
        if (eq <= 0) return eq;
    }
    return 1;
}

/* ---- the map as a Talvo object ---------------------------------------------- */

enum HamtIterKind { HAMT_KEYS, HAMT_VALUES, HAMT_ITEMS };

// Iterator for keys, values or items. It owns a reference to the map because the walker's node
// pointers are borrowed from it; the map never changes, so no check for modification during the
// walk is needed.
struct HamtIter {
    TalObject_HEAD
    HamtObject *hi_map;
    HamtWalker *hi_walker;
    int hi_kind;
};

extern TalTypeObject HamtIter_Type;

TalObject *hamt_iter_new(HamtObject *h, int kind) {
    HamtIter *it = TalObject_GC_New(HamtIter, &HamtIter_Type);
    if (it == nullptr) return nullptr;
    it->hi_map = (HamtObject *)Tal_NewRef(h);
    it->hi_walker = new (std::nothrow) HamtWalker(h->h_root);
    it->hi_kind = kind;
    // The other fields are set by now, which matters because the release runs hamt_iter_dealloc;
    // that accepts a NULL walker.
    if (it->hi_walker == nullptr) {
        Tal_DECREF(it);
        return TalErr_NoMemory();
    }
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

void hamt_iter_dealloc(TalObject *op) {
    HamtIter *it = (HamtIter *)op;
    TalObject_GC_UnTrack(op);
    delete it->hi_walker;
    Tal_XDECREF(it->hi_map);
    TalObject_GC_Del(op);
}

int hamt_iter_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(((HamtIter *)op)->hi_map);
    return 0;
}

TalObject *hamt_iter_next(TalObject *op) {
    HamtIter *it = (HamtIter *)op;
    TalObject *k, *v;
    // NULL without an exception is the iterator protocol's end of iteration.
    if (it->hi_walker == nullptr || !it->hi_walker->next(&k, &v)) return nullptr;
    switch (it->hi_kind) {
    case HAMT_KEYS:
        return Tal_NewRef(k);
    case HAMT_VALUES:
        return Tal_NewRef(v);
    default:
        return TalTuple_Pack(2, k, v);
    }
}

void hamt_dealloc(TalObject *op) {
    HamtObject *h = (HamtObject *)op;
    TalObject_GC_UnTrack(op);
    // Weak references go first, while the map is whole, since their callbacks may run code.
    if (h->h_weakreflist != nullptr) TalObject_ClearWeakRefs(op);
    Tal_CLEAR(h->h_root);
    TalObject_GC_Del(op);
}

// The map type has a traverse but no clear function: pairs never change once published, so a
// reference cycle has to be broken at another object in it, such as a Context.
int hamt_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(((HamtObject *)op)->h_root);
    return 0;
}

Tal_ssize_t hamt_len(TalObject *op) { return ((HamtObject *)op)->h_count; }

TalObject *hamt_subscript(TalObject *op, TalObject *key) {
    TalObject *val = nullptr;
    int r = hamt_find((HamtObject *)op, key, &val);
    if (r < 0) return nullptr;
    if (r == 0) {
        _TalErr_SetKeyError(key);
        return nullptr;
    }
    return Tal_NewRef(val);
}

int hamt_contains(TalObject *op, TalObject *key) {
    TalObject *val = nullptr;
    // The results 1, 0 and -1 of hamt_find are the ones the contains slot expects.
    return hamt_find((HamtObject *)op, key, &val);
}

TalObject *hamt_richcompare(TalObject *a, TalObject *b, int op) {
    if (!Tal_IS_TYPE(b, &Hamt_Type) || (op != Tal_EQ && op != Tal_NE)) Tal_RETURN_NOTIMPLEMENTED;
    int eq = hamt_eq((HamtObject *)a, (HamtObject *)b);
    if (eq < 0) return nullptr;
    // One expression serves both operators: for Tal_NE and unequal maps it is false == false,
    // which is true.
    return TalBool_FromLong((op == Tal_EQ) == (eq == 1));
}

TalObject *hamt_tp_iter(TalObject *op) { return hamt_iter_new((HamtObject *)op, HAMT_KEYS); }

TalObject *hamt_m_set(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("set", nargs, 2, 2)) return nullptr;
    // The result is another map, or the same one when nothing changed; the receiver keeps its
    // contents.
    return (TalObject *)hamt_assoc((HamtObject *)op, args[0], args[1]);
}

TalObject *hamt_m_delete(TalObject *op, TalObject *key) {
    return (TalObject *)hamt_without((HamtObject *)op, key);
}

TalObject *hamt_m_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 1, 2)) return nullptr;
    TalObject *val = nullptr;
    int r = hamt_find((HamtObject *)op, args[0], &val);
    if (r < 0) return nullptr;
    // An absent key gives the second argument or None and sets no error, unlike hamt_subscript.
    if (r == 0) return Tal_NewRef(nargs > 1 ? args[1] : Tal_None);
    return Tal_NewRef(val);
}

TalObject *hamt_m_keys(TalObject *op, TalObject *) { return hamt_iter_new((HamtObject *)op, HAMT_KEYS); }
TalObject *hamt_m_values(TalObject *op, TalObject *) { return hamt_iter_new((HamtObject *)op, HAMT_VALUES); }
TalObject *hamt_m_items(TalObject *op, TalObject *) { return hamt_iter_new((HamtObject *)op, HAMT_ITEMS); }

TalMethodDef hamt_methods[] = {
    {"set", _TalCFunction_CAST(hamt_m_set), METH_FASTCALL, nullptr},
    {"delete", (TalCFunction)hamt_m_delete, METH_O, nullptr},
    {"get", _TalCFunction_CAST(hamt_m_get), METH_FASTCALL, nullptr},
    {"keys", hamt_m_keys, METH_NOARGS, nullptr},
    {"values", hamt_m_values, METH_NOARGS, nullptr},
    {"items", hamt_m_items, METH_NOARGS, nullptr},
    {nullptr},
};

// The last entry, item assignment, is empty: changes go through the set and delete methods, which
// return maps.
TalMappingMethods hamt_as_mapping = {hamt_len, hamt_subscript, nullptr};
TalSequenceMethods hamt_as_sequence = {nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, hamt_contains};

// The basic size ends where slots begins, so the allocation of nslots items is exact and a root
// without slots is just the header.
TalTypeObject HamtNode_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "hamt_node",
    .tp_basicsize = offsetof(HamtNode, slots),
    .tp_itemsize = sizeof(TalObject *),
    .tp_dealloc = node_dealloc,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = node_traverse,
    .tp_free = TalObject_GC_Del,
};

// Maps compare by content, and hashing is turned off along with that.
TalTypeObject Hamt_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "hamt",
    .tp_basicsize = sizeof(HamtObject),
    .tp_dealloc = hamt_dealloc,
    .tp_as_sequence = &hamt_as_sequence,
    .tp_as_mapping = &hamt_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = hamt_traverse,
    .tp_richcompare = hamt_richcompare,
    .tp_weaklistoffset = offsetof(HamtObject, h_weakreflist),
    .tp_iter = hamt_tp_iter,
    .tp_methods = hamt_methods,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject HamtIter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "hamt_iterator",
    .tp_basicsize = sizeof(HamtIter),
    .tp_dealloc = hamt_iter_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = hamt_iter_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = hamt_iter_next,
    .tp_free = TalObject_GC_Del,
};

}  // namespace

TalObject *_TalContext_NewHamtForTests(void) { return (TalObject *)hamt_new(); }

/* ---- contexts, variables and tokens --------------------------------------------- */

namespace {

// A mutable holder of an immutable map: setting a variable swaps ctx_vars for another map, so
// copies and iterators that share the old one are unaffected. Entered contexts form a stack
// through ctx_prev, with the top in the thread state.
struct ContextObject {
    TalObject_HEAD
    ContextObject *ctx_prev;
    HamtObject *ctx_vars;
    TalObject *ctx_weakreflist;
    // Set while the context is on a stack. There is room for one ctx_prev, so entering it a second
    // time would overwrite the link to the context below.
    int ctx_entered;
};

// The variable is the key of the maps and also keeps the last value seen. That cached value counts
// only when both var_cached_tsid and var_cached_tsver match the asking thread state.
struct ContextVarObject {
    TalObject_HEAD
    TalObject *var_name;
    TalObject *var_default;
    // An owned reference, so the value may outlive its entry in a map until the cache is replaced
    // or cleared.
    TalObject *var_cached;
    uint64_t var_cached_tsid;
    // The thread's context_ver when the value was stored. Any switch of context or change of a map
    // raises that counter, so an older number means the value may be outdated.
    uint64_t var_cached_tsver;
};

// Undo record of one TalContextVar_Set, valid for one reset of the same variable in the same
// context.
struct TokenObject {
    TalObject_HEAD
    ContextObject *tok_ctx;
    ContextVarObject *tok_var;
    // NULL when the variable had no value in the context; the reset then deletes the entry instead
    // of storing one.
    TalObject *tok_oldval;
    int tok_used;
};

/* Token.MISSING */
TalObject token_missing_struct;
TalObject *token_missing() { return &token_missing_struct; }

constexpr int kContextWatchers = 8;
TalContext_WatchCallback context_watchers[kContextWatchers];

// Tells each watcher about a switch that has already happened. A failing callback is reported and
// does not undo the switch or keep the later ones from running. When the thread is left without a
// context the watchers get None.
void notify_context_switched(TalObject *ctx) {
    for (int i = 0; i < kContextWatchers; i++) {
        if (context_watchers[i] == nullptr) continue;
        if (context_watchers[i](Tal_CONTEXT_SWITCHED, ctx != nullptr ? ctx : Tal_None) < 0) {
            TalErr_FormatUnraisable("Exception ignored in Context watcher callback #%d", i);
        }
    }
}

// Shares vars by taking its own reference, unlike hamt_alloc, which consumes one. The new context
// is not entered and has no predecessor, so a copy can be entered while its source is in use.
ContextObject *context_alloc(HamtObject *vars) {
    ContextObject *ctx = TalObject_GC_New(ContextObject, &TalContext_Type);
    if (ctx == nullptr) return nullptr;
    ctx->ctx_prev = nullptr;
    ctx->ctx_vars = (HamtObject *)Tal_NewRef(vars);
    ctx->ctx_weakreflist = nullptr;
    ctx->ctx_entered = 0;
    TalObject_GC_Track(ctx);
    return ctx;
}

ContextObject *context_new_empty(void) {
    HamtObject *vars = hamt_new();
    if (vars == nullptr) return nullptr;
    ContextObject *ctx = context_alloc(vars);
    Tal_DECREF(vars);
    return ctx;
}

/* The thread's current context, made on first use (borrowed). */
ContextObject *context_current(TalThreadState *ts) {
    if (ts->context == nullptr) {
        ContextObject *ctx = context_new_empty();
        if (ctx == nullptr) return nullptr;
        // The base context counts as entered, so TalContext_Enter refuses to stack it on top of
        // itself.
        ctx->ctx_entered = 1;
        ts->context = (TalObject *)ctx;
        ts->context_ver++;
    }
    return (ContextObject *)ts->context;
}

// Takes over the reference to vars. Each replacement of a context's map by a variable goes through
// here, so the version cannot lag behind the contents.
void context_set_vars(TalThreadState *ts, ContextObject *ctx, HamtObject *vars) {
    Tal_SETREF(ctx->ctx_vars, vars);
    ts->context_ver++;
}

bool check_var(TalObject *var) {
    if (!TalContextVar_CheckExact(var)) {
        TalErr_Format(TalExc_TypeError, "an instance of ContextVar was expected, got %s", Tal_TYPE(var)->tp_name);
        return false;
    }
    return true;
}

}  // namespace

TalObject *TalContext_New(void) { return (TalObject *)context_new_empty(); }

// Takes constant time whatever the number of variables, since both contexts refer to the same map
// until one of them is changed.
TalObject *TalContext_Copy(TalObject *octx) {
    if (octx == nullptr || !TalContext_CheckExact(octx)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return (TalObject *)context_alloc(((ContextObject *)octx)->ctx_vars);
}

TalObject *TalContext_CopyCurrent(void) {
    ContextObject *ctx = context_current(_TalThreadState_GET());
    if (ctx == nullptr) return nullptr;
    return (TalObject *)context_alloc(ctx->ctx_vars);
}

// Pushes octx on the thread's stack of contexts. It must be matched by TalContext_Exit, in reverse
// order of entry.
int TalContext_Enter(TalObject *octx) {
    if (octx == nullptr || !TalContext_CheckExact(octx)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalThreadState *ts = _TalThreadState_GET();
    ContextObject *ctx = (ContextObject *)octx;
    if (ctx->ctx_entered) {
        TalErr_Format(TalExc_RuntimeError, "cannot enter context: %R is already entered", octx);
        return -1;
    }
    ctx->ctx_prev = (ContextObject *)ts->context; /* takes the reference */
    ctx->ctx_entered = 1;
    // The thread state holds a reference of its own; TalContext_Exit gives it back.
    ts->context = Tal_NewRef(octx);
    ts->context_ver++;
    notify_context_switched(octx);
    return 0;
}

int TalContext_Exit(TalObject *octx) {
    if (octx == nullptr || !TalContext_CheckExact(octx)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalThreadState *ts = _TalThreadState_GET();
    ContextObject *ctx = (ContextObject *)octx;
    if (!ctx->ctx_entered) {
        TalErr_Format(TalExc_RuntimeError, "cannot exit context: %R has not been entered", octx);
        return -1;
    }
    // Contexts are left in the reverse order of entry: one that lies below the top is refused, and
    // nothing is changed.
    if (ts->context != octx) {
        TalErr_SetString(TalExc_RuntimeError,
                         "cannot exit context: thread state references a different context object");
        return -1;
    }
    // Ownership of the previous context moves back from the link to the thread state, so no count
    // changes; the link is then set to NULL without a release.
    ts->context = (TalObject *)ctx->ctx_prev;
    ctx->ctx_prev = nullptr;
    ctx->ctx_entered = 0;
    ts->context_ver++;
    notify_context_switched(ts->context);
    Tal_DECREF(octx);
    return 0;
}

int _TalContext_ClearStack(void) {
    TalThreadState *ts = _TalThreadState_GET();
    auto *ctx = (ContextObject *)ts->context;
    if (ctx == nullptr) return 0;
    // A predecessor means that a TalContext_Enter is still open, so the stack is left as it is.
    if (ctx->ctx_prev != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "must first exit all non-base contexts");
        return -1;
    }
    ts->context = nullptr;
    ctx->ctx_entered = 0;
    /* Values cached by context variables belonged to the dropped context. */
    ts->context_ver++;
    // Released after the thread state has let go of it: freeing the values may run code that asks
    // for the current context and then has to get a new one.
    Tal_DECREF(ctx);
    return 0;
}

// Takes the lowest free place and returns it as the ID, 0 to 7. An ID given up through
// TalContext_ClearWatcher is handed out again.
int TalContext_AddWatcher(TalContext_WatchCallback callback) {
    for (int i = 0; i < kContextWatchers; i++) {
        if (context_watchers[i] == nullptr) {
            context_watchers[i] = callback;
            return i;
        }
    }
    TalErr_SetString(TalExc_RuntimeError, "no more context watcher IDs available");
    return -1;
}

int TalContext_ClearWatcher(int watcher_id) {
    if (watcher_id < 0 || watcher_id >= kContextWatchers) {
        TalErr_Format(TalExc_ValueError, "Invalid context watcher ID %d", watcher_id);
        return -1;
    }
    if (context_watchers[watcher_id] == nullptr) {
        TalErr_Format(TalExc_ValueError, "No context watcher set for ID %d", watcher_id);
        return -1;
    }
    context_watchers[watcher_id] = nullptr;
    return 0;
}

namespace {

ContextVarObject *contextvar_new(TalObject *name, TalObject *def) {
    if (vm_ensure_init() < 0) return nullptr;
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "context variable name must be a str");
        return nullptr;
    }
    ContextVarObject *var = TalObject_GC_New(ContextVarObject, &TalContextVar_Type);
    if (var == nullptr) return nullptr;
    var->var_name = Tal_NewRef(name);
    // NULL stands for "no default", which is different from a default of None.
    var->var_default = Tal_XNewRef(def);
    var->var_cached = nullptr;
    var->var_cached_tsid = 0;
    var->var_cached_tsver = 0;
    TalObject_GC_Track(var);
    return var;
}

// The token keeps the context, the variable and the old value alive, so a reset remains possible
// for as long as the token exists.
TokenObject *token_new(ContextObject *ctx, ContextVarObject *var, TalObject *oldval) {
    TokenObject *tok = TalObject_GC_New(TokenObject, &TalContextToken_Type);
    if (tok == nullptr) return nullptr;
    tok->tok_ctx = (ContextObject *)Tal_NewRef(ctx);
    tok->tok_var = (ContextVarObject *)Tal_NewRef(var);
    tok->tok_oldval = Tal_XNewRef(oldval);
    tok->tok_used = 0;
    TalObject_GC_Track(tok);
    return tok;
}

// Stores val in the current context and refreshes the cache. Whatever can fail comes before the
// map is replaced, so on -1 the context still has its former value.
int contextvar_set(ContextVarObject *var, TalObject *val) {
    TalThreadState *ts = _TalThreadState_GET();
    ContextObject *ctx = context_current(ts);
    if (ctx == nullptr) return -1;
    HamtObject *vars = hamt_assoc(ctx->ctx_vars, (TalObject *)var, val);
    if (vars == nullptr) return -1;
    context_set_vars(ts, ctx, vars);
    Tal_XSETREF(var->var_cached, Tal_NewRef(val));
    // Combines the thread's ID with the address of its state, so that a value cached by one thread
    // does not match in another.
    var->var_cached_tsid = ts->thread_id ^ (uint64_t)(uintptr_t)ts;
    // Must follow context_set_vars, which raises the version. Going from 7 to 8, the cache records
    // 8 and is valid; setting some other variable makes it 9, and the next get looks in the map
    // and records 9.
    var->var_cached_tsver = ts->context_ver;
    return 0;
}

int contextvar_del(ContextVarObject *var) {
    TalThreadState *ts = _TalThreadState_GET();
    ContextObject *ctx = context_current(ts);
    if (ctx == nullptr) return -1;
    // The cached reference is dropped up front; if the removal then fails, the next get simply
    // searches the map.
    Tal_CLEAR(var->var_cached);
    HamtObject *vars = hamt_without(ctx->ctx_vars, (TalObject *)var);
    if (vars == nullptr) {
        // An absent variable is reported as LookupError carrying the variable; other errors, such
        // as a failed allocation, pass through unchanged.
        if (TalErr_ExceptionMatches(TalExc_KeyError)) {
            TalErr_SetObject(TalExc_LookupError, (TalObject *)var);
        }
        return -1;
    }
    context_set_vars(ts, ctx, vars);
    return 0;
}

}  // namespace

TalObject *TalContextVar_New(const char *name, TalObject *def) {
    TalObject *n = TalUnicode_FromString(name);
    if (n == nullptr) return nullptr;
    TalObject *var = (TalObject *)contextvar_new(n, def);
    Tal_DECREF(n);
    return var;
}

// Tries the cache, the current context, def and finally the variable's own default. *val is a new
// reference, or NULL. A return of 0 with NULL is no error: it says that there is neither a value
// nor a default, and no exception is set.
int TalContextVar_Get(TalObject *ovar, TalObject *def, TalObject **val) {
    if (!check_var(ovar)) {
        *val = nullptr;
        return -1;
    }
    ContextVarObject *var = (ContextVarObject *)ovar;
    TalThreadState *ts = _TalThreadState_GET();
    uint64_t tsid = ts->thread_id ^ (uint64_t)(uintptr_t)ts;
    // Both numbers must match: the first rules out other threads, the second any change or switch
    // of context since the value was stored.
    if (var->var_cached != nullptr && var->var_cached_tsid == tsid && var->var_cached_tsver == ts->context_ver) {
        *val = Tal_NewRef(var->var_cached);
        return 0;
    }
    ContextObject *ctx = context_current(ts);
    if (ctx == nullptr) {
        *val = nullptr;
        return -1;
    }
    TalObject *found = nullptr;
    int r = hamt_find(ctx->ctx_vars, ovar, &found);
    if (r < 0) {
        *val = nullptr;
        return -1;
    }
    if (r == 1) {
        Tal_XSETREF(var->var_cached, Tal_NewRef(found));
        var->var_cached_tsid = tsid;
        var->var_cached_tsver = ts->context_ver;
        *val = Tal_NewRef(found);
        return 0;
    }
    // A default is not cached: def can differ from call to call, and a cached default would look
    // like a value set in the context.
    if (def == nullptr) def = var->var_default;
    *val = Tal_XNewRef(def);
    return 0;
}

// Returns a token for TalContextVar_Reset. The token is made before the value changes, so if it
// cannot be allocated the variable keeps its old value.
TalObject *TalContextVar_Set(TalObject *ovar, TalObject *val) {
    if (!check_var(ovar)) return nullptr;
    ContextVarObject *var = (ContextVarObject *)ovar;
    TalThreadState *ts = _TalThreadState_GET();
    ContextObject *ctx = context_current(ts);
    if (ctx == nullptr) return nullptr;
    TalObject *old = nullptr;
    if (hamt_find(ctx->ctx_vars, ovar, &old) < 0) return nullptr;
    // old is borrowed from the map. It is held here because allocating the token can start a
    // collection, which may run other code that replaces the map.
    Tal_XINCREF(old);
    TokenObject *tok = token_new(ctx, var, old);
    Tal_XDECREF(old);
    if (tok == nullptr) return nullptr;
    if (contextvar_set(var, val) < 0) {
        Tal_DECREF(tok);
        return nullptr;
    }
    return (TalObject *)tok;
}

int TalContextVar_Reset(TalObject *ovar, TalObject *otok) {
    if (!check_var(ovar)) return -1;
    if (!Tal_IS_TYPE(otok, &TalContextToken_Type)) {
        TalErr_Format(TalExc_TypeError, "an instance of Token was expected, got %s", Tal_TYPE(otok)->tp_name);
        return -1;
    }
    TokenObject *tok = (TokenObject *)otok;
    // The checks run from the token itself to the variable and then the context; the token is not
    // used up when one of them refuses.
    if (tok->tok_used) {
        TalErr_Format(TalExc_RuntimeError, "%R has already been used once", otok);
        return -1;
    }
    if ((TalObject *)tok->tok_var != ovar) {
        TalErr_Format(TalExc_ValueError, "%R was created by a different ContextVar", otok);
        return -1;
    }
    ContextObject *ctx = context_current(_TalThreadState_GET());
    if (ctx == nullptr) return -1;
    // The very same context object is required: a copy with equal contents is refused, since the
    // old value was recorded for the original.
    if (tok->tok_ctx != ctx) {
        TalErr_Format(TalExc_ValueError, "%R was created in a different Context", otok);
        return -1;
    }
    // Marked before the change is made, so the token is used up even if the change then fails.
    tok->tok_used = 1;
    if (tok->tok_oldval == nullptr) return contextvar_del((ContextVarObject *)ovar);
    return contextvar_set((ContextVarObject *)ovar, tok->tok_oldval);
}

/* ---- the Talvo-level types ------------------------------------------------------------ */

namespace {

ContextObject *ctxo(TalObject *op) { return (ContextObject *)op; }

TalObject *context_tp_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    // Either argument container may be NULL, so both are tested before their size is read.
    if ((args != nullptr && TalTuple_GET_SIZE(args) != 0) || (kwds != nullptr && TalDict_GET_SIZE(kwds) != 0)) {
        TalErr_SetString(TalExc_TypeError, "Context() does not accept any arguments");
        return nullptr;
    }
    return TalContext_New();
}

void context_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    if (ctxo(op)->ctx_weakreflist != nullptr) TalObject_ClearWeakRefs(op);
    Tal_CLEAR(ctxo(op)->ctx_prev);
    Tal_CLEAR(ctxo(op)->ctx_vars);
    TalObject_GC_Del(op);
}

int context_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(ctxo(op)->ctx_prev);
    Tal_VISIT(ctxo(op)->ctx_vars);
    return 0;
}

// The collector can break a cycle here, for example a context whose map holds a value that refers
// back to the context.
int context_clear(TalObject *op) {
    Tal_CLEAR(ctxo(op)->ctx_prev);
    Tal_CLEAR(ctxo(op)->ctx_vars);
    return 0;
}

TalObject *context_richcompare(TalObject *a, TalObject *b, int op) {
    if (!TalContext_CheckExact(b) || (op != Tal_EQ && op != Tal_NE)) Tal_RETURN_NOTIMPLEMENTED;
    // Contexts are equal when their variables and values are; whether one is entered, or on which
    // thread, plays no part.
    int eq = hamt_eq(ctxo(a)->ctx_vars, ctxo(b)->ctx_vars);
    if (eq < 0) return nullptr;
    return TalBool_FromLong((op == Tal_EQ) == (eq == 1));
}

Tal_ssize_t context_len(TalObject *op) { return ctxo(op)->ctx_vars->h_count; }

TalObject *context_subscript(TalObject *op, TalObject *key) {
    // A key of another type is a TypeError, even though the map could look it up; KeyError is kept
    // for variables without a value.
    if (!TalContextVar_CheckExact(key)) {
        TalErr_Format(TalExc_TypeError, "a ContextVar key was expected, got %R", key);
        return nullptr;
    }
    TalObject *val = nullptr;
    int r = hamt_find(ctxo(op)->ctx_vars, key, &val);
    if (r < 0) return nullptr;
    if (r == 0) {
        _TalErr_SetKeyError(key);
        return nullptr;
    }
    return Tal_NewRef(val);
}

int context_contains(TalObject *op, TalObject *key) {
    if (!TalContextVar_CheckExact(key)) {
        TalErr_Format(TalExc_TypeError, "a ContextVar key was expected, got %R", key);
        return -1;
    }
    TalObject *val = nullptr;
    return hamt_find(ctxo(op)->ctx_vars, key, &val);
}

// The iterator holds the map of this moment, so variables set while it runs do not appear in it
// and do not disturb it.
TalObject *context_tp_iter(TalObject *op) { return hamt_iter_new(ctxo(op)->ctx_vars, HAMT_KEYS); }

TalObject *context_m_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 1, 2)) return nullptr;
    if (!TalContextVar_CheckExact(args[0])) {
        TalErr_Format(TalExc_TypeError, "a ContextVar key was expected, got %R", args[0]);
        return nullptr;
    }
    TalObject *val = nullptr;
    int r = hamt_find(ctxo(op)->ctx_vars, args[0], &val);
    if (r < 0) return nullptr;
    if (r == 0) return Tal_NewRef(nargs > 1 ? args[1] : Tal_None);
    return Tal_NewRef(val);
}

TalObject *context_m_items(TalObject *op, TalObject *) { return hamt_iter_new(ctxo(op)->ctx_vars, HAMT_ITEMS); }
TalObject *context_m_keys(TalObject *op, TalObject *) { return hamt_iter_new(ctxo(op)->ctx_vars, HAMT_KEYS); }
TalObject *context_m_values(TalObject *op, TalObject *) { return hamt_iter_new(ctxo(op)->ctx_vars, HAMT_VALUES); }
TalObject *context_m_copy(TalObject *op, TalObject *) { return TalContext_Copy(op); }

// Runs args[0] with op as the current context. Changes the callable makes stay in op, and the
// caller's context is current again afterwards.
TalObject *context_m_run(TalObject *op, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        TalErr_SetString(TalExc_TypeError, "run() missing 1 required positional argument");
        return nullptr;
    }
    if (TalContext_Enter(op) < 0) return nullptr;
    // Skips the callable itself. Keyword values follow the positional ones in the array, so
    // kwnames still lines up with the shorter list.
    TalObject *res = TalObject_Vectorcall(args[0], args + 1, (size_t)(nargs - 1), kwnames);
    // The exit is done whether or not the call succeeded. If it fails, for instance because the
    // callable entered another context and did not leave it, the result is dropped and that error
    // is reported.
    if (TalContext_Exit(op) < 0) Tal_CLEAR(res);
    return res;
}

TalMethodDef context_methods[] = {
    {"run", _TalCFunction_CAST(context_m_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, callable, /, *args, **kwargs)\n--\n\nRun callable in this context."},
    {"copy", context_m_copy, METH_NOARGS, "copy($self, /)\n--\n\nReturn a shallow copy of the context object."},
    {"get", _TalCFunction_CAST(context_m_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\nReturn the value for `key` if `key` has the value in the context object."},
    {"items", context_m_items, METH_NOARGS,
     "items($self, /)\n--\n\nReturn all variables and their values in the context object."},
    {"keys", context_m_keys, METH_NOARGS,
     "keys($self, /)\n--\n\nReturn a list of all variables in the context object."},
    {"values", context_m_values, METH_NOARGS,
     "values($self, /)\n--\n\nReturn a list of all variables' values in the context object."},
    {nullptr},
};

// Without an assignment entry a Context cannot be written by subscript; values change through the
// variables' set and reset.
TalMappingMethods context_as_mapping = {context_len, context_subscript, nullptr};
TalSequenceMethods context_as_sequence = {nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, context_contains};

/* ContextVar */

ContextVarObject *cvo(TalObject *op) { return (ContextVarObject *)op; }

TalObject *contextvar_tp_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    // The empty name makes the first parameter positional-only, and the $ in the format makes
    // default keyword-only. def stays NULL when it is not given.
    static const char *kwlist[] = {"", "default", nullptr};
    TalObject *name, *def = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "O|$O:ContextVar", (char **)kwlist, &name, &def)) return nullptr;
    return (TalObject *)contextvar_new(name, def);
}

void contextvar_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_CLEAR(cvo(op)->var_name);
    Tal_CLEAR(cvo(op)->var_default);
    Tal_CLEAR(cvo(op)->var_cached);
    TalObject_GC_Del(op);
}

int contextvar_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(cvo(op)->var_name);
    Tal_VISIT(cvo(op)->var_default);
    Tal_VISIT(cvo(op)->var_cached);
    return 0;
}

// var_name is kept, because contextvar_get_name and contextvar_repr use it without a NULL test.
int contextvar_clear(TalObject *op) {
    Tal_CLEAR(cvo(op)->var_default);
    Tal_CLEAR(cvo(op)->var_cached);
    return 0;
}

TalObject *contextvar_repr(TalObject *op) {
    ContextVarObject *var = cvo(op);
    if (var->var_default != nullptr) {
        return TalUnicode_FromFormat("<ContextVar name=%R default=%R at %p>", var->var_name, var->var_default, op);
    }
    return TalUnicode_FromFormat("<ContextVar name=%R at %p>", var->var_name, op);
}

TalObject *contextvar_m_get(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("get", nargs, 0, 1)) return nullptr;
    TalObject *val = nullptr;
    if (TalContextVar_Get(op, nargs > 0 ? args[0] : nullptr, &val) < 0) return nullptr;
    // Success with no value: here it turns into LookupError, so that code can tell it from a
    // stored None.
    if (val == nullptr) {
        TalErr_SetObject(TalExc_LookupError, op);
        return nullptr;
    }
    return val;
}

TalObject *contextvar_m_set(TalObject *op, TalObject *value) { return TalContextVar_Set(op, value); }

TalObject *contextvar_m_reset(TalObject *op, TalObject *token) {
    if (TalContextVar_Reset(op, token) < 0) return nullptr;
    Tal_RETURN_NONE;
}

// Makes a subscripted class such as ContextVar[int] the class itself; the parameter is ignored.
TalObject *class_getitem_self(TalObject *cls, TalObject *) { return Tal_NewRef(cls); }

TalObject *contextvar_get_name(TalObject *op, void *) { return Tal_NewRef(cvo(op)->var_name); }

TalMethodDef contextvar_methods[] = {
    {"get", _TalCFunction_CAST(contextvar_m_get), METH_FASTCALL,
     "get($self, default=<unrepresentable>, /)\n--\n\nReturn a value for the context variable for the current context."},
    {"set", (TalCFunction)contextvar_m_set, METH_O,
     "set($self, value, /)\n--\n\nCall to set a new value for the context variable in the current context."},
    {"reset", (TalCFunction)contextvar_m_reset, METH_O,
     "reset($self, token, /)\n--\n\nReset the context variable."},
    {"__class_getitem__", (TalCFunction)class_getitem_self, METH_O | METH_CLASS, nullptr},
    {nullptr},
};

TalGetSetDef contextvar_getset[] = {
    {"name", contextvar_get_name, nullptr, nullptr, nullptr},
    {nullptr},
};

/* Token */

TokenObject *tko(TalObject *op) { return (TokenObject *)op; }

// A token made by hand would have no context or variable to restore, so creation is left to
// TalContextVar_Set.
TalObject *token_tp_new(TalTypeObject *, TalObject *, TalObject *) {
    TalErr_SetString(TalExc_RuntimeError, "Tokens can only be created by ContextVars");
    return nullptr;
}

void token_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_CLEAR(tko(op)->tok_ctx);
    Tal_CLEAR(tko(op)->tok_var);
    Tal_CLEAR(tko(op)->tok_oldval);
    TalObject_GC_Del(op);
}

int token_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(tko(op)->tok_ctx);
    Tal_VISIT(tko(op)->tok_var);
    Tal_VISIT(tko(op)->tok_oldval);
    return 0;
}

int token_clear(TalObject *op) {
    Tal_CLEAR(tko(op)->tok_ctx);
    Tal_CLEAR(tko(op)->tok_var);
    Tal_CLEAR(tko(op)->tok_oldval);
    return 0;
}

TalObject *token_repr(TalObject *op) {
    return TalUnicode_FromFormat("<Token%s var=%R at %p>", tko(op)->tok_used ? " used" : "", tko(op)->tok_var, op);
}

TalObject *token_get_var(TalObject *op, void *) { return Tal_NewRef(tko(op)->tok_var); }

TalObject *token_get_old_value(TalObject *op, void *) {
    TalObject *v = tko(op)->tok_oldval;
    // The internal NULL is shown as Token.MISSING, which can be told apart from an old value of
    // None.
    return Tal_NewRef(v != nullptr ? v : token_missing());
}

TalObject *token_enter(TalObject *op, TalObject *) { return Tal_NewRef(op); }

// Restores the variable whether the block ended normally or by an exception; the three arguments
// are counted but not looked at. Returning None lets an exception go on. If the token was already
// reset inside the block, this raises RuntimeError.
TalObject *token_exit(TalObject *op, TalObject *const *, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("__exit__", nargs, 3, 3)) return nullptr;
    if (TalContextVar_Reset((TalObject *)tko(op)->tok_var, op) < 0) return nullptr;
    Tal_RETURN_NONE;
}

TalMethodDef token_methods[] = {
    {"__enter__", token_enter, METH_NOARGS, "__enter__($self, /)\n--\n\nEnter into Token context manager."},
    {"__exit__", _TalCFunction_CAST(token_exit), METH_FASTCALL,
     "__exit__($self, type, val, tb, /)\n--\n\nExit from Token context manager, restore the linked ContextVar."},
    {"__class_getitem__", (TalCFunction)class_getitem_self, METH_O | METH_CLASS, nullptr},
    {nullptr},
};

TalGetSetDef token_getset[] = {
    {"var", token_get_var, nullptr, nullptr, nullptr},
    {"old_value", token_get_old_value, nullptr, nullptr, nullptr},
    {nullptr},
};

TalObject *missing_repr(TalObject *) { return TalUnicode_FromString("<Token.MISSING>"); }

TalTypeObject TokenMissing_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "Token.MISSING",
    .tp_basicsize = sizeof(TalObject),
    .tp_repr = missing_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
};

}  // namespace

// The flags do not allow subclasses, so the exact type checks above cover every instance.
TalTypeObject TalContext_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_contextvars.Context",
    .tp_basicsize = sizeof(ContextObject),
    .tp_dealloc = context_dealloc,
    .tp_as_sequence = &context_as_sequence,
    .tp_as_mapping = &context_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = context_traverse,
    .tp_clear = context_clear,
    .tp_richcompare = context_richcompare,
    .tp_weaklistoffset = offsetof(ContextObject, ctx_weakreflist),
    .tp_iter = context_tp_iter,
    .tp_methods = context_methods,
    .tp_new = context_tp_new,
    .tp_free = TalObject_GC_Del,
};

// The type defines no comparison or hash of its own and inherits those by identity, so two
// variables of the same name are separate keys.
TalTypeObject TalContextVar_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_contextvars.ContextVar",
    .tp_basicsize = sizeof(ContextVarObject),
    .tp_dealloc = contextvar_dealloc,
    .tp_repr = contextvar_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = contextvar_traverse,
    .tp_clear = contextvar_clear,
    .tp_methods = contextvar_methods,
    .tp_getset = contextvar_getset,
    .tp_new = contextvar_tp_new,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject TalContextToken_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_contextvars.Token",
    .tp_basicsize = sizeof(TokenObject),
    .tp_dealloc = token_dealloc,
    .tp_repr = token_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = token_traverse,
    .tp_clear = token_clear,
    .tp_methods = token_methods,
    .tp_getset = token_getset,
    .tp_new = token_tp_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- the _contextvars module ----------------------------------------------------------- */

namespace {

TalObject *mod_copy_context(TalObject *, TalObject *) { return TalContext_CopyCurrent(); }

TalMethodDef contextvars_functions[] = {
    {"copy_context", mod_copy_context, METH_NOARGS,
     "copy_context($module, /)\n--\n\nReturn a copy of the current context."},
    {nullptr},
};

TalModuleDef contextvars_def = {
    TalModuleDef_HEAD_INIT,
    "_contextvars",
    "Context Variables",
    -1,
    contextvars_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TalObject *contextvars_init(void) {
    TalObject *m = TalModule_Create(&contextvars_def);
    if (m == nullptr) return nullptr;
    if (TalModule_AddType(m, &TalContext_Type) < 0 || TalModule_AddType(m, &TalContextVar_Type) < 0 ||
        TalModule_AddType(m, &TalContextToken_Type) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace

// Readies the types, completes Token.MISSING and registers the module. It may be called again:
// each step is either repeatable or guarded.
int _TalVM_InitContextTypes(void) {
    TalTypeObject *types[] = {&HamtNode_Type,    &Hamt_Type,          &HamtIter_Type,
                              &TalContext_Type,  &TalContextVar_Type, &TalContextToken_Type,
                              &TokenMissing_Type};
    for (TalTypeObject *t : types) {
        if (TalType_Ready(t) < 0) return -1;
    }
    // The static object starts out zeroed, so a NULL type marks the first call. Later calls leave
    // it alone, with the reference count it has by then.
    if (token_missing_struct.ob_type == nullptr) {
        TalObject head = TalObject_HEAD_INIT(&TokenMissing_Type);
        token_missing_struct = head;
    }
    // Has to come after the loop: readying the type is what gives it a dictionary.
    if (TalContextToken_Type.tp_dict != nullptr &&
        TalDict_SetItemString(TalContextToken_Type.tp_dict, "MISSING", token_missing()) < 0) {
        return -1;
    }
    // Keeps repeated calls from adding the module to the table of built-in modules twice.
    static bool registered = false;
    if (!registered) {
        registered = true;
        if (TalImport_AppendInittab("_contextvars", contextvars_init) < 0) return -1;
    }
    return 0;
}
