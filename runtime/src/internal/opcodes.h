/* The instruction set of the virtual machine.

   Code is a sequence of 2-byte code units: the opcode byte, then the
   argument byte. EXTENDED_ARG prefixes supply the higher bytes of a larger
   argument (up to three prefixes). There are no inline caches. Jump
   arguments count code units relative to the unit after the jump
   (including its prefixes): forward jumps add, JUMP_BACKWARD subtracts.

   Stack notation below: [a, b] -> [c] pops b then a, pushes c. "null" is a
   NULL slot (PUSH_NULL, or LOAD_GLOBAL / LOAD_ATTR with the low argument
   bit set), used so that CALL can treat method calls and plain calls alike:
   CALL takes [callable, self_or_null, arg1 .. argN].

   Exception handling is table driven (see code.h): no instruction sets up
   a handler; the table maps ranges of instructions to a handler target and
   a stack depth. When an exception is raised in a range, the stack is cut
   to the depth, the offset of the raising instruction is pushed if the
   entry asks for it ("lasti"), then the exception, and execution continues
   at the target.

   The compiler uses the pseudo-instructions after the real ones while it
   builds the control-flow graph; the assembler removes them (turning the
   SETUP_* / POP_BLOCK markers into exception-table entries and the generic
   JUMP into JUMP_FORWARD or JUMP_BACKWARD). */
#ifndef TAL_INTERNAL_OPCODES_H
#define TAL_INTERNAL_OPCODES_H

