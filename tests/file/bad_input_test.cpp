// Every refusal and harmless no-op, run on a file with known content: the documented error
// and site (or none), no crash or hang, no leaked descriptor or mapping, the content unchanged.
#include <fcntl.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "test_support.h"

namespace {

using F = ACE_MemoryMappedFile;

struct Case {
    const char* name;
    int mode; // Open mode before the action; -1: not opened
    std::uint32_t windowSize;
    std::function<void(F&)> action;
    int site; // 0: a harmless no-op, nothing raised
    int error;
};

void* unmapped_page() {
    // An address that is certainly not mapped: reserved, then given back.
#ifdef _WIN32
    void* p = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ::VirtualFree(p, 0, MEM_RELEASE);
#else
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::munmap(p, 4096);
#endif
    return p;
}

class BadInput : public TempDir {};

} // namespace

TEST_F(BadInput, RefusalsChangeNothingAndLeakNothing) {
    const std::string original(0x1000, 'o');
    const Case cases[] = {
        {"alloc negative size", 2, 0x70000, [](F& f) { f.alloc(-1, 0, 0); }, 837, 41},
        {"alloc negative offset", 2, 0x70000, [](F& f) { f.alloc(1, -5, 0); }, 837, 41},
        {"alloc huge size", 2, 0x70000, [](F& f) { f.alloc(1LL << 40, 0, 0); }, 839, 41},
        // A window's own alloc (offset first) checks as the file's does.
        {"a window's alloc, negative size", 2, 0x70000, [](F& f) { TA::first(f)->alloc(0, -1, 0); },
         837, 41},
        {"a window's alloc, negative offset", 2, 0x70000,
         [](F& f) { TA::first(f)->alloc(-5, 1, 0); }, 837, 41},
        {"alloc offset + size overflows", 2, 0x70000, [](F& f) { f.alloc(10, INT64_MAX - 5, 0); },
         841, 41},
        {"Allocate size 0", 2, 0x70000, [](F& f) { f.Allocate(0, 0, false); }, 302, 22},
        {"Allocate negative size", 2, 0x70000, [](F& f) { f.Allocate(0, -8, false); }, 302, 22},
        {"Allocate 2^31", 2, 0x70000, [](F& f) { f.Allocate(0, 1LL << 31, false); }, 302, 22},
        {"Allocate overflow", 2, 0x70000, [](F& f) { f.Allocate(INT64_MAX, 1, true); }, 302, 22},
        {"AllocateAndGrow size 0", 2, 0x70000, [](F& f) { f.AllocateAndGrow(0, 0); }, 263, 22},
        {"window size 0", 2, 0, [](F& f) { f.alloc(1, 0, 0); }, 838, 41},
        {"window size beyond 2^31", 2, 0x80000000u, [](F& f) { f.alloc(1, 0, 0); }, 838, 41},
        {"window size all bits", 2, 0xFFFFFFFFu, [](F& f) { f.alloc(1, 0, 0); }, 838, 41},
        {"unaligned direct Allocate", 2, 0x70000, [](F& f) { f.Allocate(1, 0x100, false); }, 261,
         22},
        {"read-only alloc at the end", 0, 0x70000, [](F& f) { f.alloc(1, 0x1000, 0); }, 840, 25},
        {"read-only Allocate past the end", 0, 0x70000, [](F& f) { f.Allocate(0, 0x1001, true); },
         300, 25},
        {"Free unaligned foreign pointer", 2, 0x70000,
         [](F& f) { f.Free(reinterpret_cast<void*>(0x10001), 0x1000); }, 329, 23},
        {"Free unmapped page", 2, 0x70000, [](F& f) { f.Free(unmapped_page(), 4096); }, 0, 0},
        {"Free size 0", 2, 0x70000, [](F& f) { f.Free(unmapped_page(), 0); }, 330, 23},
        {"free foreign pointer", 2, 0x70000,
         [](F& f) {
             int x;
             f.free(&x);
         },
         0, 0},
        {"alloc after Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.alloc(1, 0, 0);
         },
         835, 6},
        {"isValid after Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.isValid(nullptr, 1);
         },
         857, 6},
        {"free and Free after Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.free(nullptr);
             f.Free(nullptr, 10);
         },
         0, 0},
        {"Allocate after Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.Allocate(0, 1, false);
         },
         261, 22},
        {"repeated Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.Close(0);
             f.Close(1);
         },
         0, 0},
        {"CloseMap after Close", 2, 0x70000,
         [](F& f) {
             f.free(f.alloc(16, 0, 0));
             f.Close(0);
             ZOQ_Statistics before{}, after{};
             f.GetStatistics(&before);
             EXPECT_EQ(f.CloseMap(), 0);
             f.GetStatistics(&after);
             EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
         },
         0, 0},
        {"Open after Close", 2, 0x70000,
         [](F& f) {
             f.SetFileSize(-1);
             f.Close(0);
             f.Open(0, 2);
         },
         386, 24},
        {"Open twice", 2, 0x70000, [](F& f) { f.Open(0, 2); }, 386, 24},
        {"Open twice read-only", 0, 0x70000, [](F& f) { f.Open(0, 0); }, 386, 24},
        {"GetFileInfo without outputs", 2, 0x70000, [](F& f) { f.GetFileInfo(nullptr, nullptr); },
         176, 6},
        {"FileTruncate invalid handle", 2, 0x70000,
         [](F& f) { f.FileTruncate(ACE_INVALID_HANDLE, 0); }, 425, 43},
        {"negative page size", 2, 0x70000,
         [](F& f) {
             f.SetLCMWindowPageSize(-1, 3, 1);
             f.alloc(1, 0, 0);
             f.free(nullptr);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("victim");
        writeFile(file, original);
#ifndef _WIN32
        const int fds = open_fd_count();
#endif
        std::optional<Raised> r;
        {
            F f(wpath("victim"), c.windowSize);
            if (c.mode >= 0) f.Open(0, c.mode);
            r = raised([&] { c.action(f); });
            if (TA::handle(f) != ACE_INVALID_HANDLE) f.SetFileSize(-1);
        }
        if (c.site == 0) {
            EXPECT_FALSE(r.has_value()) << r->func;
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->site, c.site) << r->func;
            EXPECT_EQ(r->error, c.error) << r->func;
        }
#ifdef _WIN32
        // No handle count under Wine (GetProcessHandleCount reports 0): the file's own
        // handle must be gone.
        EXPECT_FALSE(file_held_open(file));
#else
        EXPECT_EQ(open_fd_count(), fds);
#endif
        EXPECT_TRUE(maps_of(file).empty());
        const std::string after = readFile(file);
        // A window grown by the case itself may lengthen the file with zeros, never change it.
        EXPECT_EQ(after.substr(0, original.size()), original);
        EXPECT_EQ(after.find_first_not_of('\0', original.size()), std::string::npos);
    }
}

