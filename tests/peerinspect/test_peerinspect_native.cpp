// _peerinspect from native code: the runtime layout record, found the way
// a reader in another process finds it, decodes this live process; and the
// unwinder over a fake memory behind the read primitive, where every size
// and link read from the target is bounded. Built by
// tests/peerinspect/CMakeLists.txt with the module's source and its test
// hooks.
#include "support.h"

#include "../../Modules/_eventloop/eventloop_layout.h"
#include "peerinspect.h"

#include <elf.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <array>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using talvo_test::Ref;
using talvo_test::TakeError;

namespace {

// The same layout record is checked from two sides. First its offsets are applied to this
// process's own memory and compared with what the runtime API reports. Then the FakeTarget fixture
// builds interpreters, frames, tasks and strings in a byte buffer at those offsets, diverts the
// module's system reads to it through fake_read and the global fake pointer, and compares the
// results or error texts of the unwinder. One further test lets the real reader run on this
// process with its first means of reading refused.
template <typename T> T read_at(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

/* Load address of a section of the library whose file name starts with
   `prefix`: the first mapping's start minus the first segment's address,
   plus the section's address. */
uint64_t find_section(const std::string &prefix, const char *section) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        // The mapping at file offset 0 is the one that starts at the load address; later mappings
        // of the same library are passed over. A path without a slash is compared from its first
        // character, since npos + 1 is 0.
        if (path.empty() || std::stoull(offset, nullptr, 16) != 0 ||
            path.compare(path.rfind('/') + 1, prefix.size(), prefix) != 0) {
            continue;
        }
        uint64_t base = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        std::ifstream file(path, std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        Elf64_Ehdr eh;
        std::memcpy(&eh, data.data(), sizeof eh);
        Elf64_Shdr names;
        // Section headers name themselves by offset into a string table, which is itself a
        // section, found through e_shstrndx. It has to be located before any name can be compared.
        std::memcpy(&names, data.data() + eh.e_shoff + eh.e_shstrndx * sizeof names, sizeof names);
        for (size_t i = 0; i < eh.e_shnum; i++) {
            Elf64_Shdr sh;
            std::memcpy(&sh, data.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
            if (std::strcmp(data.data() + names.sh_offset + sh.sh_name, section) == 0) {
                // Adding sh_addr to the mapping's start gives a live address for a library whose
                // first segment is linked at address 0.
                return base + sh.sh_addr;
            }
        }
    }
    // Zero stands for both a missing library and a missing section.
    return 0;
}

TEST(RuntimeLayout, RecordDecodesThisProcess) {
    uint64_t at = find_section("libtalvo3.14", TAL_LAYOUT_SECTION);
    // The executable may hold a copy of the record; the section holds the same.
    ASSERT_NE(at, 0u);
    ASSERT_EQ(
        std::memcmp(reinterpret_cast<const void *>(at), &_Tal_RuntimeLayoutRecord, sizeof(_Tal_RuntimeLayout)), 0);
    const _Tal_RuntimeLayout &l = *reinterpret_cast<const _Tal_RuntimeLayout *>(at);
    ASSERT_EQ(std::memcmp(l.cookie, TAL_LAYOUT_COOKIE, 8), 0);
    EXPECT_EQ(l.record_size, sizeof(_Tal_RuntimeLayout));

    // runtime_state is an address, while the other members used from here on are offsets, added to
    // the address of the object read before them.
    auto runtime = reinterpret_cast<uint64_t>(l.runtime_state);
    auto interp = read_at<uint64_t>(runtime + l.interpreter_main);
    EXPECT_EQ(interp, reinterpret_cast<uint64_t>(TalInterpreterState_Main()));
    EXPECT_EQ(read_at<uint64_t>(runtime + l.interpreters_head), interp);
    auto tstate = read_at<uint64_t>(interp + l.interpreter_state.threads_main);
    EXPECT_EQ(tstate, reinterpret_cast<uint64_t>(TalThreadState_Get()));
    EXPECT_EQ(read_at<uint64_t>(tstate + l.thread_state.thread_id), (uint64_t)pthread_self());
    EXPECT_EQ(read_at<uint64_t>(tstate + l.thread_state.interp), interp);

    // This thread holds the runtime lock.
    auto lock = read_at<uint64_t>(interp + l.interpreter_state.runtime_lock);
    EXPECT_EQ(read_at<int32_t>(lock + l.runtime_lock.locked), 1);
    EXPECT_EQ(read_at<uint64_t>(lock + l.runtime_lock.holder), tstate);
    // Saving the thread state releases the lock, so its locked word drops to 0. No runtime object
    // may be touched until the state is restored, which is why the plain memory read stands alone
    // in between.
    TalThreadState *saved = TalEval_SaveThread();
    EXPECT_EQ(read_at<int32_t>(lock + l.runtime_lock.locked), 0);
    TalEval_RestoreThread(saved);

    // Strings of each kind: length in code points, the kind from the state word.
    const struct {
        const char *utf8;
        int kind;
        Tal_ssize_t length;
    } strings[] = {{"plain", 1, 5}, {"caf\xc3\xa9", 1, 4}, {"\xce\xa9mega", 2, 5}, {"\xf0\xa0\x80\x80x", 4, 2}};
    // The widest code point decides the kind: U+00E9 still fits one byte, U+03A9 needs two and
    // U+20000 needs four. Lengths count code points, so the five UTF-8 bytes of the second string
    // give 4.
    for (const auto &s : strings) {
        Ref text(TalUnicode_FromString(s.utf8));
        auto a = reinterpret_cast<uint64_t>(text.get());
        uint32_t state = read_at<uint32_t>(a + l.unicode_object.state);
        EXPECT_EQ((int)((state >> l.unicode_object.kind_shift) & l.unicode_object.kind_mask), s.kind) << s.utf8;
        EXPECT_EQ(read_at<int64_t>(a + l.unicode_object.length), s.length);
        // Building a second string from the raw characters proves that they start at the same
        // offset for every kind tested.
        Ref copy(TalUnicode_FromKindAndData(s.kind, reinterpret_cast<const void *>(a + l.unicode_object.size),
                                            s.length));
        EXPECT_EQ(TalUnicode_Compare(copy.get(), text.get()), 0) << s.utf8;
    }
    // With next at offset 0, a list node's address is also the address of its link. link_task and
    // the list sentinels of the fake target write their links on that basis.
    EXPECT_EQ(l.llist_node.next, 0u);
    Ref set(TalSet_New(nullptr));
    // An empty set has a table of 8 slots and so a mask of 7, the value the fake set in
    // AwaiterSets uses as well.
    EXPECT_EQ(read_at<int64_t>(reinterpret_cast<uint64_t>(set.get()) + l.set_object.mask), 7);
}

/* ---- a fake target ------------------------------------------------------ */

constexpr uint64_t kBase = 0x10000000;
// 8 MiB is 2048 pages, enough for the highest page a test touches directly, number 1100.
constexpr size_t kFakeSize = 8u << 20;

// Target memory with addresses counted from kBase. It starts zeroed, so a pointer or flag that a
// test does not write reads as null or 0. Allocation only moves next forward, beginning one page
// in, and nothing is given back; callers must stay within kFakeSize.
struct FakeMemory {
    std::vector<char> bytes = std::vector<char>(kFakeSize);
    uint64_t next = kBase + 4096;

    uint64_t alloc(size_t size) {
        uint64_t at = next;
        // Sizes are rounded up to 16, so 88 takes 96 bytes. Addresses stay 16-aligned, which keeps
        // their low bit free for the tag put_frame adds.
        next += (size + 15) & ~size_t{15};
        return at;
    }
    char *at(uint64_t address) { return bytes.data() + (address - kBase); }
    template <typename T> void put(uint64_t address, T value) { std::memcpy(at(address), &value, sizeof value); }
};

// fake_read is a plain function without a context argument, so it finds the current test's memory
// here. The pointer must be set for as long as fake_read is installed.
FakeMemory *fake = nullptr;

// Stands in for the system read: 0 on success, otherwise an errno value, with the process id
// ignored. The whole span must lie inside the buffer, so stray pointers such as 0x1000 fail with
// EFAULT as they would in a real target.
int fake_read(int, uint64_t address, size_t len, void *dst) {
    if (address < kBase || address + len > kBase + kFakeSize) {
        return EFAULT;
    }
    std::memcpy(dst, fake->at(address), len);
    return 0;
}

const _Tal_RuntimeLayout &L() { return _Tal_RuntimeLayoutRecord; }

// Each test gets its own memory, module and unwinder, with one interpreter, one thread and empty
// task lists already in place. Tests add objects and links, then call the unwinder.
class FakeTarget : public ::testing::Test {
protected:
    void SetUp() override {
        memory = std::make_unique<FakeMemory>();
        fake = memory.get();
        // The init function returns the definition rather than a finished module, so the module is
        // created from a minimal spec and executed by hand, without an import.
        TalModuleDef *def = reinterpret_cast<TalModuleDef *>(TalInit__peerinspect());
        Ref kwds(TalDict_New());
        Ref name(TalUnicode_FromString("_peerinspect"));
        TalDict_SetItemString(kwds.get(), "name", name.get());
        Ref spec(_TalNamespace_New(kwds.get()));
        module = Ref(TalModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module) << TakeError();
        ASSERT_EQ(TalModule_ExecDef(module.get(), def), 0) << TakeError();
        Ref type(TalObject_GetAttrString(module.get(), "RemoteUnwinder"));
        Ref args(Tal_BuildValue("(i)", (int)getpid()));
        Ref kw(Tal_BuildValue("{s:O}", "debug", Tal_False));
        unwinder = Ref(TalObject_Call(type.get(), args.get(), kw.get()));
        ASSERT_TRUE(unwinder) << TakeError();
        // The unwinder is constructed on this live process, so the fake reader may take over only
        // after that. retarget then points it at the fake interpreter.
        peerinspect::set_system_read(fake_read);

        /* Task: name 16, awaited_by 24, is_task 32, set flag 33, coro 40, node 48. */
        ev = {256, 16, 24, 32, 33, 40, 48, 7880, 4000, L().thread_state.size, 0, 0, 0};
        // The event loop's thread fields sit at the very end of the thread state: the list head
        // fills its last 16 bytes, with the loop and task pointers below it.
        ev[TAL_EVENTLOOP_TSTATE_RUNNING_LOOP] = L().thread_state.size - 40;
        ev[TAL_EVENTLOOP_TSTATE_RUNNING_TASK] = L().thread_state.size - 32;
        ev[TAL_EVENTLOOP_TSTATE_TASKS_HEAD] = L().thread_state.size - 16;
        interp = memory->alloc(8192);
        tstate = memory->alloc(L().thread_state.size);
        memory->put(interp + L().interpreter_state.threads_head, tstate);
        memory->put(interp + L().interpreter_state.threads_main, tstate);
        memory->put(tstate + L().thread_state.thread_id, uint64_t{77});
        // An empty task list is a sentinel that links to itself. Left at zero it would count as a
        // broken list, an error LinksThatLoopAreBounded provokes on purpose.
        uint64_t sentinel = tstate + ev[TAL_EVENTLOOP_TSTATE_TASKS_HEAD];
        memory->put(sentinel, sentinel);
        uint64_t isentinel = interp + ev[TAL_EVENTLOOP_INTERP_TASKS_HEAD];
        memory->put(isentinel, isentinel);
        int_type = memory->alloc(416);
        // The flag bits are all these fake types contain: bit 24 marks integers and bit 28
        // strings, which is how a task's name is told apart.
        memory->put(int_type + L().type_object.tp_flags, uint64_t{1} << 24);
        str_type = memory->alloc(416);
        memory->put(str_type + L().type_object.tp_flags, uint64_t{1} << 28);
        retarget(&L());
    }
    void TearDown() override {
        // The real reader comes back before fake is cleared, so no read can reach fake_read
        // without memory behind it.
        peerinspect::set_system_read(nullptr);
        unwinder.reset();
        module.reset();
        fake = nullptr;
    }

    int retarget(const _Tal_RuntimeLayout *layout, bool with_ev = true) {
        // Returns 0, or -1 with an exception set. Without with_ev the event loop offsets are
        // passed as null.
        return peerinspect::retarget(unwinder.get(), layout, with_ev ? ev.data() : nullptr, interp, 0);
    }

    // Four bytes per character leave room for every kind. The kind must be wide enough for the
    // text, as the copy keeps just its low bytes: U+0101 as kind 2 is stored as 01 01.
    uint64_t make_str(const std::u32string &text, int kind) {
        uint64_t s = memory->alloc(L().unicode_object.size + text.size() * 4 + 64);
        memory->put(s + L().object.ob_type, str_type);
        memory->put(s + L().unicode_object.length, (int64_t)text.size());
        memory->put(s + L().unicode_object.state, (uint32_t)kind << L().unicode_object.kind_shift);
        for (size_t i = 0; i < text.size(); i++) {
            char *c = memory->at(s + L().unicode_object.size + i * kind);
            uint32_t cp = text[i];
            std::memcpy(c, &cp, kind);  // little-endian: the low bytes
        }
        return s;
    }
    uint64_t make_bytes(const std::string &data) {
        uint64_t b = memory->alloc(L().bytes_object.ob_sval + data.size() + 1);
        memory->put(b + L().bytes_object.ob_size, (int64_t)data.size());
        std::memcpy(memory->at(b + L().bytes_object.ob_sval), data.data(), data.size());
        return b;
    }
    // The name has to be ASCII, because it is widened char by char and stored as kind 1. The table
    // is passed raw so that tests control the line found for an instruction.
    uint64_t make_code(const char *name, int first_line, const std::string &table) {
        uint64_t c = memory->alloc(L().code_object.co_code_adaptive + 64);
        std::u32string wide(name, name + std::strlen(name));
        memory->put(c + L().code_object.name, make_str(wide, 1));
        memory->put(c + L().code_object.filename, make_str(U"fake.tv", 1));
        memory->put(c + L().code_object.linetable, make_bytes(table));
        memory->put(c + L().code_object.firstlineno, (int32_t)first_line);
        return c;
    }
    /* Writes a frame of `code` at `frame`, at instruction index 0. */
    void put_frame(uint64_t frame, uint64_t code, uint64_t previous, int8_t owner = 0) {
        // The low bit is a tag on the reference that the unwinder has to strip before using the
        // address.
        memory->put(frame + L().interpreter_frame.executable, code | 1);
        memory->put(frame + L().interpreter_frame.previous, previous);
        memory->put(frame + L().interpreter_frame.instr_ptr, code + L().code_object.co_code_adaptive);
        memory->put(frame + L().interpreter_frame.owner, owner);
    }
    // The tag holds the digit count shifted left by 3, with 2 in the low bits for a negative
    // number; digits are 30 bits each, lowest first. Tag and digits are written independently, so
    // the caller must keep them in step.
    uint64_t make_long(int64_t tag, std::vector<uint32_t> digits) {
        uint64_t n = memory->alloc(64);
        memory->put(n + L().object.ob_type, int_type);
        memory->put(n + L().long_object.lv_tag, tag);
        for (size_t i = 0; i < digits.size(); i++) {
            memory->put(n + L().long_object.ob_digit + 4 * i, digits[i]);
        }
        return n;
    }
    // Coroutine, waiters and list links remain null until a test sets them.
    uint64_t make_task(uint64_t name) {
        uint64_t t = memory->alloc(ev[TAL_EVENTLOOP_TASK_SIZE]);
        memory->put(t + ev[TAL_EVENTLOOP_TASK_NAME], name);
        memory->put(t + ev[TAL_EVENTLOOP_TASK_IS_TASK], uint8_t{1});
        return t;
    }
    /* Links the task into the thread's task list. */
    void link_task(uint64_t task) {
        uint64_t sentinel = tstate + ev[TAL_EVENTLOOP_TSTATE_TASKS_HEAD];
        uint64_t node = task + ev[TAL_EVENTLOOP_TASK_NODE];
        // Inserts at the head, so the old link must be read before the sentinel is overwritten. In
        // an empty list the node ends up pointing back at the sentinel. Just the forward link is
        // maintained.
        memory->put(node, read_fake<uint64_t>(sentinel));
        memory->put(sentinel, node);
    }
    template <typename T> T read_fake(uint64_t address) {
        T v;
        std::memcpy(&v, memory->at(address), sizeof v);
        return v;
    }

    // Returns the repr of the result or the text of the exception, so a test can compare either
    // outcome with one string.
    std::string call(const char *method) {
        Ref result(TalObject_CallMethod(unwinder.get(), method, nullptr));
        if (!result) {
            return TakeError();
        }
        Ref text(TalObject_Repr(result.get()));
        return TalUnicode_AsUTF8(text.get());
    }

    std::unique_ptr<FakeMemory> memory;
    Ref module;
    Ref unwinder;
    std::array<uint64_t, TAL_EVENTLOOP_LAYOUT_COUNT> ev{};
    uint64_t interp = 0, tstate = 0, int_type = 0, str_type = 0;
};

TEST_F(FakeTarget, OneSystemReadPerPageAndCall) {
    char buffer[64];
    size_t before = peerinspect::system_read_count();
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 8192 + 10, 8, buffer), 0);
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 8192 + 100, 16, buffer), 0);
    // Offsets 10 and 100 lie on the same page, so the second read is served from the cache.
    EXPECT_EQ(peerinspect::system_read_count() - before, 1u);
    peerinspect::clear_cache(unwinder.get());
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 8192 + 10, 8, buffer), 0);
    EXPECT_EQ(peerinspect::system_read_count() - before, 2u);
    // Across a page boundary: straight to the system, and exact.
    memory->put(kBase + 3 * 4096 - 4, uint64_t{0x1122334455667788});
    uint64_t across = 0;
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 3 * 4096 - 4, 8, &across), 0);
    // The value was written after the page holding its first four bytes had been cached, so an
    // exact result shows that the stale copy was not used.
    EXPECT_EQ(across, 0x1122334455667788u);
    EXPECT_EQ(peerinspect::system_read_count() - before, 3u);
    // With all 1024 entries in use, a miss still reads.
    for (uint64_t page = 0; page < 1023; page++) {
        // These 1023 pages join the one still cached from above and fill the 1024 entries. The
        // page read next lies outside them.
        ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + (16 + page) * 4096, 8, buffer), 0);
    }
    size_t full = peerinspect::system_read_count();
    memory->put(kBase + 1100 * 4096, uint64_t{42});
    uint64_t value = 0;
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 1100 * 4096, 8, &value), 0);
    EXPECT_EQ(value, 42u);
    ASSERT_EQ(peerinspect::paged_read(unwinder.get(), kBase + 1100 * 4096, 8, &value), 0);
    // Both reads of the new page went to the system, so a full cache neither stores it nor drops
    // an older entry for it.
    EXPECT_EQ(peerinspect::system_read_count() - full, 2u);
    // A read the system refuses surfaces as its OSError.
    EXPECT_EQ(peerinspect::paged_read(unwinder.get(), 0x1000, 8, buffer), -1);
    EXPECT_EQ(TakeError().rfind("OSError", 0), 0u);
}

