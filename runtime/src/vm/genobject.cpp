/* Generators, coroutines and async generators.

   Each holds its interpreter frame embedded at the end of the object
   (owner TAL_FRAME_OWNED_BY_GENERATOR): a suspended frame is in no
   thread's chain, and resuming links it in again on top of the caller.
   The handled-exception stack is switched to the generator's own entry for
   the length of a run. Async generators mark the values they yield with
   a wrapper (ASYNC_GEN_WRAP) so that asend/athrow tell them apart from
   the awaits in between. Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"
#include "internal/gc.h"

#include <cstring>

namespace {

// The constructors and type checks below need the addresses of these three types, while their
// definitions, with slot tables naming functions from all over the file, can only come at the end.
extern TalTypeObject AsyncGenASend_Type;
extern TalTypeObject AsyncGenAThrow_Type;
extern TalTypeObject AsyncGenWrappedValue_Type;

TalGenObject *gen(TalObject *op) { return (TalGenObject *)op; }
TalInterpreterFrame *gen_frame(TalObject *op) { return &gen(op)->gi_iframe; }

// Only used in error messages. Anything that is neither a coroutine nor an async generator is
// called a generator, so the caller must pass one of the three kinds.
const char *kind_name(TalObject *op) {
    if (TalCoro_CheckExact(op)) return "coroutine";
    if (TalAsyncGen_CheckExact(op)) return "async generator";
    return "generator";
}

/* Hooks of async generators (per thread). */
thread_local TalObject *asyncgen_firstiter;
// Both hooks hold a strong reference or NULL when unset. They are replaced by
// _TalGen_SetAsyncGenHooks and read when an async generator is first used, in asyncgen_init_hooks.
thread_local TalObject *asyncgen_finalizer;

}  // namespace

/* ---- making generators -------------------------------------------------- */

TalObject *_TalGen_FromFrame(TalThreadState *ts, TalInterpreterFrame *frame) {
    (void)ts;
    // The code flags alone pick the type. The coroutine flag is tested first, and code with
    // neither flag makes a plain generator.
    TalCodeObject *co = vm_frame_code(frame);
    TalTypeObject *type = (co->co_flags & TAL_CO_COROUTINE)         ? &TalCoro_Type
                          : (co->co_flags & TAL_CO_ASYNC_GENERATOR) ? &TalAsyncGen_Type
                                                                    : &TalGen_Type;
    Tal_ssize_t slots = vm_code_frame_slots(co);
    size_t need = vm_frame_bytes(slots);
    // TalGenObject already contains one TalInterpreterFrame, so only the part of the frame beyond
    // that struct is extra. With a struct of 80 bytes and a need of 120, extra is 40; with a need
    // of 80 or less it is 0, which also keeps the unsigned subtraction from wrapping.
    size_t extra = need > sizeof(TalInterpreterFrame) ? need - sizeof(TalInterpreterFrame) : 0;
    TalGenObject *g = (TalGenObject *)TalUnstable_Object_GC_NewWithExtraData(type, extra);
    // Nothing has been moved yet, so on failure the caller's frame still owns all its references.
    if (g == nullptr) return nullptr;
    TalInterpreterFrame *gf = &g->gi_iframe;
    // Only the bytes up to the stack pointer are live, so the copy stops there. The copied stack
    // pointer still points into the old frame and is rebuilt from the same offset in the new one.
    size_t used = (size_t)((char *)vm_frame_sp(frame) - (char *)frame);
    memcpy((void *)gf, (void *)frame, used);
    vm_frame_set_sp(gf, (TalObject **)((char *)gf + used));
    gf->owner = TAL_FRAME_OWNED_BY_GENERATOR;
    gf->previous = nullptr;
    // A frame object made before the move must follow the frame to its new address, or it would
    // keep pointing at the caller's frame.
    if (gf->frame_obj != nullptr) gf->frame_obj->f_frame = gf;
    // Read from the old frame, so this has to come before f_funcobj is zeroed below. The names are
    // taken from the function because they can be changed there; the code object's names serve
    // when there is no function.
    TalObject *func = TalStackRef_AsObject(frame->f_funcobj);
    if (TalFunction_Check(func)) {
        g->gi_name = Tal_NewRef(((TalFunctionObject *)func)->func_name);
        g->gi_qualname = Tal_NewRef(((TalFunctionObject *)func)->func_qualname);
    } else {
        g->gi_name = Tal_NewRef(co->co_name);
        g->gi_qualname = Tal_NewRef(co->co_qualname);
    }
    g->gi_frame_state = TAL_GEN_CREATED;
    /* The references now belong to the generator's frame. */
    frame->frame_obj = nullptr;
    // Setting the stack pointer back to the first local makes the old frame look empty. Together
    // with the zeroed fields this stops its cleanup from releasing references that memcpy handed
    // to the generator.
    vm_frame_set_sp(frame, vm_frame_locals(frame));
    frame->f_locals = nullptr;
    frame->f_funcobj.bits = 0;
    frame->f_executable.bits = 0;
    // Tracking comes last, once frame, names and state are filled in, because the collector may
    // call gen_traverse on a tracked object at any later allocation.
    TalObject_GC_Track(g);
    return (TalObject *)g;
}