/* X(name, number, has_arg, stack effect) */
// clang-format off
#define TAL_OPCODES(X) \
    X(CACHE,                    0, 0, "unused; never executed") \
    X(NOP,                      1, 0, "[] -> []") \
    X(POP_TOP,                  2, 0, "[a] -> []") \
    X(PUSH_NULL,                3, 0, "[] -> [null]") \
    X(END_FOR,                  4, 0, "[iter, value] -> [iter]; end of an exhausted for loop body target") \
    X(END_SEND,                 5, 0, "[receiver, value] -> [value]") \
    X(TO_BOOL,                  6, 0, "[a] -> [bool(a)]") \
    X(UNARY_NEGATIVE,           7, 0, "[a] -> [-a]") \
    X(UNARY_NOT,                8, 0, "[bool] -> [not bool]") \
    X(UNARY_INVERT,             9, 0, "[a] -> [~a]") \
    X(BINARY_SUBSCR,           10, 0, "[container, key] -> [container[key]]") \
    X(STORE_SUBSCR,            11, 0, "[value, container, key] -> []") \
    X(DELETE_SUBSCR,           12, 0, "[container, key] -> []") \
    X(BINARY_SLICE,            13, 0, "[container, start, stop] -> [container[start:stop]]") \
    X(STORE_SLICE,             14, 0, "[value, container, start, stop] -> []") \
    X(GET_ITER,                15, 0, "[iterable] -> [iter]") \
    X(GET_YIELD_FROM_ITER,     16, 0, "[iterable] -> [iter]; generators and coroutines pass through") \
    X(GET_AITER,               17, 0, "[aiterable] -> [aiter]") \
    X(GET_ANEXT,               18, 0, "[aiter] -> [aiter, awaitable]") \
    X(END_ASYNC_FOR,           19, 0, "[aiter, exc] -> []; re-raises exc unless StopAsyncIteration") \
    X(CLEANUP_THROW,           20, 0, "[sub_iter, last_sent, exc] -> [none, value]") \
    X(RETURN_VALUE,            21, 0, "[value] -> returns value") \
    X(RETURN_GENERATOR,        22, 0, "creates the generator/coroutine of this frame and returns it") \
    X(LOAD_BUILD_CLASS,        23, 0, "[] -> [builtins.__build_class__]") \
    X(LOAD_ASSERTION_ERROR,    24, 0, "[] -> [AssertionError]") \
    X(LOAD_LOCALS,             25, 0, "[] -> [locals mapping]") \
    X(SETUP_ANNOTATIONS,       26, 0, "creates __annotations__ in the locals if missing") \
    X(PUSH_EXC_INFO,           27, 0, "[exc] -> [previous handled exc, exc]; exc becomes the handled one") \
    X(POP_EXCEPT,              28, 0, "[previous] -> []; restores the handled exception") \
    X(CHECK_EXC_MATCH,         29, 0, "[exc, type] -> [exc, bool]") \
    X(CHECK_EG_MATCH,          30, 0, "[eg, type] -> [rest, match]; except* split") \
    X(WITH_EXCEPT_START,       31, 0, "[exit, self, lasti, prev_exc, exc] -> [..., result of exit(self, type, exc, tb)]") \
    X(BEFORE_WITH,             32, 0, "[mgr] -> [bound __exit__, result of __enter__]") \
    X(BEFORE_ASYNC_WITH,       33, 0, "[mgr] -> [bound __aexit__, awaitable of __aenter__]") \
    X(FORMAT_SIMPLE,           34, 0, "[value] -> [format(value)]") \
    X(FORMAT_WITH_SPEC,        35, 0, "[value, spec] -> [format(value, spec)]") \
    X(MAKE_FUNCTION,           36, 0, "[code] -> [function]; globals of the frame, qualname from the code") \
    X(EXIT_INIT_CHECK,         37, 0, "[result] -> []; TypeError unless None (used after __init__)") \
    X(INTERPRETER_EXIT,        38, 0, "[value] -> leaves the evaluation loop (entry frames)") \
    X(GET_LEN,                 39, 0, "[obj] -> [obj, len(obj)]") \
    X(MATCH_MAPPING,           40, 0, "[subject] -> [subject, bool]") \
    X(MATCH_SEQUENCE,          41, 0, "[subject] -> [subject, bool]") \
    X(MATCH_KEYS,              42, 0, "[subject, keys] -> [subject, keys, values_or_none]") \
    X(RESERVED_43,             43, 0, "unused") \
    /* Instructions with an argument from here on. */ \
    X(BINARY_OP,               44, 1, "[a, b] -> [a op b]; arg: TAL_NB_* operator") \
    X(BUILD_LIST,              45, 1, "[v1 .. vN] -> [list]") \
    X(BUILD_MAP,               46, 1, "[k1, v1 .. kN, vN] -> [dict]") \
    X(BUILD_SET,               47, 1, "[v1 .. vN] -> [set]") \
    X(BUILD_SLICE,             48, 1, "[start, stop(, step)] -> [slice]; arg 2 or 3") \
    X(BUILD_STRING,            49, 1, "[s1 .. sN] -> [joined str]") \
    X(BUILD_TUPLE,             50, 1, "[v1 .. vN] -> [tuple]") \
    X(CALL,                    51, 1, "[callable, self_or_null, a1 .. aN] -> [result]") \
    X(CALL_KW,                 52, 1, "[callable, self_or_null, a1 .. aN, kwnames] -> [result]; N counts positional and keyword values") \
    X(CALL_FUNCTION_EX,        53, 1, "[callable, self_or_null, args_tuple(, kwargs_dict)] -> [result]; arg 1: kwargs present") \
    X(CALL_INTRINSIC_1,        54, 1, "[a] -> [f(a)]; arg: TAL_INTRINSIC1_*") \
    X(CALL_INTRINSIC_2,        55, 1, "[a, b] -> [f(a, b)]; arg: TAL_INTRINSIC2_*") \
    X(COMPARE_OP,              56, 1, "[a, b] -> [a cmp b]; arg >> 5 is Tal_LT..Tal_GE, bit 4: convert result to bool") \
    X(CONTAINS_OP,             57, 1, "[a, b] -> [a in b]; arg 1: not in") \
    X(IS_OP,                   58, 1, "[a, b] -> [a is b]; arg 1: is not") \
    X(CONVERT_VALUE,           59, 1, "[value] -> [str/repr/ascii(value)]; arg 1 str, 2 repr, 3 ascii") \
    X(COPY,                    60, 1, "[.. a(n-th from top) ..] -> [.., a]") \
    X(SWAP,                    61, 1, "swaps top with the n-th item from top") \
    X(COPY_FREE_VARS,          62, 1, "copies n free variables from the function's closure into the frame") \
    X(MAKE_CELL,               63, 1, "local i becomes a cell holding its current value") \
    X(DELETE_ATTR,             64, 1, "[obj] -> []; arg: name index") \
    X(DELETE_DEREF,            65, 1, "arg: local index of the cell") \
    X(DELETE_FAST,             66, 1, "arg: local index") \
    X(DELETE_GLOBAL,           67, 1, "arg: name index") \
    X(DELETE_NAME,             68, 1, "arg: name index") \
    X(DICT_MERGE,              69, 1, "[.. dict(at n) .., mapping] -> [.. dict ..]; duplicate keys raise (call **kwargs)") \
    X(DICT_UPDATE,             70, 1, "[.. dict(at n) .., mapping] -> [.. dict ..]") \
    X(EXTENDED_ARG,            71, 1, "prefix: arg becomes the high byte of the next argument") \
    X(FOR_ITER,                72, 1, "[iter] -> [iter, next] or jumps forward by arg past the END_FOR when exhausted (popping iter)") \
    X(GET_AWAITABLE,           73, 1, "[obj] -> [awaitable]; arg: 0 await, 1 after __aenter__, 2 after __aexit__") \
    X(IMPORT_FROM,             74, 1, "[module] -> [module, attr]; arg: name index") \
    X(IMPORT_NAME,             75, 1, "[level, fromlist] -> [module]; arg: name index") \
    X(JUMP_BACKWARD,           76, 1, "jumps back by arg; runs the periodic check") \
    X(JUMP_FORWARD,            77, 1, "jumps forward by arg") \
    X(LIST_APPEND,             78, 1, "[.. list(at n) .., v] -> [.. list ..]") \
    X(LIST_EXTEND,             79, 1, "[.. list(at n) .., iterable] -> [.. list ..]") \
    X(LOAD_ATTR,               80, 1, "[obj] -> [attr] or, with arg bit 0, [obj] -> [method, self] or [attr, null]; name index arg >> 1") \
    X(LOAD_CONST,              81, 1, "[] -> [consts[arg]]") \
    X(LOAD_DEREF,              82, 1, "[] -> [cell contents]; arg: local index of the cell") \
    X(LOAD_FAST,               83, 1, "[] -> [local]; UnboundLocalError when unset") \
    X(LOAD_FAST_AND_CLEAR,     84, 1, "[] -> [local or null]; clears the local (inlined comprehensions)") \
    X(LOAD_FROM_DICT_OR_DEREF, 85, 1, "[mapping] -> [value]; class bodies reading a free variable") \
    X(LOAD_FROM_DICT_OR_GLOBALS, 86, 1, "[mapping] -> [value]; arg: name index") \
    X(LOAD_GLOBAL,             87, 1, "[] -> [value] (bit 0: then null); name index arg >> 1") \
    X(LOAD_NAME,               88, 1, "[] -> [value]; locals, globals, builtins") \
    X(LOAD_SUPER_ATTR,         89, 1, "[super, class, self] -> [attr] (bit 0: method form [meth, self]); name index arg >> 2; bit 1: two-argument super") \
    X(MAP_ADD,                 90, 1, "[.. dict(at n) .., key, value] -> [.. dict ..]") \
    X(POP_JUMP_IF_FALSE,       91, 1, "[bool] -> []; jumps forward when False") \
    X(POP_JUMP_IF_TRUE,        92, 1, "[bool] -> []; jumps forward when True") \
    X(POP_JUMP_IF_NONE,        93, 1, "[a] -> []; jumps forward when None") \
    X(POP_JUMP_IF_NOT_NONE,    94, 1, "[a] -> []; jumps forward when not None") \
    X(RAISE_VARARGS,           95, 1, "arg 0: re-raise the handled exception; 1: [exc]; 2: [exc, cause]") \
    X(RERAISE,                 96, 1, "[.., exc] -> raises exc; arg 1: set the frame's lasti from the item under exc") \
    X(RESUME,                  97, 1, "start of a frame or after a yield/await; arg: 0 start, 1 after yield, 2 after yield from, 3 after await; runs the periodic check") \
    X(SEND,                    98, 1, "[receiver, value] -> [receiver, result]; jumps forward by arg when the receiver returned") \
    X(SET_ADD,                 99, 1, "[.. set(at n) .., v] -> [.. set ..]") \
    X(SET_FUNCTION_ATTRIBUTE, 100, 1, "[value, func] -> [func]; arg: 1 defaults, 2 kwdefaults, 4 annotations, 8 closure, 16 annotate") \
    X(SET_UPDATE,             101, 1, "[.. set(at n) .., iterable] -> [.. set ..]") \
    X(STORE_ATTR,             102, 1, "[value, obj] -> []; arg: name index") \
    X(STORE_DEREF,            103, 1, "[value] -> []; arg: local index of the cell") \
    X(STORE_FAST,             104, 1, "[value] -> []") \
    X(STORE_GLOBAL,           105, 1, "[value] -> []; arg: name index") \
    X(STORE_NAME,             106, 1, "[value] -> []; arg: name index") \
    X(UNPACK_EX,              107, 1, "[seq] -> [vN .. v1]; arg: low byte before the star, high byte after") \
    X(UNPACK_SEQUENCE,        108, 1, "[seq] -> [vN .. v1]") \
    X(YIELD_VALUE,            109, 1, "[value] -> [sent value]; suspends the generator; arg 1 inside yield from/await") \
    X(MATCH_CLASS,            110, 1, "[subject, cls, names] -> [attributes tuple or None]; arg: number of positional patterns") \
    X(LOAD_SMALL_INT,         111, 1, "[] -> [int(arg)]") \
    X(LOAD_SPECIAL,           112, 1, "[obj] -> [method, self]; arg: TAL_SPECIAL_* (__enter__, __exit__, __aenter__, __aexit__)") \
    X(LOAD_CLOSURE,           113, 1, "[] -> [cell]; arg: local index of the cell (building closures)") \
    X(STORE_FAST_MAYBE_NULL,  114, 1, "[value or null] -> []; restores a local cleared by LOAD_FAST_AND_CLEAR")
