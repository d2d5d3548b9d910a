/* Small services for native code (talhelpers.h). Part of libtalvo3.14,
   built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"

#include <cstdio>
#include <pthread.h>

namespace {

int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

int TalOS_mystrnicmp(const char *a, const char *b, Tal_ssize_t n) {
    for (; n > 0; n--, a++, b++) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        if (d != 0 || *a == '\0') return d;
    }
    return 0;
}

int TalOS_mystricmp(const char *a, const char *b) {
    for (;; a++, b++) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        if (d != 0 || *a == '\0') return d;
    }
}

int TalOS_vsnprintf(char *str, size_t size, const char *format, va_list va) {
    int n = vsnprintf(str, size, format, va);
    if (size > 0 && (n < 0 || (size_t)n >= size)) str[size - 1] = '\0';
    return n;
}

int TalOS_snprintf(char *str, size_t size, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int n = TalOS_vsnprintf(str, size, format, va);
    va_end(va);
    return n;
}

wchar_t *_Tal_normpath(wchar_t *path, Tal_ssize_t size) {
    if (path == nullptr) return nullptr;
    if (size < 0) size = (Tal_ssize_t)wcslen(path);
    wchar_t *end = path + size;
    bool absolute = size > 0 && path[0] == L'/';
    /* Exactly two leading slashes are kept, as the path functions do. */
    bool double_root = size > 1 && path[1] == L'/' && (size == 2 || path[2] != L'/');
    wchar_t *out = path + (absolute ? (double_root ? 2 : 1) : 0);
    wchar_t *base = out; /* ".." never goes above here */
    const wchar_t *p = out;
    while (p < end) {
        while (p < end && *p == L'/') p++;
        const wchar_t *part = p;
        while (p < end && *p != L'/') p++;
        Tal_ssize_t len = p - part;
        if (len == 0 || (len == 1 && part[0] == L'.')) continue;
        if (len == 2 && part[0] == L'.' && part[1] == L'.') {
            /* Drop the last part unless there is none, or it is ".." too. */
            wchar_t *last = out;
            while (last > base && last[-1] == L'/') last--;
            wchar_t *start = last;
            while (start > base && start[-1] != L'/') start--;
            bool dotdot = last - start == 2 && start[0] == L'.' && start[1] == L'.';
            if (last > base && !dotdot) {
                out = start > base ? start - 1 : start;
                continue;
            }
            if (absolute) continue;
        }
        if (out > base) *out++ = L'/';
        for (Tal_ssize_t i = 0; i < len; i++) *out++ = part[i];
    }
    /* Nothing left of a non-empty path is "."; an empty one stays empty,
       since the result is written in place and never outgrows the input. */
    if (out == path && size > 0) *out++ = L'.';
    *out = L'\0';
    return path;
}

TalThreadState *TalThreadState_GET(void) { return _TalThreadState_GET(); }

unsigned long long TalThread_get_thread_ident_ex(void) { return (unsigned long long)pthread_self(); }

int TalUnstable_Object_EnableDeferredRefcount(TalObject *) { return 0; }

int TalUnstable_Object_IsUniquelyReferenced(TalObject *obj) { return Tal_REFCNT(obj) == 1; }

int TalUnstable_Object_IsUniqueReferencedTemporary(TalObject *obj) { return Tal_REFCNT(obj) == 1; }
