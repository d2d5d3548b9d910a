/* Support for the Linux perf profiler: the perf map file
   /tmp/perf-<pid>.map, whose lines "<hex start> <hex size> <name>" name
   code that has no symbols, and the trampolines: a small x86_64 stub per
   Talvo code object through which the evaluation loop runs that code's
   frames, so that samples inside the loop are attributed to the Talvo
   function (the -X perf option). The map lies in the shared /tmp: it is
   opened without following a symbolic link, and only when it is a plain
   file of the calling user. Part of libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/state.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

namespace {

struct PerfMap {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    FILE *file = nullptr;
    pid_t pid = 0; /* the process the open file belongs to */
};
PerfMap perf_map;

std::string map_path(pid_t pid) { return "/tmp/perf-" + std::to_string((long)pid) + ".map"; }

/* Opens (creating or appending to) the map of this process. Mutex held.
   0, or -1 with errno. */
int map_open() {
    pid_t pid = getpid();
    if (perf_map.file != nullptr && perf_map.pid == pid) return 0;
    if (perf_map.file != nullptr) {
        /* A child of the process that opened it: that file is the parent's. */
        fclose(perf_map.file);
        perf_map.file = nullptr;
    }
    std::string path = map_path(pid);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    perf_map.file = f;
    perf_map.pid = pid;
    return 0;
}

/* ---- trampolines ---------------------------------------------------------------

   A trampoline is called as stub(tstate, frame, throwflag, evaluator) and
   calls evaluator(tstate, frame, throwflag) inside a frame of its own:
       push %rbp; mov %rsp,%rbp; call *%rcx; pop %rbp; ret
   Stubs are copied into pages that are writable only while a stub is
   added, and stay until the process ends. */

typedef TalObject *(*Evaluator)(TalThreadState *, TalInterpreterFrame *, int);
typedef TalObject *(*Trampoline)(TalThreadState *, TalInterpreterFrame *, int, Evaluator);

constexpr unsigned char kStub[] = {0x55, 0x48, 0x89, 0xe5, 0xff, 0xd1, 0x5d, 0xc3};
constexpr size_t kStubSize = 16; /* each stub's slot, padded with int3 */

struct Arena {
    unsigned char *pages = nullptr;
    size_t size = 0;
    size_t used = 0;
};
Arena arena;
bool persist_after_fork = false;
bool trampolines_on = false;
/* Each interpreter numbers the extra slots of its code objects itself:
   the trampolines' slot of each, by interpreter id. trampoline_mutex
   guards it and the arena, since interpreters with a runtime lock of their
   own compile trampolines at the same time. */
pthread_mutex_t trampoline_mutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<int64_t, Tal_ssize_t> extra_indices;
bool atfork_registered = false;

void no_free(void *) {}

/* A new stub, or NULL with errno. */
unsigned char *stub_new() {
#if defined(__x86_64__)
    if (arena.pages == nullptr || arena.used + kStubSize > arena.size) {
        size_t size = (size_t)sysconf(_SC_PAGESIZE) * 16;
        void *p = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        arena = {(unsigned char *)p, size, 0};
    }
    unsigned char *stub = arena.pages + arena.used;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char *first = (unsigned char *)((uintptr_t)stub & ~(uintptr_t)(page - 1));
    size_t span = (size_t)(stub + kStubSize - first);
    if (mprotect(first, span, PROT_READ | PROT_WRITE) < 0) return nullptr;
    memset(stub, 0xcc, kStubSize);
    memcpy(stub, kStub, sizeof(kStub));
    if (mprotect(first, span, PROT_READ | PROT_EXEC) < 0) return nullptr;
    __builtin___clear_cache((char *)stub, (char *)stub + kStubSize);
    arena.used += kStubSize;
    return stub;
#else
    errno = ENOTSUP;
    return nullptr;
#endif
}

/* The calling interpreter's slot for trampolines, asked for on first use;
   -1 with errno when it has none left. */
Tal_ssize_t extra_index_here() {
    int64_t id = TalInterpreterState_GetID(TalInterpreterState_Get());
    thread_local int64_t cached_id = -1;
    thread_local Tal_ssize_t cached_index = -1;
    if (id == cached_id) return cached_index;
    Tal_ssize_t index = -1;
    pthread_mutex_lock(&trampoline_mutex);
    try {
        auto found = extra_indices.find(id);
        if (found != extra_indices.end()) {
            index = found->second;
        } else if ((index = TalUnstable_Eval_RequestCodeExtraIndex(no_free)) >= 0) {
            extra_indices.emplace(id, index);
        }
    } catch (...) {
        index = -1;
    }
    pthread_mutex_unlock(&trampoline_mutex);
    if (index < 0) {
        TalErr_Clear();
        errno = ENOMEM;
        return -1;
    }
    cached_id = id;
    cached_index = index;
    return index;
}

/* The trampoline of a code object, compiled on first use; NULL with
   errno when none can be made. */
