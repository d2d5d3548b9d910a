/* _xmlnodes: element trees in native code. The Element node (text and
   tail with a join flag, children inline up to four, slices, weak
   references), the TreeBuilder that turns parse events into a tree, the
   XMLParser that drives expat through talexpat's capsule record
   (include/expat_capi.h) without linking expat, tree search, iteration,
   copies and pickling, and the module frame with ParseError. The pure
   package xml.xnodes (runtime/lib/xml/xnodes) builds on it. */
#include "Tal.h"

#include <cstdint>
#include <cstring>

#include "expat_capi.h"

namespace {

// Objects belonging to one instance of the module. module_exec fills the types, helpers, interned
// names and expat record, while _set_factories fills the two factories. Fields count as unset
// while null, which make_type and the factory checks depend on. A new object field also needs an
// entry in module_clear, and one in module_traverse if it can take part in a reference cycle.
struct XmlnodesState {
    TalObject *parse_error;
    TalObject *deepcopy;
    TalObject *element_path;
    // Null stands for no registered factory: _set_factories stores null when it is given None. A
    // TreeBuilder reads this field in its own init, so a later change does not reach builders that
    // already exist.
    TalObject *comment_factory;
    TalObject *pi_factory;
    TalObject *text_name;
    TalObject *tail_name;
    TalObject *append_name;
    TalObject *find_name;
    TalObject *findtext_name;
    TalObject *findall_name;
    TalObject *iterfind_name;
    TalObject *doctype_name;
    TalTypeObject *element_type;
    TalTypeObject *element_iterator_type;
    TalTypeObject *tree_builder_type;
    TalTypeObject *xml_parser_type;
    // Held because expat_api is a bare pointer taken out of this capsule; the capsule has to stay
    // alive for as long as the pointer is used.
    TalObject *expat_capsule;
    const TalExpatCAPI *expat_api;
};

}  // namespace

// Declared ahead of its definition at the end, because state_of_type needs its address to
// recognise which module a type belongs to.
extern TalModuleDef xmlnodes_module;

namespace {

XmlnodesState *state_of_module(TalObject *module) { return (XmlnodesState *)TalModule_GetState(module); }

// Finds the state starting from an instance's type, which may be a subclass defined elsewhere. The
// lookup can fail, so callers test for null and return with the exception already set.
XmlnodesState *state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &xmlnodes_module);
    return module == nullptr ? nullptr : state_of_module(module);
}

// Needs the class that defines the running method, as passed in through cls by the generated
// wrappers. Given the type of an arbitrary instance, a subclass for example, it would not find
// this module's state; state_of_type serves that case.
XmlnodesState *state_of_class(TalTypeObject *cls) { return (XmlnodesState *)TalType_GetModuleState(cls); }

/* ---------------------------------------------------------- join flag */

/* Bit 0 of text and tail marks a list of pieces not yet joined. */
inline TalObject *join_obj(TalObject *p) { return (TalObject *)((uintptr_t)p & ~(uintptr_t)1); }
// A flagged pointer is odd and must never be dereferenced or reference-counted directly; go
// through join_obj first. Null and None are both unflagged.
inline bool join_flag(TalObject *p) { return ((uintptr_t)p & 1) != 0; }
// Objects are aligned, so bit 0 of a real address is free: a list at 0x7010 is stored as 0x7011,
// and join_obj gives 0x7010 back. A false flag leaves the pointer as it is and does not clear a
// bit that is already set.
inline TalObject *join_set(TalObject *p, bool flag) { return (TalObject *)((uintptr_t)p | (flag ? 1 : 0)); }

/* Replaces a flagged field, releasing the object behind the old value. */
inline void set_joined(TalObject **field, TalObject *value) {
    // The new value is in the field before the old one is released, since a release can run a
    // destructor that reads this same element. The function takes over the caller's reference to
    // value.
    TalObject *old = *field;
    *field = value;
    Tal_XDECREF(join_obj(old));
}

/* ----------------------------------------------------------- element */

constexpr Tal_ssize_t kInlineChildren = 4;

// Holds what a bare leaf does not need, so an element without attributes or children can do
// without this block. children points either at inline_children or at a heap array, and only the
// heap array may be freed or reallocated. Entries from 0 to length - 1 are owned references; slots
// past length hold nothing meaningful.
struct ElementExtra {
    // Null until attributes are given or asked for; readers treat null as an empty dictionary.
    TalObject *attrib;
    Tal_ssize_t length;
    // Capacity of the array children points at: 4 while it is the inline one, larger after
    // reserve_children has moved to the heap. length must not exceed it.
    Tal_ssize_t allocated;
    TalObject **children;
    TalObject *inline_children[kInlineChildren];
};

// One node of the tree. It owns its children, but has no link back to a parent, so the same
// element can sit under several parents or several times under one.
struct ElementObject {
    TalObject_HEAD
    TalObject *tag;
    // Either an ordinary object or, with bit 0 set, a list of text pieces still to be joined. Read
    // it through resolve_joined or join_obj, and replace it through set_joined.
    TalObject *text;
    TalObject *tail;
    // Null for a leaf without attributes. Any call that can run Talvo code may replace or free
    // this block, so a pointer copied from here must be read again after such a call.
    ElementExtra *extra;
    TalObject *weakreflist;
};

struct ElementIterObject;

// State between two parse events. Text is collected in data and only attached to a node by
// treebuilder_flush_data when the next structural event arrives; this_, last and last_for_tail
// decide where new nodes and that text go.
struct TreeBuilderObject {
    TalObject_HEAD
    TalObject *root;
    // The innermost open element, or None before the root starts and after it ends.
    TalObject *this_;
    // The node started or ended most recently; pending text becomes its text while last_for_tail
    // is null. None means no element has started yet, and character data is then dropped.
    TalObject *last;
    // When not null, the node whose tail receives the pending text. builder_end sets it to the
    // closed element and builder_keep_node to an inserted comment or processing instruction;
    // builder_start clears it.
    TalObject *last_for_tail;
    // Pending character data: null for none, the object itself for a single piece, or a list once
    // there are two or more.
    TalObject *data;
    // The parents to return to, one for each open element. Its list length is not the depth: it is
    // created with 20 empty slots and popped entries stay in place, so index must be used instead.
    TalObject *stack;
    Tal_ssize_t index;
    TalObject *element_factory;
    TalObject *comment_factory;
    TalObject *pi_factory;
    // Bound append method of the event queue, set by _setevents; null means that no events are
    // reported.
    TalObject *events_append;
    // Each event field holds the name object to put first in the reported pair, or null when that
    // kind of event was not asked for.
    TalObject *start_event;
    TalObject *end_event;
    TalObject *start_ns_event;
    TalObject *end_ns_event;
    TalObject *comment_event;
    TalObject *pi_event;
    char insert_comments;
    char insert_pis;
    // Borrowed pointer into the module's state; treebuilder_new fails if it cannot be found, so
    // the other functions use it without a test.
    XmlnodesState *state;
};

// Ties one expat parser to one target. Expat's callbacks get this object as user data, turn the C
// strings into objects, and pass them either straight into a TreeBuilder or to the methods of
// another target that were looked up once in init.
struct XMLParserObject {
    TalObject_HEAD
    XML_Parser parser;
    TalObject *target;
    // Replacement text for entities that expat hands on unexpanded, keyed by name without the
    // ampersand and semicolon. It is exposed read-only as an attribute, but callers can fill the
    // dictionary itself.
    TalObject *entity;
    // Cache from the raw name bytes given by expat to the finished string, so that a repeated tag
    // or attribute name is decoded once and shared.
    TalObject *names;
    // The handler fields hold bound methods of the target, or null where the target has no such
    // method. They are read in init, so a method added to the target later is not noticed.
    TalObject *handle_start_ns;
    TalObject *handle_end_ns;
    TalObject *handle_start;
    TalObject *handle_data;
    TalObject *handle_end;
    TalObject *handle_comment;
    TalObject *handle_pi;
    TalObject *handle_doctype;
    TalObject *handle_close;
    XmlnodesState *state;
    // Owned reference that keeps state, and with it expat_api, valid for as long as this parser
    // may need them.
    TalObject *module;
    /* Set while expat runs for this parser: a target callback must not
       feed or close the parser that is calling it. */
    bool parsing;
};

inline ElementObject *as_element(TalObject *o) { return (ElementObject *)o; }

// The exact type is tested first because it is the cheap and common case; subclasses are accepted
// too. This differs from the fast paths in the tree builder, which take the exact type only.
bool element_check(XmlnodesState *st, TalObject *o) {
    return Tal_IS_TYPE(o, st->element_type) || TalType_IsSubtype(Tal_TYPE(o), st->element_type);
}

// Returns null so that object-returning callers can pass it on; callers that return int ignore the
// result and return -1 themselves.
TalObject *raise_not_element(TalObject *o) {
    TalErr_Format(TalExc_TypeError, "expected an Element, not \"%.200s\"", Tal_TYPE(o)->tp_name);
    return nullptr;
}