// clang-format on

/* Pseudo-instructions of the compiler, removed by the assembler. */
// clang-format off
#define TAL_PSEUDO_OPCODES(X) \
    X(SETUP_FINALLY,          256, 1, "handler target; pushes [exc]") \
    X(SETUP_CLEANUP,          257, 1, "handler target; pushes [lasti, exc]") \
    X(SETUP_WITH,             258, 1, "handler target for with blocks; pushes [lasti, exc]") \
    X(POP_BLOCK,              259, 0, "ends the innermost SETUP_* range") \
    X(JUMP,                   260, 1, "unconditional jump, either direction") \
    X(JUMP_NO_INTERRUPT,      261, 1, "jump without the periodic check") \
    X(JUMP_IF_FALSE,          262, 1, "[bool] -> [bool]; jumps when False") \
    X(JUMP_IF_TRUE,           263, 1, "[bool] -> [bool]; jumps when True") \
    X(LOAD_CLOSURE_PSEUDO,    264, 1, "becomes LOAD_CLOSURE with the final index") \
    X(STORE_FAST_MAYBE_NULL_PSEUDO, 265, 1, "becomes STORE_FAST_MAYBE_NULL")
// clang-format on

enum TalOpcode {
// clang-format off
#define TAL_OPCODE_ENUM(name, number, has_arg, effect) name = number,
    // Each row turns into an enumerator with its own explicit number, so X(NOP, 1, ...) yields NOP
    // = 1 and the has_arg and effect columns are dropped here. Values come from the number column,
    // not from row order, so moving a row changes nothing, while a repeated number would compile
    // as a silent alias. Both lists land in one enum, so a name may appear in only one of them.
    // The pseudo numbers start at 256, which does not fit in an opcode byte, so they can never
    // collide with a real instruction.
    TAL_OPCODES(TAL_OPCODE_ENUM)
    TAL_PSEUDO_OPCODES(TAL_OPCODE_ENUM)
#undef TAL_OPCODE_ENUM
    // clang-format on
};

