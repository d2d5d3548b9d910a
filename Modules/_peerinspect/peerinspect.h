/* Internals of _peerinspect that its native tests reach: the read
   primitive can be replaced by a fake memory, and an unwinder can be
   pointed at records and an interpreter of that memory. Only the tests
   build with PEERINSPECT_TEST_HOOKS. */
#ifndef TAL_PEERINSPECT_H
#define TAL_PEERINSPECT_H

#include "Tal.h"
#include "tallayout.h"

#include <cstddef>
#include <cstdint>

namespace peerinspect {

/* Copies len bytes at address of the target into dst: 0, or an errno
   value (a short read is EIO). */
using SystemRead = int (*)(int pid, uint64_t address, size_t len, void *dst);

#ifdef PEERINSPECT_TEST_HOOKS
/* Replaces the system read (nullptr restores it); counts its calls. */
void set_system_read(SystemRead read);
size_t system_read_count();
/* Makes process_vm_readv fail with ENOSYS, as on a system without it. */
void refuse_vm_readv(bool refuse);
/* Points an unwinder at the given records and interpreter; ev is the
   event-loop record (13 values) or nullptr. 0, or -1 with an exception
   when a record value lies outside what the reader copies. */
int retarget(TalObject *unwinder, const _Tal_RuntimeLayout *layout, const uint64_t *ev, uint64_t interp,
             uint64_t thread);
/* Reads len bytes through the unwinder's page cache. */
int paged_read(TalObject *unwinder, uint64_t address, size_t len, void *dst);
void clear_cache(TalObject *unwinder);
TalObject *read_string(TalObject *unwinder, uint64_t address, size_t max_length);
TalObject *task_name(TalObject *unwinder, uint64_t task_address);
int line_of(const unsigned char *table, size_t length, int first_line, int64_t index);
#endif

}  // namespace peerinspect

extern "C" TAL_MODINIT_FUNC TalInit__peerinspect(void);

#endif
