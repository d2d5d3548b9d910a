/* Import, sys, the main entry, hashing, the codec registry and the
   published runtime layout. */
#ifndef TAL_RUN_H
#define TAL_RUN_H

#include "object.h"

TAL_EXTERN_C_BEGIN

/* ---- the main entry and life cycle ---------------------------------- */

TAL_API int Tal_BytesMain(int argc, char **argv);
TAL_API void Tal_Initialize(void);
TAL_API void Tal_InitializeEx(int install_signal_handlers);
TAL_API int Tal_IsInitialized(void);
TAL_API int Tal_FinalizeEx(void);
TAL_API void Tal_Finalize(void);
TAL_API void Tal_Exit(int status) __attribute__((noreturn));
TAL_API int Tal_AtExit(void (*func)(void));
TAL_API int TalUnstable_AtExit(struct _is *interp, void (*func)(void *), void *data);
TAL_API const char *Tal_GetVersion(void);
TAL_API extern const unsigned long Tal_Version;
#define TAL_MAJOR_VERSION 3
#define TAL_MINOR_VERSION 14
#define TAL_MICRO_VERSION 0
#define TAL_VERSION "3.14.0"
#define TAL_VERSION_HEX 0x030E00F0
/* Also exported as functions, for code that cannot use the macros. */
TAL_API uint32_t Tal_PACK_FULL_VERSION(int x, int y, int z, int level, int serial);
TAL_API uint32_t Tal_PACK_VERSION(int x, int y);
#define Tal_PACK_FULL_VERSION(x, y, z, level, serial) \
    ((uint32_t)(x) << 24 | ((uint32_t)(y)&0xFF) << 16 | ((uint32_t)(z)&0xFF) << 8 | \
     ((uint32_t)(level)&0xF) << 4 | ((uint32_t)(serial)&0xF))
#define Tal_PACK_VERSION(x, y) Tal_PACK_FULL_VERSION(x, y, 0, 0, 0)

/* ---- import --------------------------------------------------------- */

TAL_API TalObject *TalImport_ImportModule(const char *name);
TAL_API TalObject *TalImport_ImportModuleNoBlock(const char *name);
TAL_API TalObject *TalImport_Import(TalObject *name);
TAL_API TalObject *TalImport_ImportModuleLevel(const char *name, TalObject *globals, TalObject *locals,
                                               TalObject *fromlist, int level);
TAL_API TalObject *TalImport_ImportModuleLevelObject(TalObject *name, TalObject *globals, TalObject *locals,
                                                     TalObject *fromlist, int level);
#define TalImport_ImportModuleEx(n, g, l, f) TalImport_ImportModuleLevel((n), (g), (l), (f), 0)
TAL_API TalObject *TalImport_ImportModuleAttr(TalObject *mod_name, TalObject *attr_name);
TAL_API TalObject *TalImport_ImportModuleAttrString(const char *mod_name, const char *attr_name);
TAL_API TalObject *TalImport_GetModule(TalObject *name);
TAL_API TalObject *TalImport_GetModuleDict(void); /* borrowed: sys.modules */
TAL_API TalObject *TalImport_AddModuleRef(const char *name);
TAL_API TalObject *TalImport_AddModuleObject(TalObject *name); /* borrowed */
TAL_API TalObject *TalImport_AddModule(const char *name);      /* borrowed */
TAL_API TalObject *TalImport_ReloadModule(TalObject *m);
TAL_API TalObject *TalImport_ExecCodeModule(const char *name, TalObject *co);
TAL_API TalObject *TalImport_ExecCodeModuleEx(const char *name, TalObject *co, const char *pathname);
TAL_API TalObject *TalImport_ExecCodeModuleWithPathnames(const char *name, TalObject *co, const char *pathname,
                                                         const char *cpathname);
TAL_API TalObject *TalImport_ExecCodeModuleObject(TalObject *name, TalObject *co, TalObject *pathname,
                                                  TalObject *cpathname);
/* Runs the frozen module of that name (built into the runtime library) in
   sys.modules: 1 done, 0 no such frozen module, -1 with an exception. */
TAL_API int TalImport_ImportFrozenModuleObject(TalObject *name);
TAL_API int TalImport_ImportFrozenModule(const char *name);
TAL_API long TalImport_GetMagicNumber(void);
TAL_API const char *TalImport_GetMagicTag(void);
TAL_API int _TalImport_SetModule(TalObject *name, TalObject *m);
TAL_API int _TalImport_SetModuleString(const char *name, TalObject *m);
/* Loads the native module `name` from the shared object at `path` (entry
   TalInit_<name>, or TalInitU_<punycode> for a name that is not ASCII). */