// Splits the real opcodes: RESERVED_43 is the last row with has_arg 0 and BINARY_OP, 44, the first
// with 1, so "opcode >= 44" answers whether the argument byte means anything. A new instruction
// must be numbered on the correct side of this line. The test does not carry over to the
// pseudo-instructions, since POP_BLOCK is 259 yet takes no argument.
#define TAL_HAVE_ARGUMENT 44
// Equals the number of the last real row, STORE_FAST_MAYBE_NULL, and has to be raised by hand
// together with any row added after it. Numbers 115 to 255 would fit in the opcode byte but have
// no name in either list.
#define TAL_MAX_REAL_OPCODE 114

/* BINARY_OP arguments: the operator, in-place forms after the plain ones. */
enum {
    // The thirteen plain operators fill 0 to 12 without a gap, so the argument can index an array
    // directly. The value is encoded in the instruction, so renumbering changes the meaning of
    // code that has already been assembled.
    TAL_NB_ADD = 0,
    TAL_NB_AND = 1,
    TAL_NB_FLOOR_DIVIDE = 2,
    TAL_NB_LSHIFT = 3,
    TAL_NB_MATRIX_MULTIPLY = 4,
    TAL_NB_MULTIPLY = 5,
    // The sequence is not strictly alphabetical: REMAINDER comes before OR, and the in-place group
    // repeats that order at 19 and 20. A table indexed by these values must follow the numbers,
    // not a sorted list of names.
    TAL_NB_REMAINDER = 6,
    TAL_NB_OR = 7,
    TAL_NB_POWER = 8,
    TAL_NB_RSHIFT = 9,
    TAL_NB_SUBTRACT = 10,
    TAL_NB_TRUE_DIVIDE = 11,
    TAL_NB_XOR = 12,
    // Every in-place value is its plain counterpart plus 13, so "arg >= 13" detects an in-place
    // operator and subtracting 13 recovers the plain one: 23 (INPLACE_SUBTRACT) - 13 = 10
    // (SUBTRACT). Inserting a plain operator before this point shifts the whole group and changes
    // that offset.
    TAL_NB_INPLACE_ADD = 13,
    TAL_NB_INPLACE_AND = 14,
    TAL_NB_INPLACE_FLOOR_DIVIDE = 15,
    TAL_NB_INPLACE_LSHIFT = 16,
    TAL_NB_INPLACE_MATRIX_MULTIPLY = 17,
    TAL_NB_INPLACE_MULTIPLY = 18,
    TAL_NB_INPLACE_REMAINDER = 19,
    TAL_NB_INPLACE_OR = 20,
    TAL_NB_INPLACE_POWER = 21,
    TAL_NB_INPLACE_RSHIFT = 22,
    TAL_NB_INPLACE_SUBTRACT = 23,
    TAL_NB_INPLACE_TRUE_DIVIDE = 24,
    // The highest operator is 25, so a table covering both groups needs 26 entries, and BINARY_OP
    // never needs an EXTENDED_ARG prefix for a value from this list.
    TAL_NB_INPLACE_XOR = 25,
};

