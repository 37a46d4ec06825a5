// Names outside ASCII through the interface on Windows: Latin-1, CJK and the euro sign, under the
// locale a program gets by setlocale(LC_ALL, "") and under the OEM code page's (".OCP"). Each
// opens under the host's own wide name, whatever the locale holds of it; where the name has
// another form that earlier builds gave the system (the narrow form read back through the OEM
// code page), a file under that form alone is refused, never answered with a new empty file.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"

#include <windows.h>

namespace {

std::int64_t length(const std::wstring& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) == 0) return -1;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void write(const std::wstring& name, const char* text) {
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ::WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
    ::CloseHandle(h);
}

// The form earlier builds gave the system: the locale's narrow form read back through the OEM
// code page; empty where the name doesn't convert whole or reads back as itself.
std::wstring earlier_form(const std::wstring& wide) {
    char narrow[MAX_PATH * 4];
    const std::size_t n = std::wcstombs(narrow, wide.c_str(), sizeof narrow);
    if (n == static_cast<std::size_t>(-1) || n >= sizeof narrow) return {};
    wchar_t back[MAX_PATH * 4];
    if (::MultiByteToWideChar(CP_OEMCP, 0, narrow, -1, back, MAX_PATH * 4) == 0) return {};
    return wide == back ? std::wstring() : std::wstring(back);
}

struct Raise {
    int site;
    int error;
    int system;
};

template <class Fn> Raise raise_of(Fn&& fn) {
    ZOQ_ErrorHandler::ZOQ_SetLastError("", "", 0, 0);
    try {
        fn();
    } catch (const ZOQ_ErrorHandler&) {
        return {ZOQ_ErrorHandler::ZOQ_GetErrorLine(), ZOQ_ErrorHandler::ZOQ_GetErrorNum(),
                ZOQ_ErrorHandler::ZOQ_GetErrorSystemError()};
    }
    return {0, 0, 0};
}

class Win32NonAsciiNames : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(Win32NonAsciiNames, OpenUnderTheirOwnNameAndNeverBesideAnEarlierForm) {
    ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr);
    wchar_t dir[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, dir), 0u);
    const std::wstring base =
        std::wstring(dir) + L"zoqmap-names-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    int guarded = 0;
    const wchar_t* const names[] = {L"d\u00e4t\u00e4.bin", L"\u6570\u636e.bin", L"\u20ac.bin"};
    for (int i = 0; i < 3; ++i) {
        const std::wstring wide = base + names[i];
        const std::wstring earlier = earlier_form(wide);
        SCOPED_TRACE(testing::Message() << "name " << i << ", earlier form " << !earlier.empty());
        ::DeleteFileW(wide.c_str());
        if (!earlier.empty()) ::DeleteFileW(earlier.c_str());

        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            const Raise missing = raise_of([&] { f.Open(0, 0); });
            // Refused by the system, which was given the name: no such file.
            EXPECT_EQ(missing.site, 386);
            EXPECT_EQ(missing.error, 24);
            EXPECT_EQ(missing.system, ERROR_FILE_NOT_FOUND);
            f.Open(0, 2);
            std::memcpy(f.alloc(4, 0, 0), "abcd", 4);
            f.SetFileSize(4);
            f.Close(0);
        }
        EXPECT_EQ(length(wide), 4);
        if (!earlier.empty()) {
            EXPECT_EQ(length(earlier), -1);
        }
        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            std::int64_t size = -1;
            EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
            EXPECT_EQ(size, 4);
            f.Open(0, 0);
            EXPECT_EQ(std::memcmp(f.alloc(4, 0, 0), "abcd", 4), 0);
            f.Close(0);
        }
        ::DeleteFileW(wide.c_str());
        if (earlier.empty()) continue;

        // A file under the earlier form alone: refused, in every mode, and left as it was.
        ++guarded;
        write(earlier, "old");
        for (int mode : {0, 2}) {
            ACE_MemoryMappedFile f(wide, 0x70000);
            const Raise r = raise_of([&] { f.Open(0, mode); });
            EXPECT_EQ(r.site, 388) << "mode " << mode;
            EXPECT_EQ(r.error, 24);
            EXPECT_EQ(r.system, 0);
        }
        EXPECT_EQ(length(wide), -1);
        EXPECT_EQ(length(earlier), 3);
        // Both there: the name's own file is the one opened.
        write(wide, "new!!");
        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            f.Open(0, 2);
            EXPECT_EQ(std::memcmp(f.alloc(5, 0, 0), "new!!", 5), 0);
            f.Close(0);
        }
        EXPECT_EQ(length(earlier), 3);
        ::DeleteFileW(wide.c_str());
        ::DeleteFileW(earlier.c_str());
    }
    // The locale a program gets by default holds Latin-1 and the euro sign in another code
    // page than the OEM one: the earlier form exists there, and its refusal is tested.
    if (std::strcmp(GetParam(), "") == 0) {
        EXPECT_GT(guarded, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, Win32NonAsciiNames, ::testing::Values("", ".OCP"),
                         [](const auto& info) {
                             return std::string(*info.param == '\0' ? "Default" : "Oem");
                         });

} // namespace
