/* termios: POSIX terminal control on descriptors.

   Attributes travel as the list [iflag, oflag, cflag, lflag, ispeed,
   ospeed, cc]; window sizes as (rows, columns). Every failing terminal
   call raises termios.error, the class kept in the module state. The
   constant table is taken from this machine's headers by name. Built by
   Modules/cmake/termios.cmake. */
#include "Tal.h"
#include "module_constants.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// Wraps the POSIX terminal calls and two window-size ioctls as module functions, and publishes the
// header constants that this platform defines. A wrapper first checks and converts its arguments,
// then makes the system call, and on a -1 result raises the class that module execution stored in
// the module state. That state must therefore be filled before a function can fail usefully. The
// two setters first read the terminal's current settings and change that copy, so fields the
// caller cannot pass keep their values. A constant whose macro is undefined here is left out, so
// scripts see a missing attribute instead of a made-up number.
const TalIntConstant kTermiosConstants[] = {
#ifdef B0
    {"B0", (long long)(B0)},
#endif
#ifdef B50
    {"B50", (long long)(B50)},
#endif
#ifdef B75
    {"B75", (long long)(B75)},
#endif
#ifdef B110
    {"B110", (long long)(B110)},
#endif
#ifdef B134
    {"B134", (long long)(B134)},
#endif
#ifdef B150
    {"B150", (long long)(B150)},
#endif
#ifdef B200
    {"B200", (long long)(B200)},
#endif
#ifdef B300
    {"B300", (long long)(B300)},
#endif
#ifdef B600
    {"B600", (long long)(B600)},
#endif
#ifdef B1200
    {"B1200", (long long)(B1200)},
#endif
#ifdef B1800
    {"B1800", (long long)(B1800)},
#endif
#ifdef B2400
    {"B2400", (long long)(B2400)},
#endif
#ifdef B4800
    {"B4800", (long long)(B4800)},
#endif
#ifdef B9600
    {"B9600", (long long)(B9600)},
#endif
#ifdef B19200
    {"B19200", (long long)(B19200)},
#endif
#ifdef B38400
    {"B38400", (long long)(B38400)},
#endif
#ifdef B57600
    {"B57600", (long long)(B57600)},
#endif
#ifdef B115200
    {"B115200", (long long)(B115200)},
#endif
#ifdef B230400
    {"B230400", (long long)(B230400)},
#endif
#ifdef B460800
    {"B460800", (long long)(B460800)},
#endif
#ifdef TCSANOW
    {"TCSANOW", (long long)(TCSANOW)},
#endif
#ifdef TCSADRAIN
    {"TCSADRAIN", (long long)(TCSADRAIN)},
#endif
#ifdef TCSAFLUSH
    {"TCSAFLUSH", (long long)(TCSAFLUSH)},
#endif
#ifdef TCIFLUSH
    {"TCIFLUSH", (long long)(TCIFLUSH)},
#endif
#ifdef TCOFLUSH
    {"TCOFLUSH", (long long)(TCOFLUSH)},
#endif
#ifdef TCIOFLUSH
    {"TCIOFLUSH", (long long)(TCIOFLUSH)},
#endif
#ifdef TCOOFF
    {"TCOOFF", (long long)(TCOOFF)},
#endif
#ifdef TCOON
    {"TCOON", (long long)(TCOON)},
#endif
#ifdef TCIOFF
    {"TCIOFF", (long long)(TCIOFF)},
#endif
#ifdef TCION
    {"TCION", (long long)(TCION)},
#endif
#ifdef IGNBRK
    {"IGNBRK", (long long)(IGNBRK)},
#endif
#ifdef BRKINT
    {"BRKINT", (long long)(BRKINT)},
#endif
#ifdef IGNPAR
    {"IGNPAR", (long long)(IGNPAR)},
#endif
#ifdef PARMRK
    {"PARMRK", (long long)(PARMRK)},
#endif
#ifdef INPCK
    {"INPCK", (long long)(INPCK)},
#endif
#ifdef ISTRIP
    {"ISTRIP", (long long)(ISTRIP)},
#endif
#ifdef INLCR
    {"INLCR", (long long)(INLCR)},
#endif
#ifdef IGNCR
    {"IGNCR", (long long)(IGNCR)},
#endif
#ifdef ICRNL
    {"ICRNL", (long long)(ICRNL)},
#endif
#ifdef IUCLC
    {"IUCLC", (long long)(IUCLC)},
#endif
#ifdef IXON
    {"IXON", (long long)(IXON)},
#endif
#ifdef IXANY
    {"IXANY", (long long)(IXANY)},
#endif
#ifdef IXOFF
    {"IXOFF", (long long)(IXOFF)},
#endif
#ifdef IMAXBEL
    {"IMAXBEL", (long long)(IMAXBEL)},
#endif
#ifdef OPOST
    {"OPOST", (long long)(OPOST)},
#endif
#ifdef OLCUC
    {"OLCUC", (long long)(OLCUC)},
#endif
#ifdef ONLCR
    {"ONLCR", (long long)(ONLCR)},
#endif
#ifdef OCRNL
    {"OCRNL", (long long)(OCRNL)},
#endif
#ifdef ONOCR
    {"ONOCR", (long long)(ONOCR)},
#endif
#ifdef ONLRET
    {"ONLRET", (long long)(ONLRET)},
#endif
#ifdef OFILL
    {"OFILL", (long long)(OFILL)},
#endif
#ifdef OFDEL
    {"OFDEL", (long long)(OFDEL)},
#endif
#ifdef NLDLY
    {"NLDLY", (long long)(NLDLY)},
#endif
#ifdef CRDLY
    {"CRDLY", (long long)(CRDLY)},
#endif
#ifdef TABDLY
    {"TABDLY", (long long)(TABDLY)},
#endif
#ifdef BSDLY
    {"BSDLY", (long long)(BSDLY)},
#endif
#ifdef VTDLY
    {"VTDLY", (long long)(VTDLY)},
#endif
#ifdef FFDLY
    {"FFDLY", (long long)(FFDLY)},
#endif
#ifdef NL0
    {"NL0", (long long)(NL0)},
#endif
#ifdef NL1
    {"NL1", (long long)(NL1)},
#endif
#ifdef CR0
    {"CR0", (long long)(CR0)},
#endif
#ifdef CR1
    {"CR1", (long long)(CR1)},
#endif
#ifdef CR2
    {"CR2", (long long)(CR2)},
#endif
#ifdef CR3
    {"CR3", (long long)(CR3)},
#endif
#ifdef TAB0
    {"TAB0", (long long)(TAB0)},
#endif
#ifdef TAB1
    {"TAB1", (long long)(TAB1)},
#endif
#ifdef TAB2
    {"TAB2", (long long)(TAB2)},
#endif
#ifdef TAB3
    {"TAB3", (long long)(TAB3)},
#endif
#ifdef XTABS
    {"XTABS", (long long)(XTABS)},
#endif
#ifdef BS0
    {"BS0", (long long)(BS0)},
#endif
#ifdef BS1
    {"BS1", (long long)(BS1)},
#endif
#ifdef VT0
    {"VT0", (long long)(VT0)},
#endif
#ifdef VT1
    {"VT1", (long long)(VT1)},
#endif
#ifdef FF0
    {"FF0", (long long)(FF0)},
#endif
#ifdef FF1
    {"FF1", (long long)(FF1)},
#endif
#ifdef CSIZE
    {"CSIZE", (long long)(CSIZE)},
#endif
#ifdef CSTOPB
    {"CSTOPB", (long long)(CSTOPB)},
#endif
#ifdef CREAD
    {"CREAD", (long long)(CREAD)},
#endif
#ifdef PARENB
    {"PARENB", (long long)(PARENB)},
#endif
#ifdef PARODD
    {"PARODD", (long long)(PARODD)},
#endif
#ifdef HUPCL
    {"HUPCL", (long long)(HUPCL)},
#endif
#ifdef CLOCAL
    {"CLOCAL", (long long)(CLOCAL)},
#endif
#ifdef CIBAUD
    {"CIBAUD", (long long)(CIBAUD)},
#endif
#ifdef CRTSCTS
    {"CRTSCTS", (long long)(CRTSCTS)},
#endif
#ifdef CRTS_IFLOW
    {"CRTS_IFLOW", (long long)(CRTS_IFLOW)},
#endif
#ifdef CCTS_OFLOW
    {"CCTS_OFLOW", (long long)(CCTS_OFLOW)},
#endif
#ifdef CS5
    {"CS5", (long long)(CS5)},
#endif
#ifdef CS6
    {"CS6", (long long)(CS6)},
#endif
#ifdef CS7
    {"CS7", (long long)(CS7)},
#endif
#ifdef CS8
    {"CS8", (long long)(CS8)},
#endif
#ifdef ISIG
    {"ISIG", (long long)(ISIG)},
#endif
#ifdef ICANON
    {"ICANON", (long long)(ICANON)},
#endif
#ifdef XCASE
    {"XCASE", (long long)(XCASE)},
#endif
#ifdef ECHO
    {"ECHO", (long long)(ECHO)},
#endif
#ifdef ECHOE
    {"ECHOE", (long long)(ECHOE)},
#endif
#ifdef ECHOK
    {"ECHOK", (long long)(ECHOK)},
#endif
#ifdef ECHONL
    {"ECHONL", (long long)(ECHONL)},
#endif
#ifdef ECHOCTL
    {"ECHOCTL", (long long)(ECHOCTL)},
#endif
#ifdef ECHOPRT
    {"ECHOPRT", (long long)(ECHOPRT)},
#endif
#ifdef ECHOKE
    {"ECHOKE", (long long)(ECHOKE)},
#endif
#ifdef FLUSHO
    {"FLUSHO", (long long)(FLUSHO)},
#endif
#ifdef NOFLSH
    {"NOFLSH", (long long)(NOFLSH)},
#endif
#ifdef TOSTOP
    {"TOSTOP", (long long)(TOSTOP)},
#endif
#ifdef PENDIN
    {"PENDIN", (long long)(PENDIN)},
#endif
#ifdef IEXTEN
    {"IEXTEN", (long long)(IEXTEN)},
#endif
#ifdef VINTR
    {"VINTR", (long long)(VINTR)},
#endif
#ifdef VQUIT
    {"VQUIT", (long long)(VQUIT)},
#endif
#ifdef VERASE
    {"VERASE", (long long)(VERASE)},
#endif
#ifdef VKILL
    {"VKILL", (long long)(VKILL)},
#endif
#ifdef VEOF
    {"VEOF", (long long)(VEOF)},
#endif
#ifdef VTIME
    {"VTIME", (long long)(VTIME)},
#endif
#ifdef VMIN
    {"VMIN", (long long)(VMIN)},
#endif
#ifdef VSWTC
    {"VSWTC", (long long)(VSWTC)},
#endif
#ifdef VSWTCH
    {"VSWTCH", (long long)(VSWTCH)},
#endif
#ifdef VSTART
    {"VSTART", (long long)(VSTART)},
#endif
#ifdef VSTOP
    {"VSTOP", (long long)(VSTOP)},
#endif
#ifdef VSUSP
    {"VSUSP", (long long)(VSUSP)},
#endif
#ifdef VDSUSP
    {"VDSUSP", (long long)(VDSUSP)},
#endif
#ifdef VEOL
    {"VEOL", (long long)(VEOL)},
#endif
#ifdef VREPRINT
    {"VREPRINT", (long long)(VREPRINT)},
#endif
#ifdef VDISCARD
    {"VDISCARD", (long long)(VDISCARD)},
#endif
#ifdef VWERASE
    {"VWERASE", (long long)(VWERASE)},
#endif
#ifdef VLNEXT
    {"VLNEXT", (long long)(VLNEXT)},
#endif
#ifdef VEOL2
    {"VEOL2", (long long)(VEOL2)},
#endif
#ifdef B76800
    {"B76800", (long long)(B76800)},
#endif
#ifdef B460800
    {"B460800", (long long)(B460800)},
#endif
#ifdef CBAUD
    {"CBAUD", (long long)(CBAUD)},
#endif
#ifdef CDEL
    {"CDEL", (long long)(CDEL)},
#endif
#ifdef CDSUSP
    {"CDSUSP", (long long)(CDSUSP)},
#endif
#ifdef CEOF
    {"CEOF", (long long)(CEOF)},
#endif
#ifdef CEOL
    {"CEOL", (long long)(CEOL)},
#endif
#ifdef CEOL2
    {"CEOL2", (long long)(CEOL2)},
#endif
#ifdef CEOT
    {"CEOT", (long long)(CEOT)},
#endif
#ifdef CERASE
    {"CERASE", (long long)(CERASE)},
#endif
#ifdef CESC
    {"CESC", (long long)(CESC)},
#endif
#ifdef CFLUSH
    {"CFLUSH", (long long)(CFLUSH)},
#endif
#ifdef CINTR
    {"CINTR", (long long)(CINTR)},
#endif
#ifdef CKILL
    {"CKILL", (long long)(CKILL)},
#endif
#ifdef CLNEXT
    {"CLNEXT", (long long)(CLNEXT)},
#endif
#ifdef CNUL
    {"CNUL", (long long)(CNUL)},
#endif
#ifdef CQUIT
    {"CQUIT", (long long)(CQUIT)},
#endif
#ifdef CRPRNT
    {"CRPRNT", (long long)(CRPRNT)},
#endif
#ifdef CSTART
    {"CSTART", (long long)(CSTART)},
#endif
#ifdef CSTOP
    {"CSTOP", (long long)(CSTOP)},
#endif
#ifdef CSUSP
    {"CSUSP", (long long)(CSUSP)},
#endif
#ifdef CSWTCH
    {"CSWTCH", (long long)(CSWTCH)},
#endif
#ifdef CWERASE
    {"CWERASE", (long long)(CWERASE)},
#endif
#ifdef EXTA
    {"EXTA", (long long)(EXTA)},
#endif
#ifdef EXTB
    {"EXTB", (long long)(EXTB)},
#endif
#ifdef FIOASYNC
    {"FIOASYNC", (long long)(FIOASYNC)},
#endif
#ifdef FIOCLEX
    {"FIOCLEX", (long long)(FIOCLEX)},
#endif
#ifdef FIONBIO
    {"FIONBIO", (long long)(FIONBIO)},
#endif
#ifdef FIONCLEX
    {"FIONCLEX", (long long)(FIONCLEX)},
#endif
#ifdef FIONREAD
    {"FIONREAD", (long long)(FIONREAD)},
#endif
#ifdef IBSHIFT
    {"IBSHIFT", (long long)(IBSHIFT)},
#endif
#ifdef NCC
    {"NCC", (long long)(NCC)},
#endif
#ifdef NCCS
    {"NCCS", (long long)(NCCS)},
#endif
#ifdef TCFLSH
    {"TCFLSH", (long long)(TCFLSH)},
#endif
#ifdef TCGETA
    {"TCGETA", (long long)(TCGETA)},
#endif
#ifdef TCGETS
    {"TCGETS", (long long)(TCGETS)},
#endif
#ifdef TCSBRK
    {"TCSBRK", (long long)(TCSBRK)},
#endif
#ifdef TCSETA
    {"TCSETA", (long long)(TCSETA)},
#endif
#ifdef TCSETAF
    {"TCSETAF", (long long)(TCSETAF)},
#endif
#ifdef TCSETAW
    {"TCSETAW", (long long)(TCSETAW)},
#endif
#ifdef TCSETS
    {"TCSETS", (long long)(TCSETS)},
#endif
#ifdef TCSETSF
    {"TCSETSF", (long long)(TCSETSF)},
#endif
#ifdef TCSETSW
    {"TCSETSW", (long long)(TCSETSW)},
#endif
#ifdef TCXONC
    {"TCXONC", (long long)(TCXONC)},
#endif
#ifdef TIOCEXCL
    {"TIOCEXCL", (long long)(TIOCEXCL)},
#endif
#ifdef TIOCGETD
    {"TIOCGETD", (long long)(TIOCGETD)},
#endif
#ifdef TIOCGPGRP
    {"TIOCGPGRP", (long long)(TIOCGPGRP)},
#endif
#ifdef TIOCGSOFTCAR
    {"TIOCGSOFTCAR", (long long)(TIOCGSOFTCAR)},
#endif
#ifdef TIOCGWINSZ
    {"TIOCGWINSZ", (long long)(TIOCGWINSZ)},
#endif
#ifdef TIOCMBIC
    {"TIOCMBIC", (long long)(TIOCMBIC)},
#endif
#ifdef TIOCMBIS
    {"TIOCMBIS", (long long)(TIOCMBIS)},
#endif
#ifdef TIOCMGET
    {"TIOCMGET", (long long)(TIOCMGET)},
#endif
#ifdef TIOCMSET
    {"TIOCMSET", (long long)(TIOCMSET)},
#endif
#ifdef TIOCM_CAR
    {"TIOCM_CAR", (long long)(TIOCM_CAR)},
#endif
#ifdef TIOCM_CD
    {"TIOCM_CD", (long long)(TIOCM_CD)},
#endif
#ifdef TIOCM_CTS
    {"TIOCM_CTS", (long long)(TIOCM_CTS)},
#endif
#ifdef TIOCM_DSR
    {"TIOCM_DSR", (long long)(TIOCM_DSR)},
#endif
#ifdef TIOCM_DTR
    {"TIOCM_DTR", (long long)(TIOCM_DTR)},
#endif
#ifdef TIOCM_LE
    {"TIOCM_LE", (long long)(TIOCM_LE)},
#endif
#ifdef TIOCM_RI
    {"TIOCM_RI", (long long)(TIOCM_RI)},
#endif
#ifdef TIOCM_RNG
    {"TIOCM_RNG", (long long)(TIOCM_RNG)},
#endif
#ifdef TIOCM_RTS
    {"TIOCM_RTS", (long long)(TIOCM_RTS)},
#endif
#ifdef TIOCM_SR
    {"TIOCM_SR", (long long)(TIOCM_SR)},
#endif
#ifdef TIOCM_ST
    {"TIOCM_ST", (long long)(TIOCM_ST)},
#endif
#ifdef TIOCNOTTY
    {"TIOCNOTTY", (long long)(TIOCNOTTY)},
#endif
#ifdef TIOCNXCL
    {"TIOCNXCL", (long long)(TIOCNXCL)},
#endif
#ifdef TIOCOUTQ
    {"TIOCOUTQ", (long long)(TIOCOUTQ)},
#endif
#ifdef TIOCSCTTY
    {"TIOCSCTTY", (long long)(TIOCSCTTY)},
#endif
#ifdef TIOCSETD
    {"TIOCSETD", (long long)(TIOCSETD)},
#endif
#ifdef TIOCSPGRP
    {"TIOCSPGRP", (long long)(TIOCSPGRP)},
#endif
#ifdef TIOCSSOFTCAR
    {"TIOCSSOFTCAR", (long long)(TIOCSSOFTCAR)},
#endif
#ifdef TIOCSTI
    {"TIOCSTI", (long long)(TIOCSTI)},
#endif
#ifdef TIOCSWINSZ
    {"TIOCSWINSZ", (long long)(TIOCSWINSZ)},
#endif
#ifdef _POSIX_VDISABLE
    {"_POSIX_VDISABLE", (long long)(_POSIX_VDISABLE)},
#endif
};

