/* The abstract bases of the io types: _io._IOBase, _io._RawIOBase,
   _io._BufferedIOBase and _io._TextIOBase. The concrete types derive from
   them, so isinstance() checks against the io module's bases hold, and a
   class written in Talvo gets the generic methods (readline() over read()
   or peek(), readlines(), writelines(), iteration, context management,
   read() over readinto() ...) by defining the few primitive ones. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"

#include <cstring>
#include <string>

// Null at start; these hold the type objects once the types have been created from the specs at
// the end.
TalTypeObject *_TalIO_IOBaseType = nullptr;
TalTypeObject *_TalIO_RawIOBaseType = nullptr;
TalTypeObject *_TalIO_BufferedIOBaseType = nullptr;
TalTypeObject *_TalIO_TextIOBaseType = nullptr;

namespace {

/* Where close() records that the stream is closed. */
constexpr const char *kClosedAttr = "__IOBase_closed";

/* ---- _IOBase ------------------------------------------------------------------ */

int iobase_is_closed(TalObject *self) {
    // Three results: 1 for closed, 0 for open, -1 with an exception set. A missing attribute means
    // open, because close() is what first stores it, so a subclass need not call any base
    // initializer for this to work.
    TalObject *v = nullptr;
    if (TalObject_GetOptionalAttrString(self, kClosedAttr, &v) < 0) {
        return -1;
    }
    if (v == nullptr) {
        return 0;
    }
    int r = TalObject_IsTrue(v);
    Tal_DECREF(v);
    return r;
}

/* self.closed, which a subclass may define differently. */
bool iobase_check_open(TalObject *self) { return _TalIO_CheckNotClosed(_TalIO_IsClosed(self)); }

// The null result is passed straight on as the method's own result, so a method that is not
// supported is a single return statement.
TalObject *iobase_unsupported(const char *what) { return _TalIO_ErrUnsupported(what); }

// The arguments are never parsed, so any call gets the unsupported error, whatever was passed.
TalObject *iobase_seek(TalObject *, TalObject *) { return iobase_unsupported("seek"); }
TalObject *iobase_truncate(TalObject *, TalObject *) { return iobase_unsupported("truncate"); }
TalObject *iobase_fileno(TalObject *, TalObject *) { return iobase_unsupported("fileno"); }

// Asks for a move of 0 bytes relative to the current position (whence 1) and returns what seek()
// returns. As seek() is looked up on the object, a subclass that defines seek() gets a working
// tell() as well; without one the error raised is that of seek().
TalObject *iobase_tell(TalObject *self, TalObject *) { return TalObject_CallMethod(self, "seek", "ii", 0, 1); }

