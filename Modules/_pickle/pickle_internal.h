/* _pickle: declarations shared by the units of the serialization module.

   The module is split by area: module.cpp (definition, state, exec and the
   module functions), writer_buffer.cpp (output buffer, frames, memo table),
   writer_save.cpp (save dispatch and container writers), writer_reduce.cpp
   (global references and the reduce protocol), reader_input.cpp (input
   chunks, value stack, marks, memo array), reader_loop.cpp (the opcode loop
   and the plain data handlers), reader_construct.cpp (find_class and object
   construction) and types.cpp (the Pickler and Unpickler types and the memo
   proxies). All units link into one shared object built by
   Modules/cmake/_pickle.cmake; only TalInit__pickle is exported. */
#ifndef TALVO_PICKLE_INTERNAL_H
#define TALVO_PICKLE_INTERNAL_H

#include "Tal.h"

#include <cstdint>

/* ---- stream format ------------------------------------------------- */

constexpr int kPickleHighestProtocol = 5;
constexpr int kPickleDefaultProtocol = 5;
constexpr int kPickleBatchSize = 1000;
constexpr Tal_ssize_t kPickleFrameSizeTarget = 64 * 1024;
constexpr Tal_ssize_t kPickleFrameHeaderSize = 9;
constexpr Tal_ssize_t kPicklePrefetch = 128 * 1024;
constexpr Tal_ssize_t kPickleFastNestingLimit = 50;

enum PickleOpcode : unsigned char {
    OP_MARK = '(',
    OP_TUPLE_EMPTY = ')',
    OP_END = '.',
    OP_DISCARD = '0',
    OP_DISCARD_MARK = '1',
    OP_REPEAT_TOP = '2',
    OP_BINBYTES = 'B',
    OP_BINBYTES_LEN1 = 'C',
    OP_FLOAT_TEXT = 'F',
    OP_FLOAT_BE8 = 'G',
    OP_INT_TEXT = 'I',
    OP_INT_LE4 = 'J',
    OP_INT_U1 = 'K',
    OP_LONG = 'L',
    OP_INT_U2 = 'M',
    OP_PUSH_NONE = 'N',
    OP_PERSISTENT_TEXT = 'P',
    OP_PERSISTENT_OBJ = 'Q',
    OP_APPLY = 'R',
    OP_STRING = 'S',
    OP_BINSTRING = 'T',
    OP_BINSTRING_LEN1 = 'U',
    OP_UNICODE_TEXT = 'V',
    OP_BINUNICODE = 'X',
    OP_LIST_EMPTY = ']',
    OP_LIST_ADD = 'a',
    OP_SET_STATE = 'b',
    OP_GLOBAL_TEXT = 'c',
    OP_DICT = 'd',
    OP_LIST_ADD_MARKED = 'e',
    OP_GET_TEXT = 'g',
    OP_GET_U1 = 'h',
    OP_INSTANCE_TEXT = 'i',
    OP_LONG_BINGET = 'j',
    OP_LIST_MARKED = 'l',
    OP_INSTANCE_MARKED = 'o',
    OP_PUT = 'p',
    OP_PUT_U1 = 'q',
    OP_LONG_BINPUT = 'r',
    OP_DICT_SET = 's',
    OP_TUPLE_MARKED = 't',
    OP_SETITEMS = 'u',
    OP_DICT_EMPTY = '}',
    OP_PROTOCOL = 0x80,
    OP_NEWOBJ = 0x81,
    OP_EXT_U1 = 0x82,
    OP_EXT_U2 = 0x83,
    OP_EXT_I4 = 0x84,
    OP_TUPLE_OF1 = 0x85,
    OP_TUPLE_OF2 = 0x86,
    OP_TUPLE_OF3 = 0x87,
    OP_BOOL_TRUE = 0x88,
    OP_BOOL_FALSE = 0x89,
    OP_LONG_LEN1 = 0x8A,
    OP_LONG_LEN4 = 0x8B,
    OP_BINUNICODE_LEN1 = 0x8C,
    OP_BINUNICODE_LEN8 = 0x8D,
    OP_BINBYTES_LEN8 = 0x8E,
    OP_SET_EMPTY = 0x8F,
    OP_SET_ADD_MARKED = 0x90,
    OP_FROZENSET_MARKED = 0x91,
    OP_NEWOBJ_EX = 0x92,
    OP_STACK_GLOBAL = 0x93,
    OP_MEMO_APPEND = 0x94,
    OP_FRAME = 0x95,
    OP_BYTEARRAY8 = 0x96,
    OP_OUT_OF_BAND = 0x97,
    OP_MAKE_READONLY = 0x98,
};

/* ---- module state -------------------------------------------------- */

