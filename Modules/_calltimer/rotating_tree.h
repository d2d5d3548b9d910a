/* The rotating tree: an unbalanced binary search tree over addresses that,
   on a random eighth of its lookups, lifts the nodes on the search path one
   level towards the root, so that records looked up often drift upwards.
   The tree owns nothing: callers allocate, fill and free the nodes, whose
   records begin with a RotatingNode. */
#ifndef TAL_CALLTIMER_ROTATING_TREE_H
#define TAL_CALLTIMER_ROTATING_TREE_H

#include <cstdint>

struct RotatingNode {
    void *key; /* compared as an unsigned integer */
    RotatingNode *left;
    RotatingNode *right;
};

/* Called for each node in ascending key order; a non-zero result stops
   the walk. The visitor may free the node it is given. */
using RotatingVisitor = int (*)(RotatingNode *node, void *arg);

/* Inserts node as a leaf; its key must not be in the tree yet. */
void rotating_tree_add(RotatingNode **root, RotatingNode *node);

/* The node with key, or null. May restructure the tree. */
RotatingNode *rotating_tree_get(RotatingNode **root, void *key);

/* 0 after visiting every node, or the first non-zero visitor result. */
int rotating_tree_enum(RotatingNode *root, RotatingVisitor visitor, void *arg);

/* The next n (1 or 3) bits of the process-wide pseudo-random source. */
unsigned rotating_random_bits(int n);

#endif
