// _eventloop from native code: retired await iterators are kept on the
// interpreter's free list up to its bound, and the module's layout record,
// located through /proc/self/maps and the module file's section headers,
// leads from the thread state to a live task and its fields. Built by
// tests/eventloop/CMakeLists.txt.
#include "support.h"

#include "eventloop_layout.h"
#include "internal/state.h"

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

/* Tal_Initialize leaves sys.path without the library of Talvo modules. */
void add_library_path() {
    // The flag makes the append happen once per process, although run_code calls this every time.
    // When TALVOPATH is unset the flag stays false, so a later call looks at the environment
    // again.
    static bool added = false;
    const char *lib = getenv("TALVOPATH");
    if (added || lib == nullptr) {
        return;
    }
    Ref path(TalUnicode_FromString(lib));
    TalList_Append(TalSys_GetObject("path"), path.get());
    added = true;
}

// Runs the code as a module body in a fresh dictionary and returns that dictionary, so callers can
// fetch the names the code bound. A failed run gives an empty Ref and leaves the exception pending
// for TakeError. Nothing carries over between calls except interpreter state, so each snippet does
// its own imports.
Ref run_code(const char *code) {
    add_library_path();
    Ref globals(TalDict_New());
    Ref builtins(TalImport_ImportModule("builtins"));
    TalDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    Ref result(TalRun_String(code, Tal_file_input, globals.get(), globals.get()));
    if (!result) {
        return Ref();
    }
    return globals;
}

/* Base address and path of the first mapping of the module's file. */
bool find_module_mapping(const std::string &name, uintptr_t *base, std::string *path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        fields >> range >> perms >> offset >> dev >> inode >> *path;
        // A shared object has several mappings, and section addresses count from the start of the
        // image. Only the one with file offset 0 gives the base: a line starting
        // "7f10a000-7f10b000" with offset 0 yields 0x7f10a000.
        if (std::stoull(offset, nullptr, 16) != 0) {
            continue;
        }
        *base = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        return true;
    }
    return false;
}

/* The load address of a named section, from the file's section headers. */
bool find_section_address(const std::string &path, const char *section, uint64_t *address) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as empty and is turned away here too, before the
    // header copy could run past the data.
    if (data.size() < sizeof(Elf64_Ehdr)) {
        return false;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, data.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shoff == 0) {
        return false;
    }
    // Headers are copied out because their offsets in the byte buffer need not suit the struct's
    // alignment. The stride is the file's own e_shentsize, not sizeof.
    auto section_at = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, data.data() + header.e_shoff + i * header.e_shentsize, sizeof sh);
        return sh;
    };
    // A section header holds no name, only sh_name, an offset into this string table, so the table
    // has to be located before the search.
    Elf64_Shdr names = section_at(header.e_shstrndx);
    for (size_t i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr sh = section_at(i);
        if (std::strcmp(data.data() + names.sh_offset + sh.sh_name, section) == 0) {
            *address = sh.sh_addr;
            return true;
        }
    }
    return false;
}

