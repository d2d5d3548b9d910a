/* The published layout record: sizes and offsets of the runtime's
   structures, for tools that read the memory of another process running
   the runtime. Structures not built yet report 0. */
#include "internal/state.h"
#include "vm/vm.h"

#include <cstddef>

#define TAL_OFF(type, field) ((uint64_t)offsetof(type, field))

extern "C" const _Tal_RuntimeLayout _Tal_RuntimeLayoutRecord = {
    {'x', 'd', 'e', 'b', 'u', 'g', 't', 'v'},
    TAL_LAYOUT_VERSION,
    sizeof(struct _tal_runtime),
    TAL_OFF(struct _tal_runtime, interpreters_head),
    {
        sizeof(TalInterpreterState),
        TAL_OFF(TalInterpreterState, id),
        TAL_OFF(TalInterpreterState, next),
        TAL_OFF(TalInterpreterState, threads_head),
        TAL_OFF(TalInterpreterState, threads_main),
        TAL_OFF(TalInterpreterState, _gil) + TAL_OFF(struct _tal_gil, locked),
        TAL_OFF(TalInterpreterState, _gil) + TAL_OFF(struct _tal_gil, holder),
        TAL_OFF(TalInterpreterState, code_object_generation),
        TAL_OFF(TalInterpreterState, sysdict),
        TAL_OFF(TalInterpreterState, builtins),
    },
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
    {sizeof(TalUnicodeObject), 32, TAL_OFF(TalUnicodeObject, length), sizeof(TalUnicodeObject)},
    {sizeof(TalTupleObject), TAL_OFF(TalTupleObject, ob_item)},
    {sizeof(TalListObject), TAL_OFF(TalListObject, ob_item)},
    {sizeof(TalDictObject), TAL_OFF(TalDictObject, ma_keys), TAL_OFF(TalDictObject, ma_values)},
    {sizeof(TalFloatObject), TAL_OFF(TalFloatObject, ob_fval)},
    {sizeof(TalGenObject), TAL_OFF(TalGenObject, gi_name), TAL_OFF(TalGenObject, gi_iframe),
     TAL_OFF(TalGenObject, gi_frame_state)},
    {TAL_OFF(struct tal_llist_node, next)},
};

/* Tools copy fixed-size images of these records; keep them in range. */
static_assert(sizeof(TalInterpreterState) >= 7880, "the interpreter image is 7880 bytes");
static_assert(sizeof(TalThreadState) <= 824, "the thread-state image holds at most 824 bytes");
static_assert(sizeof(TalTypeObject) == 416, "the type image is 416 bytes");
static_assert(sizeof(TalSetObject) == 200, "the set image is 200 bytes");
static_assert(sizeof(TalInterpreterFrame) == 88, "the frame image is 88 bytes");
static_assert(offsetof(TalCodeObject, co_linetable) < 216, "the code image is 216 bytes");
static_assert(sizeof(TalHeapTypeObject) == 936, "heap types are 936 bytes");
/* The event-loop fields are read from the same images. */
static_assert(offsetof(TalInterpreterState, world_stopper) + sizeof(TalThreadState *) <= 7880,
              "the event-loop fields of the interpreter lie in its image");