TEST_F(FakeTarget, RecordValuesBeyondTheBuffersAreRefused) {
    _Tal_RuntimeLayout bad = L();
    bad.thread_state.size = 825;
    EXPECT_EQ(retarget(&bad), -1);
    EXPECT_NE(TakeError().find("out of range: thread state size"), std::string::npos);
    // Starting again from the good record leaves one bad value at a time, and the message shows
    // which check refused it.
    bad = L();
    bad.long_object.size = 33;
    EXPECT_EQ(retarget(&bad), -1);
    EXPECT_NE(TakeError().find("integer size"), std::string::npos);
    bad = L();
    bad.interpreter_frame.owner = 88;
    EXPECT_EQ(retarget(&bad), -1);
    EXPECT_NE(TakeError().find("frame owner"), std::string::npos);
    bad = L();
    bad.code_object.linetable = 209;
    EXPECT_EQ(retarget(&bad), -1);
    EXPECT_NE(TakeError().find("code line table"), std::string::npos);
    ev[TAL_EVENTLOOP_TASK_SIZE] = 4097;
    EXPECT_EQ(retarget(&L()), -1);
    EXPECT_NE(TakeError().find("task size"), std::string::npos);
    // The task size in ev is still out of range here, yet the call succeeds because those offsets
    // are not passed.
    EXPECT_EQ(retarget(&L(), false), 0);
}

