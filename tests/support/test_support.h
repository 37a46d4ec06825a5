// Shared helpers for the library's tests: a temp directory, the raised-error check and
// white-box access to the file object. These build on every platform; what reads /proc, forks
// or mounts is in test_support_posix.h, the views of a file on Windows in test_support_win32.h,
// and this header brings along the one for the platform.
#ifndef ZOQMAP_TEST_SUPPORT_H
#define ZOQMAP_TEST_SUPPORT_H

#include <sys/stat.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"
#include "test_access.h"
#include "mapping/region_map.h"

// What the error record holds after a raise.
struct Raised {
    int error;
    int site;
    std::string func;
    std::string file;
};

inline void clear_registry() {
    ZOQ_ErrorHandler::ZOQ_SetLastError("", "", 0, 0);
}

template <class Fn> std::optional<Raised> raised(Fn&& fn) {
    clear_registry();
    try {
        fn();
    } catch (const ZOQ_ErrorHandler&) {
        return Raised{ZOQ_ErrorHandler::ZOQ_GetErrorNum(), ZOQ_ErrorHandler::ZOQ_GetErrorLine(),
                      ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName(),
                      ZOQ_ErrorHandler::ZOQ_GetErrorFileName()};
    }
    return std::nullopt;
}

#define EXPECT_RAISES(stmt, site_, error_)                                                         \
    do {                                                                                           \
        auto r_ = raised([&] { stmt; });                                                           \
        ASSERT_TRUE(r_.has_value()) << #stmt << " did not raise";                                  \
        EXPECT_EQ(r_->site, (site_)) << r_->func;                                                  \
        EXPECT_EQ(r_->error, (error_)) << r_->func;                                                \
    } while (0)

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // No mkdtemp: the process and a counter make the name unique, create_directory says
        // whether it was taken.
        static int made = 0;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
            const std::filesystem::path candidate =
                tmp / ("zoqmap-test-" + std::to_string(::_getpid()) + "-" + std::to_string(++made));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) dir = candidate.generic_string();
        }
        ASSERT_FALSE(dir.empty());
#else
        char tmpl[] = "/tmp/zoqmap-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
#endif
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const {
        return dir + "/" + name;
    }
    wcstring wpath(const std::string& name) const {
        const std::string p = path(name);
        return wcstring(p.begin(), p.end());
    }
    static std::int64_t fileLength(const std::string& p) {
#ifdef _WIN32
        struct _stat64 st;
        return ::_stat64(p.c_str(), &st) == 0 ? st.st_size : -1;
#else
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
#endif
    }
    static void writeFile(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string content(std::size_t n, char c) {
        return std::string(n, c);
    }
    static std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
};

// The bytes the mapping object really mapped for the chain's windows: their widened extents,
// page-rounded as /proc/self/maps shows them.
inline std::uintptr_t window_extents_of(ACE_MemoryMappedFile& f) {
    std::uintptr_t total = 0;
    for (auto* w : TA::chain(f)) {
        void* base = nullptr;
        std::size_t length = 0;
        if (w->m_base != nullptr && TA::memMap(f)->extent(w->m_base, &base, &length))
            total += (length + 4095) / 4096 * 4096;
    }
    return total;
}

#ifdef _WIN32
#include "test_support_win32.h"
#else
#include "test_support_posix.h"
#endif

#endif
