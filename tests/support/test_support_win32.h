// The Windows counterparts of the mapping helpers of test_support_posix.h: where Linux reads
// /proc/self/maps, the views of a file are found by walking the address space with
// VirtualQuery and naming each view's file with GetMappedFileNameW. One view is one entry,
// however many regions of different protection it holds; views never merge as neighbouring
// mappings on Linux may, so a count of entries is a count of views.
#ifndef ZOQMAP_TEST_SUPPORT_WIN32_H
#define ZOQMAP_TEST_SUPPORT_WIN32_H

#include <direct.h>
#include <windows.h>

#include <psapi.h>
// Old segment qualifiers windows.h still defines; the tests use the words as names.
#undef far
#undef near

#include <cstdint>
#include <ctime>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

// The POSIX calls the tests make where Windows has the same call under another name.
inline int mkdir(const char* path, int) {
    return ::_mkdir(path);
}
inline struct tm* gmtime_r(const std::time_t* t, struct tm* fields) {
    return ::gmtime_s(fields, t) == 0 ? fields : nullptr;
}

// The bytes the file system holds for the file (its allocation size): less than its length
// where a range was left sparse; -1 when it can't be read. Opened without access, so that the
// library's own open, which shares no deletion, does not refuse it.
inline std::int64_t allocated_bytes(const std::string& file) {
    const HANDLE h =
        ::CreateFileA(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    FILE_STANDARD_INFO info;
    const bool ok = ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0;
    ::CloseHandle(h);
    return ok ? static_cast<std::int64_t>(info.AllocationSize.QuadPart) : -1;
}

// Whether anything still holds `file` open: an open that shares nothing is refused while any
// other handle (or a section a view keeps) has it. Where Linux counts the descriptors in
// /proc/self/fd, this tells a leaked handle of the file itself.
inline bool file_held_open(const std::string& file) {
    const HANDLE h = ::CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(h);
    return false;
}

// A view of a file: its allocation base and its length.
struct FileView {
    std::uintptr_t lo;
    std::uintptr_t hi;
    DWORD protect; // of its first region, as the view was mapped
    bool operator==(const FileView&) const = default;
};

// Whether the system's name of a mapped file (\??\C:\..., or \Device\HarddiskVolumeN\... on
// Windows) names `file` (C:/... as the tests write it): compared after the drive, case aside.
inline bool names_file(const std::wstring& mapped, const std::string& file) {
    std::wstring want(file.begin(), file.end());
    if (want.size() > 2 && want[1] == L':') want.erase(0, 2);
    for (wchar_t& c : want)
        if (c == L'/') c = L'\\';
    if (mapped.size() < want.size()) return false;
    const std::size_t at = mapped.size() - want.size();
    for (std::size_t i = 0; i < want.size(); ++i)
        if (std::towlower(mapped[at + i]) != std::towlower(want[i])) return false;
    return true;
}

// The views of `file` in this process, lowest first.
inline std::vector<FileView> maps_of(const std::string& file) {
    std::vector<FileView> out;
    MEMORY_BASIC_INFORMATION info;
    for (auto* at = static_cast<char*>(nullptr);
         ::VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_COMMIT || info.Type != MEM_MAPPED) continue;
        const auto base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
        const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (!out.empty() && out.back().lo == base) {
            out.back().hi = end; // another region of the same view
            continue;
        }
        wchar_t name[1024];
        const DWORD n = ::GetMappedFileNameW(::GetCurrentProcess(), info.BaseAddress, name,
                                             static_cast<DWORD>(std::size(name)));
        if (n != 0 && names_file(std::wstring(name, n), file))
            out.push_back({base, end, info.AllocationProtect});
    }
    return out;
}

// The [start, end) address range of the view of `file` that contains `p`; {0, 0} if none does.
inline std::pair<std::uintptr_t, std::uintptr_t> mapping_around(const std::string& file,
                                                                const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const FileView& v : maps_of(file))
        if (v.lo <= at && at < v.hi) return {v.lo, v.hi};
    return {0, 0};
}

// Bytes of `file` mapped into this process.
inline std::uintptr_t mapped_bytes_of(const std::string& file) {
    std::uintptr_t total = 0;
    for (const FileView& v : maps_of(file))
        total += v.hi - v.lo;
    return total;
}

#endif