TEST_F(FakeTarget, StackChunkSizesAreBounded) {
    uint64_t code = make_code("f", 5, std::string("\xeb\x04", 2));  // 4 units, line + 2
    // The extra 4096 bytes back the frame placed near the chunk's end below, which runs past the
    // chunk's own 16384 bytes.
    uint64_t chunk = memory->alloc(16384 + 4096);
    memory->put(tstate + L().thread_state.datastack_chunk, chunk);
    for (uint64_t size : {uint64_t{23}, uint64_t{(16u << 20) + 1}}) {
        // A chunk begins with the link to its predecessor, and its size follows at offset 8. The
        // sizes tried are 23 bytes and one byte more than 16 MiB.
        memory->put(chunk + 8, size);
        EXPECT_EQ(
            call("get_stack_trace"),
            "RuntimeError: Invalid stack chunk size (" + std::to_string(size) + ") at 0x" + [&] {
                char hex[32];
                std::snprintf(hex, sizeof hex, "%lx", (unsigned long)chunk);
                return std::string(hex);
            }());
    }
    // A frame in the chunk's last 87 bytes is read from the target, not
    // decoded past the copy.
    memory->put(chunk + 8, uint64_t{16384});
    uint64_t frame = chunk + 16384 - 40;
    put_frame(frame, code, 0);
    memory->put(tstate + L().thread_state.current_frame, frame);
    EXPECT_EQ(call("get_stack_trace"), "[_peerinspect.ThreadInfo(thread_id=77, frame_info=[_peerinspect.FrameInfo("
                                       "filename='fake.tv', lineno=7, funcname='f')])]");
}

