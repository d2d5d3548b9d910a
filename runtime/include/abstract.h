/* The abstract object protocols: calls, numbers, sequences, mappings,
   iterators and buffers. */
#ifndef TAL_ABSTRACT_H
#define TAL_ABSTRACT_H

#include "object.h"
#include <stdarg.h>

/* Lets native code work on objects through general operations instead of through their concrete
   types. Apart from one inline function and a few macros these are prototypes. Arguments reach a
   callable either packed in objects, or as a plain array with a size_t whose top bit is a flag,
   which is why the count is read through TalVectorcall_NARGS. Some calls depend on an earlier one:
   the TalSequence_Fast_ macros expect what TalSequence_Fast returned, and a view filled by
   TalObject_GetBuffer is later handed to TalBuffer_Release. */
TAL_EXTERN_C_BEGIN

/* ---- Calls ---------------------------------------------------------- */

/* Set in nargsf when the callee may use args[-1] as scratch space. */
#define TAL_VECTORCALL_ARGUMENTS_OFFSET ((size_t)1 << (8 * sizeof(size_t) - 1))
static inline Tal_ssize_t TalVectorcall_NARGS(size_t n) {
    /* Clearing the top bit leaves the plain count: with a 64-bit size_t, nargsf = 2**63 + 3 gives
       3. Because that bit is the sign bit of the signed result, the count can't come out negative,
       while casting without the mask would turn a flagged call into a huge negative number. */
    return (Tal_ssize_t)(n & ~TAL_VECTORCALL_ARGUMENTS_OFFSET);
}
TAL_API vectorcallfunc TalVectorcall_Function(TalObject *callable);
/* Takes the packed form, tuple and dict, unlike TalObject_Vectorcall, which takes the array form. */
TAL_API TalObject *TalVectorcall_Call(TalObject *callable, TalObject *tuple, TalObject *dict);

TAL_API TalObject *TalObject_Call(TalObject *callable, TalObject *args, TalObject *kwargs);
TAL_API TalObject *TalObject_CallObject(TalObject *callable, TalObject *args);
TAL_API TalObject *TalObject_CallNoArgs(TalObject *callable);
TAL_API TalObject *TalObject_CallOneArg(TalObject *callable, TalObject *arg);
/* The variable arguments are read as the format string directs, and the compiler is given no
   attribute here to check them. An argument of the wrong type or a missing one is undefined
   behaviour, not a compile error. */
TAL_API TalObject *TalObject_CallFunction(TalObject *callable, const char *format, ...);
TAL_API TalObject *TalObject_CallMethod(TalObject *obj, const char *name, const char *format, ...);
/* Neither a count nor a format is passed, so the end must be marked in the argument list itself,
   by a null pointer. Pass it as a pointer type, since a bare 0 is an int and may be narrower than
   the pointer that is read. The same holds for TalObject_CallMethodObjArgs. */
TAL_API TalObject *TalObject_CallFunctionObjArgs(TalObject *callable, ...);
TAL_API TalObject *TalObject_CallMethodObjArgs(TalObject *obj, TalObject *name, ...);
TAL_API TalObject *TalObject_CallMethodNoArgs(TalObject *obj, TalObject *name);
TAL_API TalObject *TalObject_CallMethodOneArg(TalObject *obj, TalObject *name, TalObject *arg);
TAL_API TalObject *_TalObject_CallMethod(TalObject *obj, TalObject *name, const char *format, ...);
/* A caller that sets the offset flag must own a writable slot just before args. With an array
   {spare, a, b}, pass args = array + 1 and nargsf = 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET; the
   callee may then overwrite spare. Setting the flag with args at the very start of an array lets
   the callee write outside it. */
TAL_API TalObject *TalObject_Vectorcall(TalObject *callable, TalObject *const *args, size_t nargsf,
                                        TalObject *kwnames);
/* Differs from TalObject_Vectorcall in the keywords, which come as a dict with their values rather
   than as names alone. */
TAL_API TalObject *TalObject_VectorcallDict(TalObject *callable, TalObject *const *args, size_t nargsf,
                                            TalObject *kwdict);
/* There is no separate receiver parameter: the object whose method is called travels as the first
   entry of args and is counted in nargsf. */
TAL_API TalObject *TalObject_VectorcallMethod(TalObject *name, TalObject *const *args, size_t nargsf,
                                              TalObject *kwnames);
/* nargs is a plain signed count, not an nargsf. Strip the flag with TalVectorcall_NARGS first, or
   a flagged value arrives here as a negative count. */
TAL_API TalObject *_TalObject_MakeTpCall(TalObject *callable, TalObject *const *args, Tal_ssize_t nargs,
                                         TalObject *kwnames);
TAL_API TalObject *_TalObject_FastCall(TalObject *callable, TalObject *const *args, Tal_ssize_t nargs);
/* Builds a tuple of positional arguments and a dict from a kwnames call. */
TAL_API TalObject *_TalStack_AsDict(TalObject *const *values, TalObject *kwnames);

/* ---- Numbers -------------------------------------------------------- */

