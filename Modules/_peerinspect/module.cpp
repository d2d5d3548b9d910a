/* _peerinspect: reads the thread stacks and the event-loop task graph of
   another process running the runtime, from that process's memory alone.

   Opening a target finds libtalvo3.14 in /proc/<pid>/maps, the runtime's
   layout record in the library's own section (tallayout.h), and from it
   the runtime state and the main interpreter; _eventloop's record is found
   the same way in that module's mapping. Every remote read goes through a
   per-object cache of whole pages, emptied before each method returns.
   Values read from the target are bounded before use: the target keeps
   running, so its data may be torn or cyclic. Built by
   Modules/cmake/_peerinspect.cmake. */
#include "peerinspect.h"

#include "talhashtable.h"

#include "../_eventloop/eventloop_layout.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace peerinspect {
namespace {

// Copies pieces of another process's memory into local buffers and decodes them with offsets the
// target itself publishes, building lists of struct sequences. Initialising an object fixes the
// offsets and start addresses on which the methods rely. Stack traces go from thread state to
// frame to code record; the task methods start at task lists or the running task and follow
// coroutines and awaiter links. Both routes meet in decode_frame and share the code cache, which
// outlives a call, and the page cache, which does not. Exceptions are raised where a step fails,
// and fail adds context on the way up.
constexpr size_t kPageCacheEntries = 1024;
// The image sizes below are those of the local copies; offsets from the target's record index into
// them, and check_layouts refuses a record whose fields would fall outside. A reader that takes a
// new field needs a matching bound there.
constexpr size_t kStringHead = TAL_LAYOUT_IMAGE_UNICODE;
constexpr size_t kBytesHead = TAL_LAYOUT_IMAGE_BYTES;
constexpr size_t kFrameImage = TAL_LAYOUT_IMAGE_FRAME;
constexpr size_t kCodeImage = TAL_LAYOUT_IMAGE_CODE;
constexpr size_t kGenImage = TAL_LAYOUT_IMAGE_GEN;
constexpr size_t kTypeImage = TAL_LAYOUT_IMAGE_TYPE;
constexpr size_t kSetImage = TAL_LAYOUT_IMAGE_SET;
constexpr size_t kInterpImage = TAL_LAYOUT_IMAGE_INTERP;
constexpr size_t kTstateBuffer = TAL_LAYOUT_IMAGE_TSTATE;
constexpr size_t kLongBuffer = TAL_LAYOUT_IMAGE_LONG;
constexpr size_t kTaskBuffer = TAL_EVENTLOOP_READER_TASK_MAX;
constexpr size_t kLockImage = 64;
constexpr size_t kObjectHead = 16;
constexpr size_t kNodeImage = 16;
constexpr size_t kChunkFirstRead = 16384;
// Three 8-byte words open a chunk, with the link to the next chunk to visit at 0 and the size at
// 8; no frame is looked for before this offset.
constexpr uint64_t kChunkHeader = 24;
// This is 16 MiB; a larger size field is taken as a torn value and refused before the buffer grows
// to it.
constexpr uint64_t kChunkMaxSize = 16u << 20;
// The counts and depths that follow end walks over links read from a running target, where a torn
// or reused pointer can close a loop. Raising the coroutine or waiter depth also costs native
// stack, since those two walks recurse.
constexpr size_t kMaxFrames = 1024;
constexpr size_t kMaxChunks = 1024;
constexpr size_t kMaxThreads = 65536;
constexpr size_t kMaxTasks = 65536;
constexpr size_t kMaxCoroDepth = 1024;
constexpr size_t kMaxWaiterDepth = 1024;
// A set's mask is its slot count less one, so at most 1048576 slots of 16 bytes are walked.
constexpr uint64_t kMaxSetMask = (1u << 20) - 1;
constexpr size_t kMaxBytes = 4096;
constexpr size_t kCodeNameMax = 1024;
constexpr size_t kTaskNameMax = 255;
// Two 30-bit digits hold only 60 bits, so a full 64-bit integer needs a third; read_long_name
// refuses more.
constexpr int kMaxLongDigits = 3;
constexpr uint64_t kIntTypeFlag = 1ul << 24;
constexpr uint64_t kStrTypeFlag = 1ul << 28;

// buffer is allocated on first use and then kept for the life of the object; valid alone says
// whether it holds page_address. A cleared entry therefore keeps its memory for the next call.
struct PageEntry {
    uint64_t page_address;
    char *buffer;
    int valid;
};

// Owns the page buffers and mem_fd, both released in unwinder_dealloc. A pid of 0 stands for an
// object that was not initialised: __init__, with_cleared_cache and unwinder_dealloc test it.
struct ProcessHandle {
    int pid;
    PageEntry page_cache[kPageCacheEntries];
    size_t page_size;
    int mem_fd; /* /proc/<pid>/mem once process_vm_readv was refused; -1 before */
};

// Holds one reference to each type for the module's life. module_traverse and module_clear must
// name every member, so a new type has to be added in both, and in module_exec.
struct ModState {
    TalTypeObject *unwinder_type;
    TalTypeObject *task_info;
    TalTypeObject *frame_info;
    TalTypeObject *coro_info;
    TalTypeObject *thread_info;
    TalTypeObject *awaited_info;
};

// The layouts and addresses are read by open_target and then reused by each method, so an object
// is tied to one run of one interpreter. A thread_address of 0 makes unwind_stack follow the
// thread list; otherwise it names the one thread to report.
struct RemoteUnwinderObject {
    TalObject_HEAD
    ProcessHandle handle;
    _Tal_RuntimeLayout runtime_layout;
    int eventloop_layout_found;
    uint64_t eventloop_layout[TAL_EVENTLOOP_LAYOUT_COUNT];
    uint64_t interp_address;
    uint64_t thread_address;
    uint64_t code_generation;
    _Tal_hashtable_t *code_cache;
    int debug;
    int only_active_thread;
    ModState *state_cache;
};

/* One decoded remote code object, owned by the code cache. */
struct CodeRecord {
    TalObject *funcname;
    TalObject *filename;
    int32_t first_line;
    TalObject *line_table;
    // Remote address of the first instruction; subtracting it from a frame's instruction pointer
    // gives the byte offset for the line table.
    uint64_t first_instr_address;
};

SystemRead system_read_override = nullptr;
bool vm_readv_refused = false; /* tests: behave as if the call did not exist */
size_t system_read_calls = 0;

extern TalModuleDef peerinspect_module;

ModState *module_state(TalObject *module) { return static_cast<ModState *>(TalModule_GetState(module)); }

ModState *state_of(RemoteUnwinderObject *self) {
    if (self->state_cache == nullptr) {
        TalObject *module = TalType_GetModule(Tal_TYPE(self));
        if (module == nullptr) {
            return nullptr;
        }
        self->state_cache = module_state(module);
    }
    return self->state_cache;
}

// Copies the bytes out, since an offset from the record need not be aligned for T. The caller
// guarantees that offset plus the size of T lies in the image; for record offsets check_layouts
// has established it.
template <typename T> T field(const char *image, uint64_t offset) {
    T value;
    std::memcpy(&value, image + offset, sizeof value);
    return value;
}

// Object pointers in the target may carry flags in their two low bits, which must go before the
// value serves as an address: 0x7f01 becomes 0x7f00. Values 0 to 3 hold no address and give 0, the
// null that callers test for.
uint64_t untag(uint64_t bits) {
    uint64_t value = bits & ~uint64_t{3};
    return bits < 4 ? 0 : value;
}

/* ---- error context ----------------------------------------------------- */

/* In debug mode, wraps the pending failure (or raises anew) with the
   operation that failed; a refused access always surfaces as itself. */
void add_error_context(RemoteUnwinderObject *self, TalObject *cls, const char *message) {
    // Without debug the pending exception stays as it was raised and nothing is created. So a
    // caller that reports a fault with no exception pending must set one itself before it calls
    // fail, as read_long_name does with TalErr_SetString.
    if (!self->debug) {
        return;
    }
    if (TalErr_Occurred() != nullptr) {
        if (TalErr_ExceptionMatches(TalExc_PermissionError)) {
            return;
        }
        _TalErr_FormatFromCause(cls, "%s", message);
    } else {
        _TalErr_Format(_TalThreadState_GetCurrent(), cls, "%s", message);
    }
}

// Returns -1 so that a reader can add context and leave in one statement. Calling it at several
// levels chains the messages in debug mode, the outermost last.
int fail(RemoteUnwinderObject *self, const char *message) {
    add_error_context(self, TalExc_RuntimeError, message);
    return -1;
}

int fail_memory(RemoteUnwinderObject *self, const char *message) {
    // Guarantees an exception even without debug, unlike fail, and keeps one that an earlier call
    // has already set.
    if (TalErr_Occurred() == nullptr) {
        TalErr_NoMemory();
    }
    add_error_context(self, TalExc_MemoryError, message);
    return -1;
}

template <typename T> T *null_with(RemoteUnwinderObject *self, const char *message) {
    fail(self, message);
    return nullptr;
}

/* ---- reading the target ------------------------------------------------ */

int os_error(int err, int pid, uint64_t address) {
    // TalErr_SetFromErrno builds the exception from errno, which may have changed since the
    // failing call, so the saved code is put back.
    errno = err;
    // EIO covers a partial process_vm_readv, an end of file on the memory file and an error of
    // that number from the kernel, so these are all reported as a short read.
    if (err == EIO) {
        TalErr_Format(TalExc_OSError, "short read from PID %d at address 0x%lx", pid, (unsigned long)address);
        return -1;
    }
    TalErr_SetFromErrno(TalExc_OSError);
    return -1;
}

/* pread on /proc/<pid>/mem: 0, or an errno value. */
int read_proc_mem(int fd, uint64_t address, size_t len, void *dst) {
    size_t done = 0;
    // pread may deliver less than asked, so the loop continues from done until len bytes are in;
    // an interrupted call is repeated. No progress at all becomes EIO, which also ends the loop.
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char *>(dst) + done, len - done, (off_t)(address + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        done += (size_t)n;
    }
    return 0;
}

/* The system read: process_vm_readv with one vector a side; where the
   call itself is refused (no such call, or a filter refusing it while the
   memory file still opens) /proc/<pid>/mem is read instead. */
int system_read(ProcessHandle *h, uint64_t address, size_t len, void *dst) {
    system_read_calls++;
    if (system_read_override != nullptr) {
        return system_read_override(h->pid, address, len, dst);
    }
    // Once the memory file is open it serves the later reads, so a refused process_vm_readv is not
    // tried again for this object.
    if (h->mem_fd >= 0) {
        return read_proc_mem(h->mem_fd, address, len, dst);
    }
    struct iovec local = {dst, len};
    struct iovec remote = {reinterpret_cast<void *>(address), len};
    ssize_t n = vm_readv_refused ? (errno = ENOSYS, -1) : process_vm_readv(h->pid, &local, 1, &remote, 1, 0);
    if (n == (ssize_t)len) {
        return 0;
    }
    // With one vector on each side, a partial transfer means the range ran into memory that cannot
    // be read; the part that arrived is given up and reported as EIO.
    if (n >= 0) {
        return EIO;
    }
    int err = errno;
    // Only these two codes can mean that the call itself is unavailable. Others, such as ESRCH for
    // a process that ended or EFAULT for a bad address, concern the target and are returned at
    // once.
    if (err != ENOSYS && err != EPERM) {
        return err;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", h->pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // If the file cannot be opened either, EPERM stays the answer, since it names the first
        // obstacle; after ENOSYS the error of open is the more useful one.
        return err == ENOSYS ? errno : err;
    }
    h->mem_fd = fd;
    return read_proc_mem(fd, address, len, dst);
}

int read_process_memory(ProcessHandle *h, uint64_t address, size_t len, void *dst) {
    int err = system_read(h, address, len, dst);
    return err == 0 ? 0 : os_error(err, h->pid, address);
}

void clear_page_cache(ProcessHandle *h) {
    for (PageEntry &entry : h->page_cache) {
        entry.valid = 0;
    }
}

/* Reads through the page cache; a read that spans pages, or a miss with
   every entry in use, goes to the system read directly. */
int paged_remote_read(ProcessHandle *h, uint64_t address, size_t len, void *dst) {
    // page_size is a power of two, so the mask finds the page start. With 4096-byte pages, 16
    // bytes at 0x1ff8 have offset 4088 and reach 4104, past the end, and are read directly.
    uint64_t page = address & ~(uint64_t)(h->page_size - 1);
    uint64_t offset = address - page;
    if (offset + len > h->page_size) {
        return read_process_memory(h, address, len, dst);
    }
    PageEntry *free_entry = nullptr;
    // One pass both looks for the page and notes the first free entry. Nothing is evicted: with
    // all 1024 entries valid, further pages are read uncached until the cache is cleared.
    for (PageEntry &entry : h->page_cache) {
        if (entry.valid && entry.page_address == page) {
            std::memcpy(dst, entry.buffer + offset, len);
            return 0;
        }
        if (!entry.valid && free_entry == nullptr) {
            free_entry = &entry;
        }
    }
    if (free_entry == nullptr) {
        return read_process_memory(h, address, len, dst);
    }
    if (free_entry->buffer == nullptr) {
        free_entry->buffer = static_cast<char *>(TalMem_RawMalloc(h->page_size));
        if (free_entry->buffer == nullptr) {
            const char *format =
                "Cannot allocate %zu bytes for page cache entry during read from PID %d at address 0x%lx";
            if (TalErr_Occurred() == nullptr) {
                TalErr_Format(TalExc_MemoryError, format, h->page_size, h->pid, (unsigned long)address);
            } else if (!TalErr_ExceptionMatches(TalExc_PermissionError)) {
                _TalErr_FormatFromCause(TalExc_MemoryError, format, h->page_size, h->pid, (unsigned long)address);
            }
            return -1;
        }
    }
    // The whole page is fetched even for a small read, so later reads within it need no system
    // call. valid is set only after success, so a failed read leaves the entry free for another
    // page.
    if (read_process_memory(h, page, h->page_size, free_entry->buffer) < 0) {
        return -1;
    }
    free_entry->page_address = page;
    free_entry->valid = 1;
    std::memcpy(dst, free_entry->buffer + offset, len);
    return 0;
}

int remote_read(RemoteUnwinderObject *self, uint64_t address, size_t len, void *dst) {
    return paged_remote_read(&self->handle, address, len, dst);
}

/* ---- small readers ------------------------------------------------------ */

int read_remote_pointer(RemoteUnwinderObject *self, uint64_t address, uint64_t *out) {
    if (remote_read(self, address, 8, out) < 0) {
        return fail(self, "Failed to read pointer from remote memory");
    }
    return 0;
}

int read_tagged_pointer(RemoteUnwinderObject *self, uint64_t address, uint64_t *out) {
    if (read_remote_pointer(self, address, out) < 0) {
        return fail(self, "Failed to read Talvo pointer");
    }
    *out = untag(*out);
    return 0;
}

int read_remote_char(RemoteUnwinderObject *self, uint64_t address, uint8_t *out) {
    if (remote_read(self, address, 1, out) < 0) {
        return fail(self, "Failed to read char from remote memory");
    }
    return 0;
}

/* A remote string: `length` code points of its kind's width after the
   compact head, at most max_length of them. */
TalObject *read_remote_string(RemoteUnwinderObject *self, uint64_t address, size_t max_length) {
    const auto &u = self->runtime_layout.unicode_object;
    char head[kStringHead];
    if (remote_read(self, address, sizeof head, head) < 0) {
        return null_with<TalObject>(self, "Failed to read TalUnicodeObject");
    }
    uint64_t length = field<uint64_t>(head, u.length);
    // The limit comes before the multiplication and the allocation below, because a torn object
    // can claim any length.
    if (length > max_length) {
        TalErr_Format(TalExc_RuntimeError, "Invalid string length (%zd) at 0x%lx", (Tal_ssize_t)length,
                      (unsigned long)address);
        return null_with<TalObject>(self, "Invalid string length in remote Unicode object");
    }
    uint32_t state = field<uint32_t>(head, u.state);
    // kind is the width of one code point in bytes. It is cut out of a bit field in state, and a
    // width other than 1, 2 or 4 would make no sense to the byte count or the decoder.
    int kind = (int)((state >> u.kind_shift) & u.kind_mask);
    if (kind != 1 && kind != 2 && kind != 4) {
        TalErr_Format(TalExc_RuntimeError, "Invalid string kind (%d) at 0x%lx", kind, (unsigned long)address);
        return null_with<TalObject>(self, "Invalid string kind in remote Unicode object");
    }
    size_t nbytes = (size_t)length * (size_t)kind;
    // Four extra bytes hold a terminator of the widest kind and keep the request above zero for an
    // empty string, for which no data is read.
    char *buffer = static_cast<char *>(TalMem_RawMalloc(nbytes + 4));
    if (buffer == nullptr) {
        fail_memory(self, "Failed to allocate buffer for string reading");
        return nullptr;
    }
    TalObject *result = nullptr;
    if (nbytes > 0 && remote_read(self, address + u.size, nbytes, buffer) < 0) {
        fail(self, "Failed to read string data from remote memory");
    } else {
        std::memset(buffer + nbytes, 0, 4);
        result = TalUnicode_FromKindAndData(kind, buffer, (Tal_ssize_t)length);
        if (result == nullptr) {
            fail(self, "Failed to create TalUnicode from remote string data");
        }
    }
    TalMem_RawFree(buffer);
    return result;
}

TalObject *read_remote_bytes(RemoteUnwinderObject *self, uint64_t address) {
    const auto &b = self->runtime_layout.bytes_object;
    char head[kBytesHead];
    if (remote_read(self, address, sizeof head, head) < 0) {
        return null_with<TalObject>(self, "Failed to read TalBytesObject");
    }
    uint64_t length = field<uint64_t>(head, b.ob_size);
    if (length > kMaxBytes) {
        TalErr_Format(TalExc_RuntimeError, "Invalid bytes length (%zd) at 0x%lx", (Tal_ssize_t)length,
                      (unsigned long)address);
        return null_with<TalObject>(self, "Invalid bytes length in remote bytes object");
    }
    char *buffer = static_cast<char *>(TalMem_RawMalloc(length + 1));
    if (buffer == nullptr) {
        fail_memory(self, "Failed to allocate buffer for bytes reading");
        return nullptr;
    }
    TalObject *result = nullptr;
    if (length > 0 && remote_read(self, address + b.ob_sval, length, buffer) < 0) {
        fail(self, "Failed to read bytes data from remote memory");
    } else {
        buffer[length] = 0;
        result = TalBytes_FromStringAndSize(buffer, (Tal_ssize_t)length);
        if (result == nullptr) {
            fail(self, "Failed to create TalBytes from remote bytes data");
        }
    }
    TalMem_RawFree(buffer);
    return result;
}

uint64_t ev(RemoteUnwinderObject *self, int index) { return self->eventloop_layout[index]; }

// image must hold kTaskBuffer bytes: the length read is the target's own task size, which
// check_layouts has limited to that. message serves as debug context only.
int read_task_image(RemoteUnwinderObject *self, uint64_t task, char *image, const char *message) {
    if (remote_read(self, task, ev(self, TAL_EVENTLOOP_TASK_SIZE), image) < 0) {
        return fail(self, message);
    }
    return 0;
}

/* An integer task name: at most three 30-bit digits, within int64. */
int read_long_name(RemoteUnwinderObject *self, uint64_t name, int64_t *out) {
    const auto &l = self->runtime_layout.long_object;
    char image[kLongBuffer];
    if (remote_read(self, name, l.size, image) < 0) {
        return fail(self, "Failed to read TalLongObject");
    }
    // The tag keeps the digit count above its three low bits, and the lowest two hold the sign, 2
    // meaning negative. A tag of 26 is three digits, negative.
    uint64_t tag = field<uint64_t>(image, l.lv_tag);
    uint64_t ndigits = tag >> 3;
    if (ndigits > kMaxLongDigits) {
        TalErr_SetString(TalExc_RuntimeError, "Task name TalLong parsing failed");
        return fail(self, "Task name TalLong parsing failed");
    }
    uint32_t digits[kMaxLongDigits] = {0, 0, 0};
    // Digits that fit in the bytes already read are taken from them; otherwise they are fetched
    // from the target, since the structure's declared size may end before the last digit.
    if (l.ob_digit + 4 * ndigits <= l.size) {
        std::memcpy(digits, image + l.ob_digit, 4 * ndigits);
    } else if (remote_read(self, name + l.ob_digit, 4 * ndigits, digits) < 0) {
        fail(self, "Failed to read TalLong digits from remote memory");
        return fail(self, "Task name TalLong parsing failed");
    }
    // Three digits reach 90 bits, more than 64, so the range check needs the wider type. Digits 5
    // and 1 give 5 + 2^30 = 1073741829.
    unsigned __int128 magnitude = 0;
    for (uint64_t i = 0; i < ndigits; i++) {
        magnitude |= (unsigned __int128)(digits[i] & 0x3fffffffu) << (30 * i);
    }
    bool negative = (tag & 3) == 2;
    unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
    if (magnitude > limit) {
        TalErr_SetString(TalExc_RuntimeError, "Task name TalLong parsing failed");
        return fail(self, "Task name TalLong parsing failed");
    }
    // Negating as unsigned lets the lowest value through: magnitude 2^63 becomes -2^63 without
    // signed overflow.
    uint64_t value = (uint64_t)magnitude;
    *out = negative ? (int64_t)(0 - value) : (int64_t)value;
    return 0;
}

// A name is stored either as an integer, shown here as Task-7 for 7, or as a string. Which one it
// is comes from the flags of the object's type, so three reads precede the name itself: task,
// object head, type.
TalObject *read_task_name(RemoteUnwinderObject *self, uint64_t task) {
    std::vector<char> task_image(kTaskBuffer);  // on the heap: these run once per level of a waiter chain
    char *image = task_image.data();
    if (read_task_image(self, task, image, "Failed to read task object") < 0) {
        return nullptr;
    }
    uint64_t name = untag(field<uint64_t>(image, ev(self, TAL_EVENTLOOP_TASK_NAME)));
    char head[kObjectHead];
    if (remote_read(self, name, sizeof head, head) < 0) {
        return null_with<TalObject>(self, "Failed to read task name object");
    }
    char type[kTypeImage];
    if (remote_read(self, field<uint64_t>(head, self->runtime_layout.object.ob_type), sizeof type, type) < 0) {
        return null_with<TalObject>(self, "Failed to read task name type object");
    }
    uint64_t flags = field<uint64_t>(type, self->runtime_layout.type_object.tp_flags);
    if (flags & kIntTypeFlag) {
        int64_t value = 0;
        if (read_long_name(self, name, &value) < 0) {
            return nullptr;
        }
        return TalUnicode_FromFormat("Task-%lld", (long long)value);
    }
    if (flags & kStrTypeFlag) {
        return read_remote_string(self, name, kTaskNameMax);
    }
    TalErr_SetString(TalExc_RuntimeError, "Invalid task name object");
    return null_with<TalObject>(self, "Task name object is neither long nor unicode");
}

using KeyCallback = int (*)(RemoteUnwinderObject *self, uint64_t key, void *context);

/* The live keys of a remote set: empty slots and the removed-key marker
   (stored with hash -1) are skipped. */
int iterate_set_entries(RemoteUnwinderObject *self, uint64_t set, KeyCallback callback, void *context) {
    const auto &s = self->runtime_layout.set_object;
    char image[kSetImage];
    if (remote_read(self, set, sizeof image, image) < 0) {
        return fail(self, "Failed to read set object");
    }
    // The slot count is mask plus one and bounds the loop even if used is wrong; used ends it
    // early once that many live keys were seen. With mask 7 and used 2, the scan stops after the
    // second key.
    uint64_t mask = field<uint64_t>(image, s.mask);
    if (mask > kMaxSetMask) {
        TalErr_Format(TalExc_RuntimeError, "Invalid set mask (%zd) at 0x%lx", (Tal_ssize_t)mask,
                      (unsigned long)set);
        return fail(self, "Invalid set size in remote set object");
    }
    uint64_t slots = mask + 1;
    int64_t used = field<int64_t>(image, s.used);
    uint64_t table = field<uint64_t>(image, s.table);
    int64_t passed = 0;
    for (uint64_t i = 0; i < slots && passed < used; i++) {
        // A slot is 16 bytes, the key and then its hash. The hash must be looked at too, since the
        // removed-key marker has a non-null key.
        int64_t entry[2];
        if (remote_read(self, table + 16 * i, sizeof entry, entry) < 0) {
            return fail(self, "Failed to read set entry key");
        }
        uint64_t key = untag((uint64_t)entry[0]);
        if (key == 0 || entry[1] == -1) {
            continue;
        }
        if (callback(self, key, context) < 0) {
            return -1;
        }
        passed++;
    }
    return 0;
}

// awaited_by is either one awaiter or a set of them, and the flag tells which. Pointer and flag
// are taken from one copy of the task, since mixing two reads could treat a task as a set. A task
// that nobody awaits causes no callback and counts as success.
int visit_awaiters(RemoteUnwinderObject *self, uint64_t task, KeyCallback callback, void *context) {
    std::vector<char> task_image(kTaskBuffer);  // on the heap: these run once per level of a waiter chain
    char *image = task_image.data();
    if (read_task_image(self, task, image, "Failed to read task object") < 0) {
        return -1;
    }
    uint64_t awaited_by = untag(field<uint64_t>(image, ev(self, TAL_EVENTLOOP_TASK_AWAITED_BY)));
    if (awaited_by == 0) {
        return 0;
    }
    if (field<uint8_t>(image, ev(self, TAL_EVENTLOOP_TASK_AWAITED_BY_IS_SET))) {
        return iterate_set_entries(self, awaited_by, callback, context);
    }
    return callback(self, awaited_by, context);
}

/* ---- code objects ------------------------------------------------------- */

void free_code_record(void *data) {
    auto *record = static_cast<CodeRecord *>(data);
    Tal_XDECREF(record->funcname);
    Tal_XDECREF(record->filename);
    Tal_XDECREF(record->line_table);
    TalMem_RawFree(record);
}

/* Reads a varint of 6-bit groups; false when it runs past the table. */
bool read_varint(const unsigned char *table, size_t length, size_t *pos, uint64_t *out) {
    uint64_t value = 0;
    unsigned shift = 0;
    // Each byte gives 6 bits, lowest group first, and bit 0x40 says that more follow: 0x41 0x02 is
    // 1 + 2 * 64 = 129. Groups beyond bit 63 are read and dropped, so an overlong number cannot
    // shift by more than the type's width.
    while (*pos < length) {
        unsigned char byte = table[(*pos)++];
        if (shift < 64) {
            value |= (uint64_t)(byte & 0x3f) << shift;
        }
        shift += 6;
        if (!(byte & 0x40)) {
            *out = value;
            return true;
        }
    }
    return false;
}

// Bit 0 is the sign and the rest the magnitude: 6 gives 3 and 5 gives -2.
bool read_signed_varint(const unsigned char *table, size_t length, size_t *pos, int32_t *out) {
    uint64_t v = 0;
    if (!read_varint(table, length, pos, &v)) {
        return false;
    }
    *out = (v & 1) ? -(int32_t)(uint32_t)(v >> 1) : (int32_t)(uint32_t)(v >> 1);
    return true;
}

/* The line of instruction `index` (in code units), -1 when the table has
   none for it or is broken; every byte is checked against the length. */
int line_of_instruction(const unsigned char *table, size_t length, int first_line, int64_t index) {
    int32_t line = first_line;
    uint64_t start = 0;
    size_t pos = 0;
    while (pos < length && table[pos] != 0) {
        unsigned char first = table[pos++];
        int kind = (first >> 3) & 15;
        uint64_t run = (uint64_t)(first & 7) + 1;
        int32_t delta = 0;
        uint64_t skipped = 0;
        // Short forms keep the line and carry one more byte, which is skipped; a set top bit there
        // marks the start of another entry, so the table is broken.
        if (kind <= 9) {
            if (pos >= length || (table[pos] & 0x80)) {
                return -1;
            }
            pos++;
        } else if (kind <= 12) {
            // These forms encode a step of 0, 1 or 2 lines in the kind itself; the two bytes that
            // follow are only stepped over.
            if (pos + 2 > length) {
                return -1;
            }
            pos += 2;
            delta = kind - 10;
        } else if (kind == 13) {
            if (!read_signed_varint(table, length, &pos, &delta)) {
                return -1;
            }
        } else if (kind == 14) {
            // The long form has three more numbers after the line step. They are not used but must
            // be decoded to find the next entry.
            if (!read_signed_varint(table, length, &pos, &delta) || !read_varint(table, length, &pos, &skipped) ||
                !read_varint(table, length, &pos, &skipped) || !read_varint(table, length, &pos, &skipped)) {
                return -1;
            }
        }
        // Added as unsigned, since a broken table may push the line past the int range.
        line = (int32_t)((uint32_t)line + (uint32_t)delta);
        // A negative index turns into a huge unsigned one and matches no entry, so an instruction
        // pointer ahead of the code yields -1.
        if ((uint64_t)index >= start && (uint64_t)index < start + run) {
            return line;
        }
        start += run;
    }
    return -1;
}

CodeRecord *code_record(RemoteUnwinderObject *self, uint64_t code) {
    auto key = reinterpret_cast<const void *>(code);
    // The caller borrows the record; it stays valid until the cache is cleared, which unwind_stack
    // does before it walks frames.
    if (auto *cached = static_cast<CodeRecord *>(_Tal_hashtable_get(self->code_cache, key))) {
        return cached;
    }
    const auto &c = self->runtime_layout.code_object;
    char image[kCodeImage];
    if (remote_read(self, code, sizeof image, image) < 0) {
        return null_with<CodeRecord>(self, "Failed to read code object");
    }
    TalObject *funcname = read_remote_string(self, untag(field<uint64_t>(image, c.name)), kCodeNameMax);
    if (funcname == nullptr) {
        return null_with<CodeRecord>(self, "Failed to read function name from code object");
    }
    TalObject *filename = read_remote_string(self, untag(field<uint64_t>(image, c.filename)), kCodeNameMax);
    if (filename == nullptr) {
        Tal_DECREF(funcname);
        return null_with<CodeRecord>(self, "Failed to read filename from code object");
    }
    TalObject *line_table = read_remote_bytes(self, untag(field<uint64_t>(image, c.linetable)));
    if (line_table == nullptr) {
        Tal_DECREF(funcname);
        Tal_DECREF(filename);
        return null_with<CodeRecord>(self, "Failed to read linetable from code object");
    }
    auto *record = static_cast<CodeRecord *>(TalMem_RawMalloc(sizeof(CodeRecord)));
    if (record == nullptr) {
        Tal_DECREF(funcname);
        Tal_DECREF(filename);
        Tal_DECREF(line_table);
        fail_memory(self, "Failed to allocate cached code metadata");
        return nullptr;
    }
    *record = {funcname, filename, field<int32_t>(image, c.firstlineno), line_table, code + c.co_code_adaptive};
    // The record owns the three references by now, so a refused insertion frees all of it at once.
    if (_Tal_hashtable_set(self->code_cache, key, record) < 0) {
        free_code_record(record);
        if (TalErr_Occurred() == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, "Failed to cache code metadata");
        } else if (!TalErr_ExceptionMatches(TalExc_PermissionError)) {
            _TalErr_FormatFromCause(TalExc_RuntimeError, "Failed to cache code metadata");
        }
        return nullptr;
    }
    return record;
}