// Copies a T from a raw address in this process. The address must be mapped for sizeof(T) bytes
// and T must be trivially copyable; nothing is checked and no reference is taken.
template <typename T> T read_at(uintptr_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

// All 300 iterators are alive together before the first is released. Releasing each one straight
// after its creation would let a single entry be reused and never reach the bound.
TEST(EventLoopFreeList, RetiredIteratorsStopAtTheBound) {
    Ref globals = run_code("import eventloop\n"
                           "loop = eventloop.new_event_loop()\n"
                           "fut = loop.create_future()\n");
    ASSERT_TRUE(globals) << TakeError();
    TalObject *fut = TalDict_GetItemString(globals.get(), "fut");
    auto *interp = reinterpret_cast<TalInterpreterState *>(TalInterpreterState_Get());
    std::vector<TalObject *> iterators;
    for (int i = 0; i < 300; i++) {
        TalObject *it = TalObject_GetIter(fut);
        ASSERT_NE(it, nullptr) << TakeError();
        iterators.push_back(it);
    }
    // Creation may have drawn on entries already in the list, so the starting count is only known
    // to be within the bound. Whatever it is, 300 releases are enough to fill the list to 255 and
    // leave some over.
    Tal_ssize_t before = interp->eventloop_future_iter_count;
    for (TalObject *it : iterators) {
        Tal_DECREF(it);
    }
    EXPECT_LE(before, 255);
    EXPECT_EQ(interp->eventloop_future_iter_count, 255);
    Ref reused(TalObject_GetIter(fut));
    ASSERT_TRUE(reused);
    // Taking one iterator from the full list lowers the count from 255 to 254, and the reused
    // object must come back with a fresh reference count of 1.
    EXPECT_EQ(interp->eventloop_future_iter_count, 254);
    EXPECT_EQ(Tal_REFCNT(reused.get()), 1);
    Ref closed(TalObject_CallMethod(TalDict_GetItemString(globals.get(), "loop"), "close", nullptr));
    EXPECT_TRUE(closed) << TakeError();
}

// The task is created but the loop has not run, so it is still pending while its fields are read.
// Setting the running loop by hand gives that thread state field a known value to compare.
TEST(EventLoopLayout, RecordLeadsToALiveTask) {
    Ref globals = run_code("import eventloop, _eventloop\n"
                           "loop = eventloop.new_event_loop()\n"
                           "async def probe():\n"
                           "    pass\n"
                           "coro = probe()\n"
                           "task = loop.create_task(coro, name='probe')\n"
                           "_eventloop._set_running_loop(loop)\n");
    ASSERT_TRUE(globals) << TakeError();
    TalObject *task = TalDict_GetItemString(globals.get(), "task");
    TalObject *loop = TalDict_GetItemString(globals.get(), "loop");
    TalObject *coro = TalDict_GetItemString(globals.get(), "coro");

    uintptr_t base = 0;
    std::string path;
    ASSERT_TRUE(find_module_mapping("_eventloop.so", &base, &path));
    uint64_t section = 0;
    ASSERT_TRUE(find_section_address(path, TAL_EVENTLOOP_LAYOUT_SECTION, &section));
    auto record = read_at<_Tal_EventLoopLayout>(base + section);
    ASSERT_EQ(std::memcmp(record.magic, TAL_EVENTLOOP_LAYOUT_MAGIC, 8), 0);
    EXPECT_EQ(record.version, (uint32_t)TAL_EVENTLOOP_LAYOUT_VERSION);
    // This must stop the test on a mismatch, since the values are indexed by the header's
    // constants below.
    ASSERT_EQ(record.count, (uint32_t)TAL_EVENTLOOP_LAYOUT_COUNT);
    const uint64_t *v = record.values;
    EXPECT_EQ(v[TAL_EVENTLOOP_TSTATE_SIZE], sizeof(TalThreadState));
    EXPECT_EQ(v[TAL_EVENTLOOP_INTERP_SIZE], sizeof(TalInterpreterState));
    EXPECT_LE(v[TAL_EVENTLOOP_TASK_SIZE], (uint64_t)TAL_EVENTLOOP_READER_TASK_MAX);
    EXPECT_EQ(v[TAL_EVENTLOOP_TASK_SIZE], (uint64_t)Tal_TYPE(task)->tp_basicsize);

    auto tstate = reinterpret_cast<uintptr_t>(TalThreadState_Get());
    EXPECT_EQ(read_at<TalObject *>(tstate + v[TAL_EVENTLOOP_TSTATE_RUNNING_LOOP]), loop);
    // A loop is marked as running, but no task is being stepped, so this field stays null.
    EXPECT_EQ(read_at<TalObject *>(tstate + v[TAL_EVENTLOOP_TSTATE_RUNNING_TASK]), nullptr);

    // The list is circular and its head sits inside the thread state. The first word of a node is
    // the next pointer, so an empty list points back to the sentinel and the loop body is not
    // entered.
    uintptr_t sentinel = tstate + v[TAL_EVENTLOOP_TSTATE_TASKS_HEAD];
    bool found = false;
    for (uintptr_t node = read_at<uintptr_t>(sentinel); node != sentinel; node = read_at<uintptr_t>(node)) {
        // Links point at the node embedded in a task, not at the task's start. With a node offset
        // of 0x40, a node at 0x1040 belongs to the task at 0x1000.
        uintptr_t candidate = node - v[TAL_EVENTLOOP_TASK_NODE];
        if (candidate != reinterpret_cast<uintptr_t>(task)) {
            continue;
        }
        found = true;
        TalObject *name = read_at<TalObject *>(candidate + v[TAL_EVENTLOOP_TASK_NAME]);
        EXPECT_EQ(talvo_test::Text(name), "probe");
        EXPECT_EQ(read_at<TalObject *>(candidate + v[TAL_EVENTLOOP_TASK_CORO]), coro);
        EXPECT_EQ(read_at<uint8_t>(candidate + v[TAL_EVENTLOOP_TASK_IS_TASK]), 1);
        EXPECT_EQ(read_at<uint8_t>(candidate + v[TAL_EVENTLOOP_TASK_AWAITED_BY_IS_SET]), 0);
        EXPECT_EQ(read_at<TalObject *>(candidate + v[TAL_EVENTLOOP_TASK_AWAITED_BY]), nullptr);
    }
    EXPECT_TRUE(found);

    // The mark set by hand is cleared before the loop runs for real, and the task is then finished
    // before the loop is closed.
    Ref finish = run_code("import _eventloop\n"
                          "_eventloop._set_running_loop(None)\n");
    ASSERT_TRUE(finish) << TakeError();
    Ref done(TalObject_CallMethod(loop, "run_until_complete", "O", task));
    EXPECT_TRUE(done) << TakeError();
    Ref closed(TalObject_CallMethod(loop, "close", nullptr));
    EXPECT_TRUE(closed) << TakeError();
}

}  // namespace
