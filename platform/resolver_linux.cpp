/* The host-database lookups of platform/resolver.h over glibc's reentrant
   calls (gethostbyname_r, gethostbyaddr_r with the six/eight-argument
   form). Compiled into _socket by Modules/cmake/_socket.cmake. */
#include "resolver.h"

int tal_resolver_host_by_name(const char *name, struct hostent *entry, char *buffer, std::size_t size,
                              struct hostent **result, int *h_error) {
    *result = nullptr;
    *h_error = 0;
    return gethostbyname_r(name, entry, buffer, size, result, h_error);
}

int tal_resolver_host_by_addr(const void *address, int length, int family, struct hostent *entry, char *buffer,
                              std::size_t size, struct hostent **result, int *h_error) {
    *result = nullptr;
    *h_error = 0;
    return gethostbyaddr_r(address, static_cast<socklen_t>(length), family, entry, buffer, size, result, h_error);
}
