/* Host-database lookups for _socket through one internal signature.

   The reentrant host calls differ between systems; each platform file
   (resolver_<system>.cpp) maps them onto these two functions. Both fill
   *result with a pointer into `entry` and `buffer` on success, or set it to
   null and store the resolver's error number in *h_error. They return 0, or
   an errno-style code when the buffer is too small or the call failed. */
#ifndef TALVO_PLATFORM_RESOLVER_H
#define TALVO_PLATFORM_RESOLVER_H

#include <netdb.h>

#include <cstddef>

int tal_resolver_host_by_name(const char *name, struct hostent *entry, char *buffer, std::size_t size,
                              struct hostent **result, int *h_error);

int tal_resolver_host_by_addr(const void *address, int length, int family, struct hostent *entry, char *buffer,
                              std::size_t size, struct hostent **result, int *h_error);

#endif
