/* The published layout record: sizes and offsets of the runtime's
   structures, for tools that read the memory of another process running
   the runtime. Structures not built yet report 0. The record sits in its
   own section (see tallayout.h). */
#include "internal/state.h"
#include "vm/vm.h"

#include <cstddef>

// Builds one constant record from sizeof and offsetof values plus the address of _TalRuntime, so
// the numbers come from the same structure definitions the runtime is compiled with. A reader
// starts at the record, follows the runtime address to the interpreters, and goes on through
// threads, frames and code objects by adding the offsets listed for each. No function runs here:
// the record is filled by its initialiser. The static assertions after it tie the structures to
// the fixed image sizes that tools copy, so a field that moves outside its image stops the build.
#define TAL_OFF(type, field) ((uint64_t)offsetof(type, field))

/* The kind of a string: bits 2-4 of its state word (after the two
   interned bits); the peer-inspection tests check it on live strings. */
#define TAL_UNICODE_KIND_SHIFT 2
// The mask applies after the shift. A state word of 0x13 gives (0x13 >> 2) & 7 = 4; bits 0 and 1
// drop out with the shift, and bits 5 and up with the mask.
#define TAL_UNICODE_KIND_MASK 7

// The initialisers are positional, so their order must follow the members of _Tal_RuntimeLayout
// exactly; two swapped offsets would still compile and mislead readers. The extern "C" linkage
// keeps the symbol name unmangled, and the used attribute keeps the record in the binary although
// nothing here refers to it.
extern "C" __attribute__((section(TAL_LAYOUT_SECTION), used)) const _Tal_RuntimeLayout _Tal_RuntimeLayoutRecord = {
    {'x', 'd', 'e', 'b', 'u', 'g', 't', 'v'},
    TAL_LAYOUT_VERSION,
    sizeof(_Tal_RuntimeLayout),
    &_TalRuntime,
    sizeof(struct _tal_runtime),
    TAL_OFF(struct _tal_runtime, interpreters_head),
    TAL_OFF(struct _tal_runtime, interpreter_main),
    {
        // The runtime lock is embedded in the interpreter as _gil, so the offsets of its flag and
        // holder are sums: with _gil at 100 and locked at 8 inside it, the entry would be 108. A
        // reader can then take both from the interpreter image without following the gil field.
        sizeof(TalInterpreterState),
        TAL_OFF(TalInterpreterState, id),
        TAL_OFF(TalInterpreterState, next),
        TAL_OFF(TalInterpreterState, threads_head),
        TAL_OFF(TalInterpreterState, threads_main),
        TAL_OFF(TalInterpreterState, gil),
        TAL_OFF(TalInterpreterState, _gil) + TAL_OFF(struct _tal_gil, locked),
        TAL_OFF(TalInterpreterState, _gil) + TAL_OFF(struct _tal_gil, holder),
        TAL_OFF(TalInterpreterState, code_object_generation),
        TAL_OFF(TalInterpreterState, sysdict),
        TAL_OFF(TalInterpreterState, builtins),
    },
    {sizeof(struct _tal_gil), TAL_OFF(struct _tal_gil, locked), TAL_OFF(struct _tal_gil, holder)},
    {
        sizeof(TalThreadState),
        TAL_OFF(TalThreadState, prev),
        TAL_OFF(TalThreadState, next),
        TAL_OFF(TalThreadState, interp),
        TAL_OFF(TalThreadState, current_frame),
        TAL_OFF(TalThreadState, thread_id),
        TAL_OFF(TalThreadState, native_thread_id),
        TAL_OFF(TalThreadState, datastack_chunk),
        TAL_OFF(TalThreadState, status),
    },
    {
        sizeof(TalInterpreterFrame),
        TAL_OFF(TalInterpreterFrame, previous),
        TAL_OFF(TalInterpreterFrame, f_executable),
        TAL_OFF(TalInterpreterFrame, instr_ptr),
        TAL_OFF(TalInterpreterFrame, localsplus),
        TAL_OFF(TalInterpreterFrame, owner),
        TAL_OFF(TalInterpreterFrame, stackpointer),
    },
    {
        sizeof(TalCodeObject),
        TAL_OFF(TalCodeObject, co_filename),
        TAL_OFF(TalCodeObject, co_name),
        TAL_OFF(TalCodeObject, co_qualname),
        TAL_OFF(TalCodeObject, co_linetable),
        TAL_OFF(TalCodeObject, co_firstlineno),
        TAL_OFF(TalCodeObject, co_argcount),
        TAL_OFF(TalCodeObject, co_localsplusnames),
        TAL_OFF(TalCodeObject, co_localspluskinds),
        TAL_OFF(TalCodeObject, co_code_adaptive),
    },
    {sizeof(TalObject), TAL_OFF(TalObject, ob_type)},
    {sizeof(TalTypeObject), TAL_OFF(TalTypeObject, tp_name), TAL_OFF(TalTypeObject, tp_repr),
     TAL_OFF(TalTypeObject, tp_flags)},
    {sizeof(TalSetObject), TAL_OFF(TalSetObject, used), TAL_OFF(TalSetObject, table), TAL_OFF(TalSetObject, mask)},
    {sizeof(TalLongObject), TAL_OFF(TalLongObject, lv_tag), TAL_OFF(TalLongObject, ob_digit)},
    {sizeof(TalBytesObject), TAL_OFF(TalVarObject, ob_size), TAL_OFF(TalBytesObject, ob_sval)},
    {sizeof(TalUnicodeObject), TAL_OFF(TalUnicodeObject, state), TAL_OFF(TalUnicodeObject, length),
     sizeof(TalUnicodeObject), TAL_UNICODE_KIND_SHIFT, TAL_UNICODE_KIND_MASK},
    {sizeof(TalTupleObject), TAL_OFF(TalTupleObject, ob_item)},
    {sizeof(TalListObject), TAL_OFF(TalListObject, ob_item)},
    {sizeof(TalDictObject), TAL_OFF(TalDictObject, ma_keys), TAL_OFF(TalDictObject, ma_values)},
    {sizeof(TalFloatObject), TAL_OFF(TalFloatObject, ob_fval)},
    {sizeof(TalGenObject), TAL_OFF(TalGenObject, gi_name), TAL_OFF(TalGenObject, gi_iframe),
     TAL_OFF(TalGenObject, gi_frame_state)},
    {TAL_OFF(struct tal_llist_node, next)},
};

