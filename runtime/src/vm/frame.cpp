/* Interpreter frames and frame objects.

   Frames of Talvo code live in per-thread stack chunks: a chunk has a
   24-byte header {previous, size, top} and frames after it, 16384 bytes
   by default and bigger when one frame needs more. A frame is pushed when a
   call starts and popped when it ends; a frame object (the Talvo-level
   view) is made only on request, and when it outlives its frame the frame
   is copied into it. Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"
#include "internal/gc.h"

#include <cstring>

/* ---- stack chunks ------------------------------------------------------ */

namespace {

// Gives a call a block of memory on the thread's chunk stack, fills it as an interpreter frame and
// tears it down when the call ends. The datastack pointers in the thread state are shared by push
// and pop, which must run in last-in, first-out order. A frame and its frame object point at each
// other; when the frame is cleared, its contents either move into the object or are released. The
// getters and the TalFrame and TalEval functions read through that link, and line numbers are
// decoded from the code object's location table.
constexpr size_t kChunkHeader = offsetof(_TalStackChunk, data);
static_assert(kChunkHeader == 24, "tools expect a 24-byte chunk header");

/* Makes a new chunk current, big enough for words more words. */
TalObject **chunk_push(TalThreadState *ts, size_t words) {
    // The header counts towards the size. With 8-byte pointers, 2045 words need 24 + 16360 = 16384
    // bytes and fit the default chunk, while 2046 need 16392 and double it to 32768.
    size_t needed = kChunkHeader + words * sizeof(TalObject *);
    size_t size = TAL_DATA_STACK_CHUNK_SIZE;
    while (size < needed) {
        if (size > ((size_t)1 << 40)) {
            TalErr_NoMemory();
            return nullptr;
        }
        size *= 2;
    }
    auto *chunk = static_cast<_TalStackChunk *>(TalMem_RawMalloc(size));
    if (chunk == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    chunk->previous = ts->datastack_chunk;
    chunk->size = size;
    chunk->top = 0;
    // Saves how many words of the old chunk are in use. The top field is not kept up to date while
    // a chunk is current, so _TalVM_PopFrameMemory depends on this value when it comes back to the
    // old chunk.
    if (ts->datastack_chunk != nullptr) {
        ts->datastack_chunk->top = (size_t)(ts->datastack_top - ts->datastack_chunk->data);
    }
    ts->datastack_chunk = chunk;
    ts->datastack_limit = (TalObject **)((char *)chunk + size);
    TalObject **base = chunk->data;
    ts->datastack_top = base + words;
    return base;
}

}  // namespace

// Reserves memory for a frame with nslots slots and returns it uninitialised; _TalVM_InitFrame
// must fill it before use. If the current chunk has room, only the top pointer moves. NULL comes
// back with a memory error set when no new chunk can be had.
TalInterpreterFrame *_TalVM_PushFrameMemory(TalThreadState *ts, Tal_ssize_t nslots) {
    // Rounds up to whole pointers so that the next frame starts aligned: with 8-byte pointers, 81
    // bytes become (81 + 7) / 8 = 11 words.
    size_t words = (vm_frame_bytes(nslots) + sizeof(TalObject *) - 1) / sizeof(TalObject *);
    TalObject **top = ts->datastack_top;
    if (top != nullptr && (size_t)(ts->datastack_limit - top) >= words) {
        ts->datastack_top = top + words;
        return (TalInterpreterFrame *)top;
    }
    return (TalInterpreterFrame *)chunk_push(ts, words);
}

// Takes back the memory of the newest frame. Everything from frame upwards becomes free, so it
// must be the last block pushed, and its references must have been dropped before.
void _TalVM_PopFrameMemory(TalThreadState *ts, TalInterpreterFrame *frame) {
    TalObject **base = (TalObject **)frame;
    _TalStackChunk *chunk = ts->datastack_chunk;
    if (chunk != nullptr && base == chunk->data && chunk->previous != nullptr) {
        /* The first frame of a chunk other than the first one: give the
           chunk back. */
        _TalStackChunk *prev = chunk->previous;
        TalMem_RawFree(chunk);
        ts->datastack_chunk = prev;
        ts->datastack_top = prev->data + prev->top;
        ts->datastack_limit = (TalObject **)((char *)prev + prev->size);
        return;
    }
    // The first chunk of the thread is kept for later calls even when this leaves it empty.
    ts->datastack_top = base;
}

/* ---- frames ------------------------------------------------------------ */

void _TalVM_InitFrame(TalInterpreterFrame *frame, TalObject *func, TalCodeObject *co, TalObject *globals,
                      TalObject *builtins, TalObject *locals, char owner) {
    // The frame owns its references to the code, the function and f_locals, but borrows f_globals
    // and f_builtins. Something else, such as the function, must keep those two alive as long as
    // the frame.
    frame->f_executable.bits = (uintptr_t)Tal_NewRef(co);
    frame->previous = nullptr;
    frame->f_funcobj.bits = (uintptr_t)Tal_NewRef(func != nullptr ? func : Tal_None);
    frame->f_globals = globals;
    frame->f_builtins = builtins;
    frame->f_locals = Tal_XNewRef(locals);
    frame->frame_obj = nullptr;
    // One unit before the first instruction marks a frame that has not started. The comparisons of
    // instr_ptr with vm_code_start rely on this to tell plain arguments from cells.
    frame->instr_ptr = vm_code_start(co) - 1;
    frame->return_offset = 0;
    frame->owner = owner;
    frame->visited = 0;
    frame->_pad = 0;
    TalObject **lp = vm_frame_locals(frame);
    // The memory comes uninitialised, and release and traversal walk each slot below the stack
    // pointer, so the locals must be null before the stack pointer is set above them.
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        lp[i] = nullptr;
    }
    vm_frame_set_sp(frame, lp + co->co_nlocalsplus);
}

