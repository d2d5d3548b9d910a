// The cyclic garbage collector and object lifetime: cycles between native
// objects, finalisers (once, with resurrection), legacy tp_del, weak
// references to garbage, collector controls and the object walk,
// automatic collection, the trashcan on deep nesting, and the reference
// tracer. Built as the GoogleTest program runtime_test_core_gc.
#include "support.h"

#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

/* A collected node with one reference, a finaliser that can be told to
   resurrect, and a weak-reference list. */
struct Node {
    // The object header comes first, so a Node pointer and a TalObject pointer can be cast to each
    // other.
    TalObject_HEAD
    TalObject *other;
    // The runtime finds this field through the __weaklistoffset__ member below; without that
    // entry, nodes could not be weakly referenced.
    TalObject *weaklist;
};

int g_deallocs = 0;
int g_finalized = 0;
// This holds a strong reference taken by a finaliser; the test must clear it, or the object stays
// alive.
TalObject *g_resurrected = nullptr;
bool g_resurrect_next = false;

int node_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((Node *)self)->other);
    // An instance of a type made at run time owns a reference to that type, so the collector must
    // be told about it as well as about other.
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

int node_clear(TalObject *self) {
    // Tal_CLEAR sets the field to null before dropping the reference, so code run by that drop
    // cannot see a stale pointer, and a second call from node_dealloc does nothing.
    Tal_CLEAR(((Node *)self)->other);
    return 0;
}

void node_dealloc(TalObject *self) {
    // The type is read now because self is already freed when the type's reference is dropped at
    // the end.
    TalTypeObject *tp = Tal_TYPE(self);
    // Untracking comes first, so a collection started during the teardown does not visit a
    // half-destroyed node.
    TalObject_GC_UnTrack(self);
    if (tp->tp_finalize != nullptr && TalObject_CallFinalizerFromDealloc(self) < 0) {
        return; /* resurrected */
    }
    // Weak references are cleared while the memory is still valid, since they point at this
    // object.
    if (((Node *)self)->weaklist != nullptr) TalObject_ClearWeakRefs(self);
    node_clear(self);
    g_deallocs++;
    tp->tp_free(self);
    // This balances the reference to the type that the allocation took for this instance.
    Tal_DECREF(tp);
}

void node_finalize(TalObject *self) {
    g_finalized++;
    if (g_resurrect_next) {
        // Resetting the flag first means that one node of a cycle is saved, not both.
        g_resurrect_next = false;
        g_resurrected = Tal_NewRef(self);
    }
}

TalMemberDef node_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(Node, weaklist), Tal_READONLY, nullptr},
    {"other", _Tal_T_OBJECT, offsetof(Node, other), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

Ref MakeNodeType(bool with_finalizer) {
    // Slot number 0 ends the list. Without a finaliser the fifth entry gets that number and
    // becomes the end, so node_finalize is ignored.
    TalType_Slot slots[] = {{Tal_tp_traverse, (void *)node_traverse},
                            {Tal_tp_clear, (void *)node_clear},
                            {Tal_tp_dealloc, (void *)node_dealloc},
                            {Tal_tp_members, node_members},
                            {with_finalizer ? Tal_tp_finalize : 0, (void *)node_finalize},
                            {0, nullptr}};
    TalType_Spec spec = {"gc.Node", (int)sizeof(Node), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC, slots};
    return Ref(TalType_FromSpec(&spec));
}

Node *NewNode(TalObject *type) {
    TalTypeObject *t = (TalTypeObject *)type;
    // The allocation is zeroed, so other and weaklist start as null. The caller owns the single
    // reference.
    return (Node *)t->tp_alloc(t, 0);
}

/* Two nodes referring to each other; the caller's references are dropped. */
void MakeCycle(TalObject *type, Node **a_out = nullptr, Node **b_out = nullptr) {
    Node *a = NewNode(type);
    Node *b = NewNode(type);
    // Each node now has a count of 2: one from the caller and one from its partner. The two
    // releases below leave 1 each, so counting alone cannot free them.
    a->other = Tal_NewRef(b);
    b->other = Tal_NewRef(a);
    // These pointers own nothing; they are valid just as long as the cycle has not been collected.
    if (a_out) *a_out = a;
    if (b_out) *b_out = b;
    Tal_DECREF(a);
    Tal_DECREF(b);
}

class CoreGC : public ::testing::Test {
protected:
    void SetUp() override {
        // Garbage left by earlier tests is collected before the counters are reset, so its
        // deallocations are not counted in this test.
        TalGC_Collect();
        g_deallocs = g_finalized = 0;
        g_resurrect_next = false;
    }
};

}  // namespace