// Installs a fresh block without looking at the old one. The caller must have a null self->extra
// or have saved the old pointer, or that block is lost. attrib may be null; otherwise a reference
// is added and the caller keeps its own.
int create_extra(ElementObject *self, TalObject *attrib) {
    auto *extra = (ElementExtra *)TalMem_Malloc(sizeof(ElementExtra));
    if (extra == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    extra->attrib = Tal_XNewRef(attrib);
    extra->length = 0;
    extra->allocated = kInlineChildren;
    extra->children = extra->inline_children;
    self->extra = extra;
    return 0;
}

// Works on a block that is no longer attached to an element, and accepts null. Releasing a child
// may run arbitrary code, which can then no longer reach this half-released array through its
// owner.
void release_extra(ElementExtra *extra) {
    if (extra == nullptr) return;
    Tal_XDECREF(extra->attrib);
    for (Tal_ssize_t i = 0; i < extra->length; i++) Tal_DECREF(extra->children[i]);
    if (extra->children != extra->inline_children) TalMem_Free(extra->children);
    TalMem_Free(extra);
}

void clear_extra(ElementObject *self) {
    ElementExtra *extra = self->extra;
    // Detached before it is released: code run by a dying child sees an element without children
    // rather than an array of freed pointers.
    self->extra = nullptr;
    release_extra(extra);
}

// Makes room for extra_count more children without changing length. On success self->extra is not
// null, even for a count of 0, and callers rely on that. The array may have moved, so pointers
// into it from before the call are stale.
int reserve_children(ElementObject *self, Tal_ssize_t extra_count) {
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return -1;
    ElementExtra *extra = self->extra;
    Tal_ssize_t needed = extra->length + extra_count;
    if (needed <= extra->allocated) return 0;
    // Grows by about an eighth plus a small constant so that repeated appends do not reallocate
    // each time. The fifth child gives 5 + 0 + 3 = 8 slots, the ninth 9 + 1 + 6 = 16, the
    // seventeenth 17 + 2 + 6 = 25.
    Tal_ssize_t size = needed + (needed >> 3) + (needed < 9 ? 3 : 6);
    if (size == 0) size = 1;
    // Bounds the size before it is multiplied by the pointer size below, which could otherwise
    // wrap round and allocate too little.
    if ((size_t)size > (size_t)TAL_SSIZE_T_MAX / sizeof(TalObject *)) {
        TalErr_NoMemory();
        return -1;
    }
    TalObject **children;
    if (extra->children != extra->inline_children) {
        // The result goes into a local first: if the call fails, the old array is still valid and
        // still owned by the element.
        children = (TalObject **)TalMem_Realloc(extra->children, (size_t)size * sizeof(TalObject *));
        if (children == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
    } else {
        children = (TalObject **)TalMem_Malloc((size_t)size * sizeof(TalObject *));
        if (children == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        // Leaving the inline array: the pointers move to the heap with their references, so no
        // counts change. The inline slots keep stale copies that nobody reads, because children no
        // longer points there.
        memcpy(children, extra->children, (size_t)extra->length * sizeof(TalObject *));
    }
    extra->children = children;
    extra->allocated = size;
    return 0;
}

// Does not check the type of child; callers do. Room is made before the reference is taken, so a
// failure leaves both the element and the count of child as they were.
int add_child(ElementObject *self, TalObject *child) {
    if (reserve_children(self, 1) < 0) return -1;
    self->extra->children[self->extra->length++] = Tal_NewRef(child);
    return 0;
}

/* An element of `type` without running its new or init slots; attrib is
   kept as it is (no copy) unless it is an empty plain dictionary. */
TalObject *new_element(TalTypeObject *type, TalObject *tag, TalObject *attrib) {
    // The memory comes uninitialised, so every field has to be set before the object is tracked;
    // otherwise a collection could follow garbage pointers.
    ElementObject *self = TalObject_GC_New(ElementObject, type);
    if (self == nullptr) return nullptr;
    self->tag = Tal_NewRef(tag);
    self->text = Tal_NewRef(Tal_None);
    self->tail = Tal_NewRef(Tal_None);
    self->extra = nullptr;
    self->weakreflist = nullptr;
    TalObject_GC_Track(self);
    // An empty plain dictionary is dropped so that the leaf needs no extra block. The element then
    // does not share that dictionary with the caller; get_attrib makes a new one when it is asked
    // for.
    if (attrib != nullptr && !(TalDict_CheckExact(attrib) && TalDict_GET_SIZE(attrib) == 0)) {
        if (create_extra(self, attrib) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
    }
    return (TalObject *)self;
}

// Returns a borrowed reference to the value of a text or tail field, or null with an exception
// set. A flagged list is joined once and the result replaces it: a flagged ["ab", "cd"] becomes
// the unflagged string "abcd", and later reads return it directly.
TalObject *resolve_joined(TalObject **field) {
    TalObject *value = *field;
    if (join_flag(value)) {
        TalObject *list = join_obj(value);
        if (TalList_CheckExact(list)) {
            TalObject *empty = TalUnicode_New(0, 0);
            if (empty == nullptr) return nullptr;
            TalObject *joined = TalUnicode_Join(empty, list);
            Tal_DECREF(empty);
            // A failed join, for example over a piece that is not a string, leaves the flagged
            // list in place, so nothing is lost and the next read tries again.
            if (joined == nullptr) return nullptr;
            *field = joined;
            // The field already points at the joined string, so dropping the list cannot leave a
            // dangling pointer behind.
            Tal_DECREF(list);
            return joined;
        }
        return list;
    }
    return value;
}

// Called when no positional dictionary was given. A keyword named attrib is taken out of kwds and
// copied as the base, then the other keywords go on top: attrib={"x": "1"}, y="2" gives {"x": "1",
// "y": "2"}. Note that kwds itself is changed.
TalObject *attrib_from_keywords(TalObject *kwds) {
    TalObject *attrib;
    if (TalDict_PopString(kwds, "attrib", &attrib) < 0) return nullptr;
    if (attrib != nullptr) {
        if (!TalDict_Check(attrib)) {
            TalErr_Format(TalExc_TypeError, "attrib must be dict, not %.100s", Tal_TYPE(attrib)->tp_name);
            Tal_DECREF(attrib);
            return nullptr;
        }
        TalObject *copy = TalDict_Copy(attrib);
        Tal_DECREF(attrib);
        attrib = copy;
    } else {
        attrib = TalDict_New();
    }
    // Keywords are applied last, so they win over equal keys of the base. On failure attrib
    // becomes null, which tells the caller that an exception is set.
    if (attrib != nullptr && TalDict_Update(attrib, kwds) < 0) Tal_CLEAR(attrib);
    return attrib;
}

/* The attribute dictionary from an optional positional one and keywords;
   sets *out to a new reference or null (none). */
int build_attrib(TalObject *attrib, TalObject *kwds, TalObject **out) {
    *out = nullptr;
    if (attrib != nullptr) {
        // Copied so that adding the keywords, or later changes to the element, do not show up in
        // the caller's dictionary. In this branch a keyword named attrib is not special: it
        // becomes an attribute with that name.
        TalObject *copy = TalDict_Copy(attrib);
        if (copy == nullptr) return -1;
        if (kwds != nullptr && TalDict_Update(copy, kwds) < 0) {
            Tal_DECREF(copy);
            return -1;
        }
        *out = copy;
    } else if (kwds != nullptr && TalDict_GET_SIZE(kwds) > 0) {
        *out = attrib_from_keywords(kwds);
        if (*out == nullptr) return -1;
    }
    return 0;
}

// Ignores its arguments and leaves a complete element with None in tag, text and tail, so that an
// instance whose init has not run can still be used and collected.
TalObject *element_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto *self = (ElementObject *)TalType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    self->tag = Tal_NewRef(Tal_None);
    self->text = Tal_NewRef(Tal_None);
    self->tail = Tal_NewRef(Tal_None);
    self->extra = nullptr;
    self->weakreflist = nullptr;
    return (TalObject *)self;
}

int element_init(TalObject *op, TalObject *args, TalObject *kwds) {
    ElementObject *self = as_element(op);
    TalObject *tag;
    TalObject *attrib = nullptr;
    if (!TalArg_ParseTuple(args, "O|O!:Element", &tag, &TalDict_Type, &attrib)) return -1;
    TalObject *built;
    // Built before the element is touched: a bad attribute argument leaves the element as it was.
    if (build_attrib(attrib, kwds, &built) < 0) return -1;
    if (built != nullptr && !(TalDict_CheckExact(built) && TalDict_GET_SIZE(built) == 0)) {
        /* A second init starts over: the previous children and
           attributes are released. */
        ElementExtra *old = self->extra;
        self->extra = nullptr;
        if (create_extra(self, built) < 0) {
            // On failure the saved block goes back, so the element keeps its former children and
            // attributes.
            self->extra = old;
            Tal_DECREF(built);
            return -1;
        }
        release_extra(old);
    }
    // create_extra took a reference of its own, so this one is dropped in either case.
    Tal_XDECREF(built);
    // The new tag is stored before the old one is released, because the release can run code that
    // looks at this element.
    TalObject *old_tag = self->tag;
    self->tag = Tal_NewRef(tag);
    Tal_XDECREF(old_tag);
    set_joined(&self->text, Tal_NewRef(Tal_None));
    set_joined(&self->tail, Tal_NewRef(Tal_None));
    return 0;
}

// Serves both the collector and element_dealloc. Afterwards tag, text, tail and extra are null,
// and the element may still be reachable for a moment; that is why element_repr tests the tag for
// null.
int element_gc_clear(TalObject *op) {
    ElementObject *self = as_element(op);
    Tal_CLEAR(self->tag);
    set_joined(&self->text, nullptr);
    set_joined(&self->tail, nullptr);
    clear_extra(self);
    return 0;
}

// The flag has to be stripped from text and tail here, since the collector would otherwise receive
// an odd address that is no object.
int element_traverse(TalObject *op, visitproc visit, void *arg) {
    ElementObject *self = as_element(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->tag);
    Tal_VISIT(join_obj(self->text));
    Tal_VISIT(join_obj(self->tail));
    if (self->extra != nullptr) {
        Tal_VISIT(self->extra->attrib);
        // The extra block is tested again for each child because the visitor is foreign code.
        for (Tal_ssize_t i = 0; self->extra != nullptr && i < self->extra->length; i++)
            Tal_VISIT(self->extra->children[i]);
    }
    return 0;
}

/* A long chain of nested elements is released through the trashcan, so
   that releasing a document nested many thousands deep does not exhaust
   the native stack. */
void element_dealloc(TalObject *op) {
    // Saved first because the object's memory is gone after tp_free, while the reference the
    // instance holds on its type still has to be dropped last.
    TalTypeObject *type = Tal_TYPE(op);
    // Untracked before any field changes, so that a collection started during the teardown does
    // not visit a half-cleared element.
    TalObject_GC_UnTrack(op);
    Tal_TRASHCAN_BEGIN(op, element_dealloc)
    if (as_element(op)->weakreflist != nullptr) TalObject_ClearWeakRefs(op);
    element_gc_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
    Tal_TRASHCAN_END
}

/* ---- attributes */

int refuse_delete(TalObject *value) {
    // The runtime calls a setter with a null value for a del statement. Refusing it here keeps
    // tag, text, tail and attrib from becoming null while the element is in use.
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "can't delete element attribute");
        return -1;
    }
    return 0;
}

TalObject *element_tag_get(TalObject *op, void *) { return Tal_NewRef(as_element(op)->tag); }

int element_tag_set(TalObject *op, TalObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    TalObject *old = as_element(op)->tag;
    as_element(op)->tag = Tal_NewRef(value);
    Tal_XDECREF(old);
    return 0;
}

TalObject *element_text_get(TalObject *op, void *) {
    // Joins pending pieces on the first read and stores the result, so getting the text can change
    // the field's representation but not its value. A null from the join passes through as the
    // error result.
    TalObject *res = resolve_joined(&as_element(op)->text);
    return Tal_XNewRef(res);
}

int element_text_set(TalObject *op, TalObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    // The value is stored unflagged whatever its type, so a list assigned by a user stays a list
    // and is not joined when read back.
    set_joined(&as_element(op)->text, Tal_NewRef(value));
    return 0;
}

TalObject *element_tail_get(TalObject *op, void *) {
    TalObject *res = resolve_joined(&as_element(op)->tail);
    return Tal_XNewRef(res);
}

int element_tail_set(TalObject *op, TalObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    set_joined(&as_element(op)->tail, Tal_NewRef(value));
    return 0;
}

TalObject *get_attrib(ElementObject *self) {
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return nullptr;
    if (self->extra->attrib == nullptr) {
        self->extra->attrib = TalDict_New();
        if (self->extra->attrib == nullptr) return nullptr;
    }
    return self->extra->attrib;
}

TalObject *element_attrib_get(TalObject *op, void *) { return Tal_XNewRef(get_attrib(as_element(op))); }

/* Only dictionaries are stored: get, keys, items and set hand the
   attribute object to dictionary calls. __setstate__ goes through here. */
int store_attrib(ElementObject *self, TalObject *value) {
    if (!TalDict_Check(value)) {
        TalErr_Format(TalExc_TypeError, "attrib must be dict, not %.200s", Tal_TYPE(value)->tp_name);
        return -1;
    }
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return -1;
    // The new dictionary replaces the old one before the release, as with the other fields. The
    // value is kept without copying, so the element and the caller share it.
    TalObject *old = self->extra->attrib;
    self->extra->attrib = Tal_NewRef(value);
    Tal_XDECREF(old);
    return 0;
}

int element_attrib_set(TalObject *op, TalObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    return store_attrib(as_element(op), value);
}

TalGetSetDef element_getset[] = {
    {"tag", element_tag_get, element_tag_set, "A string identifying what kind of data this element represents",
     nullptr},
    {"text", element_text_get, element_text_set, "A string of text directly after the start tag, or None",
     nullptr},
    {"tail", element_tail_get, element_tail_set, "A string of text directly after the end tag, or None", nullptr},
    {"attrib", element_attrib_get, element_attrib_set, "A dictionary containing the element's attributes",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the runtime where the weak reference list lies inside the object; without it, elements
// could not be weakly referenced.
TalMemberDef element_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(ElementObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/* ---- list behaviour */

Tal_ssize_t element_length(TalObject *op) {
    ElementObject *self = as_element(op);
    return self->extra == nullptr ? 0 : self->extra->length;
}

int element_bool(TalObject *op) {
    // The test itself is deprecated. If warnings are turned into errors this call returns a
    // negative value, and the truth test then raises instead of giving an answer.
    if (TalErr_WarnEx(TalExc_DeprecationWarning,
                      "Testing an element's truth value will always return True in future versions.  "
                      "Use specific 'len(elem)' or 'elem is not None' test instead.",
                      1) < 0)
        return -1;
    // Looks only at the number of children: an element with text and attributes but no children is
    // false.
    return element_length(op) != 0;
}

// Takes an index whose sign has already been dealt with, so a negative one here is out of range.
// The type has no iterator slot, so a loop over an element calls this with 0, 1, 2 and so on until
// the IndexError ends it.
TalObject *element_getitem(TalObject *op, Tal_ssize_t index) {
    ElementObject *self = as_element(op);
    if (self->extra == nullptr || index < 0 || index >= self->extra->length) {
        TalErr_SetString(TalExc_IndexError, "child index out of range");
        return nullptr;
    }
    return Tal_NewRef(self->extra->children[index]);
}

// Replaces the child at index, or removes it when item is null. The index must already be adjusted
// for negative values.
int set_child_at(ElementObject *self, Tal_ssize_t index, TalObject *item) {
    if (self->extra == nullptr || index < 0 || index >= self->extra->length) {
        TalErr_SetString(TalExc_IndexError, "child assignment index out of range");
        return -1;
    }
    ElementExtra *extra = self->extra;
    TalObject *old = extra->children[index];
    if (item != nullptr) {
        XmlnodesState *st = state_of_type(Tal_TYPE(self));
        if (st == nullptr) return -1;
        // Checked before the array changes, so a wrong type leaves the old child in place.
        if (!element_check(st, item)) {
            raise_not_element(item);
            return -1;
        }
        extra->children[index] = Tal_NewRef(item);
    } else {
        // Closes the gap: with 4 children and index 1, the 4 - 1 - 1 = 2 pointers behind it move
        // down by one. Their references move along, so no counts change.
        memmove(&extra->children[index], &extra->children[index + 1],
                (size_t)(extra->length - index - 1) * sizeof(TalObject *));
        extra->length--;
    }
    // Released last, when array and length agree again, because this may run code that uses the
    // element.
    Tal_DECREF(old);
    return 0;
}

int element_setitem(TalObject *op, Tal_ssize_t index, TalObject *item) {
    return set_child_at(as_element(op), index, item);
}

int index_from_key(ElementObject *self, TalObject *key, Tal_ssize_t *index) {
    Tal_ssize_t i = TalNumber_AsSsize_t(key, TalExc_IndexError);
    // -1 is also a legal index, so only the pending exception tells a failed conversion apart from
    // it.
    if (i == -1 && TalErr_Occurred()) return -1;
    // The length is added once: with 3 children, -1 becomes 2, while -5 becomes -2 and is rejected
    // as out of range later.
    if (i < 0 && self->extra != nullptr) i += self->extra->length;
    *index = i;
    return 0;
}

// An integer gives the child itself, a slice gives a plain list with new references to the
// children. That list is a snapshot; changing it does not change the element.
TalObject *element_subscr(TalObject *op, TalObject *key) {
    ElementObject *self = as_element(op);
    if (TalIndex_Check(key)) {
        Tal_ssize_t i;
        if (index_from_key(self, key, &i) < 0) return nullptr;
        return element_getitem(op, i);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "element indices must be integers");
        return nullptr;
    }
    // A leaf answers with an empty list before the slice is looked at, so its bounds are not
    // evaluated in this case.
    if (self->extra == nullptr) return TalList_New(0);
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clips start and stop to the current length and returns how many positions the slice selects,
    // which is what makes the unchecked reads below stay inside the array.
    Tal_ssize_t count = TalSlice_AdjustIndices(self->extra->length, &start, &stop, step);
    TalObject *list = TalList_New(count);
    if (list == nullptr) return nullptr;
    for (Tal_ssize_t i = 0, cur = start; i < count; i++, cur += step)
        TalList_SET_ITEM(list, i, Tal_NewRef(self->extra->children[cur]));
    return list;
}

// Removes the selected children in one pass and closes the gaps while it goes. The removed
// references are parked in a list, so that nothing is released until the array is consistent
// again.
int delete_slice(ElementObject *self, TalObject *key) {
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return -1;
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Tal_ssize_t count = TalSlice_AdjustIndices(self->extra->length, &start, &stop, step);
    if (count <= 0) return 0;
    // A backward slice is turned into the same positions in ascending order. With 6 children and
    // [5:0:-2] the positions are 5, 3, 1 and count is 3: stop becomes 6, start 6 - 4 - 1 = 1 and
    // step 2, which gives 1, 3, 5.
    if (step < 0) {
        stop = start + 1;
        start = stop + step * (count - 1) - 1;
        step = -step;
    }
    TalObject *removed = TalList_New(count);
    if (removed == nullptr) return -1;
    ElementExtra *extra = self->extra;
    for (Tal_ssize_t cur = start, i = 0; cur < stop; cur += step, i++) {
        // Between two removed children lie step - 1 that stay; each such run moves down by the
        // number removed before it plus one. For positions 1, 3, 5 of 6, child 2 goes to slot 1,
        // child 4 to slot 2, and after 5 nothing is left to move.
        Tal_ssize_t num_moved = step - 1;
        // The last run may be cut short by the end of the array; without this limit the move would
        // read past length.
        if (cur + step >= extra->length) num_moved = extra->length - cur - 1;
        // The reference passes from the array to the list, so no counts change here.
        TalList_SET_ITEM(removed, i, extra->children[cur]);
        memmove(extra->children + cur - i, extra->children + cur + 1, (size_t)num_moved * sizeof(TalObject *));
    }
    // The first position after the last full run. For [1:3] of 6 children it is 1 + 2 = 3, and the
    // 3 children from there move down by 2; the loop above has moved nothing in that case because
    // step is 1.
    Tal_ssize_t cur = start + count * step;
    if (cur < extra->length)
        memmove(extra->children + cur - count, extra->children + cur,
                (size_t)(extra->length - cur) * sizeof(TalObject *));
    extra->length -= count;
    // Dropping the list releases the removed children, by now with the length already corrected.
    Tal_DECREF(removed);
    return 0;
}

int assign_slice(ElementObject *self, TalObject *key, TalObject *value) {
    XmlnodesState *st = state_of_type(Tal_TYPE(self));
    if (st == nullptr) return -1;
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return -1;
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Tal_ssize_t count = TalSlice_AdjustIndices(self->extra->length, &start, &stop, step);
    // Turns any iterable into a list or tuple. It may run the caller's generator, and that code
    // can change this very element.
    TalObject *seq = TalSequence_Fast(value, "assignment expects an iterable");
    if (seq == nullptr) return -1;
    /* Making the sequence may have run Talvo code that changed the
       children: adjust again. */
    count = TalSlice_AdjustIndices(self->extra == nullptr ? 0 : self->extra->length, &start, &stop, step);
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) {
        Tal_DECREF(seq);
        return -1;
    }
    Tal_ssize_t newlen = TalSequence_Fast_GET_SIZE(seq);
    // Only a slice with step 1 can change its size. For [::2] over 4 children there are 2 slots,
    // so exactly 2 new elements are required.
    if (step != 1 && newlen != count) {
        Tal_DECREF(seq);
        TalErr_Format(TalExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd",
                      newlen, count);
        return -1;
    }
    // Room is made before anything moves, so a failed allocation leaves the children as they were.
    if (newlen > count && reserve_children(self, newlen - count) < 0) {
        Tal_DECREF(seq);
        return -1;
    }
    TalObject **items = TalSequence_Fast_ITEMS(seq);
    // The whole sequence is checked before the first child moves: one wrong item refuses the
    // assignment and leaves the old children untouched.
    for (Tal_ssize_t i = 0; i < newlen; i++) {
        if (!element_check(st, items[i])) {
            raise_not_element(items[i]);
            Tal_DECREF(seq);
            return -1;
        }
    }
    ElementExtra *extra = self->extra;
    TalObject *recycle = nullptr;
    if (count > 0) {
        // Takes over the references of the children being replaced, so that they are released only
        // after the element is complete again.
        recycle = TalList_New(count);
        if (recycle == nullptr) {
            Tal_DECREF(seq);
            return -1;
        }
        for (Tal_ssize_t cur = start, i = 0; i < count; cur += step, i++)
            TalList_SET_ITEM(recycle, i, extra->children[cur]);
    }
    if (newlen < count) {
        // Shrinking: the tail moves down, front to back. Assigning [X] to [1:4] of A B C D E has
        // count 3 and newlen 1, so E goes from slot 4 to 4 + 1 - 3 = 2 and the result is A X E.
        for (Tal_ssize_t i = stop; i < extra->length; i++)
            extra->children[i + newlen - count] = extra->children[i];
    } else if (newlen > count) {
        // Growing: the tail moves up from the back, so that no pointer is overwritten before it
        // has been moved. Assigning [X, Y] to [1:2] of A B C puts C from slot 2 into slot 3,
        // giving A X Y C.
        for (Tal_ssize_t i = extra->length - 1; i >= stop; i--)
            extra->children[i + newlen - count] = extra->children[i];
    }
    for (Tal_ssize_t cur = start, i = 0; i < newlen; cur += step, i++) extra->children[cur] = Tal_NewRef(items[i]);
    extra->length += newlen - count;
    Tal_DECREF(seq);
    // The old children may die here and run code, which is why this comes after the length has
    // been updated.
    Tal_XDECREF(recycle);
    return 0;
}

// Behind both elem[key] = value and del elem[key]; a null value means deletion in the integer and
// in the slice branch.
int element_ass_subscr(TalObject *op, TalObject *key, TalObject *value) {
    ElementObject *self = as_element(op);
    if (TalIndex_Check(key)) {
        Tal_ssize_t i;
        if (index_from_key(self, key, &i) < 0) return -1;
        return set_child_at(self, i, value);
    }
    if (!TalSlice_Check(key)) {
        TalErr_SetString(TalExc_TypeError, "element indices must be integers");
        return -1;
    }
    return value == nullptr ? delete_slice(self, key) : assign_slice(self, key, value);
}

TalObject *element_repr(TalObject *op) {
    ElementObject *self = as_element(op);
    // Reached when the tag has been cleared by the collector; the normal format would dereference
    // it.
    if (self->tag == nullptr) return TalUnicode_FromFormat("<Element at %p>", op);
    // The tag can be any object, and its repr may lead back to this element. A positive status
    // means that this repr is already running, and it becomes a RuntimeError instead of endless
    // recursion; a negative one already carries an exception.
    int status = Tal_ReprEnter(op);
    if (status != 0) {
        if (status > 0)
            TalErr_Format(TalExc_RuntimeError, "reentrant call inside %s.__repr__", Tal_TYPE(op)->tp_name);
        return nullptr;
    }
    TalObject *res = TalUnicode_FromFormat("<Element %R at %p>", self->tag, op);
    Tal_ReprLeave(op);
    return res;
}

/* ------------------------------------------------------ element iterator */

struct ParentEntry {
    // An owned reference, so the element stays alive even if it is taken out of the tree during
    // the iteration.
    ElementObject *parent;
    // Position of the child to visit next, not of the one visited last.
    Tal_ssize_t child_index;
};

// A walk in document order shared by iter and itertext. The stack holds the path from the root
// down to the current element. Children are read from the live tree at each step, so changes made
// during the walk can be seen.
struct ElementIterObject {
    TalObject_HEAD
    ParentEntry *parent_stack;
    Tal_ssize_t parent_stack_used;
    Tal_ssize_t parent_stack_size;
    // Holds the starting element until the first step moves it onto the stack, and is null
    // afterwards. An empty stack together with null here means that the walk is finished.
    ElementObject *root_element;
    // None accepts any tag; otherwise it is compared with == against each element's tag. Not used
    // when gettext is set.
    TalObject *sought_tag;
    // Nonzero makes the iterator yield text and tail strings instead of elements.
    int gettext;
};

void elementiter_dealloc(TalObject *op) {
    auto *it = (ElementIterObject *)op;
    TalTypeObject *type = Tal_TYPE(op);
    Tal_ssize_t used = it->parent_stack_used;
    // The count is taken into a local and zeroed first, so that code run by the releases below
    // does not find entries that are being dropped.
    it->parent_stack_used = 0;
    TalObject_GC_UnTrack(op);
    while (used--) Tal_XDECREF(it->parent_stack[used].parent);
    TalMem_Free(it->parent_stack);
    Tal_XDECREF(it->sought_tag);
    Tal_XDECREF(it->root_element);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

int elementiter_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *it = (ElementIterObject *)op;
    // Only the used part of the stack is visited; slots beyond it are uninitialised.
    for (Tal_ssize_t i = it->parent_stack_used; i-- > 0;) Tal_VISIT(it->parent_stack[i].parent);
    Tal_VISIT(it->root_element);
    Tal_VISIT(it->sought_tag);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

int push_parent(ElementIterObject *it, ElementObject *parent) {
    if (it->parent_stack_used >= it->parent_stack_size) {
        // The stack starts at 8 entries and doubles, so it is reallocated at depth 9, 17, 33 and
        // so on.
        Tal_ssize_t new_size = it->parent_stack_size * 2;
        if ((size_t)new_size > (size_t)TAL_SSIZE_T_MAX / sizeof(ParentEntry)) {
            TalErr_NoMemory();
            return -1;
        }
        auto *stack = (ParentEntry *)TalMem_Realloc(it->parent_stack, (size_t)new_size * sizeof(ParentEntry));
        if (stack == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        it->parent_stack = stack;
        it->parent_stack_size = new_size;
    }
    // Takes a reference of its own for the stack; the caller keeps the one it had, which
    // elementiter_next uses for its return value.
    it->parent_stack[it->parent_stack_used++] = {(ElementObject *)Tal_NewRef((TalObject *)parent), 0};
    return 0;
}

// Each round either moves down to the next child or leaves an element whose children are done, and
// goes on until there is something to yield. For <a>x<b>y</b>z</a>, itertext gives x on entering
// a, y on entering b, and z, the tail of b, on leaving it.
TalObject *elementiter_next(TalObject *op) {
    auto *it = (ElementIterObject *)op;
    for (;;) {
        ElementObject *elem;
        TalObject *text = nullptr;
        bool have_text = false;
        if (it->parent_stack_used == 0) {
            if (it->root_element == nullptr) {
                TalErr_SetNone(TalExc_StopIteration);
                return nullptr;
            }
            // First step: the reference held by root_element passes to elem, so no count changes.
            elem = it->root_element;
            it->root_element = nullptr;
        } else {
            ParentEntry *item = &it->parent_stack[it->parent_stack_used - 1];
            ElementObject *parent = item->parent;
            ElementExtra *extra = parent->extra;
            // The length is read afresh each time, so an element that lost children meanwhile
            // simply ends early here.
            if (extra == nullptr || item->child_index >= extra->length) {
                // With one entry left, the element being finished is the starting one. Its tail
                // lies outside the subtree and is left out; for each deeper element the tail
                // belongs to the text.
                bool tail_wanted = it->gettext && it->parent_stack_used > 1;
                // The entry is popped before anything can run code. Its reference is now owned by
                // this call and goes either to elem or to the release below.
                it->parent_stack_used--;
                if (tail_wanted) {
                    elem = parent;
                    text = resolve_joined(&elem->tail);
                    have_text = true;
                } else {
                    Tal_DECREF(parent);
                    continue;
                }
            } else {
                elem = (ElementObject *)Tal_NewRef(extra->children[item->child_index]);
                item->child_index++;
            }
        }
        if (!have_text) {
            // Pushed before it is yielded, so the next call starts with its first child: a parent
            // comes before its children.
            if (push_parent(it, elem) < 0) {
                Tal_DECREF(elem);
                return nullptr;
            }
            if (!it->gettext) {
                if (it->sought_tag == Tal_None) return (TalObject *)elem;
                int rc = TalObject_RichCompareBool(elem->tag, it->sought_tag, Tal_EQ);
                if (rc > 0) return (TalObject *)elem;
                Tal_DECREF(elem);
                if (rc < 0) return nullptr;
                continue;
            }
            // Borrowed from the element, which may be its only owner.
            text = resolve_joined(&elem->text);
        }
        if (text == nullptr) {
            Tal_DECREF(elem);
            return nullptr;
        }
        if (text == Tal_None) {
            Tal_DECREF(elem);
            continue;
        }
        // Taken before elem is dropped, because elem may be the last thing keeping the text alive.
        Tal_INCREF(text);
        Tal_DECREF(elem);
        // Empty strings are passed over, so the caller gets only pieces with content. A negative
        // result means that the truth test itself raised.
        int rc = TalObject_IsTrue(text);
        if (rc > 0) return text;
        Tal_DECREF(text);
        if (rc < 0) return nullptr;
    }
}

TalType_Slot elementiter_slots[] = {
    {Tal_tp_dealloc, (void *)elementiter_dealloc},
    {Tal_tp_traverse, (void *)elementiter_traverse},
    {Tal_tp_iter, (void *)TalObject_SelfIter},
    {Tal_tp_iternext, (void *)elementiter_next},
    {0, nullptr},
};

// Scripts cannot create this type directly; create_elementiter is what sets up the stack that
// elementiter_next expects.
TalType_Spec elementiter_spec = {
    "_xmlnodes._element_iterator",
    sizeof(ElementIterObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    elementiter_slots,
};

TalObject *create_elementiter(XmlnodesState *st, ElementObject *self, TalObject *tag, int gettext) {
    ElementIterObject *it = TalObject_GC_New(ElementIterObject, st->element_iterator_type);
    if (it == nullptr) return nullptr;
    it->sought_tag = Tal_NewRef(tag);
    it->gettext = gettext;
    it->root_element = (ElementObject *)Tal_NewRef((TalObject *)self);
    // Set together with the stack size before the allocation, so that the dealloc run by the
    // failure branch finds zero entries to release.
    it->parent_stack_used = 0;
    it->parent_stack_size = 8;
    it->parent_stack = (ParentEntry *)TalMem_Malloc(8 * sizeof(ParentEntry));
    if (it->parent_stack == nullptr) {
        Tal_DECREF(it);
        TalErr_NoMemory();
        return nullptr;
    }
    // Tracked last, once every field has a valid value for the collector to visit.
    TalObject_GC_Track(it);
    return (TalObject *)it;
}

/* ---------------------------------------------------------- deep copy */

TalObject *deepcopy_element(XmlnodesState *st, ElementObject *self, TalObject *memo);

TalObject *deepcopy_value(XmlnodesState *st, TalObject *object, TalObject *memo) {
    // Exact strings and None cannot change, so sharing them is as good as a copy.
    if (object == Tal_None || TalUnicode_CheckExact(object)) return Tal_NewRef(object);
    // With a single reference nothing else can point at this object, so it cannot turn up twice in
    // the copied structure and looking it up in the memo is unnecessary.
    if (Tal_REFCNT(object) == 1) {
        if (TalDict_CheckExact(object)) {
            TalObject *key, *value;
            Tal_ssize_t pos = 0;
            bool simple = true;
            while (TalDict_Next(object, &pos, &key, &value)) {
                // A flat copy is enough only if all keys and values are plain strings. One other
                // value, such as a list, would otherwise be shared between original and copy.
                if (!TalUnicode_CheckExact(key) || !TalUnicode_CheckExact(value)) {
                    simple = false;
                    break;
                }
            }
            if (simple) return TalDict_Copy(object);
        } else if (Tal_IS_TYPE(object, st->element_type)) {
            // The copy below can run Talvo code that removes this child from its parent; the extra
            // reference keeps it alive until the copy is done.
            Tal_INCREF(object);
            TalObject *res = deepcopy_element(st, as_element(object), memo);
            Tal_DECREF(object);
            return res;
        }
    }
    if (st->deepcopy == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "deepcopy helper not found");
        return nullptr;
    }
    Tal_INCREF(object);
    TalObject *res = TalObject_CallFunctionObjArgs(st->deepcopy, object, memo, nullptr);
    Tal_DECREF(object);
    return res;
}

/* Recurses once per level of the tree: bounded by the runtime's
   recursion limit, past which RecursionError is raised. */
TalObject *deepcopy_element(XmlnodesState *st, ElementObject *self, TalObject *memo) {
    // Every later exit has to pass the done label, which leaves the recursion count balanced.
    if (Tal_EnterRecursiveCall(" while deep-copying an element") != 0) return nullptr;
    TalObject *result = nullptr;
    ElementObject *copy = nullptr;
    TalObject *tag = deepcopy_value(st, self->tag, memo);
    if (tag == nullptr) goto done;
    {
        TalObject *attrib = nullptr;
        if (self->extra != nullptr && self->extra->attrib != nullptr) {
            attrib = deepcopy_value(st, self->extra->attrib, memo);
            if (attrib == nullptr) {
                Tal_DECREF(tag);
                goto done;
            }
        }
        // The copy is always of the base element type, and its init does not run; subclasses with
        // extra state are not reproduced here.
        copy = (ElementObject *)new_element(st->element_type, tag, attrib);
        Tal_DECREF(tag);
        Tal_XDECREF(attrib);
        if (copy == nullptr) goto done;
    }
    {
        // The flag travels with the value. A pending list is copied as a list, and without its
        // flag the text getter would hand out that list instead of the joined string.
        bool text_flag = join_flag(self->text), tail_flag = join_flag(self->tail);
        TalObject *text = deepcopy_value(st, join_obj(self->text), memo);
        if (text == nullptr) goto fail;
        set_joined(&copy->text, join_set(text, text_flag));
        TalObject *tail = deepcopy_value(st, join_obj(self->tail), memo);
        if (tail == nullptr) goto fail;
        set_joined(&copy->tail, join_set(tail, tail_flag));
    }
    if (self->extra != nullptr) {
        Tal_ssize_t expected = self->extra->length;
        // Gives the copy an extra block and room for all children at once, which the direct stores
        // below depend on.
        if (reserve_children(copy, expected) < 0) goto fail;
        Tal_ssize_t i;
        // The bound is read again in each round, because copying a child may run code that adds or
        // removes children of the original.
        for (i = 0; self->extra != nullptr && i < self->extra->length; i++) {
            TalObject *child = deepcopy_value(st, self->extra->children[i], memo);
            // A custom __deepcopy__ may return anything; only elements may enter the child array.
            if (child == nullptr || !element_check(st, child)) {
                if (child != nullptr) {
                    raise_not_element(child);
                    Tal_DECREF(child);
                }
                copy->extra->length = i;
                goto fail;
            }
            if (self->extra != nullptr && expected != self->extra->length) {
                // The original changed size during the copy. The copy's length is set to the i
                // children stored so far, so that asking for expected - i more makes room for
                // exactly the new total.
                expected = self->extra->length;
                copy->extra->length = i;
                if (reserve_children(copy, expected - i) < 0) {
                    Tal_DECREF(child);
                    goto fail;
                }
            }
            copy->extra->children[i] = child;
            // Length follows each stored child, so a failure in a later round releases the
            // children already copied and never reads an unfilled slot.
            copy->extra->length = i + 1;
        }
        copy->extra->length = i;
    }
    {
        // The copy module finds earlier copies by id(), which is the object's address; with this
        // entry a second reference to the same element yields the same copy.
        TalObject *id = TalLong_FromSsize_t((Tal_ssize_t)(uintptr_t)self);
        if (id == nullptr) goto fail;
        int rc = TalDict_SetItem(memo, id, (TalObject *)copy);
        Tal_DECREF(id);
        if (rc < 0) goto fail;
    }
    result = (TalObject *)copy;
    goto done;
fail:
    Tal_DECREF(copy);
done:
    Tal_LeaveRecursiveCall();
    return result;
}

/* ------------------------------------------------------- path queries */

template <typename Char> bool path_query_chars(const Char *p, Tal_ssize_t n) {
    // "{}tag" and "{*}tag" are namespace wildcards. The scan below would miss them, because it
    // ignores whatever stands inside braces.
    if (n >= 3 && p[0] == '{' && (p[1] == '}' || (p[1] == '*' && p[2] == '}'))) return true;
    // Off between braces, since a namespace URI may contain slashes and dots: "{urn:a/b}c" is a
    // plain tag, "a/b" and "*" are queries.
    bool check = true;
    for (Tal_ssize_t i = 0; i < n; i++) {
        Char c = p[i];
        if (c == '{')
            check = false;
        else if (c == '}')
            check = true;
        else if (check && (c == '/' || c == '*' || c == '[' || c == '@' || c == '.'))
            return true;
    }
    return false;
}

// Decides between the quick comparison with direct children and the full path engine. A string
// goes through the same test as path_query_chars, but character by character, since its storage
// width varies.
bool is_path_query(TalObject *tag) {
    if (TalUnicode_Check(tag)) {
        Tal_ssize_t n = TalUnicode_GET_LENGTH(tag);
        if (n >= 3 && TalUnicode_READ_CHAR(tag, 0) == '{' &&
            (TalUnicode_READ_CHAR(tag, 1) == '}' ||
             (TalUnicode_READ_CHAR(tag, 1) == '*' && TalUnicode_READ_CHAR(tag, 2) == '}')))
            return true;
        bool check = true;
        for (Tal_ssize_t i = 0; i < n; i++) {
            Tal_UCS4 c = TalUnicode_READ_CHAR(tag, i);
            if (c == '{')
                check = false;
            else if (c == '}')
                check = true;
            else if (check && (c == '/' || c == '*' || c == '[' || c == '@' || c == '.'))
                return true;
        }
        return false;
    }
    if (TalBytes_Check(tag)) return path_query_chars(TalBytes_AS_STRING(tag), TalBytes_GET_SIZE(tag));
    // Other types are left to the path module, which decides what to make of them.
    return true;
}

/* The first child (from *index on) whose tag equals path; 1 found, 0
   none, -1 error. The children are read again after each comparison. */
int scan_children(ElementObject *self, TalObject *path, Tal_ssize_t *index, TalObject **found) {
    // Both the child and its tag are held during the comparison, since a custom __eq__ may change
    // or drop them. Resuming at *index lets findall fetch one match after another.
    for (Tal_ssize_t i = *index; self->extra != nullptr && i < self->extra->length; i++) {
        TalObject *child = Tal_NewRef(self->extra->children[i]);
        TalObject *tag = Tal_NewRef(as_element(child)->tag);
        int rc = TalObject_RichCompareBool(tag, path, Tal_EQ);
        Tal_DECREF(tag);
        if (rc > 0) {
            *index = i + 1;
            *found = child;
            return 1;
        }
        Tal_DECREF(child);
        if (rc < 0) return -1;
    }
    return 0;
}

/* ------------------------------------------------------- tree builder */

TalObject *treebuilder_new(TalTypeObject *type, TalObject *, TalObject *) {
    // XMLParser's init calls this directly for its default target, without running TreeBuilder's
    // init. Each field therefore gets a working value here: no factories, no events, nothing
    // inserted.
    auto *t = (TreeBuilderObject *)TalType_GenericAlloc(type, 0);
    if (t == nullptr) return nullptr;
    t->root = nullptr;
    t->this_ = Tal_NewRef(Tal_None);
    t->last = Tal_NewRef(Tal_None);
    t->last_for_tail = nullptr;
    t->data = nullptr;
    t->element_factory = t->comment_factory = t->pi_factory = nullptr;
    t->events_append = nullptr;
    t->start_event = t->end_event = t->start_ns_event = t->end_ns_event = nullptr;
    t->comment_event = t->pi_event = nullptr;
    t->insert_comments = t->insert_pis = 0;
    t->index = 0;
    t->state = state_of_type(type);
    // The 20 slots start out null and are filled as elements open, so nesting down to that depth
    // needs no append.
    t->stack = TalList_New(20);
    if (t->stack == nullptr || t->state == nullptr) {
        Tal_DECREF(t);
        return nullptr;
    }
    return (TalObject *)t;
}

int treebuilder_gc_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *t = (TreeBuilderObject *)op;
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(t->pi_event);
    Tal_VISIT(t->comment_event);
    Tal_VISIT(t->end_ns_event);
    Tal_VISIT(t->start_ns_event);
    Tal_VISIT(t->end_event);
    Tal_VISIT(t->start_event);
    Tal_VISIT(t->events_append);
    Tal_VISIT(t->root);
    Tal_VISIT(t->this_);
    Tal_VISIT(t->last);
    Tal_VISIT(t->last_for_tail);
    Tal_VISIT(t->data);
    Tal_VISIT(t->stack);
    Tal_VISIT(t->pi_factory);
    Tal_VISIT(t->comment_factory);
    Tal_VISIT(t->element_factory);
    return 0;
}

// Used by the collector and by _setevents, where it makes each call replace the earlier selection
// of events instead of adding to it.
void clear_events(TreeBuilderObject *t) {
    Tal_CLEAR(t->pi_event);
    Tal_CLEAR(t->comment_event);
    Tal_CLEAR(t->end_ns_event);
    Tal_CLEAR(t->start_ns_event);
    Tal_CLEAR(t->end_event);
    Tal_CLEAR(t->start_event);
}

int treebuilder_gc_clear(TalObject *op) {
    auto *t = (TreeBuilderObject *)op;
    clear_events(t);
    Tal_CLEAR(t->events_append);
    Tal_CLEAR(t->root);
    Tal_CLEAR(t->this_);
    Tal_CLEAR(t->last);
    Tal_CLEAR(t->last_for_tail);
    Tal_CLEAR(t->data);
    Tal_CLEAR(t->stack);
    Tal_CLEAR(t->pi_factory);
    Tal_CLEAR(t->comment_factory);
    Tal_CLEAR(t->element_factory);
    return 0;
}

void treebuilder_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    // Same order as for elements: untrack, clear, free, then release the type.
    TalObject_GC_UnTrack(op);
    treebuilder_gc_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// Exact type only: a subclass may override start or data, and its methods have to be called
// instead of the native functions.
inline bool is_tree_builder(XmlnodesState *st, TalObject *o) { return Tal_IS_TYPE(o, st->tree_builder_type); }

int treebuilder_extend_element_text_or_tail(TalObject **field, TalObject **data) {
    // The field holds a flagged list, which the caller has checked; it is extended in place and
    // stays flagged, so the joining is still put off.
    TalObject *list = join_obj(*field);
    if (TalList_CheckExact(*data)) {
        // Both bounds lie past the end, so the pieces are added behind the existing ones.
        if (TalList_SetSlice(list, TAL_SSIZE_T_MAX, TAL_SSIZE_T_MAX, *data) < 0) return -1;
    } else {
        /* A single piece: appended as one item, which the join later
           turns into the same text as its characters one by one. */
        if (TalList_Append(list, *data) < 0) return -1;
    }
    // On success data is used up and the builder's field becomes null; after an error it stays
    // with the builder.
    Tal_CLEAR(*data);
    return 0;
}

// Attaches pending data to a node's text or tail. Plain elements are written directly and without
// joining; subclasses, foreign nodes and fields that already hold a finished value go through
// ordinary attributes. On success *data is null.
int treebuilder_set_element_text_or_tail(XmlnodesState *st, TalObject *element, TalObject **data, bool tail) {
    TalObject *name = tail ? st->tail_name : st->text_name;
    if (Tal_IS_TYPE(element, st->element_type)) {
        TalObject **field = tail ? &as_element(element)->tail : &as_element(element)->text;
        TalObject *dest = join_obj(*field);
        // The usual case: the pending object moves into the field as it is. A list gets the flag,
        // a single string does not, and the join is left to the first read.
        if (dest == Tal_None) {
            *field = join_set(*data, TalList_CheckExact(*data));
            *data = nullptr;
            // The field gave up its reference to None when it was overwritten.
            Tal_DECREF(dest);
            return 0;
        }
        // A field can be hit twice, for instance when an uninserted comment splits the text; the
        // new pieces then go behind the old ones.
        if (join_flag(*field) && TalList_CheckExact(dest))
            return treebuilder_extend_element_text_or_tail(field, data);
    }
    TalObject *joined;
    if (TalList_CheckExact(*data)) {
        TalObject *empty = TalUnicode_New(0, 0);
        if (empty == nullptr) return -1;
        joined = TalUnicode_Join(empty, *data);
        Tal_DECREF(empty);
    } else {
        joined = Tal_NewRef(*data);
    }
    if (joined == nullptr) return -1;
    TalObject *previous = TalObject_GetAttr(element, name);
    if (previous == nullptr) {
        Tal_DECREF(joined);
        return -1;
    }
    TalObject *value;
    // Text already there is kept and the new text added behind it: "ab" followed by "cd" becomes
    // "abcd".
    if (previous != Tal_None) {
        value = TalNumber_Add(previous, joined);
        Tal_DECREF(joined);
    } else {
        value = joined;
    }
    Tal_DECREF(previous);
    if (value == nullptr) return -1;
    int rc = TalObject_SetAttr(element, name, value);
    Tal_DECREF(value);
    if (rc < 0) return -1;
    // Given up only after the attribute was set, so a failing setter does not lose the text.
    Tal_CLEAR(*data);
    return 0;
}

int treebuilder_flush_data(TreeBuilderObject *self) {
    if (self->data == nullptr) return 0;
    // After a start event the text belongs inside last; after an end event it follows the closed
    // node. In <a>x<b>y</b>z</a>, x becomes the text of a, y the text of b and z the tail of b.
    bool tail = self->last_for_tail != nullptr;
    // Held because setting an attribute on a foreign node can run code that changes last or
    // last_for_tail.
    TalObject *node = Tal_NewRef(tail ? self->last_for_tail : self->last);
    int rc = treebuilder_set_element_text_or_tail(self->state, node, &self->data, tail);
    Tal_DECREF(node);
    return rc;
}

int add_subelement(XmlnodesState *st, TalObject *parent, TalObject *node) {
    // Plain elements take the child directly after a type check; any other parent has its append
    // method called and may accept whatever it likes.
    if (Tal_IS_TYPE(parent, st->element_type)) {
        if (!element_check(st, node)) {
            raise_not_element(node);
            return -1;
        }
        return add_child(as_element(parent), node);
    }
    TalObject *args[2] = {parent, node};
    TalObject *res =
        TalObject_VectorcallMethod(st->append_name, args, 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

// Puts a pair such as ("end", element) on the queue. A null event means that this kind was not
// asked for and counts as success.
int append_event(TreeBuilderObject *self, TalObject *event, TalObject *payload) {
    if (event == nullptr || self->events_append == nullptr) return 0;
    TalObject *pair = TalTuple_Pack(2, event, payload);
    if (pair == nullptr) return -1;
    TalObject *res = TalObject_CallOneArg(self->events_append, pair);
    Tal_DECREF(pair);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

// Only collects; nothing is attached to the tree before the next flush. Expat may deliver one run
// of text in several calls, so joining at each call would copy the same characters over and over.
TalObject *builder_data(TreeBuilderObject *self, TalObject *data) {
    if (self->data == nullptr) {
        // Text before the first element has no node to belong to and is dropped without an error.
        if (self->last == Tal_None) Tal_RETURN_NONE;
        self->data = Tal_NewRef(data);
        Tal_RETURN_NONE;
    }
    // Single bytes are added to a bytes object in place, which is allowed only while the builder
    // holds its one reference; otherwise another holder would see it change.
    if (TalBytes_CheckExact(self->data) && Tal_REFCNT(self->data) == 1 && TalBytes_CheckExact(data) &&
        TalBytes_GET_SIZE(data) == 1) {
        Tal_ssize_t size = TalBytes_GET_SIZE(self->data);
        if (_TalBytes_Resize(&self->data, size + 1) < 0) return nullptr;
        TalBytes_AS_STRING(self->data)[size] = TalBytes_AS_STRING(data)[0];
        Tal_RETURN_NONE;
    }
    if (TalList_CheckExact(self->data)) {
        if (TalList_Append(self->data, data) < 0) return nullptr;
        Tal_RETURN_NONE;
    }
    // The second piece turns the single object into a list. Slot 0 takes over the reference from
    // self->data, so that field is simply overwritten.
    TalObject *list = TalList_New(2);
    if (list == nullptr) return nullptr;
    TalList_SET_ITEM(list, 0, self->data);
    TalList_SET_ITEM(list, 1, Tal_NewRef(data));
    self->data = list;
    Tal_RETURN_NONE;
}

// Opens an element: flush the text before it, create it, link it to its parent, push the parent,
// then report. Returns a new reference to the node.
TalObject *builder_start(TreeBuilderObject *self, TalObject *tag, TalObject *attrib) {
    XmlnodesState *st = self->state;
    // Has to come first: the pending text belongs to the previous node, and last changes below.
    if (treebuilder_flush_data(self) < 0) return nullptr;
    TalObject *node;
    if (self->element_factory == nullptr) {
        // Without a factory the attribute dictionary is kept, not copied, so the caller's
        // dictionary and the element's are the same object unless it was empty.
        node = new_element(st->element_type, tag, attrib);
    } else if (attrib == nullptr) {
        // A factory is given a dictionary in every case, even when the parser found no attributes.
        TalObject *empty = TalDict_New();
        if (empty == nullptr) return nullptr;
        node = TalObject_CallFunctionObjArgs(self->element_factory, tag, empty, nullptr);
        Tal_DECREF(empty);
    } else {
        node = TalObject_CallFunctionObjArgs(self->element_factory, tag, attrib, nullptr);
    }
    if (node == nullptr) return nullptr;
    // From here on, text belongs inside the new element and no longer to the tail of the previous
    // one.
    Tal_CLEAR(self->last_for_tail);
    if (self->this_ != Tal_None) {
        if (add_subelement(st, self->this_, node) < 0) goto fail;
    } else {
        // No element is open but a root exists, so this one would be a second root.
        if (self->root != nullptr) {
            TalErr_SetString(st->parse_error, "multiple elements on top level");
            goto fail;
        }
        self->root = Tal_NewRef(node);
    }
    // The parent is pushed, not the new element. Slots left over from earlier pops are
    // overwritten, and the list only grows when the depth exceeds what was reached before.
    if (self->index < TalList_GET_SIZE(self->stack)) {
        if (TalList_SetItem(self->stack, self->index, Tal_NewRef(self->this_)) < 0) goto fail;
    } else {
        if (TalList_Append(self->stack, self->this_) < 0) goto fail;
    }
    self->index++;
    Tal_SETREF(self->this_, Tal_NewRef(node));
    Tal_SETREF(self->last, Tal_NewRef(node));
    // Reported after the node is linked and made current, so a consumer sees it in its place in
    // the tree, though still without text and children.
    if (append_event(self, self->start_event, node) < 0) goto fail;
    return node;
fail:
    Tal_DECREF(node);
    return nullptr;
}

TalObject *builder_end(TreeBuilderObject *self) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    // More ends than starts; without this check the index would go below zero.
    if (self->index == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from empty stack");
        return nullptr;
    }
    TalObject *item = self->last;
    self->last = Tal_NewRef(self->this_);
    // Text that follows now goes into the tail of the element just closed.
    Tal_XSETREF(self->last_for_tail, Tal_NewRef(self->last));
    Tal_DECREF(item);
    self->index--;
    // The popped entry is read but left in its slot; it is replaced when that depth is reached
    // again, or released with the stack.
    Tal_SETREF(self->this_, Tal_NewRef(TalList_GET_ITEM(self->stack, self->index)));
    // Sent after the flush, so the element already has its full text and children. Its tail is not
    // known yet at this point.
    if (append_event(self, self->end_event, self->last) < 0) return nullptr;
    return Tal_NewRef(self->last);
}

/* Files a comment or processing-instruction node: into the open element
   when insert is set, then as an event when one is asked for. Takes over
   node; returns it, or null with an exception set. */
TalObject *builder_keep_node(TreeBuilderObject *self, TalObject *node, bool insert, TalObject *event) {
    if (insert && self->this_ != Tal_None) {
        if (add_subelement(self->state, self->this_, node) < 0) goto fail;
        // Following text belongs to the tail of the inserted node. If a comment is not inserted,
        // last_for_tail stays and the text continues where it was.
        Tal_XSETREF(self->last_for_tail, Tal_NewRef(node));
    }
    if (self->events_append != nullptr && event != nullptr && append_event(self, event, node) < 0) goto fail;
    return node;
fail:
    Tal_DECREF(node);
    return nullptr;
}

TalObject *builder_comment(TreeBuilderObject *self, TalObject *text) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    // Without a factory the event carries the text itself, and the node is never inserted, because
    // a string cannot be a child.
    bool made = self->comment_factory != nullptr;
    TalObject *node = made ? TalObject_CallOneArg(self->comment_factory, text) : Tal_NewRef(text);
    if (node == nullptr) return nullptr;
    return builder_keep_node(self, node, made && self->insert_comments, self->comment_event);
}

TalObject *builder_pi(TreeBuilderObject *self, TalObject *target, TalObject *text) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    // As for comments: without a factory the event carries a (target, text) tuple, which is not
    // put into the tree.
    bool made = self->pi_factory != nullptr;
    TalObject *node = made ? TalObject_CallFunctionObjArgs(self->pi_factory, target, text, nullptr)
                           : TalTuple_Pack(2, target, text);
    if (node == nullptr) return nullptr;
    return builder_keep_node(self, node, made && self->insert_pis, self->pi_event);
}

int builder_start_ns(TreeBuilderObject *self, TalObject *prefix, TalObject *uri) {
    // Checked before the tuple is built, so that nothing is allocated when nobody listens.
    if (self->events_append == nullptr || self->start_ns_event == nullptr) return 0;
    TalObject *pair = TalTuple_Pack(2, prefix, uri);
    if (pair == nullptr) return -1;
    int rc = append_event(self, self->start_ns_event, pair);
    Tal_DECREF(pair);
    return rc;
}

int builder_end_ns(TreeBuilderObject *self) {
    if (self->events_append == nullptr || self->end_ns_event == nullptr) return 0;
    // The end of a namespace has no payload of its own, so the pair carries None.
    return append_event(self, self->end_ns_event, Tal_None);
}

/* ---------------------------------------------------------- xml parser */

int check_parser_ready(XMLParserObject *self) {
    // A null target means that init has not run, or that the collector has already cleared the
    // parser; in both cases there is no parser to feed.
    if (self->target == nullptr) {
        TalErr_SetString(TalExc_ValueError, "XMLParser.__init__() wasn't called");
        return -1;
    }
    return 0;
}

int refuse_reentry(XMLParserObject *self) {
    // Set by run_parse while expat is working, so this catches a target method that feeds, flushes
    // or closes its own parser.
    if (self->parsing) {
        TalErr_SetString(TalExc_RuntimeError, "cannot parse with an XMLParser that is already parsing");
        return -1;
    }
    return 0;
}

// Raises ParseError with the position in the message and, for programs, in the attributes code and
// position. A null message is replaced by expat's text for the code.
void raise_parse_error(XMLParserObject *self, Tal_ssize_t code, Tal_ssize_t line, Tal_ssize_t column,
                       const char *message) {
    XmlnodesState *st = self->state;
    if (message == nullptr) message = st->expat_api->ErrorString((enum XML_Error)code);
    if (message == nullptr) message = "unknown error";
    TalObject *text = TalUnicode_FromFormat("%s: line %zd, column %zd", message, line, column);
    if (text == nullptr) return;
    TalObject *error = TalObject_CallOneArg(st->parse_error, text);
    Tal_DECREF(text);
    if (error == nullptr) return;
    TalObject *code_obj = TalLong_FromSsize_t(code);
    TalObject *position = Tal_BuildValue("(nn)", line, column);
    // If the attributes cannot be made or set, that exception stays in place of the parse error.
    if (code_obj == nullptr || position == nullptr || TalObject_SetAttrString(error, "code", code_obj) < 0 ||
        TalObject_SetAttrString(error, "position", position) < 0) {
        Tal_XDECREF(code_obj);
        Tal_XDECREF(position);
        Tal_DECREF(error);
        return;
    }
    Tal_DECREF(code_obj);
    Tal_DECREF(position);
    TalErr_SetObject(st->parse_error, error);
    Tal_DECREF(error);
}

/* One call of expat, with the re-entry flag held across it. */
TalObject *run_parse(XMLParserObject *self, const char *data, int length, int final) {
    const TalExpatCAPI *api = self->state->expat_api;
    self->parsing = true;
    int ok = api->Parse(self->parser, data, length, final);
    self->parsing = false;
    // Looked at before expat's own verdict: expat knows nothing of exceptions, so it may report
    // success although a callback failed.
    if (TalErr_Occurred()) return nullptr;
    if (!ok) {
        // The values are read before anything else calls into expat, so that they describe this
        // failure.
        Tal_ssize_t code = (Tal_ssize_t)api->GetErrorCode(self->parser);
        Tal_ssize_t line = (Tal_ssize_t)api->GetErrorLineNumber(self->parser);
        Tal_ssize_t column = (Tal_ssize_t)api->GetErrorColumnNumber(self->parser);
        raise_parse_error(self, code, line, column, nullptr);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Returns a new reference to the name in the form used for tags. Expat joins namespace and local
// name with the separator given in init, so "urn:x}a" arrives here and becomes "{urn:x}a", while
// "a" stays "a".
TalObject *universal_name(XMLParserObject *self, const char *name) {
    Tal_ssize_t size = (Tal_ssize_t)strlen(name);
    // The raw bytes are the key, so a hit in the cache needs no decoding.
    TalObject *key = TalBytes_FromStringAndSize(name, size);
    if (key == nullptr) return nullptr;
    TalObject *value = TalDict_GetItemWithError(self->names, key);
    if (value != nullptr) {
        Tal_DECREF(key);
        return Tal_NewRef(value);
    }
    if (TalErr_Occurred()) {
        Tal_DECREF(key);
        return nullptr;
    }
    // A closing brace in the raw name is the mark of a namespaced one; only the opening brace has
    // to be added. The buffer is given an explicit length and is not zero-terminated.
    if (memchr(name, '}', (size_t)size) != nullptr) {
        char *buf = (char *)TalMem_Malloc((size_t)size + 2);
        if (buf == nullptr) {
            Tal_DECREF(key);
            return TalErr_NoMemory();
        }
        buf[0] = '{';
        memcpy(buf + 1, name, (size_t)size);
        value = TalUnicode_DecodeUTF8(buf, size + 1, "strict");
        TalMem_Free(buf);
    } else {
        value = TalUnicode_DecodeUTF8(name, size, "strict");
    }
    if (value == nullptr || TalDict_SetItem(self->names, key, value) < 0) {
        Tal_DECREF(key);
        Tal_XDECREF(value);
        return nullptr;
    }
    Tal_DECREF(key);
    return value;
}

TalObject *decode_text(const char *s, Tal_ssize_t n) { return TalUnicode_DecodeUTF8(s, n, "strict"); }

TalObject *decode_cstr(const char *s) {
    // Expat passes null for a missing prefix or URI, as in a default namespace declaration; it
    // becomes an empty string here.
    if (s == nullptr) s = "";
    return decode_text(s, (Tal_ssize_t)strlen(s));
}

/* Calls a target method and drops its result. */
void call_handler(TalObject *handler, TalObject *const *args, size_t nargs) {
    // Expat's callbacks return nothing, so a failure is visible only as the pending exception that
    // run_parse looks for.
    TalObject *res = TalObject_Vectorcall(handler, args, nargs, nullptr);
    Tal_XDECREF(res);
}

void on_start_element(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *self = (XMLParserObject *)data;
    // Expat keeps calling after a failed callback. The callbacks here return at once while an
    // exception is pending, so the first error survives and no further target code runs.
    if (TalErr_Occurred()) return;
    TalObject *tag = universal_name(self, name);
    if (tag == nullptr) return;
    TalObject *attrib = nullptr;
    if (attrs[0] != nullptr) {
        attrib = TalDict_New();
        if (attrib == nullptr) {
            Tal_DECREF(tag);
            return;
        }
        // Expat passes names and values in turn, ended by a null: {"x", "1", "y", "2", null} gives
        // two entries.
        for (; attrs[0] != nullptr && attrs[1] != nullptr; attrs += 2) {
            TalObject *key = universal_name(self, attrs[0]);
            TalObject *value = key != nullptr ? decode_cstr(attrs[1]) : nullptr;
            if (value == nullptr || TalDict_SetItem(attrib, key, value) < 0) {
                Tal_XDECREF(key);
                Tal_XDECREF(value);
                Tal_DECREF(attrib);
                Tal_DECREF(tag);
                return;
            }
            Tal_DECREF(key);
            Tal_DECREF(value);
        }
    }
    // A plain TreeBuilder is called directly, without a method lookup or an argument tuple, and
    // accepts a null attrib.
    if (is_tree_builder(self->state, self->target)) {
        TalObject *res = builder_start((TreeBuilderObject *)self->target, tag, attrib);
        Tal_XDECREF(res);
    } else if (self->handle_start != nullptr) {
        // Other targets always receive a dictionary, so it is made here when the element has no
        // attributes.
        if (attrib == nullptr) attrib = TalDict_New();
        if (attrib != nullptr) {
            TalObject *args[2] = {tag, attrib};
            call_handler(self->handle_start, args, 2);
        }
    }
    Tal_DECREF(tag);
    Tal_XDECREF(attrib);
}

void on_end_element(void *data, const XML_Char *name) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    // The builder knows from its stack which element closes, so the name is converted only for
    // other targets.
    if (is_tree_builder(self->state, self->target)) {
        TalObject *res = builder_end((TreeBuilderObject *)self->target);
        Tal_XDECREF(res);
    } else if (self->handle_end != nullptr) {
        TalObject *tag = universal_name(self, name);
        if (tag == nullptr) return;
        call_handler(self->handle_end, &tag, 1);
        Tal_DECREF(tag);
    }
}

// Shared by ordinary character data and by entities resolved in on_default, so both end up in the
// same run of text.
void deliver_data(XMLParserObject *self, TalObject *text) {
    if (is_tree_builder(self->state, self->target)) {
        TalObject *res = builder_data((TreeBuilderObject *)self->target, text);
        Tal_XDECREF(res);
    } else if (self->handle_data != nullptr) {
        call_handler(self->handle_data, &text, 1);
    }
}

void on_character_data(void *data, const XML_Char *s, int len) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    // Expat delivers UTF-8 without a terminating zero, so the length must be used.
    TalObject *text = decode_text(s, len);
    if (text == nullptr) return;
    deliver_data(self, text);
    Tal_DECREF(text);
}

void on_comment(void *data, const XML_Char *s) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    bool builder = is_tree_builder(self->state, self->target);
    // Tested before decoding, so an unwanted comment costs nothing.
    if (!builder && self->handle_comment == nullptr) return;
    TalObject *text = decode_cstr(s);
    if (text == nullptr) return;
    if (builder) {
        TalObject *res = builder_comment((TreeBuilderObject *)self->target, text);
        Tal_XDECREF(res);
    } else {
        call_handler(self->handle_comment, &text, 1);
    }
    Tal_DECREF(text);
}

void on_processing_instruction(void *data, const XML_Char *target_s, const XML_Char *s) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    bool builder = is_tree_builder(self->state, self->target);
    if (builder) {
        auto *tb = (TreeBuilderObject *)self->target;
        // The builder has use for the instruction only if it is reported as an event or inserted;
        // otherwise it is skipped before any string is made. Skipping also means that the pending
        // text is not flushed here.
        if (!((tb->events_append != nullptr && tb->pi_event != nullptr) || tb->insert_pis)) return;
    } else if (self->handle_pi == nullptr) {
        return;
    }
    TalObject *target = decode_cstr(target_s);
    // Each step runs only if the one before succeeded, so a single test of the last value covers
    // both, and the releases at the end accept null.
    TalObject *text = target != nullptr ? decode_cstr(s) : nullptr;
    if (text != nullptr) {
        if (builder) {
            TalObject *res = builder_pi((TreeBuilderObject *)self->target, target, text);
            Tal_XDECREF(res);
        } else {
            TalObject *args[2] = {target, text};
            call_handler(self->handle_pi, args, 2);
        }
    }
    Tal_XDECREF(target);
    Tal_XDECREF(text);
}

void on_start_namespace(void *data, const XML_Char *prefix_s, const XML_Char *uri_s) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    bool builder = is_tree_builder(self->state, self->target);
    if (builder) {
        auto *tb = (TreeBuilderObject *)self->target;
        // The builder uses namespace declarations for events alone, so without a listener there is
        // nothing to do.
        if (tb->events_append == nullptr || tb->start_ns_event == nullptr) return;
    } else if (self->handle_start_ns == nullptr) {
        return;
    }
    TalObject *prefix = decode_cstr(prefix_s);
    TalObject *uri = prefix != nullptr ? decode_cstr(uri_s) : nullptr;
    if (uri != nullptr) {
        if (builder) {
            builder_start_ns((TreeBuilderObject *)self->target, prefix, uri);
        } else {
            TalObject *args[2] = {prefix, uri};
            call_handler(self->handle_start_ns, args, 2);
        }
    }
    Tal_XDECREF(prefix);
    Tal_XDECREF(uri);
}