// Per-module storage, sized into the module definition. Each module object has its own exception
// class, so nothing here is shared through globals between interpreters.
struct TermiosState {
    // Holds a strong reference, separate from the one the module's "error" attribute has. Deleting
    // or rebinding that attribute from a script does not disturb the errors raised here.
    TalObject *error;
};

TermiosState *termios_state(TalObject *module) { return static_cast<TermiosState *>(TalModule_GetState(module)); }

// Turns the current errno into the module's exception and returns null, so a caller can write
// "return termios_error(module)". Call it straight after the failed system call: any library call
// placed between the two could overwrite errno and change the reported reason.
TalObject *termios_error(TalObject *module) {
    TalErr_SetFromErrno(termios_state(module)->error);
    return nullptr;
}

/* The descriptor and the fast-call argument count check. */
bool termios_fd(TalObject *arg, int *fd) {
    *fd = TalObject_AsFileDescriptor(arg);
    // A negative result counts as a failure only if an error is pending, so when this returns
    // false the caller can return null knowing that an exception is set.
    return *fd >= 0 || !TalErr_Occurred();
}

// Functions registered with METH_FASTCALL receive a bare array and a count, so the arity has to be
// tested here before args is indexed. Callers put this first in their || chain: with one argument
// passed to tcflush, the chain stops before args[1] is read.
bool termios_count(const char *name, Tal_ssize_t nargs, Tal_ssize_t expected) {
    if (nargs != expected) {
        TalErr_Format(TalExc_TypeError, "%s expected %zd arguments, got %zd", name, expected, nargs);
        return false;
    }
    return true;
}

