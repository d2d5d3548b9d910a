/* _socket: the native half of the socket module.

   Socket objects (one descriptor each, blocking, non-blocking or with a
   timeout emulated by polling a non-blocking descriptor), the conversions
   between address objects and socket address records of AF_INET, AF_INET6
   and AF_UNIX, the resolver and conversion functions, the module's
   exceptions and constants, and the capsule "_socket.CAPI" through which
   other native modules reach the socket type. The object record is shared
   in Modules/include/socket_object.h; host-database calls go through
   platform/resolver.h. Built by Modules/cmake/_socket.cmake. */
#include "Tal.h"

#include "module_constants.h"
#include "resolver.h"
#include "socket_object.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Carries script-level socket calls down to the operating system and turns the answers into
// objects or exceptions. A typical method parses its arguments, converts an address through
// object_to_sockaddr (which resolves the host), raises an audit event, and makes the system call
// without the runtime lock. Transfers and accept go through sock_call, which waits and retries
// within one deadline. The sock_timeout value of an object picks blocking, non-blocking or timed
// behaviour and has to agree with O_NONBLOCK on the descriptor. Module state must be filled by
// socket_exec first, because socket creation and the resolver errors read it.
struct TalSocketModuleState {
    // Strong reference made by socket_exec and dropped by socket_clear. new_socket_from_descriptor
    // creates its instances from it.
    TalTypeObject *sock_type;
    // Exception type for failed host-database lookups, raised by sock_herror with a (code, text)
    // pair.
    TalObject *herror;
    // Exception type for getaddrinfo and getnameinfo failures, raised by sock_gaierror with a
    // (code, text) pair.
    TalObject *gaierror;
    // Copied into sock_timeout when a socket is set up, so changing it later leaves existing
    // sockets as they are. Negative means no timeout.
    TalTime_t default_timeout;
};

namespace {

using SockState = TalSocketModuleState;
using SockObject = TalSocketObject;

// Time values count nanoseconds, so 2.5 seconds is 2500000000. The code tests the sign and not
// this exact number: negative blocks, zero is non-blocking, positive is a timeout.
constexpr TalTime_t sock_no_timeout = -1000000000;  // -1 second: blocking mode

SockState *sock_module_state(TalObject *module) { return static_cast<SockState *>(TalModule_GetState(module)); }

// No type check is made. The cast holds because the objects passed in are instances of the socket
// type or of a subclass, whose records start with the same fields.
SockObject *as_sock(TalObject *op) { return reinterpret_cast<SockObject *>(op); }

// Installed as the errorhandler of socket objects. It reads errno, so callers have to put the
// failing call's value back before they call it.
TalObject *sock_raise_os_error(void) { return TalErr_SetFromErrno(TalExc_OSError); }

// For callers that saved errno before taking the runtime lock again, since taking the lock can
// overwrite errno.
TalObject *sock_errno_error(int err) {
    errno = err;
    return TalErr_SetFromErrno(TalExc_OSError);
}

// Returns null so that a method can raise and return in one statement. sock_call uses it too and
// ignores the result.
TalObject *sock_timeout_error() {
    TalErr_SetString(TalExc_TimeoutError, "timed out");
    return nullptr;
}

/* ---- resolver errors ----------------------------------------------------- */

TalObject *sock_set_pair_error(TalObject *type, int code, const char *text) {
    // If the pair cannot be built, the build error stays pending instead of the intended one. The
    // function returns null in both cases, so callers need no second check.
    TalObject *value = Tal_BuildValue("(is)", code, text);
    if (value != nullptr) {
        TalErr_SetObject(type, value);
        Tal_DECREF(value);
    }
    return nullptr;
}

// Turns a getaddrinfo or getnameinfo status into an exception. EAI_SYSTEM is no resolver error of
// its own but says that the cause is in errno, so it becomes a plain OSError. Other codes become
// gaierror with the text of gai_strerror.
TalObject *sock_gaierror(SockState *state, int code) {
#ifdef EAI_SYSTEM
    if (code == EAI_SYSTEM) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
#endif
    return sock_set_pair_error(state->gaierror, code, gai_strerror(code));
}

// Takes an h_errno style code, which is a different number space from the EAI codes, hence the
// separate exception and hstrerror.
TalObject *sock_herror(SockState *state, int code) {
    return sock_set_pair_error(state->herror, code, hstrerror(code));
}

/* ---- address records ----------------------------------------------------- */

union SockAddr {
    // The generic view, used to read sa_family and to pass the record to system calls that take a
    // struct sockaddr pointer.
    struct sockaddr sa;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
    // Makes the union large and aligned enough for the address families of the platform, so the
    // kernel can write an address of a family that has no member here.
    struct sockaddr_storage storage;
};

// Gives the record size to offer the kernel for a family. It also acts as a filter: accept,
// recvfrom and the name queries call it first, so a socket of another family fails there with
// OSError before the system call.
int sock_getsockaddrlen(int family, socklen_t *length) {
    switch (family) {
    case AF_INET:
        *length = sizeof(struct sockaddr_in);
        return 0;
    case AF_INET6:
        *length = sizeof(struct sockaddr_in6);
        return 0;
    case AF_UNIX:
        *length = sizeof(struct sockaddr_un);
        return 0;
    default:
        TalErr_SetString(TalExc_OSError, "getsockaddrlen: bad family");
        return -1;
    }
}

// INET6_ADDRSTRLEN is also enough for IPv4 text, so one buffer serves both families. The address
// must be the raw in_addr or in6_addr in network order, not the whole socket address.
TalObject *sock_ntop(int family, const void *address) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, address, text, sizeof text) == nullptr) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    return TalUnicode_FromString(text);
}

TalObject *sockaddr_to_object(const struct sockaddr *address) {
    switch (address->sa_family) {
    case AF_INET: {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        TalObject *host = sock_ntop(AF_INET, &in4->sin_addr);
        if (host == nullptr) {
            return nullptr;
        }
        // The N code hands the host reference over to the tuple, which is why host is not released
        // here.
        return Tal_BuildValue("(Ni)", host, static_cast<int>(ntohs(in4->sin_port)));
    }
    case AF_INET6: {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        TalObject *host = sock_ntop(AF_INET6, &in6->sin6_addr);
        if (host == nullptr) {
            return nullptr;
        }
        // Port and flow information are stored in network order and need conversion. The scope id
        // is stored in host order and is passed through as it is.
        return Tal_BuildValue("(NiII)", host, static_cast<int>(ntohs(in6->sin6_port)),
                              static_cast<unsigned int>(ntohl(in6->sin6_flowinfo)),
                              static_cast<unsigned int>(in6->sin6_scope_id));
    }
    case AF_UNIX: {
        const auto *un = reinterpret_cast<const struct sockaddr_un *>(address);
        // A path may fill sun_path to the last byte without a terminating NUL. The copy has one
        // byte more so that decoding has an end. An unnamed socket, whose path bytes are zero,
        // gives the empty string.
        char path[sizeof un->sun_path + 1];
        std::memcpy(path, un->sun_path, sizeof un->sun_path);
        path[sizeof un->sun_path] = '\0';
        return TalUnicode_DecodeFSDefault(path);
    }
    default:
        // The raw address bytes are returned for an unknown family, so the caller still gets
        // something to inspect instead of an error.
        return Tal_BuildValue("(iy#)", static_cast<int>(address->sa_family), address->sa_data,
                              static_cast<Tal_ssize_t>(sizeof address->sa_data));
    }
}

// The kernel reports length 0 when there is no address to give, for instance when recvfrom is used
// on a connected stream socket. The record has no usable family then, so None is returned without
// reading it.
TalObject *sockaddr_to_object_or_none(const struct sockaddr *address, socklen_t length) {
    if (length == 0) {
        Tal_RETURN_NONE;
    }
    return sockaddr_to_object(address);
}

/* A host argument as a NUL-free byte string; `owner` keeps encoded bytes. */
struct SockHost {
    // Stays null when name points into the argument's own storage, which is the case for bytes,
    // bytearray and ASCII text.
    TalObject *owner = nullptr;
    // Borrowed pointer, valid while the argument object or owner is alive. Callers use it before
    // the SockHost goes out of scope.
    const char *name = nullptr;
    ~SockHost() { Tal_XDECREF(owner); }
};

/* Argument converter with clean-up: called again with a null object to
   release what an earlier successful call made. */
int sock_host_converter(TalObject *arg, void *out) {
    // Bytes, bytearray and ASCII text are used in place without a copy. Text with other characters
    // is encoded to IDNA, and the resulting bytes object is then kept in owner. The two fields of
    // the target are written at the very end, so a failed conversion leaves them null.
    auto *host = static_cast<SockHost *>(out);
    // Clearing the field also sets it to null, so the destructor of SockHost does not release the
    // same object a second time.
    if (arg == nullptr) {
        Tal_CLEAR(host->owner);
        return 1;
    }
    const char *data;
    Tal_ssize_t length;
    TalObject *owner = nullptr;
    if (TalBytes_Check(arg)) {
        data = TalBytes_AS_STRING(arg);
        length = TalBytes_GET_SIZE(arg);
    } else if (TalByteArray_Check(arg)) {
        data = TalByteArray_AS_STRING(arg);
        length = TalByteArray_GET_SIZE(arg);
    } else if (TalUnicode_Check(arg)) {
        // Skipping the IDNA codec for ASCII names means that numeric addresses and ordinary host
        // names reach the resolver exactly as written.
        if (TalUnicode_IS_ASCII(arg)) {
            data = TalUnicode_AsUTF8AndSize(arg, &length);
            if (data == nullptr) {
                return 0;
            }
        } else {
            owner = TalUnicode_AsEncodedString(arg, "idna", nullptr);
            if (owner == nullptr || !TalBytes_Check(owner)) {
                Tal_XDECREF(owner);
                // Replaces whatever the codec raised, so a caller sees this TypeError and not the
                // codec's own exception.
                TalErr_SetString(TalExc_TypeError, "encoding of hostname failed");
                return 0;
            }
            data = TalBytes_AS_STRING(owner);
            length = TalBytes_GET_SIZE(owner);
        }
    } else {
        TalErr_Format(TalExc_TypeError, "str, bytes or bytearray expected, not %s", Tal_TYPE(arg)->tp_name);
        return 0;
    }
    // The resolver reads up to the first NUL. For the three bytes a, NUL, b the length is 3 but
    // strlen gives 1, so the name is refused instead of being looked up as plain "a".
    if (std::strlen(data) != static_cast<std::size_t>(length)) {
        Tal_XDECREF(owner);
        TalErr_SetString(TalExc_TypeError, "host name must not contain null character");
        return 0;
    }
    host->owner = owner;
    host->name = data;
    // A success value that also asks the argument parser to call back with a null object if a
    // later argument fails to parse.
    return Tal_CLEANUP_SUPPORTED;
}

// Copies the smaller of the record length and the buffer size. A 28-byte IPv6 record copied into a
// 16-byte IPv4 buffer would be cut to 16 bytes rather than run past its end.
void sock_copy_address(void *buffer, std::size_t size, const struct addrinfo *result) {
    std::size_t length = result->ai_addrlen < size ? result->ai_addrlen : size;
    std::memcpy(buffer, result->ai_addr, length);
}

/* Resolves `name` into the socket address record in `buffer`; the size of
   the raw address found (4 or 16), or -1 with an exception set. */
int resolve_host(SockState *state, const char *name, void *buffer, std::size_t size, int family) {
    // Sixteen bytes cover an IPv4 record, so its port and padding start at zero on the paths that
    // set just the family and address. The IPv6 branch below clears its larger record itself.
    std::memset(buffer, 0, size < 16 ? size : 16);
    auto *address = static_cast<SockAddr *>(buffer);
    struct addrinfo hints = {};
    struct addrinfo *results = nullptr;
    int code;
    // An empty name stands for the wildcard address. A null host with AI_PASSIVE makes getaddrinfo
    // return it, and asking for SOCK_DGRAM keeps the same address from being listed once per
    // socket type.
    if (name[0] == '\0') {
        hints.ai_family = family;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_PASSIVE;
        Tal_BEGIN_ALLOW_THREADS
        code = getaddrinfo(nullptr, "0", &hints, &results);
        Tal_END_ALLOW_THREADS
        if (code != 0) {
            sock_gaierror(state, code);
            return -1;
        }
        int found;
        // The family is checked before the copy, because the return value tells callers how many
        // raw address bytes the record holds.
        switch (results->ai_family) {
        case AF_INET:
            found = 4;
            break;
        case AF_INET6:
            found = 16;
            break;
        default:
            freeaddrinfo(results);
            TalErr_SetString(TalExc_OSError, "unsupported address family");
            return -1;
        }
        // With AF_UNSPEC the resolver can offer both an IPv4 and an IPv6 wildcard. There is no
        // rule here to choose between them, so the ambiguity is an error.
        if (results->ai_next != nullptr) {
            freeaddrinfo(results);
            TalErr_SetString(TalExc_OSError, "wildcard resolved to multiple address");
            return -1;
        }
        sock_copy_address(buffer, size, results);
        freeaddrinfo(results);
        return found;
    }
    // Handled before the resolver because "<broadcast>" is not a name it could find. Broadcast
    // exists in IPv4 but not in IPv6, so a request for AF_INET6 is refused.
    if (std::strcmp(name, "255.255.255.255") == 0 || std::strcmp(name, "<broadcast>") == 0) {
        if (family != AF_INET && family != AF_UNSPEC) {
            TalErr_SetString(TalExc_OSError, "address family mismatched");
            return -1;
        }
        address->in4.sin_family = AF_INET;
        address->in4.sin_addr.s_addr = INADDR_BROADCAST;
        address->in4.sin_port = 0;
        return 4;
    }
    // A complete dotted quad is converted here without a resolver call and with the lock held.
    // Short forms such as 127.1 are not accepted by inet_pton and go on to getaddrinfo.
    if ((family == AF_INET || family == AF_UNSPEC) && inet_pton(AF_INET, name, &address->in4.sin_addr) == 1) {
        address->in4.sin_family = AF_INET;
        return 4;
    }
    // A percent sign introduces a scope, as in fe80::1%en0, which inet_pton cannot parse, so such
    // names are left to getaddrinfo. The size test keeps the clearing below inside the buffer when
    // the caller brought a smaller record.
    if ((family == AF_INET6 || family == AF_UNSPEC) && std::strchr(name, '%') == nullptr &&
        size >= sizeof(struct sockaddr_in6)) {
        std::memset(&address->in6, 0, sizeof(struct sockaddr_in6));
        if (inet_pton(AF_INET6, name, &address->in6.sin6_addr) == 1) {
            address->in6.sin6_family = AF_INET6;
            return 16;
        }
    }
    // Real names are looked up without the runtime lock, since the resolver may wait for the
    // network for seconds.
    hints.ai_family = family;
    Tal_BEGIN_ALLOW_THREADS
    code = getaddrinfo(name, nullptr, &hints, &results);
    Tal_END_ALLOW_THREADS
    if (code != 0) {
        sock_gaierror(state, code);
        return -1;
    }
    // The first result is taken and the rest are dropped, so the resolver's own ordering decides
    // which address a name with several addresses gets.
    sock_copy_address(buffer, size, results);
    freeaddrinfo(results);
    // With AF_UNSPEC either family can come back, so the size is taken from the copied record and
    // not from the request.
    switch (address->sa.sa_family) {
    case AF_INET:
        return 4;
    case AF_INET6:
        return 16;
    default:
        TalErr_SetString(TalExc_OSError, "unknown address family");
        return -1;
    }
}

/* Replaces an OverflowError of the port parse by the method's range text. */
void sock_port_overflow(const char *caller) {
    // Other parse errors, such as a port of the wrong type, stay as they were raised. A port too
    // large for a C int arrives here, while 70000 parses and is caught by the range check in
    // object_to_sockaddr.
    if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
        TalErr_Format(TalExc_OverflowError, "%s(): port must be 0-65535.", caller);
    }
}