int parse_code_object(RemoteUnwinderObject *self, TalObject **out, uint64_t code, uint64_t instruction) {
    CodeRecord *record = code_record(self, code);
    if (record == nullptr) {
        return -1;
    }
    // A code unit is 2 bytes, so an instruction 6 bytes past the first has index 3.
    int64_t index = (int64_t)(instruction - record->first_instr_address) >> 1;
    int line = line_of_instruction(reinterpret_cast<const unsigned char *>(TalBytes_AS_STRING(record->line_table)),
                                   (size_t)TalBytes_GET_SIZE(record->line_table), record->first_line, index);
    // A line of -1, for an instruction the table does not cover, is passed on to the caller as it
    // stands and is no error.
    TalObject *lineno = TalLong_FromLong(line);
    if (lineno == nullptr) {
        return fail(self, "Failed to create line number object");
    }
    ModState *st = state_of(self);
    TalObject *info = st != nullptr ? TalStructSequence_New(st->frame_info) : nullptr;
    if (info == nullptr) {
        Tal_DECREF(lineno);
        return fail_memory(self, "Failed to create FrameInfo for code object");
    }
    // The items take over the references given to them, so the cached strings are shared with new
    // references while lineno is handed over.
    TalStructSequence_SetItem(info, 0, Tal_NewRef(record->filename));
    TalStructSequence_SetItem(info, 1, lineno);
    TalStructSequence_SetItem(info, 2, Tal_NewRef(record->funcname));
    *out = info;
    return 0;
}