/* Tools copy fixed-size images of these records: every field they take
   lies inside its image. */
#define TAL_IN_IMAGE(type, field, image) (offsetof(type, field) + sizeof(((type *)nullptr)->field) <= (image))
// The macro checks the end of a field, not just its start: in an image of 7880 bytes an 8-byte
// field at 7872 fits, and one at 7873 does not. eventloop_tasks_head is held to the same limit
// although the record above has no entry for it.
static_assert(TAL_IN_IMAGE(TalInterpreterState, threads_head, TAL_LAYOUT_IMAGE_INTERP) &&
                  TAL_IN_IMAGE(TalInterpreterState, threads_main, TAL_LAYOUT_IMAGE_INTERP) &&
                  TAL_IN_IMAGE(TalInterpreterState, gil, TAL_LAYOUT_IMAGE_INTERP) &&
                  TAL_IN_IMAGE(TalInterpreterState, code_object_generation, TAL_LAYOUT_IMAGE_INTERP) &&
                  TAL_IN_IMAGE(TalInterpreterState, eventloop_tasks_head, TAL_LAYOUT_IMAGE_INTERP),
              "the interpreter image is 7880 bytes");
// The whole structure must fit, so its fields need no checks of their own, and it may shrink
// freely.
static_assert(sizeof(TalThreadState) <= TAL_LAYOUT_IMAGE_TSTATE, "the thread-state image holds at most 824 bytes");
// Equality is required here, so growing or shrinking the frame breaks the build. The literal 88
// repeats TAL_LAYOUT_IMAGE_FRAME and has to change with it.
static_assert(sizeof(TalInterpreterFrame) == TAL_LAYOUT_IMAGE_FRAME &&
                  TAL_IN_IMAGE(TalInterpreterFrame, owner, 88) &&
                  TAL_IN_IMAGE(TalInterpreterFrame, stackpointer, 88),
              "the frame image is 88 bytes");