TAL_API TalObject *_TalImport_LoadDynamicModule(TalObject *name, TalObject *path, TalObject *spec);
TAL_API TalObject *_TalImport_ClearExtension(TalObject *name, TalObject *filename);
/* Where native modules and library sources are searched: the settings
   TALVO_MODULE_PATH (colon-separated), then the build tree's module folder. */
TAL_API TalObject *_TalImport_GetSearchPath(void);

/* Built-in modules of the runtime (created in native code on first import). */
typedef struct _inittab {
    const char *name;
    TalObject *(*initfunc)(void);
} _TalImport_Inittab;
TAL_API int TalImport_AppendInittab(const char *name, TalObject *(*initfunc)(void));

/* ---- sys ------------------------------------------------------------ */

TAL_API TalObject *TalSys_GetObject(const char *name); /* borrowed */
TAL_API int TalSys_SetObject(const char *name, TalObject *v);
TAL_API TalObject *TalSys_GetXOptions(void); /* borrowed sys._xoptions, made when missing */

/* The configuration as named options: the fields of sys.flags and argv,
   executable, warnoptions, xoptions, module_search_paths and
   int_max_str_digits. Unknown names raise ValueError; GetInt of an option
   that is not an int TypeError. Set changes only the three lists, xoptions
   and int_max_str_digits, in sys as well. */
TAL_API TalObject *TalConfig_Get(const char *name);
TAL_API int TalConfig_GetInt(const char *name, int *value);
TAL_API TalObject *TalConfig_Names(void); /* frozenset */
TAL_API int TalConfig_Set(const char *name, TalObject *value);
TAL_API TalObject *_Tal_GetConfigsAsDict(void);
/* Forgets the settled folders of the library and the native modules, so
   that the next use searches again. */
TAL_API void _TalPathConfig_ClearGlobal(void);
/* A new code object of the folder search, written in Talvo (see
   run/home.cpp for the namespace it runs in). */
TAL_API TalObject *_Tal_Get_Getpath_CodeObject(void);
TAL_API int _TalSys_GetOptionalAttrString(const char *name, TalObject **value);
TAL_API int _TalSys_GetOptionalAttr(TalObject *name, TalObject **value);
TAL_API void TalSys_WriteStdout(const char *format, ...);
TAL_API void TalSys_WriteStderr(const char *format, ...);
TAL_API void TalSys_FormatStdout(const char *format, ...);
TAL_API void TalSys_FormatStderr(const char *format, ...);
/* The limit on digits of int/str conversions (0: none), kept by int. */
TAL_API int _TalLong_GetMaxStrDigits(void);
TAL_API int _TalLong_SetMaxStrDigits(int digits);

/* ---- hashing -------------------------------------------------------- */

#define TalHASH_BITS 61
#define TalHASH_MODULUS (((size_t)1 << TalHASH_BITS) - 1)
#define TalHASH_INF 314159
#define TalHASH_IMAG 1000003UL
#define TalHASH_MULTIPLIER 1000003UL
TAL_API Tal_hash_t Tal_HashPointer(const void *ptr);
TAL_API Tal_hash_t Tal_HashBuffer(const void *ptr, Tal_ssize_t len);
TAL_API Tal_hash_t _Tal_HashDouble(TalObject *inst, double v);
TAL_API Tal_hash_t _Tal_HashBytes(const void *src, Tal_ssize_t len);
typedef struct {
    Tal_hash_t (*const hash)(const void *, Tal_ssize_t);
    const char *name;
    const int hash_bits;
    const int seed_bits;
} TalHash_FuncDef;
TAL_API TalHash_FuncDef *TalHash_GetFuncDef(void);
/* Key of the string hash, from TALVOHASHSEED or random bytes at start-up. */
typedef union {
    unsigned char uc[24];
    struct {
        Tal_hash_t prefix;
        Tal_hash_t suffix;
    } fnv;
    struct {
        uint64_t k0;
        uint64_t k1;
    } siphash;
} _Tal_HashSecret_t;
TAL_API extern _Tal_HashSecret_t _Tal_HashSecret;

/* ---- codec registry and error handlers ------------------------------- */

