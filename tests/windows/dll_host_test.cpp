// A host of the library as a separate module sees it: linked with zoqmap.dll through its import
// library, passing wide names in std::wstring and catching the library's exception, which is
// thrown inside the DLL, by value. It writes regions through one file object, closes it with a
// declared size, reads them back through a read-only one, and fails an Open. Exits non-zero
// when anything differs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"

#include <windows.h>

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

constexpr std::int64_t kWindow = 0x70000;
constexpr int kRegions = 10;
constexpr std::int64_t kLength = 1000;
constexpr std::int64_t kDataSize = (kRegions - 1) * kWindow + 5 + kLength;

std::wstring temp_name(const wchar_t* leaf) {
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + leaf + std::to_wstring(::GetCurrentProcessId()) + L".dat";
}

} // namespace

int main() {
    const std::wstring name = temp_name(L"zoqmap-host-");
    ::DeleteFileW(name.c_str());
    {
        ACE_MemoryMappedFile file(name, kWindow);
        file.Open(0, 2);
        for (int i = 0; i < kRegions; ++i) {
            auto* p = static_cast<char*>(file.alloc(kLength, i * kWindow + 5, 0));
            std::memset(p, 'a' + i, kLength);
            file.free(p);
        }
        file.SetFileSize(kDataSize);
        file.Close(0);
        check(file.GetFileName() == name, "the file object keeps the wide name");
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    check(::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) != 0,
          "the file exists under its wide name");
    check(((std::int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) == kDataSize,
          "Close cut the file to the declared size");
    {
        ACE_MemoryMappedFile file(name, kWindow);
        file.Open(0, 0);
        std::int64_t size = 0;
        std::int64_t time = 0;
        file.GetFileInfo(&size, &time);
        check(size == kDataSize, "GetFileInfo gives the size");
        check(time > 0, "GetFileInfo gives a time");
        for (int i = 0; i < kRegions; ++i) {
            const auto* p = static_cast<const char*>(file.alloc(kLength, i * kWindow + 5, 0));
            check(p[0] == 'a' + i && p[kLength - 1] == 'a' + i, "the data reads back");
            file.free(const_cast<char*>(p));
        }
        file.Close(0);
    }
    bool caught = false;
    try {
        ACE_MemoryMappedFile file(temp_name(L"no-such-dir\\zoqmap-host-"), kWindow);
        file.Open(0, 2);
    } catch (const ZOQ_ErrorHandler&) {
        caught = true;
        std::string fileLine;
        std::string funcLine;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
        std::printf("caught error %d\n  %s\n  %s\n", error, fileLine.c_str(), funcLine.c_str());
        check(error == 24, "a failed Open reports error 24");
        check(fileLine.find("File: src/") == 0, "the report names a source file of the library");
    }
    check(caught, "the library's exception reaches the host");
    ::DeleteFileW(name.c_str());

    // A full disk (the small drive scripts/test-windows gives the prefix): growing allocations
    // end in error 8 from the mapping, never in an access violation on a touch.
    if (const char* dir = std::getenv("ZOQMAP_FULL_DISK_DIR"); dir != nullptr && *dir != '\0') {
        std::wstring full;
        for (const char* c = dir; *c != '\0'; ++c)
            full += static_cast<wchar_t>(*c);
        full += L"zoqmap-host-full.dat";
        ::DeleteFileW(full.c_str());
        int error = 0;
        int windows = 0;
        try {
            ACE_MemoryMappedFile file(full, kWindow);
            file.Open(0, 2);
            for (; windows < 64; ++windows) {
                auto* p = static_cast<char*>(file.alloc(kWindow, windows * kWindow, 0));
                std::memset(p, 'f', kWindow);
                file.free(p);
            }
            file.Close(0);
        } catch (const ZOQ_ErrorHandler&) {
            std::string fileLine;
            std::string funcLine;
            error = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
            std::printf("full disk after %d windows: error %d\n  %s\n  %s\n", windows, error,
                        fileLine.c_str(), funcLine.c_str());
        }
        check(windows > 0 && windows < 64, "the drive filled up after some windows");
        check(error == 8, "a full disk is error 8");
        ::DeleteFileW(full.c_str());
    } else {
        std::printf("no small drive (ZOQMAP_FULL_DISK_DIR): the full-disk case is left out\n");
    }
    std::printf("%s\n", g_failures == 0 ? "host: all checks passed" : "host: checks failed");
    return g_failures == 0 ? 0 : 1;
}