// Returns a borrowed reference. It works in each state, since a finished generator still keeps its
// code in f_executable.
TalCodeObject *TalGen_GetCode(TalObject *op) {
    if (op == nullptr || !vm_is_gen_like(op)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return vm_frame_code(gen_frame(op));
}

// Returns a new reference to the object the generator is waiting on through yield from or await,
// or NULL without an exception when there is none. gen_close and gen_throw_impl use it to reach
// the delegate before the generator itself.
TalObject *_TalGen_YieldFrom(TalGenObject *g) {
    TalInterpreterFrame *f = &g->gi_iframe;
    bool delegating = g->gi_frame_state == TAL_GEN_SUSPENDED_YIELD_FROM;
    if (!delegating && g->gi_frame_state == TAL_GEN_SUSPENDED) {
        // A plain suspended state can still hide a delegation, so the code unit after the current
        // instruction is examined: the low byte is the opcode, the high byte its argument. RESUME
        // with argument 3 counts as delegating, RESUME with argument 1 does not.
        uint16_t next = f->instr_ptr[1];
        delegating = (next & 0xff) == RESUME && (next >> 8) >= 2;
    }
    if (!delegating) return nullptr;
    TalObject **sp = vm_frame_sp(f);
    // The delegate is the top of the operand stack, so an empty stack means there is none to
    // return.
    if (sp <= vm_frame_stack_base(f)) return nullptr;
    return Tal_XNewRef(sp[-1]);
}

/* ---- stop values --------------------------------------------------------- */

int _TalGen_SetStopIterationValue(TalObject *value) {
    // Plain values, including NULL, can be set directly and become the argument of the exception
    // when it is built. Tuples and exception instances take the longer way below.
    if (value == nullptr || (!TalTuple_Check(value) && !TalExceptionInstance_Check(value))) {
        TalErr_SetObject(TalExc_StopIteration, value);
        return 0;
    }
    // A tuple set directly would be spread into constructor arguments, and an exception instance
    // would be taken as the exception itself. Building the object by hand keeps them whole: a
    // generator returning (1, 2) gives a StopIteration whose value is (1, 2), not 1.
    TalObject *e = TalObject_CallOneArg(TalExc_StopIteration, value);
    if (e == nullptr) return -1;
    TalErr_SetObject(TalExc_StopIteration, e);
    Tal_DECREF(e);
    return 0;
}

// Turns the end of an iteration into a value. A pending StopIteration is consumed and its value
// returned as a new reference; no pending exception counts as a return of None. For another
// exception the result is -1, the exception stays pending and *pvalue is not written.
int _TalGen_FetchStopIterationValue(TalObject **pvalue) {
    TalObject *value = nullptr;
    if (TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalObject *exc = TalErr_GetRaisedException();
        value = ((TalStopIterationObject *)exc)->value;
        // The new reference must be taken before exc is released, since exc may hold the last one
        // to the value.
        value = Tal_NewRef(value != nullptr ? value : Tal_None);
        Tal_DECREF(exc);
    } else if (TalErr_Occurred()) {
        return -1;
    }
    *pvalue = value != nullptr ? value : Tal_NewRef(Tal_None);
    return 0;
}

/* ---- running ---------------------------------------------------------------- */

namespace {

// Core of all resumption. It checks the state, pushes the sent value, links the generator's
// exception entry and runs the frame. TALGEN_NEXT means a yield and TALGEN_RETURN a return, both
// with a new reference in *result; TALGEN_ERROR leaves *result NULL. With exc set, the caller must
// already have an exception pending, which is raised at the suspended yield. from_loop says that
// no entry frame is to be pushed here, and closing suppresses the reuse error for finished
// coroutines.
TalSendResult send_impl(TalThreadState *ts, TalGenObject *g, TalObject *value, int exc, int from_loop, int closing,
                        TalObject **result) {
    TalObject *self = (TalObject *)g;
    TalInterpreterFrame *frame = &g->gi_iframe;
    *result = nullptr;
    int8_t state = g->gi_frame_state;
    // A frame that has not started has no yield to receive the value, so only None or NULL is
    // accepted. With exc set the value does not matter.
    if (state == TAL_GEN_CREATED && !exc && value != nullptr && value != Tal_None) {
        TalErr_Format(TalExc_TypeError, "can't send non-None value to a just-started %s", kind_name(self));
        return TALGEN_ERROR;
    }
    // Guards against re-entry, for example a body that calls next() on its own generator. Running
    // the same frame twice would corrupt its stack. gen_close and gen_throw_impl also set this
    // state while they work on the delegate.
    if (state == TAL_GEN_EXECUTING) {
        TalErr_Format(TalExc_ValueError, "%s already executing", kind_name(self));
        return TALGEN_ERROR;
    }
    // A finished frame is not run again. Sending a value, None included, reports a return of None.
    // With exc set the pending exception just stays in place, and with a NULL value the error
    // comes back with no exception set, which asyncgen_unwrap_value turns into StopAsyncIteration.
    if (state >= TAL_GEN_COMPLETED) {
        if (TalCoro_CheckExact(self) && !closing) {
            TalErr_SetString(TalExc_RuntimeError, "cannot reuse already awaited coroutine");
        } else if (value != nullptr && !exc) {
            *result = Tal_NewRef(Tal_None);
            return TALGEN_RETURN;
        }
        return TALGEN_ERROR;
    }
    /* The sent value (None when thrown into) becomes the result of the
       suspended yield; a frame that has not started takes it only when its
       code pops it. */
    bool push = true;
    if (state == TAL_GEN_CREATED) {
        // Looks at the opcode after the current instruction. Pushing when no POP_TOP follows would
        // leave an extra item on the stack, and skipping the push when one does would make it pop
        // below the stack base.
        push = (frame->instr_ptr[1] & 0xff) == POP_TOP;
    }
    if (push) {
        TalObject **sp = vm_frame_sp(frame);
        *sp++ = Tal_NewRef(value != nullptr ? value : Tal_None);
        vm_frame_set_sp(frame, sp);
    }
    // Must be set before the frame runs: it blocks re-entry, and the value found afterwards tells
    // whether the body yielded or finished.
    g->gi_frame_state = TAL_GEN_EXECUTING;
    // Puts the generator's own entry on top of the thread's handled-exception stack, so that an
    // exception being handled inside the body survives a yield without leaking to the caller. The
    // link is undone right after the run, because the next resume may come from another place with
    // another stack.
    g->gi_exc_state.previous_item = ts->exc_info;
    ts->exc_info = &g->gi_exc_state;
    VMEntryFrame entry;
    // The entry frame lives on the C stack of this call, so push and pop must enclose the
    // evaluation exactly. A caller inside the interpreter loop passes from_loop and skips both.
    if (!from_loop) _TalVM_PushEntryFrame(ts, &entry);
    TalObject *res = vm_eval_frame(ts, frame, exc);
    if (!from_loop) _TalVM_PopEntryFrame(ts, &entry);
    ts->exc_info = g->gi_exc_state.previous_item;
    g->gi_exc_state.previous_item = nullptr;
    if (g->gi_frame_state == TAL_GEN_EXECUTING) {
        /* An evaluator hook that did not run the frame. */
        g->gi_frame_state = TAL_GEN_SUSPENDED;
    }
    if (g->gi_frame_state >= TAL_GEN_COMPLETED) {
        // A finished body handles no exception any more, so the saved one is dropped now instead
        // of living as long as the generator object.
        Tal_CLEAR(g->gi_exc_state.exc_value);
    }
    if (res != nullptr) {
        *result = res;
        // The evaluator leaves one of the states below EXECUTING when the body yielded. Any later
        // state together with a result means the body returned it.
        return g->gi_frame_state < TAL_GEN_EXECUTING ? TALGEN_NEXT : TALGEN_RETURN;
    }
    /* A StopIteration that escapes the body is a bug in the body. */
    bool async_gen = TalAsyncGen_CheckExact(self);
    // Left alone, an escaping StopIteration would look like a normal end to whoever iterates. It
    // becomes a RuntimeError such as "generator raised StopIteration". StopAsyncIteration is
    // replaced only for async generators, where it would signal the end in the same way.
    if (TalErr_ExceptionMatches(TalExc_StopIteration) ||
        (async_gen && TalErr_ExceptionMatches(TalExc_StopAsyncIteration))) {
        const char *what = TalErr_ExceptionMatches(TalExc_StopIteration) ? "StopIteration" : "StopAsyncIteration";
        TalObject *cause = TalErr_GetRaisedException();
        TalErr_Format(TalExc_RuntimeError, "%s raised %s", kind_name(self), what);
        TalObject *err = TalErr_GetRaisedException();
        // The original exception becomes both cause and context. Each setter is given a reference
        // of its own: the new one here, and the one from TalErr_GetRaisedException on the next
        // line.
        TalException_SetCause(err, Tal_NewRef(cause));
        TalException_SetContext(err, cause);
        TalErr_SetRaisedException(err);
    }
    return TALGEN_ERROR;
}

/* The generator protocol as Talvo sees it: a value, or NULL with
   StopIteration (StopAsyncIteration for async generators) at the end. */
TalObject *gen_send_ex(TalObject *self, TalObject *arg, int exc, int closing) {
    TalThreadState *ts = _TalThreadState_GET();
    TalObject *result = nullptr;
    TalSendResult r = send_impl(ts, gen(self), arg, exc, 0, closing, &result);
    if (r == TALGEN_NEXT) return result;
    if (r == TALGEN_RETURN) {
        // None takes the short way because a bare StopIteration already reads as None. Async
        // generators end with StopAsyncIteration instead.
        if (result == Tal_None) {
            TalErr_SetNone(TalAsyncGen_CheckExact(self) ? TalExc_StopAsyncIteration : TalExc_StopIteration);
        } else {
            _TalGen_SetStopIterationValue(result);
        }
        Tal_DECREF(result);
    }
    return nullptr;
}

}  // namespace

// Entry point for code outside this file. closing is fixed at 0, so resuming a finished coroutine
// through here raises the reuse error.
TalSendResult _TalGen_Send(TalThreadState *ts, TalGenObject *g, TalObject *value, int exc, int from_loop,
                           TalObject **result) {
    return send_impl(ts, g, value, exc, from_loop, 0, result);
}

namespace {

TalObject *gen_send(TalObject *self, TalObject *arg) { return gen_send_ex(self, arg, 0, 0); }

// Goes to send_impl directly so that a return of None can end the iteration with NULL and no
// exception set, which the iterator protocol allows. This saves building a StopIteration for each
// finished loop; other return values are still carried by one.
TalObject *gen_iternext(TalObject *self) {
    TalObject *result = nullptr;
    TalSendResult r = send_impl(_TalThreadState_GET(), gen(self), Tal_None, 0, 0, 0, &result);
    if (r == TALGEN_NEXT) return result;
    if (r == TALGEN_RETURN) {
        if (result != Tal_None) _TalGen_SetStopIterationValue(result);
        Tal_DECREF(result);
    }
    return nullptr;
}

// The am_send slot hands the return value over through *result, so no StopIteration is made and
// taken apart again when an await or yield from finishes.
TalSendResult gen_am_send(TalObject *self, TalObject *arg, TalObject **result) {
    return send_impl(_TalThreadState_GET(), gen(self), arg, 0, 0, 0, result);
}

TalObject *gen_close(TalObject *self, TalObject *unused);

/* Closes what a generator delegates to; 0 or -1. */
int gen_close_iter(TalObject *yf) {
    TalObject *retval = nullptr;
    // Exact generators and coroutines are closed directly. For other objects a missing close
    // method is fine and counts as success.
    if (TalGen_CheckExact(yf) || TalCoro_CheckExact(yf)) {
        retval = gen_close(yf, nullptr);
        if (retval == nullptr) return -1;
    } else {
        TalObject *meth = nullptr;
        if (TalObject_GetOptionalAttrString(yf, "close", &meth) < 0) {
            // A failed lookup is reported but does not stop the closing: meth stays NULL, and the
            // generator still gets its GeneratorExit.
            TalErr_WriteUnraisable(yf);
        }
        if (meth != nullptr) {
            retval = TalObject_CallNoArgs(meth);
            Tal_DECREF(meth);
            if (retval == nullptr) return -1;
        }
    }
    Tal_XDECREF(retval);
    return 0;
}

TalObject *gen_close(TalObject *self, TalObject *) {
    TalGenObject *g = gen(self);
    if (g->gi_frame_state == TAL_GEN_CREATED) {
        /* Never started: nothing to run, just finish it. */
        TalObject *code = Tal_NewRef(vm_frame_code(&g->gi_iframe));
        // The state changes before the frame is cleared, since releasing locals can run arbitrary
        // code that may look at this generator and must find it finished.
        g->gi_frame_state = TAL_GEN_CLEARED;
        _TalVM_ClearFrame(&g->gi_iframe);
        // Clearing the frame dropped its code reference. Putting the saved one back keeps gi_code
        // and __sizeof__ working, and gen_dealloc releases it later.
        g->gi_iframe.f_executable.bits = (uintptr_t)code;
        Tal_RETURN_NONE;
    }
    if (g->gi_frame_state >= TAL_GEN_COMPLETED) Tal_RETURN_NONE;
    int err = 0;
    TalObject *yf = _TalGen_YieldFrom(g);
    if (yf != nullptr) {
        int8_t state = g->gi_frame_state;
        // While the delegate closes, code it runs may try to resume this generator; the executing
        // state makes that fail with ValueError. The old state must return before gen_send_ex,
        // which would otherwise refuse as well.
        g->gi_frame_state = TAL_GEN_EXECUTING;
        err = gen_close_iter(yf);
        g->gi_frame_state = state;
        Tal_DECREF(yf);
    }
    // If closing the delegate failed, its exception is still pending and is thrown into the body
    // instead of GeneratorExit.
    if (err == 0) TalErr_SetNone(TalExc_GeneratorExit);
    TalObject *retval = gen_send_ex(self, Tal_None, 1, 1);
    // A result here means the body caught GeneratorExit and yielded again, so it is still
    // suspended and cannot count as closed.
    if (retval != nullptr) {
        Tal_DECREF(retval);
        TalErr_Format(TalExc_RuntimeError, "%s ignored GeneratorExit", kind_name(self));
        return nullptr;
    }
    // The body caught GeneratorExit and returned. Its value becomes the result of close(): a body
    // ending with return 5 makes close() return 5.
    if (TalErr_ExceptionMatches(TalExc_StopIteration)) {
        TalObject *value = nullptr;
        _TalGen_FetchStopIterationValue(&value);
        return value;
    }
    // The usual end: GeneratorExit passed through the body untouched. Other exceptions stay
    // pending and reach the caller.
    if (TalErr_ExceptionMatches(TalExc_GeneratorExit)) {
        TalErr_Clear();
        Tal_RETURN_NONE;
    }
    return nullptr;
}

/* Throws (typ, val, tb) into the generator, through what it delegates
   to first. */
TalObject *gen_throw_impl(TalObject *self, int close_on_genexit, TalObject *typ, TalObject *val, TalObject *tb) {
    TalGenObject *g = gen(self);
    TalObject *yf = _TalGen_YieldFrom(g);
    if (yf != nullptr) {
        TalThreadState *ts = _TalThreadState_GET();
        TalInterpreterFrame *frame = &g->gi_iframe;
        TalObject *ret = nullptr;
        int8_t state = g->gi_frame_state;
        // With close_on_genexit a GeneratorExit closes the delegate instead of being thrown into
        // it, and is then raised in this generator. The asend and athrow objects pass 0, so there
        // the delegate gets the exception through its throw.
        if (TalErr_GivenExceptionMatches(typ, TalExc_GeneratorExit) && close_on_genexit) {
            g->gi_frame_state = TAL_GEN_EXECUTING;
            int err = gen_close_iter(yf);
            g->gi_frame_state = state;
            Tal_DECREF(yf);
            // Closing the delegate raised something new; that exception is raised at the yield in
            // place of the GeneratorExit.
            if (err < 0) return gen_send_ex(self, Tal_None, 1, 0);
            goto throw_here;
        }
        if (TalGen_CheckExact(yf) || TalCoro_CheckExact(yf)) {
            /* The delegate runs on top of this frame. */
            TalInterpreterFrame *prev = ts->current_frame;
            // Linking this frame between the caller and the delegate gives stack walks the same
            // chain as a normal resume. It has to be taken out again before gen_send_ex below,
            // which runs this frame itself.
            frame->previous = prev;
            ts->current_frame = frame;
            g->gi_frame_state = TAL_GEN_EXECUTING;
            ret = gen_throw_impl(yf, close_on_genexit, typ, val, tb);
            g->gi_frame_state = state;
            ts->current_frame = prev;
            frame->previous = nullptr;
        } else {
            TalObject *meth = nullptr;
            if (TalObject_GetOptionalAttrString(yf, "throw", &meth) < 0) {
                Tal_DECREF(yf);
                return nullptr;
            }
            // A delegate without throw, such as a plain list iterator, cannot take the exception,
            // so it is raised in this generator at the yield.
            if (meth == nullptr) {
                Tal_DECREF(yf);
                goto throw_here;
            }
            g->gi_frame_state = TAL_GEN_EXECUTING;
            // The argument list ends at the first NULL. With the single-argument form val is NULL,
            // so the delegate's throw sees only typ.
            ret = TalObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
            g->gi_frame_state = state;
            Tal_DECREF(meth);
        }
        Tal_DECREF(yf);
        if (ret == nullptr) {
            /* The delegate let the exception out (or finished): the
               generator's own handler takes it at the yield. */
            ret = gen_send_ex(self, Tal_None, 1, 0);
        }
        return ret;
    }
throw_here : {
    // From here on NULL stands for a traceback that was not given, whether it was left out or
    // passed as None.
    if (tb == Tal_None) tb = nullptr;
    if (tb != nullptr && !TalTraceBack_Check(tb)) {
        TalErr_SetString(TalExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    TalObject *exc;
    // Builds the exception the way raise does. An instance of the class is used as it is, a
    // missing value calls the class without arguments, and a tuple is spread: throw(ValueError,
    // (1, 2)) raises ValueError(1, 2). Other values become the single argument.
    if (TalExceptionClass_Check(typ)) {
        if (val != nullptr && TalObject_TypeCheck(val, (TalTypeObject *)typ)) {
            exc = Tal_NewRef(val);
        } else if (val == nullptr || val == Tal_None) {
            exc = TalObject_CallNoArgs(typ);
        } else if (TalTuple_Check(val)) {
            exc = TalObject_Call(typ, val, nullptr);
        } else {
            exc = TalObject_CallOneArg(typ, val);
        }
        if (exc == nullptr) return nullptr;
        // A class may define __new__ so that calling it returns something else, which must not be
        // set as the raised exception.
        if (!TalExceptionInstance_Check(exc)) {
            TalErr_Format(TalExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                          typ, Tal_TYPE(exc)->tp_name);
            Tal_DECREF(exc);
            return nullptr;
        }
    } else if (TalExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Tal_None) {
            TalErr_SetString(TalExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Tal_NewRef(typ);
    } else {
        TalErr_Format(TalExc_TypeError,
                      "exceptions must be classes or instances deriving from BaseException, not %s",
                      Tal_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != nullptr && TalException_SetTraceback(exc, tb) < 0) {
        Tal_DECREF(exc);
        return nullptr;
    }
    // gen_send_ex with exc set expects a pending exception, so it is set first; this call takes
    // over the reference in exc.
    TalErr_SetRaisedException(exc);
    return gen_send_ex(self, Tal_None, 1, 0);
}
}

/* throw(value) or the older throw(type[, value[, traceback]]). */
bool parse_throw_args(TalObject *const *args, Tal_ssize_t nargs, const char *name, TalObject **typ,
                      TalObject **val, TalObject **tb) {
    // On success the three results are borrowed from args, with NULL for those left out. The
    // caller must not release them and has to take references to keep them beyond the call.
    if (!_TalArg_CheckPositional(name, nargs, 1, 3)) return false;
    // The warning returns a negative value when warnings are turned into errors; the call then
    // fails before anything is thrown.
    if (nargs > 1 &&
        TalErr_WarnEx(
            TalExc_DeprecationWarning,
            "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
            1) < 0) {
        return false;
    }
    *typ = args[0];
    *val = nargs > 1 ? args[1] : nullptr;
    *tb = nargs > 2 ? args[2] : nullptr;
    return true;
}

TalObject *gen_throw(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *typ, *val, *tb;
    if (!parse_throw_args(args, nargs, "throw", &typ, &val, &tb)) return nullptr;
    return gen_throw_impl(self, 1, typ, val, tb);
}

/* ---- object behaviour ---------------------------------------------------------- */

void gen_finalize(TalObject *self) {
    TalGenObject *g = gen(self);
    if (g->gi_frame_state >= TAL_GEN_COMPLETED) return;
    // Finalizers can run in the middle of exception handling. The pending exception is set aside
    // and restored on both ways out, so the code run here neither sees nor destroys it.
    TalObject *saved = TalErr_GetRaisedException();
    // The hook gets the generator because closing it may need awaits, which cannot be done here.
    // It is skipped once aclose() or the end of iteration has set gi_closed.
    if (TalAsyncGen_CheckExact(self) && g->gi_origin_or_finalizer != nullptr && !g->gi_closed) {
        TalObject *finalizer = g->gi_origin_or_finalizer;
        // Emptying the field first means the hook is called at most once, even if the generator is
        // revived and finalized again. The local variable now owns the reference.
        g->gi_origin_or_finalizer = nullptr;
        TalObject *res = TalObject_CallOneArg(finalizer, self);
        Tal_DECREF(finalizer);
        if (res == nullptr) {
            TalErr_WriteUnraisable(self);
        } else {
            Tal_DECREF(res);
        }
        TalErr_SetRaisedException(saved);
        return;
    }
    TalObject *res = nullptr;
    // A coroutine that never started has no code to unwind, so it is only reported. Its frame is
    // released later by gen_dealloc.
    if (TalCoro_CheckExact(self) && g->gi_frame_state == TAL_GEN_CREATED) {
        if (TalErr_WarnFormat(TalExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", g->gi_qualname) < 0) {
            TalErr_WriteUnraisable(self);
        }
        res = Tal_NewRef(Tal_None);
    } else {
        res = gen_close(self, nullptr);
    }
    if (res == nullptr) {
        if (TalErr_Occurred()) TalErr_WriteUnraisable(self);
    } else {
        Tal_DECREF(res);
    }
    TalErr_SetRaisedException(saved);
}

void gen_dealloc(TalObject *self) {
    TalGenObject *g = gen(self);
    TalObject_GC_UnTrack(self);
    if (g->gi_weakreflist != nullptr) TalObject_ClearWeakRefs(self);
    // The finalizer may revive the object, which must then be known to the collector, so it is
    // tracked again for that call and untracked only once destruction is certain.
    TalObject_GC_Track(self);
    if (TalObject_CallFinalizerFromDealloc(self)) return; /* resurrected */
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(g->gi_origin_or_finalizer);
    TalInterpreterFrame *f = &g->gi_iframe;
    // An unfinished frame still owns locals, stack and code, and all are released together. A
    // finished one has only its code reference left. The state is set first for the same reason as
    // in gen_close.
    if (g->gi_frame_state < TAL_GEN_COMPLETED) {
        g->gi_frame_state = TAL_GEN_CLEARED;
        _TalVM_ClearFrame(f);
    } else {
        TalObject *code = TalStackRef_AsObject(f->f_executable);
        f->f_executable.bits = 0;
        Tal_XDECREF(code);
    }
    Tal_CLEAR(g->gi_name);
    Tal_CLEAR(g->gi_qualname);
    Tal_CLEAR(g->gi_exc_state.exc_value);
    TalObject_GC_Del(self);
}

int gen_traverse(TalObject *self, visitproc visit, void *arg) {
    TalGenObject *g = gen(self);
    Tal_VISIT(g->gi_name);
    Tal_VISIT(g->gi_qualname);
    Tal_VISIT(g->gi_origin_or_finalizer);
    Tal_VISIT(g->gi_exc_state.exc_value);
    TalInterpreterFrame *f = &g->gi_iframe;
    // Visited in each state, because the code reference outlives the rest of the frame.
    Tal_VISIT(TalStackRef_AsObject(f->f_executable));
    if (g->gi_frame_state < TAL_GEN_EXECUTING) {
        /* A running frame is part of the thread's stack, not ours. */
        Tal_VISIT(TalStackRef_AsObject(f->f_funcobj));
        Tal_VISIT(f->f_locals);
        Tal_VISIT(f->frame_obj);
        // Locals and operand stack lie next to each other, so one loop up to the stack pointer
        // covers both. Slots above it hold stale data and must not be visited.
        for (TalObject **p = vm_frame_locals(f); p < vm_frame_sp(f); p++) {
            Tal_VISIT(*p);
        }
    }
    return 0;
}

// Spells the kind as async_generator, the type's name, unlike kind_name, whose wording is meant
// for sentences.
TalObject *gen_repr(TalObject *self) {
    const char *kind = TalCoro_CheckExact(self)       ? "coroutine"
                       : TalAsyncGen_CheckExact(self) ? "async_generator"
                                                      : "generator";
    return TalUnicode_FromFormat("<%s object %U at %p>", kind, gen(self)->gi_qualname, self);
}

TalObject *gen_get_name(TalObject *self, void *) { return Tal_NewRef(gen(self)->gi_name); }

// value is NULL when the attribute is deleted, which is refused like a non-string. gi_name
// therefore stays a string for as long as the object lives.
int gen_set_name(TalObject *self, TalObject *value, void *) {
    if (value == nullptr || !TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Tal_XSETREF(gen(self)->gi_name, Tal_NewRef(value));
    return 0;
}

TalObject *gen_get_qualname(TalObject *self, void *) { return Tal_NewRef(gen(self)->gi_qualname); }

int gen_set_qualname(TalObject *self, TalObject *value, void *) {
    if (value == nullptr || !TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Tal_XSETREF(gen(self)->gi_qualname, Tal_NewRef(value));
    return 0;
}

TalObject *gen_get_frame(TalObject *self, void *) {
    TalGenObject *g = gen(self);
    // The frame's contents are gone after the end, so no frame object may be made for it.
    if (g->gi_frame_state >= TAL_GEN_COMPLETED) Tal_RETURN_NONE;
    TalFrameObject *f = _TalVM_GetFrameObject(&g->gi_iframe);
    // The frame object belongs to the frame; the caller gets a reference of its own, or NULL if it
    // could not be made.
    return Tal_XNewRef(f);
}

TalObject *gen_get_running(TalObject *self, void *) {
    return TalBool_FromLong(gen(self)->gi_frame_state == TAL_GEN_EXECUTING);
}

TalObject *gen_get_suspended(TalObject *self, void *) {
    int8_t s = gen(self)->gi_frame_state;
    return TalBool_FromLong(s == TAL_GEN_SUSPENDED || s == TAL_GEN_SUSPENDED_YIELD_FROM);
}

TalObject *gen_get_code(TalObject *self, void *) { return Tal_NewRef(vm_frame_code(gen_frame(self))); }

TalObject *gen_get_yieldfrom(TalObject *self, void *) {
    TalObject *yf = _TalGen_YieldFrom(gen(self));
    return yf != nullptr ? yf : Tal_NewRef(Tal_None);
}

TalObject *gen_get_none(TalObject *, void *) { Tal_RETURN_NONE; }

// Differs from gi_running: it stays true between the steps of one asend or athrow, even while the
// frame itself is suspended in an await.
TalObject *asyncgen_get_running(TalObject *self, void *) { return TalBool_FromLong(gen(self)->gi_running_async); }

TalObject *gen_sizeof(TalObject *self, TalObject *) {
    size_t size = sizeof(TalGenObject);
    // Must match the size computed in _TalGen_FromFrame, since the frame's extra room is not part
    // of the type's basic size.
    size_t need = vm_frame_bytes(vm_code_frame_slots(vm_frame_code(gen_frame(self))));
    if (need > sizeof(TalInterpreterFrame)) size += need - sizeof(TalInterpreterFrame);
    return TalLong_FromSize_t(size);
}

TalObject *gen_close_meth(TalObject *self, TalObject *) { return gen_close(self, nullptr); }

// The prefix has to be a string literal, because it is joined to the suffix by literal
// concatenation: "gi" makes "gi_frame". The last entry has no comma, so the user writes it after
// the macro.
#define GEN_COMMON_GETSET(prefix) \
    {"__name__", gen_get_name, gen_set_name, nullptr, nullptr}, \
        {"__qualname__", gen_get_qualname, gen_set_qualname, nullptr, nullptr}, \
        {prefix "_frame", gen_get_frame, nullptr, nullptr, nullptr}, \
        {prefix "_suspended", gen_get_suspended, nullptr, nullptr, nullptr}, { \
        prefix "_code", gen_get_code, nullptr, nullptr, nullptr \
    }

TalGetSetDef gen_getset[] = {
    GEN_COMMON_GETSET("gi"),
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", gen_get_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr},
};

TalMethodDef gen_methods[] = {
    {"send", (TalCFunction)gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", _TalCFunction_CAST(gen_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close_meth, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {"__sizeof__", gen_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    {nullptr},
};

// Only am_send is filled: plain generators can be driven quickly by the interpreter but offer no
// __await__.
TalAsyncMethods gen_as_async = {nullptr, nullptr, nullptr, gen_am_send};

/* ---- coroutines ---------------------------------------------------------------- */

struct CoroWrapper {
    TalObject_HEAD
    TalObject *cw_coroutine;
};

// Called for an explicit __await__() on a coroutine. The wrapper makes the result an iterator,
// which the coroutine itself is not. An await expression skips this, as _TalCoro_GetAwaitableIter
// returns exact coroutines unchanged.
TalObject *coro_await(TalObject *coro) {
    CoroWrapper *cw = TalObject_GC_New(CoroWrapper, &_TalCoroWrapper_Type);
    if (cw == nullptr) return nullptr;
    cw->cw_coroutine = Tal_NewRef(coro);
    TalObject_GC_Track(cw);
    return (TalObject *)cw;
}

TalGetSetDef coro_getset[] = {
    GEN_COMMON_GETSET("cr"),
    {"cr_running", gen_get_running, nullptr, nullptr, nullptr},
    {"cr_await", gen_get_yieldfrom, nullptr, nullptr, nullptr},
    {"cr_origin", gen_get_none, nullptr, nullptr, nullptr},
    {nullptr},
};

TalMethodDef coro_methods[] = {
    {"send", (TalCFunction)gen_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", _TalCFunction_CAST(gen_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", gen_close_meth, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__sizeof__", gen_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    {nullptr},
};

// am_await makes the wrapper and am_send lets the coroutine be driven without it.
TalAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, gen_am_send};

CoroWrapper *cw(TalObject *op) { return (CoroWrapper *)op; }

void cw_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(cw(self)->cw_coroutine);
    TalObject_GC_Del(self);
}

int cw_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(cw(self)->cw_coroutine);
    return 0;
}

// The wrapper has no state of its own; each method passes the call to the coroutine, so several
// wrappers of one coroutine share its progress.
TalObject *cw_iternext(TalObject *self) { return gen_send_ex(cw(self)->cw_coroutine, Tal_None, 0, 0); }
TalObject *cw_send(TalObject *self, TalObject *arg) { return gen_send_ex(cw(self)->cw_coroutine, arg, 0, 0); }
TalObject *cw_throw(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return gen_throw(cw(self)->cw_coroutine, args, nargs);
}
TalObject *cw_close(TalObject *self, TalObject *) { return gen_close(cw(self)->cw_coroutine, nullptr); }

TalMethodDef cw_methods[] = {
    {"send", (TalCFunction)cw_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", _TalCFunction_CAST(cw_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", cw_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr},
};

/* ---- async generators ------------------------------------------------------------ */

struct WrappedValue {
    TalObject_HEAD
    TalObject *agw_val;
};

// An awaitable starts in INIT, moves to ITER with its first send and ends in CLOSED, which it does
// not leave again. One object therefore stands for exactly one step of the async generator, though
// that step may take many sends while inner awaits are pending.
enum AwaitableState { AWAITABLE_INIT = 0, AWAITABLE_ITER = 1, AWAITABLE_CLOSED = 2 };

struct ASend {
    TalObject_HEAD
    TalObject *ags_gen;
    // The value for the generator, or NULL when made by __anext__. It is used in the first send
    // only.
    TalObject *ags_sendval;
    int ags_state;
};

struct AThrow {
    TalObject_HEAD
    TalObject *agt_gen;
    TalObject *agt_typ; /* NULL: aclose() */
    TalObject *agt_val;
    TalObject *agt_tb;
    int agt_state;
};

// Runs once per generator, before its first awaitable is made. The finalizer is copied into the
// generator, so later changes of the thread's hook do not affect it. Returns -1 if the firstiter
// hook raised.
int asyncgen_init_hooks(TalObject *self) {
    TalGenObject *g = gen(self);
    if (g->gi_hooks_inited) return 0;
    // Set before the hook is called, so a hook that itself uses the generator does not start the
    // setup again.
    g->gi_hooks_inited = 1;
    if (asyncgen_finalizer != nullptr) {
        g->gi_origin_or_finalizer = Tal_NewRef(asyncgen_finalizer);
    }
    if (asyncgen_firstiter != nullptr) {
        // The hook may install new hooks while it runs, which would drop the thread's reference;
        // this one keeps it alive during the call.
        TalObject *firstiter = Tal_NewRef(asyncgen_firstiter);
        TalObject *res = TalObject_CallOneArg(firstiter, self);
        Tal_DECREF(firstiter);
        if (res == nullptr) return -1;
        Tal_DECREF(res);
    }
    return 0;
}

/* What one step of an async generator means for asend/athrow: a wrapped
   value is a yield (StopIteration with the value ends the awaitable),
   anything else an await in progress. */
TalObject *asyncgen_unwrap_value(TalObject *self, TalObject *result) {
    TalGenObject *g = gen(self);
    if (result == nullptr) {
        // send_impl reports a finished generator without an exception when the sent value was
        // NULL, as with __anext__. Here that becomes the StopAsyncIteration that ends an async for
        // loop.
        if (!TalErr_Occurred()) TalErr_SetNone(TalExc_StopAsyncIteration);
        // Both exceptions mean the generator is over for good. gi_closed then makes gen_finalize
        // skip the finalizer hook.
        if (TalErr_ExceptionMatches(TalExc_StopAsyncIteration) || TalErr_ExceptionMatches(TalExc_GeneratorExit)) {
            g->gi_closed = 1;
        }
        // Each way out that ends the awaitable clears the flag, so the next asend or athrow may
        // start. When an await is passed on at the bottom it stays set.
        g->gi_running_async = 0;
        return nullptr;
    }
    if (Tal_IS_TYPE(result, &AsyncGenWrappedValue_Type)) {
        // For a yield of 5 the wrapper holds 5, and the awaitable ends with StopIteration(5), so
        // await agen.asend(x) evaluates to 5. The wrapper is released only after the exception has
        // taken the value.
        _TalGen_SetStopIterationValue(((WrappedValue *)result)->agw_val);
        Tal_DECREF(result);
        g->gi_running_async = 0;
        return nullptr;
    }
    return result;
}

TalObject *asend_new(TalObject *gen_obj, TalObject *sendval) {
    ASend *o = TalObject_GC_New(ASend, &AsyncGenASend_Type);
    if (o == nullptr) return nullptr;
    o->ags_gen = Tal_NewRef(gen_obj);
    o->ags_sendval = Tal_XNewRef(sendval);
    o->ags_state = AWAITABLE_INIT;
    TalObject_GC_Track(o);
    return (TalObject *)o;
}

// All three exception arguments may be NULL. A NULL typ is what marks the object as coming from
// aclose(), and athrow_send and its helpers branch on it.
TalObject *athrow_new(TalObject *gen_obj, TalObject *typ, TalObject *val, TalObject *tb) {
    AThrow *o = TalObject_GC_New(AThrow, &AsyncGenAThrow_Type);
    if (o == nullptr) return nullptr;
    o->agt_gen = Tal_NewRef(gen_obj);
    o->agt_typ = Tal_XNewRef(typ);
    o->agt_val = Tal_XNewRef(val);
    o->agt_tb = Tal_XNewRef(tb);
    o->agt_state = AWAITABLE_INIT;
    TalObject_GC_Track(o);
    return (TalObject *)o;
}

// Nothing runs yet: the generator advances only when the returned awaitable is sent to.
TalObject *asyncgen_anext(TalObject *self) {
    if (asyncgen_init_hooks(self) < 0) return nullptr;
    return asend_new(self, nullptr);
}

TalObject *asyncgen_asend(TalObject *self, TalObject *arg) {
    if (asyncgen_init_hooks(self) < 0) return nullptr;
    return asend_new(self, arg);
}

TalObject *asyncgen_aclose(TalObject *self, TalObject *) {
    if (asyncgen_init_hooks(self) < 0) return nullptr;
    return athrow_new(self, nullptr, nullptr, nullptr);
}

TalObject *asyncgen_athrow(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *typ, *val, *tb;
    // Arguments are checked first, so a bad call does not trigger the firstiter hook.
    if (!parse_throw_args(args, nargs, "athrow", &typ, &val, &tb)) return nullptr;
    if (asyncgen_init_hooks(self) < 0) return nullptr;
    return athrow_new(self, typ, val, tb);
}

TalGetSetDef asyncgen_getset[] = {
    GEN_COMMON_GETSET("ag"),
    {"ag_running", asyncgen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", gen_get_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr},
};

TalMethodDef asyncgen_methods[] = {
    {"asend", (TalCFunction)asyncgen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", _TalCFunction_CAST(asyncgen_athrow), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", asyncgen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", gen_sizeof, METH_NOARGS, "gen.__sizeof__() -> size of gen in memory, in bytes"},
    {nullptr},
};

// An async generator is its own async iterator, but it cannot be awaited itself, so am_await stays
// empty.
TalAsyncMethods asyncgen_as_async = {nullptr, TalObject_SelfIter, asyncgen_anext, nullptr};

/* asend objects */

ASend *ags(TalObject *op) { return (ASend *)op; }

void asend_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(ags(self)->ags_gen);
    Tal_CLEAR(ags(self)->ags_sendval);
    TalObject_GC_Del(self);
}

int asend_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(ags(self)->ags_gen);
    Tal_VISIT(ags(self)->ags_sendval);
    return 0;
}

// One step of __anext__ or asend. An object returned from here is an inner await that the event
// loop must wait for. NULL ends the awaitable: StopIteration carries the yielded value,
// StopAsyncIteration says the generator is done.
TalObject *asend_send(TalObject *self, TalObject *arg) {
    ASend *o = ags(self);
    if (o->ags_state == AWAITABLE_CLOSED) {
        TalErr_SetString(TalExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    TalGenObject *g = gen(o->ags_gen);
    if (o->ags_state == AWAITABLE_INIT) {
        // The flag belongs to another awaitable that is still in progress on the same generator.
        // Two interleaved steps would mix up their values, so this one is refused and closed.
        if (g->gi_running_async) {
            o->ags_state = AWAITABLE_CLOSED;
            TalErr_SetString(TalExc_RuntimeError, "anext(): asynchronous generator is already running");
            return nullptr;
        }
        // The first send normally comes with None from the await machinery, and the stored value
        // takes its place. For asend(7) the suspended yield gets 7; later sends are results for
        // inner awaits and pass through as they are.
        if (arg == nullptr || arg == Tal_None) arg = o->ags_sendval;
        o->ags_state = AWAITABLE_ITER;
    }
    g->gi_running_async = 1;
    TalObject *result = gen_send_ex(o->ags_gen, arg, 0, 0);
    result = asyncgen_unwrap_value(o->ags_gen, result);
    if (result == nullptr) o->ags_state = AWAITABLE_CLOSED;
    return result;
}

TalObject *asend_iternext(TalObject *self) { return asend_send(self, nullptr); }

TalObject *asend_throw(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    ASend *o = ags(self);
    if (o->ags_state == AWAITABLE_CLOSED) {
        TalErr_SetString(TalExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    TalObject *typ, *val, *tb;
    if (!parse_throw_args(args, nargs, "throw", &typ, &val, &tb)) return nullptr;
    // With 0 for close_on_genexit a GeneratorExit is thrown into the object being awaited, not
    // turned into a call of its close.
    TalObject *result = gen_throw_impl(o->ags_gen, 0, typ, val, tb);
    result = asyncgen_unwrap_value(o->ags_gen, result);
    if (result == nullptr) o->ags_state = AWAITABLE_CLOSED;
    return result;
}

TalObject *asend_close(TalObject *self, TalObject *) {
    ags(self)->ags_state = AWAITABLE_CLOSED;
    Tal_RETURN_NONE;
}

/* The send of a generator-like awaitable as am_send. */
TalSendResult send_via(TalObject *(*send)(TalObject *, TalObject *), TalObject *self, TalObject *arg,
                       TalObject **result) {
    *result = send(self, arg);
    // An object means the awaitable is still waiting, which the caller sees as a yield.
    if (*result != nullptr) return TALGEN_NEXT;
    // The awaitable's StopIteration is taken apart into a plain return value. Other exceptions,
    // StopAsyncIteration among them, stay pending, and *result is still NULL from the assignment
    // above.
    return _TalGen_FetchStopIterationValue(result) == 0 ? TALGEN_RETURN : TALGEN_ERROR;
}

TalSendResult asend_am_send(TalObject *self, TalObject *arg, TalObject **result) {
    return send_via(asend_send, self, arg, result);
}

TalMethodDef asend_methods[] = {
    {"send", (TalCFunction)asend_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", _TalCFunction_CAST(asend_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", asend_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr},
};

// The object is its own iterator, so __await__ returns it unchanged, while am_send spares the
// interpreter the StopIteration at the end.
TalAsyncMethods asend_as_async = {TalObject_SelfIter, nullptr, nullptr, asend_am_send};

/* athrow objects */

AThrow *agt(TalObject *op) { return (AThrow *)op; }

void athrow_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(agt(self)->agt_gen);
    Tal_CLEAR(agt(self)->agt_typ);
    Tal_CLEAR(agt(self)->agt_val);
    Tal_CLEAR(agt(self)->agt_tb);
    TalObject_GC_Del(self);
}

int athrow_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(agt(self)->agt_gen);
    Tal_VISIT(agt(self)->agt_typ);
    Tal_VISIT(agt(self)->agt_val);
    Tal_VISIT(agt(self)->agt_tb);
    return 0;
}

const char kAThrowReuse[] = "cannot reuse already awaited aclose()/athrow()";
const char kNonInitCoro[] = "can't send non-None value to a just-started coroutine";

// For an aclose() whose generator yielded a value after GeneratorExit. Takes over the reference to
// retval, ends the awaitable and frees the generator for other awaitables before raising.
TalObject *athrow_ignored_exit(AThrow *o, TalObject *retval) {
    gen(o->agt_gen)->gi_running_async = 0;
    o->agt_state = AWAITABLE_CLOSED;
    Tal_DECREF(retval);
    TalErr_SetString(TalExc_RuntimeError, "async generator ignored GeneratorExit");
    return nullptr;
}

// Called with an exception pending once the step is over. For athrow() the exception stays as it
// is, including the StopIteration that carries a yielded value. It returns NULL so that callers
// can return its result directly.
TalObject *athrow_check_error(AThrow *o) {
    gen(o->agt_gen)->gi_running_async = 0;
    o->agt_state = AWAITABLE_CLOSED;
    if (o->agt_typ == nullptr &&
        (TalErr_ExceptionMatches(TalExc_StopAsyncIteration) || TalErr_ExceptionMatches(TalExc_GeneratorExit))) {
        /* aclose() of a generator that finished: done. */
        TalErr_Clear();
        // A bare StopIteration makes await agen.aclose() evaluate to None.
        TalErr_SetNone(TalExc_StopIteration);
    }
    return nullptr;
}

// Drives both aclose() and athrow(), told apart by agt_typ. The first send throws into the
// generator; later sends only feed results to the awaits the generator makes while it handles the
// exception.
TalObject *athrow_send(TalObject *self, TalObject *arg) {
    AThrow *o = agt(self);
    TalGenObject *g = gen(o->agt_gen);
    if (o->agt_state == AWAITABLE_CLOSED) {
        TalErr_SetString(TalExc_RuntimeError, kAThrowReuse);
        return nullptr;
    }
    // A finished generator has nothing to throw into, so the awaitable ends at once with None and
    // the exception given to athrow() is not raised.
    if (g->gi_frame_state >= TAL_GEN_COMPLETED) {
        o->agt_state = AWAITABLE_CLOSED;
        TalErr_SetNone(TalExc_StopIteration);
        return nullptr;
    }
    TalObject *retval;
    if (o->agt_state == AWAITABLE_INIT) {
        if (g->gi_running_async) {
            o->agt_state = AWAITABLE_CLOSED;
            TalErr_SetString(TalExc_RuntimeError, o->agt_typ == nullptr
                                                      ? "aclose(): asynchronous generator is already running"
                                                      : "athrow(): asynchronous generator is already running");
            return nullptr;
        }
        // The generator was marked closed, though its frame is not finished. Starting another
        // throw is refused with StopAsyncIteration.
        if (g->gi_closed) {
            o->agt_state = AWAITABLE_CLOSED;
            TalErr_SetNone(TalExc_StopAsyncIteration);
            return nullptr;
        }
        // Nothing is suspended yet that could take a value. The state stays INIT, so a following
        // send of None still works.
        if (arg != nullptr && arg != Tal_None) {
            TalErr_SetString(TalExc_RuntimeError, kNonInitCoro);
            return nullptr;
        }
        o->agt_state = AWAITABLE_ITER;
        g->gi_running_async = 1;
        if (o->agt_typ == nullptr) {
            // Set before the body runs, so that an awaitable from aclose() or athrow() started
            // afterwards finds the generator already closed.
            g->gi_closed = 1;
            TalErr_SetNone(TalExc_GeneratorExit);
            retval = gen_send_ex(o->agt_gen, Tal_None, 1, 1);
            // A wrapped value is a real yield, which is not allowed after GeneratorExit. An
            // unwrapped object is only an await, for example in a finally block, and is passed on
            // to the event loop.
            if (retval != nullptr && Tal_IS_TYPE(retval, &AsyncGenWrappedValue_Type)) {
                return athrow_ignored_exit(o, retval);
            }
        } else {
            retval = gen_throw_impl(o->agt_gen, 0, o->agt_typ, o->agt_val, o->agt_tb);
            retval = asyncgen_unwrap_value(o->agt_gen, retval);
        }
        if (retval == nullptr) return athrow_check_error(o);
        return retval;
    }
    // A later send resumes the generator in the middle of an await. Results are sorted as in the
    // first step: unwrapped for athrow(), and for aclose() a yield is an error.
    retval = gen_send_ex(o->agt_gen, arg, 0, 0);
    if (o->agt_typ != nullptr) {
        retval = asyncgen_unwrap_value(o->agt_gen, retval);
        if (retval == nullptr) return athrow_check_error(o);
        return retval;
    }
    if (retval != nullptr && Tal_IS_TYPE(retval, &AsyncGenWrappedValue_Type))
        return athrow_ignored_exit(o, retval);
    if (retval == nullptr) return athrow_check_error(o);
    return retval;
}

TalObject *athrow_iternext(TalObject *self) { return athrow_send(self, Tal_None); }

TalObject *athrow_throw(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    AThrow *o = agt(self);
    if (o->agt_state == AWAITABLE_CLOSED) {
        TalErr_SetString(TalExc_RuntimeError, kAThrowReuse);
        return nullptr;
    }
    // Throwing makes sense only after the first send, when the generator is waiting in an await.
    // The object is left in INIT and can still be started.
    if (o->agt_state == AWAITABLE_INIT) {
        TalErr_SetString(TalExc_RuntimeError, kNonInitCoro);
        return nullptr;
    }
    TalObject *typ, *val, *tb;
    if (!parse_throw_args(args, nargs, "throw", &typ, &val, &tb)) return nullptr;
    // The exception comes from the awaited operation, such as a cancellation, and goes into the
    // generator at its current await.
    TalObject *retval = gen_throw_impl(o->agt_gen, 0, typ, val, tb);
    if (o->agt_typ != nullptr) {
        retval = asyncgen_unwrap_value(o->agt_gen, retval);
        // asyncgen_unwrap_value has already reset gi_running_async, so only the state of the
        // awaitable is left to end.
        if (retval == nullptr) o->agt_state = AWAITABLE_CLOSED;
        return retval;
    }
    if (retval != nullptr && Tal_IS_TYPE(retval, &AsyncGenWrappedValue_Type))
        return athrow_ignored_exit(o, retval);
    if (retval == nullptr) return athrow_check_error(o);
    return retval;
}

TalObject *athrow_close(TalObject *self, TalObject *) {
    agt(self)->agt_state = AWAITABLE_CLOSED;
    Tal_RETURN_NONE;
}

TalSendResult athrow_am_send(TalObject *self, TalObject *arg, TalObject **result) {
    return send_via(athrow_send, self, arg, result);
}

TalMethodDef athrow_methods[] = {
    {"send", (TalCFunction)athrow_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", _TalCFunction_CAST(athrow_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", athrow_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr},
};

TalAsyncMethods athrow_as_async = {TalObject_SelfIter, nullptr, nullptr, athrow_am_send};

/* wrapped values */

void wrapped_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(((WrappedValue *)self)->agw_val);
    TalObject_GC_Del(self);
}

int wrapped_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((WrappedValue *)self)->agw_val);
    return 0;
}

}  // namespace

// Marks a value yielded by an async generator, so that asyncgen_unwrap_value can tell it from an
// object passed up by an inner await. Takes its own reference to value; returns NULL if the
// allocation fails.
TalObject *_TalAsyncGen_ValueWrap(TalObject *value) {
    WrappedValue *o = TalObject_GC_New(WrappedValue, &AsyncGenWrappedValue_Type);
    if (o == nullptr) return nullptr;
    o->agw_val = Tal_NewRef(value);
    TalObject_GC_Track(o);
    return (TalObject *)o;
}

// Finds the iterator an await expression drives and returns a new reference. Coroutines, and
// generators whose code is flagged as iterable coroutines, are used directly; other objects are
// asked through their type's am_await.
TalObject *_TalCoro_GetAwaitableIter(TalObject *o) {
    if (TalCoro_CheckExact(o) ||
        (TalGen_CheckExact(o) && (vm_frame_code(gen_frame(o))->co_flags & TAL_CO_ITERABLE_COROUTINE))) {
        return Tal_NewRef(o);
    }
    TalAsyncMethods *am = Tal_TYPE(o)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        TalErr_Format(TalExc_TypeError, "'%.100s' object can't be awaited", Tal_TYPE(o)->tp_name);
        return nullptr;
    }
    TalObject *res = am->am_await(o);
    if (res == nullptr) return nullptr;
    // An __await__ that returns a coroutine is refused, since the result must be an iterator to
    // step through, not one more thing to await. The flagged generators are refused too, although
    // they would pass the iterator check below.
    if (TalCoro_CheckExact(res) ||
        (TalGen_CheckExact(res) && (vm_frame_code(gen_frame(res))->co_flags & TAL_CO_ITERABLE_COROUTINE))) {
        TalErr_SetString(TalExc_TypeError, "__await__() returned a coroutine");
        Tal_DECREF(res);
        return nullptr;
    }
    if (!TalIter_Check(res)) {
        TalErr_Format(TalExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                      Tal_TYPE(res)->tp_name);
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

int _TalGen_SetAsyncGenHooks(TalObject *firstiter, TalObject *finalizer) {
    if (firstiter == Tal_None) firstiter = nullptr;
    if (finalizer == Tal_None) finalizer = nullptr;
    // New references are taken before the old ones are dropped, so installing the hook that is
    // already set cannot free it. NULL and None both remove a hook, and the change applies to the
    // calling thread only.
    Tal_XINCREF(firstiter);
    Tal_XINCREF(finalizer);
    Tal_XSETREF(asyncgen_firstiter, firstiter);
    Tal_XSETREF(asyncgen_finalizer, finalizer);
    return 0;
}

// Hands out borrowed references, NULL for a hook that is not set. A caller that keeps them or runs
// other code must take its own.
void _TalGen_GetAsyncGenHooks(TalObject **firstiter, TalObject **finalizer) {
    *firstiter = asyncgen_firstiter;
    *finalizer = asyncgen_finalizer;
}

/* ---- the types ---------------------------------------------------------------------- */

#define TAL_GEN_TYPE_BODY(name, methods, getset, as_async) \
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0), .tp_name = name, .tp_basicsize = sizeof(TalGenObject), \
    .tp_dealloc = gen_dealloc, .tp_as_async = as_async, .tp_repr = gen_repr, \
    .tp_getattro = TalObject_GenericGetAttr, .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC, \
    .tp_traverse = gen_traverse, .tp_weaklistoffset = offsetof(TalGenObject, gi_weakreflist)

// The basic size covers only the embedded frame struct; the room for locals and stack is added per
// object in _TalGen_FromFrame. Of the three generator types this is the only one with tp_iter and
// tp_iternext.
TalTypeObject TalGen_Type = {
    TAL_GEN_TYPE_BODY("generator", gen_methods, gen_getset, &gen_as_async),
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = gen_iternext,
    .tp_methods = gen_methods,
    .tp_getset = gen_getset,
    .tp_free = TalObject_GC_Del,
    .tp_finalize = gen_finalize,
};

// Has no tp_iter or tp_iternext, so a coroutine cannot be used in a for loop and has to be awaited
// or driven by send().
TalTypeObject TalCoro_Type = {
    TAL_GEN_TYPE_BODY("coroutine", coro_methods, coro_getset, &coro_as_async),
    .tp_methods = coro_methods,
    .tp_getset = coro_getset,
    .tp_free = TalObject_GC_Del,
    .tp_finalize = gen_finalize,
};

// Iteration goes through the async slots only, so async for works and a plain for does not.
TalTypeObject TalAsyncGen_Type = {
    TAL_GEN_TYPE_BODY("async_generator", asyncgen_methods, asyncgen_getset, &asyncgen_as_async),
    .tp_methods = asyncgen_methods,
    .tp_getset = asyncgen_getset,
    .tp_free = TalObject_GC_Del,
    .tp_finalize = gen_finalize,
};

#define TAL_AWAITABLE_TYPE_BODY(name, type, dealloc, traverse) \
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0), .tp_name = name, .tp_basicsize = sizeof(type), \
    .tp_dealloc = dealloc

// Needs tp_iternext because the object returned by __await__ has to pass as an iterator.
TalTypeObject _TalCoroWrapper_Type = {
    TAL_AWAITABLE_TYPE_BODY("coroutine_wrapper", CoroWrapper, cw_dealloc, cw_traverse),
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "A wrapper object implementing __await__ for coroutines.",
    .tp_traverse = cw_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = cw_iternext,
    .tp_methods = cw_methods,
    .tp_free = TalObject_GC_Del,
};

namespace {

TalTypeObject AsyncGenASend_Type = {
    TAL_AWAITABLE_TYPE_BODY("async_generator_asend", ASend, asend_dealloc, asend_traverse),
    .tp_as_async = &asend_as_async,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = asend_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = asend_iternext,
    .tp_methods = asend_methods,
    .tp_free = TalObject_GC_Del,
};

TalTypeObject AsyncGenAThrow_Type = {
    TAL_AWAITABLE_TYPE_BODY("async_generator_athrow", AThrow, athrow_dealloc, athrow_traverse),
    .tp_as_async = &athrow_as_async,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = athrow_traverse,
    .tp_iter = TalObject_SelfIter,
    .tp_iternext = athrow_iternext,
    .tp_methods = athrow_methods,
    .tp_free = TalObject_GC_Del,
};

// Has no methods and no iteration. Instances are taken apart by asyncgen_unwrap_value or dropped
// by athrow_ignored_exit.
TalTypeObject AsyncGenWrappedValue_Type = {
    TAL_AWAITABLE_TYPE_BODY("async_generator_wrapped_value", WrappedValue, wrapped_dealloc, wrapped_traverse),
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapped_traverse,
    .tp_free = TalObject_GC_Del,
};

}  // namespace

// Must succeed before objects of these types are made, as the static definitions above leave their
// own type pointer NULL. Stops at the first failure and returns -1.
int _TalVM_InitGenTypes(void) {
    TalTypeObject *all[] = {
        &TalGen_Type,        &TalCoro_Type,        &TalAsyncGen_Type,         &_TalCoroWrapper_Type,
        &AsyncGenASend_Type, &AsyncGenAThrow_Type, &AsyncGenWrappedValue_Type};
    for (TalTypeObject *t : all) {
        if (TalType_Ready(t) < 0) return -1;
    }
    return 0;
}
