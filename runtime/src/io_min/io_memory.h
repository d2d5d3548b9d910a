/* The methods that BytesIO and StringIO share, written once over their
   storage: read(), readline(), readlines() and tell() (and read1() for
   BytesIO, which reads like read()). Storage is a traits type with
     Object                               the stream's struct, with a pos
     Object *of(TalObject *op)
     bool check(Object *)                 open and usable, else an error
     TalObject *take(Object *, n)         the next n units (the rest for
                                          n < 0), moving the position
     Tal_ssize_t line_length(Object *, limit)  units of the next line
   Part of libtalvo3.14, used by io_bytesio.cpp and io_stringio.cpp. */
#ifndef TAL_IO_MEMORY_H
#define TAL_IO_MEMORY_H

#include "io_min/io_min.h"

template <typename Storage> struct MemoryStreamMethods {
    using Object = typename Storage::Object;

    /* The checks of the sized reads: the optional size, then the state. */
    static Object *sized(TalObject *op, const char *fname, TalObject *const *args, Tal_ssize_t nargs,
                         Tal_ssize_t *size) {
        if (!_TalIO_SizeArg(fname, args, nargs, size)) return nullptr;
        Object *s = Storage::of(op);
        return Storage::check(s) ? s : nullptr;
    }

    static TalObject *take_sized(TalObject *op, const char *fname, TalObject *const *args, Tal_ssize_t nargs) {
        Tal_ssize_t n;
        Object *s = sized(op, fname, args, nargs, &n);
        return s != nullptr ? Storage::take(s, n) : nullptr;
    }

    static TalObject *read(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
        return take_sized(op, "read", args, nargs);
    }

    static TalObject *read1(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
        return take_sized(op, "read1", args, nargs);
    }

    static TalObject *readline(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
        Tal_ssize_t limit;
        Object *s = sized(op, "readline", args, nargs, &limit);
        return s != nullptr ? Storage::take(s, Storage::line_length(s, limit)) : nullptr;
    }

    /* Whole lines until their total length reaches hint (all for hint <= 0). */
    static TalObject *readlines(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
        Tal_ssize_t hint;
        Object *s = sized(op, "readlines", args, nargs, &hint);
        if (s == nullptr) return nullptr;
        TalObject *lines = TalList_New(0);
        if (lines == nullptr) return nullptr;
        Tal_ssize_t total = 0, n;
        while ((n = Storage::line_length(s, -1)) > 0) {
            TalObject *line = Storage::take(s, n);
            if (line == nullptr || TalList_Append(lines, line) < 0) {
                Tal_XDECREF(line);
                Tal_DECREF(lines);
                return nullptr;
            }
            Tal_DECREF(line);
            total += n;
            if (hint > 0 && total >= hint) break;
        }
        return lines;
    }

    static TalObject *tell(TalObject *op, TalObject *) {
        Object *s = Storage::of(op);
        return Storage::check(s) ? TalLong_FromSsize_t(s->pos) : nullptr;
    }
};

#endif