// Walks outwards from f, f itself included, to the first visible frame. A null f gives NULL, as
// does running out of frames, so callers can pass current_frame or previous unchecked.
TalInterpreterFrame *_TalVM_VisibleFrame(TalInterpreterFrame *f) {
    while (f != nullptr && !vm_frame_is_visible(f)) {
        f = f->previous;
    }
    return f;
}

namespace {

/* Releases the references a frame holds, without looking at its frame
   object. */
void frame_release(TalInterpreterFrame *frame) {
    TalObject **lp = vm_frame_locals(frame);
    TalObject **sp = vm_frame_sp(frame);
    for (TalObject **p = lp; p < sp; p++) {
        Tal_XDECREF(*p);
    }
    vm_frame_set_sp(frame, lp);
    Tal_CLEAR(frame->f_locals);
    // The field is emptied before the reference is dropped, since a destructor may run code that
    // reaches this frame. The function goes after the locals because f_globals and f_builtins may
    // live only through it.
    TalObject *func = TalStackRef_AsObject(frame->f_funcobj);
    frame->f_funcobj.bits = 0;
    Tal_XDECREF(func);
    TalObject *code = TalStackRef_AsObject(frame->f_executable);
    frame->f_executable.bits = 0;
    Tal_XDECREF(code);
}

/* Moves a frame whose owner is going away into its frame object. */
void frame_take_ownership(TalFrameObject *f, TalInterpreterFrame *frame) {
    TalInterpreterFrame *copy = vm_frame_object_data(f);
    // Header, locals and live stack are copied, but nothing above the stack pointer. The copied
    // stack pointer still points into the old block, so it is rebuilt: with 200 bytes used it
    // becomes copy plus 200 bytes.
    size_t used = (size_t)((char *)vm_frame_sp(frame) - (char *)frame);
    memcpy((void *)copy, (void *)frame, used);
    vm_frame_set_sp(copy, (TalObject **)((char *)copy + used));
    copy->owner = TAL_FRAME_OWNED_BY_FRAME_OBJECT;
    copy->frame_obj = f; /* borrowed: the object owns the copy */
    copy->previous = nullptr;
    // Set before the caller's frame object is made below, so that a collection during that
    // allocation finds the references in the copy.
    f->f_frame = copy;
    // The copy is cut from the chain, so from now on the caller can be found only through f_back.
    // It has to be recorded while frame->previous is still valid.
    if (f->f_back == nullptr && frame->owner == TAL_FRAME_OWNED_BY_THREAD) {
        TalInterpreterFrame *prev = _TalVM_VisibleFrame(frame->previous);
        if (prev != nullptr) {
            // The frame may be ending because of an exception. That is set aside so that making
            // the caller's frame object can't overwrite it; a failure there just leaves f_back
            // null.
            TalObject *saved = TalErr_GetRaisedException();
            TalFrameObject *back = _TalVM_GetFrameObject(prev);
            if (back != nullptr) {
                f->f_back = (TalFrameObject *)Tal_NewRef(back);
            } else {
                TalErr_Clear();
            }
            TalErr_SetRaisedException(saved);
        }
    }
    /* The references now belong to the copy. */
    vm_frame_set_sp(frame, vm_frame_locals(frame));
    // The fields are emptied without dropping counts, so each reference keeps exactly one owner
    // and a later release of the old frame finds nothing.
    frame->f_locals = nullptr;
    frame->f_funcobj.bits = 0;
    frame->f_executable.bits = 0;
    if (!TalObject_GC_IsTracked((TalObject *)f)) {
        TalObject_GC_Track(f);
    }
}

}  // namespace

// Ends a frame's hold on its contents, but not on its memory. The frame owns one reference to its
// frame object: a count above 1 means someone else holds it too, so the contents move there.
// Otherwise the object dies and the contents are released. A frame that lives inside its frame
// object is released directly.
void _TalVM_ClearFrame(TalInterpreterFrame *frame) {
    TalFrameObject *f = frame->frame_obj;
    if (f != nullptr && frame->owner != TAL_FRAME_OWNED_BY_FRAME_OBJECT) {
        frame->frame_obj = nullptr;
        if (Tal_REFCNT(f) > 1) {
            frame_take_ownership(f, frame);
            Tal_DECREF(f);
            return;
        }
        f->f_frame = nullptr;
        Tal_DECREF(f);
    }
    frame_release(frame);
}

// The order matters: the references are stored in the very memory that is given back, and popping
// may free the whole chunk.
void _TalVM_ClearAndPopFrame(TalThreadState *tstate, TalInterpreterFrame *frame) {
    _TalVM_ClearFrame(frame);
    _TalVM_PopFrameMemory(tstate, frame);
}

