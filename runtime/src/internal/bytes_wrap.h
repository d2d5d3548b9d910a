/* The method table entries shared by bytes and bytearray: one list of the
   shared methods (name, calling convention, documentation) and the
   template that turns an implementation taking a TalBytesSelf into a
   method of one kind. Included by bytesobject.cpp, bytearrayobject.cpp and
   bytes_methods.cpp. */
#ifndef TAL_INTERNAL_BYTES_WRAP_H
#define TAL_INTERNAL_BYTES_WRAP_H

#include "internal/bytes.h"

// Bridges the runtime's method calling conventions and the single signature that the shared
// byte-string implementations have. The X-macro list is the one source for names, conventions and
// documentation: expanding it here declares the implementations, and other expansions can draw on
// the same rows. For a receiver type and an implementation, the template supplies four entry
// points, and get() picks the one that fits the row's flags. A call then runs from the entry
// point, which builds the receiver on its stack, into the implementation with the arguments as an
// array, a count and keyword names.
#define TAL_BYTES_FASTKW (METH_FASTCALL | METH_KEYWORDS)

/* X(name, calling convention, documentation) */
// clang-format off
#define TAL_BYTES_SHARED_METHODS(X) \
    X(capitalize, METH_NOARGS, "capitalize($self, /)\n--\n\nReturn a copy with only its first character capitalized.") \
    X(center, METH_FASTCALL, "center($self, width, fillchar=b' ', /)\n--\n\nReturn a centered string of length width, padded with fillchar.") \
    X(count, METH_FASTCALL, "B.count(sub[, start[, end]])\n\nReturn the number of non-overlapping occurrences of subsection sub.") \
    X(decode, TAL_BYTES_FASTKW, "decode($self, /, encoding='utf-8', errors='strict')\n--\n\nDecode the bytes using the codec registered for encoding.") \
    X(endswith, METH_FASTCALL, "B.endswith(suffix[, start[, end]])\n\nReturn True if the data ends with the specified suffix, False otherwise.") \
    X(expandtabs, TAL_BYTES_FASTKW, "expandtabs($self, /, tabsize=8)\n--\n\nReturn a copy where all tab characters are expanded using spaces.") \
    X(find, METH_FASTCALL, "B.find(sub[, start[, end]])\n\nReturn the lowest index where subsection sub is found, or -1.") \
    X(hex, TAL_BYTES_FASTKW, "hex($self, /, sep=<unrepresentable>, bytes_per_sep=1)\n--\n\nCreate a string of hexadecimal numbers from the bytes.") \
    X(index, METH_FASTCALL, "B.index(sub[, start[, end]])\n\nReturn the lowest index where subsection sub is found; raise ValueError if not.") \
    X(isalnum, METH_NOARGS, "isalnum($self, /)\n--\n\nReturn True if all characters are alphanumeric and there is at least one.") \
    X(isalpha, METH_NOARGS, "isalpha($self, /)\n--\n\nReturn True if all characters are alphabetic and there is at least one.") \
    X(isascii, METH_NOARGS, "isascii($self, /)\n--\n\nReturn True if the data is empty or all characters are ASCII.") \
    X(isdigit, METH_NOARGS, "isdigit($self, /)\n--\n\nReturn True if all characters are digits and there is at least one.") \
    X(islower, METH_NOARGS, "islower($self, /)\n--\n\nReturn True if all cased characters are lowercase and there is at least one.") \
    X(isspace, METH_NOARGS, "isspace($self, /)\n--\n\nReturn True if all characters are whitespace and there is at least one.") \
    X(istitle, METH_NOARGS, "istitle($self, /)\n--\n\nReturn True if the data is titlecased and there is at least one character.") \
    X(isupper, METH_NOARGS, "isupper($self, /)\n--\n\nReturn True if all cased characters are uppercase and there is at least one.") \
    X(join, METH_O, "join($self, iterable_of_bytes, /)\n--\n\nConcatenate any number of bytes-like objects, with the data as separator.") \
    X(ljust, METH_FASTCALL, "ljust($self, width, fillchar=b' ', /)\n--\n\nReturn a left-justified string of length width, padded with fillchar.") \
    X(lower, METH_NOARGS, "lower($self, /)\n--\n\nReturn a copy with all ASCII characters converted to lowercase.") \
    X(lstrip, METH_FASTCALL, "lstrip($self, bytes=None, /)\n--\n\nStrip leading bytes contained in the argument (whitespace by default).") \
    X(partition, METH_O, "partition($self, sep, /)\n--\n\nPartition the data into three parts using the given separator.") \
    X(removeprefix, METH_O, "removeprefix($self, prefix, /)\n--\n\nReturn the data with the given prefix removed if present.") \
    X(removesuffix, METH_O, "removesuffix($self, suffix, /)\n--\n\nReturn the data with the given suffix removed if present.") \
    X(replace, METH_FASTCALL, "replace($self, old, new, count=-1, /)\n--\n\nReturn a copy with occurrences of substring old replaced by new.") \
    X(rfind, METH_FASTCALL, "B.rfind(sub[, start[, end]])\n\nReturn the highest index where subsection sub is found, or -1.") \
    X(rindex, METH_FASTCALL, "B.rindex(sub[, start[, end]])\n\nReturn the highest index where subsection sub is found; raise ValueError if not.") \
    X(rjust, METH_FASTCALL, "rjust($self, width, fillchar=b' ', /)\n--\n\nReturn a right-justified string of length width, padded with fillchar.") \
    X(rpartition, METH_O, "rpartition($self, sep, /)\n--\n\nPartition the data into three parts using the given separator, from the end.") \
    X(rsplit, TAL_BYTES_FASTKW, "rsplit($self, /, sep=None, maxsplit=-1)\n--\n\nReturn a list of the sections, using sep as the delimiter, from the end.") \
    X(rstrip, METH_FASTCALL, "rstrip($self, bytes=None, /)\n--\n\nStrip trailing bytes contained in the argument (whitespace by default).") \
    X(split, TAL_BYTES_FASTKW, "split($self, /, sep=None, maxsplit=-1)\n--\n\nReturn a list of the sections, using sep as the delimiter.") \
    X(splitlines, TAL_BYTES_FASTKW, "splitlines($self, /, keepends=False)\n--\n\nReturn a list of the lines, breaking at line boundaries.") \
    X(startswith, METH_FASTCALL, "B.startswith(prefix[, start[, end]])\n\nReturn True if the data starts with the specified prefix, False otherwise.") \
    X(strip, METH_FASTCALL, "strip($self, bytes=None, /)\n--\n\nStrip leading and trailing bytes contained in the argument.") \
    X(swapcase, METH_NOARGS, "swapcase($self, /)\n--\n\nReturn a copy with uppercase ASCII characters lowercased and vice versa.") \
    X(title, METH_NOARGS, "title($self, /)\n--\n\nReturn a version where each word is titlecased.") \
    X(translate, TAL_BYTES_FASTKW, "translate($self, table, /, delete=b'')\n--\n\nReturn a copy with each character mapped by the given translation table.") \
    X(upper, METH_NOARGS, "upper($self, /)\n--\n\nReturn a copy with all ASCII characters converted to uppercase.") \
    X(zfill, METH_O, "zfill($self, width, /)\n--\n\nPad a numeric string with zeros on the left, to fill a field of the given width.")