/* Converts an address object for a socket of s's family. */
int object_to_sockaddr(SockObject *s, TalObject *args, SockAddr *address, socklen_t *length, const char *caller) {
    // On success the record and its length are filled and 0 is returned; on failure the result is
    // -1 with an exception set. Conversion can block, because host names are resolved on the way.
    // The caller argument is the method name used in error texts.
    switch (s->sock_family) {
    case AF_UNIX: {
        TalObject *encoded = nullptr;
        Tal_buffer view = {};
        const char *path;
        Tal_ssize_t size;
        // Text is encoded with the file system encoding, other objects have to offer a buffer.
        // Just one of encoded and view ends up holding something, and the shared exit below
        // releases whichever it is.
        if (TalUnicode_Check(args)) {
            encoded = TalUnicode_EncodeFSDefault(args);
            if (encoded == nullptr) {
                return -1;
            }
            path = TalBytes_AS_STRING(encoded);
            size = TalBytes_GET_SIZE(encoded);
        } else {
            if (TalObject_GetBuffer(args, &view, TalBUF_SIMPLE) < 0) {
                return -1;
            }
            path = static_cast<const char *>(view.buf);
            size = view.len;
        }
        // Clearing the record first means that bytes behind the path do not carry stack contents
        // to the kernel.
        std::memset(&address->un, 0, sizeof address->un);
        int rc = 0;
        // The comparison keeps one byte free for the terminating NUL: with a sun_path of 108 bytes
        // a path of 107 bytes fits and one of 108 is refused.
        if (static_cast<std::size_t>(size) >= sizeof address->un.sun_path) {
            TalErr_SetString(TalExc_OSError, "AF_UNIX path too long");
            rc = -1;
        } else {
            address->un.sun_family = static_cast<sa_family_t>(s->sock_family);
            std::memcpy(address->un.sun_path, path, static_cast<std::size_t>(size));
            // The NUL is counted in the length computed next. With sun_path at offset 2, the six
            // bytes of "/tmp/s" give 6 + 2 + 1 = 9.
            address->un.sun_path[size] = '\0';
            *length = static_cast<socklen_t>(size + offsetof(struct sockaddr_un, sun_path) + 1);
        }
        // Reached by the success path and by the too-long path, so neither leaks the encoded bytes
        // or keeps the buffer locked.
        Tal_XDECREF(encoded);
        if (view.obj != nullptr) {
            TalBuffer_Release(&view);
        }
        return rc;
    }
    case AF_INET: {
        // Checked separately because the argument parser needs a tuple, and this way the message
        // can name the method and the type that was passed.
        if (!TalTuple_Check(args)) {
            TalErr_Format(TalExc_TypeError, "%s(): AF_INET address must be tuple, not %.500s", caller,
                          Tal_TYPE(args)->tp_name);
            return -1;
        }
        // The destructor releases an IDNA-encoded name at the end of this case. The name is used
        // by resolve_host before that.
        SockHost host;
        int port;
        if (!TalArg_ParseTuple(args, "O&i;AF_INET address must be a pair (host, port)", sock_host_converter, &host,
                               &port)) {
            sock_port_overflow(caller);
            return -1;
        }
        // Has to come before the port is stored: resolve_host clears the record or copies a whole
        // resolver result over it, which would wipe a port written earlier.
        if (resolve_host(s->state, host.name, address, sizeof(struct sockaddr_in), AF_INET) < 0) {
            return -1;
        }
        // The cast makes negative numbers large, -1 becoming 4294967295, so one comparison rejects
        // both ends of the range.
        if (static_cast<unsigned int>(port) > 65535) {
            TalErr_Format(TalExc_OverflowError, "%s(): port must be 0-65535.", caller);
            return -1;
        }
        address->in4.sin_family = AF_INET;
        address->in4.sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof(struct sockaddr_in);
        return 0;
    }
    case AF_INET6: {
        if (!TalTuple_Check(args)) {
            TalErr_Format(TalExc_TypeError, "%s(): AF_INET6 address must be tuple, not %.500s", caller,
                          Tal_TYPE(args)->tp_name);
            return -1;
        }
        SockHost host;
        int port;
        // Both extra values are optional in the tuple, so they start at zero for a plain (host,
        // port) pair.
        unsigned int flowinfo = 0;
        unsigned int scope_id = 0;
        if (!TalArg_ParseTuple(args, "O&i|II;AF_INET6 address must be a tuple (host, port[, flowinfo[, scopeid]])",
                               sock_host_converter, &host, &port, &flowinfo, &scope_id)) {
            sock_port_overflow(caller);
            return -1;
        }
        // Passing the IPv6 size lets resolve_host use its numeric branch. The port and flow
        // information are written afterwards for the same reason as in the IPv4 case.
        if (resolve_host(s->state, host.name, address, sizeof(struct sockaddr_in6), AF_INET6) < 0) {
            return -1;
        }
        if (static_cast<unsigned int>(port) > 65535) {
            TalErr_Format(TalExc_OverflowError, "%s(): port must be 0-65535.", caller);
            return -1;
        }
        // The IPv6 flow label is 20 bits wide, and 0xfffff is 1048575.
        if (flowinfo > 0xfffff) {
            TalErr_Format(TalExc_OverflowError, "%s(): flowinfo must be 0-1048575.", caller);
            return -1;
        }
        address->in6.sin6_family = static_cast<sa_family_t>(s->sock_family);
        address->in6.sin6_port = htons(static_cast<uint16_t>(port));
        address->in6.sin6_flowinfo = htonl(flowinfo);
        address->in6.sin6_scope_id = scope_id;
        *length = sizeof(struct sockaddr_in6);
        return 0;
    }
    default:
        TalErr_Format(TalExc_OSError, "%s(): bad family", caller);
        return -1;
    }
}

/* ---- blocking modes and the wait-and-retry loop -------------------------- */

int sock_set_blocking(SockObject *s, bool block) {
    int rc = 0;
    int saved_errno = 0;
    // Reads the status flags and changes O_NONBLOCK alone, so other flags such as O_APPEND
    // survive. The second fcntl is skipped when the descriptor is already in the wanted mode.
    Tal_BEGIN_ALLOW_THREADS
    int flags = fcntl(s->sock_fd, F_GETFL, 0);
    if (flags == -1) {
        rc = -1;
    } else {
        int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (wanted != flags && fcntl(s->sock_fd, F_SETFL, wanted) == -1) {
            rc = -1;
        }
    }
    // Saved while the lock is still released, because taking it back may change errno. The value
    // is used just for the failure case.
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        sock_errno_error(saved_errno);
        return -1;
    }
    return 0;
}

/* 1 ready, 0 timed out, -1 failed with errno set. */
int sock_wait(SockObject *s, bool writing, TalTime_t interval, bool connect) {
    // A closed object is reported as ready so that the system call itself runs and fails with a
    // proper error. poll ignores negative descriptors and would otherwise sit out the whole
    // timeout.
    if (s->sock_fd == -1) {
        return 1;
    }
    struct pollfd entry = {};
    entry.fd = s->sock_fd;
    entry.events = writing ? POLLOUT : POLLIN;
    // A failed connection attempt has to end the wait as well. The caller's step then reads the
    // actual outcome from SO_ERROR.
    if (connect) {
        entry.events |= POLLERR;
    }
    // Rounding up avoids ending early: with 300000 nanoseconds left, rounding down would give 0
    // and report a timeout without waiting, whereas rounding up waits 1 millisecond.
    TalTime_t ms = _TalTime_AsMilliseconds(interval, _TalTime_ROUND_CEILING);
    // poll takes a negative value as "wait without limit". The blocking marker of -1 second
    // arrives as -1000 milliseconds and is normalised to -1.
    if (ms < 0) {
        ms = -1;
    } else if (ms > INT_MAX) {
        // poll takes an int, so a longer interval is cut to 2147483647 milliseconds, roughly 24.8
        // days.
        ms = INT_MAX;
    }
    int n;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    n = poll(&entry, 1, static_cast<int>(ms));
    // The caller of this function inspects errno after a result of -1, so the value is carried
    // across taking the lock back.
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    errno = saved_errno;
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

/* How the loop reports a failure: raise it, or hand the errno back. */
struct SockCallErrors {
    int *err_out = nullptr;  // set: system errors and timeouts come back here

    // The result is -1 in both forms. With err_out set no exception is pending afterwards, which
    // is how sock_finish_connect tells a returned errno from an exception raised by a signal
    // handler.
    int os_error(int err) const {
        if (err_out != nullptr) {
            *err_out = err;
            return -1;
        }
        sock_errno_error(err);
        return -1;
    }
    // Without an exception a timeout is expressed as EWOULDBLOCK, so connect_ex returns that
    // number when its time runs out.
    int timed_out() const {
        if (err_out != nullptr) {
            *err_out = EWOULDBLOCK;
            return -1;
        }
        sock_timeout_error();
        return -1;
    }
};

/* Runs `step` (one try of a system call, without the runtime lock, 0 or -1
   with errno) until it succeeds, waiting for readiness first when the
   socket has a timeout, all within one deadline. */
template <typename Step>
int sock_call(SockObject *s, bool writing, Step step, bool connect, TalTime_t timeout,
              SockCallErrors errors = SockCallErrors{}) {
    // Zero and negative timeouts both skip the waiting part, unless connect is set. A blocking
    // descriptor then waits inside the system call, and a non-blocking one fails at once with
    // EWOULDBLOCK.
    bool has_timeout = timeout > 0;
    // The deadline is fixed in the first round and later rounds use what remains. With a 5 second
    // timeout and an interruption after 2 seconds, the next wait lasts about 3 seconds instead of
    // starting over with 5.
    bool deadline_set = false;
    TalTime_t deadline = 0;
    for (;;) {
        // A connect has already been started when this loop is entered and its step merely reads
        // the result, so it has to wait first even when there is no timeout.
        if (has_timeout || connect) {
            TalTime_t interval = timeout;
            if (has_timeout) {
                if (deadline_set) {
                    interval = _TalDeadline_Get(deadline);
                    // The time can run out between rounds, for example in a signal handler, so it
                    // is checked before the next wait.
                    if (interval < 0) {
                        return errors.timed_out();
                    }
                } else {
                    deadline = _TalDeadline_Init(timeout);
                    deadline_set = true;
                }
            }
            int ready = sock_wait(s, writing, interval, connect);
            if (ready < 0) {
                int err = errno;
                // An interrupted wait runs the pending signal handlers. If one of them raises, its
                // exception ends the call; otherwise the wait starts again with the remaining
                // time.
                if (err == EINTR) {
                    if (TalErr_CheckSignals() < 0) {
                        return -1;
                    }
                    continue;
                }
                // Failures of the wait itself are reported like failures of the system call, with
                // the errno saved right after the wait.
                return errors.os_error(err);
            }
            if (ready == 0) {
                return errors.timed_out();
            }
        }
        int err;
        // An interrupted system call is repeated directly, without another wait, because the
        // earlier readiness report normally still holds.
        for (;;) {
            int rc;
            Tal_BEGIN_ALLOW_THREADS
            rc = step();
            // Taken before the lock returns, since that step may change errno. The value is
            // meaningful when rc is not 0.
            err = errno;
            Tal_END_ALLOW_THREADS
            if (rc == 0) {
                return 0;
            }
            if (err != EINTR) {
                break;
            }
            if (TalErr_CheckSignals() < 0) {
                return -1;
            }
        }
        // Readiness is just a hint: another reader may have taken the data before this call ran. A
        // timed socket goes back to waiting within the same deadline, while a non-blocking one
        // passes the error to its caller.
        if (s->sock_timeout > 0 && (err == EWOULDBLOCK || err == EAGAIN)) {
            continue;
        }
        return errors.os_error(err);
    }
}

int sock_timeout_from_object(TalObject *value, TalTime_t *timeout) {
    // None selects blocking mode by storing the negative marker.
    if (value == Tal_None) {
        *timeout = sock_no_timeout;
        return 0;
    }
    // Converts seconds, whole or fractional, to nanoseconds: 1.5 becomes 1500000000.
    if (_TalTime_FromSecondsObject(timeout, value, _TalTime_ROUND_TIMEOUT) < 0) {
        return -1;
    }
    // Refusing negative numbers keeps them free for the blocking marker, so None is the one way to
    // ask for blocking mode through this function.
    if (*timeout < 0) {
        TalErr_SetString(TalExc_ValueError, "Timeout value out of range");
        return -1;
    }
    return 0;
}

// The reverse of sock_timeout_from_object: a negative value gives None, 0 gives 0.0 and 1500000000
// gives 1.5.
TalObject *sock_timeout_to_object(TalTime_t timeout) {
    if (timeout < 0) {
        Tal_RETURN_NONE;
    }
    return TalFloat_FromDouble(TalTime_AsSecondsDouble(timeout));
}

// The lock is released because closing can block, for instance with SO_LINGER set. errno is put
// back because the close methods test it for ECONNRESET after this returns.
int sock_close_descriptor(int fd) {
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = close(fd);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    errno = saved_errno;
    return rc;
}

}  // namespace

/*[parser declaration]
module _socket
class _socket.socket "TalSocketObject *" "nullptr"
[end of parser declaration]*/

#include "clinic/socketmodule.cpp.h"

/* ---- socket objects ------------------------------------------------------ */

static TalObject *sock_new(TalTypeObject *type, TalObject *, TalObject *) {
    // The allocator is read from the actual type, so a subclass with a larger record gets enough
    // memory.
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    TalObject *op = alloc(type, 0);
    if (op == nullptr) {
        return nullptr;
    }
    SockObject *s = as_sock(op);
    // Marks the object as closed until sock_init succeeds. If it is dropped before that, the
    // finalizer sees -1 and closes nothing, whereas a zeroed field would make it close descriptor
    // 0.
    s->sock_fd = -1;
    s->sock_family = 0;
    s->sock_type = 0;
    s->sock_proto = 0;
    s->sock_timeout = sock_no_timeout;
    s->errorhandler = sock_raise_os_error;
    // Filled in by sock_init or new_socket_from_descriptor. Address conversion passes it on to
    // resolve_host for the exception types.
    s->state = nullptr;
    return op;
}

// Declared ahead of its definition at the end because sock_init uses its address to find the
// module.
extern TalModuleDef socket_module_def;

static int sock_init(TalObject *self, TalObject *args, TalObject *kwds) {
    SockObject *s = as_sock(self);
    static const char *keywords[] = {"family", "type", "proto", "fileno", nullptr};
    // The value -1 means "not given". It is replaced by a default for a new socket, or by what the
    // kernel reports when an existing descriptor is adopted.
    int family = -1;
    int type = -1;
    int proto = -1;
    TalObject *fdobj = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|iiiO:socket", const_cast<char **>(keywords), &family, &type,
                                      &proto, &fdobj)) {
        return -1;
    }
    // An explicit fileno of None is treated like a missing one, so a new socket is opened.
    if (fdobj == Tal_None) {
        fdobj = nullptr;
    }
    // Raised before a descriptor is opened, so a hook that refuses leaves nothing to clean up. It
    // sees the values as passed in, including -1 for those left out.
    if (TalSys_Audit("socket.__new__", "Oiii", self, family, type, proto) < 0) {
        return -1;
    }
    // The object may belong to a subclass, so the module is searched for by its definition
    // starting from the actual type.
    TalObject *module = TalType_GetModuleByDef(Tal_TYPE(self), &socket_module_def);
    if (module == nullptr) {
        return -1;
    }
    SockState *state = sock_module_state(module);
    int fd;
    // Adopts an existing descriptor instead of opening one. On failure in this branch the
    // descriptor is left open, because it still belongs to the caller.
    if (fdobj != nullptr) {
        long value = TalLong_AsLong(fdobj);
        // -1 is both a possible input and the error result of the conversion, so the pending
        // exception decides which it was.
        if (value == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (value < 0) {
            TalErr_SetString(TalExc_ValueError, "negative file descriptor");
            return -1;
        }
        // A number too large for an int cannot name a descriptor. It is reported with EBADF, the
        // error the kernel gives for an unknown one, instead of being cut to a different
        // descriptor by the cast.
        if (value > INT_MAX) {
            sock_errno_error(EBADF);
            return -1;
        }
        fd = static_cast<int>(value);
        SockAddr address;
        std::memset(&address, 0, sizeof address);
        socklen_t length = sizeof address;
        // Serves two purposes: it proves that the descriptor is a socket and it yields the family.
        // When the family was given, just EBADF and ENOTSOCK are fatal, and other failures of the
        // query are tolerated.
        if (getsockname(fd, &address.sa, &length) == 0) {
            if (family == -1) {
                family = address.sa.sa_family;
            }
        } else if (family == -1 || errno == EBADF || errno == ENOTSOCK) {
            sock_raise_os_error();
            return -1;
        }
        if (type == -1) {
            // The kernel knows the socket type, so it is asked when the caller left it out.
            int queried;
            socklen_t size = sizeof queried;
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &queried, &size) != 0) {
                sock_raise_os_error();
                return -1;
            }
            type = queried;
        }
        proto = 0;
    } else {
        // The defaults for a new socket: an IPv4 stream socket with the protocol chosen by the
        // system.
        if (family == -1) {
            family = AF_INET;
        }
        if (type == -1) {
            type = SOCK_STREAM;
        }
        if (proto == -1) {
            proto = 0;
        }
        int saved_errno;
        Tal_BEGIN_ALLOW_THREADS
        fd = socket(family, type, proto);
        saved_errno = errno;
        Tal_END_ALLOW_THREADS
        if (fd == -1) {
            sock_errno_error(saved_errno);
            return -1;
        }
        // Keeps the descriptor from leaking into programs started later by this process. On
        // failure the object does not own the descriptor yet, so it is closed by hand.
        if (_Tal_set_inheritable(fd, 0, nullptr) < 0) {
            close(fd);
            return -1;
        }
    }
    // From here on the object owns the descriptor, and the finalizer will close it if nobody else
    // does.
    s->sock_fd = fd;
    s->sock_family = family;
    s->sock_type = type;
    s->sock_proto = proto;
    s->errorhandler = sock_raise_os_error;
    s->sock_timeout = state->default_timeout;
    s->state = state;
    // Both a zero and a positive default timeout need a non-blocking descriptor, because timed
    // calls wait in poll and not in the system call. On failure the field is reset before the
    // close, so the finalizer will not close the same number again.
    if (s->sock_timeout >= 0 && sock_set_blocking(s, false) < 0) {
        s->sock_fd = -1;
        close(fd);
        return -1;
    }
    return 0;
}