TAL_API int TalCodec_Register(TalObject *search_function);
TAL_API int TalCodec_Unregister(TalObject *search_function);
TAL_API int TalCodec_KnownEncoding(const char *encoding);
TAL_API TalObject *TalCodec_Encode(TalObject *object, const char *encoding, const char *errors);
TAL_API TalObject *TalCodec_Decode(TalObject *object, const char *encoding, const char *errors);
TAL_API TalObject *TalCodec_Encoder(const char *encoding);
TAL_API TalObject *TalCodec_Decoder(const char *encoding);
TAL_API TalObject *TalCodec_IncrementalEncoder(const char *encoding, const char *errors);
TAL_API TalObject *TalCodec_IncrementalDecoder(const char *encoding, const char *errors);
TAL_API TalObject *TalCodec_StreamReader(const char *encoding, TalObject *stream, const char *errors);
TAL_API TalObject *TalCodec_StreamWriter(const char *encoding, TalObject *stream, const char *errors);
TAL_API int TalCodec_RegisterError(const char *name, TalObject *error);
TAL_API TalObject *TalCodec_LookupError(const char *name);
TAL_API TalObject *TalCodec_StrictErrors(TalObject *exc);
TAL_API TalObject *TalCodec_IgnoreErrors(TalObject *exc);
TAL_API TalObject *TalCodec_ReplaceErrors(TalObject *exc);
TAL_API TalObject *TalCodec_XMLCharRefReplaceErrors(TalObject *exc);
TAL_API TalObject *TalCodec_BackslashReplaceErrors(TalObject *exc);
TAL_API TalObject *TalCodec_NameReplaceErrors(TalObject *exc);
typedef enum {
    _Tal_ERROR_UNKNOWN = 0,
    _Tal_ERROR_STRICT,
    _Tal_ERROR_SURROGATEESCAPE,
    _Tal_ERROR_REPLACE,
    _Tal_ERROR_IGNORE,
    _Tal_ERROR_BACKSLASHREPLACE,
    _Tal_ERROR_SURROGATEPASS,
    _Tal_ERROR_XMLCHARREFREPLACE,
    _Tal_ERROR_OTHER
} _Tal_error_handler;
TAL_API _Tal_error_handler _Tal_GetErrorHandler(const char *errors);

/* ---- small OS helpers ----------------------------------------------- */

struct stat;

TAL_API int _Tal_set_inheritable(int fd, int inheritable, int *atomic_flag_works);
TAL_API int _Tal_set_inheritable_async_safe(int fd, int inheritable, int *atomic_flag_works);
TAL_API int _Tal_get_inheritable(int fd);
TAL_API int _Tal_open(const char *pathname, int flags);
TAL_API int _Tal_dup(int fd);
/* fstat(); the raising form releases the runtime lock around the call and
   raises OSError, the other only returns -1 with errno. */
TAL_API int _Tal_fstat_noraise(int fd, struct stat *status);
TAL_API int _Tal_fstat(int fd, struct stat *status);
/* Safe between fork and exec: closes the inclusive range first..last,
   ignoring errors; restores the signals the runtime ignores to SIG_DFL. */
TAL_API void _Tal_closerange(int first, int last);
TAL_API void _Tal_RestoreSignals(void);
TAL_API Tal_ssize_t _Tal_read(int fd, void *buf, size_t count);
TAL_API Tal_ssize_t _Tal_write(int fd, const void *buf, size_t count);
TAL_API Tal_ssize_t _Tal_write_noraise(int fd, const void *buf, size_t count);
TAL_API int _Tal_IsValidFD(int fd);
TAL_API void *Tal_fopen(TalObject *path, const char *mode);
TAL_API int Tal_fclose(void *file);
TAL_API int _TalOS_URandom(void *buffer, Tal_ssize_t size);
TAL_API int _TalOS_URandomNonblock(void *buffer, Tal_ssize_t size);
TAL_API void TalOS_BeforeFork(void);
TAL_API void TalOS_AfterFork_Parent(void);
TAL_API void TalOS_AfterFork_Child(void);
TAL_API TalObject *TalOS_FSPath(TalObject *path);
TAL_API extern int (*TalOS_InputHook)(void);

/* ---- the published runtime layout ----------------------------------- */

/* Sizes and offsets of the runtime's own structures, kept in one record so
   that tools reading another process's memory can interpret it. The record
   starts with the cookie "xdebugtv" and its version. */
TAL_EXTERN_C_END
#include "tallayout.h"
TAL_EXTERN_C_BEGIN

TAL_EXTERN_C_END

#endif
