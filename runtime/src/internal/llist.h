/* Intrusive circular doubly linked lists: a node embeds {next, prev}, a
   list is a sentinel node whose links point to itself when empty. The
   lists hold no references; whoever links a node unlinks it. */
#ifndef TAL_INTERNAL_LLIST_H
#define TAL_INTERNAL_LLIST_H

struct tal_llist_node {
    struct tal_llist_node *next;
    struct tal_llist_node *prev;
};

static inline void tal_llist_init(struct tal_llist_node *head) {
    head->next = head;
    head->prev = head;
}

static inline int tal_llist_empty(const struct tal_llist_node *head) { return head->next == head; }

/* Links `node` before `head`, at the tail of the list. */
static inline void tal_llist_insert_tail(struct tal_llist_node *head, struct tal_llist_node *node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

/* Unlinks `node` from whichever list holds it and nulls its links. */
static inline void tal_llist_remove(struct tal_llist_node *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

/* Moves every node of `from` to the tail of `to`; `from` ends empty. */
static inline void tal_llist_concat(struct tal_llist_node *to, struct tal_llist_node *from) {
    if (tal_llist_empty(from)) {
        return;
    }
    struct tal_llist_node *first = from->next;
    struct tal_llist_node *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    tal_llist_init(from);
}

#endif