/* CALL_INTRINSIC_1 and _2 arguments. */
enum {
    // Zero is set aside, so an argument left at 0 does not select a real function by accident. A
    // table indexed by these values still needs a slot for it, which makes seven entries here.
    TAL_INTRINSIC1_INVALID = 0,
    TAL_INTRINSIC1_PRINT = 1, /* interactive expression statements */
    // As with every function called through CALL_INTRINSIC_1, the operand is replaced by one
    // result. Code that wants only the side effect still has to discard that result, for example
    // with POP_TOP, or the stack ends up one item too deep.
    TAL_INTRINSIC1_IMPORT_STAR = 2,
    TAL_INTRINSIC1_STOPITERATION_ERROR = 3,
    TAL_INTRINSIC1_ASYNC_GEN_WRAP = 4,
    // Unary plus goes through here because the instruction list has UNARY_NEGATIVE, UNARY_NOT and
    // UNARY_INVERT but no opcode for plus.
    TAL_INTRINSIC1_UNARY_POSITIVE = 5,
    // BUILD_TUPLE needs its item count in the argument, which is not known when an iterable is
    // unpacked. Such a sequence can be gathered with BUILD_LIST 0, LIST_EXTEND and LIST_APPEND and
    // then converted by this function, for instance to get the args_tuple that CALL_FUNCTION_EX
    // takes.
    TAL_INTRINSIC1_LIST_TO_TUPLE = 6,
};
// Numbered independently of the one-operand set: argument 1 is PRINT under CALL_INTRINSIC_1 but
// PREP_RERAISE_STAR under CALL_INTRINSIC_2. A bare number therefore means nothing without its
// opcode. The operand order matters too: a lies below b, and both are replaced by a single result.
enum {
    TAL_INTRINSIC2_INVALID = 0,
    TAL_INTRINSIC2_PREP_RERAISE_STAR = 1,
    // Type parameters take this route because SET_FUNCTION_ATTRIBUTE has no bit for them; its
    // argument covers only defaults, kwdefaults, annotations, closure and annotate.
    TAL_INTRINSIC2_SET_FUNCTION_TYPE_PARAMS = 2,
};

