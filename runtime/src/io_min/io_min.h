/* Internal interface of the io layer (runtime/src/io_min): the abstract
   bases (_io._IOBase, _RawIOBase, _BufferedIOBase, _TextIOBase), a raw
   file over a descriptor (_io.FileIO), buffered binary streams
   (_io.BufferedReader, _io.BufferedWriter, _io.BufferedRandom), a text
   wrapper with encoding and newline translation (_io.TextIOWrapper), the
   in-memory streams _io.BytesIO and _io.StringIO, open(), the built-in
   module _io and the standard streams of sys. runtime/lib/io.tv gives them
   their public names. Only the runtime's own sources include this header;
   it is built into libtalvo3.14 with the rest of runtime/src. */
#ifndef TAL_IO_MIN_H
#define TAL_IO_MIN_H

#include "Tal.h"

extern "C" {

/* Makes the types and the UnsupportedOperation class; idempotent. 0 or -1. */
int _TalIO_InitTypes(void);

/* The entry of the built-in module `_io` (registered with
   TalImport_AppendInittab by _TalIO_RegisterModule). */
TalObject *_TalIO_ModuleInit(void);
int _TalIO_RegisterModule(void);

/* open(file, mode='r', buffering=-1, encoding=None, errors=None,
   newline=None, closefd=True, opener=None), vectorcall signature. */
TalObject *_TalIO_Open(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames);

/* How the standard streams are made. */
typedef struct {
    int unbuffered;       /* -u: binary layers write straight through */
    const char *encoding; /* NULL: utf-8 */
    const char *errors;   /* NULL: surrogateescape (stdin, stdout) */
} TalIO_StdioConfig;

/* Sets sys.stdin, sys.stdout and sys.stderr (and sys.__stdin__ ...) to
   text streams over descriptors 0, 1 and 2 that do not close them. A
   descriptor that is not open gives None. 0 or -1. */
int _TalIO_InitStdio(const TalIO_StdioConfig *config);

/* Flushes sys.stdout and sys.stderr; -1 (exception cleared) when the flush
   of stdout failed. Used at exit. */
int _TalIO_FlushStdio(void);

}  // extern "C"

/* ---- shared between the io_min sources --------------------------------- */

extern TalTypeObject *_TalIO_IOBaseType;
extern TalTypeObject *_TalIO_RawIOBaseType;
extern TalTypeObject *_TalIO_BufferedIOBaseType;
extern TalTypeObject *_TalIO_TextIOBaseType;
extern TalTypeObject *_TalIO_FileIOType;
extern TalTypeObject *_TalIO_BufferedReaderType;
extern TalTypeObject *_TalIO_BufferedWriterType;
extern TalTypeObject *_TalIO_BufferedRandomType;
extern TalTypeObject *_TalIO_TextIOWrapperType;
extern TalTypeObject *_TalIO_BytesIOType;
extern TalTypeObject *_TalIO_BytesIOBufferType;
extern TalTypeObject *_TalIO_StringIOType;
extern TalObject *_TalIO_UnsupportedOperation;

constexpr Tal_ssize_t kIODefaultBufferSize = 8192;

/* The raw file: a descriptor and what it was opened for. */
struct IOFileObject {
    TalObject_HEAD
    int fd; /* -1 once closed */
    bool created, readable, writable, appending, closefd;
    signed char seekable; /* -1 not yet known */
    Tal_ssize_t blksize;
    TalObject *dict;
    TalObject *weakreflist;
};

/* Buffered binary stream over a raw stream. */
struct IOBufferedObject {
    TalObject_HEAD
    TalObject *raw; /* NULL once detached */
    bool readable, writable;
    bool raw_is_file; /* raw is an exact _io.FileIO: call it directly */
    bool ok;          /* initialised */
    char *rbuf;       /* read buffer: valid bytes [rpos, rlen) */
    Tal_ssize_t rpos, rlen;
    char *wbuf; /* write buffer: wlen bytes pending */
    Tal_ssize_t wlen;
    Tal_ssize_t buffer_size;
    TalMutex lock;       /* held for each operation, see io_buffered.cpp */
    unsigned long owner; /* thread holding the lock */
    TalObject *dict;
    TalObject *weakreflist;
};

/* Objects of the types above, for the fast paths between layers. */
static inline bool io_is_file(TalObject *o) { return Tal_TYPE(o) == _TalIO_FileIOType; }
static inline bool io_is_buffered(TalObject *o) {
    TalTypeObject *t = Tal_TYPE(o);
    return t == _TalIO_BufferedReaderType || t == _TalIO_BufferedWriterType || t == _TalIO_BufferedRandomType;
}