TEST_F(FakeTarget, LinksThatLoopAreBounded) {
    uint64_t code = make_code("spin", 1, std::string("\xeb\x02", 2));
    uint64_t frame = memory->alloc(88);
    // The frame names itself as its predecessor.
    put_frame(frame, code, frame);
    memory->put(tstate + L().thread_state.current_frame, frame);
    EXPECT_EQ(call("get_stack_trace"), "RuntimeError: Too many stack frames (possible infinite loop)");

    // A thread list that loops, walked over all threads.
    put_frame(frame, code, 0);
    memory->put(tstate + L().thread_state.next, tstate);
    peerinspect::retarget(unwinder.get(), &L(), ev.data(), interp, 0);
    EXPECT_EQ(call("get_stack_trace"), "RuntimeError: Too many threads (possible infinite loop)");
    // Each loop is undone before the next is built, otherwise the earlier error would be reported
    // again.
    memory->put(tstate + L().thread_state.next, uint64_t{0});

    // A coroutine awaiting itself.
    uint64_t coro = memory->alloc(160 + 88 + 64);
    uint64_t coro_type = memory->alloc(416);
    memory->put(coro + L().object.ob_type, coro_type);
    memory->put(coro + L().gen_object.gi_frame_state, int8_t{-1});
    uint64_t cframe = coro + L().gen_object.gi_iframe;
    put_frame(cframe, code, 0, 1);
    uint64_t slot = memory->alloc(16);
    // The stack pointer points one past the top, so the slot below it is what the suspended
    // coroutine awaits. That slot holds the coroutine itself, and following the chain never gets
    // further.
    memory->put(slot, coro);
    memory->put(cframe + L().interpreter_frame.stackpointer, slot + 8);
    uint64_t task = make_task(make_str(U"loop", 1));
    memory->put(task + ev[TAL_EVENTLOOP_TASK_CORO], coro);
    link_task(task);
    EXPECT_EQ(call("get_all_awaited_by"), "RuntimeError: Coroutine chain too deep (possible infinite loop)");

    // A task list with a null link.
    memory->put(task + ev[TAL_EVENTLOOP_TASK_CORO], uint64_t{0});
    // The coroutine was removed first, so the walk gets as far as the null link instead of failing
    // on the chain again.
    memory->put(task + ev[TAL_EVENTLOOP_TASK_NODE], uint64_t{0});
    EXPECT_EQ(call("get_all_awaited_by"), "RuntimeError: Invalid linked list structure reading remote memory");
}