/* LOAD_SPECIAL arguments. */
enum {
    // LOAD_SPECIAL leaves [method, self], which is exactly the start of the layout CALL expects,
    // so CALL 0 can follow directly to enter the block.
    TAL_SPECIAL_ENTER = 0,
    // The pair has to stay on the stack, method below self, for as long as the block runs, because
    // WITH_EXCEPT_START looks for [exit, self] beneath lasti, the previous exception and the
    // current one.
    TAL_SPECIAL_EXIT = 1,
    // The asynchronous methods are 2 and 3 here, but GET_AWAITABLE uses its own numbering for the
    // same situations: 1 after __aenter__ and 2 after __aexit__. The two arguments must not be
    // exchanged.
    TAL_SPECIAL_AENTER = 2,
    TAL_SPECIAL_AEXIT = 3,
};

/* Code flags (co_flags). */
#define TAL_CO_OPTIMIZED 0x0001
// Each flag is a single bit, so flags combine with | and are tested with &. OPTIMIZED, NEWLOCALS
// and NESTED together give 0x0013, which is why comparing the whole word with one flag fails.
#define TAL_CO_NEWLOCALS 0x0002
#define TAL_CO_VARARGS 0x0004
#define TAL_CO_VARKEYWORDS 0x0008
#define TAL_CO_NESTED 0x0010
// Generators, coroutines and asynchronous generators have separate bits. A check meant to cover
// all three needs the mask 0x0020 | 0x0080 | 0x0200 = 0x02A0; testing this bit alone misses a
// coroutine marked only 0x0080.
#define TAL_CO_GENERATOR 0x0020
#define TAL_CO_NOFREE 0x0040
#define TAL_CO_COROUTINE 0x0080
#define TAL_CO_ITERABLE_COROUTINE 0x0100
#define TAL_CO_ASYNC_GENERATOR 0x0200
// This flag and the next are bits 26 and 27, far above the rest. Keeping the flags in a 16-bit
// variable would silently drop both.
#define TAL_CO_HAS_DOCSTRING 0x4000000
#define TAL_CO_METHOD 0x8000000

/* Kinds of local variables (co_localspluskinds). */
#define TAL_CO_FAST_HIDDEN 0x10
// The kinds are bits of their own and reuse values from the code flags: 0x20 is FAST_LOCAL here
// but GENERATOR there, so the two sets must not be mixed. All the kind bits together make 0xFE,
// which fits in an unsigned byte.
#define TAL_CO_FAST_LOCAL 0x20
// Can be combined with FAST_LOCAL, giving 0x60, for a variable that is both. MAKE_CELL fits this
// by turning the local into a cell in place, so the slot keeps its index.
#define TAL_CO_FAST_CELL 0x40
// Free variables occupy frame slots as well: COPY_FREE_VARS brings them in from the closure, and
// LOAD_DEREF then reaches them by local index just like cells. Read through a signed char this bit
// makes the value negative, so test it with a mask rather than with "> 0".
#define TAL_CO_FAST_FREE 0x80
#define TAL_CO_FAST_ARG_POS 0x02
#define TAL_CO_FAST_ARG_KW 0x04
#define TAL_CO_FAST_ARG_VAR 0x08
// A mask worth 0x0E, meant for a nonzero test: a slot of 0x26 gives 0x26 & 0x0E = 0x06 and is an
// argument, while a plain local of 0x20 gives 0. Comparing the result with the mask itself would
// match only slots with all three bits. The parentheses are needed because & binds tighter than |;
// without them "kind & TAL_CO_FAST_ARG" would be nonzero for every slot.
#define TAL_CO_FAST_ARG (TAL_CO_FAST_ARG_POS | TAL_CO_FAST_ARG_KW | TAL_CO_FAST_ARG_VAR)

#endif