struct PickleState {
    TalObject *PickleError;
    TalObject *PicklingError;
    TalObject *UnpicklingError;
    TalObject *dispatch_table;
    TalObject *extension_registry;
    TalObject *extension_cache;
    TalObject *inverted_registry;
    TalObject *name_mapping;         /* old pair -> new pair */
    TalObject *import_mapping;       /* old module -> new module */
    TalObject *reverse_name_mapping; /* new pair -> old pair */
    TalObject *reverse_import_mapping;
    TalObject *codecs_encode;
    TalObject *getattr;
    TalObject *partial;
    TalObject *Pickler_Type;
    TalObject *Unpickler_Type;
    TalObject *Pdata_Type;
    TalObject *PicklerMemoProxy_Type;
    TalObject *UnpicklerMemoProxy_Type;
};

constexpr int kPickleStateRefs = sizeof(PickleState) / sizeof(TalObject *);

extern TalModuleDef pickle_module;

PickleState *pickle_state(TalObject *module);
/* The state of the module that defined `type` (or one of its bases). */
PickleState *pickle_state_of_type(TalTypeObject *type);

/* ---- pickler ------------------------------------------------------- */

struct MemoEntry {
    TalObject *key;
    Tal_ssize_t value;
};

struct MemoTable {
    size_t mask;
    size_t used;
    size_t capacity;
    MemoEntry *entries;
};

struct PicklerObject {
    TalObject_HEAD
    MemoTable *memo_table;
    TalObject *pid_hook;
    TalObject *pid_override;
    TalObject *dispatch_table;
    TalObject *reducer_hook;
    TalObject *write_method;
    TalObject *out_buf;
    Tal_ssize_t out_len;
    Tal_ssize_t out_cap;
    int protocol;
    int bin;
    int frames_on;
    Tal_ssize_t frame_pos;
    int fast;
    int fast_depth;
    int fix_imports;
    TalObject *fast_seen;
    TalObject *buffer_callback;
    int running; /* a dump() or __init__() is under way */
};

/* writer_buffer.cpp */
Tal_ssize_t pk_write_output(PicklerObject *p, const char *data, Tal_ssize_t n);
int pk_commit_frame(PicklerObject *p);
int pk_opcode_boundary(PicklerObject *p);
int pk_flush_to_file(PicklerObject *p);
int pk_reset_output(PicklerObject *p);
int pk_write_large(PicklerObject *p, const char *header, Tal_ssize_t header_len, const char *data,
                   Tal_ssize_t data_len, TalObject *payload);
TalObject *pk_take_output(PicklerObject *p);
int pk_write_op(PicklerObject *p, unsigned char op);

MemoTable *memo_table_new(void);
MemoEntry *memo_table_lookup(MemoTable *t, TalObject *key);
Tal_ssize_t *memo_table_get(MemoTable *t, TalObject *key);
int memo_table_set(MemoTable *t, TalObject *key, Tal_ssize_t value);
MemoTable *memo_table_copy(MemoTable *t);
void memo_table_clear(MemoTable *t);
void memo_table_free(MemoTable *t);
int pk_memoize_object(PickleState *st, PicklerObject *p, TalObject *obj);
int pk_emit_memo_fetch(PickleState *st, PicklerObject *p, TalObject *obj);

/* writer_save.cpp */
int pk_dump_object(PickleState *st, PicklerObject *p, TalObject *obj);
int pk_save_object(PickleState *st, PicklerObject *p, TalObject *obj, int pers_save);
int pk_write_list_items(PickleState *st, PicklerObject *p, TalObject *iter, TalObject *owner);
int pk_write_dict_items(PickleState *st, PicklerObject *p, TalObject *iter, TalObject *owner);
int pk_save_bytes_data(PickleState *st, PicklerObject *p, TalObject *obj, const char *data, Tal_ssize_t size);
/* Applies the protocol argument: None gives the default, negative the
   highest. Sets protocol, bin and fix_imports. */
int pk_set_protocol(PicklerObject *p, TalObject *protocol, int fix_imports);
PicklerObject *pk_pickler_new(PickleState *st);

/* writer_reduce.cpp */
int pk_reduce_object(PickleState *st, PicklerObject *p, TalObject *obj);
int pk_write_global_reference(PickleState *st, PicklerObject *p, TalObject *obj, TalObject *name);
int pk_save_reduce(PickleState *st, PicklerObject *p, TalObject *value, TalObject *obj);

/* ---- unpickler ----------------------------------------------------- */

struct PdataObject {
    TalObject_VAR_HEAD /* ob_size: number of items */
    TalObject **items;
    int has_mark;
    Tal_ssize_t floor;
    Tal_ssize_t capacity;
};

struct UnpicklerObject {
    TalObject_HEAD
    PdataObject *stack;
    TalObject **memo_array;
    size_t memo_size;
    size_t memo_count;
    TalObject *pload_hook;
    TalObject *pload_override;
    Tal_buffer input_view;
    const char *input_data;
    char *line_buf;
    Tal_ssize_t input_len;
    Tal_ssize_t read_pos;
    Tal_ssize_t prefetch_pos;
    TalObject *read_method;
    TalObject *readinto_method;
    TalObject *readline_method;
    TalObject *peek_method;
    TalObject *buffers_iter;
    char *encoding;
    char *errors;
    Tal_ssize_t *marks;
    Tal_ssize_t mark_count;
    Tal_ssize_t marks_size;
    int protocol;
    int fix_imports;
    int running; /* a load() or __init__() is under way */
};

