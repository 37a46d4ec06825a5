// The real entries of the system-call table, made from its one list.
#include "platform/linux/syscalls.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <ace/OS_NS_sys_mman.h>
#include <ace/OS_NS_unistd.h>

namespace {

// pthread_atfork reports its error as the result; the table's entries set errno. Registered
// from this library's code, so unloading the library unregisters them.
int zoq_posix_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    const int rc = ::pthread_atfork(prepare, parent, child);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

#define ZOQ_POSIX_REAL_CALL(name, result, params, call)                                            \
    result real_##name params {                                                                    \
        return call;                                                                               \
    }
ZOQ_POSIX_CALLS(ZOQ_POSIX_REAL_CALL)
#undef ZOQ_POSIX_REAL_CALL

constexpr zoq::posix::Syscalls kReal = {
#define ZOQ_POSIX_REAL_ENTRY(name, result, params, call) real_##name,
    ZOQ_POSIX_CALLS(ZOQ_POSIX_REAL_ENTRY)
#undef ZOQ_POSIX_REAL_ENTRY
};

} // namespace

zoq::posix::Syscalls zoq_sys = kReal;

void zoq_sys_restore() {
    zoq_sys = kReal;
}
