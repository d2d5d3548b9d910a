// The _termstack module: stacked panels over the panel library of the
// wide-character ncurses. A panel shows one _curses.window in a stack of
// overlapping windows that the library redraws in stacking order.
//
// The module does not link against _curses: it reads window objects and
// the set-up checks through the capsule "_curses._C_API", imported when
// the module is loaded. The library reports panels by their native
// pointer, so a process-wide list maps each native panel back to its
// object; the list holds borrowed references and never keeps a panel
// alive. Built by Modules/cmake/_termstack.cmake; argument parsers of the
// methods that take their defining class are in clinic/_termstackmodule.cpp.h.
#include "Tal.h"
#include "curses_capi.h"

#include <ncursesw/panel.h>

namespace {

struct TermstackState {
    TalObject *error;
    TalObject *panel_type;
};

struct PanelObject {
    TalObject_HEAD
    PANEL *pan;
    TalObject *window_object;
};

/* Process-wide, touched with the runtime lock held: the capsule's record
   and the capsule itself, kept so the record outlives _curses leaving the
   module cache. */
void **curses_api = nullptr;
TalObject *curses_capsule = nullptr;

TalTypeObject *window_type() { return static_cast<TalTypeObject *>(curses_api[TalCurses_WindowType]); }

bool initscr_called() { return reinterpret_cast<TalCurses_Check>(curses_api[TalCurses_InitscrCheck])() != 0; }

WINDOW *window_of(TalObject *window) { return reinterpret_cast<TalCursesWindowObject *>(window)->win; }

TermstackState *state_of_module(TalObject *module) {
    return static_cast<TermstackState *>(TalModule_GetState(module));
}

TermstackState *state_of_type(TalTypeObject *type) {
    return static_cast<TermstackState *>(TalType_GetModuleState(type));
}

PanelObject *as_panel(TalObject *op) { return reinterpret_cast<PanelObject *>(op); }

/* ------------------------------------------------------------ panel list */

struct PanelNode {
    PanelObject *panel;  // borrowed
    PanelNode *next;
};

PanelNode *panel_list = nullptr;

bool insert_panel(PanelObject *panel) {
    auto *node = static_cast<PanelNode *>(TalMem_Malloc(sizeof(PanelNode)));
    if (node == nullptr) {
        TalErr_NoMemory();
        return false;
    }
    node->panel = panel;
    node->next = panel_list;
    panel_list = node;
    return true;
}

bool remove_panel(PanelObject *panel) {
    for (PanelNode **link = &panel_list; *link != nullptr; link = &(*link)->next) {
        if ((*link)->panel == panel) {
            PanelNode *node = *link;
            *link = node->next;
            TalMem_Free(node);
            return true;
        }
    }
    TalErr_SetString(TalExc_RuntimeError, "remove_lop: can't find Panel Object");
    return false;
}

PanelObject *find_panel_object(const PANEL *pan) {
    for (PanelNode *node = panel_list; node != nullptr; node = node->next) {
        if (node->panel->pan == pan) {
            return node->panel;
        }
    }
    return nullptr;
}

/* The object of a panel the library named: None for no panel. */
TalObject *panel_result(const PANEL *pan, const char *missing) {
    if (pan == nullptr) {
        return Tal_NewRef(Tal_None);
    }
    PanelObject *panel = find_panel_object(pan);
    if (panel == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, missing);
        return nullptr;
    }
    return Tal_NewRef(reinterpret_cast<TalObject *>(panel));
}

TalObject *returned_err(TermstackState *state, const char *name) {
    TalErr_Format(state->error, "%s() returned ERR", name);
    return nullptr;
}

TalObject *check_err(TermstackState *state, int rc, const char *name) {
    if (rc == ERR) {
        return returned_err(state, name);
    }
    return Tal_NewRef(Tal_None);
}

/* ---------------------------------------------------------- panel object */

TalObject *stored_userptr(PanelObject *self) {
    return static_cast<TalObject *>(const_cast<void *>(panel_userptr(self->pan)));
}

void report_in_dealloc(TermstackState *state, const char *text) {
    TalErr_SetString(state->error, text);
    TalErr_FormatUnraisable("Exception ignored in TalTermstack_Dealloc()");
}