TEST_F(FakeTarget, TaskNames) {
    const struct {
        // Digits count in powers of 2^30, so {5, 1} is 5 + 1073741824. {0, 0, 8} is 2^63, which
        // fits a signed 64-bit number only when negative; hence the same digits pass with the sign
        // and fail without it.
        int64_t tag;
        std::vector<uint32_t> digits;
        const char *expected;
    } cases[] = {
        {0, {}, "Task-0"},
        {1 << 3, {7}, "Task-7"},
        {(1 << 3) | 2, {1}, "Task--1"},
        {2 << 3, {5, 1}, "Task-1073741829"},
        {(3 << 3) | 2, {0, 0, 8}, "Task--9223372036854775808"},
        {3 << 3, {0x3fffffff, 0x3fffffff, 7}, "Task-9223372036854775807"},
        {3 << 3, {0, 0, 8}, "RuntimeError: Task name TalLong parsing failed"},
        {4 << 3, {1, 0, 0, 1}, "RuntimeError: Task name TalLong parsing failed"},
    };
    for (const auto &c : cases) {
        uint64_t task = make_task(make_long(c.tag, c.digits));
        // task_name reads through the page cache, which may hold a copy made before this task was
        // written.
        peerinspect::clear_cache(unwinder.get());
        Ref name(peerinspect::task_name(unwinder.get(), task));
        std::string got = name ? TalUnicode_AsUTF8(name.get()) : TakeError();
        EXPECT_EQ(got, c.expected);
    }
    // Strings of each kind; at most 255 code points.
    uint64_t omega = make_task(make_str(U"\u03a9mega \U00020000", 4));
    peerinspect::clear_cache(unwinder.get());
    Ref name(peerinspect::task_name(unwinder.get(), omega));
    ASSERT_TRUE(name) << TakeError();
    EXPECT_STREQ(TalUnicode_AsUTF8(name.get()), "\xce\xa9mega \xf0\xa0\x80\x80");
    peerinspect::clear_cache(unwinder.get());
    // 255 characters of two bytes each are accepted while 256 of one byte are refused below, so
    // the limit counts code points, not bytes.
    Ref longest(peerinspect::task_name(unwinder.get(), make_task(make_str(std::u32string(255, U'\u0101'), 2))));
    ASSERT_TRUE(longest) << TakeError();
    EXPECT_EQ(TalUnicode_GetLength(longest.get()), 255);
    uint64_t too_long = make_str(std::u32string(256, U'a'), 1);
    peerinspect::clear_cache(unwinder.get());
    Ref refused(peerinspect::task_name(unwinder.get(), make_task(too_long)));
    EXPECT_FALSE(refused);
    char expected[96];
    std::snprintf(expected, sizeof expected, "RuntimeError: Invalid string length (256) at 0x%lx",
                  (unsigned long)too_long);
    EXPECT_EQ(TakeError(), expected);
}