// Links a frame that lives in the C caller's storage into the thread's chain. It takes no chunk
// memory and no references, so entry must stay in place until _TalVM_PopEntryFrame has unlinked
// it.
void _TalVM_PushEntryFrame(TalThreadState *tstate, VMEntryFrame *entry) {
    TalInterpreterFrame *f = &entry->frame;
    memset((void *)f, 0, sizeof(*f));
    f->f_executable.bits = TAL_STACKREF_BORROWED; /* the null reference */
    f->f_funcobj.bits = TAL_STACKREF_BORROWED;
    f->owner = TAL_FRAME_OWNED_BY_CSTACK;
    f->stackpointer = f->localsplus;
    f->previous = tstate->current_frame;
    tstate->current_frame = f;
}

void _TalVM_PopEntryFrame(TalThreadState *tstate, VMEntryFrame *entry) {
    tstate->current_frame = entry->frame.previous;
}

/* ---- frame objects ------------------------------------------------------- */

extern "C" TalTypeObject TalFrame_Type;

// Returns the frame object, made at the first request and shared after that. The result is
// borrowed: the frame holds the reference created here, and _TalVM_ClearFrame drops it. NULL means
// that the allocation failed, with its error set.
TalFrameObject *_TalVM_GetFrameObject(TalInterpreterFrame *frame) {
    if (frame->frame_obj != nullptr) {
        return frame->frame_obj;
    }
    TalCodeObject *co = vm_frame_code(frame);
    // Reserves room for a whole copy of the frame behind the object, even if it is never used, so
    // that frame_take_ownership can move the contents in without allocating.
    size_t extra = vm_frame_bytes(vm_code_frame_slots(co)) - sizeof(TalStackRef);
    auto *f = (TalFrameObject *)TalUnstable_Object_GC_NewWithExtraData(&TalFrame_Type, extra);
    if (f == nullptr) {
        return nullptr;
    }
    f->f_frame = frame;
    f->f_trace_lines = 1;
    frame->frame_obj = f;
    TalObject_GC_Track(f);
    return f;
}

namespace {

TalFrameObject *fo(TalObject *op) { return (TalFrameObject *)op; }

// True when the frame data sits inside f itself. Otherwise f_frame points at a frame stored
// elsewhere, whose references are not f's to visit or drop.
bool frame_owns_data(TalFrameObject *f) { return f->f_frame != nullptr && f->f_frame == vm_frame_object_data(f); }

void frame_dealloc(TalObject *op) {
    TalFrameObject *f = fo(op);
    TalObject_GC_UnTrack(op);
    // The trashcan puts off deeply nested deallocations. A long chain of f_back links would
    // otherwise recurse once per frame and could exhaust the C stack.
    Tal_TRASHCAN_BEGIN(op, frame_dealloc)
    if (frame_owns_data(f)) {
        frame_release(f->f_frame);
    }
    f->f_frame = nullptr;
    Tal_CLEAR(f->f_back);
    Tal_CLEAR(f->f_trace);
    Tal_CLEAR(f->f_extra_locals);
    Tal_CLEAR(f->f_locals_cache);
    Tal_CLEAR(f->f_overwritten_fast_locals);
    TalObject_GC_Del(op);
    Tal_TRASHCAN_END
}

// Reports the references that the object owns. Visiting the slots of a frame stored elsewhere
// would make the collector subtract references the object doesn't hold. f_globals and f_builtins
// are left out because they are borrowed.
int frame_traverse(TalObject *op, visitproc visit, void *arg) {
    TalFrameObject *f = fo(op);
    Tal_VISIT(f->f_back);
    Tal_VISIT(f->f_trace);
    Tal_VISIT(f->f_extra_locals);
    Tal_VISIT(f->f_locals_cache);
    Tal_VISIT(f->f_overwritten_fast_locals);
    if (frame_owns_data(f)) {
        TalInterpreterFrame *fr = f->f_frame;
        Tal_VISIT(TalStackRef_AsObject(fr->f_executable));
        Tal_VISIT(TalStackRef_AsObject(fr->f_funcobj));
        Tal_VISIT(fr->f_locals);
        for (TalObject **p = vm_frame_locals(fr); p < vm_frame_sp(fr); p++) {
            Tal_VISIT(*p);
        }
    }
    return 0;
}

// Breaks cycles by emptying the slots. The code and the function stay, so the object can still be
// asked for its code or line until it is deallocated.
int frame_tp_clear(TalObject *op) {
    TalFrameObject *f = fo(op);
    if (frame_owns_data(f)) {
        TalInterpreterFrame *fr = f->f_frame;
        TalObject **lp = vm_frame_locals(fr);
        for (TalObject **p = lp; p < vm_frame_sp(fr); p++) {
            Tal_CLEAR(*p);
        }
        Tal_CLEAR(fr->f_locals);
    }
    Tal_CLEAR(f->f_back);
    Tal_CLEAR(f->f_trace);
    Tal_CLEAR(f->f_locals_cache);
    return 0;
}

/* The interpreter frame behind a frame object, or NULL with an error
   when it is gone. */
TalInterpreterFrame *frame_iframe(TalFrameObject *f) {
    if (f->f_frame == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "frame has no interpreter frame");
    }
    return f->f_frame;
}

TalObject *frame_repr(TalObject *op) {
    TalFrameObject *f = fo(op);
    if (f->f_frame == nullptr) {
        return TalUnicode_FromFormat("<frame at %p>", op);
    }
    TalCodeObject *co = vm_frame_code(f->f_frame);
    return TalUnicode_FromFormat("<frame at %p, file %R, line %d, code %S>", op, co->co_filename,
                                 TalFrame_GetLineNumber(f), co->co_name);
}

