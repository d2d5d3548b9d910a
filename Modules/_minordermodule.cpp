/* _minorder: heap queue operations on lists, the fast path of the
   minorder library.

   The heap is the caller's list; items move by swapping pointers in its
   item array, and every comparison is one less-than on references held
   for the call, after which the list's length is checked again (a
   comparison may run code that changes the list). Each function has a
   max-heap twin that reverses the comparison. No module state. Built by
   Modules/cmake/_minorder.cmake. */
#include "Tal.h"

#include <utility>

namespace {

enum class Order { Min, Max };

/* Whether a comes before b in the heap's order: 1, 0 or -1. */
int heap_before(Order order, TalObject *a, TalObject *b) {
    return order == Order::Min ? TalObject_RichCompareBool(a, b, Tal_LT) : TalObject_RichCompareBool(b, a, Tal_LT);
}

TalObject **heap_items(TalObject *heap) { return reinterpret_cast<TalListObject *>(heap)->ob_item; }

int size_changed() {
    TalErr_SetString(TalExc_RuntimeError, "list changed size during iteration");
    return -1;
}

int index_out_of_range() {
    TalErr_SetString(TalExc_IndexError, "index out of range");
    return -1;
}

/* Moves heap[pos] toward the root while it comes before its parent. */
int sift_toward_root(Order order, TalObject *heap, Tal_ssize_t start, Tal_ssize_t pos) {
    Tal_ssize_t size = TalList_GET_SIZE(heap);
    if (pos >= size) {
        return index_out_of_range();
    }
    while (pos > start) {
        Tal_ssize_t parent = (pos - 1) >> 1;
        TalObject *newitem = Tal_NewRef(heap_items(heap)[pos]);
        TalObject *parentitem = Tal_NewRef(heap_items(heap)[parent]);
        int before = heap_before(order, newitem, parentitem);
        Tal_DECREF(parentitem);
        Tal_DECREF(newitem);
        if (before < 0) {
            return -1;
        }
        if (size != TalList_GET_SIZE(heap)) {
            return size_changed();
        }
        if (before == 0) {
            break;
        }
        TalObject **items = heap_items(heap);
        std::swap(items[parent], items[pos]);
        pos = parent;
    }
    return 0;
}

/* Moves the item at pos down to a leaf along the path of the children
   that come first, then back up into place: fewer comparisons than
   stopping on the way down. */
int sift_toward_leaves(Order order, TalObject *heap, Tal_ssize_t pos) {
    Tal_ssize_t end = TalList_GET_SIZE(heap);
    Tal_ssize_t start = pos;
    if (pos >= end) {
        return index_out_of_range();
    }
    Tal_ssize_t limit = end >> 1;
    while (pos < limit) {
        Tal_ssize_t child = 2 * pos + 1;
        if (child + 1 < end) {
            TalObject *left = Tal_NewRef(heap_items(heap)[child]);
            TalObject *right = Tal_NewRef(heap_items(heap)[child + 1]);
            int before = heap_before(order, left, right);
            Tal_DECREF(right);
            Tal_DECREF(left);
            if (before < 0) {
                return -1;
            }
            if (end != TalList_GET_SIZE(heap)) {
                return size_changed();
            }
            child += before == 0 ? 1 : 0;
        }
        TalObject **items = heap_items(heap);
        std::swap(items[child], items[pos]);
        pos = child;
    }
    return sift_toward_root(order, heap, start, pos);
}

TalObject *heap_push(Order order, TalObject *heap, TalObject *item) {
    if (TalList_Append(heap, item) < 0) {
        return nullptr;
    }
    if (sift_toward_root(order, heap, 0, TalList_GET_SIZE(heap) - 1) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *heap_pop(Order order, TalObject *heap) {
    Tal_ssize_t n = TalList_GET_SIZE(heap);
    if (n == 0) {
        index_out_of_range();
        return nullptr;
    }
    TalObject *last = Tal_NewRef(heap_items(heap)[n - 1]);
    if (TalList_SetSlice(heap, n - 1, n, nullptr) < 0) {
        Tal_DECREF(last);
        return nullptr;
    }
    if (n == 1) {
        return last;
    }
    TalObject **items = heap_items(heap);
    TalObject *result = items[0];
    items[0] = last;
    if (sift_toward_leaves(order, heap, 0) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

TalObject *heap_replace(Order order, TalObject *heap, TalObject *item) {
    if (TalList_GET_SIZE(heap) == 0) {
        index_out_of_range();
        return nullptr;
    }
    TalObject **items = heap_items(heap);
    TalObject *result = items[0];
    items[0] = Tal_NewRef(item);
    if (sift_toward_leaves(order, heap, 0) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

TalObject *heap_pushpop(Order order, TalObject *heap, TalObject *item) {
    if (TalList_GET_SIZE(heap) == 0) {
        return Tal_NewRef(item);
    }
    TalObject *top = Tal_NewRef(heap_items(heap)[0]);
    int before = heap_before(order, top, item);
    Tal_DECREF(top);
    if (before < 0) {
        return nullptr;
    }
    if (before == 0) {
        return Tal_NewRef(item);
    }
    if (TalList_GET_SIZE(heap) == 0) {
        index_out_of_range();
        return nullptr;
    }
    TalObject **items = heap_items(heap);
    TalObject *result = items[0];
    items[0] = Tal_NewRef(item);
    if (sift_toward_leaves(order, heap, 0) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* Above this size the nodes are visited so that each parent is sifted
   soon after its children, while they are still in the cache. Both orders
   sift every node after its two children and give the same list. */
constexpr Tal_ssize_t heapify_simple_limit = 2500;

TalObject *heap_heapify(Order order, TalObject *heap) {
    Tal_ssize_t n = TalList_GET_SIZE(heap);
    if (n <= heapify_simple_limit) {
        for (Tal_ssize_t i = n / 2 - 1; i >= 0; i--) {
            if (sift_toward_leaves(order, heap, i) < 0) {
                return nullptr;
            }
        }
        Tal_RETURN_NONE;
    }
    Tal_ssize_t m = n >> 1;
    Tal_ssize_t leftmost = 1;
    while (leftmost <= (m + 1) / 2) {
        leftmost <<= 1;
    }
    leftmost -= 1;
    Tal_ssize_t mhalf = m >> 1;
    auto sift_chain = [&](Tal_ssize_t i) {
        for (Tal_ssize_t j = i;; j >>= 1) {
            if (sift_toward_leaves(order, heap, j) < 0) {
                return -1;
            }
            if ((j & 1) == 0) {
                return 0;
            }
        }
    };
    for (Tal_ssize_t i = leftmost - 1; i >= mhalf; i--) {
        if (sift_chain(i) < 0) {
            return nullptr;
        }
    }
    for (Tal_ssize_t i = m - 1; i >= leftmost; i--) {
        if (sift_chain(i) < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

}  // namespace

/*[parser declaration]
module _minorder
[end of parser declaration]*/

#include "clinic/_minordermodule.cpp.h"

/*[parser declaration]
_minorder.heappush
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Push item onto heap, maintaining the heap invariant.
[end of parser declaration]*/
static TalObject *_minorder_heappush_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_push(Order::Min, heap, item);
}

/*[parser declaration]
_minorder.heappop
    heap: object(subclass_of='&TalList_Type')
    /
Pop the smallest item off the heap, maintaining the heap invariant.
[end of parser declaration]*/
static TalObject *_minorder_heappop_impl(TalObject *, TalObject *heap) { return heap_pop(Order::Min, heap); }

/*[parser declaration]
_minorder.heapreplace
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Pop and return the current smallest value, and add the new item.

This is more efficient than heappop() followed by heappush(), and can be
more appropriate when using a fixed-size heap.  Note that the value
returned may be larger than item!  That constrains reasonable uses of
this routine unless written as part of a conditional replacement:

    if item > heap[0]:
        item = heapreplace(heap, item)
[end of parser declaration]*/
static TalObject *_minorder_heapreplace_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_replace(Order::Min, heap, item);
}

/*[parser declaration]
_minorder.heappushpop
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Push item on the heap, then pop and return the smallest item from the heap.

The combined action runs more efficiently than heappush() followed by
a separate call to heappop().
[end of parser declaration]*/
static TalObject *_minorder_heappushpop_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_pushpop(Order::Min, heap, item);
}

/*[parser declaration]
_minorder.heapify
    heap: object(subclass_of='&TalList_Type')
    /
Transform list into a heap, in-place, in O(len(heap)) time.
[end of parser declaration]*/
static TalObject *_minorder_heapify_impl(TalObject *, TalObject *heap) { return heap_heapify(Order::Min, heap); }

/*[parser declaration]
_minorder.heappush_max
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Push item onto max heap, maintaining the heap invariant.
[end of parser declaration]*/
static TalObject *_minorder_heappush_max_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_push(Order::Max, heap, item);
}

/*[parser declaration]
_minorder.heappop_max
    heap: object(subclass_of='&TalList_Type')
    /
Maxheap variant of heappop.
[end of parser declaration]*/
static TalObject *_minorder_heappop_max_impl(TalObject *, TalObject *heap) { return heap_pop(Order::Max, heap); }

/*[parser declaration]
_minorder.heapreplace_max
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Maxheap variant of heapreplace.
[end of parser declaration]*/
static TalObject *_minorder_heapreplace_max_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_replace(Order::Max, heap, item);
}

/*[parser declaration]
_minorder.heappushpop_max
    heap: object(subclass_of='&TalList_Type')
    item: object
    /
Maxheap variant of heappushpop.

The combined action runs more efficiently than heappush_max() followed by
a separate call to heappop_max().
[end of parser declaration]*/
static TalObject *_minorder_heappushpop_max_impl(TalObject *, TalObject *heap, TalObject *item) {
    return heap_pushpop(Order::Max, heap, item);
}

/*[parser declaration]
_minorder.heapify_max
    heap: object(subclass_of='&TalList_Type')
    /
Maxheap variant of heapify.
[end of parser declaration]*/
static TalObject *_minorder_heapify_max_impl(TalObject *, TalObject *heap) {
    return heap_heapify(Order::Max, heap);
}

// clang-format off
static TalMethodDef minorder_methods[] = {
    _MINORDER_HEAPPUSH_METHODDEF
    _MINORDER_HEAPPOP_METHODDEF
    _MINORDER_HEAPREPLACE_METHODDEF
    _MINORDER_HEAPPUSHPOP_METHODDEF
    _MINORDER_HEAPIFY_METHODDEF
    _MINORDER_HEAPPUSH_MAX_METHODDEF
    _MINORDER_HEAPPOP_MAX_METHODDEF
    _MINORDER_HEAPREPLACE_MAX_METHODDEF
    _MINORDER_HEAPPUSHPOP_MAX_METHODDEF
    _MINORDER_HEAPIFY_MAX_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static const char minorder_about[] = "Heaps are arrays for which a[k] <= a[2*k+1] and a[k] <= a[2*k+2] for\n"
                                     "all k, counting elements from 0.  For the sake of comparison,\n"
                                     "non-existing elements are considered to be infinite.  The interesting\n"
                                     "property of a heap is that a[0] is always its smallest element.\n"
                                     "\n"
                                     "Picture the heap as a tournament tree: every node is the winner of the\n"
                                     "two nodes below it, so the overall winner sits at the root.  Removing\n"
                                     "the winner moves a leaf into the root, and that item then sinks along\n"
                                     "the path of the better children until it finds its place, which costs\n"
                                     "a number of comparisons logarithmic in the size of the heap.  Adding an\n"
                                     "item is the mirror image: it starts at a new leaf and rises while it\n"
                                     "beats its parent.\n"
                                     "\n"
                                     "Repeatedly taking the winner gives the items in sorted order, which is\n"
                                     "the idea of heap sort: linear time to build the heap, then logarithmic\n"
                                     "time per item.  Heaps also serve schedulers well: the next event to run\n"
                                     "is always at the root, and events scheduled while others run are pushed\n"
                                     "in at logarithmic cost.  Replacing the root in one step (heapreplace)\n"
                                     "is cheaper than a pop followed by a push, which makes heaps good at\n"
                                     "keeping the n best items seen so far, and at merging sorted runs, as\n"
                                     "large external sorts do: each run contributes its current head to the\n"
                                     "heap, and the winner is written out and replaced by the next item of\n"
                                     "its run.\n";

static int minorder_exec(TalObject *module) {
    TalObject *about = TalUnicode_FromString(minorder_about);
    return TalModule_Add(module, "__about__", about);
}

static TalModuleDef_Slot minorder_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(minorder_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef minorder_module = {
    TalModuleDef_HEAD_INIT,
    "_minorder",
    "Heap queue algorithm (a.k.a. priority queue).\n"
    "\n"
    "Heaps are arrays for which a[k] <= a[2*k+1] and a[k] <= a[2*k+2] for\n"
    "all k, counting elements from 0.  For the sake of comparison,\n"
    "non-existing elements are considered to be infinite.  The interesting\n"
    "property of a heap is that a[0] is always its smallest element.\n"
    "\n"
    "Usage:\n"
    "\n"
    "heap = []            # creates an empty heap\n"
    "heappush(heap, item) # pushes a new item on the heap\n"
    "item = heappop(heap) # pops the smallest item from the heap\n"
    "item = heap[0]       # smallest item on the heap without popping it\n"
    "heapify(x)           # transforms list into a heap, in-place, in linear time\n"
    "item = heappushpop(heap, item) # pushes a new item and then returns\n"
    "                               # the smallest item; the heap size is unchanged\n"
    "item = heapreplace(heap, item) # pops and returns smallest item, and adds\n"
    "                               # new item; the heap size is unchanged\n"
    "\n"
    "The _max variants (heappush_max, heappop_max, heapify_max, heapreplace_max,\n"
    "heappushpop_max) keep max-heaps, whose a[0] is the largest element.\n",
    0,
    minorder_methods,
    minorder_slots,
    nullptr,
    nullptr,
    nullptr,
};

TAL_MODINIT_FUNC TalInit__minorder(void) { return TalModuleDef_Init(&minorder_module); }