TEST_F(FakeTarget, LineTables) {
    const struct {
        std::string table;
        int64_t index;
        int line;
    } cases[] = {
        {std::string("\xeb\x04", 2), 0, 12},
        {std::string("\xeb\x04", 2), 3, 12},
        {std::string("\xeb\x04", 2), 4, -1},
        {std::string("\xeb\x44", 2), 0, -1},              // varint runs past the end
        {std::string("\x80\x80", 2), 0, -1},              // short form with its top bit set
        {std::string("\x80", 1), 0, -1},                  // short form cut off
        {std::string("\xd0\x01", 2), 0, -1},              // one-line form cut off
        {std::string("\xf0\x02\x00\x00", 4), 0, -1},      // long form cut off
        {std::string("\xe8\x02\xf8\xe8\x02", 5), 1, 11},  // kind 15 keeps the line
        {std::string("\xe8\x02\xf8\xe8\x02", 5), 2, 12},
        {std::string("\xe8\x03", 2), 0, 9},
    };
    for (const auto &c : cases) {
        // A result of -1 means that no line is known, whether the table is malformed or the index
        // lies beyond its last entry.
        EXPECT_EQ(peerinspect::line_of(reinterpret_cast<const unsigned char *>(c.table.data()), c.table.size(), 10,
                                       c.index),
                  c.line)
            << c.index;
    }
}

