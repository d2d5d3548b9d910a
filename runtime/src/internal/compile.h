/* Internal interface of the compiler and of code objects: the code
   constructor record, the compiler stages used by tools and tests, the
   line-table iterator, and the InstructionSequence type. Only the
   runtime's own sources (and its probe modules) use these. */
#ifndef TAL_INTERNAL_COMPILE_H
#define TAL_INTERNAL_COMPILE_H

#include "Tal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Everything a code object is made of; borrowed references. */
typedef struct {
    TalObject *filename; /* str */
    TalObject *name;     /* str */
    TalObject *qualname; /* str */
    int flags;           /* TAL_CO_* */
    TalObject *code;     /* bytes: the code units */
    int firstlineno;
    TalObject *linetable;       /* bytes, ends with a 0 byte */
    TalObject *consts;          /* tuple */
    TalObject *names;           /* tuple of str */
    TalObject *localsplusnames; /* tuple of str */
    TalObject *localspluskinds; /* bytes, one TAL_CO_FAST_* kind per name */
    int argcount;
    int posonlyargcount;
    int kwonlyargcount;
    int stacksize;
    TalObject *exceptiontable; /* bytes */
} _TalCodeConstructor;

/* Checks the record: 0, or -1 with an exception set. */
TAL_API int _TalCode_Validate(_TalCodeConstructor *con);
/* Validates and builds a code object (new reference). */
TAL_API TalCodeObject *_TalCode_New(_TalCodeConstructor *con);
/* Readies the code and instruction-sequence types. */
TAL_API int _TalCode_InitTypes(void);

/* Walking the line table: successive address ranges [ar_start, ar_end)
   in bytes, with their line (-1: no line). */
typedef struct {
    int ar_start;
    int ar_end;
    int ar_line;
    int computed_line;
    const uint8_t *lo_next;
    const uint8_t *limit;
    int opaque_start_column, opaque_end_column, opaque_end_line; /* of the current range */
} TalCodeAddressRange;
TAL_API void _TalCode_InitAddressRange(TalCodeObject *co, TalCodeAddressRange *range);
/* Advances to the next range; 0 at the end of the table. */
TAL_API int _TalLineTable_NextAddressRange(TalCodeAddressRange *range);
/* Location of the code unit at a unit index: 1 when found. Columns are
   0-based code points, -1 when unknown. */
TAL_API int _TalCode_UnitLocation(TalCodeObject *co, int unit, int *line, int *end_line, int *col, int *end_col);

/* ---- the compiler ---- */

/* Compiles source text for a start symbol (Tal_file_input, Tal_eval_input,
   Tal_single_input) into a code object. The text is UTF-8 unless a BOM or
   a coding cookie (utf-8 or latin-1 families, or any codec) says
   otherwise; TalCF_IGNORE_COOKIE in flags takes it as UTF-8 regardless.
   flags may be NULL; optimize -1 means sys.flags.optimize. */
TAL_API TalObject *_TalCompile_Source(const char *source_utf8, TalObject *filename, int start,
                                      TalCompilerFlags *flags, int optimize);
/* The docstring with its common leading indentation removed. */
TAL_API TalObject *_TalCompile_CleanDoc(TalObject *doc);

/* A sequence of instructions with labels, built from Talvo code with
   add_op(opcode, oparg, lineno, col_offset, end_lineno, end_col_offset),
   new_label(), use_label(label) and read with get_instructions(). */
TAL_API extern TalTypeObject _TalInstructionSequence_Type;
TAL_API TalObject *_TalInstructionSequence_New(void);

/* Code generation from a syntax tree of the ast module's classes:
   (instruction sequence before optimisation, metadata dict of the module
   unit with the keys _TalCompile_Assemble reads; consts as a list).
   compile_mode 0 a module, 1 an expression, 2 interactive. */
TAL_API TalObject *_TalCompile_CodeGen(TalObject *ast, TalObject *filename, TalCompilerFlags *flags, int optimize,
                                       int compile_mode);
/* Optimises an instruction sequence; consts is a list, extended with
   folded constants. Returns a new instruction sequence. */
TAL_API TalObject *_TalCompile_OptimizeCfg(TalObject *instructions, TalObject *consts, int nlocals);

/* What the assembler needs besides the instructions (borrowed). consts,
   names, varnames, cellvars, freevars and fasthidden are dicts mapping
   each item to its index (fasthidden: name to a true value). */
typedef struct {
    TalObject *u_name;
    TalObject *u_qualname;
    TalObject *u_consts;
    TalObject *u_names;
    TalObject *u_varnames;
    TalObject *u_cellvars;
    TalObject *u_freevars;
    TalObject *u_fasthidden;
    Tal_ssize_t u_argcount;
    Tal_ssize_t u_posonlyargcount;
    Tal_ssize_t u_kwonlyargcount;
    int u_firstlineno;
} _TalCompile_CodeUnitMetadata;
TAL_API TalObject *_TalCompile_Assemble(_TalCompile_CodeUnitMetadata *umd, TalObject *filename,
                                        TalObject *instructions);

/* A listing of a code object, then of the code objects among its
   constants, for tests and debugging. One line per instruction
   (EXTENDED_ARG folded into it): columns 0-4 the line when it changes,
   6-7 ">>" on jump and handler targets, 9-13 the byte offset, from 16
   the opcode, its argument and a readable form ("LOAD_CONST 1 (None)").
   An "ExceptionTable:" section follows when there is one. */
TAL_API TalObject *_TalCompile_Disassemble(TalObject *code);

/* Trees of the ast module (inside the library): whether an object is a
   node (0 before ast registered its classes), and compile() of a tree
   (with TalCF_ONLY_AST the tree itself once it is checked). */
int _TalAst_Check(TalObject *obj);
TalObject *_TalAst_Compile(TalObject *tree, TalObject *filename, int start, int flags, int optimize);

#ifdef __cplusplus
}
#endif

#endif
