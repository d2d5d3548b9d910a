/* The interface record of the capsule "_curses._C_API", shared by _curses,
   which makes it, and the modules that read window objects through it
   (_termstack). The record is an array of four pointers in this order:
   the window type (a strong reference held by the capsule), then the
   set-up checks for setupterm, initscr and start_color; each check returns
   1, or 0 with _curses.error "must call %s() first" raised. */
#ifndef TALVO_CURSES_CAPI_H
#define TALVO_CURSES_CAPI_H

#include "Tal.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

#define TalCurses_CAPSULE_NAME "_curses._C_API"

enum TalCurses_CapiEntry {
    TalCurses_WindowType = 0,
    TalCurses_SetuptermCheck = 1,
    TalCurses_InitscrCheck = 2,
    TalCurses_StartColorCheck = 3,
    TalCurses_CapiSize = 4,
};

typedef int (*TalCurses_Check)(void);

/* A _curses.window: `win` comes first after the head, so readers of the
   capsule need no more than this. */
struct TalCursesWindowObject {
    TalObject_HEAD
    WINDOW *win;
    char *encoding;
    TalObject *parent;
};

#endif