TEST_F(FakeTarget, AwaiterSets) {
    uint64_t waiter = make_task(make_str(U"w", 1));
    uint64_t task = make_task(make_str(U"t", 1));
    link_task(task);
    uint64_t set = memory->alloc(200);
    // Eight entries of 16 bytes, key then hash, matching the mask of 7.
    uint64_t table = memory->alloc(16 * 8);
    memory->put(set + L().set_object.table, table);
    memory->put(set + L().set_object.used, int64_t{1});
    // The removed key is not null and points outside the fake memory, so a reader that failed to
    // skip it by its hash would run into a failed read.
    memory->put(table + 16, uint64_t{0x999});  // a removed key: hash -1
    memory->put(table + 24, int64_t{-1});
    memory->put(table + 48, waiter);
    memory->put(table + 56, int64_t{1234});
    memory->put(task + ev[TAL_EVENTLOOP_TASK_AWAITED_BY], set);
    // This flag makes awaited_by point to a set of tasks; with it clear the field is the address
    // of a single waiter.
    memory->put(task + ev[TAL_EVENTLOOP_TASK_AWAITED_BY_IS_SET], uint8_t{1});
    memory->put(set + L().set_object.mask, int64_t{7});
    char hex[32];
    // The waiter appears in the result by its address in decimal, not by its name.
    std::snprintf(hex, sizeof hex, "%lu", (unsigned long)waiter);
    std::string all = call("get_all_awaited_by");
    EXPECT_NE(all.find("awaited_by=[_peerinspect.CoroInfo(call_stack=[], task_name=" + std::string(hex) + ")]"),
              std::string::npos)
        << all;
    // A mask of 1048576 must be refused before the table is walked, as the set has just 8 entries
    // behind it.
    memory->put(set + L().set_object.mask, int64_t{1} << 20);
    EXPECT_EQ(call("get_all_awaited_by").rfind("RuntimeError: Invalid set mask (1048576)", 0), 0u);
}

}  // namespace

