// What the demo takes from POSIX, for Windows: the free space of a directory's file system
// (statvfs), stop handlers (sigaction, on the C run-time's signal), descriptors not inherited
// (O_CLOEXEC) and the temporary directory. Only what the demo reads is filled in.
#ifndef ZOQMAP_DEMO_PLATFORM_WIN32_H
#define ZOQMAP_DEMO_PLATFORM_WIN32_H

#include <fcntl.h>

#include <windows.h>

#include <csignal>
#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

struct statvfs {
    unsigned long long f_frsize; // bytes per unit of f_bavail
    unsigned long long f_bavail; // units free to this user
};

inline int statvfs(const char* dir, struct statvfs* fs) {
    ULARGE_INTEGER available;
    if (::GetDiskFreeSpaceExA(dir, &available, nullptr, nullptr) == 0) {
        errno = static_cast<int>(::GetLastError());
        return -1;
    }
    fs->f_frsize = 1;
    fs->f_bavail = available.QuadPart;
    return 0;
}

// The run-time restarts nothing and masks nothing; a handler is all there is to set.
#define SA_RESTART 0
struct sigaction {
    void (*sa_handler)(int);
    int sa_flags;
    int sa_mask;
};
inline int sigemptyset(int* mask) {
    *mask = 0;
    return 0;
}
inline int sigaction(int sig, const struct sigaction* sa, struct sigaction*) {
    return std::signal(sig, sa->sa_handler) == SIG_ERR ? -1 : 0;
}

// Where temporary files go when TMPDIR names none: the system's directory for them.
inline std::string windows_temp_directory() {
    char dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > sizeof dir) return ".";
    std::string out(dir, n);
    while (out.size() > 3 && (out.back() == '\\' || out.back() == '/'))
        out.pop_back();
    return out;
}

#endif