// Only these four fields have to lie in the copied head; the code object itself may be longer than
// the image.
static_assert(TAL_IN_IMAGE(TalCodeObject, co_filename, TAL_LAYOUT_IMAGE_CODE) &&
                  TAL_IN_IMAGE(TalCodeObject, co_name, TAL_LAYOUT_IMAGE_CODE) &&
                  TAL_IN_IMAGE(TalCodeObject, co_linetable, TAL_LAYOUT_IMAGE_CODE) &&
                  TAL_IN_IMAGE(TalCodeObject, co_firstlineno, TAL_LAYOUT_IMAGE_CODE),
              "the code image is 216 bytes");
// ob_type is checked as well because a generator starts with the common object header, so its type
// is read from the same copy.
static_assert(TAL_IN_IMAGE(TalGenObject, gi_frame_state, TAL_LAYOUT_IMAGE_GEN) &&
                  TAL_IN_IMAGE(TalObject, ob_type, TAL_LAYOUT_IMAGE_GEN),
              "the generator image is 160 bytes");
// The size must match exactly, so a slot added to the type object needs a new image constant and a
// new literal here.
static_assert(sizeof(TalTypeObject) == TAL_LAYOUT_IMAGE_TYPE && TAL_IN_IMAGE(TalTypeObject, tp_flags, 416),
              "the type image is 416 bytes");
// As with frames, the set must fill its image exactly, and each field listed in the record is
// checked against it.
static_assert(sizeof(TalSetObject) == TAL_LAYOUT_IMAGE_SET && TAL_IN_IMAGE(TalSetObject, table, 200) &&
                  TAL_IN_IMAGE(TalSetObject, mask, 200) && TAL_IN_IMAGE(TalSetObject, used, 200),
              "the set image is 200 bytes");
// state is counted as 4 bytes by hand instead of through TAL_IN_IMAGE; this is the word that the
// kind shift and mask apply to.
static_assert(sizeof(TalUnicodeObject) <= TAL_LAYOUT_IMAGE_UNICODE &&
                  TAL_IN_IMAGE(TalUnicodeObject, length, TAL_LAYOUT_IMAGE_UNICODE) &&
                  offsetof(TalUnicodeObject, state) + 4 <= TAL_LAYOUT_IMAGE_UNICODE,
              "the string head image is 64 bytes");
// ob_sval only has to begin within or right at the end of the head, since the byte contents have
// variable length and may run past it.
static_assert(TAL_IN_IMAGE(TalVarObject, ob_size, TAL_LAYOUT_IMAGE_BYTES) &&
                  offsetof(TalBytesObject, ob_sval) <= TAL_LAYOUT_IMAGE_BYTES,
              "the bytes head image is 40 bytes");
static_assert(sizeof(TalLongObject) <= TAL_LAYOUT_IMAGE_LONG, "the integer image is 32 bytes");
// Both fields must end by byte 16, so a single small read of the lock yields the flag together
// with its holder.
static_assert(TAL_IN_IMAGE(struct _tal_gil, locked, 16) && TAL_IN_IMAGE(struct _tal_gil, holder, 16),
              "the runtime lock's held flag and holder are its first 16 bytes");
// With next at offset 0, the address of a node is also the address of its link, so walking a list
// needs no adjustment.
static_assert(offsetof(struct tal_llist_node, next) == 0, "readers follow a list node's next link first");
// The literal must be changed together with any change to TalHeapTypeObject.
static_assert(sizeof(TalHeapTypeObject) == 936, "heap types are 936 bytes");