void panel_dealloc(TalObject *op) {
    PanelObject *self = as_panel(op);
    TalTypeObject *type = Tal_TYPE(op);
    TermstackState *state = state_of_type(type);
    TalObject_GC_UnTrack(op);
    TalObject *user = stored_userptr(self);
    if (user != nullptr) {
        /* Cleared before the release, which may run Talvo code. */
        if (set_panel_userptr(self->pan, nullptr) == ERR) {
            report_in_dealloc(state, "set_panel_userptr() returned ERR");
        }
        Tal_DECREF(user);
    }
    if (del_panel(self->pan) == ERR && !TalErr_Occurred()) {
        report_in_dealloc(state, "del_panel() returned ERR");
    }
    if (self->window_object != nullptr) {
        Tal_CLEAR(self->window_object);
        if (!remove_panel(self)) {
            TalErr_FormatUnraisable("Exception ignored in TalTermstack_Dealloc()");
        }
    }
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

int panel_traverse(TalObject *op, visitproc visit, void *arg) {
    PanelObject *self = as_panel(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(stored_userptr(self));
    Tal_VISIT(self->window_object);
    return 0;
}

int panel_clear(TalObject *op) {
    PanelObject *self = as_panel(op);
    TalObject *user = stored_userptr(self);
    if (user == nullptr) {
        return 0;
    }
    if (set_panel_userptr(self->pan, nullptr) == ERR) {
        TalErr_SetString(state_of_type(Tal_TYPE(op))->error, "set_panel_userptr() returned ERR");
        return -1;
    }
    Tal_DECREF(user);
    return 0;
}

/* Makes the panel object of a new native panel; deletes the native panel
   when the object cannot be made. */
TalObject *panel_new(TermstackState *state, PANEL *pan, TalObject *window) {
    auto *self = TalObject_GC_New(PanelObject, reinterpret_cast<TalTypeObject *>(state->panel_type));
    if (self == nullptr) {
        del_panel(pan);
        return nullptr;
    }
    self->pan = pan;
    self->window_object = nullptr;
    if (!insert_panel(self)) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->window_object = Tal_NewRef(window);
    TalObject_GC_Track(self);
    return reinterpret_cast<TalObject *>(self);
}

bool check_window(TalObject *win, const char *fname, const char *display) {
    if (!TalObject_TypeCheck(win, window_type())) {
        _TalArg_BadArgument(fname, display, window_type()->tp_name, win);
        return false;
    }
    return true;
}

}  // namespace

/*[parser declaration]
module _termstack
class _termstack.panel "PanelObject *" ""
[end of parser declaration]*/

#include "clinic/_termstackmodule.cpp.h"

/*[parser declaration]
_termstack.panel.bottom
    cls: defining_class
Push the panel to the bottom of the stack.
[end of parser declaration]*/
static TalObject *_termstack_panel_bottom_impl(PanelObject *self, TalTypeObject *cls) {
    return check_err(state_of_type(cls), bottom_panel(self->pan), "bottom");
}

/*[parser declaration]
_termstack.panel.hide
    cls: defining_class
Hide the panel.

This does not delete the object, it just makes the window on screen invisible.
[end of parser declaration]*/
static TalObject *_termstack_panel_hide_impl(PanelObject *self, TalTypeObject *cls) {
    return check_err(state_of_type(cls), hide_panel(self->pan), "hide");
}

/*[parser declaration]
_termstack.panel.show
    cls: defining_class
Display the panel (which might have been hidden).
[end of parser declaration]*/
static TalObject *_termstack_panel_show_impl(PanelObject *self, TalTypeObject *cls) {
    return check_err(state_of_type(cls), show_panel(self->pan), "show");
}

/*[parser declaration]
_termstack.panel.top
    cls: defining_class
Push panel to the top of the stack.
[end of parser declaration]*/
static TalObject *_termstack_panel_top_impl(PanelObject *self, TalTypeObject *cls) {
    return check_err(state_of_type(cls), top_panel(self->pan), "top");
}

/*[parser declaration]
_termstack.panel.move
    cls: defining_class
    y: int
    x: int
    /
Move the panel to the screen coordinates (y, x).
[end of parser declaration]*/
static TalObject *_termstack_panel_move_impl(PanelObject *self, TalTypeObject *cls, int y, int x) {
    return check_err(state_of_type(cls), move_panel(self->pan, y, x), "move_panel");
}

/*[parser declaration]
_termstack.panel.replace
    cls: defining_class
    win: object
    /
Change the window associated with the panel to the window win.
[end of parser declaration]*/
static TalObject *_termstack_panel_replace_impl(PanelObject *self, TalTypeObject *cls, TalObject *win) {
    TermstackState *state = state_of_type(cls);
    if (!check_window(win, "replace", "argument 1")) {
        return nullptr;
    }
    PanelObject *found = find_panel_object(self->pan);
    if (found == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "replace_panel: can't find Panel Object");
        return nullptr;
    }
    if (replace_panel(self->pan, window_of(win)) == ERR) {
        TalErr_SetString(state->error, "replace_panel() returned ERR");
        return nullptr;
    }
    Tal_SETREF(found->window_object, Tal_NewRef(win));
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_termstack.panel.set_userptr
    cls: defining_class
    obj: object
    /
Set the panel's user pointer to obj.
[end of parser declaration]*/
static TalObject *_termstack_panel_set_userptr_impl(PanelObject *self, TalTypeObject *cls, TalObject *obj) {
    if (!initscr_called()) {
        return nullptr;
    }
    TalObject *previous = stored_userptr(self);
    if (set_panel_userptr(self->pan, Tal_NewRef(obj)) == ERR) {
        Tal_DECREF(obj);
        return returned_err(state_of_type(cls), "set_panel_userptr");
    }
    Tal_XDECREF(previous);
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_termstack.panel.userptr
    cls: defining_class
Return the user pointer for the panel.
[end of parser declaration]*/
static TalObject *_termstack_panel_userptr_impl(PanelObject *self, TalTypeObject *cls) {
    if (!initscr_called()) {
        return nullptr;
    }
    TalObject *user = stored_userptr(self);
    if (user == nullptr) {
        TalErr_SetString(state_of_type(cls)->error, "no userptr set");
        return nullptr;
    }
    return Tal_NewRef(user);
}

namespace {

TalObject *panel_above_method(TalObject *op, TalObject *) {
    return panel_result(panel_above(as_panel(op)->pan), "panel_above: can't find Panel Object");
}

TalObject *panel_below_method(TalObject *op, TalObject *) {
    return panel_result(panel_below(as_panel(op)->pan), "panel_below: can't find Panel Object");
}

TalObject *panel_hidden_method(TalObject *op, TalObject *) {
    return TalBool_FromLong(panel_hidden(as_panel(op)->pan) != 0);
}

TalObject *panel_window_method(TalObject *op, TalObject *) {
    TalObject *window = as_panel(op)->window_object;
    return Tal_NewRef(window != nullptr ? window : Tal_None);
}

// clang-format off
TalMethodDef panel_methods[] = {
    {"above", panel_above_method, METH_NOARGS, "above($self, /)\n--\n\nReturn the panel above the current panel."},
    {"below", panel_below_method, METH_NOARGS, "below($self, /)\n--\n\nReturn the panel below the current panel."},
    _TERMSTACK_PANEL_BOTTOM_METHODDEF
    {"hidden", panel_hidden_method, METH_NOARGS,
     "hidden($self, /)\n--\n\nReturn True if the panel is hidden (not visible), False otherwise."},
    _TERMSTACK_PANEL_HIDE_METHODDEF
    _TERMSTACK_PANEL_MOVE_METHODDEF
    _TERMSTACK_PANEL_REPLACE_METHODDEF
    _TERMSTACK_PANEL_SET_USERPTR_METHODDEF
    _TERMSTACK_PANEL_SHOW_METHODDEF
    _TERMSTACK_PANEL_TOP_METHODDEF
    _TERMSTACK_PANEL_USERPTR_METHODDEF
    {"window", panel_window_method, METH_NOARGS,
     "window($self, /)\n--\n\nReturn the window object associated with the panel."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot panel_slots[] = {
    {Tal_tp_dealloc, (void *)panel_dealloc},
    {Tal_tp_traverse, (void *)panel_traverse},
    {Tal_tp_clear, (void *)panel_clear},
    {Tal_tp_methods, panel_methods},
    {0, nullptr},
};

TalType_Spec panel_spec = {
    "_termstack.panel",
    sizeof(PanelObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    panel_slots,
};

/* ------------------------------------------------------ module functions */

TalObject *termstack_new_panel(TalObject *module, TalObject *win) {
    TermstackState *state = state_of_module(module);
    if (!check_window(win, "new_panel", "argument")) {
        return nullptr;
    }
    PANEL *pan = new_panel(window_of(win));
    if (pan == nullptr) {
        TalErr_SetString(state->error, "curses function returned NULL");
        return nullptr;
    }
    return panel_new(state, pan, win);
}

TalObject *termstack_update_panels(TalObject *, TalObject *) {
    if (!initscr_called()) {
        return nullptr;
    }
    update_panels();
    return Tal_NewRef(Tal_None);
}

TalObject *termstack_top_panel(TalObject *, TalObject *) {
    if (!initscr_called()) {
        return nullptr;
    }
    return panel_result(panel_below(nullptr), "top_panel: can't find Panel Object");
}

TalObject *termstack_bottom_panel(TalObject *, TalObject *) {
    if (!initscr_called()) {
        return nullptr;
    }
    return panel_result(panel_above(nullptr), "bottom_panel: can't find Panel Object");
}

// clang-format off
TalMethodDef termstack_methods[] = {
    {"bottom_panel", termstack_bottom_panel, METH_NOARGS,
     "bottom_panel($module, /)\n--\n\nReturn the bottom panel in the panel stack."},
    {"new_panel", termstack_new_panel, METH_O,
     "new_panel($module, win, /)\n--\n\nReturn a panel object, associating it with the given window win."},
    {"top_panel", termstack_top_panel, METH_NOARGS,
     "top_panel($module, /)\n--\n\nReturn the top panel in the panel stack."},
    {"update_panels", termstack_update_panels, METH_NOARGS,
     "update_panels($module, /)\n--\n\nUpdates the virtual screen after changes in the panel stack.\n\n"
     "This does not call curses.doupdate(), so you'll have to do this yourself."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---------------------------------------------------------- module hooks */

int import_curses_api() {
    auto **record = static_cast<void **>(TalCapsule_Import(TalCurses_CAPSULE_NAME, 1));
    if (record == nullptr) {
        return -1;
    }
    TalObject *capsule = TalImport_ImportModuleAttrString("_curses", "_C_API");
    if (capsule == nullptr) {
        return -1;
    }
    /* The record of the capsule held is the one used. */
    void *held = TalCapsule_GetPointer(capsule, TalCurses_CAPSULE_NAME);
    if (held == nullptr) {
        Tal_DECREF(capsule);
        return -1;
    }
    Tal_XSETREF(curses_capsule, capsule);
    curses_api = static_cast<void **>(held);
    return TalErr_Occurred() ? -1 : 0;
}

int termstack_exec(TalObject *module) {
    TermstackState *state = state_of_module(module);
    state->panel_type = TalType_FromModuleAndSpec(module, &panel_spec, nullptr);
    if (state->panel_type == nullptr ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->panel_type)) < 0) {
        return -1;
    }
    if (import_curses_api() < 0) {
        return -1;
    }
    state->error = TalErr_NewException("_termstack.error", nullptr, nullptr);
    if (state->error == nullptr || TalModule_AddObjectRef(module, "error", state->error) < 0) {
        return -1;
    }
    TalObject *version = TalUnicode_FromString("2.1");
    if (version == nullptr) {
        return -1;
    }
    int rc = TalModule_AddObjectRef(module, "version", version) < 0 ||
                     TalModule_AddObjectRef(module, "__version__", version) < 0
                 ? -1
                 : 0;
    Tal_DECREF(version);
    return rc;
}

int termstack_traverse(TalObject *module, visitproc visit, void *arg) {
    TermstackState *state = state_of_module(module);
    Tal_VISIT(state->error);
    Tal_VISIT(state->panel_type);
    return 0;
}

int termstack_clear(TalObject *module) {
    TermstackState *state = state_of_module(module);
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->panel_type);
    return 0;
}

void termstack_free(void *module) { termstack_clear(static_cast<TalObject *>(module)); }

TalModuleDef_Slot termstack_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(termstack_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef termstack_module = {
    TalModuleDef_HEAD_INIT, "_termstack",       nullptr,         sizeof(TermstackState), termstack_methods,
    termstack_slots,        termstack_traverse, termstack_clear, termstack_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__termstack(void) { return TalModuleDef_Init(&termstack_module); }
