// What PrefetchVirtualMemory does for a sequential reader of a mapped file, on Windows or under
// Wine: a standalone program, no zoqmap and no ACE, cross-built by bench/windows/prefetch-wine.
//
//   prefetch_probe probe
//       whether kernel32 exports the call and what one call on a small view returns
//   prefetch_probe read FILE VIEW PREFETCH
//       reads FILE once in order through views of VIEW bytes (0: one view of the whole file),
//       each mapped, read and unmapped in turn. PREFETCH is none (no call), view (one call over
//       each view before it is read) or ahead (a call over the next view while this one is read)
//   prefetch_probe prefetch-only FILE
//       one call over a view of the whole file, then nothing is read: what comes into memory
//       is the call's alone (counted afterwards by the Linux side)
//
// Each run prints one line: mode, milliseconds, MiB/s, the calls made, how many returned FALSE
// and the first GetLastError, and a checksum so that the reads are not optimised away.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);

Prefetch find_prefetch() {
    // Looked up rather than linked: a system without it must still run the other modes.
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    auto* f = k32 == nullptr ? nullptr : GetProcAddress(k32, "PrefetchVirtualMemory");
    return reinterpret_cast<Prefetch>(reinterpret_cast<void*>(f));
}

struct Calls {
    Prefetch fn = nullptr;
    int made = 0;
    int failed = 0;
    DWORD firstError = 0;

    void operator()(void* at, std::size_t length) {
        WIN32_MEMORY_RANGE_ENTRY range{at, length};
        ++made;
        if (fn(GetCurrentProcess(), 1, &range, 0) == FALSE) {
            if (failed++ == 0) firstError = GetLastError();
        }
    }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "prefetch_probe: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::exit(1);
}

std::uint64_t sum_view(const char* p, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        sum += v;
    }
    return sum;
}

int probe() {
    Prefetch fn = find_prefetch();
    std::printf("PrefetchVirtualMemory exported by kernel32: %s\n", fn != nullptr ? "yes" : "no");
    if (fn == nullptr) return 0;
    void* p = VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) fail("VirtualAlloc");
    Calls call{fn};
    call(p, 1 << 20);
    std::printf("on 1 MiB of committed memory: returned %s, GetLastError %lu\n",
                call.failed == 0 ? "TRUE" : "FALSE", static_cast<unsigned long>(call.firstError));
    // An address that isn't mapped: a real implementation refuses or ignores it; either is
    // an answer, a crash is not.
    Calls bad{fn};
    bad(reinterpret_cast<void*>(std::uintptr_t{0x10000}), 4096);
    std::printf("on an unmapped page: returned %s, GetLastError %lu\n",
                bad.failed == 0 ? "TRUE" : "FALSE", static_cast<unsigned long>(bad.firstError));
    VirtualFree(p, 0, MEM_RELEASE);
    return 0;
}

struct Mapping {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE section = nullptr;
    std::int64_t size = 0;

    explicit Mapping(const char* path) {
        file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) fail("CreateFileA");
        LARGE_INTEGER li;
        if (!GetFileSizeEx(file, &li)) fail("GetFileSizeEx");
        size = li.QuadPart;
        section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (section == nullptr) fail("CreateFileMappingW");
    }
    ~Mapping() {
        CloseHandle(section);
        CloseHandle(file);
    }
    char* view(std::int64_t at, std::size_t length) const {
        void* p = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(at >> 32),
                                static_cast<DWORD>(at & 0xffffffff), length);
        if (p == nullptr) fail("MapViewOfFile");
        return static_cast<char*>(p);
    }
};

int read_file(const char* path, std::int64_t viewSize, const std::string& prefetch) {
    Calls call{find_prefetch()};
    if (prefetch != "none" && call.fn == nullptr) {
        std::printf("PrefetchVirtualMemory is not exported: nothing to measure\n");
        return 0;
    }
    Mapping m(path);
    if (viewSize <= 0 || viewSize > m.size) viewSize = m.size;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sum = 0;
    char* next = nullptr;
    for (std::int64_t at = 0; at < m.size; at += viewSize) {
        const auto length = static_cast<std::size_t>(std::min(viewSize, m.size - at));
        char* p = next != nullptr ? next : m.view(at, length);
        next = nullptr;
        if (prefetch == "view") call(p, length);
        if (prefetch == "ahead") {
            if (at == 0) call(p, length);
            const std::int64_t after = at + viewSize;
            if (after < m.size) {
                // The next view is mapped now, so that the call can start its reading while
                // this one is consumed.
                const auto nextLength =
                    static_cast<std::size_t>(std::min(viewSize, m.size - after));
                next = m.view(after, nextLength);
                call(next, nextLength);
            }
        }
        sum += sum_view(p, length);
        UnmapViewOfFile(p);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("read view=%lld prefetch=%s ms=%.1f MiB/s=%.0f calls=%d failed=%d error=%lu "
                "sum=%llx\n",
                static_cast<long long>(viewSize), prefetch.c_str(), ms,
                static_cast<double>(m.size) / (1 << 20) / (ms / 1000.0), call.made, call.failed,
                static_cast<unsigned long>(call.firstError), static_cast<unsigned long long>(sum));
    return 0;
}

int prefetch_only(const char* path) {
    Calls call{find_prefetch()};
    if (call.fn == nullptr) {
        std::printf("PrefetchVirtualMemory is not exported: nothing to measure\n");
        return 0;
    }
    Mapping m(path);
    char* p = m.view(0, static_cast<std::size_t>(m.size));
    const auto start = std::chrono::steady_clock::now();
    call(p, static_cast<std::size_t>(m.size));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The call may only start the reading: a moment for it to land before the count.
    Sleep(3000);
    UnmapViewOfFile(p);
    std::printf("prefetch-only ms=%.1f calls=%d failed=%d error=%lu\n", ms, call.made, call.failed,
                static_cast<unsigned long>(call.firstError));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "probe") return probe();
    if (mode == "read" && argc == 5) return read_file(argv[2], std::atoll(argv[3]), argv[4]);
    if (mode == "prefetch-only" && argc == 3) return prefetch_only(argv[2]);
    std::fprintf(stderr, "usage: prefetch_probe probe | read FILE VIEW none|view|ahead | "
                         "prefetch-only FILE\n");
    return 2;
}
