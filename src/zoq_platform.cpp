#include "zoq_platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <ace/OS_NS_sys_mman.h>
#include <ace/OS_NS_unistd.h>

namespace {

int real_fstat(ACE_HANDLE fd, struct stat* st) {
    return ::fstat(fd, st);
}
int real_stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
int real_fchmod(ACE_HANDLE fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int real_ftruncate(ACE_HANDLE fd, off_t length) {
    return ACE_OS::ftruncate(fd, length);
}
ssize_t real_pwrite(ACE_HANDLE fd, const void* buf, std::size_t n, off_t offset) {
    return ACE_OS::pwrite(fd, buf, n, offset);
}
int real_fallocate(ACE_HANDLE fd, off_t offset, off_t length) {
    return ::posix_fallocate(fd, offset, length);
}
void* real_mmap(void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t offset) {
    return ACE_OS::mmap(addr, len, prot, flags, fd, offset);
}
int real_munmap(void* addr, std::size_t len) {
    return ACE_OS::munmap(addr, len);
}
int real_madvise(void* addr, std::size_t len, int advice) {
    return ::madvise(addr, len, advice);
}

constexpr zoq_syscalls kReal = {real_fstat,     real_stat, real_fchmod, real_ftruncate, real_pwrite,
                                real_fallocate, real_mmap, real_munmap, real_madvise};

} // namespace

zoq_syscalls zoq_sys = kReal;

void zoq_sys_restore() {
    zoq_sys = kReal;
}

bool zoq_narrow(const std::wstring& wide, char (&buf)[ZOQ_NARROW_MAX]) {
    // An embedded null would silently shorten the name to a different file.
    if (wide.find(L'\0') != std::wstring::npos) {
        buf[0] = '\0';
        return false;
    }
    // Measured first: converting straight into the buffer stops, without a terminator, before
    // a character that would straddle its end, and reports a length that looks like a fit.
    const std::size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
    if (n == static_cast<std::size_t>(-1)) {
        buf[0] = '\0';
        return false;
    }
    if (n >= sizeof buf) {
        // No room for the terminator: keep a terminated prefix for messages only.
        buf[std::wcstombs(buf, wide.c_str(), sizeof buf - 1)] = '\0';
        return false;
    }
    std::wcstombs(buf, wide.c_str(), sizeof buf);
    return true;
}

int zoq_last_error() {
    return errno;
}

std::uint32_t zoq_file_size(ACE_HANDLE fd, std::uint32_t* high, int* error) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) {
        *error = errno != 0 ? errno : EIO;
        return 0xFFFFFFFFu;
    }
    *error = 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    *high = static_cast<std::uint32_t>(size >> 32);
    return static_cast<std::uint32_t>(size);
}

std::int64_t zoq_file_write_time(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return 0;
    struct tm fields;
    if (::gmtime_r(&st.st_mtime, &fields) == nullptr) return 0;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return local == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(local);
}

bool zoq_stat_name(const char* path, std::int64_t* size, std::int64_t* atime) {
    struct stat st;
    if (zoq_sys.stat(path, &st) != 0) return false;
    *size = st.st_size;
    *atime = st.st_atime;
    return true;
}

void zoq_make_owner_rw(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        zoq_sys.fchmod(fd, mode | S_IRUSR | S_IWUSR);
}

bool zoq_is_regular_file(ACE_HANDLE fd) {
    struct stat st;
    return zoq_sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

zoq_ptr_text zoq_format_ptr(const void* p) {
    zoq_ptr_text out;
    std::snprintf(out.text, sizeof out.text, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
    return out;
}