TalObject *frame_get_back(TalObject *op, void *) {
    TalObject *back = (TalObject *)TalFrame_GetBack(fo(op));
    return back != nullptr ? back : Tal_NewRef(Tal_None);
}

// The check comes first because TalFrame_GetCode needs an interpreter frame and doesn't test for
// one. The getters for locals, globals and builtins follow the same pattern.
TalObject *frame_get_code(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return (TalObject *)TalFrame_GetCode(fo(op));
}

TalObject *frame_get_lineno(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return TalLong_FromLong(TalFrame_GetLineNumber(fo(op)));
}

// Lets a trace function make execution go on at another line. It needs an interpreter frame with a
// trace event in progress, and only line and opcode events get through to _TalVM_JumpToLine, whose
// result is returned as it is.
int frame_set_lineno(TalObject *op, TalObject *value, void *) {
    TalFrameObject *f = fo(op);
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete f_lineno");
        return -1;
    }
    if (!TalLong_CheckExact(value)) {
        TalErr_SetString(TalExc_ValueError, "lineno must be an integer");
        return -1;
    }
    if (f->f_frame == nullptr || _TalVM_CurrentTraceEvent(f->f_frame) < 0) {
        TalErr_Format(TalExc_ValueError, "f_lineno can only be set by a trace function");
        return -1;
    }
    int event = _TalVM_CurrentTraceEvent(f->f_frame);
    if (event == Tal_TRACE_CALL) {
        TalErr_SetString(TalExc_ValueError, "can't jump from the 'call' trace event of a new frame");
        return -1;
    }
    if (event != Tal_TRACE_LINE && event != Tal_TRACE_OPCODE) {
        TalErr_SetString(TalExc_ValueError, "can only jump from a 'line' trace event");
        return -1;
    }
    int line = TalLong_AsInt(value);
    // The number -1 is also a valid result of the conversion, so the error state tells the two
    // apart.
    if (line == -1 && TalErr_Occurred()) return -1;
    /* The loop goes on from the new place once the trace function returns. */
    return _TalVM_JumpToLine(f->f_frame, line);
}

TalObject *frame_get_lasti(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return TalLong_FromLong(TalFrame_GetLasti(fo(op)));
}

TalObject *frame_get_locals(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return TalFrame_GetLocals(fo(op));
}

TalObject *frame_get_globals(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return TalFrame_GetGlobals(fo(op));
}

TalObject *frame_get_builtins(TalObject *op, void *) {
    if (frame_iframe(fo(op)) == nullptr) return nullptr;
    return TalFrame_GetBuiltins(fo(op));
}

TalObject *frame_get_generator(TalObject *op, void *) {
    TalObject *gen = TalFrame_GetGenerator(fo(op));
    return gen != nullptr ? gen : Tal_NewRef(Tal_None);
}

TalObject *frame_get_trace(TalObject *op, void *) {
    TalObject *t = fo(op)->f_trace;
    return Tal_NewRef(t != nullptr ? t : Tal_None);
}

// Deletion arrives as null and None is turned into null, so a null f_trace means no trace
// function; frame_get_trace turns it back into None.
int frame_set_trace(TalObject *op, TalObject *value, void *) {
    if (value == Tal_None) value = nullptr;
    Tal_XINCREF(value);
    Tal_XSETREF(fo(op)->f_trace, value);
    return 0;
}

// Serves two attributes: the table passes a non-null closure for f_trace_opcodes and null for
// f_trace_lines. The setter below picks the field in the same way.
TalObject *frame_get_trace_flag(TalObject *op, void *closure) {
    TalFrameObject *f = fo(op);
    char v = closure != nullptr ? f->f_trace_opcodes : f->f_trace_lines;
    return TalBool_FromLong(v);
}

int frame_set_trace_flag(TalObject *op, TalObject *value, void *closure) {
    if (value == nullptr || !TalBool_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "attribute value type must be bool");
        return -1;
    }
    TalFrameObject *f = fo(op);
    (closure != nullptr ? f->f_trace_opcodes : f->f_trace_lines) = value == Tal_True;
    return 0;
}

// Drops the locals and stack of a frame that no longer runs. A suspended generator is closed
// instead, and a frame still owned by a thread is refused. Without an interpreter frame there is
// nothing to do.
TalObject *frame_clear(TalObject *op, TalObject *) {
    TalFrameObject *f = fo(op);
    TalInterpreterFrame *fr = f->f_frame;
    if (fr == nullptr) {
        Tal_RETURN_NONE;
    }
    if (fr->owner == TAL_FRAME_OWNED_BY_GENERATOR) {
        TalGenObject *gen = vm_gen_of_frame(fr);
        if (gen->gi_frame_state == TAL_GEN_EXECUTING) {
            TalErr_SetString(TalExc_RuntimeError, "cannot clear an executing frame");
            return nullptr;
        }
        // Closing can run the generator's own cleanup code, and an error raised there is passed
        // on. States above TAL_GEN_EXECUTING skip this step.
        if (gen->gi_frame_state < TAL_GEN_EXECUTING) {
            TalObject *res = TalObject_CallMethod((TalObject *)gen, "close", nullptr);
            if (res == nullptr) return nullptr;
            Tal_DECREF(res);
        }
        Tal_RETURN_NONE;
    }
    if (fr->owner != TAL_FRAME_OWNED_BY_FRAME_OBJECT) {
        TalErr_SetString(TalExc_RuntimeError, "cannot clear an executing frame");
        return nullptr;
    }
    // The slots become null but the stack pointer stays, so a later traversal or release walks
    // them again and finds nothing. The code is kept, so f_code and f_lineno go on working.
    TalObject **lp = vm_frame_locals(fr);
    for (TalObject **p = lp; p < vm_frame_sp(fr); p++) {
        Tal_CLEAR(*p);
    }
    Tal_CLEAR(f->f_locals_cache);
    Tal_CLEAR(f->f_trace);
    Tal_RETURN_NONE;
}

