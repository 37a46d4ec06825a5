// Real faults, each in a child process so that a crash, a lowered limit or a kill can't take
// the test run with it. A child reports the check that failed through a pipe.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "test_support.h"

namespace {

// Drives a memory-mapped file object into address-space, mapping-count and file-size limits and a
// SIGKILL, then checks the error it raised and the state it was left in. Limits are lowered or
// used up inside the child, while the parent compares the child's result and, where content
// matters, reads the file back afterwards. The tests expect two outcomes: a mapping the system
// refuses closes the object and releases everything, whereas a request refused for the file-size
// limit leaves it open and usable. Offsets are chosen around the 0x70000 granularity given to the
// constructor, so changing that value moves the window edges the cases depend on.
class Fault : public TempDir {
protected:
    // Runs body in a child; the child writes why it failed to stderr. Returns the exit status,
    // or 100 + the signal that ended it.
    template <class Body> static int inChild(Body body) {
        // The child leaves through _exit, so it neither returns into the test runner nor flushes
        // stdio buffers inherited from the parent. A body that returns 3 gives 3, while death by
        // signal 25 gives 125, so bodies must return values below 100 to stay distinguishable.
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
};

// The fields add up to 8 + 8 + 4080 = 4096 bytes, so record i starts at i * 4096 and 112 records
// fill one 0x70000 window exactly. No record crosses a window edge.
struct Record {
    std::uint64_t sequence;
    std::uint64_t check;
    char payload[4080];
};
// The product wraps modulo 2^64 and is taken before the XOR. For sequence 0 the result is
// 0xABCDEF, not 0, so a page of zeros can't pass as a finished first record.
std::uint64_t check_of(std::uint64_t seq) {
    return seq * 0x9E3779B97F4A7C15ull ^ 0xABCDEF;
}

} // namespace

TEST_F(Fault, ExhaustedAddressSpaceIsAnErrorAndClosesCleanly) {
    const std::string file = path("as");
    const std::string failed = in_child([&]() -> std::string {
        // Counted before the file object exists, so the comparison at the end shows any descriptor
        // the failed request left open.
        const int fds = open_fd_count();
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.SetLCMWindowPageSize(4096, 1 << 20, 16); // 7 MiB windows, never recycled
        f.Open(0, 2);
        f.SetFileSize(0);
        // Leave room for what the run-time still needs, little for mappings.
        struct rlimit lim;
        ::getrlimit(RLIMIT_AS, &lim);
        // The first field of statm is the total address space in pages. With 64 MiB added to it,
        // at most nine windows of 7 MiB fit, so the loop below meets the refusal early. Only the
        // soft limit changes; the hard one keeps the value getrlimit returned.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        lim.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (64 << 20);
        CHILD_CHECK(::setrlimit(RLIMIT_AS, &lim) == 0, std::strerror(errno));
        std::optional<Raised> r;
        // Each step asks for the next 7 MiB window. The LL suffix matters: from i = 293 the offset
        // no longer fits in a 32-bit int.
        for (int i = 0; i < 1000 && !r; ++i)
            r = raised([&] { f.alloc(16, i * 0x700000LL, 0); });
        CHILD_CHECK(r.has_value(), "1000 windows of 7 MiB all mapped");
        CHILD_CHECK(r->site == 261 && r->error == 22,
                    std::to_string(r->site) + "/" + std::to_string(r->error) + " " + r->func);
        CHILD_CHECK(r->func.find("error:12)") != std::string::npos, r->func); // ENOMEM
        // The failed mapping must have closed the object by itself: no handle, no window chain, no
        // mapping of the file and no extra descriptor, all checked while the object is still
        // alive.
        CHILD_CHECK(TA::handle(f) == ACE_INVALID_HANDLE, "the file is still open");
        CHILD_CHECK(TA::first(f) == nullptr, "the chain is still there");
        CHILD_CHECK(maps_of(file).empty(), maps_of(file).front());
        CHILD_CHECK(open_fd_count() == fds, std::to_string(open_fd_count() - fds) + " more fds");
        return "";
    });
    EXPECT_EQ(failed, "");
}

TEST_F(Fault, TooManyMappingsIsAnErrorNotACrash) {
    const std::string file = path("maps");
    std::ifstream in("/proc/sys/vm/max_map_count");
    long limit = 0;
    in >> limit;
    // A limit that can't be read stays 0 and skips the test. A very large one is skipped too,
    // since the child would have to create nearly that many mappings.
    if (limit <= 0 || limit > 1000000) GTEST_SKIP() << "vm.max_map_count is " << limit;
    const std::string failed = in_child([&]() -> std::string {
        // Use up the mapping count with one-page mappings that can't merge, then let the
        // chain grow, every window in use, until the system refuses another mapping.
        for (long i = 0; i + 200 < limit; ++i) {
            // Neighbouring anonymous mappings with equal protection are merged by the kernel and
            // count as one. Alternating PROT_READ and PROT_NONE keeps each page a mapping of its
            // own. A failure here only means the limit was reached sooner.
            void* p = ::mmap(nullptr, 4096, (i % 2) ? PROT_READ : PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) break;
        }
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.SetLCMWindowPageSize(4096, 1 << 20, 1);
        f.Open(0, 2);
        std::optional<Raised> r;
        // The windows are one granule long here, so a step of 0x70000 needs a new mapping each
        // time, and none is given back.
        for (int i = 0; i < 100000 && !r; ++i)
            r = raised([&] { f.alloc(16, i * 0x70000LL, 0); });
        CHILD_CHECK(r.has_value(), "100000 windows all mapped");
        CHILD_CHECK(r->site == 261 && r->error == 22,
                    std::to_string(r->site) + "/" + std::to_string(r->error) + " " + r->func);
        CHILD_CHECK(TA::handle(f) == ACE_INVALID_HANDLE, "the file is still open");
        CHILD_CHECK(maps_of(file).empty(), maps_of(file).front());
        return "";
    });
    EXPECT_EQ(failed, "");
}

// Pages of a shared file mapping belong to the kernel, so what was stored in them outlives the
// killed process. This shows survival of a process kill, not of a power failure.
TEST_F(Fault, HostKilledMidWriteLosesNoFinishedRecord) {
    const std::string file = path("killed");
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        // The loop has no end of its own: the child runs until it is killed or its pipe write
        // fails, and so never reaches the parent's code below.
        for (std::uint64_t seq = 0;; ++seq) {
            auto* r = static_cast<Record*>(f.alloc(sizeof(Record), seq * sizeof(Record), 0));
            std::memset(r->payload, static_cast<int>(seq & 0xFF), sizeof r->payload);
            r->sequence = seq;
            r->check = check_of(seq);
            f.free(r);
            // Told only once the record is complete in the mapped pages.
            if (::write(pipefd[1], &seq, sizeof seq) != sizeof seq) ::_exit(1);
        }
    }
    ::close(pipefd[1]);
    // finished is a count, one more than the last sequence reported. The parent has closed its own
    // write end, so read returns 0 once the child is dead and both loops end instead of blocking.
    std::uint64_t finished = 0, seq = 0;
    while (finished < 5000 && ::read(pipefd[0], &seq, sizeof seq) == sizeof seq)
        finished = seq + 1;
    ::kill(pid, SIGKILL);
    // Records reported after the kill was decided count too, if they arrive.
    while (::read(pipefd[0], &seq, sizeof seq) == sizeof seq)
        finished = seq + 1;
    ::waitpid(pid, nullptr, 0);
    ::close(pipefd[0]);
    // Fewer means the child stopped before the parent decided to kill it, and the checks below
    // would cover too little.
    ASSERT_GE(finished, 5000u);
    const std::string content = readFile(file);
    // At least, not exactly: the killed child never closed the file, and it may have been extended
    // or written beyond the last reported record.
    ASSERT_GE(content.size(), finished * sizeof(Record));
    for (std::uint64_t i = 0; i < finished; ++i) {
        Record r;
        // Copied out because the string's bytes carry no promise of the alignment a Record needs.
        std::memcpy(&r, content.data() + i * sizeof(Record), sizeof r);
        ASSERT_EQ(r.sequence, i);
        ASSERT_EQ(r.check, check_of(i));
        // The last payload byte stands for the whole fill. Both sides are narrowed to char, so
        // record 300 expects 0x2C, and values above 0x7F compare equal whether char is signed or
        // not.
        ASSERT_EQ(r.payload[sizeof r.payload - 1], static_cast<char>(i & 0xFF));
    }
}