TEST_F(CoreGC, CollectsCyclesBetweenNativeObjects) {
    Ref type = MakeNodeType(false);
    ASSERT_TRUE(type) << TakeError();
    MakeCycle(type);
    MakeCycle(type);
    EXPECT_EQ(g_deallocs, 0);
    Tal_ssize_t n = TalGC_Collect();
    // The collector may find other garbage too, so this is a lower bound; the count of node
    // deallocations below is exact.
    EXPECT_GE(n, 4);
    EXPECT_EQ(g_deallocs, 4);
    EXPECT_EQ(TalGC_Collect(), 0);
}

TEST_F(CoreGC, ReachableObjectsSurvive) {
    Ref type = MakeNodeType(false);
    Node *a = NewNode(type);
    Node *b = NewNode(type);
    a->other = Tal_NewRef(b);
    b->other = Tal_NewRef(a);
    Tal_DECREF(b);  // a is still held: the whole cycle is reachable
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 0);
    EXPECT_TRUE(TalObject_GC_IsTracked((TalObject *)a));
    // Dropping the last outside reference leaves the same kind of cycle as MakeCycle, which the
    // next collection must free.
    Tal_DECREF(a);
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 2);
}

TEST_F(CoreGC, FinalizersRunOnceAndMayResurrect) {
    Ref type = MakeNodeType(true);
    MakeCycle(type);
    TalGC_Collect();
    EXPECT_EQ(g_finalized, 2);
    EXPECT_EQ(g_deallocs, 2);

    g_finalized = g_deallocs = 0;
    g_resurrect_next = true;
    MakeCycle(type);
    TalGC_Collect();
    // Both finalisers run before anything is cleared, so saving one node does not stop the other
    // from being finalised.
    EXPECT_EQ(g_finalized, 2);
    ASSERT_NE(g_resurrected, nullptr);
    EXPECT_EQ(g_deallocs, 0);  // the resurrected object keeps its partner alive
    EXPECT_TRUE(TalObject_GC_IsFinalized(g_resurrected));
    // With the outside reference gone, the pair is garbage again and the next collection frees
    // both.
    Tal_CLEAR(g_resurrected);
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 2);
    EXPECT_EQ(g_finalized, 2);  // not finalised a second time
}

namespace {

int g_del_calls = 0;

/* A legacy finaliser that keeps the object alive the first time. */
void resurrecting_del(TalObject *self) {
    g_del_calls++;
    // The count is 0 when tp_del is called. Raising it to 1 lets the code below take and drop
    // references without starting another deallocation.
    Tal_SET_REFCNT(self, 1);
    if (g_del_calls == 1) {
        g_resurrected = Tal_NewRef(self);
    }
    // A plain decrement is used because Tal_DECREF would deallocate again at zero. First call: 1,
    // then 2, then 1, so the object lives on. Second call: 1, then 0, and the deallocation
    // continues.
    if (--self->ob_refcnt != 0) {
        _Tal_ResurrectReference(self);
    }
}

}  // namespace

TEST_F(CoreGC, LegacyDelResurrectsAndStaysTracked) {
    // The tuple holds the name, no bases and an empty namespace, the arguments of a call to type.
    // N gives the new dict's reference to the tuple.
    Ref args(Tal_BuildValue("(s()N)", "WithDel", TalDict_New()));
    Ref cls(TalObject_Call((TalObject *)&TalType_Type, args, nullptr));
    ASSERT_TRUE(cls) << TakeError();
    ((TalTypeObject *)cls.get())->tp_del = resurrecting_del;
    g_del_calls = 0;
    TalObject *obj = TalObject_CallNoArgs(cls);
    ASSERT_NE(obj, nullptr);
    Tal_DECREF(obj);
    EXPECT_EQ(g_del_calls, 1);
    // The pointer is still good here because g_resurrected now owns the object; the count of 1
    // below is that reference.
    ASSERT_EQ(g_resurrected, obj);
    EXPECT_EQ(Tal_REFCNT(obj), 1);
    EXPECT_TRUE(TalObject_GC_IsTracked(obj));
    Tal_CLEAR(g_resurrected);  // second death: the del lets it go
    EXPECT_EQ(g_del_calls, 2);
    ((TalTypeObject *)cls.get())->tp_del = nullptr;
}