// Nothing is buffered at this level, so the open check is the whole job. close() depends on this
// check passing, which is why it flushes before it marks the stream as closed.
TalObject *iobase_flush(TalObject *self, TalObject *) {
    if (!iobase_check_open(self)) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Closing twice is allowed: the second call finds the flag set and returns None without flushing
// again. The test reads the stored flag directly and not self.closed, so a subclass with its own
// idea of closed still has its flush and flag handled here once.
TalObject *iobase_close(TalObject *self, TalObject *) {
    int closed = iobase_is_closed(self);
    if (closed != 0) {
        return closed < 0 ? nullptr : Tal_NewRef(Tal_None);
    }
    TalObject *r = _TalIO_CallMethod0(self, "flush");
    // The flush error is taken out of the thread state and kept, so that the attribute can be set
    // with no exception pending. It is raised again below.
    TalObject *exc = r == nullptr ? TalErr_GetRaisedException() : nullptr;
    Tal_XDECREF(r);
    // The flag is stored even when flush() failed. Otherwise a stream with a broken flush() would
    // stay open, and each later close(), including the one made on finalization, would try the
    // flush again.
    if (TalObject_SetAttrString(self, kClosedAttr, Tal_True) < 0) {
        // Two failures in one close(): the flush error is chained to the new one, so neither is
        // lost.
        if (exc != nullptr) {
            _TalErr_ChainExceptions1(exc);
        }
        return nullptr;
    }
    if (exc != nullptr) {
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Getter behind the closed attribute. Code that asks for self.closed ends up here unless a
// subclass replaces the attribute.
TalObject *iobase_get_closed(TalObject *self, void *) {
    int closed = iobase_is_closed(self);
    return closed < 0 ? nullptr : TalBool_FromLong(closed);
}

// Shared by seekable(), readable() and writable(). It makes no open check, so these three answer
// False on a closed stream too, where isatty() raises.
TalObject *iobase_false(TalObject *, TalObject *) { return Tal_NewRef(Tal_False); }

TalObject *iobase_isatty(TalObject *self, TalObject *) {
    return iobase_check_open(self) ? Tal_NewRef(Tal_False) : nullptr;
}

// The with statement binds the stream itself, not a wrapper. Entering with a closed stream fails
// at once instead of at the first read or write.
TalObject *iobase_enter(TalObject *self, TalObject *) {
    return iobase_check_open(self) ? Tal_NewRef(self) : nullptr;
}

// The exception details passed by the with statement are ignored. The result of close() becomes
// the result of __exit__; the close() above returns None, which counts as false, so an exception
// from the with body goes on to the caller.
TalObject *iobase_exit(TalObject *self, TalObject *) { return _TalIO_CallMethod0(self, "close"); }

// A stream is its own iterator, so two loops over one stream share its position and each takes
// lines the other will not see.
TalObject *iobase_iter(TalObject *self) { return iobase_check_open(self) ? Tal_NewRef(self) : nullptr; }

// Goes through readline() on the object, so a subclass that defines its own readline() is iterated
// with it. A null result with no exception set is how the end of the iteration is signalled.
TalObject *iobase_iternext(TalObject *self) {
    TalObject *line = _TalIO_CallMethod0(self, "readline");
    if (line == nullptr) {
        return nullptr;
    }
    // Length 0 marks the end. A blank line within the data still carries its newline and has
    // length 1, so it does not stop the loop. A negative length means that taking the size failed.
    Tal_ssize_t n = TalObject_Size(line);
    if (n <= 0) {
        Tal_DECREF(line);
        return nullptr; /* the end; an error of len() stays set */
    }
    return line;
}

/* The bytes of a read result; false with TypeError for anything else. */
bool iobase_bytes_of(TalObject *data, const char *what, std::string &out) {
    // Appends to out and never clears it. The callers rely on this: they add each chunk to what
    // they already hold and compare the size before and after to see whether anything arrived. The
    // error from the buffer request is dropped for an OSError that names the method at fault.
    Tal_buffer view;
    if (TalObject_GetBuffer(data, &view, TalBUF_SIMPLE) < 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_OSError, "%s() should have returned a bytes object, not '%.200s'", what,
                      Tal_TYPE(data)->tp_name);
        return false;
    }
    out.append((const char *)view.buf, (size_t)view.len);
    TalBuffer_Release(&view);
    return true;
}

/* A line through peek() (when there is one) or one read(1) at a time. */
TalObject *iobase_readline(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    // A negative limit means no limit. With a limit of 0 the loop body never runs and the result
    // is empty bytes, without a call to read().
    Tal_ssize_t limit;
    if (!_TalIO_SizeArg("readline", args, nargs, &limit)) {
        return nullptr;
    }
    TalObject *peek = nullptr;
    // Looked up once for the whole line. The reference is held through the loop, so every way out
    // from here on has to release it.
    if (TalObject_GetOptionalAttrString(self, "peek", &peek) < 0) {
        return nullptr;
    }
    std::string line;
    try {
        while (limit < 0 || (Tal_ssize_t)line.size() < limit) {
            // Without peek() the place of the newline is unknown, and a larger read could consume
            // bytes of the next line that cannot be given back. Hence one byte at a time.
            Tal_ssize_t want = 1;
            if (peek != nullptr) {
                // The 1 is just a request: peek() may return more, and all of it is searched,
                // which is what makes this path faster than single bytes.
                TalObject *ahead = TalObject_CallFunction(peek, "i", 1);
                if (ahead == nullptr) {
                    Tal_DECREF(peek);
                    return nullptr;
                }
                std::string seen;
                bool ok = iobase_bytes_of(ahead, "peek", seen);
                Tal_DECREF(ahead);
                if (!ok) {
                    Tal_DECREF(peek);
                    return nullptr;
                }
                // If nothing can be seen ahead, want stays 1 and the read() below decides whether
                // this is the end.
                if (!seen.empty()) {
                    size_t nl = seen.find('\n');
                    // Take up to and including the newline, or everything seen if there is none.
                    // For seen "ab\ncd" the newline is at index 2 and want is 3. With a limit of 5
                    // and 3 bytes already in line, a want of 4 is cut to 2.
                    want = nl != std::string::npos ? (Tal_ssize_t)nl + 1 : (Tal_ssize_t)seen.size();
                    if (limit >= 0 && want > limit - (Tal_ssize_t)line.size()) {
                        want = limit - (Tal_ssize_t)line.size();
                    }
                }
            }
            TalObject *data = TalObject_CallMethod(self, "read", "n", want);
            if (data == nullptr) {
                Tal_XDECREF(peek);
                return nullptr;
            }
            size_t before = line.size();
            // None from read() means no data for now. It adds nothing to line, so the test below
            // ends the loop and the bytes gathered so far are returned.
            bool ok = data == Tal_None || iobase_bytes_of(data, "read", line);
            Tal_DECREF(data);
            if (!ok) {
                Tal_XDECREF(peek);
                return nullptr;
            }
            // The size test must come first: back() on an empty string is undefined, and line is
            // known to hold a byte only when it has grown. An unchanged size means the end of the
            // data.
            if (line.size() == before || line.back() == '\n') {
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        // Growing a std::string can throw, and a C++ exception must not pass through the C calling
        // convention of the runtime, so it becomes a MemoryError here.
        Tal_XDECREF(peek);
        return TalErr_NoMemory();
    }
    Tal_XDECREF(peek);
    return TalBytes_FromStringAndSize(line.data(), (Tal_ssize_t)line.size());
}

// Collects what iterating over self yields, so a subclass's own iteration or readline() is used. A
// hint of 0 or less reads to the end.
TalObject *iobase_readlines(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    Tal_ssize_t hint;
    if (!_TalIO_SizeArg("readlines", args, nargs, &hint)) {
        return nullptr;
    }
    TalObject *lines = TalList_New(0);
    TalObject *it = lines != nullptr ? TalObject_GetIter(self) : nullptr;
    if (it == nullptr) {
        Tal_XDECREF(lines);
        return nullptr;
    }
    Tal_ssize_t total = 0;
    TalObject *line;
    while ((line = TalIter_Next(it)) != nullptr) {
        Tal_ssize_t n = TalObject_Size(line);
        if (n < 0 || TalList_Append(lines, line) < 0) {
            Tal_DECREF(line);
            break;
        }
        Tal_DECREF(line);
        total += n;
        // The hint is checked after the line has been added, so the total may pass it and no line
        // is cut. With lines of 4 bytes and a hint of 5, the totals are 4 and then 8, and two
        // lines are returned.
        if (hint > 0 && total >= hint) {
            break;
        }
    }
    Tal_DECREF(it);
    // The loop ends in the same way for exhaustion, a failed iterator, a failed size and a failed
    // append; the pending exception tells them apart. On an error the partial list is dropped.
    if (TalErr_Occurred()) {
        Tal_DECREF(lines);
        return nullptr;
    }
    return lines;
}

/* write() looked up on the stream, for streams written in Talvo. */
TalObject *iobase_write_method(TalObject *stream, TalObject *item) {
    return _TalIO_CallMethod1(stream, "write", item);
}

// The open check comes before the iteration, so a closed stream raises even for an empty list.
// Items are passed to write() as they are; no line separators are added.
TalObject *iobase_writelines(TalObject *self, TalObject *lines) {
    if (!iobase_check_open(self)) {
        return nullptr;
    }
    return _TalIO_WriteEach(self, lines, iobase_write_method);
}

TalObject *iobase_check_closed(TalObject *self, TalObject *) {
    if (!iobase_check_open(self)) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* _checkReadable() and its relatives: UnsupportedOperation unless the
   method named by what returns true. */
TalObject *iobase_check_ability(TalObject *self, const char *method, const char *message) {
    // The method is called on the object, so a subclass that overrides readable(), for example,
    // changes the outcome. Any true value passes, and an exception raised by the method goes to
    // the caller unchanged.
    TalObject *r = _TalIO_CallMethod0(self, method);
    if (r == nullptr) {
        return nullptr;
    }
    int ok = TalObject_IsTrue(r);
    Tal_DECREF(r);
    if (ok < 0) {
        return nullptr;
    }
    if (!ok) {
        return _TalIO_ErrUnsupported(message);
    }
    Tal_RETURN_NONE;
}

TalObject *iobase_check_readable(TalObject *self, TalObject *) {
    return iobase_check_ability(self, "readable", "File or stream is not readable.");
}
TalObject *iobase_check_writable(TalObject *self, TalObject *) {
    return iobase_check_ability(self, "writable", "File or stream is not writable.");
}
TalObject *iobase_check_seekable(TalObject *self, TalObject *) {
    return iobase_check_ability(self, "seekable", "File or stream is not seekable.");
}

void iobase_finalize(TalObject *self) {
    if (Tal_TYPE(self)->tp_dictoffset == 0) {
        return; /* an instance of a base itself: nothing to close, nowhere to record it */
    }
    // Both steps go through the object: self.closed says whether there is work left, and close()
    // is looked up by name, so a subclass's close() runs when an instance is dropped without being
    // closed.
    _TalIO_FinalizeStream(self, _TalIO_IsClosed, [](TalObject *o) { return _TalIO_CallMethod0(o, "close"); });
}

// The flags must match the C signatures. METH_FASTCALL functions take an argument array and a
// count, hence the different cast; the others take self and one object, which is a tuple for
// METH_VARARGS.
TalMethodDef iobase_methods[] = {
    {"seek", (TalCFunction)iobase_seek, METH_VARARGS,
     "seek($self, offset, whence=0, /)\n--\n\nChange the stream position; not supported here."},
    {"tell", (TalCFunction)iobase_tell, METH_NOARGS, "tell($self, /)\n--\n\nReturn the current stream position."},
    {"truncate", (TalCFunction)iobase_truncate, METH_VARARGS,
     "truncate($self, size=None, /)\n--\n\nTruncate the file; not supported here."},
    {"flush", (TalCFunction)iobase_flush, METH_NOARGS,
     "flush($self, /)\n--\n\nFlush write buffers, if applicable."},
    {"close", (TalCFunction)iobase_close, METH_NOARGS, "close($self, /)\n--\n\nFlush and close the IO object."},
    {"seekable", (TalCFunction)iobase_false, METH_NOARGS,
     "seekable($self, /)\n--\n\nReturn whether object supports random access."},
    {"readable", (TalCFunction)iobase_false, METH_NOARGS,
     "readable($self, /)\n--\n\nReturn whether object was opened for reading."},
    {"writable", (TalCFunction)iobase_false, METH_NOARGS,
     "writable($self, /)\n--\n\nReturn whether object was opened for writing."},
    {"fileno", (TalCFunction)iobase_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nReturn underlying file descriptor if one exists."},
    {"isatty", (TalCFunction)iobase_isatty, METH_NOARGS,
     "isatty($self, /)\n--\n\nReturn whether this is an 'interactive' stream."},
    {"readline", _TalCFunction_CAST(iobase_readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nRead and return a line from the stream."},
    {"readlines", _TalCFunction_CAST(iobase_readlines), METH_FASTCALL,
     "readlines($self, hint=-1, /)\n--\n\nReturn a list of lines from the stream."},
    {"writelines", (TalCFunction)iobase_writelines, METH_O,
     "writelines($self, lines, /)\n--\n\nWrite a list of lines to stream."},
    {"_checkClosed", (TalCFunction)iobase_check_closed, METH_NOARGS, nullptr},
    {"_checkReadable", (TalCFunction)iobase_check_readable, METH_NOARGS, nullptr},
    {"_checkWritable", (TalCFunction)iobase_check_writable, METH_NOARGS, nullptr},
    {"_checkSeekable", (TalCFunction)iobase_check_seekable, METH_NOARGS, nullptr},
    {"__enter__", (TalCFunction)iobase_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)iobase_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// With no setter, closed is read-only. close() changes it by storing the separate attribute named
// by kClosedAttr.
TalGetSetDef iobase_getset[] = {
    {"closed", iobase_get_closed, nullptr, "True if the stream is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot iobase_slots[] = {
    {Tal_tp_iter, (void *)iobase_iter},
    {Tal_tp_iternext, (void *)iobase_iternext},
    {Tal_tp_finalize, (void *)iobase_finalize},
    {Tal_tp_methods, iobase_methods},
    {Tal_tp_getset, iobase_getset},
    {Tal_tp_doc, (void *)"The abstract base class for all I/O classes."},
    {0, nullptr},
};

/* ---- _RawIOBase ------------------------------------------------------------- */

TalObject *rawbase_readall(TalObject *self, TalObject *) {
    // Joins chunks from read() until one adds nothing. The size passed must not be negative:
    // rawbase_read() hands negative sizes back to readall(), and the two would call each other
    // without end.
    std::string all;
    try {
        for (;;) {
            TalObject *data = TalObject_CallMethod(self, "read", "n", kIODefaultBufferSize);
            if (data == nullptr) {
                return nullptr;
            }
            if (data == Tal_None) {
                Tal_DECREF(data);
                // None means that no data is available now. With nothing gathered, None is passed
                // on, so the caller can tell this from the end of the data, which gives empty
                // bytes. With something gathered, that part is returned.
                if (all.empty()) {
                    Tal_RETURN_NONE;
                }
                break;
            }
            size_t before = all.size();
            bool ok = iobase_bytes_of(data, "read", all);
            Tal_DECREF(data);
            if (!ok) {
                return nullptr;
            }
            if (all.size() == before) {
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
    return TalBytes_FromStringAndSize(all.data(), (Tal_ssize_t)all.size());
}

/* read() over readinto(). */
TalObject *rawbase_read(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    // A subclass need only define readinto(): it fills a temporary bytearray and the part filled
    // is copied into a bytes object. A negative size becomes readall(), which calls read() again
    // with a fixed size.
    Tal_ssize_t n;
    if (!_TalIO_SizeArg("read", args, nargs, &n)) {
        return nullptr;
    }
    if (n < 0) {
        return _TalIO_CallMethod0(self, "readall");
    }
    TalObject *buf = TalByteArray_FromStringAndSize(nullptr, n);
    if (buf == nullptr) {
        return nullptr;
    }
    TalObject *r = _TalIO_CallMethod1(self, "readinto", buf);
    // Null is an error and None means no data now. Both are returned as they are, and the
    // reference in r passes to the caller.
    if (r == nullptr || r == Tal_None) {
        Tal_DECREF(buf);
        return r;
    }
    Tal_ssize_t got = TalNumber_AsSsize_t(r, TalExc_ValueError);
    Tal_DECREF(r);
    // -1 alone is ambiguous: it is a failed conversion only if an exception is set. A readinto()
    // that really returned -1 falls through to the range check.
    if (got == -1 && TalErr_Occurred()) {
        Tal_DECREF(buf);
        return nullptr;
    }
    // The count comes from a method that may be written in Talvo, so it is checked before it is
    // used as a length. For n of 8, a count of 9 would make the copy below read past the buffer.
    if (got < 0 || got > n) {
        Tal_DECREF(buf);
        TalErr_Format(TalExc_ValueError, "readinto returned %zd outside buffer size %zd", got, n);
        return nullptr;
    }
    TalObject *bytes = TalBytes_FromStringAndSize(TalByteArray_AS_STRING(buf), got);
    Tal_DECREF(buf);
    return bytes;
}

// Stands in for readinto() and write(), the primitives a raw stream has to supply. A subclass
// without readinto() therefore gets NotImplementedError from a sized read() too.
TalObject *rawbase_not_implemented(TalObject *, TalObject *) {
    TalErr_SetNone(TalExc_NotImplementedError);
    return nullptr;
}

TalMethodDef rawbase_methods[] = {
    {"read", _TalCFunction_CAST(rawbase_read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead up to size bytes with one readinto() call."},
    {"readall", (TalCFunction)rawbase_readall, METH_NOARGS,
     "readall($self, /)\n--\n\nRead until EOF, using multiple read() calls."},
    {"readinto", (TalCFunction)rawbase_not_implemented, METH_O,
     "readinto($self, buffer, /)\n--\n\nRead bytes into buffer; to be defined by a subclass."},
    {"write", (TalCFunction)rawbase_not_implemented, METH_O,
     "write($self, b, /)\n--\n\nWrite the bytes; to be defined by a subclass."},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot rawbase_slots[] = {
    {Tal_tp_methods, rawbase_methods},
    {Tal_tp_doc, (void *)"Base class for raw binary I/O."},
    {0, nullptr},
};

/* ---- _BufferedIOBase -------------------------------------------------------- */

TalObject *bufbase_read(TalObject *, TalObject *) { return iobase_unsupported("read"); }
// Like read(), these raise the unsupported error until a subclass defines them.
TalObject *bufbase_read1(TalObject *, TalObject *) { return iobase_unsupported("read1"); }
TalObject *bufbase_write(TalObject *, TalObject *) { return iobase_unsupported("write"); }
TalObject *bufbase_detach(TalObject *, TalObject *) { return iobase_unsupported("detach"); }

/* readinto() over read() or read1(). */
TalObject *bufbase_readinto_with(TalObject *self, TalObject *buffer, const char *method) {
    // Asks the named method for as many bytes as the buffer holds and copies the result in. The
    // view stays held during that call, so the target memory remains in place while other code
    // runs. r stays null unless the copy was made.
    Tal_buffer view;
    // Used for the argument error, so that it names the method the user called.
    const char *fname = strcmp(method, "read") == 0 ? "readinto" : "readinto1";
    if (_TalIO_GetWritableBuffer(fname, buffer, &view) < 0) {
        return nullptr;
    }
    TalObject *data = TalObject_CallMethod(self, method, "n", view.len);
    TalObject *r = nullptr;
    if (data != nullptr) {
        Tal_buffer got;
        if (TalObject_GetBuffer(data, &got, TalBUF_SIMPLE) == 0) {
            // The length must be checked before the copy, as an overridden read() may ignore the
            // size it was given. A 10 byte buffer and 12 bytes returned gives a ValueError, with
            // the buffer left untouched.
            if (got.len > view.len) {
                TalErr_Format(TalExc_ValueError,
                              "read() returned too much data: %zd bytes requested, %zd returned", view.len,
                              got.len);
            } else {
                memcpy(view.buf, got.buf, (size_t)got.len);
                r = TalLong_FromSsize_t(got.len);
            }
            TalBuffer_Release(&got);
        }
        Tal_DECREF(data);
    }
    TalBuffer_Release(&view);
    return r;
}

TalObject *bufbase_readinto(TalObject *self, TalObject *buffer) {
    return bufbase_readinto_with(self, buffer, "read");
}
TalObject *bufbase_readinto1(TalObject *self, TalObject *buffer) {
    return bufbase_readinto_with(self, buffer, "read1");
}

TalMethodDef bufbase_methods[] = {
    {"read", (TalCFunction)bufbase_read, METH_VARARGS,
     "read($self, size=-1, /)\n--\n\nRead and return up to size bytes."},
    {"read1", (TalCFunction)bufbase_read1, METH_VARARGS,
     "read1($self, size=-1, /)\n--\n\nRead and return up to size bytes, with at most one raw read."},
    {"readinto", (TalCFunction)bufbase_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\nRead bytes into buffer."},
    {"readinto1", (TalCFunction)bufbase_readinto1, METH_O,
     "readinto1($self, buffer, /)\n--\n\nRead bytes into buffer, with at most one raw read."},
    {"write", (TalCFunction)bufbase_write, METH_O, "write($self, b, /)\n--\n\nWrite buffer b."},
    {"detach", (TalCFunction)bufbase_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nDisconnect this buffer from its underlying raw stream."},
    {nullptr, nullptr, 0, nullptr},
};

TalType_Slot bufbase_slots[] = {
    {Tal_tp_methods, bufbase_methods},
    {Tal_tp_doc, (void *)"Base class for buffered IO objects."},
    {0, nullptr},
};

/* ---- _TextIOBase ------------------------------------------------------------- */

TalObject *textbase_read(TalObject *, TalObject *) { return iobase_unsupported("read"); }
// The generic iobase_readline() builds bytes, which does not suit a text stream, so readline()
// raises here until a subclass defines it.
TalObject *textbase_readline(TalObject *, TalObject *) { return iobase_unsupported("readline"); }
TalObject *textbase_write(TalObject *, TalObject *) { return iobase_unsupported("write"); }
TalObject *textbase_detach(TalObject *, TalObject *) { return iobase_unsupported("detach"); }
// One getter for encoding, newlines and errors: None until a subclass provides the real value.
TalObject *textbase_none(TalObject *, void *) { Tal_RETURN_NONE; }

TalMethodDef textbase_methods[] = {
    {"read", (TalCFunction)textbase_read, METH_VARARGS,
     "read($self, size=-1, /)\n--\n\nRead at most size characters."},
    {"readline", (TalCFunction)textbase_readline, METH_VARARGS,
     "readline($self, size=-1, /)\n--\n\nRead until newline."},
    {"write", (TalCFunction)textbase_write, METH_O, "write($self, s, /)\n--\n\nWrite string s to stream."},
    {"detach", (TalCFunction)textbase_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nSeparate the underlying buffer from the TextIOBase."},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef textbase_getset[] = {
    {"encoding", textbase_none, nullptr, "Encoding of the text stream.", nullptr},
    {"newlines", textbase_none, nullptr, "Line endings translated so far.", nullptr},
    {"errors", textbase_none, nullptr, "The error setting of the decoder or encoder.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot textbase_slots[] = {
    {Tal_tp_methods, textbase_methods},
    {Tal_tp_getset, textbase_getset},
    {Tal_tp_doc, (void *)"Base class for text I/O."},
    {0, nullptr},
};

// BASETYPE is what lets other classes derive from these types; without it subclassing would be
// refused.
constexpr unsigned kBaseFlags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_FINALIZE;

}  // namespace

// The write callback returns a new reference, or null with an exception set. It must set one,
// since the final check looks at the pending exception and not at why the loop ended. Items
// written before a failure stay written. The input can be any iterable, as items are fetched one
// by one.
TalObject *_TalIO_WriteEach(TalObject *stream, TalObject *lines, TalObject *(*write)(TalObject *, TalObject *)) {
    TalObject *it = TalObject_GetIter(lines);
    if (it == nullptr) {
        return nullptr;
    }
    TalObject *item;
    while ((item = TalIter_Next(it)) != nullptr) {
        TalObject *r = write(stream, item);
        Tal_DECREF(item);
        if (r == nullptr) {
            break;
        }
        Tal_DECREF(r);
    }
    Tal_DECREF(it);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// The size is that of a bare object: these types add no C fields, and the closed state lives in an
// instance attribute. That is why iobase_finalize() looks for an instance dictionary first. No
// slot names a base class, so it has to be given when the types are created.
TalType_Spec _TalIO_IOBaseSpec = {"_io._IOBase", sizeof(TalObject), 0, kBaseFlags, iobase_slots};
TalType_Spec _TalIO_RawIOBaseSpec = {"_io._RawIOBase", sizeof(TalObject), 0, kBaseFlags, rawbase_slots};
TalType_Spec _TalIO_BufferedIOBaseSpec = {"_io._BufferedIOBase", sizeof(TalObject), 0, kBaseFlags, bufbase_slots};
TalType_Spec _TalIO_TextIOBaseSpec = {"_io._TextIOBase", sizeof(TalObject), 0, kBaseFlags, textbase_slots};