/* ---- frames ------------------------------------------------------------- */

enum FrameResult { FRAME_ERROR = -1, FRAME_NONE = 0, FRAME_INFO = 1 };

/* Decodes one frame image: FRAME_INFO with *info set, FRAME_NONE for a
   frame that reports nothing, FRAME_ERROR. */
FrameResult decode_frame(RemoteUnwinderObject *self, const char *image, TalObject **info, uint64_t *previous) {
    const auto &f = self->runtime_layout.interpreter_frame;
    // Stored ahead of every return, so that append_running_frames can step over a frame that
    // reports nothing.
    if (previous != nullptr) {
        *previous = field<uint64_t>(image, f.previous);
    }
    uint64_t code = untag(field<uint64_t>(image, f.executable));
    int owner = field<int8_t>(image, f.owner);
    // These frames have no line to report. They must be sorted out before the range check below,
    // which is about owners that can run the target's own code.
    if (code == 0 || owner == TAL_FRAME_OWNED_BY_CSTACK || owner == TAL_FRAME_OWNED_BY_INTERPRETER) {
        return FRAME_NONE;
    }
    // An owner out of range suggests that the bytes are no longer a frame. If they came from a
    // chunk copy, walk_frames tries again with a read of the target.
    if (owner > TAL_FRAME_OWNED_BY_GENERATOR || owner < 0) {
        TalErr_Format(TalExc_RuntimeError, "Unhandled frame owner %d.\n", owner);
        fail(self, "Unhandled frame owner type in async frame");
        return FRAME_ERROR;
    }
    if (parse_code_object(self, info, code, field<uint64_t>(image, f.instr_ptr)) < 0) {
        return FRAME_ERROR;
    }
    return FRAME_INFO;
}

struct ChunkCopy {
    uint64_t remote_address;
    uint64_t size;
    char *local_copy;
};

// Owns the local copies and frees them on every way out of unwind_thread. It must be passed by
// reference, since a copy would free the same buffers again.
struct ChunkTable {
    std::vector<ChunkCopy> chunks;
    ~ChunkTable() {
        for (ChunkCopy &c : chunks) {
            TalMem_RawFree(c.local_copy);
        }
    }
};

