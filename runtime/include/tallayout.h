/* The runtime layout record: sizes and field offsets of the runtime's
   structures, published in every process as `_Tal_RuntimeLayout`. Values
   are in bytes, unsigned 64-bit. */
#ifndef TAL_LAYOUT_H
#define TAL_LAYOUT_H

#include <stdint.h>

#include "talport.h"

#define TAL_LAYOUT_COOKIE "xdebugtv"
#define TAL_LAYOUT_VERSION 1

typedef struct _Tal_RuntimeLayout {
    char cookie[8];
    uint64_t version;
    uint64_t runtime_state_size;
    uint64_t interpreters_head; /* offset in the runtime state */

    struct {
        uint64_t size;
        uint64_t id;
        uint64_t next;
        uint64_t threads_head;
        uint64_t threads_main;
        uint64_t gil_locked;             /* 32-bit held flag of the lock record in the state */
        uint64_t gil_holder;             /* thread-state address */
        uint64_t code_object_generation; /* 64-bit counter */
        uint64_t sysdict;
        uint64_t builtins;
    } interpreter_state;

    struct {
        uint64_t size;
        uint64_t prev;
        uint64_t next;
        uint64_t interp;
        uint64_t current_frame;
        uint64_t thread_id;
        uint64_t native_thread_id;
        uint64_t datastack_chunk;
        uint64_t status;
    } thread_state;

    struct {
        uint64_t size;
        uint64_t previous;
        uint64_t executable; /* tagged code reference */
        uint64_t instr_ptr;
        uint64_t localsplus;
        uint64_t owner;        /* one byte */
        uint64_t stackpointer; /* tagged */
    } interpreter_frame;

    struct {
        uint64_t size;
        uint64_t filename;
        uint64_t name;
        uint64_t qualname;
        uint64_t linetable;
        uint64_t firstlineno; /* 32-bit */
        uint64_t argcount;
        uint64_t localsplusnames;
        uint64_t localspluskinds;
        uint64_t co_code_adaptive; /* first instruction */
    } code_object;

    struct {
        uint64_t size;
        uint64_t ob_type;
    } object;

    struct {
        uint64_t size;
        uint64_t tp_name;
        uint64_t tp_repr;
        uint64_t tp_flags; /* 64-bit */
    } type_object;

    struct {
        uint64_t size;
        uint64_t used;
        uint64_t table;
        uint64_t mask;
    } set_object;

    struct {
        uint64_t size;
        uint64_t lv_tag;
        uint64_t ob_digit;
    } long_object;

    struct {
        uint64_t size;
        uint64_t ob_size;
        uint64_t ob_sval;
    } bytes_object;

    struct {
        uint64_t size; /* the compact head: characters start here */
        uint64_t state;
        uint64_t length;
        uint64_t asciiobject_size;
    } unicode_object;

    struct {
        uint64_t size;
        uint64_t ob_item;
    } tuple_object;

    struct {
        uint64_t size;
        uint64_t ob_item;
    } list_object;

    struct {
        uint64_t size;
        uint64_t ma_keys;
        uint64_t ma_values;
    } dict_object;

    struct {
        uint64_t size;
        uint64_t ob_fval;
    } float_object;

    struct {
        uint64_t size;
        uint64_t gi_name;
        uint64_t gi_iframe;      /* embedded interpreter frame */
        uint64_t gi_frame_state; /* signed byte */
    } gen_object;

    struct {
        uint64_t next; /* link of the runtime's intrusive lists */
    } llist_node;
} _Tal_RuntimeLayout;

#ifdef __cplusplus
extern "C" {
#endif
TAL_API extern const _Tal_RuntimeLayout _Tal_RuntimeLayoutRecord;
#ifdef __cplusplus
}
#endif

#endif
