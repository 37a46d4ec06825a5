// Shared helpers for the library's tests: a temp directory, the raised-error check and
// white-box access to the file object.
#ifndef ZOQMAP_TEST_SUPPORT_H
#define ZOQMAP_TEST_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"
#include "test_access.h"
#include "zoq_region_map.h"

// What the error record holds after a raise.
struct Raised {
    int error;
    // The line number passed to ZOQ_SetLastError, which tests use to tell apart raises that share
    // an error number.
    int site;
    std::string func;
    std::string file;
};

// Overwrites the record with empty texts and zeros, so a value left by an earlier raise can't pass
// for a new one.
inline void clear_registry() {
    ZOQ_ErrorHandler::ZOQ_SetLastError("", "", 0, 0);
}

// Runs fn and copies the record while handling the exception, before a later call can overwrite
// it. Empty means fn returned normally; an exception of another type passes through to the caller.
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

// ASSERT_TRUE returns from the enclosing function, so use this only where that function returns
// void. It also keeps r_ from being dereferenced when nothing was raised.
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
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zoqmap-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // With an error code, a failed removal doesn't throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Widens byte by byte without decoding, so it suits ASCII names: a two-byte UTF-8 character
    // would become two wide characters.
    wcstring wpath(const std::string& name) const {
        const std::string p = path(name);
        return wcstring(p.begin(), p.end());
    }
    // Gives -1 when stat fails, which keeps a missing file distinct from an empty one (0).
    static std::int64_t fileLength(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    static void writeFile(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir;
};

// The count includes "." and ".." and the descriptor opendir itself holds: 3 open descriptors give
// 6. Compare two calls rather than reading one as a total.
inline int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// Lines of /proc/self/maps that map the given file.
inline std::vector<std::string> maps_of(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/maps");
    // The path ends each line, so this matches by suffix; pass a full path, as "a.dat" would also
    // match "ba.dat". The size test keeps the subtraction from wrapping on shorter lines.
    for (std::string line; std::getline(in, line);)
        if (line.size() >= file.size() &&
            line.compare(line.size() - file.size(), file.size(), file) == 0)
            out.push_back(line);
    return out;
}

#endif