int copy_one_chunk(RemoteUnwinderObject *self, uint64_t address, ChunkCopy *out) {
    char *buffer = static_cast<char *>(TalMem_RawMalloc(kChunkFirstRead));
    if (buffer == nullptr) {
        return fail_memory(self, "Failed to allocate stack chunk buffer");
    }
    if (remote_read(self, address, kChunkFirstRead, buffer) < 0) {
        TalMem_RawFree(buffer);
        return fail(self, "Failed to read stack chunk");
    }
    uint64_t size = field<uint64_t>(buffer, 8);
    // Both bounds matter: less than the header could not hold the fields read from it, and a huge
    // torn value would drive the reallocation.
    if (size < kChunkHeader || size > kChunkMaxSize) {
        TalMem_RawFree(buffer);
        TalErr_Format(TalExc_RuntimeError, "Invalid stack chunk size (%zd) at 0x%lx", (Tal_ssize_t)size,
                      (unsigned long)address);
        return fail(self, "Invalid size in remote stack chunk");
    }
    // Any other size means a second read of exactly that length, so a 65536-byte chunk costs two
    // reads. A smaller chunk shrinks the buffer, which then ends where the chunk does.
    if (size != kChunkFirstRead) {
        char *grown = static_cast<char *>(TalMem_RawRealloc(buffer, size));
        if (grown == nullptr) {
            TalMem_RawFree(buffer);
            return fail_memory(self, "Failed to reallocate stack chunk buffer");
        }
        buffer = grown;
        if (remote_read(self, address, size, buffer) < 0) {
            TalMem_RawFree(buffer);
            return fail(self, "Failed to reread stack chunk with correct size");
        }
        /* The chunk may have changed between the reads. */
        size = size < field<uint64_t>(buffer, 8) ? size : field<uint64_t>(buffer, 8);
        // The smaller of the two sizes is kept, since the buffer was allocated for the first and
        // the chunk may have shrunk since. Sizes 32768 and then 16384 leave 16384.
        if (size < kChunkHeader) {
            TalMem_RawFree(buffer);
            TalErr_Format(TalExc_RuntimeError, "Invalid stack chunk size (%zd) at 0x%lx", (Tal_ssize_t)size,
                          (unsigned long)address);
            return fail(self, "Invalid size in remote stack chunk");
        }
    }
    *out = {address, size, buffer};
    return 0;
}

int copy_stack_chunks(RemoteUnwinderObject *self, uint64_t tstate, ChunkTable *table) {
    uint64_t address = 0;
    if (read_remote_pointer(self, tstate + self->runtime_layout.thread_state.datastack_chunk, &address) < 0) {
        fail(self, "Failed to read initial stack chunk address");
        return fail(self, "Failed to copy stack chunks");
    }
    while (address != 0) {
        if (table->chunks.size() >= kMaxChunks) {
            TalErr_SetString(TalExc_RuntimeError, "Too many stack chunks (possible infinite loop)");
            return fail(self, "Failed to copy stack chunks");
        }
        ChunkCopy copy;
        if (copy_one_chunk(self, address, &copy) < 0) {
            fail(self, "Failed to process stack chunk");
            return fail(self, "Failed to copy stack chunks");
        }
        table->chunks.push_back(copy);
        address = field<uint64_t>(copy.local_copy, 0);
    }
    return 0;
}

/* The frame's image from a chunk copy when the whole image lies in it. */
const char *frame_in_chunks(const ChunkTable &table, uint64_t frame) {
    for (const ChunkCopy &c : table.chunks) {
        // The frame must start behind the header and end inside the copy. For a chunk at 0x10000,
        // a frame at 0x10100 is found at byte 256 of the copy. Others are left to a remote read,
        // such as a frame embedded in a generator.
        if (frame >= c.remote_address + kChunkHeader && frame + kFrameImage <= c.remote_address + c.size) {
            return c.local_copy + (frame - c.remote_address);
        }
    }
    return nullptr;
}

// Appends frames from the innermost outwards. Each frame is decoded from the chunk copies if it
// lies there; otherwise, or if the copy does not decode, it is read from the target. The first
// frame that reports nothing ends the walk with success.
int walk_frames(RemoteUnwinderObject *self, const ChunkTable &table, uint64_t frame, TalObject *frames) {
    while (true) {
        TalObject *info = nullptr;
        uint64_t previous = 0;
        FrameResult result = FRAME_ERROR;
        if (const char *image = frame_in_chunks(table, frame)) {
            result = decode_frame(self, image, &info, &previous);
        }
        if (result == FRAME_ERROR) {
            // The error from the copy is dropped, since the new read decides. If no copy held the
            // frame there is none to drop.
            TalErr_Clear();
            char image[kFrameImage];
            if (remote_read(self, frame, sizeof image, image) < 0) {
                fail(self, "Failed to read interpreter frame");
                fail(self, "Failed to parse frame object in chain");
                return fail(self, "Failed to process frame chain");
            }
            result = decode_frame(self, image, &info, &previous);
            if (result == FRAME_ERROR) {
                fail(self, "Failed to parse frame object in chain");
                return fail(self, "Failed to process frame chain");
            }
        }
        if (result == FRAME_NONE) {
            return 0;
        }
        int appended = TalList_Append(frames, info);
        Tal_DECREF(info);
        if (appended < 0) {
            fail(self, "Failed to append frame to frame info list");
            return fail(self, "Failed to process frame chain");
        }
        if (previous == 0) {
            return 0;
        }
        // Tested only when another frame follows, so a chain of exactly 1024 frames passes.
        if ((size_t)TalList_GET_SIZE(frames) >= kMaxFrames) {
            TalErr_SetString(TalExc_RuntimeError, "Too many stack frames (possible infinite loop)");
            fail(self, "Frame chain iteration limit exceeded");
            return fail(self, "Failed to process frame chain");
        }
        frame = previous;
    }
}

/* One ThreadInfo for the thread state at `tstate`; *next gets its link. */
TalObject *unwind_thread(RemoteUnwinderObject *self, uint64_t tstate, uint64_t *next) {
    const auto &t = self->runtime_layout.thread_state;
    char image[kTstateBuffer];
    if (remote_read(self, tstate, t.size, image) < 0) {
        return null_with<TalObject>(self, "Failed to read thread state");
    }
    *next = field<uint64_t>(image, t.next);
    TalObject *frames = TalList_New(0);
    if (frames == nullptr) {
        fail_memory(self, "Failed to create frame info list");
        return nullptr;
    }
    ChunkTable chunks;
    uint64_t frame = field<uint64_t>(image, t.current_frame);
    // The chunks are copied before any frame is decoded, which keeps the frames close to one point
    // in time while the target runs on. A thread without a current frame yields an empty list, not
    // an error.
    if (copy_stack_chunks(self, tstate, &chunks) < 0 ||
        (frame != 0 && walk_frames(self, chunks, frame, frames) < 0)) {
        Tal_DECREF(frames);
        return nullptr;
    }
    TalObject *thread_id = TalLong_FromLongLong(field<int64_t>(image, t.thread_id));
    if (thread_id == nullptr) {
        Tal_DECREF(frames);
        return null_with<TalObject>(self, "Failed to create thread ID");
    }
    ModState *st = state_of(self);
    TalObject *info = st != nullptr ? TalStructSequence_New(st->thread_info) : nullptr;
    if (info == nullptr) {
        Tal_DECREF(thread_id);
        Tal_DECREF(frames);
        fail_memory(self, "Failed to create ThreadInfo");
        return nullptr;
    }
    TalStructSequence_SetItem(info, 0, thread_id);
    TalStructSequence_SetItem(info, 1, frames);
    return info;
}

TalObject *unwind_stack(RemoteUnwinderObject *self) {
    const auto &is = self->runtime_layout.interpreter_state;
    std::vector<char> interp(kInterpImage);
    if (remote_read(self, self->interp_address, kInterpImage, interp.data()) < 0) {
        return null_with<TalObject>(self, "Failed to read interpreter state buffer");
    }
    // A code object's address may be reused for another one, so addresses in the cache hold only
    // for one generation of code objects. A change empties the cache before any frame of this call
    // is decoded.
    uint64_t generation = field<uint64_t>(interp.data(), is.code_object_generation);
    if (generation != self->code_generation) {
        self->code_generation = generation;
        _Tal_hashtable_clear(self->code_cache);
    }
    uint64_t first = 0;
    bool single = false;
    if (self->only_active_thread) {
        char lock[kLockImage];
        uint64_t lock_address = field<uint64_t>(interp.data(), is.runtime_lock);
        // The smaller of the target's lock size and the buffer is read; check_layouts has tested
        // both fields against each of the two limits.
        size_t lock_size = self->runtime_layout.runtime_lock.size < kLockImage
                               ? self->runtime_layout.runtime_lock.size
                               : kLockImage;
        if (remote_read(self, lock_address, lock_size, lock) < 0) {
            return null_with<TalObject>(self, "Failed to read runtime lock");
        }
        if (field<int32_t>(lock, self->runtime_layout.runtime_lock.locked) == 0) {
            TalObject *empty = TalList_New(0);
            if (empty == nullptr) {
                fail_memory(self, "Failed to create empty result list");
            }
            return empty;
        }
        first = field<uint64_t>(lock, self->runtime_layout.runtime_lock.holder);
        // A held lock without a recorded holder leaves single false, and the choice below decides
        // as if the active thread had not been asked for.
        single = first != 0;
    }
    if (!single) {
        // With a thread address from open_target only that thread is reported; without one the
        // list is followed from its head.
        single = self->thread_address != 0;
        first = single ? self->thread_address : field<uint64_t>(interp.data(), is.threads_head);
    }
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        fail_memory(self, "Failed to create stack trace result list");
        return nullptr;
    }
    size_t threads = 0;
    for (uint64_t tstate = first; tstate != 0;) {
        if (++threads > kMaxThreads) {
            TalErr_SetString(TalExc_RuntimeError, "Too many threads (possible infinite loop)");
            fail(self, "Thread list iteration limit exceeded");
            Tal_DECREF(result);
            return nullptr;
        }
        uint64_t next = 0;
        TalObject *info = unwind_thread(self, tstate, &next);
        if (info == nullptr) {
            fail(self, "Failed to unwind stack for thread");
            Tal_DECREF(result);
            return nullptr;
        }
        int appended = TalList_Append(result, info);
        Tal_DECREF(info);
        if (appended < 0) {
            fail(self, "Failed to append thread frame info");
            Tal_DECREF(result);
            return nullptr;
        }
        tstate = single ? 0 : next;
    }
    return result;
}

/* ---- the task graph ------------------------------------------------------ */

/* The frames of a coroutine and of the same-typed coroutines it awaits,
   outermost first. */
