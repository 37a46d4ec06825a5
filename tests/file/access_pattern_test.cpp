// The host's access pattern: what each window is advised, by the pattern and by the miss
// policy's guess under Automatic; what a cold cache then brings in; and the refusals.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "fault_fixture.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif

namespace {

using Pattern = ACE_MemoryMappedFile::AccessPattern;
constexpr std::int64_t kW = 0x70000;

class AccessPattern : public FaultFixture {};

TEST_F(AccessPattern, IsAutomaticUntilSetAndRefusesWhatIsNoPattern) {
    writeFile(path("p"), std::string(4 * kW, 'p'));
    ACE_MemoryMappedFile f(wpath("p"), kW);
    EXPECT_EQ(f.GetAccessPattern(), Pattern::Automatic);
    // Before Open, and kept by it.
    f.SetAccessPattern(Pattern::Random);
    f.Open(0, 0);
    EXPECT_EQ(f.GetAccessPattern(), Pattern::Random);
    for (const int bad : {4, -1, 1000, INT32_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_RAISES(f.SetAccessPattern(static_cast<Pattern>(bad)), 885, 41);
        EXPECT_EQ(f.GetAccessPattern(), Pattern::Random);
    }
    // The object stays usable after a refusal.
    for (const Pattern p : {Pattern::Sequential, Pattern::Normal, Pattern::Automatic}) {
        f.SetAccessPattern(p);
        EXPECT_EQ(f.GetAccessPattern(), p);
    }
    void* p = f.alloc(64, kW, 0);
    EXPECT_EQ(static_cast<char*>(p)[0], 'p');
    f.free(p);
    f.Close(0);
}

#ifndef _WIN32 // POSIX only: the advice goes through the POSIX system-call table
struct Advised {
    int normal = 0;
    int sequential = 0;
    int random = 0;
    std::size_t bytes = 0; // advised by the calls counted, all together
};
Advised g_advised;

void count_advice() {
    g_advised = {};
    zoq_sys.madvise = [](void* addr, std::size_t len, int advice) {
        if (advice == MADV_NORMAL) ++g_advised.normal;
        if (advice == MADV_SEQUENTIAL) ++g_advised.sequential;
        if (advice == MADV_RANDOM) ++g_advised.random;
        if (advice == MADV_NORMAL || advice == MADV_SEQUENTIAL || advice == MADV_RANDOM)
            g_advised.bytes += len;
        return ::madvise(addr, len, advice);
    };
}

// Each window mapped (new or recycled: six windows through a limit of 3) gets the pattern's
// advice, whatever the order and the access; Normal gives none; Automatic is the miss
// policy's guess, advising only a read-only window out of order.
TEST_F(AccessPattern, EveryWindowMappedAfterwardsGetsThePatternsAdvice) {
    struct Case {
        const char* what;
        Pattern pattern;
        int mode;
        std::vector<int> windows; // one request each, at the start of the window
        int sequential;
        int random;
    };
    const std::vector<int> shuffled{5, 1, 9, 3, 7, 2};
    const std::vector<int> inOrder{0, 1, 2, 3, 4, 5};
    const Case cases[] = {
        {"automatic, random order, read-only", Pattern::Automatic, 0, shuffled, 0, 6},
        {"automatic, in order, read-only", Pattern::Automatic, 0, inOrder, 0, 0},
        {"automatic, random order, writable", Pattern::Automatic, 2, shuffled, 0, 0},
        {"normal, random order, read-only", Pattern::Normal, 0, shuffled, 0, 0},
        {"sequential, random order, read-only", Pattern::Sequential, 0, shuffled, 6, 0},
        {"sequential, in order, writable", Pattern::Sequential, 2, inOrder, 6, 0},
        {"random, in order, read-only", Pattern::Random, 0, inOrder, 0, 6},
        {"random, random order, writable", Pattern::Random, 2, shuffled, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("advice"), std::string(10 * kW, 'd'));
        count_advice();
        ACE_MemoryMappedFile f(wpath("advice"), kW);
        f.SetAccessPattern(c.pattern);
        f.Open(0, c.mode);
        f.SetLCMWindowPageSize(4096, 3, 1);
        for (int w : c.windows) {
            auto* p = static_cast<char*>(f.alloc(64, w * kW, 0));
            ASSERT_EQ(p[0], 'd');
            f.free(p);
        }
        EXPECT_EQ(g_advised.sequential, c.sequential);
        EXPECT_EQ(g_advised.random, c.random);
        EXPECT_EQ(g_advised.normal, 0) << "a new mapping needs no normal advice";
        zoq_sys_restore();
        f.SetFileSize(-1);
        f.Close(0);
    }
}

// A change of pattern advises the windows mapped already, in use and idle, each over its
// whole mapped extent; Automatic leaves them as they are.
TEST_F(AccessPattern, AChangeAdvisesTheWindowsMappedAlready) {
    writeFile(path("mapped"), std::string(40 * kW, 'm'));
    ACE_MemoryMappedFile f(wpath("mapped"), kW);
    f.Open(0, 0);
    f.SetLCMWindowPageSize(4096, 3, 1);
    void* held[3];
    for (int i = 0; i < 3; ++i)
        held[i] = f.alloc(64, i * 10 * kW, 0);
    f.free(held[1]); // idle, still mapped
    const std::uintptr_t extents = window_extents_of(f);
    struct Step {
        Pattern pattern;
        int normal, sequential, random;
    };
    for (const Step s : {Step{Pattern::Sequential, 0, 3, 0}, Step{Pattern::Automatic, 0, 0, 0},
                         Step{Pattern::Random, 0, 0, 3}, Step{Pattern::Normal, 3, 0, 0}}) {
        SCOPED_TRACE(static_cast<int>(s.pattern));
        count_advice();
        f.SetAccessPattern(s.pattern);
        EXPECT_EQ(g_advised.normal, s.normal);
        EXPECT_EQ(g_advised.sequential, s.sequential);
        EXPECT_EQ(g_advised.random, s.random);
        EXPECT_EQ(g_advised.bytes, s.pattern == Pattern::Automatic ? 0 : extents);
    }
    zoq_sys_restore();
    f.free(held[0]);
    f.free(held[2]);
    f.Close(0);
}

// From a cold cache, the first touch of a window far into the file brings in what the
// pattern says: the page (Random, and Automatic, for which a first miss past the start is a
// random read) or far more (Sequential's read-ahead, Normal's read-around; how much is the
// kernel's to say, 1 to 8 MiB here, so only "far more than a few pages" is asked). Measured with
// mincore after evicting the file; skipped where the file system keeps no cache to evict (tmpfs) or
// reads nothing ahead.
class ColdCache : public AccessPattern {
protected:
    static constexpr std::int64_t kFile = 32 << 20;
    static constexpr std::int64_t kTouch = 5 * kW + 0x1000;

    void SetUp() override {
        AccessPattern::SetUp();
        name = path("cold");
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(1 << 20, 'c');
        for (std::int64_t at = 0; at < kFile; at += 1 << 20)
            ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), at),
                      static_cast<ssize_t>(chunk.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    // Whether the whole file left the page cache. Pages still being read in (the read-ahead
    // of an earlier touch) are neither dropped nor counted yet: a moment after each eviction
    // lets them land, and the eviction is repeated until none is left.
    bool evict() const {
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) return false;
        bool gone = false;
        for (int attempt = 0; attempt < 50 && !gone; ++attempt) {
            const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
            ::usleep(20000);
            gone = dropped && resident() == 0;
        }
        ::close(fd);
        return gone;
    }
    std::int64_t resident() const {
        const int fd = ::open(name.c_str(), O_RDONLY);
        void* base = ::mmap(nullptr, kFile, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (base == MAP_FAILED) return -1;
        std::vector<unsigned char> in(kFile / 4096);
        const int rc = ::mincore(base, kFile, in.data());
        ::munmap(base, kFile);
        if (rc != 0) return -1;
        std::int64_t pages = 0;
        for (unsigned char c : in)
            pages += c & 1;
        return pages * 4096;
    }
    // What one touch at kTouch brings in through a plain mapping with the given advice.
    std::int64_t plainTouch(int advice) const {
        if (!evict()) return -1;
        const int fd = ::open(name.c_str(), O_RDONLY);
        auto* base =
            static_cast<volatile char*>(::mmap(nullptr, kFile, PROT_READ, MAP_SHARED, fd, 0));
        ::close(fd);
        if (base == MAP_FAILED) return -1;
        ::madvise(const_cast<char*>(base), kFile, advice);
        (void)base[kTouch];
        ::munmap(const_cast<char*>(base), kFile);
        return resident();
    }
    std::string name;
};

TEST_F(ColdCache, AFirstTouchBringsInWhatThePatternSays) {
    if (!evict()) GTEST_SKIP() << "the file stays in memory after eviction (tmpfs?)";
    const std::int64_t ahead = plainTouch(MADV_SEQUENTIAL);
    const std::int64_t page = plainTouch(MADV_RANDOM);
    if (ahead < (1 << 20) || page < 0 || page > (64 << 10))
        GTEST_SKIP() << "this file system reads " << ahead << " bytes ahead and " << page
                     << " for a random touch: the patterns can't be told apart here";
    struct Case {
        Pattern pattern;
        bool readsAhead;
    };
    for (const Case c : {Case{Pattern::Random, false}, Case{Pattern::Automatic, false},
                         Case{Pattern::Sequential, true}, Case{Pattern::Normal, true}}) {
        SCOPED_TRACE(static_cast<int>(c.pattern));
        ASSERT_TRUE(evict());
        ACE_MemoryMappedFile f(wpath("cold"), kW);
        f.SetAccessPattern(c.pattern);
        f.Open(0, 0);
        f.SetLCMWindowPageSize(4096, 3, 1);
        auto* p = static_cast<volatile char*>(f.alloc(64, kTouch, 0));
        ASSERT_EQ(p[0], 'c');
        f.free(const_cast<char*>(p));
        f.Close(0);
        const std::int64_t in = resident();
        if (c.readsAhead)
            EXPECT_GE(in, 256 << 10) << "brought in " << in << ", a plain read-ahead " << ahead;
        else
            EXPECT_LE(in, 64 << 10) << "brought in " << in << ", a plain random touch " << page;
    }
}
#endif

} // namespace