TalObject *frame_sizeof(TalObject *op, TalObject *) {
    TalFrameObject *f = fo(op);
    size_t size = sizeof(TalFrameObject);
    if (f->f_frame != nullptr) {
        // The same formula as at allocation: the room for a copy is part of the object even while
        // the frame data is elsewhere.
        size += vm_frame_bytes(vm_code_frame_slots(vm_frame_code(f->f_frame))) - sizeof(TalStackRef);
    }
    return TalLong_FromSize_t(size);
}

TalGetSetDef frame_getset[] = {
    {"f_back", frame_get_back, nullptr, nullptr, nullptr},
    {"f_code", frame_get_code, nullptr, nullptr, nullptr},
    {"f_lineno", frame_get_lineno, frame_set_lineno, nullptr, nullptr},
    {"f_lasti", frame_get_lasti, nullptr, nullptr, nullptr},
    {"f_locals", frame_get_locals, nullptr, nullptr, nullptr},
    {"f_globals", frame_get_globals, nullptr, nullptr, nullptr},
    {"f_builtins", frame_get_builtins, nullptr, nullptr, nullptr},
    {"f_generator", frame_get_generator, nullptr, nullptr, nullptr},
    {"f_trace", frame_get_trace, frame_set_trace, nullptr, nullptr},
    {"f_trace_lines", frame_get_trace_flag, frame_set_trace_flag, nullptr, nullptr},
    {"f_trace_opcodes", frame_get_trace_flag, frame_set_trace_flag, nullptr, (void *)1},
    {nullptr},
};

TalMethodDef frame_methods[] = {
    {"clear", frame_clear, METH_NOARGS, "clear($self, /)\n--\n\nClear all references held by the frame."},
    {"__sizeof__", frame_sizeof, METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nReturn the size of the frame in memory, in bytes."},
    {nullptr},
};

}  // namespace

TalTypeObject TalFrame_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "frame",
    .tp_basicsize = sizeof(TalFrameObject),
    .tp_dealloc = frame_dealloc,
    .tp_repr = frame_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = frame_traverse,
    .tp_clear = frame_tp_clear,
    .tp_methods = frame_methods,
    .tp_getset = frame_getset,
    .tp_free = TalObject_GC_Del,
};

/* ---- variables of a frame ---------------------------------------------------- */

namespace {

/* The value of local i as the frame sees it (cells dereferenced);
   borrowed, NULL when unbound. */
TalObject *frame_local_value(TalInterpreterFrame *fr, TalCodeObject *co, int i) {
    TalObject *value = vm_frame_locals(fr)[i];
    if (value == nullptr) return nullptr;
    uint8_t kind = vm_local_kind(co, i);
    // Until the first instruction runs, the slot of a cell variable still holds the plain
    // argument. If that argument happens to be a cell object, it must be returned as it is. Free
    // variables are dereferenced in either case.
    bool started = fr->instr_ptr >= vm_code_start(co);
    if ((kind & TAL_CO_FAST_FREE) || ((kind & TAL_CO_FAST_CELL) && started)) {
        if (TalCell_Check(value)) {
            return ((TalCellObject *)value)->ob_ref;
        }
    }
    return value;
}

}  // namespace