TEST_F(CoreGC, LegacyDelInCycleIsKeptAsGarbage) {
    Ref type = MakeNodeType(false);
    Node *a, *b;
    // The pointers stay usable after the collection, because a cycle with tp_del is set aside
    // instead of freed.
    MakeCycle(type, &a, &b);
    ((TalTypeObject *)type.get())->tp_del = [](TalObject *) {};
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 0);  // uncollectable: nothing was cleared
    EXPECT_EQ(a->other, (TalObject *)b);
    ((TalTypeObject *)type.get())->tp_del = nullptr;
    /* Break the cycle by hand; the garbage list still owns both. */
    node_clear((TalObject *)a);
    // Clearing a drops one reference to b, but the garbage list still holds b, so no deallocation
    // follows.
    EXPECT_EQ(g_deallocs, 0);
}

namespace {

int g_callbacks = 0;

TalObject *record_callback(TalObject *, TalObject *ref) {
    g_callbacks++;
    // The reference must already be dead when its callback runs, so the callback cannot bring the
    // object back through it.
    EXPECT_EQ(TalWeakref_IsDead(ref), 1);
    Tal_RETURN_NONE;
}

// Static storage keeps the definition valid for as long as the function object uses it.
TalMethodDef record_callback_def = {"record", record_callback, METH_O, nullptr};

}  // namespace

TEST_F(CoreGC, WeakReferencesToGarbageAreClearedWithCallbacks) {
    Ref type = MakeNodeType(false);
    Node *a;
    MakeCycle(type, &a);
    Ref callback(TalCFunction_New(&record_callback_def, nullptr));
    Ref with_cb(TalWeakref_NewRef((TalObject *)a, callback));
    Ref plain(TalWeakref_NewRef((TalObject *)a, nullptr));
    ASSERT_TRUE(with_cb && plain) << TakeError();
    g_callbacks = 0;
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 2);
    // Both weak references live outside the garbage, and one of the two has a callback, so exactly
    // one call is expected.
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(TalWeakref_IsDead(with_cb), 1);
    EXPECT_EQ(TalWeakref_IsDead(plain), 1);
}

TEST_F(CoreGC, ControlsReturnThePreviousState) {
    int was = TalGC_IsEnabled();
    // Enable and Disable return the state before the call, so the first result depends on how the
    // test started and the later ones are fixed.
    EXPECT_EQ(TalGC_Enable(), was);
    EXPECT_TRUE(TalGC_IsEnabled());
    EXPECT_NE(TalGC_Disable(), 0);
    EXPECT_FALSE(TalGC_IsEnabled());
    EXPECT_EQ(TalGC_Disable(), 0);
    EXPECT_EQ(TalGC_Enable(), 0);
    EXPECT_TRUE(TalGC_IsEnabled());
    // The starting state is put back for the tests that follow.
    if (!was) TalGC_Disable();
}

TEST_F(CoreGC, AutomaticCollectionByAllocationCount) {
    Ref type = MakeNodeType(false);
    ASSERT_TRUE(TalGC_IsEnabled());
    // This makes 4000 nodes with no explicit collection, so deallocations seen after the loop come
    // from collections started by allocation.
    for (int i = 0; i < 2000; i++) MakeCycle(type);
    EXPECT_GT(g_deallocs, 0);  // the young generation filled up several times
    // The last cycles may not have triggered a collection, so this one brings the total to the
    // full 4000.
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, 4000);

    int before = g_deallocs;
    TalGC_Disable();
    for (int i = 0; i < 2000; i++) MakeCycle(type);
    // With the collector off, the same number of allocations must free nothing; the cycles wait
    // for the explicit collection below.
    EXPECT_EQ(g_deallocs, before);
    TalGC_Enable();
    TalGC_Collect();
    EXPECT_EQ(g_deallocs, before + 4000);
}