bool termios_int(TalObject *arg, int *value) {
    *value = TalLong_AsInt(arg);
    // -1 is both the conversion's failure marker and a valid int, and the pending error tells them
    // apart. An argument of -1 is accepted here and passed on, leaving it to the system call to
    // judge it.
    return *value != -1 || !TalErr_Occurred();
}

// Reads the settings into a local struct, then builds the result from the inside out: first the cc
// list of one-byte bytes objects, then integer replacements for two of its entries when needed,
// and last the seven-item list around it. The result has the shape termios_tcsetattr takes, so a
// script can save it, change one item and pass it back.
TalObject *termios_tcgetattr(TalObject *module, TalObject *arg) {
    int fd;
    if (!termios_fd(arg, &fd)) {
        return nullptr;
    }
    struct termios mode;
    // Clears the whole struct so that any part the system call does not fill reads as zero instead
    // of stack garbage.
    std::memset(&mode, 0, sizeof mode);
    int rc;
    // The runtime lock is released for the call so that other threads can run if it blocks.
    // Between the two macros only the plain int and the local struct may be touched, and no Talvo
    // object or API may be used.
    Tal_BEGIN_ALLOW_THREADS
    rc = tcgetattr(fd, &mode);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    // The speeds are read through the accessors because POSIX does not say where in the struct
    // they live. They are speed_t codes, to be compared with the module's B constants and not
    // assumed to be bits per second.
    speed_t ispeed = cfgetispeed(&mode);
    speed_t ospeed = cfgetospeed(&mode);
    // The list starts with NCCS empty slots, which the loop below fills in order. If an item
    // cannot be made, dropping the list also releases the items already stored in it.
    TalObject *cc = TalList_New(NCCS);
    if (cc == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < NCCS; i++) {
        char ch = (char)mode.c_cc[i];
        TalObject *item = TalBytes_FromStringAndSize(&ch, 1);
        if (item == nullptr) {
            Tal_DECREF(cc);
            return nullptr;
        }
        TalList_SET_ITEM(cc, i, item);
    }
    // In canonical mode every entry stays a one-byte bytes object. With ICANON off, the VMIN and
    // VTIME slots hold a byte count and a timer in tenths of a second, so they are given as
    // numbers: a minimum of 1 comes out as 1, not b'\x01'. The test matters because some platforms
    // use the same slots for VEOF and VEOL in canonical mode.
    if ((mode.c_lflag & ICANON) == 0) {
        for (int index : {VMIN, VTIME}) {
            TalObject *item = TalLong_FromLong((long)mode.c_cc[index]);
            if (item == nullptr) {
                Tal_DECREF(cc);
                return nullptr;
            }
            // These slots already hold the bytes objects from the first loop, so the replacing
            // call is used here. TalList_SET_ITEM, which suits the fresh slots above, would leak
            // the old item.
            TalList_SetItem(cc, index, item);
        }
    }
    // The six k items are unsigned long, so a flag word with its top bit set stays positive. N
    // hands over the reference to cc instead of adding one, which is why no release of cc follows.
    return Tal_BuildValue("[kkkkkkN]", (unsigned long)mode.c_iflag, (unsigned long)mode.c_oflag,
                          (unsigned long)mode.c_cflag, (unsigned long)mode.c_lflag, (unsigned long)ispeed,
                          (unsigned long)ospeed, cc);
}