namespace {

// Where process_vm_readv does not exist, the target's memory file is read.
TEST(ReadPrimitive, FallsBackToTheMemoryFile) {
    TalModuleDef *def = reinterpret_cast<TalModuleDef *>(TalInit__peerinspect());
    Ref kwds(TalDict_New());
    Ref name(TalUnicode_FromString("_peerinspect"));
    TalDict_SetItemString(kwds.get(), "name", name.get());
    Ref spec(_TalNamespace_New(kwds.get()));
    Ref module(TalModule_FromDefAndSpec(def, spec.get()));
    ASSERT_TRUE(module) << TakeError();
    ASSERT_EQ(TalModule_ExecDef(module.get(), def), 0) << TakeError();
    Ref globals(TalDict_New());
    Ref builtins(TalImport_ImportModule("builtins"));
    TalDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    TalDict_SetItemString(globals.get(), "peer", module.get());
    Ref pid(TalLong_FromLong(getpid()));
    TalDict_SetItemString(globals.get(), "pid", pid.get());
    peerinspect::refuse_vm_readv(true);
    Ref ran(TalRun_String("def probe():\n"
                          "    return peer.RemoteUnwinder(pid).get_stack_trace()\n"
                          "trace = probe()\n",
                          Tal_file_input, globals.get(), globals.get()));
    // Switched back before the assertions, since a failed ASSERT leaves the test at once and later
    // reads would stay on the fallback.
    peerinspect::refuse_vm_readv(false);
    ASSERT_TRUE(ran) << TakeError();
    Ref text(TalObject_Repr(TalDict_GetItemString(globals.get(), "trace")));
    std::string trace = TalUnicode_AsUTF8(text.get());
    EXPECT_NE(trace.find("lineno=2, funcname='probe'"), std::string::npos) << trace;
    EXPECT_NE(trace.find("lineno=3, funcname='<module>'"), std::string::npos) << trace;
}

}  // namespace

namespace {

TEST_F(FakeTarget, ChunkListsAndWaiterChainsAreBounded) {
    // A stack chunk that is its own predecessor.
    uint64_t chunk = memory->alloc(16384);
    memory->put(chunk, chunk);
    // The size is a valid one, so the walk gets past the size check and the self link is what
    // stops it.
    memory->put(chunk + 8, uint64_t{16384});
    memory->put(tstate + L().thread_state.datastack_chunk, chunk);
    EXPECT_EQ(call("get_stack_trace"), "RuntimeError: Too many stack chunks (possible infinite loop)");
    memory->put(tstate + L().thread_state.datastack_chunk, uint64_t{0});

    // The running task heads a chain of 1100 waiters, each waiting for the
    // one before it.
    uint64_t code = make_code("step", 1, std::string("\xeb\x02", 2));
    // One coroutine and one name serve the whole chain, as just the links between the tasks matter
    // here.
    uint64_t coro = memory->alloc(160 + 88);
    memory->put(coro + L().gen_object.gi_frame_state, int8_t{0});
    put_frame(coro + L().gen_object.gi_iframe, code, 0, 1);
    uint64_t name = make_str(U"t", 1);
    std::vector<uint64_t> tasks;
    for (int i = 0; i < 1100; i++) {
        uint64_t task = make_task(name);
        memory->put(task + ev[TAL_EVENTLOOP_TASK_CORO], coro);
        if (!tasks.empty()) {
            memory->put(tasks.back() + ev[TAL_EVENTLOOP_TASK_AWAITED_BY], task);
        }
        tasks.push_back(task);
    }
    // The loop pointer has to be set but is not followed; 0x100 lies outside the fake memory, so
    // reading through it would fail.
    memory->put(tstate + ev[TAL_EVENTLOOP_TSTATE_RUNNING_LOOP], uint64_t{0x100});
    memory->put(tstate + ev[TAL_EVENTLOOP_TSTATE_RUNNING_TASK], tasks[0]);
    EXPECT_EQ(call("get_async_stack_trace"), "RuntimeError: Waiter chain too deep (possible infinite loop)");
    // Cut at 1000 waiters, the chain is read whole.
    memory->put(tasks[999] + ev[TAL_EVENTLOOP_TASK_AWAITED_BY], uint64_t{0});
    Ref result(TalObject_CallMethod(unwinder.get(), "get_async_stack_trace", nullptr));
    ASSERT_TRUE(result) << TakeError();
    ASSERT_EQ(TalList_GET_SIZE(result.get()), 1);
    TalObject *listed = TalStructSequence_GetItem(TalList_GET_ITEM(result.get(), 0), 1);
    // The count includes the running task: tasks[0] up to tasks[999], whose link was just cut.
    EXPECT_EQ(TalList_GET_SIZE(listed), 1000);
}

}  // namespace