int parse_coroutine_chain(RemoteUnwinderObject *self, uint64_t coro, TalObject *list, size_t depth) {
    const auto &g = self->runtime_layout.gen_object;
    const auto &f = self->runtime_layout.interpreter_frame;
    // Each level keeps two images on the native stack, so the limit bounds stack use as well as
    // cycles in torn data.
    if (depth >= kMaxCoroDepth) {
        TalErr_SetString(TalExc_RuntimeError, "Coroutine chain too deep (possible infinite loop)");
        return fail(self, "Coroutine chain iteration limit exceeded");
    }
    char image[kGenImage];
    if (remote_read(self, coro, sizeof image, image) < 0) {
        return fail(self, "Failed to read generator object in coro chain");
    }
    int8_t state = field<int8_t>(image, g.gi_frame_state);
    // A coroutine in state 4 contributes no frames; its frame area is not read.
    if (state == 4) {
        return 0;
    }
    uint64_t own_type = field<uint64_t>(image, self->runtime_layout.object.ob_type);
    char frame[kFrameImage];
    if (remote_read(self, coro + g.gi_iframe, sizeof frame, frame) < 0) {
        fail(self, "Failed to read interpreter frame");
        return fail(self, "Failed to parse frame object in coro chain");
    }
    TalObject *info = nullptr;
    FrameResult result = decode_frame(self, frame, &info, nullptr);
    if (result == FRAME_ERROR) {
        return fail(self, "Failed to parse frame object in coro chain");
    }
    if (result == FRAME_NONE) {
        return 0;
    }
    int appended = TalList_Append(list, info);
    Tal_DECREF(info);
    if (appended < 0) {
        return fail(self, "Failed to append frame to coro chain");
    }
    // Only state -1 is followed further: there the top of the coroutine's value stack holds the
    // object it awaits. In other states the chain ends with this frame.
    if (state != -1) {
        return 0;
    }
    if (remote_read(self, coro + g.gi_iframe, sizeof frame, frame) < 0) {
        return fail(self, "Failed to read interpreter frame in yield_from handler");
    }
    if (field<int8_t>(frame, f.owner) != TAL_FRAME_OWNED_BY_GENERATOR) {
        TalErr_SetString(TalExc_RuntimeError, "generator doesn't own its frame \\_o_/");
        return fail(self, "Frame ownership mismatch in yield_from");
    }
    uint64_t sp = untag(field<uint64_t>(frame, f.stackpointer));
    if (sp == 0) {
        return 0;
    }
    uint64_t awaited = 0;
    // The stack grows upwards and the pointer names the first free slot, so the awaited object
    // sits 8 bytes below it.
    if (read_tagged_pointer(self, sp - 8, &awaited) < 0) {
        return fail(self, "Failed to read gi_await address");
    }
    if (awaited == 0) {
        return 0;
    }
    uint64_t awaited_type = 0;
    if (read_remote_pointer(self, awaited + self->runtime_layout.object.ob_type, &awaited_type) < 0) {
        return fail(self, "Failed to read gi_await type address");
    }
    // Only an object of the coroutine's own type is followed, as its layout is then known; a
    // future or another awaitable ends the chain here, successfully.
    if (awaited_type != own_type) {
        return 0;
    }
    // A awaiting B awaiting C gives the list A, B, C, which build_coro_info reverses.
    if (parse_coroutine_chain(self, awaited, list, depth + 1) < 0) {
        return fail(self, "Failed to parse coroutine chain in yield_from");
    }
    return 0;
}

TalObject *new_info(RemoteUnwinderObject *self, TalTypeObject *ModState::*which) {
    ModState *st = state_of(self);
    return st != nullptr ? TalStructSequence_New(st->*which) : nullptr;
}

/* Appends an AwaitedInfo (thread id, task list) to result; takes both
   references, also on failure. */
int append_awaited_info(RemoteUnwinderObject *self, TalObject *id, TalObject *tasks, TalObject *result,
                        const char *append_failure) {
    TalObject *info = new_info(self, &ModState::awaited_info);
    if (info == nullptr) {
        Tal_DECREF(id);
        Tal_DECREF(tasks);
        return fail_memory(self, "Failed to create AwaitedInfo");
    }
    // From here the info owns id and tasks, so releasing it after a failed append releases them
    // too.
    TalStructSequence_SetItem(info, 0, id);
    TalStructSequence_SetItem(info, 1, tasks);
    int appended = TalList_Append(result, info);
    Tal_DECREF(info);
    return appended < 0 ? fail(self, append_failure) : 0;
}

TalObject *build_coro_info(RemoteUnwinderObject *self, uint64_t task) {
    // Filled outermost first and reversed at the end, so that the result starts with the innermost
    // frame, as thread stacks do.
    TalObject *stack = TalList_New(0);
    if (stack == nullptr) {
        fail_memory(self, "Failed to create call stack list");
        return nullptr;
    }
    TalObject *task_id = TalLong_FromUnsignedLongLong(task);
    if (task_id == nullptr) {
        Tal_DECREF(stack);
        return null_with<TalObject>(self, "Failed to create task name/address");
    }
    std::vector<char> task_image(kTaskBuffer);  // on the heap: these run once per level of a waiter chain
    char *image = task_image.data();
    // Collects the cause so that one exit releases both objects. An empty string marks an error to
    // which read_task_image has already added its message; null means success so far.
    const char *failure = nullptr;
    uint64_t coro = 0;
    if (read_task_image(self, task, image, "Failed to read task object for coro chain") < 0) {
        failure = "";
    } else if ((coro = untag(field<uint64_t>(image, ev(self, TAL_EVENTLOOP_TASK_CORO)))) != 0) {
        if (parse_coroutine_chain(self, coro, stack, 0) < 0) {
            failure = "Failed to parse coroutine chain";
        } else if (TalList_Reverse(stack) < 0) {
            failure = "Failed to reverse call stack";
        }
    }
    TalObject *info = failure == nullptr ? new_info(self, &ModState::coro_info) : nullptr;
    if (info == nullptr) {
        Tal_DECREF(stack);
        Tal_DECREF(task_id);
        if (failure == nullptr) {
            fail_memory(self, "Failed to create CoroInfo");
        } else if (*failure != 0) {
            fail(self, failure);
        }
        return nullptr;
    }
    TalStructSequence_SetItem(info, 0, stack);
    // The field is named task_name but carries the task's address; a caller can match it with the
    // task_id of a TaskInfo.
    TalStructSequence_SetItem(info, 1, task_id);
    return info;
}

// Has the KeyCallback form so that visit_awaiters can call it for each awaiter; process_task_node
// also calls it directly for the task's own stack. context is the list to append to.
int append_coro_info(RemoteUnwinderObject *self, uint64_t task, void *context) {
    auto *list = static_cast<TalObject *>(context);
    uint8_t is_task = 0;
    if (read_remote_char(self, task + ev(self, TAL_EVENTLOOP_TASK_IS_TASK), &is_task) < 0) {
        return fail(self, "Failed to read is_task flag");
    }
    TalObject *info = nullptr;
    // An awaiter may be some other future, which has no coroutine to show; it is reported by
    // address with an empty stack.
    if (is_task) {
        info = build_coro_info(self, task);
        if (info == nullptr) {
            return fail(self, "Failed to create task result");
        }
    } else {
        TalObject *empty = TalList_New(0);
        if (empty == nullptr) {
            return fail_memory(self, "Failed to create empty list");
        }
        TalObject *address = TalLong_FromUnsignedLongLong(task);
        if (address == nullptr) {
            Tal_DECREF(empty);
            return fail(self, "Failed to create task name");
        }
        info = new_info(self, &ModState::coro_info);
        if (info == nullptr) {
            Tal_DECREF(empty);
            Tal_DECREF(address);
            return fail_memory(self, "Failed to create empty CoroInfo");
        }
        TalStructSequence_SetItem(info, 0, empty);
        TalStructSequence_SetItem(info, 1, address);
    }
    int appended = TalList_Append(list, info);
    Tal_DECREF(info);
    return appended < 0 ? fail(self, "Failed to append task result to render list") : 0;
}

/* Appends the task's TaskInfo to `list`; *out, when given, borrows it. */
int process_task_node(RemoteUnwinderObject *self, uint64_t task, TalObject **out, TalObject *list) {
    TalObject *name = read_task_name(self, task);
    if (name == nullptr) {
        return fail(self, "Failed to parse task name in single task node");
    }
    TalObject *awaited_by = TalList_New(0);
    // stack ends up with exactly one CoroInfo, for the task itself, and running_task_chain depends
    // on that when it replaces the frames.
    TalObject *stack = awaited_by != nullptr ? TalList_New(0) : nullptr;
    if (stack == nullptr) {
        Tal_DECREF(name);
        Tal_XDECREF(awaited_by);
        return fail_memory(self, "Failed to create coroutine stack list in single task node");
    }
    TalObject *task_id = nullptr;
    TalObject *info = nullptr;
    if (append_coro_info(self, task, stack) < 0) {
        fail(self, "Failed to parse task coroutine stack in single task node");
    } else if ((task_id = TalLong_FromUnsignedLongLong(task)) == nullptr) {
        fail(self, "Failed to create task ID in single task node");
    } else if ((info = new_info(self, &ModState::task_info)) == nullptr) {
        fail_memory(self, "Failed to create TaskInfo in single task node");
    }
    // info is null if any step of the chain above failed, so one test covers them all; the objects
    // made so far are released here, and task_id may not exist yet.
    if (info == nullptr) {
        Tal_DECREF(name);
        Tal_DECREF(awaited_by);
        Tal_DECREF(stack);
        Tal_XDECREF(task_id);
        return -1;
    }
    TalStructSequence_SetItem(info, 0, task_id);
    TalStructSequence_SetItem(info, 1, name);
    TalStructSequence_SetItem(info, 2, stack);
    // The extra reference keeps the list usable after the append, while visit_awaiters fills it
    // in; the TaskInfo already in the caller's list sees the entries appear.
    TalStructSequence_SetItem(info, 3, Tal_NewRef(awaited_by));
    int appended = TalList_Append(list, info);
    Tal_DECREF(info);
    if (appended < 0) {
        Tal_DECREF(awaited_by);
        return fail(self, "Failed to append result item in single task node");
    }
    if (out != nullptr) {
        *out = info;
    }
    int visited = visit_awaiters(self, task, append_coro_info, awaited_by);
    Tal_DECREF(awaited_by);
    return visited < 0 ? fail(self, "Failed to parse awaited_by in single task node") : 0;
}

/* Depth-first TaskInfos of everything that waits for `task`; `path` holds
   the tasks from the running one down to here, so a cycle ends. */
struct WaiterWalk {
    TalObject *list;
    // Only tasks on the current branch are listed, so a task reached by two branches is reported
    // twice: if B and C wait for A, and D waits for both, the order can be B, D, C, D.
    std::vector<uint64_t> path;
};

int append_waiter_tasks(RemoteUnwinderObject *self, uint64_t task, WaiterWalk *walk);

int append_one_waiter(RemoteUnwinderObject *self, uint64_t waiter, void *context) {
    auto *walk = static_cast<WaiterWalk *>(context);
    // A waiter already on the path closes a cycle and is skipped without an error.
    for (uint64_t on_path : walk->path) {
        if (on_path == waiter) {
            return 0;
        }
    }
    if (process_task_node(self, waiter, nullptr, walk->list) < 0) {
        return -1;
    }
    return append_waiter_tasks(self, waiter, walk);
}

int append_waiter_tasks(RemoteUnwinderObject *self, uint64_t task, WaiterWalk *walk) {
    // Recursion runs through visit_awaiters and append_one_waiter back to here, so the path length
    // is also the depth of nested calls.
    if (walk->path.size() >= kMaxWaiterDepth) {
        TalErr_SetString(TalExc_RuntimeError, "Waiter chain too deep (possible infinite loop)");
        return fail(self, "Waiter chain iteration limit exceeded");
    }
    std::vector<char> task_image(kTaskBuffer);  // on the heap: these run once per level of a waiter chain
    char *image = task_image.data();
    if (read_task_image(self, task, image, "Failed to read task object") < 0) {
        return -1;
    }
    // Pushed only for the visit and popped on failure as well, so the path matches the active
    // calls.
    walk->path.push_back(task);
    int result = visit_awaiters(self, task, append_one_waiter, walk);
    walk->path.pop_back();
    return result;
}

int append_awaited_by(RemoteUnwinderObject *self, uint64_t thread_id, uint64_t sentinel, TalObject *result) {
    TalObject *id = TalLong_FromUnsignedLong(thread_id);
    if (id == nullptr) {
        return fail(self, "Failed to create thread ID object");
    }
    TalObject *tasks = TalList_New(0);
    if (tasks == nullptr) {
        Tal_DECREF(id);
        return fail_memory(self, "Failed to create awaited_by thread list");
    }
    // The still empty task list is put into result first and filled afterwards.
    // append_awaited_info has taken both references, so tasks is borrowed from result from here
    // on, and the caller drops result if this function fails.
    if (append_awaited_info(self, id, tasks, result, "Failed to append awaited_by result item") < 0) {
        return -1;
    }
    uint64_t node[2];
    if (remote_read(self, sentinel, kNodeImage, node) < 0) {
        fail(self, "Failed to read task node head");
        return fail(self, "Failed to append awaited_by for thread");
    }
    size_t count = 0;
    // The list is circular: it is empty when the head points at itself, and the walk ends on
    // returning there. node[0] is the next link.
    for (uint64_t link = node[0]; link != sentinel;) {
        if (count++ >= kMaxTasks) {
            TalErr_SetString(TalExc_RuntimeError, "Task list appears corrupted");
            fail(self, "Task list iteration limit exceeded");
            return fail(self, "Failed to append awaited_by for thread");
        }
        if (link == 0) {
            TalErr_SetString(TalExc_RuntimeError, "Invalid linked list structure reading remote memory");
            fail(self, "NULL pointer in task linked list");
            return fail(self, "Failed to append awaited_by for thread");
        }
        // link is the address of the node inside the task, so subtracting the node's offset gives
        // the task itself: with an offset of 0x50, a link of 0x7150 means a task at 0x7100.
        if (process_task_node(self, link - ev(self, TAL_EVENTLOOP_TASK_NODE), nullptr, tasks) < 0) {
            fail(self, "Failed to process task node in awaited_by");
            return fail(self, "Failed to append awaited_by for thread");
        }
        if (remote_read(self, link, kNodeImage, node) < 0) {
            fail(self, "Failed to read next task node in awaited_by");
            return fail(self, "Failed to append awaited_by for thread");
        }
        link = node[0];
    }
    return 0;
}

