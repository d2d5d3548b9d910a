// The capsule "_socket.CAPI" and the socket object record: what a native
// module that wraps sockets relies on. Built by tests/socket/CMakeLists.txt.
#include "support.h"

#include "socket_object.h"

#include <sys/socket.h>

namespace {

// Compares the two ways of seeing a socket: by the methods of the object and by the struct that
// native code reads directly. The helper fetches a method, calls it with one argument or none, and
// returns an owned result, or null if either step fails. The test first checks the capsule's
// pointers against the module's own objects, then changes a socket by its methods and reads the
// matching field after each call.
TalObject *call_method(TalObject *object, const char *name, TalObject *arg = nullptr) {
    TalObject *method = TalObject_GetAttrString(object, name);
    if (method == nullptr) {
        return nullptr;
    }
    TalObject *result = arg != nullptr ? TalObject_CallOneArg(method, arg) : TalObject_CallNoArgs(method);
    Tal_DECREF(method);
    return result;
}

TEST(SocketCapsule, RecordAndObjectLayout) {
    TalObject *module = TalImport_ImportModule("_socket");
    ASSERT_NE(module, nullptr);
    auto *api = static_cast<TalSocketCAPI *>(TalCapsule_Import(TAL_SOCKET_CAPSULE_NAME, 0));
    ASSERT_NE(api, nullptr);
    TalObject *type = TalObject_GetAttrString(module, "socket");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(reinterpret_cast<TalObject *>(api->Sock_Type), type);
    EXPECT_EQ(api->error, TalExc_OSError);
    EXPECT_EQ(api->timeout_error, TalExc_TimeoutError);

    TalObject *capsule = TalObject_GetAttrString(module, "CAPI");
    ASSERT_NE(capsule, nullptr);
    // A capsule gives up its pointer only under its own name; the error this sets is cleared
    // before the test goes on.
    EXPECT_EQ(TalCapsule_GetPointer(capsule, "_socket.other"), nullptr);
    EXPECT_TRUE(TalErr_Occurred());
    TalErr_Clear();
    Tal_DECREF(capsule);

    TalObject *sock = TalObject_CallNoArgs(type);
    ASSERT_NE(sock, nullptr);
    auto *record = reinterpret_cast<TalSocketObject *>(sock);
    TalObject *fileno = call_method(sock, "fileno");
    ASSERT_NE(fileno, nullptr);
    EXPECT_EQ(record->sock_fd, TalLong_AsLong(fileno));
    EXPECT_EQ(record->sock_family, AF_INET);
    // Timeouts are kept in nanoseconds, and minus one second stands for none, the value
    // settimeout(None) stores below.
    EXPECT_EQ(record->sock_timeout, -1000000000);
    Tal_DECREF(fileno);

    struct Case {
        TalObject *value;
        int64_t nanoseconds;
    } cases[] = {
        {TalFloat_FromDouble(2.5), 2500000000},
        {TalLong_FromLong(0), 0},
        {Tal_NewRef(Tal_None), -1000000000},
    };
    // Seconds are scaled by 1000000000, so 2.5 becomes 2500000000. Each case owns its value,
    // released at the end of the pass.
    for (const Case &c : cases) {
        TalObject *result = call_method(sock, "settimeout", c.value);
        ASSERT_NE(result, nullptr);
        Tal_DECREF(result);
        EXPECT_EQ(record->sock_timeout, c.nanoseconds);
        Tal_DECREF(c.value);
    }
    TalObject *closed = call_method(sock, "close");
    ASSERT_NE(closed, nullptr);
    Tal_DECREF(closed);
    EXPECT_EQ(record->sock_fd, -1);
    Tal_DECREF(sock);
    Tal_DECREF(type);
    Tal_DECREF(module);
}

}  // namespace