void on_end_namespace(void *data, const XML_Char *prefix_s) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    // The builder's event carries no prefix, so it is decoded only for other targets.
    if (is_tree_builder(self->state, self->target)) {
        builder_end_ns((TreeBuilderObject *)self->target);
    } else if (self->handle_end_ns != nullptr) {
        TalObject *prefix = decode_cstr(prefix_s);
        if (prefix == nullptr) return;
        call_handler(self->handle_end_ns, &prefix, 1);
        Tal_DECREF(prefix);
    }
}

// Receives markup for which no other handler is set. Of that only entity references matter here:
// expat leaves undefined ones to this handler, and the parser looks them up in its entity
// dictionary.
void on_default(void *data, const XML_Char *s, int len) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    if (len < 2 || s[0] != '&') return;
    // Leaves out the ampersand and the semicolon: "&foo;" has length 6 with both, so 4 bytes would
    // be wrong for a shorter name; the length is always len - 2, taken from s + 1.
    TalObject *name = decode_text(s + 1, len - 2);
    if (name == nullptr) return;
    TalObject *value = TalDict_GetItemWithError(self->entity, name);
    Tal_DECREF(name);
    if (value != nullptr) {
        // The dictionary gave a borrowed reference, and the target's data method could remove the
        // entry while it is using the value.
        Tal_INCREF(value);
        deliver_data(self, value);
        Tal_DECREF(value);
        return;
    }
    if (TalErr_Occurred()) return;
    char message[128] = "undefined entity ";
    size_t used = strlen(message);
    // At most 100 bytes of the reference are quoted. With the 17 characters of the prefix and the
    // final zero that makes 118, which fits the buffer of 128.
    size_t take = (size_t)len < 100 ? (size_t)len : 100;
    memcpy(message + used, s, take);
    message[used + take] = '\0';
    const TalExpatCAPI *api = self->state->expat_api;
    // Raised by hand because expat itself does not treat this reference as an error; run_parse
    // finds the exception after the call returns.
    raise_parse_error(self, XML_ERROR_UNDEFINED_ENTITY, (Tal_ssize_t)api->GetErrorLineNumber(self->parser),
                      (Tal_ssize_t)api->GetErrorColumnNumber(self->parser), message);
}