// Raises in debug mode and without it, then returns true, so callers only have to return null. The
// record may be absent simply because the target had not loaded the event-loop module when the
// object was made; the methods do not search for it again.
bool eventloop_record_missing(RemoteUnwinderObject *self, const char *context) {
    if (self->eventloop_layout_found) {
        return false;
    }
    TalErr_SetString(TalExc_RuntimeError, "EventloopDebug section not available");
    fail(self, context);
    return true;
}

/* Calls `each` for every thread state from the main one; bounded. */
template <typename Each> int for_each_thread(RemoteUnwinderObject *self, Each each) {
    const auto &is = self->runtime_layout.interpreter_state;
    uint64_t tstate = 0;
    if (read_remote_pointer(self, self->interp_address + is.threads_main, &tstate) < 0) {
        return fail(self, "Failed to read main thread state");
    }
    for (size_t n = 0; tstate != 0; n++) {
        if (n >= kMaxThreads) {
            TalErr_SetString(TalExc_RuntimeError, "Too many threads (possible infinite loop)");
            return fail(self, "Thread list iteration limit exceeded");
        }
        uint64_t thread_id = 0;
        if (read_remote_pointer(self, tstate + self->runtime_layout.thread_state.thread_id, &thread_id) < 0) {
            return fail(self, "Failed to read thread ID");
        }
        if (each(tstate, thread_id) < 0) {
            return -1;
        }
        if (read_remote_pointer(self, tstate + self->runtime_layout.thread_state.next, &tstate) < 0) {
            return fail(self, "Failed to read next thread state");
        }
    }
    return 0;
}

TalObject *all_awaited_by(RemoteUnwinderObject *self) {
    if (eventloop_record_missing(self, "EventloopDebug section unavailable in get_all_awaited_by")) {
        return nullptr;
    }
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        fail_memory(self, "Failed to create awaited_by result list");
        return nullptr;
    }
    // The head inside the thread state serves as the sentinel. The nodes link back to that very
    // address, so it must be the remote address and not that of a copy.
    int status = for_each_thread(self, [&](uint64_t tstate, uint64_t thread_id) {
        return append_awaited_by(self, thread_id, tstate + ev(self, TAL_EVENTLOOP_TSTATE_TASKS_HEAD), result);
    });
    if (status == 0 &&
        append_awaited_by(self, 0, self->interp_address + ev(self, TAL_EVENTLOOP_INTERP_TASKS_HEAD), result) < 0) {
        status = fail(self, "Failed to append interpreter awaited_by in get_all_awaited_by");
    }
    if (status < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* The running task's own frames: the thread's frames from the innermost
   down to the one running the task's coroutine. */
int append_running_frames(RemoteUnwinderObject *self, uint64_t tstate, uint64_t coro_code, TalObject *stack) {
    const auto &f = self->runtime_layout.interpreter_frame;
    uint64_t frame = 0;
    if (read_remote_pointer(self, tstate + self->runtime_layout.thread_state.current_frame, &frame) < 0) {
        fail(self, "Failed to read current frame pointer");
        return fail(self, "Running frame search failed in async chain");
    }
    // Frame 0 ends the loop with success, so if no frame runs the coroutine's code the whole
    // thread stack is kept.
    for (size_t n = 0; frame != 0; n++) {
        if (n >= kMaxFrames) {
            TalErr_SetString(TalExc_RuntimeError, "Too many stack frames (possible infinite loop)");
            return fail(self, "Frame chain iteration limit exceeded");
        }
        char image[kFrameImage];
        if (remote_read(self, frame, sizeof image, image) < 0) {
            fail(self, "Failed to read interpreter frame");
            return fail(self, "Async frame object parsing failed in chain");
        }
        TalObject *info = nullptr;
        uint64_t previous = 0;
        FrameResult result = decode_frame(self, image, &info, &previous);
        if (result == FRAME_ERROR) {
            return fail(self, "Async frame object parsing failed in chain");
        }
        // Unlike walk_frames, this walk goes on past frames that report nothing, because such a
        // frame can lie between the innermost one and the task's coroutine.
        if (result == FRAME_INFO) {
            int appended = TalList_Append(stack, info);
            Tal_DECREF(info);
            if (appended < 0) {
                return fail(self, "Failed to append frame info to async chain");
            }
            // The match is by code object, so with a recursive coroutine the innermost call of it
            // ends the walk; that frame is included.
            if (untag(field<uint64_t>(image, f.executable)) == coro_code) {
                return 0;
            }
        }
        frame = previous;
    }
    return 0;
}

int running_task_chain(RemoteUnwinderObject *self, uint64_t tstate, uint64_t task, TalObject *tasks) {
    uint64_t coro = 0;
    if (read_tagged_pointer(self, task + ev(self, TAL_EVENTLOOP_TASK_CORO), &coro) < 0) {
        return fail(self, "Running task coro read failed");
    }
    if (coro == 0) {
        TalErr_SetString(TalExc_RuntimeError, "Running task coro is NULL");
        return fail(self, "Running task coro address is NULL");
    }
    uint64_t code = 0;
    if (read_tagged_pointer(self, coro + self->runtime_layout.gen_object.gi_iframe, &code) < 0) {
        return fail(self, "Failed to read running task code object");
    }
    if (code == 0) {
        TalErr_SetString(TalExc_RuntimeError, "Running task code object is NULL");
        return fail(self, "Running task code object address is NULL");
    }
    TalObject *info = nullptr;
    // The coroutine and its code are checked first, so tasks stays untouched if either is null.
    // info is borrowed from tasks.
    if (process_task_node(self, task, &info, tasks) < 0) {
        return -1;
    }
    TalObject *chain = TalStructSequence_GetItem(info, 2);
    if (TalList_GET_SIZE(chain) != 1) {
        TalErr_SetString(TalExc_RuntimeError, "Coro chain is not a single item");
        return -1;
    }
    // The stack that process_task_node took from the coroutine is replaced with the thread's live
    // frames, which also show the plain functions the coroutine has called. The list is changed in
    // place, since the CoroInfo that holds it is already part of the result.
    TalObject *stack = TalStructSequence_GetItem(TalList_GET_ITEM(chain, 0), 0);
    if (TalList_Clear(stack) < 0) {
        return fail(self, "Failed to clear coroutine chain");
    }
    if (append_running_frames(self, tstate, code, stack) < 0) {
        return -1;
    }
    // tasks already holds the running task, so the waiters follow it; the path starts empty and
    // append_waiter_tasks puts the running task on it first.
    WaiterWalk walk{tasks, {}};
    return append_waiter_tasks(self, task, &walk);
}

TalObject *async_stack_trace(RemoteUnwinderObject *self) {
    if (eventloop_record_missing(self, "EventloopDebug section unavailable in get_async_stack_trace")) {
        return nullptr;
    }
    TalObject *result = TalList_New(0);
    if (result == nullptr) {
        fail_memory(self, "Failed to create result list in get_async_stack_trace");
        return nullptr;
    }
    int status = for_each_thread(self, [&](uint64_t tstate, uint64_t thread_id) {
        uint64_t loop = 0;
        uint64_t task = 0;
        if (read_tagged_pointer(self, tstate + ev(self, TAL_EVENTLOOP_TSTATE_RUNNING_LOOP), &loop) < 0) {
            return fail(self, "Failed to read running loop address");
        }
        // The task pointer is looked at only if a loop runs on the thread; otherwise task stays 0
        // and the thread is left out of the result without an error.
        if (loop != 0 &&
            read_remote_pointer(self, tstate + ev(self, TAL_EVENTLOOP_TSTATE_RUNNING_TASK), &task) < 0) {
            return fail(self, "Failed to read running task address");
        }
        if (loop == 0 || task == 0) {
            return 0;
        }
        TalObject *tasks = TalList_New(0);
        if (tasks == nullptr) {
            return fail_memory(self, "Failed to create task list for thread");
        }
        // tasks belongs to this lambda until append_awaited_info takes it, so each earlier failure
        // has to release it.
        if (running_task_chain(self, tstate, task, tasks) < 0) {
            Tal_DECREF(tasks);
            return fail(self, "Failed to process running task chain");
        }
        TalObject *id = TalLong_FromUnsignedLongLong(thread_id);
        if (id == nullptr) {
            Tal_DECREF(tasks);
            return fail(self, "Failed to create thread ID");
        }
        return append_awaited_info(self, id, tasks, result, "Failed to append AwaitedInfo to result");
    });
    if (status < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    return result;
}

/* ---- opening the target -------------------------------------------------- */

struct Mapping {
    uint64_t start = 0;
    std::string path;
};

/* The first mapping, at file offset 0, of a file whose name starts with
   `prefix`. */
bool find_mapping(const std::string &maps, const char *prefix, Mapping *out) {
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t end = maps.find('\n', pos);
        if (end == std::string::npos) {
            end = maps.size();
        }
        std::string line = maps.substr(pos, end - pos);
        pos = end + 1;
        unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
        char perms[8];
        char dev[32];
        int path_at = 0;
        // %n stores where the path begins and is not counted, hence 6 for a full line. Anonymous
        // regions have no path, and names like [heap] do not begin with a slash, so both are
        // passed over.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &start, &stop, perms, &offset, dev,
                        &inode, &path_at) < 6 ||
            offset != 0 || path_at <= 0 || (size_t)path_at >= line.size() || line[path_at] != '/') {
            continue;
        }
        std::string path = line.substr(path_at);
        size_t slash = path.rfind('/');
        // The prefix is compared with the file name alone, so libtalvo3.14.so in whatever
        // directory matches, but a directory of that name does not.
        if (path.compare(slash + 1, std::strlen(prefix), prefix) != 0) {
            continue;
        }
        out->start = start;
        out->path = path;
        return true;
    }
    return false;
}

// Reads until the end instead of asking for the size, since files under /proc commonly report a
// size of 0. A false return means that the file could not be opened, with errno from fopen still
// set for open_target.
bool read_file(const std::string &path, std::string *data) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        data->append(buffer, n);
    }
    std::fclose(f);
    return true;
}

/* The run-time address of a named section of the file mapped at `m`:
   load bias plus the section's address; 0 when there is none. */
