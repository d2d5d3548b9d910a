/* _hostprobe unit frame: the runtime's frame accessors and constructor. */
#include "hostprobe.h"

namespace {

/* The frame check: exactly the runtime's frame type. */
TalFrameObject *as_frame(TalObject *obj) {
    // The wrappers that take a frame pass through here first, because the cast below checks
    // nothing. A null result means that TypeError is already set.
    if (!TalFrame_Check(obj)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return reinterpret_cast<TalFrameObject *>(obj);
}

// One body serves the accessors that need only a frame. Get is fixed at compile time, so each
// instance has the plain signature a method table row needs. Its result is handed on as it is and
// must therefore be an owned reference.
template <TalObject *(*Get)(TalFrameObject *)> TalObject *frame_get(TalObject *, TalObject *obj) {
    TalFrameObject *frame = as_frame(obj);
    return frame == nullptr ? nullptr : Get(frame);
}

TalObject *frame_getlasti(TalObject *, TalObject *obj) {
    TalFrameObject *frame = as_frame(obj);
    if (frame == nullptr) {
        return nullptr;
    }
    int lasti = TalFrame_GetLasti(frame);
    // A negative index means there is no last instruction and becomes None. Index 0 is valid and
    // comes back as the number 0.
    if (lasti < 0) {
        HOSTPROBE_ASSERT(lasti == -1);
        Tal_RETURN_NONE;
    }
    return TalLong_FromLong(lasti);
}

TalObject *frame_new(TalObject *, TalObject *args) {
    TalObject *code, *globals, *locals;
    if (!TalArg_ParseTuple(args, "OOO", &code, &globals, &locals)) {
        return nullptr;
    }
    // Only code is checked here, because it is about to be cast; globals and locals go to the
    // constructor as given.
    if (!TalCode_Check(code)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(
        TalFrame_New(TalThreadState_Get(), reinterpret_cast<TalCodeObject *>(code), globals, locals));
}

TalObject *frame_getvar(TalObject *, TalObject *args) {
    TalObject *obj, *name;
    if (!TalArg_ParseTuple(args, "OO", &obj, &name)) {
        return nullptr;
    }
    TalFrameObject *frame = as_frame(obj);
    return frame == nullptr ? nullptr : TalFrame_GetVar(frame, name);
}

TalObject *frame_getvarstring(TalObject *, TalObject *args) {
    TalObject *obj;
    const char *name;
    // The y format wants a bytes-like object, not str, and yields a C string, where frame_getvar
    // passes the name as an object.
    if (!TalArg_ParseTuple(args, "Oy", &obj, &name)) {
        return nullptr;
    }
    TalFrameObject *frame = as_frame(obj);
    return frame == nullptr ? nullptr : TalFrame_GetVarString(frame, name);
}

// METH_O rows receive their one argument directly, METH_VARARGS rows a tuple to parse. The
// all-null row ends the table.
TalMethodDef frame_methods[] = {
    {"frame_getlocals", frame_get<TalFrame_GetLocals>, METH_O, nullptr},
    {"frame_getglobals", frame_get<TalFrame_GetGlobals>, METH_O, nullptr},
    {"frame_getgenerator", frame_get<TalFrame_GetGenerator>, METH_O, nullptr},
    {"frame_getbuiltins", frame_get<TalFrame_GetBuiltins>, METH_O, nullptr},
    {"frame_getlasti", frame_getlasti, METH_O, nullptr},
    {"frame_new", frame_new, METH_VARARGS, nullptr},
    {"frame_getvar", frame_getvar, METH_VARARGS, nullptr},
    {"frame_getvarstring", frame_getvarstring, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_frame(TalObject *m) { return TalModule_AddFunctions(m, frame_methods); }