/* reader_input.cpp */
TalObject *pdata_new(PickleState *st);
int pdata_push(PickleState *st, PdataObject *s, TalObject *obj); /* steals obj */
TalObject *pdata_pop(PickleState *st, PdataObject *s);
TalObject *pdata_pop_tuple(PickleState *st, PdataObject *s, Tal_ssize_t start);
TalObject *pdata_pop_list(PickleState *st, PdataObject *s, Tal_ssize_t start);
void pdata_clear(PdataObject *s, Tal_ssize_t to);
int pdata_underflow(PickleState *st, PdataObject *s);
extern TalType_Spec pdata_spec;

int up_push_mark(UnpicklerObject *u);
Tal_ssize_t up_pop_mark(PickleState *st, UnpicklerObject *u);
int up_memo_store(UnpicklerObject *u, size_t index, TalObject *obj);
TalObject *up_memo_fetch(UnpicklerObject *u, size_t index);
void up_memo_release_all(UnpicklerObject *u);
TalObject **up_memo_new_array(size_t size);

Tal_ssize_t up_set_input(UnpicklerObject *u, TalObject *data);
int up_skip_consumed(UnpicklerObject *u);
/* A pointer to n bytes of input, or NULL with an exception set. */
const char *up_read_exact(PickleState *st, UnpicklerObject *u, Tal_ssize_t n);
/* A NUL-terminated copy of the next line (newline included) and its
   length, or -1. */
Tal_ssize_t up_read_line(PickleState *st, UnpicklerObject *u, char **line);
Tal_ssize_t up_read_into(PickleState *st, UnpicklerObject *u, char *dest, Tal_ssize_t n);
int up_set_input_stream(UnpicklerObject *u, TalObject *file);
UnpicklerObject *up_unpickler_new(PickleState *st);
int up_set_text_option(char **field, const char *value);
/* For in-memory input: "pickle data was truncated" when fewer than n
   bytes remain, so that no object is allocated for a declared length the
   data cannot fill. */
int up_check_available(PickleState *st, UnpicklerObject *u, uint64_t n);

/* reader_loop.cpp */
TalObject *up_load_loop(PickleState *st, UnpicklerObject *u);

/* reader_construct.cpp: the handlers that reach outside the stream. */
TalObject *up_find_class(PickleState *st, UnpicklerObject *u, TalObject *module_name, TalObject *global_name);
int up_load_global_text(PickleState *st, UnpicklerObject *u);
int up_load_stack_global(PickleState *st, UnpicklerObject *u);
int up_load_instance_text(PickleState *st, UnpicklerObject *u);
int up_load_instance_marked(PickleState *st, UnpicklerObject *u);
int up_load_apply(PickleState *st, UnpicklerObject *u);
int up_load_newobj(PickleState *st, UnpicklerObject *u, int with_kwargs);
int up_load_set_state(PickleState *st, UnpicklerObject *u);
int up_load_extension(PickleState *st, UnpicklerObject *u, int nbytes);
int up_load_persistent_text(PickleState *st, UnpicklerObject *u);
int up_load_persistent_obj(PickleState *st, UnpicklerObject *u);

/* types.cpp */
extern TalType_Spec pickler_spec;
extern TalType_Spec unpickler_spec;
extern TalType_Spec pickler_memoproxy_spec;
extern TalType_Spec unpickler_memoproxy_spec;
int pk_pickler_clear(TalObject *self);
/* True when meth is the built-in persistent_id method bound to self. */
bool pk_is_default_persistent_id(TalObject *meth, TalObject *self);
int up_unpickler_clear(TalObject *self);

/* ---- small helpers ------------------------------------------------- */

/* Holds the running flag of a Pickler or Unpickler for one dump(), load()
   or __init__(). Hooks run inside them, and other threads may share the
   object: a second entry is refused with RuntimeError rather than let it
   replace buffers and stacks the first is using. */
class PickleRunning {
public:
    explicit PickleRunning(int &flag) : flag_(flag) {}
    PickleRunning(const PickleRunning &) = delete;
    PickleRunning &operator=(const PickleRunning &) = delete;
    ~PickleRunning() {
        if (held_) flag_ = 0;
    }
    /* False with RuntimeError set when the object is already running. */
    bool enter(TalObject *self, const char *method) {
        if (flag_) {
            TalErr_Format(TalExc_RuntimeError, "%.200s.%s() called while the object is already in use",
                          Tal_TYPE(self)->tp_name, method);
            return false;
        }
        flag_ = 1;
        held_ = true;
        return true;
    }

private:
    int &flag_;
    bool held_ = false;
};

/* Adds "when serializing ..." notes; keeps the pending exception. */
#define PK_NOTE(...) (void)_TalErr_FormatNote(__VA_ARGS__)

#endif
