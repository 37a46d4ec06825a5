// A host of the installed zoqmap.dll: it names its file by a wide name outside ASCII (Latin-1,
// the euro sign, CJK) under the default locale, writes
// through one file object, reads back through another, and catches the exception the library
// throws from inside the DLL when an Open fails. Prints the versions and the caught error; exits
// non-zero when anything differs.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include <zoqmap/ACE_Objects.h>
#include <zoqmap/pin.h>
#include <zoqmap/zoqmap_version.h>

#include <windows.h>

namespace {

int run();

} // namespace

int main() {
    // The locale a program gets by default, which holds neither CJK nor, in its OEM form, the
    // Latin-1 and euro characters of the name below: the file is opened by its wide name.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::printf("no default locale\n");
        return 1;
    }
    // Any other raise is a failure, reported with the library's record.
    try {
        return run();
    } catch (const ZOQ_ErrorHandler&) {
        std::string f, g;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(f, g);
        std::printf("unexpected raise %d %s %s\n", error, f.c_str(), g.c_str());
        return 1;
    }
}

namespace {

int run() {
    std::printf("header %s %d, library %s\n", ZOQMAP_VERSION_STRING, ZOQMAP_VERSION,
                zoqmap_version());
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    const std::wstring name = std::wstring(dir) + L"zoqmap-h\u00f4te-\u20ac-\u6570-" +
                              std::to_wstring(::GetCurrentProcessId()) + L".dat";
    int failures = 0;
    {
        ACE_MemoryMappedFile file(name, 0x70000);
        file.Open(0, 2);
        std::memcpy(file.alloc(5, 0x10, 0), "h\u00f4te", 5);
        file.SetFileSize(0x15);
        file.Close(0);
        failures += file.GetFileName() != name;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) == 0 ||
        data.nFileSizeLow != 0x15) {
        std::printf("no file of 0x15 bytes under the wide name\n");
        ++failures;
    }
    {
        ACE_MemoryMappedFile back(name, 0x70000);
        back.Open(0, 0);
        failures += std::memcmp(back.alloc(5, 0x10, 0), "h\u00f4te", 5) != 0;
        back.Close(0);
    }
    ::DeleteFileW(name.c_str());

    ACE_MemoryMappedFile missing(std::wstring(dir) + L"no-such-dir\\zoqmap-consumer", 0x70000);
    try {
        zoqmap::open(missing, zoqmap::open_mode::read_only);
        std::printf("Open of a missing file did not throw\n");
        return 1;
    } catch (const ZOQ_ErrorHandler&) {
        std::string f, g;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(f, g);
        std::printf("caught %d %s\n", error, f.c_str());
        failures += error != 24;
    }
    return failures == 0 ? 0 : 1;
}

} // namespace