Trampoline trampoline_of(TalCodeObject *co) {
    Tal_ssize_t extra_index = extra_index_here();
    if (extra_index < 0) return nullptr;
    void *extra = nullptr;
    if (TalUnstable_Code_GetExtra((TalObject *)co, extra_index, &extra) < 0) {
        TalErr_Clear();
        return nullptr;
    }
    if (extra != nullptr) return (Trampoline)extra;
    pthread_mutex_lock(&trampoline_mutex);
    unsigned char *stub = stub_new();
    pthread_mutex_unlock(&trampoline_mutex);
    if (stub == nullptr) return nullptr;
    const char *qualname = TalUnicode_Check(co->co_qualname) ? TalUnicode_AsUTF8(co->co_qualname) : nullptr;
    const char *filename = TalUnicode_Check(co->co_filename) ? TalUnicode_AsUTF8(co->co_filename) : nullptr;
    if (qualname == nullptr || filename == nullptr) TalErr_Clear();
    std::string name = std::string("talvo::") + (qualname ? qualname : "?") + ":" + (filename ? filename : "?");
    if (TalUnstable_WritePerfMapEntry(stub, (unsigned int)kStubSize, name.c_str()) < 0) return nullptr;
    if (TalUnstable_Code_SetExtra((TalObject *)co, extra_index, stub) < 0) {
        TalErr_Clear();
        return nullptr;
    }
    return (Trampoline)(void *)stub;
}

TalObject *perf_eval(TalThreadState *ts, TalInterpreterFrame *frame, int throwflag) {
    TalCodeObject *co = (TalCodeObject *)TalStackRef_AsObject(frame->f_executable);
    Trampoline t = TalCode_Check((TalObject *)co) ? trampoline_of(co) : nullptr;
    if (t == nullptr) return _TalEval_EvalFrameDefault(ts, frame, throwflag);
    return t(ts, frame, throwflag, _TalEval_EvalFrameDefault);
}

/* In a child: without persistence the trampolines stop and the parent's
   map is not written to; with it, the child's map starts as a copy of the
   parent's, so the stubs it inherited keep their names. */
void after_fork_child() {
    pid_t parent = perf_map.pid;
    bool had_map = perf_map.file != nullptr;
    if (perf_map.file != nullptr) {
        fclose(perf_map.file);
        perf_map.file = nullptr;
    }
    perf_map.mutex = PTHREAD_MUTEX_INITIALIZER;
    trampoline_mutex = PTHREAD_MUTEX_INITIALIZER;
    if (!trampolines_on || !persist_after_fork) {
        if (trampolines_on) {
            trampolines_on = false;
            TalInterpreterState *interp =
                _TalRuntime.main_tstate != nullptr ? _TalRuntime.main_tstate->interp : nullptr;
            if (interp != nullptr && interp->eval_frame == (void *)perf_eval) interp->eval_frame = nullptr;
        }
        return;
    }
    if (!had_map || map_open() < 0) return;
    std::string from = map_path(parent);
    int fd = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) fwrite(buf, 1, (size_t)n, perf_map.file);
    close(fd);
    fflush(perf_map.file);
}

}  // namespace

int TalUnstable_PerfMapState_Init(void) {
    pthread_mutex_lock(&perf_map.mutex);
    int r = map_open();
    pthread_mutex_unlock(&perf_map.mutex);
    return r;
}

int TalUnstable_WritePerfMapEntry(const void *code_addr, unsigned int code_size, const char *entry_name) {
    pthread_mutex_lock(&perf_map.mutex);
    int r = map_open();
    if (r == 0) {
        fprintf(perf_map.file, "%" PRIxPTR " %x %s\n", (uintptr_t)code_addr, code_size, entry_name);
        r = fflush(perf_map.file) == 0 ? 0 : -1;
    }
    pthread_mutex_unlock(&perf_map.mutex);
    return r;
}

void TalUnstable_PerfMapState_Fini(void) {
    pthread_mutex_lock(&perf_map.mutex);
    if (perf_map.file != nullptr) {
        fclose(perf_map.file);
        perf_map.file = nullptr;
    }
    pthread_mutex_unlock(&perf_map.mutex);
}

int TalUnstable_PerfTrampoline_CompileCode(TalCodeObject *code) {
    if (code == nullptr || !TalCode_Check((TalObject *)code)) return -1;
    return trampoline_of(code) != nullptr ? 0 : -1;
}

int TalUnstable_PerfTrampoline_SetPersistAfterFork(int enable) {
    persist_after_fork = enable != 0;
    return 1;
}

int _TalPerfTrampoline_Activate(void) {
#if defined(__x86_64__)
    if (!atfork_registered) {
        if (pthread_atfork(nullptr, nullptr, after_fork_child) != 0) return -1;
        atfork_registered = true;
    }
    if (TalUnstable_PerfMapState_Init() < 0) return -1;
    TalInterpreterState *interp = TalInterpreterState_Get();
    _TalInterpreterState_SetEvalFrameFunc(interp, perf_eval);
    trampolines_on = true;
    return 0;
#else
    errno = ENOTSUP;
    return -1;
#endif
}

void _TalPerfTrampoline_Deactivate(void) {
    TalInterpreterState *interp = TalInterpreterState_Get();
    if (interp->eval_frame == (void *)perf_eval) _TalInterpreterState_SetEvalFrameFunc(interp, nullptr);
    trampolines_on = false;
}

int _TalPerfTrampoline_IsActive(void) { return trampolines_on; }