/* One control character of the cc list: a one-byte bytes or an int. */
bool termios_cc_item(TalObject *item, cc_t *out) {
    // Both forms that termios_tcgetattr produces are accepted at any index, whatever the mode:
    // b'\x03' and 3 store the same value. A bytes object of another length, such as b'' or b'ab',
    // falls through to the integer test and ends in the TypeError.
    if (TalBytes_Check(item) && TalBytes_GET_SIZE(item) == 1) {
        *out = (cc_t)TalBytes_AS_STRING(item)[0];
        return true;
    }
    if (!TalLong_Check(item)) {
        TalErr_SetString(TalExc_TypeError,
                         "tcsetattr: elements of attributes must be bytes objects of length 1 or integers");
        return false;
    }
    long value = TalLong_AsLong(item);
    if (value == -1 && TalErr_Occurred()) {
        return false;
    }
    *out = (cc_t)value;
    return true;
}

// Works in three stages: check the arguments, fill a local copy of the settings, and apply that
// copy in one call. Every conversion happens before the final tcsetattr, so a bad item anywhere in
// the list raises an exception and leaves the terminal as it was.
TalObject *termios_tcsetattr(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    int fd, when;
    if (!termios_count("tcsetattr", nargs, 3) || !termios_fd(args[0], &fd) || !termios_int(args[1], &when)) {
        return nullptr;
    }
    TalObject *attrs = args[2];
    // The type test comes first because the size macro may be used only on a real list. A tuple is
    // rejected even if it has seven items.
    if (!TalList_Check(attrs) || TalList_GET_SIZE(attrs) != 7) {
        TalErr_SetString(TalExc_TypeError, "tcsetattr, arg 3: must be 7 element list");
        return nullptr;
    }
    // Starts from the terminal's current settings, because the struct may have members with no
    // place in the seven-item list, such as the line discipline on Linux. Starting from zeros
    // would reset them. It also means a descriptor that is not a terminal fails here, before the
    // list items are converted.
    struct termios mode;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = tcgetattr(fd, &mode);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    // Items 0 to 3 are the flag words, and items 4 and 5 the input and output speeds. They are
    // gathered first and stored afterwards, with -1 again treated as a failure only when an error
    // is pending.
    long values[6];
    for (int i = 0; i < 6; i++) {
        values[i] = TalLong_AsLong(TalList_GET_ITEM(attrs, i));
        if (values[i] == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    mode.c_iflag = (tcflag_t)values[0];
    mode.c_oflag = (tcflag_t)values[1];
    mode.c_cflag = (tcflag_t)values[2];
    mode.c_lflag = (tcflag_t)values[3];
    TalObject *cc = TalList_GET_ITEM(attrs, 6);
    // The inner list must have exactly NCCS entries, the size of c_cc on this platform. An
    // attribute list saved on a system with another NCCS is refused here, since its indices would
    // not match either.
    if (!TalList_Check(cc) || TalList_GET_SIZE(cc) != NCCS) {
        TalErr_Format(TalExc_TypeError, "tcsetattr: attributes[6] must be %d element list", NCCS);
        return nullptr;
    }
    for (int i = 0; i < NCCS; i++) {
        if (!termios_cc_item(TalList_GET_ITEM(cc, i), &mode.c_cc[i])) {
            return nullptr;
        }
    }
    // The speeds must be set after c_cflag is assigned. On systems such as Linux the speed bits
    // are kept inside c_cflag, so the opposite order would let the caller's cflag value overwrite
    // them. If the speeds in items 4 and 5 disagree with those bits, the items win. A speed the
    // library refuses gives -1 and is raised as termios.error.
    if (cfsetispeed(&mode, (speed_t)values[4]) == -1 || cfsetospeed(&mode, (speed_t)values[5]) == -1) {
        return termios_error(module);
    }
    // With TCSADRAIN or TCSAFLUSH this call waits until queued output has been sent, which can
    // take long on a slow or stopped line. Holding the runtime lock here would stall the other
    // threads for that time.
    Tal_BEGIN_ALLOW_THREADS
    rc = tcsetattr(fd, when, &mode);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    // POSIX lets tcsetattr report success when it could make any of the requested changes. A None
    // result therefore does not prove that all of them took effect; a caller who needs certainty
    // has to read the attributes back.
    return Tal_NewRef(Tal_None);
}

/* The calls of the shape f(fd, int) with a None result. */
template <int (*Call)(int, int)>
TalObject *termios_fd_int_call(TalObject *module, const char *name, TalObject *const *args, Tal_ssize_t nargs) {
    // The system function is a template argument, so each wrapper below gets its own instance with
    // a direct call. The name is passed separately because it is needed for the argument count
    // message. A further function fits here only if it takes two ints and reports failure as -1
    // with errno set.
    int fd, value;
    if (!termios_count(name, nargs, 2) || !termios_fd(args[0], &fd) || !termios_int(args[1], &value)) {
        return nullptr;
    }
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = Call(fd, value);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    return Tal_NewRef(Tal_None);
}

// The three thin wrappers that follow give the template the signature the method table needs. The
// string should match the name in the table, since it is what the user sees when the argument
// count is wrong.
TalObject *termios_tcsendbreak(TalObject *m, TalObject *const *a, Tal_ssize_t n) {
    return termios_fd_int_call<tcsendbreak>(m, "tcsendbreak", a, n);
}
TalObject *termios_tcflush(TalObject *m, TalObject *const *a, Tal_ssize_t n) {
    return termios_fd_int_call<tcflush>(m, "tcflush", a, n);
}
TalObject *termios_tcflow(TalObject *m, TalObject *const *a, Tal_ssize_t n) {
    return termios_fd_int_call<tcflow>(m, "tcflow", a, n);
}

// Registered as METH_O, so the runtime delivers exactly one argument and no count check is needed.
// The call returns once all written output has been transmitted, so the lock is released while it
// waits.
TalObject *termios_tcdrain(TalObject *module, TalObject *arg) {
    int fd;
    if (!termios_fd(arg, &fd)) {
        return nullptr;
    }
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = tcdrain(fd);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    return Tal_NewRef(Tal_None);
}

TalObject *termios_tcgetwinsize(TalObject *module, TalObject *arg) {
    int fd;
    if (!termios_fd(arg, &fd)) {
        return nullptr;
    }
    // Left uninitialised because ioctl fills it on success and the failure path returns before it
    // is read.
    struct winsize w;
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = ioctl(fd, TIOCGWINSZ, &w);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    return Tal_BuildValue("(ii)", (int)w.ws_row, (int)w.ws_col);
}

// Reads the present window size, replaces the rows and columns, and writes the struct back. The
// range check sits between the read and the write, so an unusable size never reaches the terminal.
TalObject *termios_tcsetwinsize(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    int fd;
    if (!termios_count("tcsetwinsize", nargs, 2) || !termios_fd(args[0], &fd)) {
        return nullptr;
    }
    TalObject *size = args[1];
    if (!TalSequence_Check(size) || TalSequence_Size(size) != 2) {
        // The size query may itself have failed and left an error of its own. That error is
        // dropped so that every unsuitable argument gives the same TypeError. Here any two-item
        // sequence will do, not just the tuple that tcgetwinsize returns.
        TalErr_Clear();
        TalErr_SetString(TalExc_TypeError, "tcsetwinsize, arg 2: must be a two-item sequence");
        return nullptr;
    }
    long values[2];
    for (int i = 0; i < 2; i++) {
        TalObject *item = TalSequence_GetItem(size, i);
        if (item == nullptr) {
            return nullptr;
        }
        values[i] = TalLong_AsLong(item);
        // TalSequence_GetItem returns a new reference, unlike the borrowed items of the list macro
        // in termios_tcsetattr. It is released before the error test so that both outcomes share
        // one release; the number has already been copied out.
        Tal_DECREF(item);
        if (values[i] == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    struct winsize w;
    // Fills in the members the caller does not supply. The struct also carries a pixel width and
    // height, and without this read they would be written back as garbage.
    if (ioctl(fd, TIOCGWINSZ, &w) == -1) {
        return termios_error(module);
    }
    w.ws_row = (unsigned short)values[0];
    w.ws_col = (unsigned short)values[1];
    // Finds values that do not fit an unsigned short by widening the stored number and comparing
    // it with the original. With 16-bit shorts, 70000 is stored as 4464 and -1 as 65535; neither
    // equals its source, so OverflowError is raised. 0 and 65535 pass.
    if ((long)w.ws_row != values[0] || (long)w.ws_col != values[1]) {
        TalErr_SetString(TalExc_OverflowError, "winsize value(s) out of range.");
        return nullptr;
    }
    int rc;
    Tal_BEGIN_ALLOW_THREADS
    rc = ioctl(fd, TIOCSWINSZ, &w);
    Tal_END_ALLOW_THREADS
    if (rc == -1) {
        return termios_error(module);
    }
    return Tal_NewRef(Tal_None);
}

// The method table holds all functions under one pointer type, while the fast-call ones take an
// array and a count. The cast hides that difference from the type checker, so an entry using this
// macro must also carry METH_FASTCALL; with another flag the function would be called with the
// wrong arguments.
#define TERMIOS_FAST(f) (TalCFunction)(void (*)(void))(f)

TalMethodDef termios_methods[] = {
    {"tcgetattr", termios_tcgetattr, METH_O,
     "tcgetattr($module, fd, /)\n--\n\nGet the tty attributes for file descriptor fd.\n\n"
     "Returns a list [iflag, oflag, cflag, lflag, ispeed, ospeed, cc]\n"
     "where cc is a list of the tty special characters (each a string of\n"
     "length 1, except the items with indices VMIN and VTIME, which are\n"
     "integers when these fields are defined).  The interpretation of the\n"
     "flags and the speeds as well as the indexing in the cc array must be\n"
     "done using the symbolic constants defined in this module."},
    {"tcsetattr", TERMIOS_FAST(termios_tcsetattr), METH_FASTCALL,
     "tcsetattr($module, fd, when, attributes, /)\n--\n\nSet the tty attributes for file descriptor fd.\n\n"
     "The attributes to be set are taken from the attributes argument, which\n"
     "is a list like the one returned by tcgetattr(). The when argument\n"
     "determines when the attributes are changed: termios.TCSANOW to\n"
     "change immediately, termios.TCSADRAIN to change after transmitting all\n"
     "queued output, or termios.TCSAFLUSH to change after transmitting all\n"
     "queued output and discarding all queued input."},
    {"tcsendbreak", TERMIOS_FAST(termios_tcsendbreak), METH_FASTCALL,
     "tcsendbreak($module, fd, duration, /)\n--\n\nSend a break on file descriptor fd.\n\n"
     "A zero duration sends a break for 0.25-0.5 seconds; a nonzero duration\n"
     "has a system dependent meaning."},
    {"tcdrain", termios_tcdrain, METH_O,
     "tcdrain($module, fd, /)\n--\n\nWait until all output written to file descriptor fd has been transmitted."},
    {"tcflush", TERMIOS_FAST(termios_tcflush), METH_FASTCALL,
     "tcflush($module, fd, queue, /)\n--\n\nDiscard queued data on file descriptor fd.\n\n"
     "The queue selector specifies which queue: termios.TCIFLUSH for the input\n"
     "queue, termios.TCOFLUSH for the output queue, or termios.TCIOFLUSH for\n"
     "both queues."},
    {"tcflow", TERMIOS_FAST(termios_tcflow), METH_FASTCALL,
     "tcflow($module, fd, action, /)\n--\n\nSuspend or resume input or output on file descriptor fd.\n\n"
     "The action argument can be termios.TCOOFF to suspend output,\n"
     "termios.TCOON to restart output, termios.TCIOFF to suspend input,\n"
     "or termios.TCION to restart input."},
    {"tcgetwinsize", termios_tcgetwinsize, METH_O,
     "tcgetwinsize($module, fd, /)\n--\n\nGet the tty winsize for file descriptor fd.\n\n"
     "Returns a tuple (ws_row, ws_col)."},
    {"tcsetwinsize", TERMIOS_FAST(termios_tcsetwinsize), METH_FASTCALL,
     "tcsetwinsize($module, fd, winsize, /)\n--\n\nSet the tty winsize for file descriptor fd.\n\n"
     "The winsize to be set is taken from the winsize argument, which\n"
     "is a two-item tuple (ws_row, ws_col) like the one returned by tcgetwinsize()."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object and fills its state and attributes. The exception is created
// first, and any failure returns -1 with the state left as it is; termios_clear later releases
// whatever was stored.
int termios_exec(TalObject *module) {
    TermiosState *state = termios_state(module);
    state->error = TalErr_NewException("termios.error", nullptr, nullptr);
    if (state->error == nullptr || TalModule_AddObjectRef(module, "error", state->error) < 0) {
        return -1;
    }
    for (const TalIntConstant &row : kTermiosConstants) {
        int rc;
        // Names beginning with TIO are mostly ioctl request codes, which some systems define with
        // bit 31 set. Going through uint32_t keeps them positive: a code of 0x80087467 held in a
        // signed int would be -2146929561, but is published as 2148037735. The TIOCM_ modem bits
        // match the prefix too and take the same path. Other names are added as signed longs.
        if (std::strncmp(row.name, "TIO", 3) == 0) {
            TalObject *value = TalLong_FromUnsignedLong((unsigned long)(uint32_t)row.value);
            rc = TalModule_Add(module, row.name, value);
        } else {
            rc = TalModule_AddIntConstant(module, row.name, (long)row.value);
        }
        if (rc < 0) {
            return -1;
        }
    }
    return 0;
}

// Reports the one object the state owns to the cycle collector. A new object member in
// TermiosState has to be added both here and in termios_clear, or reference cycles through it
// could not be found and broken.
int termios_traverse(TalObject *module, visitproc visit, void *arg) {
    Tal_VISIT(termios_state(module)->error);
    return 0;
}

int termios_clear(TalObject *module) {
    Tal_CLEAR(termios_state(module)->error);
    return 0;
}

// Reuses the clear step. Tal_CLEAR sets the member to null as it releases it, so a module that the
// collector has already cleared can be freed without a second release.
void termios_free(void *module) { termios_clear(static_cast<TalObject *>(module)); }

// The slots declare that the module works in interpreters with their own runtime lock and without
// that lock. Both promises rely on keeping changeable data in the per-module state, so a writable
// global added to this module would break them.
TalModuleDef_Slot termios_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(termios_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef termios_module = {
    TalModuleDef_HEAD_INIT,
    "termios",
    "This module provides an interface to the Posix calls for tty I/O control.\n"
    "For a complete description of these calls, see the Posix or Unix manual\n"
    "pages. It is only available for those Unix versions that support Posix\n"
    "termios style tty I/O control.\n\n"
    "All functions in this module take a file descriptor fd as their first\n"
    "argument. This can be an integer file descriptor, such as returned by\n"
    "sys.stdin.fileno(), or a file object, such as sys.stdin itself.",
    sizeof(TermiosState),
    termios_methods,
    termios_slots,
    termios_traverse,
    termios_clear,
    termios_free,
};

}  // namespace

// Returns only the definition. The runtime creates the module object from it and then runs
// termios_exec through the exec slot, so the exception and the constants do not exist yet at this
// point.
TAL_MODINIT_FUNC TalInit_termios(void) { return TalModuleDef_Init(&termios_module); }