// clang-format on

#define TAL_BYTES_DECLARE_IMPL(name, flags, doc) \
    TalObject *_TalBytesMethod_##name(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs, \
                                      TalObject *kwnames);
// Expands each row into a prototype and drops its flags and documentation; the strip row, for
// example, declares _TalBytesMethod_strip. Every implementation gets the same four parameters
// whatever its convention, which is what lets any of them be the template argument F below. A new
// row therefore also needs a function of that name and signature.
TAL_BYTES_SHARED_METHODS(TAL_BYTES_DECLARE_IMPL)
#undef TAL_BYTES_DECLARE_IMPL

/* Recv builds the receiver from the object (and may hold a lock on it for
   the duration of the call). */
template <class Recv, TalBytesMethodImpl F> struct TalBytesWrap {
    // The second parameter exists only because the two-argument C function signature demands it.
    // The implementation sees a null array with a count of 0, so it must not read args.
    static TalObject *noargs(TalObject *obj, TalObject *) {
        // A named local rather than a temporary inside a helper: it is destroyed only after F has
        // returned and its result is formed, so r.s, and a lock if Recv holds one, last for the
        // whole call.
        Recv r(obj);
        return F(&r.s, nullptr, 0, nullptr);
    }
    // Presents the single argument as an array of one, so that F reads args[0] just as it would
    // under the array conventions.
    static TalObject *one(TalObject *obj, TalObject *arg) {
        Recv r(obj);
        // This is the address of the parameter itself, so the array ends with this call; F must
        // not keep the pointer.
        return F(&r.s, &arg, 1, nullptr);
    }
    // Passes the caller's array on without copying it. The count is not checked here, so F has to
    // enforce its own minimum and maximum.
    static TalObject *fast(TalObject *obj, TalObject *const *args, Tal_ssize_t nargs) {
        Recv r(obj);
        return F(&r.s, args, nargs, nullptr);
    }
    // By the fastcall convention nargs counts positional arguments only, and keyword values follow
    // them in args. For split(b',', maxsplit=1), nargs is 1, args[1] holds the 1 and kwnames holds
    // 'maxsplit'.
    static TalObject *fastkw(TalObject *obj, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
        Recv r(obj);
        return F(&r.s, args, nargs, kwnames);
    }
    // The returned pointer no longer shows its real signature, so the table entry must carry the
    // same flags as were passed here; with others, the runtime would call the function with the
    // wrong parameters. For center, METH_FASTCALL selects fast; for decode, TAL_BYTES_FASTKW
    // selects fastkw.
    static TalCFunction get(int flags) {
        switch (flags) {
        case METH_NOARGS:
            return (TalCFunction)noargs;
        case METH_O:
            return (TalCFunction)one;
        case METH_FASTCALL:
            // The array forms take three or four parameters instead of two, hence the cast macro
            // in place of a plain cast.
            return _TalCFunction_CAST(fast);
        // Meant for TAL_BYTES_FASTKW, but any other value lands here too, so a row with a new
        // convention needs its own case and entry point first.
        default:
            return _TalCFunction_CAST(fastkw);
        }
    }
};

#endif