uint64_t section_address(const Mapping &m, const char *section, uint64_t *size) {
    std::string data;
    // Works on the file on disk, because section headers are not needed at run time and so need
    // not be mapped in the target.
    if (!read_file(m.path, &data) || data.size() < sizeof(Elf64_Ehdr)) {
        return 0;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    // The file is parsed with the local structures, so its class and entry sizes must match them.
    // Each table is tested as its size against the space behind its offset, which cannot wrap
    // around as offset plus size could.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > data.size() ||
        (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > data.size() - eh.e_shoff || eh.e_phoff > data.size() ||
        (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr) > data.size() - eh.e_phoff) {
        return 0;
    }
    uint64_t first_vaddr = UINT64_MAX;
    for (size_t i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        std::memcpy(&ph, data.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        // The segment at file offset 0 is the one find_mapping reported, so its address and the
        // mapping's start describe the same place.
        if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            first_vaddr = ph.p_vaddr;
            break;
        }
    }
    if (first_vaddr == UINT64_MAX) {
        return 0;
    }
    auto header = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, data.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = header(eh.e_shstrndx);
    if (names.sh_offset > data.size() || names.sh_size > data.size() - names.sh_offset) {
        return 0;
    }
    // The terminator is counted in, so .abc does not match a section called .abcdef.
    size_t wanted = std::strlen(section) + 1;
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh = header(i);
        if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < wanted ||
            std::memcmp(data.data() + names.sh_offset + sh.sh_name, section, wanted) != 0) {
            continue;
        }
        *size = sh.sh_size;
        // Start minus the page-aligned link address is the load bias. A library linked at 0 and
        // mapped at 0x7f0000000000 has its section 0x5000 at 0x7f0000005000; a file linked and
        // mapped at 0x400000 has bias 0.
        return m.start - (first_vaddr & ~(uint64_t)(getpagesize() - 1)) + sh.sh_addr;
    }
    return 0;
}

// Requires offset plus width to lie within image; what names the field in the error message. A
// width of 0 asks only that the offset itself be in range.
struct Bound {
    uint64_t offset;
    uint64_t width;
    uint64_t image;
    const char *what;
};

/* Every record value the readers take lies inside what they copy. */
int check_layouts(RemoteUnwinderObject *self) {
    const _Tal_RuntimeLayout &l = self->runtime_layout;
    const uint64_t *e = self->eventloop_layout;
    const uint64_t tsize = l.thread_state.size;
    const uint64_t task = e[TAL_EVENTLOOP_TASK_SIZE];
    // Lock fields are listed twice, against the buffer and against the target's own size, as the
    // read takes the smaller of the two. Digits have width 0 because read_long_name fetches those
    // outside the structure itself. The kind shift may be at most 29, so that 3 bits still fit in
    // the 32-bit state. gi_iframe is not listed because it is only added to remote addresses.
    std::vector<Bound> bounds = {
        {0, tsize, kTstateBuffer, "thread state size"},
        {0, l.long_object.size, kLongBuffer, "integer size"},
        {l.runtime_lock.locked, 4, kLockImage, "runtime lock held flag"},
        {l.runtime_lock.holder, 8, kLockImage, "runtime lock holder"},
        {l.interpreter_state.threads_head, 8, kInterpImage, "interpreter threads"},
        {l.interpreter_state.threads_main, 8, kInterpImage, "interpreter main thread"},
        {l.interpreter_state.runtime_lock, 8, kInterpImage, "interpreter runtime lock"},
        {l.interpreter_state.code_object_generation, 8, kInterpImage, "code generation"},
        {l.runtime_lock.locked, 4, l.runtime_lock.size, "runtime lock held flag"},
        {l.runtime_lock.holder, 8, l.runtime_lock.size, "runtime lock holder"},
        {l.thread_state.next, 8, tsize, "thread next"},
        {l.thread_state.current_frame, 8, tsize, "thread frame"},
        {l.thread_state.thread_id, 8, tsize, "thread id"},
        {l.thread_state.datastack_chunk, 8, tsize, "thread stack chunk"},
        {l.interpreter_frame.previous, 8, kFrameImage, "frame previous"},
        {l.interpreter_frame.executable, 8, kFrameImage, "frame code"},
        {l.interpreter_frame.instr_ptr, 8, kFrameImage, "frame instruction"},
        {l.interpreter_frame.owner, 1, kFrameImage, "frame owner"},
        {l.interpreter_frame.stackpointer, 8, kFrameImage, "frame stack pointer"},
        {l.code_object.filename, 8, kCodeImage, "code filename"},
        {l.code_object.name, 8, kCodeImage, "code name"},
        {l.code_object.linetable, 8, kCodeImage, "code line table"},
        {l.code_object.firstlineno, 4, kCodeImage, "code first line"},
        {l.object.ob_type, 8, kObjectHead, "object type"},
        {l.type_object.tp_flags, 8, kTypeImage, "type flags"},
        {l.set_object.used, 8, kSetImage, "set used"},
        {l.set_object.table, 8, kSetImage, "set table"},
        {l.set_object.mask, 8, kSetImage, "set mask"},
        {l.long_object.lv_tag, 8, l.long_object.size, "integer tag"},
        {l.long_object.ob_digit, 0, l.long_object.size, "integer digits"},
        {l.bytes_object.ob_size, 8, kBytesHead, "bytes length"},
        {l.unicode_object.length, 8, kStringHead, "string length"},
        {l.unicode_object.state, 4, kStringHead, "string state"},
        {l.unicode_object.kind_shift, 0, 29, "string kind bits"},
        {l.gen_object.gi_frame_state, 1, kGenImage, "generator state"},
    };
    if (self->eventloop_layout_found) {
        std::vector<Bound> more = {
            {0, task, kTaskBuffer, "task size"},
            {e[TAL_EVENTLOOP_TASK_NAME], 8, task, "task name"},
            {e[TAL_EVENTLOOP_TASK_AWAITED_BY], 8, task, "task awaited_by"},
            {e[TAL_EVENTLOOP_TASK_IS_TASK], 1, task, "task is_task"},
            {e[TAL_EVENTLOOP_TASK_AWAITED_BY_IS_SET], 1, task, "task awaited_by_is_set"},
            {e[TAL_EVENTLOOP_TASK_CORO], 8, task, "task coro"},
            {e[TAL_EVENTLOOP_TASK_NODE], 16, task, "task list node"},
            {e[TAL_EVENTLOOP_INTERP_TASKS_HEAD], 16, kInterpImage, "interpreter task list"},
            {e[TAL_EVENTLOOP_TSTATE_RUNNING_LOOP], 8, tsize, "running loop"},
            {e[TAL_EVENTLOOP_TSTATE_RUNNING_TASK], 8, tsize, "running task"},
            {e[TAL_EVENTLOOP_TSTATE_TASKS_HEAD], 16, tsize, "thread task list"},
        };
        bounds.insert(bounds.end(), more.begin(), more.end());
    }
    for (const Bound &b : bounds) {
        // Written with a subtraction, as a wild offset could make offset plus width wrap to a
        // small number.
        if (b.offset > b.image || b.width > b.image - b.offset) {
            TalErr_Format(TalExc_RuntimeError, "Layout record of PID %d is out of range: %s", self->handle.pid,
                          b.what);
            return -1;
        }
    }
    // A mask of 0 would make every string kind invalid, and more than 7 would need more than the 3
    // bits allowed for above.
    if (l.unicode_object.kind_mask == 0 || l.unicode_object.kind_mask > 7) {
        TalErr_Format(TalExc_RuntimeError, "Layout record of PID %d is out of range: %s", self->handle.pid,
                      "string kind bits");
        return -1;
    }
    return 0;
}

/* Finds _eventloop's record, if the target has loaded the module. */
int open_eventloop_record(RemoteUnwinderObject *self, const std::string &maps) {
    Mapping m;
    uint64_t size = 0;
    uint64_t address = 0;
    // Not finding the record is normal for a target that does not use the module, so the object
    // still opens for plain stack traces; only a failing read is an error.
    if (!find_mapping(maps, "_eventloop.", &m) ||
        (address = section_address(m, TAL_EVENTLOOP_LAYOUT_SECTION, &size)) == 0 ||
        size < sizeof(_Tal_EventLoopLayout)) {
        return 0;
    }
    _Tal_EventLoopLayout record;
    if (read_process_memory(&self->handle, address, sizeof record, &record) < 0) {
        return -1;
    }
    // A record of another version is treated as absent, since its values could sit in other
    // places. eventloop_layout_found is set only after the copy.
    if (std::memcmp(record.magic, TAL_EVENTLOOP_LAYOUT_MAGIC, 8) != 0 ||
        record.version != TAL_EVENTLOOP_LAYOUT_VERSION || record.count != TAL_EVENTLOOP_LAYOUT_COUNT) {
        return 0;
    }
    std::memcpy(self->eventloop_layout, record.values, sizeof record.values);
    self->eventloop_layout_found = 1;
    return 0;
}