/* Makes a socket object that owns fd on success; on failure fd stays the
   caller's. */
static SockObject *new_socket_from_descriptor(SockState *state, int fd, int family, int type, int proto) {
    // sock_new is called directly, so sock_init does not run and no "socket.__new__" audit event
    // is raised. It ignores its last two parameters, which makes the null arguments harmless.
    TalObject *op = sock_new(state->sock_type, nullptr, nullptr);
    if (op == nullptr) {
        return nullptr;
    }
    SockObject *s = as_sock(op);
    s->sock_fd = fd;
    s->sock_family = family;
    s->sock_type = type;
    s->sock_proto = proto;
    // Applies the module default just as sock_init does, so both ways of making a socket behave
    // alike with respect to timeouts.
    s->sock_timeout = state->default_timeout;
    s->state = state;
    if (s->sock_timeout >= 0 && sock_set_blocking(s, false) < 0) {
        s->sock_fd = -1;  // the descriptor stays the caller's to close
        Tal_DECREF(op);
        return nullptr;
    }
    return s;
}

static void sock_finalize(TalObject *self) {
    SockObject *s = as_sock(self);
    // The warning below runs arbitrary code and can raise. An exception that was already on its
    // way is put aside here and restored at the end, so finalizing an object does not replace it.
    TalObject *pending = TalErr_GetRaisedException();
    if (s->sock_fd != -1) {
        // Warning filters can turn the warning into an exception. A finalizer has no caller to
        // pass it to, so it is reported as unraisable and the close still goes ahead.
        if (TalErr_ResourceWarning(self, 1, "unclosed %R", self) < 0 && TalErr_ExceptionMatches(TalExc_Warning)) {
            TalErr_FormatUnraisable("Exception ignored while finalizing socket %R", self);
        }
        int fd = s->sock_fd;
        // The object is marked closed before the descriptor is given up, because the lock is
        // released during the close and other code must not find the old number.
        s->sock_fd = -1;
        (void)sock_close_descriptor(fd);
    }
    // Also discards an error left over from the warning, since the saved state, possibly none,
    // replaces it.
    TalErr_SetRaisedException(pending);
}

static void sock_dealloc(TalObject *self) {
    // A negative result means that the finalizer made the object reachable again. It must not be
    // freed then, so the rest is skipped.
    if (TalObject_CallFinalizerFromDealloc(self) < 0) {
        return;
    }
    // Read before the memory goes away, because the reference to the type is dropped last.
    TalTypeObject *type = Tal_TYPE(self);
    // Removes the object from the collector's lists first, so that a collection cannot visit a
    // record that is being freed.
    TalObject_GC_UnTrack(self);
    auto free_fn = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_fn(self);
    // The type is created at run time and each instance holds a reference to it, which is returned
    // after the type's free function has run.
    Tal_DECREF(type);
}

static int sock_traverse(TalObject *self, visitproc visit, void *arg) {
    // The type is the one counted object reference reported here; the state field is a plain
    // pointer into the module. Without this visit, cycles through the type could not be collected.
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

static TalObject *sock_repr(TalObject *self) {
    SockObject *s = as_sock(self);
    // A closed or detached socket shows fd=-1.
    return TalUnicode_FromFormat("<socket object, fd=%ld, family=%d, type=%d, proto=%d>",
                                 static_cast<long>(s->sock_fd), s->sock_family, s->sock_type, s->sock_proto);
}

/* ---- data transfer ------------------------------------------------------- */

static TalObject *sock_recv(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    Tal_ssize_t size;
    int flags = 0;
    if (!TalArg_ParseTuple(args, "n|i:recv", &size, &flags)) {
        return nullptr;
    }
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "negative buffersize in recv");
        return nullptr;
    }
    // The bytes object is created without contents and the kernel writes straight into it, which
    // saves a copy. It is not visible to other code until this method returns.
    TalObject *buffer = TalBytes_FromStringAndSize(nullptr, size);
    // A request for zero bytes returns the empty object without touching the socket. The same
    // return passes on null when the allocation failed.
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    char *data = TalBytes_AS_STRING(buffer);
    // Set by the step so that the byte count survives the retry loop, which itself reports just
    // success or failure.
    ssize_t received = 0;
    int fd = s->sock_fd;
    auto step = [&]() {
        received = recv(fd, data, static_cast<std::size_t>(size), flags);
        return received < 0 ? -1 : 0;
    };
    if (sock_call(s, false, step, false, s->sock_timeout) < 0) {
        Tal_DECREF(buffer);
        return nullptr;
    }
    // Cuts the object to what arrived: 4096 requested and 10 received leaves 10 bytes. A stream
    // whose remote end has closed gives 0 and so the empty bytes object.
    if (received != size && _TalBytes_Resize(&buffer, received) < 0) {
        return nullptr;
    }
    return buffer;
}

/* RAII over a buffer view taken by the argument parser. */
struct SockView {
    // Zeroed so that obj is null until the parser fills the view. The destructor then does the
    // right thing on early returns where parsing failed.
    Tal_buffer view = {};
    ~SockView() {
        if (view.obj != nullptr) {
            TalBuffer_Release(&view);
        }
    }
};

static TalObject *sock_recv_into(TalObject *self, TalObject *args, TalObject *kwds) {
    SockObject *s = as_sock(self);
    static const char *keywords[] = {"buffer", "nbytes", "flags", nullptr};
    // Holds the caller's buffer for the whole call, including the time without the lock, and
    // releases it on each return path.
    SockView buf;
    Tal_ssize_t nbytes = 0;
    int flags = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "w*|ni:recv_into", const_cast<char **>(keywords), &buf.view,
                                      &nbytes, &flags)) {
        return nullptr;
    }
    if (nbytes < 0) {
        TalErr_SetString(TalExc_ValueError, "negative buffersize in recv_into");
        return nullptr;
    }
    // Zero, which is also the default, means the full size of the buffer. If the buffer is empty
    // as well, 0 is returned without a system call.
    if (nbytes == 0) {
        nbytes = buf.view.len;
        if (nbytes == 0) {
            return TalLong_FromLong(0);
        }
    }
    // Protects the memory behind the buffer: asking for 100 bytes with a 64-byte buffer is an
    // error and is not silently shortened.
    if (nbytes > buf.view.len) {
        TalErr_SetString(TalExc_ValueError, "buffer too small for requested bytes");
        return nullptr;
    }
    ssize_t received = 0;
    int fd = s->sock_fd;
    void *data = buf.view.buf;
    auto step = [&]() {
        received = recv(fd, data, static_cast<std::size_t>(nbytes), flags);
        return received < 0 ? -1 : 0;
    };
    if (sock_call(s, false, step, false, s->sock_timeout) < 0) {
        return nullptr;
    }
    // A result of 0 for a non-empty request on a stream means that the remote end has closed.
    return TalLong_FromSsize_t(received);
}

/* One receive with the sender's address; the address object or null. */
static TalObject *sock_recvfrom_guts(SockObject *s, void *data, Tal_ssize_t size, int flags, ssize_t *received) {
    socklen_t length;
    // Fails before data is read when the address could not be represented, so no datagram is
    // consumed and lost.
    if (sock_getsockaddrlen(s->sock_family, &length) < 0) {
        return nullptr;
    }
    SockAddr address;
    int fd = s->sock_fd;
    socklen_t got = 0;
    auto step = [&]() {
        // Done on each try. The kernel may write a shorter address, and the zero bytes behind it
        // terminate an AF_UNIX path.
        std::memset(&address, 0, sizeof address);
        // The length is both input and output. A failed try can leave another value in it, so the
        // full capacity is set again before the next one.
        got = length;
        *received = recvfrom(fd, data, static_cast<std::size_t>(size), flags, &address.sa, &got);
        return *received < 0 ? -1 : 0;
    };
    if (sock_call(s, false, step, false, s->sock_timeout) < 0) {
        return nullptr;
    }
    // The byte count goes back through the received pointer, so that a null result can stand for
    // an error alone.
    return sockaddr_to_object_or_none(&address.sa, got);
}

static TalObject *sock_recvfrom(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    Tal_ssize_t size;
    int flags = 0;
    if (!TalArg_ParseTuple(args, "n|i:recvfrom", &size, &flags)) {
        return nullptr;
    }
    if (size < 0) {
        TalErr_SetString(TalExc_ValueError, "negative buffersize in recvfrom");
        return nullptr;
    }
    TalObject *buffer = TalBytes_FromStringAndSize(nullptr, size);
    if (buffer == nullptr) {
        return nullptr;
    }
    // Unlike sock_recv, a size of 0 still makes the system call here, because the caller may want
    // the sender's address.
    ssize_t received = 0;
    TalObject *address = sock_recvfrom_guts(s, TalBytes_AS_STRING(buffer), size, flags, &received);
    if (address == nullptr) {
        Tal_DECREF(buffer);
        return nullptr;
    }
    // Trims the object to the bytes that arrived, as in sock_recv. On failure the address is still
    // owned here and has to be released.
    if (received != size && _TalBytes_Resize(&buffer, received) < 0) {
        Tal_DECREF(address);
        return nullptr;
    }
    // Both references pass to the tuple with the N codes, so nothing is released afterwards.
    return Tal_BuildValue("(NN)", buffer, address);
}

static TalObject *sock_recvfrom_into(TalObject *self, TalObject *args, TalObject *kwds) {
    SockObject *s = as_sock(self);
    static const char *keywords[] = {"buffer", "nbytes", "flags", nullptr};
    SockView buf;
    Tal_ssize_t nbytes = 0;
    int flags = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "w*|ni:recvfrom_into", const_cast<char **>(keywords), &buf.view,
                                      &nbytes, &flags)) {
        return nullptr;
    }
    if (nbytes < 0) {
        TalErr_SetString(TalExc_ValueError, "negative buffersize in recvfrom_into");
        return nullptr;
    }
    // As in sock_recv_into, zero means the whole buffer. An empty buffer does not return early
    // here, since the address may still be of interest.
    if (nbytes == 0) {
        nbytes = buf.view.len;
    } else if (nbytes > buf.view.len) {
        TalErr_SetString(TalExc_ValueError, "nbytes is greater than the length of the buffer");
        return nullptr;
    }
    ssize_t received = 0;
    TalObject *address = sock_recvfrom_guts(s, buf.view.buf, nbytes, flags, &received);
    if (address == nullptr) {
        return nullptr;
    }
    // The count is needed by the caller because the buffer itself keeps its length, and bytes
    // behind the count are not touched by a short receive.
    return Tal_BuildValue("(nN)", static_cast<Tal_ssize_t>(received), address);
}

static TalObject *sock_send(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    SockView buf;
    int flags = 0;
    if (!TalArg_ParseTuple(args, "y*|i:send", &buf.view, &flags)) {
        return nullptr;
    }
    // The system may take fewer bytes than offered. The count is returned and the caller has to
    // send the rest, which sock_sendall does in its loop.
    ssize_t sent = 0;
    int fd = s->sock_fd;
    auto step = [&]() {
        sent = send(fd, buf.view.buf, static_cast<std::size_t>(buf.view.len), flags);
        return sent < 0 ? -1 : 0;
    };
    // The true argument makes the wait look for room to write instead of data to read.
    if (sock_call(s, true, step, false, s->sock_timeout) < 0) {
        return nullptr;
    }
    return TalLong_FromSsize_t(sent);
}

