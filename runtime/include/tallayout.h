/* The runtime layout record: sizes and field offsets of the runtime's
   structures, published in every process as `_Tal_RuntimeLayoutRecord`.
   It lives in the library's own ELF section TAL_LAYOUT_SECTION, so a tool
   reading another process finds it from the library's mapping and section
   headers without any symbol, and from it the runtime state. Values are in
   bytes, unsigned 64-bit; offsets are from the start of the structure of
   their group. */
#ifndef TAL_LAYOUT_H
#define TAL_LAYOUT_H

#include <stdint.h>

#include "talport.h"

#define TAL_LAYOUT_SECTION ".talvo_runtime"
#define TAL_LAYOUT_COOKIE "xdebugtv"
#define TAL_LAYOUT_VERSION 2

/* What a reader in another process copies of each structure; the build
   checks that every field it takes lies inside. */
#define TAL_LAYOUT_IMAGE_INTERP 7880
#define TAL_LAYOUT_IMAGE_TSTATE 824
#define TAL_LAYOUT_IMAGE_FRAME 88
#define TAL_LAYOUT_IMAGE_CODE 216
#define TAL_LAYOUT_IMAGE_GEN 160
#define TAL_LAYOUT_IMAGE_TYPE 416
#define TAL_LAYOUT_IMAGE_SET 200
#define TAL_LAYOUT_IMAGE_UNICODE 64
#define TAL_LAYOUT_IMAGE_BYTES 40
#define TAL_LAYOUT_IMAGE_LONG 32

typedef struct _Tal_RuntimeLayout {
    char cookie[8];
    uint64_t version;
    uint64_t record_size;      /* sizeof(_Tal_RuntimeLayout) */
    const void *runtime_state; /* address of the runtime state in this process */
    uint64_t runtime_state_size;
    uint64_t interpreters_head; /* offset in the runtime state */
    uint64_t interpreter_main;  /* offset in the runtime state */

    struct {
        uint64_t size;
        uint64_t id;
        uint64_t next;
        uint64_t threads_head;
        uint64_t threads_main;
        uint64_t runtime_lock;           /* pointer to the runtime lock in use */
        uint64_t gil_locked;             /* 32-bit held flag of the lock record in the state */
        uint64_t gil_holder;             /* thread-state address */
        uint64_t code_object_generation; /* 64-bit counter */
        uint64_t sysdict;
        uint64_t builtins;
    } interpreter_state;

    /* The runtime lock record that interpreter_state.runtime_lock points at. */
    struct {
        uint64_t size;
        uint64_t locked; /* 32-bit held flag */
        uint64_t holder; /* thread-state address */
    } runtime_lock;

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

    /* length counts code points; the characters, `length` units of
       kind bytes each (1, 2 or 4), start at `size`. The kind is
       (state word >> kind_shift) & kind_mask. */
    struct {
        uint64_t size;  /* the compact head: characters start here */
        uint64_t state; /* 32-bit state word */
        uint64_t length;
        uint64_t asciiobject_size;
        uint64_t kind_shift;
        uint64_t kind_mask;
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