/* The type specs of the sources (io_file.cpp, io_buffered.cpp,
   io_text.cpp). */
extern TalType_Spec _TalIO_IOBaseSpec;
extern TalType_Spec _TalIO_RawIOBaseSpec;
extern TalType_Spec _TalIO_BufferedIOBaseSpec;
extern TalType_Spec _TalIO_TextIOBaseSpec;
extern TalType_Spec _TalIO_FileIOSpec;
extern TalType_Spec _TalIO_BufferedReaderSpec;
extern TalType_Spec _TalIO_BufferedWriterSpec;
extern TalType_Spec _TalIO_BufferedRandomSpec;
extern TalType_Spec _TalIO_TextIOWrapperSpec;
extern TalType_Spec _TalIO_BytesIOSpec;
extern TalType_Spec _TalIO_BytesIOBufferSpec;
extern TalType_Spec _TalIO_StringIOSpec;

/* "I/O operation on closed file." and its relatives. */
TalObject *_TalIO_ErrClosed(void);
TalObject *_TalIO_ErrUnsupported(const char *message);

/* Calls obj.<name>() / obj.<name>(arg) through an interned name. */
TalObject *_TalIO_CallMethod0(TalObject *obj, const char *name);
TalObject *_TalIO_CallMethod1(TalObject *obj, const char *name, TalObject *arg);
/* Hands every item of `lines` to write(stream, item); None, or NULL at the
   first failure. */
TalObject *_TalIO_WriteEach(TalObject *stream, TalObject *lines, TalObject *(*write)(TalObject *, TalObject *));
/* obj.closed as a truth value: 1, 0, or -1 with an exception. */
int _TalIO_IsClosed(TalObject *obj);
/* The end of an "is it open" check on a closed state as above: true when
   open; false with "I/O operation on closed file." or the error of -1. */
bool _TalIO_CheckNotClosed(int closed);
/* The writable buffer of a readinto() argument; TypeError for a read-only
   or non-buffer object. 0 or -1. */
int _TalIO_GetWritableBuffer(const char *fname, TalObject *arg, Tal_buffer *view);

/* tp_finalize of the buffered and text layers: a stream still open is
   closed, a failure reported as unraisable; the pending exception is kept. */
void _TalIO_FinalizeStream(TalObject *op, int (*closed)(TalObject *), TalObject *(*close)(TalObject *));
/* tp_dealloc of the io types: runs the finalizer, clears the weak
   references at weaklist_offset, then release(op) (tp_clear and any own
   memory) and frees the object. */
void _TalIO_Dealloc(TalObject *op, size_t weaklist_offset, void (*release)(TalObject *));

/* The optional size argument of read(), readline() and readlines() of
   every stream type: -1 when absent or None. False with an exception for
   more than one argument or a size that is not an integer. */
bool _TalIO_SizeArg(const char *fname, TalObject *const *args, Tal_ssize_t nargs, Tal_ssize_t *size);

/* Raw file operations (fast paths of the buffered layer). Sizes are
   bytes; -1 is an error with an exception set. Reads return 0 at the end
   of the file. */
Tal_ssize_t _TalIO_FileRead(IOFileObject *f, char *buf, Tal_ssize_t n);
Tal_ssize_t _TalIO_FileWrite(IOFileObject *f, const char *buf, Tal_ssize_t n);
TalObject *_TalIO_FileReadAll(IOFileObject *f);
long long _TalIO_FileSeek(IOFileObject *f, long long pos, int whence);

/* Buffered-stream operations (fast paths of the text layer; the object must
   be one of the buffered types). */
TalObject *_TalIO_BufferedRead1(TalObject *buffered, Tal_ssize_t n);
TalObject *_TalIO_BufferedReadAll(TalObject *buffered);
int _TalIO_BufferedWrite(TalObject *buffered, const char *data, Tal_ssize_t n);
int _TalIO_BufferedFlush(TalObject *buffered);

/* The raw file of a descriptor or path (FileIO(file, mode, closefd, opener)). */
TalObject *_TalIO_NewFile(TalObject *file, const char *mode, int closefd, TalObject *opener);
/* A buffered stream of the given type over raw. */
TalObject *_TalIO_NewBuffered(TalTypeObject *type, TalObject *raw, Tal_ssize_t buffer_size);
/* Checks the text-layer arguments of open() before anything is opened. */
int _TalIO_CheckTextArgs(const char *encoding, TalObject *newline);
/* A text wrapper over buffer. */
TalObject *_TalIO_NewText(TalObject *buffer, const char *encoding, const char *errors, TalObject *newline,
                          int line_buffering, int write_through);

#endif