TAL_API int TalNumber_Check(TalObject *o);
TAL_API TalObject *TalNumber_Add(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Subtract(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Multiply(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_MatrixMultiply(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_FloorDivide(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_TrueDivide(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Remainder(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Divmod(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Power(TalObject *a, TalObject *b, TalObject *c);
TAL_API TalObject *TalNumber_Negative(TalObject *o);
TAL_API TalObject *TalNumber_Positive(TalObject *o);
TAL_API TalObject *TalNumber_Absolute(TalObject *o);
TAL_API TalObject *TalNumber_Invert(TalObject *o);
TAL_API TalObject *TalNumber_Lshift(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Rshift(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_And(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Xor(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_Or(TalObject *a, TalObject *b);
/* The in-place forms return an object too, so the caller must go on with the returned one. An
   operand that can't change itself can only deliver the outcome as a different object. */
TAL_API TalObject *TalNumber_InPlaceAdd(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceSubtract(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceMultiply(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceMatrixMultiply(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceFloorDivide(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceTrueDivide(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceRemainder(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlacePower(TalObject *a, TalObject *b, TalObject *c);
TAL_API TalObject *TalNumber_InPlaceLshift(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceRshift(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceAnd(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceXor(TalObject *a, TalObject *b);
TAL_API TalObject *TalNumber_InPlaceOr(TalObject *a, TalObject *b);
TAL_API int TalIndex_Check(TalObject *o);
TAL_API TalObject *TalNumber_Index(TalObject *o);
TAL_API TalObject *_TalNumber_Index(TalObject *o); /* may return an int subclass */
/* Every Tal_ssize_t, -1 included, is a possible integer value, so the return value alone can't
   signal failure. A caller that gets -1 has to consult the error state as well. */
TAL_API Tal_ssize_t TalNumber_AsSsize_t(TalObject *o, TalObject *exc);
TAL_API TalObject *TalNumber_Long(TalObject *o);
TAL_API TalObject *TalNumber_Float(TalObject *o);
TAL_API TalObject *TalNumber_ToBase(TalObject *n, int base);

/* ---- Sequences ------------------------------------------------------ */

TAL_API int TalSequence_Check(TalObject *o);
TAL_API Tal_ssize_t TalSequence_Size(TalObject *o);
TAL_API Tal_ssize_t TalSequence_Length(TalObject *o);
TAL_API TalObject *TalSequence_Concat(TalObject *a, TalObject *b);
TAL_API TalObject *TalSequence_Repeat(TalObject *o, Tal_ssize_t count);
TAL_API TalObject *TalSequence_InPlaceConcat(TalObject *a, TalObject *b);
TAL_API TalObject *TalSequence_InPlaceRepeat(TalObject *o, Tal_ssize_t count);
TAL_API TalObject *TalSequence_GetItem(TalObject *o, Tal_ssize_t i);
TAL_API TalObject *TalSequence_GetSlice(TalObject *o, Tal_ssize_t i1, Tal_ssize_t i2);
TAL_API int TalSequence_SetItem(TalObject *o, Tal_ssize_t i, TalObject *v);
TAL_API int TalSequence_DelItem(TalObject *o, Tal_ssize_t i);
TAL_API int TalSequence_SetSlice(TalObject *o, Tal_ssize_t i1, Tal_ssize_t i2, TalObject *v);
TAL_API int TalSequence_DelSlice(TalObject *o, Tal_ssize_t i1, Tal_ssize_t i2);
TAL_API TalObject *TalSequence_Tuple(TalObject *o);
TAL_API TalObject *TalSequence_List(TalObject *o);
TAL_API TalObject *TalSequence_Fast(TalObject *o, const char *message);
TAL_API Tal_ssize_t TalSequence_Count(TalObject *o, TalObject *value);
TAL_API int TalSequence_Contains(TalObject *seq, TalObject *ob);
TAL_API int TalSequence_In(TalObject *seq, TalObject *ob);
TAL_API Tal_ssize_t TalSequence_Index(TalObject *o, TalObject *value);
/* Fast access to a list or tuple returned by TalSequence_Fast. */
#define TalSequence_Fast_GET_SIZE(o) Tal_SIZE(o)
/* Yields the address of the first item slot, which the two macros below index directly. */
TAL_API TalObject **_TalSequence_Fast_Items(TalObject *o);
#define TalSequence_Fast_ITEMS(o) _TalSequence_Fast_Items(o)
/* A plain array read: i isn't checked against the size and no reference is taken for the caller.
   Each use calls _TalSequence_Fast_Items again, so a loop can fetch the pointer once, provided the
   sequence isn't resized meanwhile. */
#define TalSequence_Fast_GET_ITEM(o, i) (TalSequence_Fast_ITEMS(o)[i])

/* ---- Mappings and items --------------------------------------------- */

TAL_API int TalMapping_Check(TalObject *o);
TAL_API Tal_ssize_t TalMapping_Size(TalObject *o);
TAL_API Tal_ssize_t TalMapping_Length(TalObject *o);
TAL_API TalObject *TalMapping_GetItemString(TalObject *o, const char *key);
/* The value comes back through result, which leaves the int free to tell a missing key from a
   failed lookup. */
TAL_API int TalMapping_GetOptionalItem(TalObject *o, TalObject *key, TalObject **result);
TAL_API int TalMapping_GetOptionalItemString(TalObject *o, const char *key, TalObject **result);
TAL_API int TalMapping_SetItemString(TalObject *o, const char *key, TalObject *value);
TAL_API int TalMapping_HasKey(TalObject *o, TalObject *key);
TAL_API int TalMapping_HasKeyString(TalObject *o, const char *key);
TAL_API int TalMapping_HasKeyWithError(TalObject *o, TalObject *key);
TAL_API int TalMapping_HasKeyStringWithError(TalObject *o, const char *key);
TAL_API TalObject *TalMapping_Keys(TalObject *o);
TAL_API TalObject *TalMapping_Values(TalObject *o);
TAL_API TalObject *TalMapping_Items(TalObject *o);
TAL_API TalObject *TalObject_GetItem(TalObject *o, TalObject *key);
TAL_API int TalObject_SetItem(TalObject *o, TalObject *key, TalObject *value);
TAL_API int TalObject_DelItem(TalObject *o, TalObject *key);
TAL_API int TalObject_DelItemString(TalObject *o, const char *key);
TAL_API Tal_ssize_t TalObject_Size(TalObject *o);
TAL_API Tal_ssize_t TalObject_Length(TalObject *o);
TAL_API Tal_ssize_t TalObject_LengthHint(TalObject *o, Tal_ssize_t default_value);
TAL_API TalObject *TalObject_Format(TalObject *obj, TalObject *format_spec);
/* Honours the hooks that the _TalObject_Real variants leave out. A default hook must therefore use
   those variants, since calling this one would lead back into the hook. */
TAL_API int TalObject_IsInstance(TalObject *inst, TalObject *cls);
TAL_API int TalObject_IsSubclass(TalObject *derived, TalObject *cls);
/* The checks without __instancecheck__/__subclasscheck__ hooks, for the
   default hooks of type. */
TAL_API int _TalObject_RealIsInstance(TalObject *inst, TalObject *cls);
TAL_API int _TalObject_RealIsSubclass(TalObject *derived, TalObject *cls);
TAL_API int TalObject_AsFileDescriptor(TalObject *o);

/* ---- Iterators ------------------------------------------------------ */

TAL_API TalObject *TalObject_GetIter(TalObject *o);
TAL_API TalObject *TalObject_GetAIter(TalObject *o);
TAL_API int TalIter_Check(TalObject *o);
TAL_API int TalAIter_Check(TalObject *o);
/* With only a pointer to return, the end of the iteration and an error both appear as null, and
   the caller must consult the error state to tell them apart. TalIter_NextItem separates the two
   in its return value. */
TAL_API TalObject *TalIter_Next(TalObject *iter);
/* 1 with *item set, 0 at the end, -1 on error. */
TAL_API int TalIter_NextItem(TalObject *iter, TalObject **item);
/* The return value says what kind of outcome *result holds, so a yielded value and a final return
   value aren't confused. */
TAL_API TalSendResult TalIter_Send(TalObject *iter, TalObject *arg, TalObject **result);

/* ---- Buffers -------------------------------------------------------- */

TAL_API int TalObject_CheckBuffer(TalObject *o);
/* The caller supplies the view. After a success it must be released once with TalBuffer_Release;
   after a failure there is nothing to release. */
TAL_API int TalObject_GetBuffer(TalObject *o, Tal_buffer *view, int flags);
TAL_API void TalBuffer_Release(Tal_buffer *view);
/* No length is passed for indices, so the array needs one entry for each dimension of the view. */
TAL_API void *TalBuffer_GetPointer(const Tal_buffer *view, const Tal_ssize_t *indices);
TAL_API Tal_ssize_t TalBuffer_SizeFromFormat(const char *format);
TAL_API int TalBuffer_ToContiguous(void *buf, const Tal_buffer *view, Tal_ssize_t len, char order);
/* The const covers the view structure only: the memory it describes is what gets written, from
   buf. In both this call and TalBuffer_ToContiguous the destination comes first. */
TAL_API int TalBuffer_FromContiguous(const Tal_buffer *view, const void *buf, Tal_ssize_t len, char fort);
TAL_API int TalObject_CopyData(TalObject *dest, TalObject *src);
TAL_API int TalBuffer_IsContiguous(const Tal_buffer *view, char fort);
/* Writes strides from shape, both holding ndims entries. For shape {3, 4} and 8-byte items,
   row-major order gives {32, 8} and column-major order gives {8, 24}. */
TAL_API void TalBuffer_FillContiguousStrides(int ndims, Tal_ssize_t *shape, Tal_ssize_t *strides, int itemsize,
                                             char fort);
/* Takes a single length and no shape, so it suits exporters whose memory is one contiguous run of
   bytes. Check the result: flags carries the consumer's request, and a request for writable memory
   can't be met when readonly is set. */
TAL_API int TalBuffer_FillInfo(Tal_buffer *view, TalObject *o, void *buf, Tal_ssize_t len, int readonly,
                               int flags);

TAL_EXTERN_C_END

#endif