TalObject *optional_name(XMLParserObject *self, const XML_Char *s) {
    // A missing system or public identifier becomes None, not an empty string.
    if (s == nullptr) return Tal_NewRef(Tal_None);
    return universal_name(self, s);
}

// Passes the document type to the target if it has a doctype method. The three values are made in
// a chain, so the last one is not null only if all succeeded.
void on_start_doctype(void *data, const XML_Char *name_s, const XML_Char *sysid_s, const XML_Char *pubid_s, int) {
    auto *self = (XMLParserObject *)data;
    if (TalErr_Occurred()) return;
    TalObject *name = optional_name(self, name_s);
    TalObject *sysid = name != nullptr ? optional_name(self, sysid_s) : nullptr;
    TalObject *pubid = sysid != nullptr ? optional_name(self, pubid_s) : nullptr;
    if (pubid != nullptr) {
        if (self->handle_doctype != nullptr) {
            // The target gets the public identifier before the system identifier, while expat
            // delivers them the other way round.
            TalObject *args[3] = {name, pubid, sysid};
            call_handler(self->handle_doctype, args, 3);
        } else {
            // The parser's own doctype method, as a subclass might define, is not called; its
            // presence only causes a warning. A failed lookup leaves its exception for run_parse.
            int has = TalObject_HasAttrWithError((TalObject *)self, self->state->doctype_name);
            if (has > 0)
                TalErr_WarnEx(TalExc_RuntimeWarning,
                              "The doctype() method of XMLParser is ignored.  "
                              "Define doctype() method on the TreeBuilder target.",
                              1);
        }
    }
    Tal_XDECREF(name);
    Tal_XDECREF(sysid);
    Tal_XDECREF(pubid);
}