#ifndef _WIN32 // POSIX only: forks, lowers an RLIMIT_*
// RLIMIT_FSIZE limits lengthening a file, not using one already longer: requests inside it are
// served, and a Close that keeps or shortens it is no lengthening. Under the lowered limit a
// lengthening would end the child with SIGXFSZ.
TEST_F(Fault, AFileLongerThanTheSizeLimitIsServedAndClosed) {
    constexpr std::int64_t kLength = 0x200000;
    constexpr rlim_t kLimit = 0x100000;
    struct Case {
        const char* what;
        // When false, SetFileSize is not called and size is ignored.
        bool declare;
        std::int64_t size; // declared before Close
        std::int64_t after;
    };
    const Case cases[] = {
        {"nothing declared", false, 0, kLength},
        {"its own length declared", true, kLength, kLength},
        {"shorter, still past the limit", true, 0x1C0000, 0x1C0000},
        {"shorter than the limit", true, 0x1000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("long");
        // Rewritten in full by the parent, which has no lowered limit, so a case that shortened
        // the file doesn't affect the next one.
        writeFile(file, std::string(kLength, 'o'));
        const std::string failed = in_child([&]() -> std::string {
            const struct rlimit lim = {kLimit, kLimit};
            CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0, std::strerror(errno));
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
            f.Open(0, 2);
            std::optional<Raised> r;
            char* window = nullptr;
            char* direct = nullptr;
            char* grown = nullptr;
            // A window of [0x150000, 0x1C0000): past the limit, inside the file.
            r = raised([&] { window = static_cast<char*>(f.alloc(16, 0x150000, 0)); });
            CHILD_CHECK(!r, "alloc refused at site " + std::to_string(r->site));
            // This range lies inside the window above, so two views of the same file pages are in
            // use at once.
            r = raised([&] { direct = static_cast<char*>(f.Allocate(0x180000, 0x1000, false)); });
            CHILD_CHECK(!r, "Allocate refused at site " + std::to_string(r->site));
            // 0x1F0000 + 0x10000 is 0x200000, exactly the file's end, so the growing call has
            // nothing to lengthen.
            r = raised([&] { grown = static_cast<char*>(f.AllocateAndGrow(0x1F0000, 0x10000)); });
            CHILD_CHECK(!r, "AllocateAndGrow refused at site " + std::to_string(r->site));
            std::memcpy(window, "window", 6);
            std::memcpy(direct, "direct", 6);
            std::memcpy(grown + 0xFFF0, "grown", 5);
            f.Free(direct, 0x1000);
            f.Free(grown, 0x10000);
            if (c.declare) f.SetFileSize(c.size);
            r = raised([&] { f.Close(0); });
            CHILD_CHECK(!r, "Close refused at site " + std::to_string(r->site));
            return "";
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(fileLength(file), c.after);
        // Built at full length and then cut like the file. At 0x1C0000 the first two words remain
        // and "grown" is lost; at 0x1000 only the filler is left.
        std::string expected(kLength, 'o');
        expected.replace(0x150000, 6, "window");
        expected.replace(0x180000, 6, "direct");
        expected.replace(0x1FFFF0, 5, "grown");
        expected.resize(static_cast<std::size_t>(c.after));
        const std::string bytes = readFile(file);
        EXPECT_EQ(bytes.size(), expected.size());
        // Compared as a bool so that a failure prints the first differing offset rather than two
        // strings of up to 2 MiB.
        EXPECT_TRUE(bytes == expected)
            << "first difference at "
            << std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end()).first -
                   bytes.begin();
    }
}
#endif

#ifndef _WIN32 // POSIX only: lowers an RLIMIT_*
TEST_F(Fault, FileSizeLimitIsARefusalNotASignal) {
    const std::string file = path("fsize");
    const int result = inChild([&] {
        struct rlimit lim = {0x100000, 0x100000}; // 1 MiB
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return fail(1, "setrlimit");
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        f.alloc(16, 0, 0);
        // The window holding 0x100000 is [0xE0000, 0x150000), which starts below the limit but
        // ends past it. The two requests that follow cover the same range through the other calls,
        // each with its own site number.
        auto r = raised([&] { f.alloc(16, 0x100000, 0); });
        if (!r || r->site != 844 || r->error != 22) return fail(2, "alloc past the limit");
        r = raised([&] { f.AllocateAndGrow(0xE0000, 0x70000); });
        if (!r || r->site != 264 || r->error != 22) return fail(3, "AllocateAndGrow");
        r = raised([&] { f.Allocate(0xE0000, 0x70000, false); });
        if (!r || r->site != 303 || r->error != 22) return fail(4, "Allocate");
        if (TA::handle(f) == ACE_INVALID_HANDLE) return fail(5, "the object was closed");
        // Its window is [0x70000, 0xE0000), wholly below the limit, so it must still be served
        // after three refusals.
        if (f.alloc(16, 0x80000, 0) == nullptr) return fail(6, "a window below the limit");
        f.SetFileSize(0x200000);
        r = raised([&] { f.Close(0); });
        if (!r || r->site != 426 || r->error != 22) return fail(7, "Close lengthening");
        // A Close refused for its length must leave the object working, so that a shorter length
        // can be declared and Close called again.
        if (!f.isValid(f.alloc(16, 0, 0), 16)) return fail(8, "windows kept after the refusal");
        f.SetFileSize(0x1000);
        f.Close(0);
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || st.st_size != 0x1000) return fail(9, "length");
        return 0;
    });
    EXPECT_EQ(result, 0) << "100 + 25 would be SIGXFSZ";
}
#endif
