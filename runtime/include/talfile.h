/* Files for native code: a Talvo file object over a descriptor, reading a
   line and writing objects and text through a file's own methods, a small
   printer that writes straight to standard output or error, and fgets
   that reads \r\n and \r as \n. */
#ifndef TAL_FILE_H
#define TAL_FILE_H

#include "object.h"
#include <stdio.h>

TAL_EXTERN_C_BEGIN

/* _io.open(fd, mode, buffering, encoding, errors, newline, closefd); name
   is not used. */
TAL_API TalObject *TalFile_FromFd(int fd, const char *name, const char *mode, int buffering, const char *encoding,
                                  const char *errors, const char *newline, int closefd);
/* f.readline() (n == 0), f.readline(n) (n > 0), or a line without its
   "\n" that raises EOFError at the end (n < 0). */
TAL_API TalObject *TalFile_GetLine(TalObject *f, int n);
/* f.write(str(obj)) with Tal_PRINT_RAW, else f.write(repr(obj)); 0 or -1. */
TAL_API int TalFile_WriteObject(TalObject *obj, TalObject *f, int flags);
/* f.write(s); -1 at once when an exception is already set. */
TAL_API int TalFile_WriteString(const char *s, TalObject *f);
/* A writer of text to descriptor 1 or 2 that needs no io module. */
TAL_API TalObject *TalFile_NewStdPrinter(int fd);
/* Up to n - 1 characters up to and with the next newline, "\r\n" and "\r"
   read as "\n"; NULL at the end of the stream with nothing read. */
TAL_API char *Tal_UniversalNewlineFgets(char *buf, int n, FILE *stream, TalObject *fobj);

TAL_EXTERN_C_END

#endif