TalObject *xmlparser_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto *self = (XMLParserObject *)TalType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    // Found through the type so that subclasses work as well. The remaining pointers start out
    // null, which check_parser_ready and the clear functions depend on.
    self->module = TalType_GetModuleByDef(type, &xmlnodes_module);
    if (self->module == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    // The lookup returns a borrowed reference; the parser needs its own, because state points into
    // this module.
    Tal_INCREF(self->module);
    self->state = state_of_module(self->module);
    self->parsing = false;
    return (TalObject *)self;
}

// Also run by a second init, so that no method of the former target stays behind.
void clear_handlers(XMLParserObject *self) {
    Tal_CLEAR(self->handle_start_ns);
    Tal_CLEAR(self->handle_end_ns);
    Tal_CLEAR(self->handle_start);
    Tal_CLEAR(self->handle_data);
    Tal_CLEAR(self->handle_end);
    Tal_CLEAR(self->handle_comment);
    Tal_CLEAR(self->handle_pi);
    Tal_CLEAR(self->handle_doctype);
    Tal_CLEAR(self->handle_close);
}

void free_expat(XMLParserObject *self) {
    // The field is emptied before the parser is freed, so a second call, as from dealloc after the
    // collector's clear, does nothing.
    XML_Parser parser = self->parser;
    self->parser = nullptr;
    if (parser != nullptr) self->state->expat_api->ParserFree(parser);
}

int xmlparser_gc_clear(TalObject *op) {
    auto *self = (XMLParserObject *)op;
    // Comes first because it reaches ParserFree through the module's state, and the reference to
    // that module is dropped at the end of this function.
    free_expat(self);
    clear_handlers(self);
    Tal_CLEAR(self->target);
    Tal_CLEAR(self->entity);
    Tal_CLEAR(self->names);
    Tal_CLEAR(self->module);
    return 0;
}

int xmlparser_gc_traverse(TalObject *op, visitproc visit, void *arg) {
    // Targets often hold a reference back to the parser, and the handlers are methods bound to the
    // target; visiting both is what lets such cycles be collected.
    auto *self = (XMLParserObject *)op;
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->handle_close);
    Tal_VISIT(self->handle_pi);
    Tal_VISIT(self->handle_comment);
    Tal_VISIT(self->handle_end);
    Tal_VISIT(self->handle_data);
    Tal_VISIT(self->handle_start);
    Tal_VISIT(self->handle_start_ns);
    Tal_VISIT(self->handle_end_ns);
    Tal_VISIT(self->handle_doctype);
    Tal_VISIT(self->target);
    Tal_VISIT(self->entity);
    Tal_VISIT(self->names);
    return 0;
}

void xmlparser_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // The clear also frees the expat parser, so dropping an unfinished parser does not leak it.
    xmlparser_gc_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// Lets expat allocate through the runtime's allocator, so its memory is accounted for there.
const XML_Memory_Handling_Suite memory_suite = {TalMem_Malloc, TalMem_Realloc, TalMem_Free};

/* Expat is not re-entrant: the namespace callbacks are installed the
   same way by init and by _setevents. */
void install_namespace_handlers(XMLParserObject *self) {
    self->state->expat_api->SetNamespaceDeclHandler(self->parser, on_start_namespace, on_end_namespace);
}

// Looks up an optional method of the target. Only AttributeError means that it is absent; any
// other exception, such as one from a property, is passed on.
int read_handler(TalObject *target, const char *name, TalObject **field) {
    TalObject *value = TalObject_GetAttrString(target, name);
    if (value == nullptr) {
        if (!TalErr_ExceptionMatches(TalExc_AttributeError)) return -1;
        TalErr_Clear();
    }
    // A null value is stored as well, which clears a handler that was there before.
    Tal_XSETREF(*field, value);
    return 0;
}

TalObject *feed_bytes(XMLParserObject *self, const char *data, Tal_ssize_t size, int final) {
    // Expat takes the length as an int, so a larger size would be cut off by the cast below.
    if (size > INT32_MAX) {
        TalErr_SetString(TalExc_OverflowError, "size does not fit in an int");
        return nullptr;
    }
    return run_parse(self, data, (int)size, final);
}

// The result of a finished parse: the tree of a plain TreeBuilder, otherwise whatever the target's
// close method returns. _parse_whole passes false, so there a foreign target's close is left to
// the caller.
TalObject *close_result(XMLParserObject *self, bool call_close) {
    if (is_tree_builder(self->state, self->target)) {
        TreeBuilderObject *tb = (TreeBuilderObject *)self->target;
        return Tal_NewRef(tb->root != nullptr ? tb->root : Tal_None);
    }
    if (call_close && self->handle_close != nullptr) return TalObject_CallNoArgs(self->handle_close);
    Tal_RETURN_NONE;
}

}  // namespace

/*[parser declaration]
module _xmlnodes
class _xmlnodes.Element "ElementObject *" ""
class _xmlnodes.TreeBuilder "TreeBuilderObject *" ""
class _xmlnodes.XMLParser "XMLParserObject *" ""
[end of parser declaration]*/

#include "clinic/_xmlnodesmodule.cpp.h"

/* ----------------------------------------------------- element methods */