TEST_F(CoreGC, VisitObjectsFindsTrackedObjectsAndStops) {
    Ref type = MakeNodeType(false);
    Ref node((TalObject *)NewNode(type));
    struct Walk {
        TalObject *wanted;
        bool found;
    } walk = {node.get(), false};
    // The walk goes on while the callback returns nonzero and stops at 0. The search result
    // travels through the arg pointer.
    TalUnstable_GC_VisitObjects(
        [](TalObject *op, void *arg) {
            Walk *w = (Walk *)arg;
            if (op == w->wanted) {
                w->found = true;
                return 0;
            }
            return 1;
        },
        &walk);
    EXPECT_TRUE(walk.found);
    int count = 0;
    TalUnstable_GC_VisitObjects(
        [](TalObject *, void *arg) {
            int *c = (int *)arg;
            // The first object sees 0 and returns 1 to go on; the second sees 1 and returns 0 to
            // stop. The counter therefore ends at 2 if the walk obeys.
            return (*c)++ != 1 ? 1 : 0;
        },
        &count);
    EXPECT_EQ(count, 2);
}

TEST_F(CoreGC, AllocationVariantsAndQueries) {
    Ref type = MakeNodeType(false);
    TalObject *extra = TalUnstable_Object_GC_NewWithExtraData((TalTypeObject *)type.get(), 8);
    ASSERT_NE(extra, nullptr);
    // The 8 extra bytes start right after the Node and are read here as one pointer.
    TalObject **slot = (TalObject **)((char *)extra + sizeof(Node));
    EXPECT_EQ(*slot, nullptr);  // extra data starts zeroed
    // This allocator leaves tracking to the caller, unlike tp_alloc, so an object can be filled in
    // before the collector sees it.
    EXPECT_FALSE(TalObject_GC_IsTracked(extra));
    TalObject_GC_Track(extra);
    EXPECT_TRUE(TalObject_GC_IsTracked(extra));
    EXPECT_TRUE(TalObject_IS_GC(extra));
    Tal_DECREF(extra);

    EXPECT_FALSE(TalObject_IS_GC((TalObject *)&TalLong_Type));  // static types carry no header
    EXPECT_TRUE(TalObject_IS_GC(type.get()));
    Ref one(TalLong_FromLong(1));
    // An int holds no references to other objects, so it needs no collector header.
    EXPECT_FALSE(TalObject_IS_GC(one));
    EXPECT_FALSE(TalObject_GC_IsTracked(one));
}

// ---- the trashcan --------------------------------------------------------------

namespace {

struct Chain {
    TalObject_HEAD
    TalObject *next;
};

int g_chain_freed = 0;

void chain_dealloc(TalObject *self) {
    // The type is fetched before the trashcan block because self is freed inside it.
    TalTypeObject *tp = Tal_TYPE(self);
    // When deallocations nest too deeply, this macro queues the object and leaves; chain_dealloc
    // is called for it again later. The counter sits inside the block, so a queued object is
    // counted once.
    Tal_TRASHCAN_BEGIN(self, chain_dealloc)
    Tal_CLEAR(((Chain *)self)->next);
    g_chain_freed++;
    tp->tp_free(self);
    Tal_DECREF(tp);
    Tal_TRASHCAN_END
}

}  // namespace

TEST(CoreTrashcan, DeepNativeChainIsFreedWithoutDeepRecursion) {
    TalType_Slot slots[] = {{Tal_tp_dealloc, (void *)chain_dealloc}, {0, nullptr}};
    TalType_Spec spec = {"trash.Chain", (int)sizeof(Chain), 0, Tal_TPFLAGS_DEFAULT, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type);
    // One stack frame or more per link at this depth would exhaust a usual thread stack, so
    // finishing at all shows that nesting is bounded.
    const int depth = 1000000;
    TalObject *head = nullptr;
    for (int i = 0; i < depth; i++) {
        Chain *c = (Chain *)TalType_GenericAlloc((TalTypeObject *)type.get(), 0);
        ASSERT_NE(c, nullptr);
        // The new link takes over the reference held in head, so no count changes and one release
        // of the final head frees the whole chain.
        c->next = head;
        head = (TalObject *)c;
    }
    g_chain_freed = 0;
    Tal_DECREF(head);
    EXPECT_EQ(g_chain_freed, depth);
}