#ifndef _WIN32 // POSIX only: counts descriptors in /proc/self/fd
TEST_F(BadInput, PathsThatAreNotOpenedCreateNothing) {
    ::mkdir(path("dir").c_str(), 0755);
    ::mkfifo(path("fifo").c_str(), 0644);
    const std::string longName(300, 'l');
    const wcstring paths[] = {wpath("dir"), wpath("fifo"), wpath(longName),
                              wpath("bad") + wchar_t(0xDC00), wpath("n") + L'\0' + L"ul"};
    const int fds = open_fd_count();
    for (const wcstring& p : paths) {
        for (int mode : {0, 2, 8}) {
            F f(p, 0x70000);
            EXPECT_RAISES(f.Open(0, mode), 386, 24); // a FIFO must not block either mode
        }
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(fileLength(path(longName.substr(0, 200))), -1);
    EXPECT_EQ(fileLength(path("bad")), -1);
    EXPECT_EQ(fileLength(path("n")), -1);
}
#endif

#ifdef _WIN32 // Windows only: the null device and named pipes by their Windows names
// Names that open a device or a pipe, not a disk file: refused for reading and for writing,
// with the handle closed again. Each pipe is a fresh instance made by the test, so the Open is
// what connects to it; a server that sees its client gone (ERROR_BROKEN_PIPE) saw it opened
// and closed, one still listening saw no open at all.
TEST_F(BadInput, TheNullDeviceAndANamedPipeAreNotOpened) {
    const wcstring pipe = L"\\\\.\\pipe\\zoqmap-" + std::to_wstring(::GetCurrentProcessId());
    for (int mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        {
            F f(L"NUL", 0x70000);
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
        }
        const HANDLE server =
            ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
        {
            F f(pipe, 0x70000);
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
        }
        DWORD avail = 0;
        EXPECT_FALSE(::PeekNamedPipe(server, nullptr, 0, nullptr, &avail, nullptr));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE))
            << "the pipe was never opened, or its handle is still open";
        ::CloseHandle(server);
    }
}
#endif

#ifndef _WIN32 // POSIX only: forks, changes permissions POSIX-style
TEST_F(BadInput, FileWithoutPermissionIsNotOpened) {
    writeFile(path("locked"), "secret");
    ::chmod(path("locked").c_str(), 0);
    ::chmod(dir.c_str(), 0777);
    const std::string file = path("locked");
    const std::string failed = in_child([&]() -> std::string {
        // Root passes every permission check: drop to an unprivileged user first.
        if (::geteuid() == 0) CHILD_CHECK(::setuid(65534) == 0, std::strerror(errno));
        for (int mode : {0, 2}) {
            F f(wcstring(file.begin(), file.end()), 0x70000);
            auto r = raised([&] { f.Open(0, mode); });
            const std::string in = "mode " + std::to_string(mode);
            CHILD_CHECK(r.has_value(), in + ": opened");
            CHILD_CHECK(r->site == 386 && r->error == 24,
                        in + ": " + std::to_string(r->site) + "/" + std::to_string(r->error));
        }
        return "";
    });
    EXPECT_EQ(failed, "");
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(readFile(file), "secret");
}
#endif