/*[parser declaration]
_xmlnodes.Element.clear
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_clear_impl(ElementObject *self) {
    // The tag stays; attributes and children go together, because both live in the same block.
    clear_extra(self);
    set_joined(&self->text, Tal_NewRef(Tal_None));
    set_joined(&self->tail, Tal_NewRef(Tal_None));
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.get
    key: object
    default: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_get_impl(ElementObject *self, TalObject *key, TalObject *default_value) {
    if (self->extra != nullptr && self->extra->attrib != nullptr) {
        // Hashing or comparing the key may run code that replaces the element's dictionary, so it
        // is held for the lookup. The value found is borrowed and gets its own reference before
        // the dictionary is let go.
        TalObject *attrib = Tal_NewRef(self->extra->attrib);
        TalObject *value = TalDict_GetItemWithError(attrib, key);
        Tal_XINCREF(value);
        Tal_DECREF(attrib);
        // A null value without an exception means that the key is missing; only then does the
        // default apply.
        if (value != nullptr || TalErr_Occurred()) return value;
    }
    return Tal_NewRef(default_value);
}

/*[parser declaration]
_xmlnodes.Element.set
    key: object
    value: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_set_impl(ElementObject *self, TalObject *key, TalObject *value) {
    // Creates the dictionary for a leaf, so set works on an element that had no attributes.
    TalObject *attrib = get_attrib(self);
    if (attrib == nullptr || TalDict_SetItem(attrib, key, value) < 0) return nullptr;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.find
    cls: defining_class
    /
    path: object
    namespaces: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_find_impl(ElementObject *self, TalTypeObject *cls, TalObject *path,
                                              TalObject *namespaces) {
    XmlnodesState *st = state_of_class(cls);
    // A plain tag is compared with the direct children here. Anything with path syntax, and any
    // call with a namespace map, goes to the path module, since prefixes have to be resolved
    // there.
    if (namespaces != Tal_None || is_path_query(path))
        return TalObject_CallMethodObjArgs(st->element_path, st->find_name, self, path, namespaces, nullptr);
    Tal_ssize_t index = 0;
    TalObject *found = nullptr;
    int rc = scan_children(self, path, &index, &found);
    if (rc < 0) return nullptr;
    // No match is not an error: the result is None.
    if (rc == 0) Tal_RETURN_NONE;
    return found;
}

/*[parser declaration]
_xmlnodes.Element.findtext
    cls: defining_class
    /
    path: object
    default: object = None
    namespaces: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_findtext_impl(ElementObject *self, TalTypeObject *cls, TalObject *path,
                                                  TalObject *default_value, TalObject *namespaces) {
    XmlnodesState *st = state_of_class(cls);
    if (namespaces != Tal_None || is_path_query(path))
        return TalObject_CallMethodObjArgs(st->element_path, st->findtext_name, self, path, default_value,
                                           namespaces, nullptr);
    Tal_ssize_t index = 0;
    TalObject *found = nullptr;
    int rc = scan_children(self, path, &index, &found);
    if (rc < 0) return nullptr;
    if (rc == 0) return Tal_NewRef(default_value);
    // Borrowed from found, so the result needs a reference of its own before found is released
    // below.
    TalObject *text = resolve_joined(&as_element(found)->text);
    if (text == nullptr) {
        Tal_DECREF(found);
        return nullptr;
    }
    // A child that exists but has no text gives an empty string, so that the default is returned
    // only if there is no such child.
    TalObject *res = text == Tal_None ? TalUnicode_New(0, 0) : Tal_NewRef(text);
    Tal_DECREF(found);
    return res;
}

/*[parser declaration]
_xmlnodes.Element.findall
    cls: defining_class
    /
    path: object
    namespaces: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_findall_impl(ElementObject *self, TalTypeObject *cls, TalObject *path,
                                                 TalObject *namespaces) {
    XmlnodesState *st = state_of_class(cls);
    if (namespaces != Tal_None || is_path_query(path))
        return TalObject_CallMethodObjArgs(st->element_path, st->findall_name, self, path, namespaces, nullptr);
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    // Carried from one scan to the next: after a match at position 2 the following scan starts at
    // 3.
    Tal_ssize_t index = 0;
    for (;;) {
        TalObject *found = nullptr;
        int rc = scan_children(self, path, &index, &found);
        // The end of the children; the list, possibly empty, is the result.
        if (rc == 0) return list;
        if (rc < 0 || TalList_Append(list, found) < 0) {
            Tal_XDECREF(found);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(found);
    }
}

/*[parser declaration]
_xmlnodes.Element.iterfind
    cls: defining_class
    /
    path: object
    namespaces: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_iterfind_impl(ElementObject *self, TalTypeObject *cls, TalObject *path,
                                                  TalObject *namespaces) {
    XmlnodesState *st = state_of_class(cls);
    // Has no quick path of its own: even a plain tag goes to the path module, whose result is
    // returned unchanged.
    return TalObject_CallMethodObjArgs(st->element_path, st->iterfind_name, self, path, namespaces, nullptr);
}

/*[parser declaration]
_xmlnodes.Element.append
    cls: defining_class
    subelement: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_append_impl(ElementObject *self, TalTypeObject *cls, TalObject *subelement) {
    XmlnodesState *st = state_of_class(cls);
    if (!element_check(st, subelement)) {
        // Names the method and the argument in the message. The check matters because tree code
        // casts children to ElementObject without looking again.
        _TalArg_BadArgument("append", "argument 1", st->element_type->tp_name, subelement);
        return nullptr;
    }
    if (add_child(self, subelement) < 0) return nullptr;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.extend
    cls: defining_class
    elements: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_extend_impl(ElementObject *self, TalTypeObject *cls, TalObject *elements) {
    XmlnodesState *st = state_of_class(cls);
    // Makes a list or tuple of the argument first, so extending an element with itself works on a
    // fixed set of children and ends.
    TalObject *seq = TalSequence_Fast(elements, "'elements' must be an iterable");
    if (seq == nullptr) return nullptr;
    Tal_ssize_t n = TalSequence_Fast_GET_SIZE(seq);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *item = TalSequence_Fast_GET_ITEM(seq, i);
        // Checked one by one while appending: if the third item is wrong, the first two have
        // already been added and stay.
        if (!element_check(st, item)) {
            raise_not_element(item);
            Tal_DECREF(seq);
            return nullptr;
        }
        if (add_child(self, item) < 0) {
            Tal_DECREF(seq);
            return nullptr;
        }
    }
    Tal_DECREF(seq);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.insert
    index: Tal_ssize_t
    subelement: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_insert_impl(ElementObject *self, Tal_ssize_t index, TalObject *subelement) {
    XmlnodesState *st = state_of_type(Tal_TYPE(self));
    if (st == nullptr) return nullptr;
    if (!element_check(st, subelement)) {
        _TalArg_BadArgument("insert", "argument 2", st->element_type->tp_name, subelement);
        return nullptr;
    }
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return nullptr;
    // Negative positions count from the end and stop at the front: with 3 children, -1 becomes 2,
    // so the new child goes before the last one, and -10 becomes 0.
    if (index < 0) {
        index += self->extra->length;
        if (index < 0) index = 0;
    }
    if (reserve_children(self, 1) < 0) return nullptr;
    // Read after the reservation, which may have moved the child array.
    ElementExtra *extra = self->extra;
    // Positions past the end append: 10 with 3 children becomes 3, and the move below then covers
    // no pointers.
    if (index > extra->length) index = extra->length;
    memmove(&extra->children[index + 1], &extra->children[index],
            (size_t)(extra->length - index) * sizeof(TalObject *));
    extra->children[index] = Tal_NewRef(subelement);
    extra->length++;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.remove
    subelement: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_remove_impl(ElementObject *self, TalObject *subelement) {
    XmlnodesState *st = state_of_type(Tal_TYPE(self));
    if (st == nullptr) return nullptr;
    if (!element_check(st, subelement)) {
        _TalArg_BadArgument("remove", "argument", st->element_type->tp_name, subelement);
        return nullptr;
    }
    Tal_ssize_t i;
    bool matched = false;
    // Removes the first child that is identical or equal. The bounds are tested in every round
    // because a custom __eq__ may change the children.
    for (i = 0; self->extra != nullptr && i < self->extra->length; i++) {
        // Identity is tested first, so the usual case runs no comparison code at all.
        if (self->extra->children[i] == subelement) {
            matched = true;
            break;
        }
        TalObject *child = Tal_NewRef(self->extra->children[i]);
        int rc = TalObject_RichCompareBool(child, subelement, Tal_EQ);
        Tal_DECREF(child);
        if (rc < 0) return nullptr;
        if (rc > 0) {
            matched = true;
            break;
        }
    }
    if (!matched) {
        TalErr_SetString(TalExc_ValueError, "Element.remove(x): element not found");
        return nullptr;
    }
    // The comparison that reported the match may have shortened the list; then there is no child
    // at this position to take out.
    if (self->extra == nullptr || i >= self->extra->length) Tal_RETURN_NONE;
    ElementExtra *extra = self->extra;
    TalObject *found = extra->children[i];
    extra->length--;
    // The length is already reduced, so length - i is the number of children behind the gap: with
    // 4 children and i = 1, that is 3 - 1 = 2.
    memmove(&extra->children[i], &extra->children[i + 1], (size_t)(extra->length - i) * sizeof(TalObject *));
    Tal_DECREF(found);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_xmlnodes.Element.iter
    cls: defining_class
    /
    tag: object = None
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_iter_impl(ElementObject *self, TalTypeObject *cls, TalObject *tag) {
    XmlnodesState *st = state_of_class(cls);
    if (TalUnicode_Check(tag)) {
        // "*" means any tag, which the iterator expresses as None; turning it here avoids
        // comparing each tag with the literal star.
        if (TalUnicode_GET_LENGTH(tag) == 1 && TalUnicode_READ_CHAR(tag, 0) == '*') tag = Tal_None;
    } else if (TalBytes_Check(tag)) {
        if (TalBytes_GET_SIZE(tag) == 1 && TalBytes_AS_STRING(tag)[0] == '*') tag = Tal_None;
    }
    return create_elementiter(st, self, tag, 0);
}

/*[parser declaration]
_xmlnodes.Element.itertext
    cls: defining_class
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_itertext_impl(ElementObject *self, TalTypeObject *cls) {
    // With gettext set the sought tag is not looked at, so None only fills the field.
    return create_elementiter(state_of_class(cls), self, Tal_None, 1);
}

/*[parser declaration]
_xmlnodes.Element.items
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_items_impl(ElementObject *self) {
    // A leaf answers with an empty list without creating a dictionary, unlike a read of attrib.
    if (self->extra == nullptr || self->extra->attrib == nullptr) return TalList_New(0);
    return TalDict_Items(self->extra->attrib);
}

/*[parser declaration]
_xmlnodes.Element.keys
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_keys_impl(ElementObject *self) {
    if (self->extra == nullptr || self->extra->attrib == nullptr) return TalList_New(0);
    return TalDict_Keys(self->extra->attrib);
}

/*[parser declaration]
_xmlnodes.Element.makeelement
    cls: defining_class
    tag: object
    attrib: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element_makeelement_impl(ElementObject *, TalTypeObject *cls, TalObject *tag,
                                                     TalObject *attrib) {
    XmlnodesState *st = state_of_class(cls);
    if (!TalDict_Check(attrib)) {
        _TalArg_BadArgument("makeelement", "argument 2", "dict", attrib);
        return nullptr;
    }
    // Copied because new_element keeps the dictionary it is given, and the caller's must stay
    // independent of the new element.
    TalObject *copy = TalDict_Copy(attrib);
    if (copy == nullptr) return nullptr;
    TalObject *elem = new_element(st->element_type, tag, copy);
    Tal_DECREF(copy);
    return elem;
}

/*[parser declaration]
_xmlnodes.Element.__copy__
    cls: defining_class
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element___copy___impl(ElementObject *self, TalTypeObject *cls) {
    // A shallow copy: the children are the same objects in both elements, and a non-empty
    // attribute dictionary is shared too. Only the child array is new, so adding a child to one
    // does not affect the other.
    XmlnodesState *st = state_of_class(cls);
    auto *copy = (ElementObject *)new_element(st->element_type, self->tag,
                                              self->extra != nullptr ? self->extra->attrib : nullptr);
    if (copy == nullptr) return nullptr;
    // The field is taken over with its flag, so the reference has to be counted on the object
    // behind it. Each element later joins and replaces its own field.
    Tal_INCREF(join_obj(self->text));
    set_joined(&copy->text, self->text);
    Tal_INCREF(join_obj(self->tail));
    set_joined(&copy->tail, self->tail);
    if (self->extra != nullptr) {
        Tal_ssize_t n = self->extra->length;
        if (reserve_children(copy, n) < 0) {
            Tal_DECREF(copy);
            return nullptr;
        }
        for (Tal_ssize_t i = 0; i < n; i++) copy->extra->children[i] = Tal_NewRef(self->extra->children[i]);
        // Set after the slots are filled; until then the copy counts as having no children.
        copy->extra->length = n;
    }
    return (TalObject *)copy;
}

/*[parser declaration]
_xmlnodes.Element.__deepcopy__
    memo: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element___deepcopy___impl(ElementObject *self, TalObject *memo) {
    if (!TalDict_Check(memo)) {
        _TalArg_BadArgument("__deepcopy__", "argument", "dict", memo);
        return nullptr;
    }
    // This method gets no defining class, so the state is found through the instance's type, which
    // may be a subclass.
    XmlnodesState *st = state_of_type(Tal_TYPE(self));
    if (st == nullptr) return nullptr;
    return deepcopy_element(st, self, memo);
}

/*[parser declaration]
_xmlnodes.Element.__sizeof__ -> size_t
[end of parser declaration]*/
static size_t _xmlnodes_Element___sizeof___impl(ElementObject *self) {
    // The type's basic size is used instead of sizeof(ElementObject), so that fields added by a
    // subclass count as well.
    size_t size = (size_t)Tal_TYPE(self)->tp_basicsize;
    if (self->extra != nullptr) {
        size += sizeof(ElementExtra);
        // The inline slots are already part of ElementExtra; only a heap array adds to the size,
        // and with its capacity, not its length.
        if (self->extra->children != self->extra->inline_children)
            size += (size_t)self->extra->allocated * sizeof(TalObject *);
    }
    return size;
}

/*[parser declaration]
_xmlnodes.Element.__getstate__
[end of parser declaration]*/
static TalObject *_xmlnodes_Element___getstate___impl(ElementObject *self) {
    // The state is a dictionary with the keys that __setstate__ reads back. Children and
    // attributes are always present, if need be as empty containers.
    Tal_ssize_t n = self->extra != nullptr ? self->extra->length : 0;
    TalObject *children = TalList_New(n);
    if (children == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) TalList_SET_ITEM(children, i, Tal_NewRef(self->extra->children[i]));
    TalObject *attrib;
    if (self->extra != nullptr && self->extra->attrib != nullptr) {
        attrib = Tal_NewRef(self->extra->attrib);
    } else {
        attrib = TalDict_New();
        if (attrib == nullptr) {
            Tal_DECREF(children);
            return nullptr;
        }
    }
    // Pending pieces are saved as a bare list, without the flag; __setstate__ puts it back. The N
    // items hand their references to the dictionary, while O items are counted anew.
    return Tal_BuildValue("{sOsNsNsOsO}", "tag", self->tag, "_children", children, "attrib", attrib, "text",
                          join_obj(self->text), "tail", join_obj(self->tail));
}

namespace {

TalObject *element_setstate_from_attributes(XmlnodesState *st, ElementObject *self, TalObject *tag,
                                            TalObject *attrib, TalObject *text, TalObject *tail,
                                            TalObject *children) {
    // Replaces the whole content of the element by the given parts. A part left out is null: text
    // and tail then become None, and only the tag is required.
    if (tag == nullptr) {
        TalErr_SetString(TalExc_TypeError, "tag may not be NULL");
        return nullptr;
    }
    /* The attribute object must be a dictionary: the attribute methods
       hand it to dictionary calls later. Checked before anything
       changes. */
    if (attrib != nullptr && !TalDict_Check(attrib)) {
        TalErr_Format(TalExc_TypeError, "attrib must be dict, not %.200s", Tal_TYPE(attrib)->tp_name);
        return nullptr;
    }
    Tal_XSETREF(self->tag, Tal_NewRef(tag));
    text = text != nullptr ? text : Tal_None;
    // A list in a saved state stands for pieces not yet joined, so the flag that __getstate__
    // stripped is set again.
    set_joined(&self->text, join_set(Tal_NewRef(text), TalList_CheckExact(text)));
    tail = tail != nullptr ? tail : Tal_None;
    set_joined(&self->tail, join_set(Tal_NewRef(tail), TalList_CheckExact(tail)));
    if (children == nullptr && attrib == nullptr) Tal_RETURN_NONE;
    ElementExtra *old = nullptr;
    if (children != nullptr) {
        if (!TalList_Check(children)) {
            TalErr_SetString(TalExc_TypeError, "'_children' is not a list");
            return nullptr;
        }
        Tal_ssize_t n = TalList_GET_SIZE(children);
        // The old block is put aside and kept until the end, because releasing its children could
        // run code that uses this element in the middle of the rebuild.
        old = self->extra;
        self->extra = nullptr;
        if (reserve_children(self, n) < 0) {
            clear_extra(self);
            self->extra = old;
            return nullptr;
        }
        if (old != nullptr) {
            // The old attributes move to the new block, so if a child below is refused the element
            // still has them.
            self->extra->attrib = old->attrib;
            old->attrib = nullptr;
        }
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *child = TalList_GET_ITEM(children, i);
            if (!element_check(st, child)) {
                raise_not_element(child);
                release_extra(old);
                return nullptr;
            }
            self->extra->children[i] = Tal_NewRef(child);
            // Length goes up with each stored child, so an early return leaves an element with
            // valid children only.
            self->extra->length = i + 1;
        }
    } else if (reserve_children(self, 0) < 0) {
        return nullptr;
    }
    TalObject *previous = self->extra->attrib;
    // With children but no attributes in the state, null is stored here and the element ends up
    // without any.
    self->extra->attrib = Tal_XNewRef(attrib);
    Tal_XDECREF(previous);
    // Accepts null when there was no old block; the former children are released only now, with
    // the element complete.
    release_extra(old);
    Tal_RETURN_NONE;
}

}  // namespace

