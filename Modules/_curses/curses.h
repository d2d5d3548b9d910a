/* Shared declarations of the _curses module: the module state, the window
   object, the process-wide set-up flags and the helpers that every unit of
   the module uses (error reporting, the set-up checks, the conversions of
   Talvo values to terminal cells and strings). */
#ifndef TALVO_CURSES_H
#define TALVO_CURSES_H

#include "Tal.h"
#include "curses_capi.h"

#include <cwchar>

namespace talcurses {

struct CursesState {
    TalObject *error;
    TalObject *window_type;
};

/* Layout read by other modules through the capsule: `win` comes first. */
using WindowObject = TalCursesWindowObject;

/* Process-wide: one copy per process, touched with the runtime lock held. */
extern int module_loaded;
extern int initscr_called;
extern int setupterm_called;
extern int start_color_called;
extern char *screen_encoding;

CursesState *state_of_module(TalObject *module);
CursesState *state_of_window(TalObject *window);

/* Raises the state's error with "%s() returned ERR"; returns null. */
TalObject *returned_err(CursesState *state, const char *name);
/* None for OK, the error above for ERR. */
TalObject *check_err(CursesState *state, int rc, const char *name);
/* 1 when the flag is set, else 0 with "must call %s() first" raised. */
int require(CursesState *state, int flag, const char *name);
#define REQUIRE_INITSCR(state) require((state), initscr_called, "initscr")

/* The window type's specification and the constructor used by every creator. */
extern TalType_Spec window_spec;
TalObject *window_new(CursesState *state, WINDOW *win, const char *encoding, TalObject *parent);

/* Conversions shared by the window methods and the module functions. */
bool to_chtype(WindowObject *win, TalObject *obj, chtype *out);

enum class CharKind { Narrow = 1, Wide = 2 };
bool to_cchar(WindowObject *win, TalObject *obj, chtype *narrow, wchar_t *wide, CharKind *kind);

/* A converted string: bytes (narrow) or a wide copy (wide), released by the destructor. */
struct ConvertedString {
    CharKind kind = CharKind::Narrow;
    TalObject *bytes = nullptr;
    const char *narrow = nullptr;
    wchar_t *wide = nullptr;
    ConvertedString() = default;
    ConvertedString(const ConvertedString &) = delete;
    ConvertedString &operator=(const ConvertedString &) = delete;
    ~ConvertedString() { release(); }
    void release() {
        Tal_CLEAR(bytes);
        narrow = nullptr;
        if (wide != nullptr) {
            TalMem_Free(wide);
            wide = nullptr;
        }
    }
};
bool to_string(TalObject *obj, ConvertedString *out);

/* Stores LINES and COLS in the curses package and in this module. */
int publish_lines_cols(TalObject *module);

/* Method tables kept by other units (no terminator), and the joined table
   (with its terminator) that a type or module definition points at; the
   joined table lives as long as the process. */
extern const TalMethodDef window_screen_methods[];
extern const size_t window_screen_method_count;
extern const TalMethodDef curses_colour_methods[];
extern const size_t curses_colour_method_count;
TalMethodDef *join_methods(const TalMethodDef *first, size_t first_count, const TalMethodDef *second,
                           size_t second_count);

}  // namespace talcurses

#endif