int open_target(RemoteUnwinderObject *self, bool all_threads) {
    int pid = self->handle.pid;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
    std::string maps;
    if (pid <= 0 || !read_file(path, &maps)) {
        // An absent maps file means there is no such process, so the code becomes ESRCH; pid 0 and
        // negative numbers are answered likewise without a look at /proc.
        if (pid <= 0 || errno == ENOENT) {
            errno = ESRCH;
        }
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    Mapping lib;
    uint64_t size = 0;
    uint64_t address = 0;
    if (!find_mapping(maps, "libtalvo3.14", &lib) ||
        (address = section_address(lib, TAL_LAYOUT_SECTION, &size)) == 0 || size < sizeof(_Tal_RuntimeLayout)) {
        TalErr_Format(TalExc_RuntimeError, "PID %d is not running the Talvo runtime", pid);
        return -1;
    }
    _Tal_RuntimeLayout &l = self->runtime_layout;
    if (read_process_memory(&self->handle, address, sizeof l, &l) < 0) {
        return -1;
    }
    // Cookie, version and size are compared before any offset in the record is used, since another
    // version may arrange them differently. interpreter_main must also leave room for a pointer
    // inside the runtime state.
    if (std::memcmp(l.cookie, TAL_LAYOUT_COOKIE, 8) != 0 || l.version != TAL_LAYOUT_VERSION ||
        l.record_size != sizeof(_Tal_RuntimeLayout) || l.interpreter_main + 8 > l.runtime_state_size) {
        TalErr_Format(TalExc_RuntimeError, "PID %d runs an incompatible Talvo runtime", pid);
        return -1;
    }
    // check_layouts comes after the event-loop record, because it also tests that record's values,
    // and before threads_main is used below.
    if (open_eventloop_record(self, maps) < 0 || check_layouts(self) < 0) {
        return -1;
    }
    uint64_t runtime = reinterpret_cast<uint64_t>(l.runtime_state);
    if (read_process_memory(&self->handle, runtime + l.interpreter_main, 8, &self->interp_address) < 0) {
        return -1;
    }
    if (self->interp_address == 0) {
        TalErr_Format(TalExc_RuntimeError, "PID %d has no Talvo interpreter running", pid);
        return -1;
    }
    // The main thread's address is taken once; with all_threads it stays 0, which unwind_stack
    // reads as a request to follow the list.
    if (!all_threads && read_process_memory(&self->handle, self->interp_address + l.interpreter_state.threads_main,
                                            8, &self->thread_address) < 0) {
        return -1;
    }
    return 0;
}

/* ---- the RemoteUnwinder type --------------------------------------------- */

/*[parser declaration]
module _peerinspect
class _peerinspect.RemoteUnwinder "RemoteUnwinderObject *" ""
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_peerinspect.RemoteUnwinder.__init__
    pid: int
    *
    all_threads: bool = False
    only_active_thread: bool = False
    debug: bool = False
RemoteUnwinder(pid): Inspect stack of a remote Talvo process.
[end of parser declaration]*/
static int _peerinspect_RemoteUnwinder_init_impl(RemoteUnwinderObject *self, int pid, int all_threads,
                                                 int only_active_thread, int debug) {
    if (all_threads && only_active_thread) {
        TalErr_SetString(TalExc_ValueError, "all_threads and only_active_thread cannot both be True");
        return -1;
    }
    // A second __init__ would lose the page buffers, the code cache and the open descriptor of the
    // first, so it is refused. pid is set before the target is opened, so a failed attempt with a
    // nonzero pid blocks another one too.
    if (self->handle.pid != 0) {
        TalErr_SetString(TalExc_RuntimeError, "RemoteUnwinder is already initialized");
        return -1;
    }
    self->state_cache = nullptr;
    self->debug = debug;
    self->only_active_thread = only_active_thread;
    self->handle.pid = pid;
    self->handle.page_size = (size_t)getpagesize();
    // Must be set before the first read: system_read takes a descriptor of 0 or more for an open
    // memory file, and 0 is what a zero-filled object holds.
    self->handle.mem_fd = -1;
    for (PageEntry &entry : self->handle.page_cache) {
        entry = {0, nullptr, 0};
    }
    self->code_generation = 0;
    self->eventloop_layout_found = 0;
    self->code_cache = _Tal_hashtable_new_full(_Tal_hashtable_hash_ptr, _Tal_hashtable_compare_direct, nullptr,
                                               free_code_record, nullptr);
    if (self->code_cache == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    int status = open_target(self, all_threads != 0);
    clear_page_cache(&self->handle);
    return status;
}

/* Runs one method's work and empties the page cache on every path. */
template <typename Work> TalObject *with_cleared_cache(RemoteUnwinderObject *self, Work work) {
    if (self->handle.pid == 0 || self->code_cache == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "RemoteUnwinder is not initialized");
        return nullptr;
    }
    // Cached pages hold for one call, so repeated small reads of a page agree within it, and the
    // next call sees the target afresh.
    TalObject *result = work(self);
    clear_page_cache(&self->handle);
    return result;
}

/*[parser declaration]
_peerinspect.RemoteUnwinder.get_stack_trace
Returns a list of stack traces for threads in the target process.

Each element in the returned list is a ThreadInfo (thread_id, frame_info)
where frame_info is a list of FrameInfo (filename, lineno, funcname),
innermost frame first.

The threads returned depend on the initialization parameters:
- If only_active_thread was True: returns only the thread holding the GIL
- If all_threads was True: returns all threads
- Otherwise: returns only the main thread

Raises:
    RuntimeError: If the target's structures cannot be read or are invalid
    OSError: If reading the target's memory fails
    PermissionError: If access to the target process is denied
    UnicodeDecodeError: If a name in the target cannot be decoded

Example:
    >>> unwinder = RemoteUnwinder(pid)
    >>> for thread_id, frames in unwinder.get_stack_trace():
    ...     print(thread_id, frames[0].funcname)
[end of parser declaration]*/
static TalObject *_peerinspect_RemoteUnwinder_get_stack_trace_impl(RemoteUnwinderObject *self) {
    return with_cleared_cache(self, unwind_stack);
}

/*[parser declaration]
_peerinspect.RemoteUnwinder.get_all_awaited_by
Get all tasks and their awaited_by relationships from the remote process.

Returns a list of AwaitedInfo (thread_id, awaited_by): one per thread, then
one with thread_id 0 for the interpreter-wide task list; awaited_by is a
list of TaskInfo (task_id, task_name, coroutine_stack, awaited_by).

Raises:
    RuntimeError: If EventloopDebug section is not available in the remote process
    MemoryError: If memory allocation fails
    OSError: If reading from the remote process fails

Example:
    >>> for thread_id, tasks in unwinder.get_all_awaited_by():
    ...     print(thread_id, [t.task_name for t in tasks])
[end of parser declaration]*/
static TalObject *_peerinspect_RemoteUnwinder_get_all_awaited_by_impl(RemoteUnwinderObject *self) {
    return with_cleared_cache(self, all_awaited_by);
}

/*[parser declaration]
_peerinspect.RemoteUnwinder.get_async_stack_trace
Get the currently running async tasks and their dependency graphs from the remote process.

Returns a list of AwaitedInfo (thread_id, awaited_by), one per thread that
runs a task: its TaskInfo first, then those of the tasks waiting for it.

Raises:
    RuntimeError: If EventloopDebug section is not available in the target process
    MemoryError: If memory allocation fails
    OSError: If reading from the remote process fails

Example:
    >>> for thread_id, tasks in unwinder.get_async_stack_trace():
    ...     print(thread_id, tasks[0].task_name)
[end of parser declaration]*/
static TalObject *_peerinspect_RemoteUnwinder_get_async_stack_trace_impl(RemoteUnwinderObject *self) {
    return with_cleared_cache(self, async_stack_trace);
}

void unwinder_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<RemoteUnwinderObject *>(op);
    // Read before the object is freed, since the instance holds a reference to its type that is
    // given back last.
    TalTypeObject *type = Tal_TYPE(op);
    _Tal_hashtable_destroy(self->code_cache);
    self->code_cache = nullptr;
    // A zero-filled object whose __init__ did not run has pid 0 and a mem_fd of 0; without this
    // test descriptor 0 would be closed.
    if (self->handle.pid != 0) {
        clear_page_cache(&self->handle);
        self->handle.pid = 0;
        for (PageEntry &entry : self->handle.page_cache) {
            TalMem_RawFree(entry.buffer);
            entry = {0, nullptr, 0};
        }
        if (self->handle.mem_fd >= 0) {
            close(self->handle.mem_fd);
            self->handle.mem_fd = -1;
        }
    }
    TalObject_Free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef unwinder_methods[] = {
    _PEERINSPECT_REMOTEUNWINDER_GET_STACK_TRACE_METHODDEF
    _PEERINSPECT_REMOTEUNWINDER_GET_ALL_AWAITED_BY_METHODDEF
    _PEERINSPECT_REMOTEUNWINDER_GET_ASYNC_STACK_TRACE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot unwinder_slots[] = {
    {Tal_tp_doc, (void *)_peerinspect_RemoteUnwinder_init__doc__},
    {Tal_tp_methods, unwinder_methods},
    {Tal_tp_init, (void *)_peerinspect_RemoteUnwinder_init},
    {Tal_tp_dealloc, (void *)unwinder_dealloc},
    {0, nullptr},
};

TalType_Spec unwinder_spec = {
    "_peerinspect.RemoteUnwinder", sizeof(RemoteUnwinderObject), 0, Tal_TPFLAGS_DEFAULT, unwinder_slots,
};

/* ---- struct sequences and the module -------------------------------------- */

TalStructSequence_Field task_info_fields[] = {
    {"task_id", "Task ID (memory address)"},
    {"task_name", "Task name"},
    {"coroutine_stack", "Coroutine call stack"},
    {"awaited_by", "Tasks awaiting this task"},
    {nullptr, nullptr},
};
TalStructSequence_Field frame_info_fields[] = {
    {"filename", "Source code filename"},
    {"lineno", "Line number"},
    {"funcname", "Function name"},
    {nullptr, nullptr},
};
TalStructSequence_Field coro_info_fields[] = {
    {"call_stack", "Coroutine call stack"},
    {"task_name", "Task name"},
    {nullptr, nullptr},
};
TalStructSequence_Field thread_info_fields[] = {
    {"thread_id", "Thread ID"},
    {"frame_info", "Frame information"},
    {nullptr, nullptr},
};
TalStructSequence_Field awaited_info_fields[] = {
    {"thread_id", "Thread ID"},
    {"awaited_by", "List of tasks awaited by this thread"},
    {nullptr, nullptr},
};

// The order must match the infos array in module_exec, and each count the fields listed for that
// type; the items are filled by position elsewhere in the code.
TalStructSequence_Desc info_descs[] = {
    {"_peerinspect.TaskInfo", "Information about an eventloop task", task_info_fields, 4},
    {"_peerinspect.FrameInfo", "Information about a frame", frame_info_fields, 3},
    {"_peerinspect.CoroInfo", "Information about a coroutine", coro_info_fields, 2},
    {"_peerinspect.ThreadInfo", "Information about a thread", thread_info_fields, 2},
    {"_peerinspect.AwaitedInfo", "Information about what a thread is awaiting", awaited_info_fields, 2},
};

// The slot is filled even if adding fails, so module_clear releases the type in either case; a
// null type leaves a null slot and reports failure.
int add_type(TalObject *module, TalTypeObject **slot, TalTypeObject *type) {
    *slot = type;
    return type != nullptr && TalModule_AddType(module, type) == 0 ? 0 : -1;
}

int module_exec(TalObject *module) {
    ModState *st = module_state(module);
    if (add_type(module, &st->unwinder_type,
                 reinterpret_cast<TalTypeObject *>(
                     TalType_FromMetaclass(nullptr, module, &unwinder_spec, nullptr))) < 0) {
        return -1;
    }
    TalTypeObject **infos[] = {&st->task_info, &st->frame_info, &st->coro_info, &st->thread_info,
                               &st->awaited_info};
    // infos and info_descs run in step; a sixth type needs an entry in both and a new bound here.
    for (size_t i = 0; i < 5; i++) {
        if (add_type(module, infos[i], TalStructSequence_NewType(&info_descs[i])) < 0) {
            return -1;
        }
    }
    return TalModule_AddIntConstant(module, "PROCESS_VM_READV_SUPPORTED", 1);
}

int module_traverse(TalObject *module, visitproc visit, void *arg) {
    ModState *st = module_state(module);
    Tal_VISIT(st->unwinder_type);
    Tal_VISIT(st->task_info);
    Tal_VISIT(st->frame_info);
    Tal_VISIT(st->coro_info);
    Tal_VISIT(st->thread_info);
    Tal_VISIT(st->awaited_info);
    return 0;
}

int module_clear(TalObject *module) {
    ModState *st = module_state(module);
    Tal_CLEAR(st->unwinder_type);
    Tal_CLEAR(st->task_info);
    Tal_CLEAR(st->frame_info);
    Tal_CLEAR(st->coro_info);
    Tal_CLEAR(st->thread_info);
    Tal_CLEAR(st->awaited_info);
    return 0;
}

void module_free(void *module) { module_clear(static_cast<TalObject *>(module)); }

TalMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(module_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef peerinspect_module = {
    TalModuleDef_HEAD_INIT, "_peerinspect",  nullptr,      sizeof(ModState), module_methods,
    module_slots,           module_traverse, module_clear, module_free,
};

}  // namespace

#ifdef PEERINSPECT_TEST_HOOKS
void set_system_read(SystemRead read) { system_read_override = read; }
void refuse_vm_readv(bool refuse) { vm_readv_refused = refuse; }
size_t system_read_count() { return system_read_calls; }

// Points an existing object at other structures, for use with a replaced system read. Both caches
// are emptied because they hold data from the earlier addresses. It returns the verdict of
// check_layouts, so a test can offer a record that is out of range.
int retarget(TalObject *unwinder, const _Tal_RuntimeLayout *layout, const uint64_t *evl, uint64_t interp,
             uint64_t thread) {
    auto *self = reinterpret_cast<RemoteUnwinderObject *>(unwinder);
    self->runtime_layout = *layout;
    self->eventloop_layout_found = evl != nullptr;
    if (evl != nullptr) {
        std::memcpy(self->eventloop_layout, evl, sizeof self->eventloop_layout);
    }
    self->interp_address = interp;
    self->thread_address = thread;
    self->code_generation = 0;
    _Tal_hashtable_clear(self->code_cache);
    clear_page_cache(&self->handle);
    return check_layouts(self);
}

// paged_read, read_string and task_name leave the page cache filled, unlike the methods, so
// clear_cache has to be called when the memory being read has changed.
int paged_read(TalObject *unwinder, uint64_t address, size_t len, void *dst) {
    return paged_remote_read(&reinterpret_cast<RemoteUnwinderObject *>(unwinder)->handle, address, len, dst);
}

void clear_cache(TalObject *unwinder) {
    clear_page_cache(&reinterpret_cast<RemoteUnwinderObject *>(unwinder)->handle);
}

TalObject *read_string(TalObject *unwinder, uint64_t address, size_t max_length) {
    return read_remote_string(reinterpret_cast<RemoteUnwinderObject *>(unwinder), address, max_length);
}

TalObject *task_name(TalObject *unwinder, uint64_t task_address) {
    return read_task_name(reinterpret_cast<RemoteUnwinderObject *>(unwinder), task_address);
}

int line_of(const unsigned char *table, size_t length, int first_line, int64_t index) {
    return line_of_instruction(table, length, first_line, index);
}
#endif

}  // namespace peerinspect

TAL_MODINIT_FUNC TalInit__peerinspect(void) { return TalModuleDef_Init(&peerinspect::peerinspect_module); }