/*[parser declaration]
_xmlnodes.Element.__setstate__
    cls: defining_class
    state: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_Element___setstate___impl(ElementObject *self, TalTypeObject *cls, TalObject *state) {
    if (!TalDict_CheckExact(state)) {
        TalErr_Format(TalExc_TypeError, "Don't know how to unpickle \"%.200R\" as an Element", state);
        return nullptr;
    }
    // Read by the argument parser in this order, with the dollar sign making each one a keyword. A
    // key not listed here is refused with a TypeError.
    static const char *kwlist[] = {"tag", "attrib", "text", "tail", "_children", nullptr};
    TalObject *tag = nullptr, *attrib = nullptr, *text = nullptr, *tail = nullptr, *children = nullptr;
    // The argument parser wants a tuple of positional arguments too, so an empty one is supplied
    // and the state acts as the keywords.
    TalObject *args = TalTuple_New(0);
    if (args == nullptr) return nullptr;
    int ok = TalArg_ParseTupleAndKeywords(args, state, "|$OOOOO", (char **)kwlist, &tag, &attrib, &text, &tail,
                                          &children);
    Tal_DECREF(args);
    if (!ok) return nullptr;
    return element_setstate_from_attributes(state_of_class(cls), self, tag, attrib, text, tail, children);
}

/* -------------------------------------------------- tree builder methods */

/*[parser declaration]
_xmlnodes.TreeBuilder.__init__
    element_factory: object = None
    *
    comment_factory: object = None
    pi_factory: object = None
    insert_comments: bool = False
    insert_pis: bool = False
[end of parser declaration]*/
static int _xmlnodes_TreeBuilder_init_impl(TreeBuilderObject *self, TalObject *element_factory,
                                           TalObject *comment_factory, TalObject *pi_factory, int insert_comments,
                                           int insert_pis) {
    XmlnodesState *st = self->state;
    Tal_XSETREF(self->element_factory, element_factory != Tal_None ? Tal_NewRef(element_factory) : nullptr);
    // None selects the factory registered for the module by _set_factories, which may itself be
    // unset.
    if (comment_factory == Tal_None) comment_factory = st->comment_factory;
    if (comment_factory != nullptr) {
        Tal_XSETREF(self->comment_factory, Tal_NewRef(comment_factory));
        // Insertion needs a node made by a factory, so the flag only takes effect when there is
        // one.
        self->insert_comments = (char)insert_comments;
    } else {
        Tal_CLEAR(self->comment_factory);
        self->insert_comments = 0;
    }
    if (pi_factory == Tal_None) pi_factory = st->pi_factory;
    if (pi_factory != nullptr) {
        Tal_XSETREF(self->pi_factory, Tal_NewRef(pi_factory));
        self->insert_pis = (char)insert_pis;
    } else {
        Tal_CLEAR(self->pi_factory);
        self->insert_pis = 0;
    }
    return 0;
}

/*[parser declaration]
_xmlnodes.TreeBuilder.data
    data: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_data_impl(TreeBuilderObject *self, TalObject *data) {
    return builder_data(self, data);
}

/*[parser declaration]
_xmlnodes.TreeBuilder.start
    tag: object
    attrs: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_start_impl(TreeBuilderObject *self, TalObject *tag, TalObject *attrs) {
    // new_element stores the dictionary without checking it, and the attribute methods later pass
    // it to dictionary calls.
    if (!TalDict_Check(attrs)) {
        _TalArg_BadArgument("start", "argument 2", "dict", attrs);
        return nullptr;
    }
    return builder_start(self, tag, attrs);
}

/*[parser declaration]
_xmlnodes.TreeBuilder.end
    tag: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_end_impl(TreeBuilderObject *self, TalObject *) {
    // The tag given by the caller is not compared with the open element; the innermost one is
    // closed in any case.
    return builder_end(self);
}

/*[parser declaration]
_xmlnodes.TreeBuilder.comment
    text: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_comment_impl(TreeBuilderObject *self, TalObject *text) {
    return builder_comment(self, text);
}

/*[parser declaration]
_xmlnodes.TreeBuilder.pi
    target: object
    text: object = None
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_pi_impl(TreeBuilderObject *self, TalObject *target, TalObject *text) {
    return builder_pi(self, target, text);
}

/*[parser declaration]
_xmlnodes.TreeBuilder.close
[end of parser declaration]*/
static TalObject *_xmlnodes_TreeBuilder_close_impl(TreeBuilderObject *self) {
    // Returns the root as it stands, even if elements are still open, or None if none was started.
    // Text still pending is not attached by this call.
    return Tal_NewRef(self->root != nullptr ? self->root : Tal_None);
}

/* ---------------------------------------------------- xml parser methods */

/*[parser declaration]
_xmlnodes.XMLParser.__init__
    *
    target: object = None
    encoding: object = None
[end of parser declaration]*/
static int _xmlnodes_XMLParser_init_impl(XMLParserObject *self, TalObject *target, TalObject *encoding) {
    XmlnodesState *st = self->state;
    const TalExpatCAPI *api = st->expat_api;
    const char *encoding_text = nullptr;
    if (encoding != Tal_None) {
        if (!TalUnicode_Check(encoding)) {
            _TalArg_BadArgument("XMLParser", "argument 'encoding'", "str or None", encoding);
            return -1;
        }
        Tal_ssize_t size;
        encoding_text = TalUnicode_AsUTF8AndSize(encoding, &size);
        if (encoding_text == nullptr) return -1;
        // Expat takes a C string, which would end at the first zero byte and name a different
        // encoding.
        if ((size_t)size != strlen(encoding_text)) {
            TalErr_SetString(TalExc_ValueError, "embedded null character");
            return -1;
        }
    }
    // Tested before anything is released: a target method that calls init again would free the
    // expat parser from inside its own run.
    if (self->parsing) {
        TalErr_SetString(TalExc_RuntimeError, "cannot parse with an XMLParser that is already parsing");
        return -1;
    }
    /* A second init starts over with a new expat parser. */
    free_expat(self);
    clear_handlers(self);
    Tal_XSETREF(self->entity, TalDict_New());
    if (self->entity == nullptr) return -1;
    Tal_XSETREF(self->names, TalDict_New());
    if (self->names == nullptr) return -1;
    // The third argument turns on namespace processing and sets the character between URI and
    // local name; universal_name depends on it being the closing brace. A null encoding lets expat
    // work it out from the document.
    self->parser = api->ParserCreate_MM(encoding_text, &memory_suite, "}");
    if (self->parser == nullptr) {
        Tal_CLEAR(self->entity);
        Tal_CLEAR(self->names);
        TalErr_NoMemory();
        return -1;
    }
    // An optional entry of the record, so it is tested before use. It has to be called before the
    // first data is parsed.
    if (api->SetHashSalt != nullptr) api->SetHashSalt(self->parser, (unsigned long)_Tal_HashSecret.siphash.k1);
    if (target == Tal_None) {
        // A bare builder with no factories: comments and processing instructions it sees are not
        // put into the tree.
        target = treebuilder_new(st->tree_builder_type, nullptr, nullptr);
        if (target == nullptr) {
            free_expat(self);
            Tal_CLEAR(self->entity);
            Tal_CLEAR(self->names);
            return -1;
        }
    } else {
        Tal_INCREF(target);
    }
    // Takes over the reference, and from here on check_parser_ready counts the parser as
    // initialised.
    Tal_XSETREF(self->target, target);
    struct {
        const char *name;
        TalObject **field;
    } handlers[] = {
        {"start_ns", &self->handle_start_ns},
        {"end_ns", &self->handle_end_ns},
        {"start", &self->handle_start},
        {"data", &self->handle_data},
        {"end", &self->handle_end},
        {"comment", &self->handle_comment},
        {"pi", &self->handle_pi},
        {"close", &self->handle_close},
        {"doctype", &self->handle_doctype},
    };
    // Every name is looked up for any target, also for a plain TreeBuilder. The callbacks then
    // bypass the methods of a plain builder, but the fields still decide below which callbacks are
    // installed.
    for (auto &h : handlers) {
        if (read_handler(target, h.name, h.field) < 0) return -1;
    }
    // The callbacks receive this pointer. It is not counted as a reference; the expat parser
    // belongs to this object and is freed together with it.
    api->SetUserData(self->parser, self);
    // TreeBuilder itself has no start_ns or end_ns method, so for it these callbacks are only
    // installed by _setevents.
    if (self->handle_start_ns != nullptr || self->handle_end_ns != nullptr) install_namespace_handlers(self);
    api->SetElementHandler(self->parser, on_start_element, on_end_element);
    // The variant of the default handler that still lets expat expand internal entities; the plain
    // one would turn that off and send them to on_default.
    api->SetDefaultHandlerExpand(self->parser, on_default);
    api->SetCharacterDataHandler(self->parser, on_character_data);
    // Installed only if the target wants comments; otherwise expat passes them to the default
    // handler, which ignores whatever does not start with an ampersand.
    if (self->handle_comment != nullptr) api->SetCommentHandler(self->parser, on_comment);
    if (self->handle_pi != nullptr) api->SetProcessingInstructionHandler(self->parser, on_processing_instruction);
    api->SetStartDoctypeDeclHandler(self->parser, on_start_doctype);
    api->SetUnknownEncodingHandler(self->parser, api->DefaultUnknownEncodingHandler, nullptr);
    return 0;
}

/*[parser declaration]
_xmlnodes.XMLParser.feed
    data: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_XMLParser_feed_impl(XMLParserObject *self, TalObject *data) {
    if (check_parser_ready(self) < 0 || refuse_reentry(self) < 0) return nullptr;
    if (TalUnicode_Check(data)) {
        Tal_ssize_t size;
        const char *text = TalUnicode_AsUTF8AndSize(data, &size);
        if (text == nullptr) return nullptr;
        if (size > INT32_MAX) {
            TalErr_SetString(TalExc_OverflowError, "size does not fit in an int");
            return nullptr;
        }
        // The string is handed over as UTF-8, whatever encoding its XML declaration names, so
        // expat is told to override that declaration.
        self->state->expat_api->SetEncoding(self->parser, "utf-8");
        return run_parse(self, text, (int)size, 0);
    }
    // Anything that is not a string must offer a contiguous buffer. The view is held for the whole
    // parse, since expat reads directly from it.
    Tal_buffer view;
    if (TalObject_GetBuffer(data, &view, TalBUF_SIMPLE) < 0) return nullptr;
    TalObject *res = feed_bytes(self, (const char *)view.buf, view.len, 0);
    TalBuffer_Release(&view);
    return res;
}

/*[parser declaration]
_xmlnodes.XMLParser.close
[end of parser declaration]*/
static TalObject *_xmlnodes_XMLParser_close_impl(XMLParserObject *self) {
    if (check_parser_ready(self) < 0 || refuse_reentry(self) < 0) return nullptr;
    // An empty final call makes expat check that the document is complete; an unclosed element is
    // reported here as a ParseError.
    TalObject *res = run_parse(self, "", 0, 1);
    if (res == nullptr) return nullptr;
    Tal_DECREF(res);
    return close_result(self, true);
}

/*[parser declaration]
_xmlnodes.XMLParser.flush
[end of parser declaration]*/
static TalObject *_xmlnodes_XMLParser_flush_impl(XMLParserObject *self) {
    if (check_parser_ready(self) < 0 || refuse_reentry(self) < 0) return nullptr;
    const TalExpatCAPI *api = self->state->expat_api;
    // Records without this entry have no deferral to switch, so there is nothing to flush.
    if (api->SetReparseDeferralEnabled == nullptr) Tal_RETURN_NONE;
    // Expat may put off an unfinished token until more input has come. With deferral off, the
    // empty call that follows makes it try again with what it has already buffered.
    api->SetReparseDeferralEnabled(self->parser, XML_FALSE);
    TalObject *res = run_parse(self, "", 0, 0);
    // Switched back on after an error as well, since run_parse has returned by then in either
    // case.
    api->SetReparseDeferralEnabled(self->parser, XML_TRUE);
    return res;
}

/*[parser declaration]
_xmlnodes.XMLParser._parse_whole
    file: object
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_XMLParser__parse_whole_impl(XMLParserObject *self, TalObject *file) {
    if (check_parser_ready(self) < 0 || refuse_reentry(self) < 0) return nullptr;
    TalObject *reader = TalObject_GetAttrString(file, "read");
    if (reader == nullptr) return nullptr;
    for (;;) {
        // Asks for up to 65536 characters or bytes at a time, so a large file is not held in
        // memory as a whole.
        TalObject *chunk = TalObject_CallFunction(reader, "i", 64 * 1024);
        if (chunk == nullptr) {
            Tal_DECREF(reader);
            return nullptr;
        }
        if (TalUnicode_CheckExact(chunk)) {
            if (TalUnicode_GET_LENGTH(chunk) == 0) {
                Tal_DECREF(chunk);
                break;
            }
            // Lone surrogates are encoded instead of raising here, which leaves it to expat to
            // accept or refuse the resulting bytes.
            Tal_SETREF(chunk, TalUnicode_AsEncodedString(chunk, "utf-8", "surrogatepass"));
            if (chunk == nullptr) {
                Tal_DECREF(reader);
                return nullptr;
            }
        } else if (!TalBytes_CheckExact(chunk) || TalBytes_GET_SIZE(chunk) == 0) {
            Tal_DECREF(chunk);
            break;
        }
        TalObject *res = feed_bytes(self, TalBytes_AS_STRING(chunk), TalBytes_GET_SIZE(chunk), 0);
        Tal_DECREF(chunk);
        // Stops at the first failing chunk; the rest of the file is not read.
        if (res == nullptr) {
            Tal_DECREF(reader);
            return nullptr;
        }
        Tal_DECREF(res);
    }
    Tal_DECREF(reader);
    TalObject *res = run_parse(self, "", 0, 1);
    if (res == nullptr) return nullptr;
    Tal_DECREF(res);
    return close_result(self, false);
}

namespace {

// Links an event name to the builder field that switches it on, by a pointer to member, so one
// loop can serve all the names.
struct EventName {
    const char *name;
    TalObject *TreeBuilderObject::*field;
};

// The names accepted by _setevents. A new kind of event needs a row here, a field in
// TreeBuilderObject with its entry in clear_events and the traversal, and possibly an expat
// callback.
const EventName event_names[] = {
    {"start", &TreeBuilderObject::start_event},       {"end", &TreeBuilderObject::end_event},
    {"start-ns", &TreeBuilderObject::start_ns_event}, {"end-ns", &TreeBuilderObject::end_ns_event},
    {"comment", &TreeBuilderObject::comment_event},   {"pi", &TreeBuilderObject::pi_event},
};

}  // namespace

/*[parser declaration]
_xmlnodes.XMLParser._setevents
    events_queue: object
    events_to_report: object = None
    /
[end of parser declaration]*/
static TalObject *_xmlnodes_XMLParser__setevents_impl(XMLParserObject *self, TalObject *events_queue,
                                                      TalObject *events_to_report) {
    if (check_parser_ready(self) < 0) return nullptr;
    XmlnodesState *st = self->state;
    const TalExpatCAPI *api = st->expat_api;
    // The events are queued by the native builder functions, which the callbacks use only for the
    // exact TreeBuilder type; with any other target nothing would be reported.
    if (!is_tree_builder(st, self->target)) {
        TalErr_SetString(TalExc_TypeError, "event handling only supported for XmlNodes.TreeBuilder targets");
        return nullptr;
    }
    auto *target = (TreeBuilderObject *)self->target;
    TalObject *events_append = TalObject_GetAttrString(events_queue, "append");
    if (events_append == nullptr) return nullptr;
    Tal_XSETREF(target->events_append, events_append);
    // Starts from an empty selection, so events chosen by an earlier call do not remain.
    clear_events(target);
    // Without a list only end events are reported, at which point an element has its text and
    // children.
    if (events_to_report == Tal_None) {
        target->end_event = TalUnicode_FromString("end");
        if (target->end_event == nullptr) return nullptr;
        Tal_RETURN_NONE;
    }
    TalObject *seq = TalSequence_Fast(events_to_report, "events must be a sequence");
    if (seq == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < TalSequence_Fast_GET_SIZE(seq); i++) {
        TalObject *item = TalSequence_Fast_GET_ITEM(seq, i);
        const char *name = nullptr;
        if (TalUnicode_Check(item)) {
            name = TalUnicode_AsUTF8(item);
        } else if (TalBytes_Check(item)) {
            name = TalBytes_AS_STRING(item);
        }
        if (name == nullptr) {
            Tal_DECREF(seq);
            // A string that cannot be encoded has left its own exception; it is replaced so that
            // each unusable item gives the same ValueError.
            TalErr_Clear();
            TalErr_SetString(TalExc_ValueError, "invalid events sequence");
            return nullptr;
        }
        const EventName *found = nullptr;
        for (const auto &e : event_names) {
            if (strcmp(e.name, name) == 0) found = &e;
        }
        if (found == nullptr) {
            // Formatted before the sequence is released, since name points into an item that the
            // sequence may be keeping alive.
            TalErr_Format(TalExc_ValueError, "unknown event '%s'", name);
            Tal_DECREF(seq);
            return nullptr;
        }
        // The caller's own object is kept and later put into the pairs, so a name given as bytes
        // is also reported as bytes. Naming an event twice just replaces the object.
        Tal_XSETREF(target->*(found->field), Tal_NewRef(item));
        // Init leaves these callbacks out when the target has no matching method, so they are
        // installed here when their events are asked for. Start and end need nothing, as their
        // callbacks are always in place.
        if (found->field == &TreeBuilderObject::start_ns_event || found->field == &TreeBuilderObject::end_ns_event)
            install_namespace_handlers(self);
        else if (found->field == &TreeBuilderObject::comment_event)
            api->SetCommentHandler(self->parser, on_comment);
        else if (found->field == &TreeBuilderObject::pi_event)
            api->SetProcessingInstructionHandler(self->parser, on_processing_instruction);
    }
    Tal_DECREF(seq);
    Tal_RETURN_NONE;
}