// Builds a new dict that is detached from the frame, so later changes on one side don't show on
// the other. Code that is not optimised starts from a copy of its f_locals mapping. NULL comes
// with an error set.
TalObject *_TalVM_FrameLocalsDict(TalInterpreterFrame *fr) {
    TalCodeObject *co = vm_frame_code(fr);
    TalObject *dict;
    if (!(co->co_flags & TAL_CO_OPTIMIZED) && fr->f_locals != nullptr) {
        if (TalDict_CheckExact(fr->f_locals)) {
            dict = TalDict_Copy(fr->f_locals);
        } else {
            dict = TalDict_New();
            if (dict != nullptr && TalDict_Merge(dict, fr->f_locals, 1) < 0) {
                Tal_CLEAR(dict);
            }
        }
    } else {
        dict = TalDict_New();
    }
    if (dict == nullptr) return nullptr;
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        uint8_t kind = vm_local_kind(co, i);
        if (kind & TAL_CO_FAST_HIDDEN) continue;
        // Code that is not optimised keeps its plain names in f_locals, so only cells and free
        // variables are taken from the slots. They are written after the copy and win over an
        // entry with the same name.
        if (!(co->co_flags & TAL_CO_OPTIMIZED) && !(kind & (TAL_CO_FAST_CELL | TAL_CO_FAST_FREE))) continue;
        TalObject *value = frame_local_value(fr, co, i);
        if (value == nullptr) continue;
        if (TalDict_SetItem(dict, TalTuple_GET_ITEM(co->co_localsplusnames, i), value) < 0) {
            Tal_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

/* ---- the frame interface ------------------------------------------------------- */

int TalFrame_GetLineNumber(TalFrameObject *frame) {
    // A nonzero f_lineno counts only while a trace function is set; otherwise the line is worked
    // out from the current instruction.
    if (frame->f_lineno != 0 && frame->f_trace != nullptr) {
        return frame->f_lineno;
    }
    if (frame->f_frame == nullptr) return -1;
    return TalUnstable_InterpreterFrame_GetLine(frame->f_frame);
}

TalCodeObject *TalFrame_GetCode(TalFrameObject *frame) {
    return (TalCodeObject *)Tal_NewRef(vm_frame_code(frame->f_frame));
}

// Uses the recorded caller if there is one, else the live chain. A frame owned by its frame object
// is no longer in a chain, so a null f_back then means that no caller is known. NULL carries no
// error, as a failed allocation is cleared.
TalFrameObject *TalFrame_GetBack(TalFrameObject *frame) {
    if (frame->f_back != nullptr) {
        return (TalFrameObject *)Tal_NewRef(frame->f_back);
    }
    TalInterpreterFrame *fr = frame->f_frame;
    if (fr == nullptr || fr->owner == TAL_FRAME_OWNED_BY_FRAME_OBJECT) {
        return nullptr;
    }
    TalInterpreterFrame *prev = _TalVM_VisibleFrame(fr->previous);
    if (prev == nullptr) return nullptr;
    TalFrameObject *back = _TalVM_GetFrameObject(prev);
    if (back == nullptr) {
        TalErr_Clear();
        return nullptr;
    }
    return (TalFrameObject *)Tal_NewRef(back);
}

// Optimised code gets a proxy that writes through to the slots. Other code without cells gets its
// mapping itself, so changes reach the frame; with cells, or without a mapping, it gets a detached
// dict. The frame object must have an interpreter frame.
TalObject *TalFrame_GetLocals(TalFrameObject *frame) {
    TalInterpreterFrame *fr = frame->f_frame;
    TalCodeObject *co = vm_frame_code(fr);
    if (!(co->co_flags & TAL_CO_OPTIMIZED) && fr->f_locals != nullptr) {
        bool has_cells = co->co_ncellvars + co->co_nfreevars > 0;
        if (!has_cells) return Tal_NewRef(fr->f_locals);
    }
    if (!(co->co_flags & TAL_CO_OPTIMIZED)) return _TalVM_FrameLocalsDict(fr);
    return _TalVM_FrameLocalsProxy(frame);
}

TalObject *TalFrame_GetGlobals(TalFrameObject *frame) { return Tal_NewRef(frame->f_frame->f_globals); }

TalObject *TalFrame_GetBuiltins(TalFrameObject *frame) { return Tal_NewRef(frame->f_frame->f_builtins); }

TalObject *TalFrame_GetGenerator(TalFrameObject *frame) {
    TalInterpreterFrame *fr = frame->f_frame;
    if (fr == nullptr || fr->owner != TAL_FRAME_OWNED_BY_GENERATOR) {
        return nullptr;
    }
    return Tal_NewRef(vm_gen_of_frame(fr));
}

int TalFrame_GetLasti(TalFrameObject *frame) {
    if (frame->f_frame == nullptr) return -1;
    int lasti = vm_frame_lasti(frame->f_frame);
    if (lasti < 0) return -1;
    // Instructions are counted in 2-byte units and the result is in bytes, so unit 7 is reported
    // as 14.
    return lasti * (int)sizeof(uint16_t);
}

// Searches the slots first and then f_locals, and returns a new reference. A matching but unbound
// slot ends the first search, yet f_locals is still tried before NameError is set.
TalObject *TalFrame_GetVar(TalFrameObject *frame, TalObject *name) {
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "name must be str, not %s", Tal_TYPE(name)->tp_name);
        return nullptr;
    }
    TalInterpreterFrame *fr = frame->f_frame;
    TalCodeObject *co = vm_frame_code(fr);
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        TalObject *n = TalTuple_GET_ITEM(co->co_localsplusnames, i);
        if (n != name && !_TalUnicode_Equal(n, name)) continue;
        TalObject *value = frame_local_value(fr, co, i);
        if (value != nullptr) return Tal_NewRef(value);
        break;
    }
    if (fr->f_locals != nullptr) {
        TalObject *value = nullptr;
        if (TalMapping_GetOptionalItem(fr->f_locals, name, &value) < 0) return nullptr;
        if (value != nullptr) return value;
    }
    TalErr_Format(TalExc_NameError, "variable %R does not exist", name);
    return nullptr;
}

TalObject *TalFrame_GetVarString(TalFrameObject *frame, const char *name) {
    TalObject *n = TalUnicode_FromString(name);
    if (n == nullptr) return nullptr;
    TalObject *res = TalFrame_GetVar(frame, n);
    Tal_DECREF(n);
    return res;
}