TEST(CoreTrashcan, DeeplyNestedListsAndClassInstances) {
    TalObject *outer = TalList_New(0);
    ASSERT_NE(outer, nullptr);
    TalObject *cur = outer;
    for (int i = 0; i < 100000; i++) {
        TalObject *inner = TalList_New(0);
        ASSERT_NE(inner, nullptr);
        ASSERT_EQ(TalList_Append(cur, inner), 0);
        // The enclosing list now owns inner, so cur can go on using the pointer without a
        // reference of its own.
        Tal_DECREF(inner);
        cur = inner;
    }
    // This one release starts 100001 nested list deallocations. Surviving it is the test, as there
    // is no counter to check.
    Tal_DECREF(outer);

    Ref args(Tal_BuildValue("(s()N)", "Link", TalDict_New()));
    Ref cls(TalObject_Call((TalObject *)&TalType_Type, args, nullptr));
    ASSERT_TRUE(cls) << TakeError();
    TalObject *first = TalObject_CallNoArgs(cls);
    TalObject *obj = first;
    for (int i = 0; i < 100000; i++) {
        TalObject *next = TalObject_CallNoArgs(cls);
        // The attribute takes its own reference, so the local one is dropped next and first is
        // left as the sole owner of the chain.
        ASSERT_EQ(TalObject_SetAttrString(obj, "next", next), 0);
        Tal_DECREF(next);
        obj = next;
    }
    Tal_DECREF(first);
}

// ---- the reference tracer -------------------------------------------------------

namespace {

struct TraceLog {
    std::vector<std::pair<TalObject *, TalRefTracerEvent>> events;
};

int trace_record(TalObject *op, TalRefTracerEvent event, void *data) {
    ((TraceLog *)data)->events.emplace_back(op, event);
    // Returning 0 tells the runtime that the event was handled without error.
    return 0;
}

}  // namespace

TEST(CoreRefTracer, CreateAndDestroyEvents) {
    void *old_data;
    // An already installed tracer and its data are remembered, to be put back at the end.
    TalRefTracer old = TalRefTracer_GetTracer(&old_data);
    TraceLog log;
    ASSERT_EQ(TalRefTracer_SetTracer(trace_record, &log), 0);
    void *data;
    EXPECT_EQ(TalRefTracer_GetTracer(&data), trace_record);
    EXPECT_EQ(data, &log);
    TalObject *list = TalList_New(0);
    TalObject *obj = _TalObject_New(&TalBaseObject_Type);
    Tal_DECREF(list);
    Tal_DECREF(obj);
    // The tracer is removed before the log is checked, so later object activity cannot add events
    // and log is not written to after its scope ends.
    TalRefTracer_SetTracer(nullptr, nullptr);
    EXPECT_EQ(TalRefTracer_GetTracer(&data), nullptr);
    EXPECT_EQ(data, nullptr);
    // An assertion that ends the test is needed here, since the checks below index the vector.
    ASSERT_EQ(log.events.size(), 4u);
    EXPECT_EQ(log.events[0], std::make_pair(list, TalRefTracer_CREATE));
    EXPECT_EQ(log.events[1], std::make_pair(obj, TalRefTracer_CREATE));
    // Both objects are freed by now; their pointers are compared as addresses and not followed.
    EXPECT_EQ(log.events[2], std::make_pair(list, TalRefTracer_DESTROY));
    EXPECT_EQ(log.events[3], std::make_pair(obj, TalRefTracer_DESTROY));
    TalRefTracer_SetTracer(old, old_data);
}

TEST(CoreRefTracer, TryIncRefAndFreedChecks) {
    TalObject *obj = TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type);
    // This prepares the object for TryIncRef and must come before it.
    TalUnstable_EnableTryIncRef(obj);
    // Success adds a real reference, so the count becomes 2 and two releases are needed below.
    EXPECT_EQ(TalUnstable_TryIncRef(obj), 1);
    EXPECT_EQ(Tal_REFCNT(obj), 2);
    Tal_DECREF(obj);
    Tal_DECREF(obj);
    // A null pointer counts as freed, so callers of this check need no null test of their own.
    EXPECT_EQ(_TalObject_IsFreed(nullptr), 1);
    TalObject *live = TalObject_CallNoArgs((TalObject *)&TalBaseObject_Type);
    EXPECT_EQ(_TalObject_IsFreed(live), 0);
    Tal_DECREF(live);
}