/* ---------------------------------------------------- module functions */

/*[parser declaration]
_xmlnodes._set_factories
    comment_factory: object
    pi_factory: object
    /
Change the factories used to create comments and processing instructions.

For internal use only.
[end of parser declaration]*/
static TalObject *_xmlnodes__set_factories_impl(TalObject *module, TalObject *comment_factory,
                                                TalObject *pi_factory) {
    XmlnodesState *st = state_of_module(module);
    // Both arguments are checked before either is stored, so a wrong second one does not leave the
    // first changed.
    if (comment_factory != Tal_None && !TalCallable_Check(comment_factory)) {
        TalErr_Format(TalExc_TypeError, "Comment factory must be callable, not %.100s",
                      Tal_TYPE(comment_factory)->tp_name);
        return nullptr;
    }
    if (pi_factory != Tal_None && !TalCallable_Check(pi_factory)) {
        TalErr_Format(TalExc_TypeError, "PI factory must be callable, not %.100s", Tal_TYPE(pi_factory)->tp_name);
        return nullptr;
    }
    // The former pair is the return value, with None for an unset factory, so it can be passed
    // back in to restore the earlier state.
    TalObject *old = TalTuple_Pack(2, st->comment_factory != nullptr ? st->comment_factory : Tal_None,
                                   st->pi_factory != nullptr ? st->pi_factory : Tal_None);
    Tal_XSETREF(st->comment_factory, comment_factory != Tal_None ? Tal_NewRef(comment_factory) : nullptr);
    Tal_XSETREF(st->pi_factory, pi_factory != Tal_None ? Tal_NewRef(pi_factory) : nullptr);
    return old;
}

namespace {

TalObject *subelement(TalObject *module, TalObject *args, TalObject *kwds) {
    XmlnodesState *st = state_of_module(module);
    TalObject *parent, *tag, *attrib = nullptr;
    // The parent may be any element, subclasses included, but the new child is always of the base
    // element type.
    if (!TalArg_ParseTuple(args, "O!O|O!:SubElement", st->element_type, &parent, &tag, &TalDict_Type, &attrib))
        return nullptr;
    TalObject *built;
    if (build_attrib(attrib, kwds, &built) < 0) return nullptr;
    TalObject *elem = new_element(st->element_type, tag, built);
    Tal_XDECREF(built);
    if (elem == nullptr) return nullptr;
    // If the child cannot be added it is released here, and the parent is left without it.
    if (add_child(as_element(parent), elem) < 0) {
        Tal_DECREF(elem);
        return nullptr;
    }
    // The parent holds one reference by now; the caller receives the other.
    return elem;
}

// clang-format off
TalMethodDef element_methods[] = {
    _XMLNODES_ELEMENT_CLEAR_METHODDEF
    _XMLNODES_ELEMENT_GET_METHODDEF
    _XMLNODES_ELEMENT_SET_METHODDEF
    _XMLNODES_ELEMENT_FIND_METHODDEF
    _XMLNODES_ELEMENT_FINDTEXT_METHODDEF
    _XMLNODES_ELEMENT_FINDALL_METHODDEF
    _XMLNODES_ELEMENT_APPEND_METHODDEF
    _XMLNODES_ELEMENT_EXTEND_METHODDEF
    _XMLNODES_ELEMENT_INSERT_METHODDEF
    _XMLNODES_ELEMENT_REMOVE_METHODDEF
    _XMLNODES_ELEMENT_ITER_METHODDEF
    _XMLNODES_ELEMENT_ITERTEXT_METHODDEF
    _XMLNODES_ELEMENT_ITERFIND_METHODDEF
    _XMLNODES_ELEMENT_ITEMS_METHODDEF
    _XMLNODES_ELEMENT_KEYS_METHODDEF
    _XMLNODES_ELEMENT_MAKEELEMENT_METHODDEF
    _XMLNODES_ELEMENT___COPY___METHODDEF
    _XMLNODES_ELEMENT___DEEPCOPY___METHODDEF
    _XMLNODES_ELEMENT___SIZEOF___METHODDEF
    _XMLNODES_ELEMENT___GETSTATE___METHODDEF
    _XMLNODES_ELEMENT___SETSTATE___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot element_slots[] = {
    {Tal_tp_dealloc, (void *)element_dealloc},
    {Tal_tp_repr, (void *)element_repr},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_traverse, (void *)element_traverse},
    {Tal_tp_clear, (void *)element_gc_clear},
    {Tal_tp_methods, element_methods},
    {Tal_tp_members, element_members},
    {Tal_tp_getset, element_getset},
    {Tal_tp_init, (void *)element_init},
    {Tal_tp_alloc, (void *)TalType_GenericAlloc},
    {Tal_tp_new, (void *)element_new},
    {Tal_sq_length, (void *)element_length},
    {Tal_sq_item, (void *)element_getitem},
    {Tal_sq_ass_item, (void *)element_setitem},
    {Tal_nb_bool, (void *)element_bool},
    {Tal_mp_length, (void *)element_length},
    {Tal_mp_subscript, (void *)element_subscr},
    {Tal_mp_ass_subscript, (void *)element_ass_subscr},
    {0, nullptr},
};

// Subclassing is allowed, which is why methods find their state through the defining class or the
// type lookup. The type itself cannot be changed from Talvo code.
TalType_Spec element_spec = {
    "xml.xnodes.XmlNodes.Element",
    sizeof(ElementObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    element_slots,
};

// clang-format off
TalMethodDef treebuilder_methods[] = {
    _XMLNODES_TREEBUILDER_DATA_METHODDEF
    _XMLNODES_TREEBUILDER_START_METHODDEF
    _XMLNODES_TREEBUILDER_END_METHODDEF
    _XMLNODES_TREEBUILDER_COMMENT_METHODDEF
    _XMLNODES_TREEBUILDER_PI_METHODDEF
    _XMLNODES_TREEBUILDER_CLOSE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot treebuilder_slots[] = {
    {Tal_tp_dealloc, (void *)treebuilder_dealloc},
    {Tal_tp_traverse, (void *)treebuilder_gc_traverse},
    {Tal_tp_clear, (void *)treebuilder_gc_clear},
    {Tal_tp_methods, treebuilder_methods},
    {Tal_tp_init, (void *)_xmlnodes_TreeBuilder_init},
    {Tal_tp_alloc, (void *)TalType_GenericAlloc},
    {Tal_tp_new, (void *)treebuilder_new},
    {0, nullptr},
};

TalType_Spec treebuilder_spec = {
    "xml.xnodes.XmlNodes.TreeBuilder",
    sizeof(TreeBuilderObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    treebuilder_slots,
};

// clang-format off
TalMethodDef xmlparser_methods[] = {
    _XMLNODES_XMLPARSER_FEED_METHODDEF
    _XMLNODES_XMLPARSER_CLOSE_METHODDEF
    _XMLNODES_XMLPARSER_FLUSH_METHODDEF
    _XMLNODES_XMLPARSER__PARSE_WHOLE_METHODDEF
    _XMLNODES_XMLPARSER__SETEVENTS_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMemberDef xmlparser_members[] = {
    {"entity", _Tal_T_OBJECT, offsetof(XMLParserObject, entity), Tal_READONLY, nullptr},
    {"target", _Tal_T_OBJECT, offsetof(XMLParserObject, target), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalObject *xmlparser_version_get(TalObject *, void *) {
    // Built from the compile-time numbers. They also hold at run time, because capsule_accepted
    // refuses a record with any other version.
    return TalUnicode_FromFormat("Expat %d.%d.%d", TALEXPAT_CAPI_MAJOR, TALEXPAT_CAPI_MINOR, TALEXPAT_CAPI_MICRO);
}

TalGetSetDef xmlparser_getset[] = {
    {"version", xmlparser_version_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no special attribute lookup here: entity and target come from the member table, version
// from the getter.
TalType_Slot xmlparser_slots[] = {
    {Tal_tp_dealloc, (void *)xmlparser_dealloc},
    {Tal_tp_traverse, (void *)xmlparser_gc_traverse},
    {Tal_tp_clear, (void *)xmlparser_gc_clear},
    {Tal_tp_methods, xmlparser_methods},
    {Tal_tp_members, xmlparser_members},
    {Tal_tp_getset, xmlparser_getset},
    {Tal_tp_init, (void *)_xmlnodes_XMLParser_init},
    {Tal_tp_alloc, (void *)TalType_GenericAlloc},
    {Tal_tp_new, (void *)xmlparser_new},
    {0, nullptr},
};

// Subclasses are allowed. A doctype method on one of them is not called, as the warning in
// on_start_doctype says.
TalType_Spec xmlparser_spec = {
    "xml.xnodes.XmlNodes.XMLParser",
    sizeof(XMLParserObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    xmlparser_slots,
};

// clang-format off
TalMethodDef module_functions[] = {
    {"SubElement", (TalCFunction)(void (*)(void))subelement, METH_VARARGS | METH_KEYWORDS, nullptr},
    _XMLNODES__SET_FACTORIES_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int make_type(TalObject *module, TalTypeObject **field, TalType_Spec *spec) {
    // A field that is already set is kept, so running module_exec again on the same state does not
    // replace a type that existing objects use.
    if (*field != nullptr) return 0;
    *field = (TalTypeObject *)TalType_FromModuleAndSpec(module, spec, nullptr);
    return *field == nullptr ? -1 : 0;
}

// The magic text is compared first, since the other fields mean nothing in a foreign record. A
// larger size is accepted, as later fields can be added at the end, but the version has to match
// in all three parts.
bool capsule_accepted(const TalExpatCAPI *api) {
    return strcmp(api->magic, TALEXPAT_CAPI_MAGIC) == 0 && (uint32_t)api->size >= TALEXPAT_CAPI_SIZE &&
           api->MAJOR_VERSION == TALEXPAT_CAPI_MAJOR && api->MINOR_VERSION == TALEXPAT_CAPI_MINOR &&
           api->MICRO_VERSION == TALEXPAT_CAPI_MICRO;
}

// Fills the state in the order of need and returns -1 at the first failure, leaving what was
// stored to module_clear. The types come first because later steps publish them.
int module_exec(TalObject *module) {
    XmlnodesState *st = state_of_module(module);
    if (make_type(module, &st->element_iterator_type, &elementiter_spec) < 0 ||
        make_type(module, &st->tree_builder_type, &treebuilder_spec) < 0 ||
        make_type(module, &st->element_type, &element_spec) < 0 ||
        make_type(module, &st->xml_parser_type, &xmlparser_spec) < 0)
        return -1;
    st->deepcopy = TalImport_ImportModuleAttrString("copy", "deepcopy");
    if (st->deepcopy == nullptr) return -1;
    // Imported when this module loads, so find, findall and the others can call it without an
    // import of their own.
    st->element_path = TalImport_ImportModule("xml.xnodes.ElementPath");
    if (st->element_path == nullptr) return -1;
    st->expat_capsule = TalImport_ImportModuleAttrString("talexpat", "expat_CAPI");
    if (st->expat_capsule == nullptr) return -1;
    st->expat_api = (const TalExpatCAPI *)TalCapsule_GetPointer(st->expat_capsule, TALEXPAT_CAPSULE_NAME);
    if (st->expat_api == nullptr) return -1;
    if (!capsule_accepted(st->expat_api)) {
        // Reset so that no later code can use a record that was refused.
        st->expat_api = nullptr;
        TalErr_SetString(TalExc_ImportError, "talexpat version is incompatible");
        return -1;
    }
    struct {
        TalObject **field;
        const char *text;
    } names[] = {
        {&st->append_name, "append"},     {&st->find_name, "find"},         {&st->findall_name, "findall"},
        {&st->findtext_name, "findtext"}, {&st->iterfind_name, "iterfind"}, {&st->tail_name, "tail"},
        {&st->text_name, "text"},         {&st->doctype_name, "doctype"},
    };
    // Interned once, so that method calls and attribute lookups by these names need not build a
    // string each time.
    for (auto &n : names) {
        *n.field = TalUnicode_InternFromString(n.text);
        if (*n.field == nullptr) return -1;
    }
    st->parse_error = TalErr_NewException("xml.xnodes.XmlNodes.ParseError", TalExc_SyntaxError, nullptr);
    if (TalModule_AddObjectRef(module, "ParseError", st->parse_error) < 0) return -1;
    // The iterator type is left out: it stays in the state only and is reached through iter and
    // itertext.
    if (TalModule_AddType(module, st->element_type) < 0 || TalModule_AddType(module, st->tree_builder_type) < 0 ||
        TalModule_AddType(module, st->xml_parser_type) < 0)
        return -1;
    return 0;
}

// The interned names are not visited, since strings hold no references and cannot be part of a
// cycle; module_clear still releases them.
int module_traverse(TalObject *module, visitproc visit, void *arg) {
    XmlnodesState *st = state_of_module(module);
    Tal_VISIT(st->parse_error);
    Tal_VISIT(st->deepcopy);
    Tal_VISIT(st->element_path);
    Tal_VISIT(st->comment_factory);
    Tal_VISIT(st->pi_factory);
    Tal_VISIT(st->element_type);
    Tal_VISIT(st->element_iterator_type);
    Tal_VISIT(st->tree_builder_type);
    Tal_VISIT(st->xml_parser_type);
    Tal_VISIT(st->expat_capsule);
    return 0;
}

int module_clear(TalObject *module) {
    XmlnodesState *st = state_of_module(module);
    Tal_CLEAR(st->parse_error);
    Tal_CLEAR(st->deepcopy);
    Tal_CLEAR(st->element_path);
    Tal_CLEAR(st->comment_factory);
    Tal_CLEAR(st->pi_factory);
    Tal_CLEAR(st->text_name);
    Tal_CLEAR(st->tail_name);
    Tal_CLEAR(st->append_name);
    Tal_CLEAR(st->find_name);
    Tal_CLEAR(st->findtext_name);
    Tal_CLEAR(st->findall_name);
    Tal_CLEAR(st->iterfind_name);
    Tal_CLEAR(st->doctype_name);
    Tal_CLEAR(st->element_type);
    Tal_CLEAR(st->element_iterator_type);
    Tal_CLEAR(st->tree_builder_type);
    Tal_CLEAR(st->xml_parser_type);
    Tal_CLEAR(st->expat_capsule);
    // The pointer came from the capsule released just before, so it must not outlive it.
    st->expat_api = nullptr;
    return 0;
}

// May run after the collector has already cleared the state; each field is null by then, so
// nothing is released twice.
void module_free(void *module) { module_clear((TalObject *)module); }

// Declares that the module can load in interpreters with a lock of their own and without the
// global lock. Objects therefore belong in XmlnodesState; one kept in a static variable would be
// shared between interpreters.
TalModuleDef_Slot module_slots[] = {
    {Tal_mod_exec, (void *)module_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

// Its address identifies the module in state_of_type and xmlparser_new, so there has to be exactly
// one definition. The size given here is what reserves room for the state in each module instance.
TalModuleDef xmlnodes_module = {
    TalModuleDef_HEAD_INIT, "_xmlnodes",     nullptr,      sizeof(XmlnodesState), module_functions,
    module_slots,           module_traverse, module_clear, module_free,
};

// Only hands over the definition; the real set-up happens in module_exec, once for each module
// object that is created.
TAL_MODINIT_FUNC TalInit__xmlnodes(void) { return TalModuleDef_Init(&xmlnodes_module); }