// Makes a frame object with no call behind it: the frame data sits inside the object from the
// start and belongs to no thread's chain. globals must be a dict, while locals may be null.
TalFrameObject *TalFrame_New(TalThreadState *tstate, TalCodeObject *code, TalObject *globals, TalObject *locals) {
    if (vm_ensure_init() < 0) return nullptr;
    if (code == nullptr || !TalCode_Check(code) || globals == nullptr || !TalDict_Check(globals)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *builtins = _TalVM_BuiltinsFromGlobals(tstate, globals);
    if (builtins == nullptr) return nullptr;
    TalObject *func = _TalVM_NewFunction((TalObject *)code, globals, builtins, nullptr);
    if (func == nullptr) return nullptr;
    size_t extra = vm_frame_bytes(vm_code_frame_slots(code)) - sizeof(TalStackRef);
    auto *f = (TalFrameObject *)TalUnstable_Object_GC_NewWithExtraData(&TalFrame_Type, extra);
    if (f == nullptr) {
        Tal_DECREF(func);
        return nullptr;
    }
    TalInterpreterFrame *fr = vm_frame_object_data(f);
    TalFunctionObject *fn = (TalFunctionObject *)func;
    // The globals and builtins are passed as the function holds them, because the frame borrows
    // both and keeps the function alive. It takes its own reference to func, so the local one can
    // be dropped below.
    _TalVM_InitFrame(fr, func, code, fn->func_globals, fn->func_builtins, locals, TAL_FRAME_OWNED_BY_FRAME_OBJECT);
    fr->frame_obj = f;
    f->f_frame = fr;
    Tal_DECREF(func);
    TalObject_GC_Track(f);
    return f;
}

// Gives a new reference, whereas TalEval_GetFrame returns a borrowed one. Both clear a failed
// allocation, which then looks like having no frame.
TalFrameObject *TalThreadState_GetFrame(TalThreadState *tstate) {
    TalInterpreterFrame *fr = _TalVM_VisibleFrame(tstate->current_frame);
    if (fr == nullptr) return nullptr;
    TalFrameObject *f = _TalVM_GetFrameObject(fr);
    if (f == nullptr) {
        TalErr_Clear();
        return nullptr;
    }
    return (TalFrameObject *)Tal_NewRef(f);
}

TalFrameObject *TalEval_GetFrame(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    if (tstate == nullptr) return nullptr;
    TalInterpreterFrame *fr = _TalVM_VisibleFrame(tstate->current_frame);
    if (fr == nullptr) return nullptr;
    TalFrameObject *f = _TalVM_GetFrameObject(fr);
    if (f == nullptr) TalErr_Clear();
    return f;
}

namespace {

/* The innermost visible frame of the current thread, or NULL. */
TalInterpreterFrame *vm_visible_frame() {
    TalThreadState *tstate = _TalThreadState_GET();
    return tstate != nullptr ? _TalVM_VisibleFrame(tstate->current_frame) : nullptr;
}

/* The same, with SystemError when there is none. */
TalInterpreterFrame *vm_visible_frame_or_error() {
    TalInterpreterFrame *fr = vm_visible_frame();
    if (fr == nullptr) {
        TalErr_SetString(TalExc_SystemError, "frame does not exist");
    }
    return fr;
}

/* The locals mapping of a frame that is not optimised (borrowed), or NULL. */
TalObject *vm_frame_own_locals(TalInterpreterFrame *fr) {
    TalCodeObject *co = vm_frame_code(fr);
    return !(co->co_flags & TAL_CO_OPTIMIZED) ? fr->f_locals : nullptr;
}

}  // namespace

TalObject *TalEval_GetBuiltins(void) {
    TalInterpreterFrame *fr = vm_visible_frame();
    if (fr != nullptr) return fr->f_builtins;
    return _TalInterpreterState_GET()->builtins;
}

/* The builtin called name in the current frame's builtins, as a new
   reference; AttributeError when there is none. */
TalObject *_TalEval_GetBuiltin(TalObject *name) {
    TalObject *builtins = TalEval_GetBuiltins();
    TalObject *value = nullptr;
    // The lookup returns 0 for a missing key and a negative number for an error, so AttributeError
    // is set only for the former and another error is left as it is.
    if (builtins != nullptr && TalMapping_GetOptionalItem(builtins, name, &value) == 0) {
        TalErr_SetObject(TalExc_AttributeError, name);
    }
    return value;
}

TalObject *TalEval_GetGlobals(void) {
    TalInterpreterFrame *fr = vm_visible_frame();
    return fr != nullptr ? fr->f_globals : nullptr;
}

TalObject *TalEval_GetLocals(void) {
    TalInterpreterFrame *fr = vm_visible_frame_or_error();
    if (fr == nullptr) return nullptr;
    if (TalObject *locals = vm_frame_own_locals(fr)) return locals;
    /* Optimised frames: a snapshot kept by the frame object, so that the
       reference can be borrowed. */
    TalFrameObject *f = _TalVM_GetFrameObject(fr);
    if (f == nullptr) return nullptr;
    TalObject *snapshot = _TalVM_FrameLocalsDict(fr);
    if (snapshot == nullptr) return nullptr;
    // The cache takes over the new reference and drops the previous snapshot. A pointer from an
    // earlier call may therefore die here unless its caller took a reference.
    Tal_XSETREF(f->f_locals_cache, snapshot);
    return snapshot;
}

TalObject *TalEval_GetFrameBuiltins(void) { return Tal_XNewRef(TalEval_GetBuiltins()); }

TalObject *TalEval_GetFrameGlobals(void) { return Tal_XNewRef(TalEval_GetGlobals()); }

TalObject *TalEval_GetFrameLocals(void) {
    TalInterpreterFrame *fr = vm_visible_frame_or_error();
    if (fr == nullptr) return nullptr;
    if (TalObject *locals = vm_frame_own_locals(fr)) return Tal_NewRef(locals);
    return _TalVM_FrameLocalsDict(fr);
}

// Counts visible frames only: depth 0 is the innermost, and depth 2 lies two visible frames
// further out. A negative depth acts as 0 because the loop doesn't run.
TalObject *_TalVM_GetFrameAt(int depth) {
    TalThreadState *tstate = _TalThreadState_GET();
    TalInterpreterFrame *fr = _TalVM_VisibleFrame(tstate->current_frame);
    while (depth > 0 && fr != nullptr) {
        fr = _TalVM_VisibleFrame(fr->previous);
        depth--;
    }
    if (fr == nullptr) {
        TalErr_SetString(TalExc_ValueError, "call stack is not deep enough");
        return nullptr;
    }
    return Tal_XNewRef(_TalVM_GetFrameObject(fr));
}

TalObject *TalUnstable_InterpreterFrame_GetCode(TalInterpreterFrame *frame) {
    return Tal_NewRef(vm_frame_code(frame));
}

int TalUnstable_InterpreterFrame_GetLasti(TalInterpreterFrame *frame) {
    return vm_frame_lasti(frame) * (int)sizeof(uint16_t);
}

int TalUnstable_InterpreterFrame_GetLine(TalInterpreterFrame *frame) {
    TalCodeObject *co = vm_frame_code(frame);
    int lasti = vm_frame_lasti(frame);
    if (lasti < 0) return co->co_firstlineno;
    return _TalVM_CodeLine(co, lasti);
}

/* ---- line numbers ----------------------------------------------------------- */

namespace {

// Past the end, byte() gives 0, which has no continuation bit, so a number cut short ends there
// instead of reading beyond the table.
struct LineReader {
    const uint8_t *p;
    const uint8_t *end;
    bool more() const { return p < end; }
    unsigned byte() { return p < end ? *p++ : 0; }
    // Numbers come in groups of 6 bits, lowest first, with bit 64 set when another group follows.
    // The bytes 65 and 2 give 1 + (2 << 6) = 129.
    unsigned varint() {
        unsigned b = byte();
        unsigned value = b & 63;
        int shift = 0;
        while (b & 64) {
            b = byte();
            shift += 6;
            value |= (b & 63) << shift;
        }
        return value;
    }
    // The lowest bit is the sign and the rest is the size: 6 gives 3, and 7 gives -3.
    int svarint() {
        unsigned v = varint();
        return (v & 1) ? -(int)(v >> 1) : (int)(v >> 1);
    }
};

}  // namespace

// Reads the entries from the start, since lines are stored as changes from the entry before. The
// result is -1 for an entry without a line, an offset past the entries or a table that is not a
// bytes object.
int _TalVM_CodeLine(TalCodeObject *co, int unit_offset) {
    if (unit_offset < 0) return co->co_firstlineno;
    if (co->co_linetable == nullptr || !TalBytes_Check(co->co_linetable)) return -1;
    LineReader r{(const uint8_t *)TalBytes_AS_STRING(co->co_linetable),
                 (const uint8_t *)TalBytes_AS_STRING(co->co_linetable) + TalBytes_GET_SIZE(co->co_linetable)};
    int line = co->co_firstlineno;
    int pos = 0;
    while (r.more()) {
        unsigned first = r.byte();
        if (!(first & 0x80)) break;
        int kind = (first >> 3) & 15;
        // One byte carries both parts: 0x82 has kind 0 and length 2 + 1 = 3 units.
        int length = (int)(first & 7) + 1;
        int entry_line = line;
        if (kind == TAL_CODE_LOCATION_NONE) {
            // line itself is left alone, so that the next change counts from the last real line.
            entry_line = -1;
        } else if (kind == TAL_CODE_LOCATION_LONG) {
            line += r.svarint();
            entry_line = line;
            // The remaining numbers are read only to get past them; leaving one out would make the
            // next entry start at the wrong byte.
            r.varint();
            r.varint();
            r.varint();
        } else if (kind == TAL_CODE_LOCATION_NO_COLUMNS) {
            line += r.svarint();
            entry_line = line;
        } else if (kind >= TAL_CODE_LOCATION_ONE_LINE0) {
            // The kind itself holds the change: TAL_CODE_LOCATION_ONE_LINE0 + 2 means two lines
            // further. The test above has no upper bound, so the other named kinds have to be
            // tested before it.
            line += kind - TAL_CODE_LOCATION_ONE_LINE0;
            entry_line = line;
            r.byte();
            r.byte();
        } else {
            r.byte();
        }
        // An entry covers units pos to pos + length - 1: with pos 4 and length 3, units 4, 5 and 6
        // match and unit 7 moves on.
        if (unit_offset < pos + length) return entry_line;
        pos += length;
    }
    return -1;
}

int _TalVM_InitFrameTypes(void) {
    if (TalType_Ready(&TalFrameLocalsProxy_Type) < 0) return -1;
    return TalType_Ready(&TalFrame_Type);
}
