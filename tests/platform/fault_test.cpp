// Real faults, each in a child process so that a crash, a lowered limit or a kill can't take
// the test run with it. A child reports the check that failed through a pipe.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace {

class Fault : public TempDir {};

struct Record {
    std::uint64_t sequence;
    std::uint64_t check;
    char payload[4080];
};
std::uint64_t check_of(std::uint64_t seq) {
    return seq * 0x9E3779B97F4A7C15ull ^ 0xABCDEF;
}

} // namespace

TEST_F(Fault, ExhaustedAddressSpaceIsAnErrorAndClosesCleanly) {
    const std::string file = path("as");
    const std::string failed = in_child([&]() -> std::string {
        const int fds = open_fd_count();
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.SetLCMWindowPageSize(4096, 1 << 20, 16); // 7 MiB windows, never recycled
        f.Open(0, 2);
        f.SetFileSize(0);
        // Leave room for what the run-time still needs, little for mappings.
        struct rlimit lim;
        ::getrlimit(RLIMIT_AS, &lim);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        lim.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (64 << 20);
        CHILD_CHECK(::setrlimit(RLIMIT_AS, &lim) == 0, std::strerror(errno));
        std::optional<Raised> r;
        for (int i = 0; i < 1000 && !r; ++i)
            r = raised([&] { f.alloc(16, i * 0x700000LL, 0); });
        CHILD_CHECK(r.has_value(), "1000 windows of 7 MiB all mapped");
        CHILD_CHECK(r->site == 261 && r->error == 22,
                    std::to_string(r->site) + "/" + std::to_string(r->error) + " " + r->func);
        CHILD_CHECK(r->func.find("error:12)") != std::string::npos, r->func); // ENOMEM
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
    if (limit <= 0 || limit > 1000000) GTEST_SKIP() << "vm.max_map_count is " << limit;
    const std::string failed = in_child([&]() -> std::string {
        // Use up the mapping count with one-page mappings that can't merge, then let the
        // chain grow, every window in use, until the system refuses another mapping.
        for (long i = 0; i + 200 < limit; ++i) {
            void* p = ::mmap(nullptr, 4096, (i % 2) ? PROT_READ : PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) break;
        }
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.SetLCMWindowPageSize(4096, 1 << 20, 1);
        f.Open(0, 2);
        std::optional<Raised> r;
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

TEST_F(Fault, HostKilledMidWriteLosesNoFinishedRecord) {
    const std::string file = path("killed");
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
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
    std::uint64_t finished = 0, seq = 0;
    while (finished < 5000 && ::read(pipefd[0], &seq, sizeof seq) == sizeof seq)
        finished = seq + 1;
    ::kill(pid, SIGKILL);
    // Records reported after the kill was decided count too, if they arrive.
    while (::read(pipefd[0], &seq, sizeof seq) == sizeof seq)
        finished = seq + 1;
    ::waitpid(pid, nullptr, 0);
    ::close(pipefd[0]);
    ASSERT_GE(finished, 5000u);
    const std::string content = readFile(file);
    ASSERT_GE(content.size(), finished * sizeof(Record));
    for (std::uint64_t i = 0; i < finished; ++i) {
        Record r;
        std::memcpy(&r, content.data() + i * sizeof(Record), sizeof r);
        ASSERT_EQ(r.sequence, i);
        ASSERT_EQ(r.check, check_of(i));
        ASSERT_EQ(r.payload[sizeof r.payload - 1], static_cast<char>(i & 0xFF));
    }
}