static TalObject *sock_sendall(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    SockView buf;
    int flags = 0;
    if (!TalArg_ParseTuple(args, "y*|i:sendall", &buf.view, &flags)) {
        return nullptr;
    }
    const char *data = static_cast<const char *>(buf.view.buf);
    Tal_ssize_t left = buf.view.len;
    // The timeout covers the whole transfer and not each piece. With 10 seconds and a first piece
    // that took 4, the second gets about 6, out of which sock_call forms its own deadline.
    TalTime_t timeout = s->sock_timeout;
    bool has_timeout = timeout > 0;
    bool deadline_set = false;
    TalTime_t deadline = 0;
    // Empty data skips the loop, so the call succeeds without touching the socket.
    while (left > 0) {
        TalTime_t interval = timeout;
        if (has_timeout) {
            if (deadline_set) {
                interval = _TalDeadline_Get(deadline);
                // Zero counts as expired here. Passed on to sock_call, it would mean "do not wait"
                // and the timeout would be lost.
                if (interval <= 0) {
                    return sock_timeout_error();
                }
            } else {
                deadline = _TalDeadline_Init(timeout);
                deadline_set = true;
            }
        }
        ssize_t sent = 0;
        int fd = s->sock_fd;
        auto step = [&]() {
            sent = send(fd, data, static_cast<std::size_t>(left), flags);
            return sent < 0 ? -1 : 0;
        };
        // Receives the remaining interval and not s->sock_timeout, which ties the inner retry loop
        // to the overall deadline.
        if (sock_call(s, true, step, false, interval) < 0) {
            return nullptr;
        }
        // Moves on by what was accepted: 100 of 250 bytes sent leaves 150, starting 100 bytes
        // further on. The step captures data and left by reference in the next round.
        data += sent;
        left -= sent;
        // A long transfer may succeed piece by piece without being interrupted, so signals are
        // checked between pieces to keep the program responsive.
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_sendto(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    SockView buf;
    int flags = 0;
    TalObject *address_object;
    // The optional flags stand before the required address, which one format string cannot
    // express. The argument count therefore selects the format.
    Tal_ssize_t nargs = TalTuple_Size(args);
    switch (nargs) {
    case 2:
        if (!TalArg_ParseTuple(args, "y*O:sendto", &buf.view, &address_object)) {
            return nullptr;
        }
        break;
    case 3:
        if (!TalArg_ParseTuple(args, "y*iO:sendto", &buf.view, &flags, &address_object)) {
            return nullptr;
        }
        break;
    default:
        TalErr_Format(TalExc_TypeError, "sendto() takes 2 or 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    SockAddr address;
    socklen_t length;
    // The host name is resolved before the audit event, so a call with an invalid address fails
    // without raising the event.
    if (object_to_sockaddr(s, address_object, &address, &length, "sendto") < 0) {
        return nullptr;
    }
    if (TalSys_Audit("socket.sendto", "OO", self, address_object) < 0) {
        return nullptr;
    }
    // For datagram sockets the count normally equals the length of the data, since a message is
    // sent whole or not at all.
    ssize_t sent = 0;
    int fd = s->sock_fd;
    auto step = [&]() {
        sent = sendto(fd, buf.view.buf, static_cast<std::size_t>(buf.view.len), flags, &address.sa, length);
        return sent < 0 ? -1 : 0;
    };
    if (sock_call(s, true, step, false, s->sock_timeout) < 0) {
        return nullptr;
    }
    return TalLong_FromSsize_t(sent);
}

/* ---- modes and descriptor ------------------------------------------------ */

static TalObject *sock_settimeout(TalObject *self, TalObject *arg) {
    SockObject *s = as_sock(self);
    TalTime_t timeout;
    if (sock_timeout_from_object(arg, &timeout) < 0) {
        return nullptr;
    }
    s->sock_timeout = timeout;
    // None leaves the descriptor blocking, while both 0 and 5.0 set O_NONBLOCK. For 5.0 the
    // blocking is imitated by sock_call with poll.
    if (sock_set_blocking(s, timeout < 0) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_gettimeout(TalObject *self, TalObject *) {
    return sock_timeout_to_object(as_sock(self)->sock_timeout);
}

static TalObject *sock_get_timeout(TalObject *self, void *) {
    return sock_timeout_to_object(as_sock(self)->sock_timeout);
}

static TalObject *sock_setblocking(TalObject *self, TalObject *arg) {
    SockObject *s = as_sock(self);
    // Truth testing can run code of the object and fail, which gives -1 and keeps the exception.
    int block = TalObject_IsTrue(arg);
    if (block < 0) {
        return nullptr;
    }
    // Stores the same values that settimeout stores for None and for 0, so the two methods can be
    // mixed freely.
    s->sock_timeout = block ? sock_no_timeout : 0;
    if (sock_set_blocking(s, block != 0) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_getblocking(TalObject *self, TalObject *) {
    // Describes how the methods behave and not the descriptor flag: a socket with a 5 second
    // timeout answers True although O_NONBLOCK is set on it.
    return TalBool_FromLong(as_sock(self)->sock_timeout != 0);
}

/*[parser declaration]
_socket.socket.close
Close the socket.

It cannot be used after this call.
[end of parser declaration]*/
static TalObject *_socket_socket_close_impl(TalSocketObject *self) {
    int fd = self->sock_fd;
    // Closing twice is allowed, and the second call does nothing.
    if (fd == -1) {
        Tal_RETURN_NONE;
    }
    // Marked closed before the system call, which runs without the lock. The system may hand out
    // the same number again at once, and a second close from elsewhere would then hit a stranger's
    // descriptor.
    self->sock_fd = -1;
    // A reset by the peer does not concern the caller of close, and the descriptor is gone in that
    // case, so ECONNRESET is not raised.
    if (sock_close_descriptor(fd) < 0 && errno != ECONNRESET) {
        return self->errorhandler();
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_detach(TalObject *self, TalObject *) {
    SockObject *s = as_sock(self);
    // Ownership goes to the caller together with the number. Since the field becomes -1, the
    // finalizer neither warns nor closes. On a socket that is already closed the result is -1.
    int fd = s->sock_fd;
    s->sock_fd = -1;
    return TalLong_FromLong(fd);
}

static TalObject *sock_fileno(TalObject *self, TalObject *) { return TalLong_FromLong(as_sock(self)->sock_fd); }

/* ---- connections and options --------------------------------------------- */

static TalObject *sock_accept(TalObject *self, TalObject *) {
    SockObject *s = as_sock(self);
    socklen_t length;
    if (sock_getsockaddrlen(s->sock_family, &length) < 0) {
        return nullptr;
    }
    SockAddr address;
    std::memset(&address, 0, sizeof address);
    int fd = s->sock_fd;
    // The result is a bare descriptor and not a socket object, so whoever calls this has to wrap
    // or close it.
    int accepted = -1;
    socklen_t got = 0;
    auto step = [&]() {
        // The kernel overwrites the length with the size of the peer's address, so it is reset for
        // each try.
        got = length;
        accepted = accept(fd, &address.sa, &got);
        return accepted < 0 ? -1 : 0;
    };
    if (sock_call(s, false, step, false, s->sock_timeout) < 0) {
        return nullptr;
    }
    // The accepted descriptor gets the same treatment as one made by sock_init. It has no owner
    // yet and is closed by hand when this fails.
    if (_Tal_set_inheritable(accepted, 0, nullptr) < 0) {
        close(accepted);
        return nullptr;
    }
    TalObject *address_object = sockaddr_to_object_or_none(&address.sa, got);
    // The number becomes the caller's once the tuple exists. If either the address or the tuple
    // cannot be built, nobody would learn the descriptor, so it is closed below.
    TalObject *result = address_object != nullptr ? Tal_BuildValue("(iN)", accepted, address_object) : nullptr;
    if (result == nullptr) {
        close(accepted);
    }
    return result;
}

static TalObject *sock_bind(TalObject *self, TalObject *address_object) {
    SockObject *s = as_sock(self);
    SockAddr address;
    socklen_t length;
    // Host names are resolved here, so binding to a name can wait for the resolver before the
    // socket is touched.
    if (object_to_sockaddr(s, address_object, &address, &length, "bind") < 0) {
        return nullptr;
    }
    if (TalSys_Audit("socket.bind", "OO", self, address_object) < 0) {
        return nullptr;
    }
    // Called directly and not through sock_call, because binding does not wait for readiness and
    // is not retried.
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = bind(s->sock_fd, &address.sa, length);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        // The errorhandler builds its exception from errno, so the saved value is put back after
        // the lock was retaken.
        errno = saved_errno;
        return s->errorhandler();
    }
    Tal_RETURN_NONE;
}

/* Completes a connect that did not succeed at once: 0 when connected, an
   errno value (with raise false), or -1 with an exception set. */
static int sock_finish_connect(SockObject *s, int err, bool raise) {
    bool wait;
    // An interrupted connect goes on in the background, and calling connect again would report
    // that it is already under way. So the outcome is awaited instead, except on a non-blocking
    // socket, which reports EINTR to its caller.
    if (err == EINTR) {
        if (TalErr_CheckSignals() < 0) {
            return -1;
        }
        wait = s->sock_timeout != 0;
    } else {
        // EINPROGRESS is the normal answer of a non-blocking descriptor. A timed socket waits for
        // the result, while a socket with timeout 0 passes the code on.
        wait = s->sock_timeout > 0 && err == EINPROGRESS;
    }
    if (!wait) {
        if (raise) {
            sock_errno_error(err);
            return -1;
        }
        return err;
    }
    // Not a new connect: once the descriptor is writable, SO_ERROR holds the outcome of the
    // attempt that was started earlier.
    int fd = s->sock_fd;
    auto step = [fd]() {
        int status = 0;
        socklen_t size = sizeof status;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) < 0) {
            return -1;
        }
        // EISCONN says that the connection already stands, so it counts as success like 0.
        if (status == 0 || status == EISCONN) {
            return 0;
        }
        // Puts the delayed error where sock_call looks for it. A refused connection thus appears
        // as ECONNREFUSED, as if connect itself had failed.
        errno = status;
        return -1;
    };
    int result = 0;
    SockCallErrors errors;
    // Without raise, system errors and timeouts come back in result and no exception is set for
    // them.
    if (!raise) {
        errors.err_out = &result;
    }
    if (sock_call(s, true, step, true, s->sock_timeout, errors) < 0) {
        // The condition groups as (raise or pending exception). Even with raise false a signal
        // handler can have raised, and that exception has to win over the errno value.
        return raise || TalErr_Occurred() ? -1 : result;
    }
    return 0;
}

static int sock_connect_guts(TalObject *self, TalObject *address_object, const char *caller, bool raise) {
    SockObject *s = as_sock(self);
    SockAddr address;
    socklen_t length;
    // The caller's name is passed along so that errors mention connect or connect_ex, whichever
    // was used.
    if (object_to_sockaddr(s, address_object, &address, &length, caller) < 0) {
        return -1;
    }
    if (TalSys_Audit("socket.connect", "OO", self, address_object) < 0) {
        return -1;
    }
    int rc;
    int err;
    // One attempt is made outside sock_call, whose loop would repeat an interrupted connect. What
    // follows an incomplete attempt is left to sock_finish_connect.
    Tal_BEGIN_ALLOW_THREADS
    rc = connect(s->sock_fd, &address.sa, length);
    err = errno;
    Tal_END_ALLOW_THREADS
    if (rc == 0) {
        return 0;
    }
    return sock_finish_connect(s, err, raise);
}

static TalObject *sock_connect(TalObject *self, TalObject *address_object) {
    // With raise set, a result other than 0 means that an exception is pending.
    if (sock_connect_guts(self, address_object, "connect", true) != 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_connect_ex(TalObject *self, TalObject *address_object) {
    int result = sock_connect_guts(self, address_object, "connect_ex", false);
    // Errors in the address, a refusing audit hook or a signal handler still raise. Results of the
    // connection attempt itself come back as a number, 0 for success.
    if (result == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromLong(result);
}

static TalObject *sock_listen(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    // Used when the caller gives no backlog. The system may lower it to its own limit.
    int backlog = 128;
    if (!TalArg_ParseTuple(args, "|i:listen", &backlog)) {
        return nullptr;
    }
    if (backlog < 0) {
        backlog = 0;
    }
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = listen(s->sock_fd, backlog);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        errno = saved_errno;
        return s->errorhandler();
    }
    Tal_RETURN_NONE;
}

static TalObject *sock_shutdown(TalObject *self, TalObject *arg) {
    SockObject *s = as_sock(self);
    int how = TalLong_AsInt(arg);
    // -1 can be a converted argument as well as the error marker, so the pending exception is
    // checked. An unsuitable value is left for the system call to refuse.
    if (how == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = shutdown(s->sock_fd, how);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        errno = saved_errno;
        return s->errorhandler();
    }
    Tal_RETURN_NONE;
}

// Shared body of getsockname and getpeername, which have the same signature and are passed in as
// the query. As in the receive path, the family filter comes first and a length of 0 gives None.
template <typename Query> static TalObject *sock_name_query(SockObject *s, Query query) {
    socklen_t length;
    if (sock_getsockaddrlen(s->sock_family, &length) < 0) {
        return nullptr;
    }
    SockAddr address;
    // The address may be shorter than the record, and the zero bytes behind it end an AF_UNIX
    // path.
    std::memset(&address, 0, sizeof address);
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = query(s->sock_fd, &address.sa, &length);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        errno = saved_errno;
        return s->errorhandler();
    }
    return sockaddr_to_object_or_none(&address.sa, length);
}

static TalObject *sock_getsockname(TalObject *self, TalObject *) {
    return sock_name_query(as_sock(self), getsockname);
}

static TalObject *sock_getpeername(TalObject *self, TalObject *) {
    return sock_name_query(as_sock(self), getpeername);
}

static TalObject *sock_getsockopt(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    int level;
    int option;
    int buffersize = 0;
    if (!TalArg_ParseTuple(args, "ii|i:getsockopt", &level, &option, &buffersize)) {
        return nullptr;
    }
    // No buffer size means that the option is read as an int, which suits flags and sizes. Options
    // that are structures need the bytes form below.
    if (buffersize == 0) {
        int value = 0;
        socklen_t size = sizeof value;
        if (getsockopt(s->sock_fd, level, option, &value, &size) < 0) {
            return s->errorhandler();
        }
        return TalLong_FromLong(value);
    }
    // A positive size is capped at 1024 bytes, and a negative one is refused here because it would
    // turn into a huge socklen_t.
    if (buffersize < 0 || buffersize > 1024) {
        TalErr_SetString(TalExc_OSError, "getsockopt buflen out of range");
        return nullptr;
    }
    TalObject *buffer = TalBytes_FromStringAndSize(nullptr, buffersize);
    if (buffer == nullptr) {
        return nullptr;
    }
    socklen_t size = static_cast<socklen_t>(buffersize);
    if (getsockopt(s->sock_fd, level, option, TalBytes_AS_STRING(buffer), &size) < 0) {
        Tal_DECREF(buffer);
        return s->errorhandler();
    }
    // The kernel stores in size how much it wrote, so asking for 1024 bytes of an 8-byte structure
    // returns 8 bytes.
    if (_TalBytes_Resize(&buffer, size) < 0) {
        return nullptr;
    }
    return buffer;
}

static TalObject *sock_setsockopt(TalObject *self, TalObject *args) {
    SockObject *s = as_sock(self);
    int level;
    int option;
    int value;
    int rc;
    // The three accepted forms are told apart by trying them in turn: an integer value, None with
    // a length, and a buffer. The errors of the first two tries are cleared, so wrong arguments
    // are reported in terms of the buffer form.
    if (TalArg_ParseTuple(args, "iii:setsockopt", &level, &option, &value)) {
        rc = setsockopt(s->sock_fd, level, option, &value, sizeof value);
    } else {
        TalErr_Clear();
        TalObject *none;
        unsigned int optlen;
        // The format insists on an object of None's type. The option value is then a null pointer
        // and the given number is passed as its length.
        if (TalArg_ParseTuple(args, "iiO!I:setsockopt", &level, &option, Tal_TYPE(Tal_None), &none, &optlen)) {
            rc = setsockopt(s->sock_fd, level, option, nullptr, optlen);
        } else {
            TalErr_Clear();
            // Declared in this block so that the caller's buffer is held during the system call
            // and released right after it.
            SockView buf;
            if (!TalArg_ParseTuple(args, "iiy*:setsockopt", &level, &option, &buf.view)) {
                return nullptr;
            }
            rc = setsockopt(s->sock_fd, level, option, buf.view.buf, static_cast<socklen_t>(buf.view.len));
        }
    }
    if (rc < 0) {
        return s->errorhandler();
    }
    Tal_RETURN_NONE;
}

// clang-format off
static TalMethodDef sock_methods[] = {
    {"_accept", sock_accept, METH_NOARGS, "_accept() -> (integer, address info)\n\n"
     "Wait for an incoming connection.  Return a new socket file descriptor\n"
     "representing the connection, and the address of the client."},
    {"bind", sock_bind, METH_O, "bind(address)\n\n"
     "Bind the socket to a local address.  For IP sockets, the address is a\n"
     "pair (host, port); the host must refer to the local host."},
    _SOCKET_SOCKET_CLOSE_METHODDEF
    {"connect", sock_connect, METH_O, "connect(address)\n\n"
     "Connect the socket to a remote address.  For IP sockets, the address\n"
     "is a pair (host, port)."},
    {"connect_ex", sock_connect_ex, METH_O, "connect_ex(address) -> errno\n\n"
     "This is like connect(address), but returns an error code (the errno value)\n"
     "instead of raising an exception when an error occurs."},
    {"detach", sock_detach, METH_NOARGS, "detach()\n\n"
     "Close the socket object without closing the underlying file descriptor.\n"
     "The object cannot be used after this call, but the file descriptor\n"
     "can be reused for other purposes.  The file descriptor is returned."},
    {"fileno", sock_fileno, METH_NOARGS, "fileno() -> integer\n\nReturn the integer file descriptor of the socket."},
    {"getpeername", sock_getpeername, METH_NOARGS, "getpeername() -> address info\n\n"
     "Return the address of the remote endpoint."},
    {"getsockname", sock_getsockname, METH_NOARGS, "getsockname() -> address info\n\n"
     "Return the address of the local endpoint."},
    {"getsockopt", sock_getsockopt, METH_VARARGS, "getsockopt(level, option[, buffersize]) -> value\n\n"
     "Get a socket option.  See the Unix manual for level and option.\n"
     "If a nonzero buffersize argument is given, the return value is a\n"
     "string of that length; otherwise it is an integer."},
    {"listen", sock_listen, METH_VARARGS, "listen([backlog])\n\n"
     "Enable a server to accept connections.  If backlog is specified, it must be\n"
     "at least 0 (if it is lower, it is set to 0); it specifies the number of\n"
     "unaccepted connections that the system will allow before refusing new\n"
     "connections. If not specified, a default reasonable value is chosen."},
    {"recv", sock_recv, METH_VARARGS, "recv(buffersize[, flags]) -> data\n\n"
     "Receive up to buffersize bytes from the socket.  For the optional flags\n"
     "argument, see the Unix manual.  When no data is available, block until\n"
     "at least one byte is available or until the remote end is closed.  When\n"
     "the remote end is closed and all data is read, return the empty string."},
    {"recv_into", reinterpret_cast<TalCFunction>(reinterpret_cast<void (*)(void)>(sock_recv_into)),
     METH_VARARGS | METH_KEYWORDS, "recv_into(buffer, [nbytes[, flags]]) -> nbytes_read\n\n"
     "A version of recv() that stores its data into a buffer rather than creating\n"
     "a new string.  Receive up to buffersize bytes from the socket.  If buffersize\n"
     "is not specified (or 0), receive up to the size available in the given buffer."},
    {"recvfrom", sock_recvfrom, METH_VARARGS, "recvfrom(buffersize[, flags]) -> (data, address info)\n\n"
     "Like recv(buffersize, flags) but also return the sender's address info."},
    {"recvfrom_into", reinterpret_cast<TalCFunction>(reinterpret_cast<void (*)(void)>(sock_recvfrom_into)),
     METH_VARARGS | METH_KEYWORDS, "recvfrom_into(buffer[, nbytes[, flags]]) -> (nbytes, address info)\n\n"
     "Like recv_into(buffer[, nbytes[, flags]]) but also return the sender's address info."},
    {"send", sock_send, METH_VARARGS, "send(data[, flags]) -> count\n\n"
     "Send a data string to the socket.  For the optional flags\n"
     "argument, see the Unix manual.  Return the number of bytes\n"
     "sent; this may be less than len(data) if the network is busy."},
    {"sendall", sock_sendall, METH_VARARGS, "sendall(data[, flags])\n\n"
     "Send a data string to the socket.  For the optional flags\n"
     "argument, see the Unix manual.  This calls send() repeatedly\n"
     "until all data is sent.  If an error occurs, it's impossible\n"
     "to tell how much data has been sent."},
    {"sendto", sock_sendto, METH_VARARGS, "sendto(data[, flags], address) -> count\n\n"
     "Like send(data, flags) but allows specifying the destination address.\n"
     "For IP sockets, the address is a pair (hostaddr, port)."},
    {"setblocking", sock_setblocking, METH_O, "setblocking(flag)\n\n"
     "Set the socket to blocking (flag is true) or non-blocking (false).\n"
     "setblocking(True) is equivalent to settimeout(None);\n"
     "setblocking(False) is equivalent to settimeout(0.0)."},
    {"getblocking", sock_getblocking, METH_NOARGS, "getblocking()\n\n"
     "Returns True if socket is in blocking mode, or False if it\n"
     "is in non-blocking mode."},
    {"settimeout", sock_settimeout, METH_O, "settimeout(timeout)\n\n"
     "Set a timeout on socket operations.  'timeout' can be a float,\n"
     "giving in seconds, or None.  Setting a timeout of None disables\n"
     "the timeout feature and is equivalent to setblocking(1).\n"
     "Setting a timeout of zero is the same as setblocking(0)."},
    {"gettimeout", sock_gettimeout, METH_NOARGS, "gettimeout() -> timeout\n\n"
     "Returns the timeout in seconds (float) associated with socket\n"
     "operations. A timeout of None indicates that timeouts on socket\n"
     "operations are disabled."},
    {"setsockopt", sock_setsockopt, METH_VARARGS, "setsockopt(level, option, value: int)\n"
     "setsockopt(level, option, value: buffer)\n"
     "setsockopt(level, option, None, optlen: int)\n\n"
     "Set a socket option.  See the Unix manual for level and option.\n"
     "The value argument can either be an integer, a string buffer, or\n"
     "None, optlen."},
    {"shutdown", sock_shutdown, METH_O, "shutdown(flag)\n\n"
     "Shut down the reading side of the socket (flag == SHUT_RD), the writing side\n"
     "of the socket (flag == SHUT_WR), or both ends (flag == SHUT_RDWR)."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef sock_members[] = {
    {"family", Tal_T_INT, offsetof(TalSocketObject, sock_family), Tal_READONLY, "the socket family"},
    {"type", Tal_T_INT, offsetof(TalSocketObject, sock_type), Tal_READONLY, "the socket type"},
    {"proto", Tal_T_INT, offsetof(TalSocketObject, sock_proto), Tal_READONLY, "the socket protocol"},
    {nullptr, 0, 0, 0, nullptr},
};

// The null setter makes the attribute read-only, so the mode is changed through settimeout or
// setblocking, which also update the descriptor.
static TalGetSetDef sock_getset[] = {
    {"timeout", sock_get_timeout, nullptr, "the socket timeout", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static const char sock_doc[] = "socket(family=AF_INET, type=SOCK_STREAM, proto=0) -> socket object\n"
                               "socket(family=-1, type=-1, proto=-1, fileno=None) -> socket object\n\n"
                               "Open a socket of the given type.  The family argument specifies the\n"
                               "address family; it defaults to AF_INET.  The type argument specifies\n"
                               "whether this is a stream (SOCK_STREAM, this is the default)\n"
                               "or datagram (SOCK_DGRAM) socket.  The protocol argument defaults to 0,\n"
                               "specifying the default protocol.  Keyword arguments are accepted.\n"
                               "The socket is created as non-inheritable.\n\n"
                               "When a fileno is passed in, family, type and proto are auto-detected,\n"
                               "unless they are explicitly set.\n\n"
                               "A socket object represents one endpoint of a network connection.";

// There is a traverse slot but no clear slot, because instances hold no counted reference besides
// the one to their type.
static TalType_Slot sock_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(sock_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(sock_traverse)},
    {Tal_tp_repr, reinterpret_cast<void *>(sock_repr)},
    {Tal_tp_doc, const_cast<char *>(sock_doc)},
    {Tal_tp_methods, sock_methods},
    {Tal_tp_members, sock_members},
    {Tal_tp_getset, sock_getset},
    {Tal_tp_init, reinterpret_cast<void *>(sock_init)},
    {Tal_tp_new, reinterpret_cast<void *>(sock_new)},
    {Tal_tp_finalize, reinterpret_cast<void *>(sock_finalize)},
    {0, nullptr},
};

// BASETYPE allows subclasses, which is why sock_new and sock_init work from the actual type.
// HAVE_GC obliges the type to supply a traverse function and to untrack instances before freeing
// them.
static TalType_Spec sock_spec = {
    "_socket.socket",
    sizeof(TalSocketObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    sock_slots,
};

/* ---- module functions: host and service lookups -------------------------- */

namespace {

/* A work buffer of the host-database calls. */
constexpr std::size_t sock_hostent_buffer = 16384;

// Builds (name, aliases, addresses). The entry points into the caller's work buffer, so this has
// to run before that buffer is freed. A null entry means that the lookup failed and h_error says
// why.
TalObject *sock_host_entry_to_tuple(SockState *state, const struct hostent *entry, int h_error, int family) {
    if (entry == nullptr) {
        return sock_herror(state, h_error);
    }
    // The raw addresses below are read with the size of the requested family, so an entry of the
    // other family must be turned away first.
    if (entry->h_addrtype != family) {
        return sock_errno_error(EAFNOSUPPORT);
    }
    TalObject *aliases = TalList_New(0);
    TalObject *addresses = TalList_New(0);
    TalObject *result = nullptr;
    // Both lists are created before the test, so the common exit can release whichever of them
    // exists.
    if (aliases == nullptr || addresses == nullptr) {
        goto done;
    }
    for (char **alias = entry->h_aliases; alias != nullptr && *alias != nullptr; alias++) {
        TalObject *text = TalUnicode_FromString(*alias);
        // A failed text conversion is folded into rc, so one test covers both failures after the
        // temporary reference has been dropped.
        int rc = text != nullptr ? TalList_Append(aliases, text) : -1;
        Tal_XDECREF(text);
        if (rc < 0) {
            goto done;
        }
    }
    for (char **raw = entry->h_addr_list; raw != nullptr && *raw != nullptr; raw++) {
        TalObject *text;
        if (family == AF_INET) {
            struct in_addr in4;
            // The list entries are plain char pointers without a promised alignment, so the bytes
            // are copied into a properly typed record.
            std::memcpy(&in4, *raw, sizeof in4);
            text = sock_ntop(AF_INET, &in4);
        } else if (family == AF_INET6) {
            struct in6_addr in6;
            std::memcpy(&in6, *raw, sizeof in6);
            text = sock_ntop(AF_INET6, &in6);
        } else {
            TalErr_SetString(TalExc_OSError, "unsupported address family");
            goto done;
        }
        int rc = text != nullptr ? TalList_Append(addresses, text) : -1;
        Tal_XDECREF(text);
        if (rc < 0) {
            goto done;
        }
    }
    // The O codes make the tuple take references of its own, so the lists are released below on
    // the success path too.
    result = Tal_BuildValue("(sOO)", entry->h_name, aliases, addresses);
done:
    Tal_XDECREF(aliases);
    Tal_XDECREF(addresses);
    return result;
}

/* Frees the buffer of an "et" argument. */
struct SockEncoded {
    // Null until the parser allocates the encoded name. The destructor frees it on each way out of
    // the functions that use it.
    char *text = nullptr;
    ~SockEncoded() { TalMem_Free(text); }
};

}  // namespace

static TalObject *socket_gethostbyname(TalObject *module, TalObject *args) {
    SockEncoded name;
    // The encoded copy is allocated by the parser and freed by SockEncoded. International names
    // reach the resolver in their IDNA form.
    if (!TalArg_ParseTuple(args, "et:gethostbyname", "idna", &name.text)) {
        return nullptr;
    }
    if (TalSys_Audit("socket.gethostbyname", "O", args) < 0) {
        return nullptr;
    }
    struct sockaddr_in address;
    // Asks for IPv4 alone, which lets the small sockaddr_in serve as the whole buffer. A host that
    // has just IPv6 addresses therefore fails here.
    if (resolve_host(sock_module_state(module), name.text, &address, sizeof address, AF_INET) < 0) {
        return nullptr;
    }
    return sock_ntop(AF_INET, &address.sin_addr);
}

static TalObject *socket_gethostbyname_ex(TalObject *module, TalObject *args) {
    SockState *state = sock_module_state(module);
    SockEncoded name;
    if (!TalArg_ParseTuple(args, "et:gethostbyname_ex", "idna", &name.text)) {
        return nullptr;
    }
    // Uses the same event name as gethostbyname, so one hook covers both functions.
    if (TalSys_Audit("socket.gethostbyname", "O", args) < 0) {
        return nullptr;
    }
    SockAddr address;
    // Runs ahead of the database lookup so that an unknown name raises gaierror. The record is
    // also used afterwards for its family, which the entry has to match.
    if (resolve_host(state, name.text, &address, sizeof address, AF_INET) < 0) {
        return nullptr;
    }
    // The strings and address lists of the entry are stored in this block, which is why it has to
    // outlive the conversion to a tuple.
    auto *buffer = static_cast<char *>(TalMem_Malloc(sock_hostent_buffer));
    if (buffer == nullptr) {
        return TalErr_NoMemory();
    }
    struct hostent entry;
    struct hostent *found = nullptr;
    int h_error = 0;
    Tal_BEGIN_ALLOW_THREADS
    tal_resolver_host_by_name(name.text, &entry, buffer, sock_hostent_buffer - 1, &found, &h_error);
    Tal_END_ALLOW_THREADS
    TalObject *result = sock_host_entry_to_tuple(state, found, h_error, address.sa.sa_family);
    // Nothing in the result points into the buffer any more, since the strings were converted to
    // objects.
    TalMem_Free(buffer);
    return result;
}

static TalObject *socket_gethostbyaddr(TalObject *module, TalObject *args) {
    SockState *state = sock_module_state(module);
    SockEncoded name;
    if (!TalArg_ParseTuple(args, "et:gethostbyaddr", "idna", &name.text)) {
        return nullptr;
    }
    if (TalSys_Audit("socket.gethostbyaddr", "O", args) < 0) {
        return nullptr;
    }
    SockAddr address;
    // Accepts a name or a numeric address of either family. The argument is first turned into an
    // address, and that address is then looked up in reverse.
    if (resolve_host(state, name.text, &address, sizeof address, AF_UNSPEC) < 0) {
        return nullptr;
    }
    // Points at the bare address inside the record, 4 or 16 bytes, because the reverse lookup
    // takes no port or family fields.
    const void *raw;
    int length;
    int family = address.sa.sa_family;
    if (family == AF_INET) {
        raw = &address.in4.sin_addr;
        length = 4;
    } else if (family == AF_INET6) {
        raw = &address.in6.sin6_addr;
        length = 16;
    } else {
        TalErr_SetString(TalExc_OSError, "unsupported address family");
        return nullptr;
    }
    auto *buffer = static_cast<char *>(TalMem_Malloc(sock_hostent_buffer));
    if (buffer == nullptr) {
        return TalErr_NoMemory();
    }
    struct hostent entry;
    struct hostent *found = nullptr;
    int h_error = 0;
    Tal_BEGIN_ALLOW_THREADS
    tal_resolver_host_by_addr(raw, length, family, &entry, buffer, sock_hostent_buffer - 1, &found, &h_error);
    Tal_END_ALLOW_THREADS
    TalObject *result = sock_host_entry_to_tuple(state, found, h_error, family);
    // Released after the tuple has been built from the entry, whose pointers lead into this
    // memory.
    TalMem_Free(buffer);
    return result;
}

static TalObject *socket_gethostname(TalObject *, TalObject *) {
    if (TalSys_Audit("socket.gethostname", nullptr) < 0) {
        return nullptr;
    }
    // A name that is too long may be cut without a terminating NUL. One byte is held back in the
    // call and set to NUL afterwards.
    char name[1024];
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = gethostname(name, sizeof name - 1);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        return sock_errno_error(saved_errno);
    }
    name[sizeof name - 1] = '\0';
    return TalUnicode_DecodeFSDefault(name);
}

static TalObject *socket_sethostname(TalObject *, TalObject *args) {
    TalObject *name;
    bool converted = false;
    // A bytes object is taken as it is and stays borrowed. Otherwise the file system converter
    // makes a new bytes object, which this function then owns; the converted flag remembers which
    // case applies.
    if (!TalArg_ParseTuple(args, "S:sethostname", &name)) {
        TalErr_Clear();
        if (!TalArg_ParseTuple(args, "O&:sethostname", TalUnicode_FSConverter, &name)) {
            return nullptr;
        }
        converted = true;
    }
    TalObject *result = nullptr;
    // The event receives the bytes form of the name in both cases. The name is set just when no
    // hook objects.
    if (TalSys_Audit("socket.sethostname", "(O)", name) >= 0) {
        if (sethostname(TalBytes_AS_STRING(name), static_cast<std::size_t>(TalBytes_GET_SIZE(name))) < 0) {
            sock_raise_os_error();
        } else {
            result = Tal_None;
        }
    }
    // Releases the name on success and on failure, but leaves the borrowed one alone.
    if (converted) {
        Tal_DECREF(name);
    }
    return result;
}

static TalObject *socket_getservbyname(TalObject *, TalObject *args) {
    const char *name;
    // Stays null when no protocol is given, which makes the lookup match entries of either
    // protocol.
    const char *proto = nullptr;
    if (!TalArg_ParseTuple(args, "s|s:getservbyname", &name, &proto)) {
        return nullptr;
    }
    if (TalSys_Audit("socket.getservbyname", "ss", name, proto) < 0) {
        return nullptr;
    }
    struct servent *entry;
    Tal_BEGIN_ALLOW_THREADS
    entry = getservbyname(name, proto);
    Tal_END_ALLOW_THREADS
    if (entry == nullptr) {
        TalErr_SetString(TalExc_OSError, "service/proto not found");
        return nullptr;
    }
    // s_port is an int that holds a 16-bit number in network order. The cast takes those 16 bits
    // and ntohs turns them round, so the entry for http gives 80.
    return TalLong_FromLong(ntohs(static_cast<uint16_t>(entry->s_port)));
}

static TalObject *socket_getservbyport(TalObject *, TalObject *args) {
    int port;
    const char *proto = nullptr;
    if (!TalArg_ParseTuple(args, "i|s:getservbyport", &port, &proto)) {
        return nullptr;
    }
    // Compared as unsigned so that negative numbers fail as well. Without the check, the 16-bit
    // cast would turn 65616 into 80 and find the wrong service.
    if (static_cast<unsigned int>(port) > 65535) {
        TalErr_SetString(TalExc_OverflowError, "getservbyport: port must be 0-65535.");
        return nullptr;
    }
    if (TalSys_Audit("socket.getservbyport", "is", port, proto) < 0) {
        return nullptr;
    }
    struct servent *entry;
    Tal_BEGIN_ALLOW_THREADS
    entry = getservbyport(htons(static_cast<uint16_t>(port)), proto);
    Tal_END_ALLOW_THREADS
    if (entry == nullptr) {
        TalErr_SetString(TalExc_OSError, "port/proto not found");
        return nullptr;
    }
    return TalUnicode_FromString(entry->s_name);
}

static TalObject *socket_getprotobyname(TalObject *, TalObject *args) {
    const char *name;
    if (!TalArg_ParseTuple(args, "s:getprotobyname", &name)) {
        return nullptr;
    }
    struct protoent *entry;
    Tal_BEGIN_ALLOW_THREADS
    entry = getprotobyname(name);
    Tal_END_ALLOW_THREADS
    if (entry == nullptr) {
        // The lookup sets no useful errno for a missing name, so a fixed text is raised.
        TalErr_SetString(TalExc_OSError, "protocol not found");
        return nullptr;
    }
    return TalLong_FromLong(entry->p_proto);
}

/* ---- module functions: descriptors ---------------------------------------- */

static TalObject *socket_close(TalObject *, TalObject *arg) {
    long fd = TalLong_AsLong(arg);
    if (fd == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // The range is checked before the cast, which would otherwise map a large number to some
    // unrelated open descriptor.
    if (fd < INT_MIN || fd > INT_MAX) {
        return sock_errno_error(EBADF);
    }
    // ECONNRESET is ignored as in the close method, since the descriptor is released all the same.
    // Here a socket object that still holds the same number is not informed.
    if (sock_close_descriptor(static_cast<int>(fd)) < 0 && errno != ECONNRESET) {
        return sock_raise_os_error();
    }
    Tal_RETURN_NONE;
}

static TalObject *socket_dup(TalObject *, TalObject *arg) {
    long fd = TalLong_AsLong(arg);
    if (fd == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (fd < INT_MIN || fd > INT_MAX) {
        return sock_errno_error(EBADF);
    }
    // _Tal_dup reports its own failure, so the error path just returns null.
    int duplicate = _Tal_dup(static_cast<int>(fd));
    if (duplicate < 0) {
        return nullptr;
    }
    TalObject *result = TalLong_FromLong(duplicate);
    // The caller does not learn the new number in this case, so it has to be closed here.
    if (result == nullptr) {
        close(duplicate);
    }
    return result;
}

static TalObject *socket_socketpair(TalObject *module, TalObject *args) {
    SockState *state = sock_module_state(module);
    int family = AF_UNIX;
    int type = SOCK_STREAM;
    int proto = 0;
    if (!TalArg_ParseTuple(args, "|iii:socketpair", &family, &type, &proto)) {
        return nullptr;
    }
    int fds[2];
    int rc;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    rc = socketpair(family, type, proto, fds);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (rc < 0) {
        return sock_errno_error(saved_errno);
    }
    // Declared before the first goto because C++ does not allow a jump over an initialised
    // variable. Null tells the cleanup that there is no object yet.
    SockObject *first = nullptr;
    SockObject *second = nullptr;
    // Neither descriptor has an owner at this point, so the failure path closes both directly.
    if (_Tal_set_inheritable(fds[0], 0, nullptr) < 0 || _Tal_set_inheritable(fds[1], 0, nullptr) < 0) {
        goto fail;
    }
    first = new_socket_from_descriptor(state, fds[0], family, type, proto);
    if (first == nullptr) {
        goto fail;
    }
    fds[0] = -1;  // owned by `first` now
    second = new_socket_from_descriptor(state, fds[1], family, type, proto);
    if (second == nullptr) {
        goto fail;
    }
    // Both objects pass to the tuple and own their descriptors, so nothing is left to close here.
    return Tal_BuildValue("(NN)", first, second);
fail:
    if (first != nullptr) {
        fds[0] = first->sock_fd;  // closed below, without an "unclosed" warning
        first->sock_fd = -1;
        Tal_DECREF(first);
    }
    // Closes the descriptors that no object owns. After a failure on the second socket these are
    // both, because the first was taken back from its object above.
    for (int fd : fds) {
        if (fd != -1) {
            close(fd);
        }
    }
    return nullptr;
}

/* ---- module functions: conversions ------------------------------------- */

/*[parser declaration]
_socket.ntohs
    integer: uint16
    /
Convert a 16-bit unsigned integer from network to host byte order.
[end of parser declaration]*/
static TalObject *_socket_ntohs_impl(TalObject *module, uint16_t integer) {
    (void)module;
    // On a little-endian machine the two bytes change places, so 0x1234 becomes 0x3412; on a
    // big-endian one the value stays the same.
    return TalLong_FromUnsignedLong(ntohs(integer));
}

/*[parser declaration]
_socket.ntohl
    integer: uint32
    /
Convert a 32-bit unsigned integer from network to host byte order.
[end of parser declaration]*/
static TalObject *_socket_ntohl_impl(TalObject *module, uint32_t integer) {
    (void)module;
    // The result is built as unsigned, so values with the top bit set stay positive.
    return TalLong_FromUnsignedLong(ntohl(integer));
}

/*[parser declaration]
_socket.htons
    integer: uint16
    /
Convert a 16-bit unsigned integer from host to network byte order.
[end of parser declaration]*/
static TalObject *_socket_htons_impl(TalObject *module, uint16_t integer) {
    (void)module;
    // Port 80, 0x0050, becomes 0x5000 or 20480 on a little-endian machine.
    return TalLong_FromUnsignedLong(htons(integer));
}

/*[parser declaration]
_socket.htonl
    integer: uint32
    /
Convert a 32-bit unsigned integer from host to network byte order.
[end of parser declaration]*/
static TalObject *_socket_htonl_impl(TalObject *module, uint32_t integer) {
    (void)module;
    // On a little-endian machine 1 becomes 0x01000000, which is 16777216.
    return TalLong_FromUnsignedLong(htonl(integer));
}

/*[parser declaration]
_socket.inet_aton
    ip_addr: unicode
    /
Convert an IP address in string format (123.45.67.89) to the 32-bit packed
binary format used in low-level network functions.
[end of parser declaration]*/
static TalObject *_socket_inet_aton_impl(TalObject *module, TalObject *ip_addr) {
    (void)module;
    Tal_ssize_t length;
    const char *text = TalUnicode_AsUTF8AndSize(ip_addr, &length);
    if (text == nullptr) {
        return nullptr;
    }
    // inet_aton stops at the first NUL, so text with characters behind one would be accepted on
    // the strength of its beginning.
    if (std::strlen(text) != static_cast<std::size_t>(length)) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    struct in_addr packed;
    // More generous than inet_pton: short forms are allowed, and "127.1" gives the bytes of
    // 127.0.0.1. A result of 0 means failure, and errno is not used.
    if (inet_aton(text, &packed) == 0) {
        TalErr_SetString(TalExc_OSError, "illegal IP address string passed to inet_aton");
        return nullptr;
    }
    return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(&packed), sizeof packed);
}

/*[parser declaration]
_socket.inet_ntoa
    packed_ip: Tal_buffer
    /
Convert an IP address from 32-bit packed binary format to string format.
[end of parser declaration]*/
static TalObject *_socket_inet_ntoa_impl(TalObject *module, Tal_buffer *packed_ip) {
    (void)module;
    // Four bytes are copied below, so the length check is what keeps the read inside the buffer.
    if (packed_ip->len != 4) {
        TalErr_SetString(TalExc_OSError, "packed IP wrong length for inet_ntoa");
        return nullptr;
    }
    struct in_addr packed;
    // Copied because the caller's buffer may start at an address that is not aligned for an
    // in_addr.
    std::memcpy(&packed, packed_ip->buf, sizeof packed);
    return TalUnicode_FromString(inet_ntoa(packed));
}

static TalObject *socket_inet_pton(TalObject *, TalObject *args) {
    int family;
    const char *ip;
    if (!TalArg_ParseTuple(args, "is:inet_pton", &family, &ip)) {
        return nullptr;
    }
    // Sixteen bytes hold an address of either family; for AF_INET the first four are used.
    unsigned char packed[16];
    int rc = inet_pton(family, ip, packed);
    // The two failures differ: a negative result is an unsupported family with errno set, while 0
    // is text that is no address of that family and leaves errno alone.
    if (rc < 0) {
        return sock_raise_os_error();
    }
    if (rc == 0) {
        TalErr_SetString(TalExc_OSError, "illegal IP address string passed to inet_pton");
        return nullptr;
    }
    if (family == AF_INET) {
        return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(packed), 4);
    }
    if (family == AF_INET6) {
        return TalBytes_FromStringAndSize(reinterpret_cast<const char *>(packed), 16);
    }
    TalErr_SetString(TalExc_OSError, "unknown address family");
    return nullptr;
}

static TalObject *socket_inet_ntop(TalObject *, TalObject *args) {
    int family;
    SockView packed;
    if (!TalArg_ParseTuple(args, "iy*:inet_ntop", &family, &packed.view)) {
        return nullptr;
    }
    if (family == AF_INET || family == AF_INET6) {
        // inet_ntop is not told the length of its input, so a shorter buffer would be read past
        // its end.
        if (packed.view.len != (family == AF_INET ? 4 : 16)) {
            TalErr_SetString(TalExc_ValueError, "invalid length of packed IP address string");
            return nullptr;
        }
    } else {
        TalErr_Format(TalExc_ValueError, "unknown address family %d", family);
        return nullptr;
    }
    // Large enough for the longest IPv6 text, and so for IPv4 too.
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, packed.view.buf, text, sizeof text) == nullptr) {
        return sock_raise_os_error();
    }
    return TalUnicode_FromString(text);
}

/* ---- module functions: getaddrinfo and getnameinfo ----------------------- */

namespace {

struct SockAddrInfo {
    // Null means that there is nothing to free. The functions below set it back to null after a
    // failed lookup.
    struct addrinfo *results = nullptr;
    ~SockAddrInfo() {
        if (results != nullptr) {
            freeaddrinfo(results);
        }
    }
};

}  // namespace

static TalObject *socket_getaddrinfo(TalObject *module, TalObject *args, TalObject *kwds) {
    SockState *state = sock_module_state(module);
    static const char *keywords[] = {"host", "port", "family", "type", "proto", "flags", nullptr};
    TalObject *host_object;
    TalObject *port_object;
    int family = AF_UNSPEC;
    int socktype = 0;
    int protocol = 0;
    int flags = 0;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO|iiii:getaddrinfo", const_cast<char **>(keywords),
                                      &host_object, &port_object, &family, &socktype, &protocol, &flags)) {
        return nullptr;
    }
    TalObject *host_owner = nullptr;
    TalObject *port_owner = nullptr;
    const char *host = nullptr;
    const char *port = nullptr;
    // Holds pointers to the two variables and not their values, because they are filled later.
    // Whatever they contain at return is released, nulls included.
    struct Owners {
        TalObject **a;
        TalObject **b;
        ~Owners() {
            Tal_XDECREF(*a);
            Tal_XDECREF(*b);
        }
    } owners{&host_owner, &port_owner};
    // A null host makes getaddrinfo return the loopback address, or the wildcard address when the
    // flags contain AI_PASSIVE.
    if (host_object == Tal_None) {
        host = nullptr;
    } else if (TalUnicode_Check(host_object)) {
        // The encoded bytes own the text that host points to, so host_owner has to stay alive
        // until the lookup is done.
        host_owner = TalUnicode_AsEncodedString(host_object, "idna", nullptr);
        if (host_owner == nullptr) {
            return nullptr;
        }
        host = TalBytes_AsString(host_owner);
        if (host == nullptr) {
            return nullptr;
        }
    } else if (TalBytes_Check(host_object)) {
        host = TalBytes_AS_STRING(host_object);
    } else {
        TalErr_SetString(TalExc_TypeError, "getaddrinfo() argument 1 must be string or None");
        return nullptr;
    }
    // getaddrinfo takes the service as text, so the integer 80 becomes "80". Text is also what
    // allows service names such as "http" in the branches below.
    if (TalIndex_Check(port_object)) {
        TalObject *number = TalNumber_Index(port_object);
        if (number == nullptr) {
            return nullptr;
        }
        // The string object is kept in port_owner because port points into its storage.
        port_owner = TalObject_Str(number);
        Tal_DECREF(number);
        if (port_owner == nullptr) {
            return nullptr;
        }
        port = TalUnicode_AsUTF8AndSize(port_owner, nullptr);
    } else if (TalUnicode_Check(port_object)) {
        port = TalUnicode_AsUTF8AndSize(port_object, nullptr);
    } else if (TalBytes_Check(port_object)) {
        port = TalBytes_AS_STRING(port_object);
    } else if (port_object == Tal_None) {
        port = nullptr;
    } else {
        TalErr_SetString(TalExc_OSError, "Int or String expected");
        return nullptr;
    }
    // Catches a failed UTF-8 conversion from either branch above. A null that stands for None is
    // legitimate and goes on.
    if (port == nullptr && port_object != Tal_None) {
        return nullptr;
    }
    // The hook sees the original host and port objects, not their encoded forms, and runs before
    // the resolver is asked.
    if (TalSys_Audit("socket.getaddrinfo", "OOiii", host_object, port_object, family, socktype, protocol) < 0) {
        return nullptr;
    }
    // The hint fields that are not set below have to be zero, which the initialiser provides.
    struct addrinfo hints = {};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    SockAddrInfo info;
    int code;
    Tal_BEGIN_ALLOW_THREADS
    code = getaddrinfo(host, port, &hints, &info.results);
    Tal_END_ALLOW_THREADS
    if (code != 0) {
        // After a failure the content of the result pointer is unspecified, so it is reset to keep
        // the destructor from freeing it.
        info.results = nullptr;
        return sock_gaierror(state, code);
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    // Keeps the order of the resolver, which puts the preferred address first.
    for (struct addrinfo *result = info.results; result != nullptr; result = result->ai_next) {
        TalObject *address = sockaddr_to_object_or_none(result->ai_addr, result->ai_addrlen);
        if (address == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
        // The canonical name is null unless it was asked for, and then it is attached to the first
        // record; the others show an empty string. The address reference passes to the tuple.
        TalObject *item = Tal_BuildValue("(iiisN)", result->ai_family, result->ai_socktype, result->ai_protocol,
                                         result->ai_canonname != nullptr ? result->ai_canonname : "", address);
        int rc = item != nullptr ? TalList_Append(list, item) : -1;
        // The list has its own reference after the append. The null-tolerant release also covers a
        // tuple that could not be built.
        Tal_XDECREF(item);
        if (rc < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

static TalObject *socket_getnameinfo(TalObject *module, TalObject *args) {
    SockState *state = sock_module_state(module);
    TalObject *sa;
    int flags;
    if (!TalArg_ParseTuple(args, "Oi:getnameinfo", &sa, &flags)) {
        return nullptr;
    }
    // The address is parsed as an argument tuple of its own below, so it has to be a tuple.
    if (!TalTuple_Check(sa)) {
        TalErr_SetString(TalExc_TypeError, "getnameinfo() argument 1 must be a tuple");
        return nullptr;
    }
    const char *host;
    int port;
    unsigned int flowinfo = 0;
    unsigned int scope_id = 0;
    if (!TalArg_ParseTuple(sa, "si|II;getnameinfo(): illegal sockaddr argument", &host, &port, &flowinfo,
                           &scope_id)) {
        return nullptr;
    }
    // The same 20-bit limit on the flow label as in object_to_sockaddr.
    if (flowinfo > 0xfffff) {
        TalErr_SetString(TalExc_OverflowError, "getnameinfo(): flowinfo must be 0-1048575.");
        return nullptr;
    }
    if (TalSys_Audit("socket.getnameinfo", "(O)", sa) < 0) {
        return nullptr;
    }
    // Used twice: first for the port as decimal text, which fits easily, and later as the output
    // for the service name.
    char service[32];
    std::snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints = {};
    // AI_NUMERICHOST turns this lookup into plain parsing, so a host name is refused and no
    // network query is made. The datagram type keeps the result from being repeated for each
    // socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    SockAddrInfo info;
    int code;
    Tal_BEGIN_ALLOW_THREADS
    code = getaddrinfo(host, service, &hints, &info.results);
    Tal_END_ALLOW_THREADS
    if (code != 0) {
        info.results = nullptr;
        return sock_gaierror(state, code);
    }
    // The caller gave one address, so several results mean that it was not a definite one.
    if (info.results->ai_next != nullptr) {
        TalErr_SetString(TalExc_OSError, "sockaddr resolved to multiple addresses");
        return nullptr;
    }
    switch (info.results->ai_family) {
    case AF_INET:
        // Flow information and scope have no place in an IPv4 record. A longer tuple is an error
        // and its extra values are not silently dropped.
        if (TalTuple_GET_SIZE(sa) != 2) {
            TalErr_SetString(TalExc_OSError, "IPv4 sockaddr must be 2 tuple");
            return nullptr;
        }
        break;
    case AF_INET6: {
        // The resolver's own record is completed in place with the two values from the tuple, and
        // this record is then passed to getnameinfo.
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(info.results->ai_addr);
        in6->sin6_flowinfo = htonl(flowinfo);
        in6->sin6_scope_id = scope_id;
        break;
    }
    default:
        break;
    }
    // The reverse lookup may ask the network unless the flags forbid it, so it too runs without
    // the lock.
    char host_name[NI_MAXHOST];
    Tal_BEGIN_ALLOW_THREADS
    code = getnameinfo(info.results->ai_addr, info.results->ai_addrlen, host_name, sizeof host_name, service,
                       sizeof service, flags);
    Tal_END_ALLOW_THREADS
    if (code != 0) {
        return sock_gaierror(state, code);
    }
    return Tal_BuildValue("(ss)", host_name, service);
}

/* ---- module functions: default timeout and interfaces --------------------- */

static TalObject *socket_getdefaulttimeout(TalObject *module, TalObject *) {
    // Gives None when new sockets will block, like the method of a single socket.
    return sock_timeout_to_object(sock_module_state(module)->default_timeout);
}

static TalObject *socket_setdefaulttimeout(TalObject *module, TalObject *arg) {
    TalTime_t timeout;
    if (sock_timeout_from_object(arg, &timeout) < 0) {
        return nullptr;
    }
    // Sockets that exist already keep their own timeout, since the value is copied when they are
    // set up.
    sock_module_state(module)->default_timeout = timeout;
    Tal_RETURN_NONE;
}

static TalObject *socket_if_nameindex(TalObject *, TalObject *) {
    // The array ends with an entry whose index is 0 and belongs to this function until it is freed
    // below.
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr) {
        return sock_raise_os_error();
    }
    TalObject *list = TalList_New(0);
    // The loop also stops when the list has become null, which is how a failure in its body ends
    // it.
    for (int i = 0; list != nullptr && names[i].if_index != 0 && i < INT_MAX; i++) {
        TalObject *name = TalUnicode_DecodeFSDefault(names[i].if_name);
        TalObject *item = name != nullptr ? Tal_BuildValue("(IN)", names[i].if_index, name) : nullptr;
        if (item == nullptr || TalList_Append(list, item) < 0) {
            // Drops the partial list and leaves null, so the final return reports the pending
            // exception.
            Tal_CLEAR(list);
        }
        Tal_XDECREF(item);
    }
    // Runs on success and on failure. The names were decoded to objects before, so nothing refers
    // to the array afterwards.
    if_freenameindex(names);
    return list;
}

/*[parser declaration]
_socket.if_nametoindex
    oname: object
    /
Returns the interface index corresponding to the interface name if_name.
[end of parser declaration]*/
static TalObject *_socket_if_nametoindex_impl(TalObject *module, TalObject *oname) {
    (void)module;
    TalObject *name;
    // The converter produces a new bytes object, which is released as soon as the lookup is done.
    if (!TalUnicode_FSConverter(oname, &name)) {
        return nullptr;
    }
    // Preset because the lookup may return 0 without setting errno. The exception then says "no
    // such device" and not whatever an earlier call left behind.
    errno = ENODEV;
    unsigned int index = if_nametoindex(TalBytes_AS_STRING(name));
    Tal_DECREF(name);
    // Interface indexes start at 1, so 0 can serve as the failure result.
    if (index == 0) {
        return sock_raise_os_error();
    }
    return TalLong_FromUnsignedLong(index);
}

/*[parser declaration]
_socket.if_indextoname
    if_index: unsigned_int
    /
Returns the interface name corresponding to the interface index if_index.
[end of parser declaration]*/
static TalObject *_socket_if_indextoname_impl(TalObject *module, unsigned int if_index) {
    (void)module;
    // The system call writes up to IF_NAMESIZE bytes including the terminating NUL.
    char name[IF_NAMESIZE + 1];
    // A fallback as in the function above, for a failure that leaves errno untouched.
    errno = ENXIO;
    if (if_indextoname(if_index, name) == nullptr) {
        return sock_raise_os_error();
    }
    return TalUnicode_DecodeFSDefault(name);
}

// Shortens the table entries whose functions take a plain argument tuple. Entries with other
// calling conventions are written out.
#define SOCK_VARARGS(name, function, doc) \
    { name, function, METH_VARARGS, doc }

// clang-format off
static TalMethodDef socket_methods[] = {
    SOCK_VARARGS("gethostbyname", socket_gethostbyname, "gethostbyname(host) -> address\n\n"
                 "Return the IP address (a string of the form '255.255.255.255') for a host."),
    SOCK_VARARGS("gethostbyname_ex", socket_gethostbyname_ex, "gethostbyname_ex(host) -> (name, aliaslist, addresslist)\n\n"
                 "Return the true host name, a list of aliases, and a list of IP addresses,\n"
                 "for a host.  The host argument is a string giving a host name or IP number."),
    SOCK_VARARGS("gethostbyaddr", socket_gethostbyaddr, "gethostbyaddr(host) -> (name, aliaslist, addresslist)\n\n"
                 "Return the true host name, a list of aliases, and a list of IP addresses,\n"
                 "for a host.  The host argument is a string giving a host name or IP number."),
    {"gethostname", socket_gethostname, METH_NOARGS, "gethostname() -> string\n\nReturn the current host name."},
    SOCK_VARARGS("sethostname", socket_sethostname, "sethostname(name)\n\nSets the hostname to name."),
    SOCK_VARARGS("getservbyname", socket_getservbyname, "getservbyname(servicename[, protocolname]) -> integer\n\n"
                 "Return a port number from a service name and protocol name.\n"
                 "The optional protocol name, if given, should be 'tcp' or 'udp',\n"
                 "otherwise any protocol will match."),
    SOCK_VARARGS("getservbyport", socket_getservbyport, "getservbyport(port[, protocolname]) -> string\n\n"
                 "Return the service name from a port number and protocol name.\n"
                 "The optional protocol name, if given, should be 'tcp' or 'udp',\n"
                 "otherwise any protocol will match."),
    SOCK_VARARGS("getprotobyname", socket_getprotobyname, "getprotobyname(name) -> integer\n\n"
                 "Return the protocol number for the named protocol.  (Rarely used.)"),
    {"close", socket_close, METH_O, "close(integer) -> None\n\n"
     "Close an integer socket file descriptor.  This is like os.close(), but for\n"
     "sockets; on some platforms os.close() won't work for socket file descriptors."},
    {"dup", socket_dup, METH_O, "dup(integer) -> integer\n\n"
     "Duplicate an integer socket file descriptor.  This is like os.dup(), but for\n"
     "sockets; on some platforms os.dup() won't work for socket file descriptors."},
    SOCK_VARARGS("socketpair", socket_socketpair, "socketpair([family[, type[, proto]]]) -> (socket object, socket object)\n\n"
                 "Create a pair of socket objects from the sockets returned by the platform\n"
                 "socketpair() function.\n"
                 "The arguments are the same as for socket() except the default family is\n"
                 "AF_UNIX if defined on the platform; otherwise, the default is AF_INET."),
    _SOCKET_NTOHS_METHODDEF
    _SOCKET_NTOHL_METHODDEF
    _SOCKET_HTONS_METHODDEF
    _SOCKET_HTONL_METHODDEF
    _SOCKET_INET_ATON_METHODDEF
    _SOCKET_INET_NTOA_METHODDEF
    SOCK_VARARGS("inet_pton", socket_inet_pton, "inet_pton(af, ip) -> packed IP address string\n\n"
                 "Convert an IP address from string format to a packed string suitable\n"
                 "for use with low-level network functions."),
    SOCK_VARARGS("inet_ntop", socket_inet_ntop, "inet_ntop(af, packed_ip) -> string formatted IP address\n\n"
                 "Convert a packed IP address of the given family to string format."),
    {"getaddrinfo", reinterpret_cast<TalCFunction>(reinterpret_cast<void (*)(void)>(socket_getaddrinfo)),
     METH_VARARGS | METH_KEYWORDS, "getaddrinfo(host, port, family=0, type=0, proto=0, flags=0)\n"
     "    -> list of (family, type, proto, canonname, sockaddr)\n\n"
     "Resolve host and port into addrinfo struct."},
    SOCK_VARARGS("getnameinfo", socket_getnameinfo, "getnameinfo(sockaddr, flags) --> (host, port)\n\n"
                 "Get host and port for a sockaddr."),
    {"getdefaulttimeout", socket_getdefaulttimeout, METH_NOARGS, "getdefaulttimeout() -> timeout\n\n"
     "Returns the default timeout in seconds (float) for new socket objects.\n"
     "A value of None indicates that new socket objects have no timeout.\n"
     "When the socket module is first imported, the default is None."},
    {"setdefaulttimeout", socket_setdefaulttimeout, METH_O, "setdefaulttimeout(timeout)\n\n"
     "Set the default timeout in seconds (float) for new socket objects.\n"
     "A value of None indicates that new socket objects have no timeout.\n"
     "When the socket module is first imported, the default is None."},
    {"if_nameindex", socket_if_nameindex, METH_NOARGS, "if_nameindex()\n\n"
     "Returns a list of network interface information (index, name) tuples."},
    _SOCKET_IF_NAMETOINDEX_METHODDEF
    _SOCKET_IF_INDEXTONAME_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- the module and its capsule ------------------------------------------ */

static const TalIntConstant socket_constants[] = {
#ifdef AF_UNSPEC
    {"AF_UNSPEC", (long long)(AF_UNSPEC)},
#endif
#ifdef AF_INET
    {"AF_INET", (long long)(AF_INET)},
#endif
#ifdef AF_UNIX
    {"AF_UNIX", (long long)(AF_UNIX)},
#endif
#ifdef AF_IPX
    {"AF_IPX", (long long)(AF_IPX)},
#endif
#ifdef AF_APPLETALK
    {"AF_APPLETALK", (long long)(AF_APPLETALK)},
#endif
#ifdef AF_X25
    {"AF_X25", (long long)(AF_X25)},
#endif
#ifdef AF_INET6
    {"AF_INET6", (long long)(AF_INET6)},
#endif
#ifdef AF_DECnet
    {"AF_DECnet", (long long)(AF_DECnet)},
#endif
#ifdef AF_KEY
    {"AF_KEY", (long long)(AF_KEY)},
#endif
#ifdef AF_ROUTE
    {"AF_ROUTE", (long long)(AF_ROUTE)},
#endif
#ifdef AF_LINK
    {"AF_LINK", (long long)(AF_LINK)},
#endif
#ifdef AF_SNA
    {"AF_SNA", (long long)(AF_SNA)},
#endif
#ifdef SOCK_STREAM
    {"SOCK_STREAM", (long long)(SOCK_STREAM)},
#endif
#ifdef SOCK_DGRAM
    {"SOCK_DGRAM", (long long)(SOCK_DGRAM)},
#endif
#ifdef SOCK_RAW
    {"SOCK_RAW", (long long)(SOCK_RAW)},
#endif
#ifdef SOCK_SEQPACKET
    {"SOCK_SEQPACKET", (long long)(SOCK_SEQPACKET)},
#endif
#ifdef SOCK_RDM
    {"SOCK_RDM", (long long)(SOCK_RDM)},
#endif
#ifdef SO_DEBUG
    {"SO_DEBUG", (long long)(SO_DEBUG)},
#endif
#ifdef SO_ACCEPTCONN
    {"SO_ACCEPTCONN", (long long)(SO_ACCEPTCONN)},
#endif
#ifdef SO_REUSEADDR
    {"SO_REUSEADDR", (long long)(SO_REUSEADDR)},
#endif
#ifdef SO_KEEPALIVE
    {"SO_KEEPALIVE", (long long)(SO_KEEPALIVE)},
#endif
#ifdef SO_DONTROUTE
    {"SO_DONTROUTE", (long long)(SO_DONTROUTE)},
#endif
#ifdef SO_BROADCAST
    {"SO_BROADCAST", (long long)(SO_BROADCAST)},
#endif
#ifdef SO_USELOOPBACK
    {"SO_USELOOPBACK", (long long)(SO_USELOOPBACK)},
#endif
#ifdef SO_LINGER
    {"SO_LINGER", (long long)(SO_LINGER)},
#endif
#ifdef SO_OOBINLINE
    {"SO_OOBINLINE", (long long)(SO_OOBINLINE)},
#endif
#ifdef SO_SNDBUF
    {"SO_SNDBUF", (long long)(SO_SNDBUF)},
#endif
#ifdef SO_RCVBUF
    {"SO_RCVBUF", (long long)(SO_RCVBUF)},
#endif
#ifdef SO_SNDLOWAT
    {"SO_SNDLOWAT", (long long)(SO_SNDLOWAT)},
#endif
#ifdef SO_RCVLOWAT
    {"SO_RCVLOWAT", (long long)(SO_RCVLOWAT)},
#endif
#ifdef SO_SNDTIMEO
    {"SO_SNDTIMEO", (long long)(SO_SNDTIMEO)},
#endif
#ifdef SO_RCVTIMEO
    {"SO_RCVTIMEO", (long long)(SO_RCVTIMEO)},
#endif
#ifdef SO_ERROR
    {"SO_ERROR", (long long)(SO_ERROR)},
#endif
#ifdef SO_TYPE
    {"SO_TYPE", (long long)(SO_TYPE)},
#endif
#ifdef SO_DOMAIN
    {"SO_DOMAIN", (long long)(SO_DOMAIN)},
#endif
#ifdef SOMAXCONN
    {"SOMAXCONN", (long long)(SOMAXCONN)},
#endif
#ifdef SCM_RIGHTS
    {"SCM_RIGHTS", (long long)(SCM_RIGHTS)},
#endif
#ifdef MSG_OOB
    {"MSG_OOB", (long long)(MSG_OOB)},
#endif
#ifdef MSG_PEEK
    {"MSG_PEEK", (long long)(MSG_PEEK)},
#endif
#ifdef MSG_DONTROUTE
    {"MSG_DONTROUTE", (long long)(MSG_DONTROUTE)},
#endif
#ifdef MSG_DONTWAIT
    {"MSG_DONTWAIT", (long long)(MSG_DONTWAIT)},
#endif
#ifdef MSG_EOR
    {"MSG_EOR", (long long)(MSG_EOR)},
#endif
#ifdef MSG_TRUNC
    {"MSG_TRUNC", (long long)(MSG_TRUNC)},
#endif
#ifdef MSG_CTRUNC
    {"MSG_CTRUNC", (long long)(MSG_CTRUNC)},
#endif
#ifdef MSG_WAITALL
    {"MSG_WAITALL", (long long)(MSG_WAITALL)},
#endif
#ifdef MSG_NOTIFICATION
    {"MSG_NOTIFICATION", (long long)(MSG_NOTIFICATION)},
#endif
#ifdef SOL_SOCKET
    {"SOL_SOCKET", (long long)(SOL_SOCKET)},
#endif
#ifdef SOL_IP
    {"SOL_IP", (long long)(SOL_IP)},
#endif
#ifdef SOL_TCP
    {"SOL_TCP", (long long)(SOL_TCP)},
#endif
#ifdef SOL_UDP
    {"SOL_UDP", (long long)(SOL_UDP)},
#endif
#ifdef IPPROTO_IP
    {"IPPROTO_IP", (long long)(IPPROTO_IP)},
#endif
#ifdef IPPROTO_HOPOPTS
    {"IPPROTO_HOPOPTS", (long long)(IPPROTO_HOPOPTS)},
#endif
#ifdef IPPROTO_ICMP
    {"IPPROTO_ICMP", (long long)(IPPROTO_ICMP)},
#endif
#ifdef IPPROTO_IGMP
    {"IPPROTO_IGMP", (long long)(IPPROTO_IGMP)},
#endif
#ifdef IPPROTO_GGP
    {"IPPROTO_GGP", (long long)(IPPROTO_GGP)},
#endif
#ifdef IPPROTO_IPV6
    {"IPPROTO_IPV6", (long long)(IPPROTO_IPV6)},
#endif
#ifdef IPPROTO_TCP
    {"IPPROTO_TCP", (long long)(IPPROTO_TCP)},
#endif
#ifdef IPPROTO_EGP
    {"IPPROTO_EGP", (long long)(IPPROTO_EGP)},
#endif
#ifdef IPPROTO_PUP
    {"IPPROTO_PUP", (long long)(IPPROTO_PUP)},
#endif
#ifdef IPPROTO_UDP
    {"IPPROTO_UDP", (long long)(IPPROTO_UDP)},
#endif
#ifdef IPPROTO_IDP
    {"IPPROTO_IDP", (long long)(IPPROTO_IDP)},
#endif
#ifdef IPPROTO_HELLO
    {"IPPROTO_HELLO", (long long)(IPPROTO_HELLO)},
#endif
#ifdef IPPROTO_ND
    {"IPPROTO_ND", (long long)(IPPROTO_ND)},
#endif
#ifdef IPPROTO_ROUTING
    {"IPPROTO_ROUTING", (long long)(IPPROTO_ROUTING)},
#endif
#ifdef IPPROTO_FRAGMENT
    {"IPPROTO_FRAGMENT", (long long)(IPPROTO_FRAGMENT)},
#endif
#ifdef IPPROTO_RSVP
    {"IPPROTO_RSVP", (long long)(IPPROTO_RSVP)},
#endif
#ifdef IPPROTO_ESP
    {"IPPROTO_ESP", (long long)(IPPROTO_ESP)},
#endif
#ifdef IPPROTO_AH
    {"IPPROTO_AH", (long long)(IPPROTO_AH)},
#endif
#ifdef IPPROTO_ICMPV6
    {"IPPROTO_ICMPV6", (long long)(IPPROTO_ICMPV6)},
#endif
#ifdef IPPROTO_NONE
    {"IPPROTO_NONE", (long long)(IPPROTO_NONE)},
#endif
#ifdef IPPROTO_DSTOPTS
    {"IPPROTO_DSTOPTS", (long long)(IPPROTO_DSTOPTS)},
#endif
#ifdef IPPROTO_EON
    {"IPPROTO_EON", (long long)(IPPROTO_EON)},
#endif
#ifdef IPPROTO_PIM
    {"IPPROTO_PIM", (long long)(IPPROTO_PIM)},
#endif
#ifdef IPPROTO_SCTP
    {"IPPROTO_SCTP", (long long)(IPPROTO_SCTP)},
#endif
#ifdef IPPROTO_RAW
    {"IPPROTO_RAW", (long long)(IPPROTO_RAW)},
#endif
#ifdef IPPROTO_MAX
    {"IPPROTO_MAX", (long long)(IPPROTO_MAX)},
#endif
#ifdef IPPORT_RESERVED
    {"IPPORT_RESERVED", (long long)(IPPORT_RESERVED)},
#endif
#ifdef IPPORT_USERRESERVED
    {"IPPORT_USERRESERVED", (long long)(IPPORT_USERRESERVED)},
#endif
#ifdef INADDR_ANY
    {"INADDR_ANY", (long long)(INADDR_ANY)},
#endif
#ifdef INADDR_BROADCAST
    {"INADDR_BROADCAST", (long long)(INADDR_BROADCAST)},
#endif
#ifdef INADDR_LOOPBACK
    {"INADDR_LOOPBACK", (long long)(INADDR_LOOPBACK)},
#endif
#ifdef INADDR_UNSPEC_GROUP
    {"INADDR_UNSPEC_GROUP", (long long)(INADDR_UNSPEC_GROUP)},
#endif
#ifdef INADDR_ALLHOSTS_GROUP
    {"INADDR_ALLHOSTS_GROUP", (long long)(INADDR_ALLHOSTS_GROUP)},
#endif
#ifdef INADDR_MAX_LOCAL_GROUP
    {"INADDR_MAX_LOCAL_GROUP", (long long)(INADDR_MAX_LOCAL_GROUP)},
#endif
#ifdef INADDR_NONE
    {"INADDR_NONE", (long long)(INADDR_NONE)},
#endif
#ifdef IP_OPTIONS
    {"IP_OPTIONS", (long long)(IP_OPTIONS)},
#endif
#ifdef IP_HDRINCL
    {"IP_HDRINCL", (long long)(IP_HDRINCL)},
#endif
#ifdef IP_TOS
    {"IP_TOS", (long long)(IP_TOS)},
#endif
#ifdef IP_TTL
    {"IP_TTL", (long long)(IP_TTL)},
#endif
#ifdef IP_RECVOPTS
    {"IP_RECVOPTS", (long long)(IP_RECVOPTS)},
#endif
#ifdef IP_RECVRETOPTS
    {"IP_RECVRETOPTS", (long long)(IP_RECVRETOPTS)},
#endif
#ifdef IP_RECVTTL
    {"IP_RECVTTL", (long long)(IP_RECVTTL)},
#endif
#ifdef IP_RECVDSTADDR
    {"IP_RECVDSTADDR", (long long)(IP_RECVDSTADDR)},
#endif
#ifdef IP_RETOPTS
    {"IP_RETOPTS", (long long)(IP_RETOPTS)},
#endif
#ifdef IP_MULTICAST_IF
    {"IP_MULTICAST_IF", (long long)(IP_MULTICAST_IF)},
#endif
#ifdef IP_MULTICAST_TTL
    {"IP_MULTICAST_TTL", (long long)(IP_MULTICAST_TTL)},
#endif
#ifdef IP_MULTICAST_LOOP
    {"IP_MULTICAST_LOOP", (long long)(IP_MULTICAST_LOOP)},
#endif
#ifdef IP_ADD_MEMBERSHIP
    {"IP_ADD_MEMBERSHIP", (long long)(IP_ADD_MEMBERSHIP)},
#endif
#ifdef IP_DROP_MEMBERSHIP
    {"IP_DROP_MEMBERSHIP", (long long)(IP_DROP_MEMBERSHIP)},
#endif
#ifdef IP_DEFAULT_MULTICAST_TTL
    {"IP_DEFAULT_MULTICAST_TTL", (long long)(IP_DEFAULT_MULTICAST_TTL)},
#endif
#ifdef IP_DEFAULT_MULTICAST_LOOP
    {"IP_DEFAULT_MULTICAST_LOOP", (long long)(IP_DEFAULT_MULTICAST_LOOP)},
#endif
#ifdef IP_PKTINFO
    {"IP_PKTINFO", (long long)(IP_PKTINFO)},
#endif
#ifdef IP_UNBLOCK_SOURCE
    {"IP_UNBLOCK_SOURCE", (long long)(IP_UNBLOCK_SOURCE)},
#endif
#ifdef IP_BLOCK_SOURCE
    {"IP_BLOCK_SOURCE", (long long)(IP_BLOCK_SOURCE)},
#endif
#ifdef IP_ADD_SOURCE_MEMBERSHIP
    {"IP_ADD_SOURCE_MEMBERSHIP", (long long)(IP_ADD_SOURCE_MEMBERSHIP)},
#endif
#ifdef IP_DROP_SOURCE_MEMBERSHIP
    {"IP_DROP_SOURCE_MEMBERSHIP", (long long)(IP_DROP_SOURCE_MEMBERSHIP)},
#endif
#ifdef IPV6_JOIN_GROUP
    {"IPV6_JOIN_GROUP", (long long)(IPV6_JOIN_GROUP)},
#endif
#ifdef IPV6_LEAVE_GROUP
    {"IPV6_LEAVE_GROUP", (long long)(IPV6_LEAVE_GROUP)},
#endif
#ifdef IPV6_MULTICAST_HOPS
    {"IPV6_MULTICAST_HOPS", (long long)(IPV6_MULTICAST_HOPS)},
#endif
#ifdef IPV6_MULTICAST_IF
    {"IPV6_MULTICAST_IF", (long long)(IPV6_MULTICAST_IF)},
#endif
#ifdef IPV6_MULTICAST_LOOP
    {"IPV6_MULTICAST_LOOP", (long long)(IPV6_MULTICAST_LOOP)},
#endif
#ifdef IPV6_UNICAST_HOPS
    {"IPV6_UNICAST_HOPS", (long long)(IPV6_UNICAST_HOPS)},
#endif
#ifdef IPV6_V6ONLY
    {"IPV6_V6ONLY", (long long)(IPV6_V6ONLY)},
#endif
#ifdef IPV6_CHECKSUM
    {"IPV6_CHECKSUM", (long long)(IPV6_CHECKSUM)},
#endif
#ifdef IPV6_DONTFRAG
    {"IPV6_DONTFRAG", (long long)(IPV6_DONTFRAG)},
#endif
#ifdef IPV6_DSTOPTS
    {"IPV6_DSTOPTS", (long long)(IPV6_DSTOPTS)},
#endif
#ifdef IPV6_HOPLIMIT
    {"IPV6_HOPLIMIT", (long long)(IPV6_HOPLIMIT)},
#endif
#ifdef IPV6_HOPOPTS
    {"IPV6_HOPOPTS", (long long)(IPV6_HOPOPTS)},
#endif
#ifdef IPV6_NEXTHOP
    {"IPV6_NEXTHOP", (long long)(IPV6_NEXTHOP)},
#endif
#ifdef IPV6_PATHMTU
    {"IPV6_PATHMTU", (long long)(IPV6_PATHMTU)},
#endif
#ifdef IPV6_PKTINFO
    {"IPV6_PKTINFO", (long long)(IPV6_PKTINFO)},
#endif
#ifdef IPV6_RECVDSTOPTS
    {"IPV6_RECVDSTOPTS", (long long)(IPV6_RECVDSTOPTS)},
#endif
#ifdef IPV6_RECVHOPLIMIT
    {"IPV6_RECVHOPLIMIT", (long long)(IPV6_RECVHOPLIMIT)},
#endif
#ifdef IPV6_RECVHOPOPTS
    {"IPV6_RECVHOPOPTS", (long long)(IPV6_RECVHOPOPTS)},
#endif
#ifdef IPV6_RECVPKTINFO
    {"IPV6_RECVPKTINFO", (long long)(IPV6_RECVPKTINFO)},
#endif
#ifdef IPV6_RECVRTHDR
    {"IPV6_RECVRTHDR", (long long)(IPV6_RECVRTHDR)},
#endif
#ifdef IPV6_RECVTCLASS
    {"IPV6_RECVTCLASS", (long long)(IPV6_RECVTCLASS)},
#endif
#ifdef IPV6_RTHDR
    {"IPV6_RTHDR", (long long)(IPV6_RTHDR)},
#endif
#ifdef IPV6_RTHDRDSTOPTS
    {"IPV6_RTHDRDSTOPTS", (long long)(IPV6_RTHDRDSTOPTS)},
#endif
#ifdef IPV6_RTHDR_TYPE_0
    {"IPV6_RTHDR_TYPE_0", (long long)(IPV6_RTHDR_TYPE_0)},
#endif
#ifdef IPV6_RECVPATHMTU
    {"IPV6_RECVPATHMTU", (long long)(IPV6_RECVPATHMTU)},
#endif
#ifdef IPV6_TCLASS
    {"IPV6_TCLASS", (long long)(IPV6_TCLASS)},
#endif
#ifdef IPV6_USE_MIN_MTU
    {"IPV6_USE_MIN_MTU", (long long)(IPV6_USE_MIN_MTU)},
#endif
#ifdef TCP_NODELAY
    {"TCP_NODELAY", (long long)(TCP_NODELAY)},
#endif
#ifdef TCP_MAXSEG
    {"TCP_MAXSEG", (long long)(TCP_MAXSEG)},
#endif
#ifdef EAI_ADDRFAMILY
    {"EAI_ADDRFAMILY", (long long)(EAI_ADDRFAMILY)},
#endif
#ifdef EAI_AGAIN
    {"EAI_AGAIN", (long long)(EAI_AGAIN)},
#endif
#ifdef EAI_BADFLAGS
    {"EAI_BADFLAGS", (long long)(EAI_BADFLAGS)},
#endif
#ifdef EAI_FAIL
    {"EAI_FAIL", (long long)(EAI_FAIL)},
#endif
#ifdef EAI_FAMILY
    {"EAI_FAMILY", (long long)(EAI_FAMILY)},
#endif
#ifdef EAI_MEMORY
    {"EAI_MEMORY", (long long)(EAI_MEMORY)},
#endif
#ifdef EAI_NODATA
    {"EAI_NODATA", (long long)(EAI_NODATA)},
#endif
#ifdef EAI_NONAME
    {"EAI_NONAME", (long long)(EAI_NONAME)},
#endif
#ifdef EAI_OVERFLOW
    {"EAI_OVERFLOW", (long long)(EAI_OVERFLOW)},
#endif
#ifdef EAI_SERVICE
    {"EAI_SERVICE", (long long)(EAI_SERVICE)},
#endif
#ifdef EAI_SOCKTYPE
    {"EAI_SOCKTYPE", (long long)(EAI_SOCKTYPE)},
#endif
#ifdef EAI_SYSTEM
    {"EAI_SYSTEM", (long long)(EAI_SYSTEM)},
#endif
#ifdef AI_PASSIVE
    {"AI_PASSIVE", (long long)(AI_PASSIVE)},
#endif
#ifdef AI_CANONNAME
    {"AI_CANONNAME", (long long)(AI_CANONNAME)},
#endif
#ifdef AI_NUMERICHOST
    {"AI_NUMERICHOST", (long long)(AI_NUMERICHOST)},
#endif
#ifdef AI_NUMERICSERV
    {"AI_NUMERICSERV", (long long)(AI_NUMERICSERV)},
#endif
#ifdef AI_ALL
    {"AI_ALL", (long long)(AI_ALL)},
#endif
#ifdef AI_ADDRCONFIG
    {"AI_ADDRCONFIG", (long long)(AI_ADDRCONFIG)},
#endif
#ifdef AI_V4MAPPED
    {"AI_V4MAPPED", (long long)(AI_V4MAPPED)},
#endif
#ifdef AI_DEFAULT
    {"AI_DEFAULT", (long long)(AI_DEFAULT)},
#endif
#ifdef NI_MAXHOST
    {"NI_MAXHOST", (long long)(NI_MAXHOST)},
#endif
#ifdef NI_MAXSERV
    {"NI_MAXSERV", (long long)(NI_MAXSERV)},
#endif
#ifdef NI_NOFQDN
    {"NI_NOFQDN", (long long)(NI_NOFQDN)},
#endif
#ifdef NI_NUMERICHOST
    {"NI_NUMERICHOST", (long long)(NI_NUMERICHOST)},
#endif
#ifdef NI_NAMEREQD
    {"NI_NAMEREQD", (long long)(NI_NAMEREQD)},
#endif
#ifdef NI_NUMERICSERV
    {"NI_NUMERICSERV", (long long)(NI_NUMERICSERV)},
#endif
#ifdef NI_DGRAM
    {"NI_DGRAM", (long long)(NI_DGRAM)},
#endif
#ifdef SHUT_RD
    {"SHUT_RD", (long long)(SHUT_RD)},
#endif
#ifdef SHUT_WR
    {"SHUT_WR", (long long)(SHUT_WR)},
#endif
#ifdef SHUT_RDWR
    {"SHUT_RDWR", (long long)(SHUT_RDWR)},
#endif
};

static void socket_capsule_destructor(TalObject *capsule) {
    auto *api = static_cast<TalSocketCAPI *>(TalCapsule_GetPointer(capsule, TAL_SOCKET_CAPSULE_NAME));
    if (api == nullptr) {
        return;
    }
    // May be null already, because the collector can have run socket_capsule_clear first. The two
    // exception references are not touched by that function and are present.
    Tal_XDECREF(api->Sock_Type);
    Tal_DECREF(api->error);
    Tal_DECREF(api->timeout_error);
    // The record was allocated by socket_make_capsule and is freed last, after its references have
    // been read.
    TalMem_Free(api);
}

static int socket_capsule_traverse(TalObject *capsule, visitproc visit, void *arg) {
    auto *api = static_cast<TalSocketCAPI *>(TalCapsule_GetPointer(capsule, TAL_SOCKET_CAPSULE_NAME));
    if (api == nullptr) {
        // A traversal has no way to report an error, so a failed pointer lookup must not leave an
        // exception behind.
        TalErr_Clear();
        return 0;
    }
    // The type refers to its module, the module holds the capsule and the capsule refers back to
    // the type. This visit lets the collector see that cycle.
    Tal_VISIT(api->Sock_Type);
    return 0;
}

static int socket_capsule_clear(TalObject *capsule) {
    auto *api = static_cast<TalSocketCAPI *>(TalCapsule_GetPointer(capsule, TAL_SOCKET_CAPSULE_NAME));
    if (api == nullptr) {
        TalErr_Clear();
        return 0;
    }
    // Breaks the cycle by giving up the type and leaves null behind, which the destructor allows
    // for.
    Tal_CLEAR(api->Sock_Type);
    return 0;
}

static TalObject *socket_make_capsule(TalTypeObject *sock_type) {
    auto *api = static_cast<TalSocketCAPI *>(TalMem_Malloc(sizeof(TalSocketCAPI)));
    if (api == nullptr) {
        return TalErr_NoMemory();
    }
    // The capsule keeps references of its own, so the record stays usable independently of the
    // module state.
    api->Sock_Type = reinterpret_cast<TalTypeObject *>(Tal_NewRef(reinterpret_cast<TalObject *>(sock_type)));
    api->error = Tal_NewRef(TalExc_OSError);
    api->timeout_error = Tal_NewRef(TalExc_TimeoutError);
    // Once this succeeds the capsule owns the record and the destructor is responsible for it.
    TalObject *capsule = TalCapsule_New(api, TAL_SOCKET_CAPSULE_NAME, socket_capsule_destructor);
    if (capsule != nullptr &&
        _TalCapsule_SetTraverse(capsule, socket_capsule_traverse, socket_capsule_clear) < 0) {
        Tal_DECREF(capsule);  // the destructor releases the record
        return nullptr;
    }
    // No capsule was made, so no destructor will run and the references and the record are
    // released by hand.
    if (capsule == nullptr) {
        Tal_DECREF(api->Sock_Type);
        Tal_DECREF(api->error);
        Tal_DECREF(api->timeout_error);
        TalMem_Free(api);
    }
    return capsule;
}

static int socket_exec(TalObject *module) {
    SockState *state = sock_module_state(module);
    // Set before the type is published, because sock_init copies it into new sockets. The default
    // is blocking mode.
    state->default_timeout = sock_no_timeout;
    // The state keeps one reference and the module attribute gets another. If a later step fails,
    // what has been stored so far is released by socket_clear.
    state->herror = TalErr_NewException("socket.herror", TalExc_OSError, nullptr);
    if (state->herror == nullptr || TalModule_AddObjectRef(module, "herror", state->herror) < 0) {
        return -1;
    }
    state->gaierror = TalErr_NewException("socket.gaierror", TalExc_OSError, nullptr);
    if (state->gaierror == nullptr || TalModule_AddObjectRef(module, "gaierror", state->gaierror) < 0) {
        return -1;
    }
    // These two names are aliases of the built-in exceptions, so code that catches socket.error or
    // socket.timeout also catches the errors raised here.
    if (TalModule_AddObjectRef(module, "error", TalExc_OSError) < 0 ||
        TalModule_AddObjectRef(module, "timeout", TalExc_TimeoutError) < 0) {
        return -1;
    }
    // Passing the module ties the type to it, which is what allows sock_init to find the module
    // state from an object's type.
    state->sock_type =
        reinterpret_cast<TalTypeObject *>(TalType_FromMetaclass(nullptr, module, &sock_spec, nullptr));
    if (state->sock_type == nullptr) {
        return -1;
    }
    // The same type is added twice, as "SocketType" and under its own name.
    if (TalModule_AddObjectRef(module, "SocketType", reinterpret_cast<TalObject *>(state->sock_type)) < 0 ||
        TalModule_AddType(module, state->sock_type) < 0) {
        return -1;
    }
    if (TalModule_AddObjectRef(module, "has_ipv6", Tal_True) < 0) {
        return -1;
    }
    // A capsule that could not be made arrives as null and makes this call fail with the error
    // already set.
    if (TalModule_Add(module, "CAPI", socket_make_capsule(state->sock_type)) < 0) {
        return -1;
    }
    return tal_add_int_constants(module, socket_constants);
}

static int socket_traverse(TalObject *module, visitproc visit, void *arg) {
    SockState *state = sock_module_state(module);
    // The objects owned by the state are reported here; the default timeout is a plain number and
    // needs no visit.
    Tal_VISIT(state->sock_type);
    Tal_VISIT(state->herror);
    Tal_VISIT(state->gaierror);
    return 0;
}

static int socket_clear(TalObject *module) {
    SockState *state = sock_module_state(module);
    // Sets the fields to null as well, so a second run, from socket_free after the collector, does
    // no harm.
    Tal_CLEAR(state->sock_type);
    Tal_CLEAR(state->herror);
    Tal_CLEAR(state->gaierror);
    return 0;
}

// Called when the module goes away, also after a start-up that failed halfway, where some fields
// may still be null.
static void socket_free(void *module) { socket_clear(static_cast<TalObject *>(module)); }

// socket_exec fills each new module object. The other entries declare support for interpreters
// with separate locks and for running without the global lock, which relies on keeping module data
// in the state and not in static variables.
static TalModuleDef_Slot socket_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(socket_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The state size makes the runtime allocate a separate TalSocketModuleState for each module
// object, reached through sock_module_state.
TalModuleDef socket_module_def = {
    TalModuleDef_HEAD_INIT,
    "_socket",
    "Implementation module for socket operations.\n\n"
    "See the socket module for documentation.",
    sizeof(SockState),
    socket_methods,
    socket_slots,
    socket_traverse,
    socket_clear,
    socket_free,
};

// Returns just the definition. The runtime creates the module from it and then runs socket_exec,
// so no set-up work belongs here.
TAL_MODINIT_FUNC TalInit__socket(void) { return TalModuleDef_Init(&socket_module_def); }
