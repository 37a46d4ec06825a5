// The error record under threads that raise and read at the same time: each thread fails on
// file objects of its own, the way a host's workers do, and every record read must be one
// raise's record.
#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"
#include "test_support.h"

using R = ZOQ_ErrorHandler;

namespace {

constexpr int kOpeners = 8;
constexpr int kWriters = 2;
constexpr int kOpensPerThread = 20000;
constexpr int kWritesPerThread = 20000;
constexpr int kOpenSite = 386;
constexpr int kOpenError = 24;
constexpr int kWriterError = 1000; // plus the writer's number
const std::string kOpenPrefix = "ERROR:ACE_MemoryMappedFile:: Open(";
const std::string kOpenSuffix = ": - current file size:0)";

// Length of the run in a tagged text: 0 to 99, so that a failed Open's whole function line
// stays within the 255 characters of a report line.
int runOf(int iteration) {
    return (iteration * 7) % 100;
}

// A text that names its raise twice, around a run of changing length whose length and letter
// follow from the tag: "t3.i517.n19-" + 19 × 'x' + "-t3.i517.n19". A mix of two texts breaks
// one of the three.
std::string tagOf(char who, int thread, int iteration) {
    const int run = runOf(iteration);
    char tag[48];
    std::snprintf(tag, sizeof tag, "%c%d.i%d.n%d", who, thread, iteration, run);
    return tag;
}
std::string tagged(char who, int thread, int iteration) {
    const std::string tag = tagOf(who, thread, iteration);
    const char letter = static_cast<char>('a' + iteration % 26);
    const int run = runOf(iteration);
    return tag + "-" + std::string(static_cast<std::size_t>(run), letter) + "-" + tag;
}

// The tag when text is exactly a tagged() text, else empty.
std::string wholeTag(const std::string& text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return {};
    const std::string tag = text.substr(0, dash);
    char who = 0;
    int thread = -1, iteration = -1, run = -1;
    char end = 0;
    if (std::sscanf(tag.c_str(), "%c%d.i%d.n%d%c", &who, &thread, &iteration, &run, &end) != 4 ||
        thread < 0 || thread > kOpeners || iteration < 0 ||
        iteration >= std::max(kOpensPerThread, kWritesPerThread))
        return {};
    return text == tagged(who, thread, iteration) ? tag : std::string();
}

bool startsWith(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}
bool endsWith(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The tag of the raise a failed Open's function text names, or empty. The name is the
// missing directory followed by a tagged() text.
std::string openTag(const std::string& func, const std::string& missingDir) {
    const std::string head = kOpenPrefix + missingDir;
    if (!startsWith(func, head) || !endsWith(func, kOpenSuffix)) return {};
    return wholeTag(func.substr(head.size(), func.size() - head.size() - kOpenSuffix.size()));
}

// The site a direct writer gives a tag: its thread and iteration, so the number ties the
// site to the texts.
int writerSite(int thread, int iteration) {
    return thread * 1000000 + iteration + 1;
}

struct Checker {
    std::string missingDir;
    std::atomic<long> whole{0};
    std::atomic<long> broken{0};
    std::mutex exampleLock;
    std::string example;

    void fail(const std::string& what) {
        broken.fetch_add(1, std::memory_order_relaxed);
        const std::lock_guard hold(exampleLock);
        if (example.empty()) example = what;
    }

    // One report from ZOQ_GetLastError: both lines and the number must come from one raise.
    // Returns the raise's tag, or empty when the record was not whole.
    std::string report(int error, const std::string& fileLine, const std::string& funcLine) {
        const std::string funcHead = "Function: ";
        if (!startsWith(funcLine, funcHead)) {
            fail("function line: " + funcLine);
            return {};
        }
        const std::string func = funcLine.substr(funcHead.size());
        std::string tag;
        bool ok = false;
        if (error == kOpenError) {
            tag = openTag(func, missingDir);
            ok = !tag.empty() && startsWith(fileLine, "File: ") &&
                 endsWith(fileLine, "src/file/lifecycle.cpp Line: " + std::to_string(kOpenSite));
        } else {
            tag = wholeTag(func);
            char who = 0;
            int thread = -1, iteration = -1;
            ok = !tag.empty() &&
                 std::sscanf(tag.c_str(), "%c%d.i%d", &who, &thread, &iteration) == 3 &&
                 who == 'w' && error == kWriterError + thread &&
                 fileLine == "File: " + tagged('w', thread, iteration) +
                                 " Line: " + std::to_string(writerSite(thread, iteration));
        }
        if (!ok) {
            fail("error " + std::to_string(error) + "\n  " + fileLine + "\n  " + funcLine);
            return {};
        }
        whole.fetch_add(1, std::memory_order_relaxed);
        return tag;
    }

    // One text from a getter: it must be a whole text of some raise.
    void text(const std::string& t, bool isFunction) {
        const bool ok =
            t.empty() || !wholeTag(t).empty() ||
            (isFunction ? !openTag(t, missingDir).empty() : endsWith(t, "src/file/lifecycle.cpp"));
        if (ok) {
            whole.fetch_add(1, std::memory_order_relaxed);
        } else {
            fail(std::string(isFunction ? "function" : "file") + " text: " + t);
        }
    }

    // Reads the record once, through ZOQ_GetLastError on even turns and the getters on odd
    // ones; tags of reported raises go to seen.
    void read(int turn, std::vector<std::string>& seen) {
        if (turn % 2 == 0) {
            std::string fileLine, funcLine;
            const int error = R::ZOQ_GetLastError(fileLine, funcLine);
            if (error == 0) return;
            std::string tag = report(error, fileLine, funcLine);
            if (!tag.empty()) seen.push_back(std::move(tag));
        } else {
            text(R::ZOQ_GetErrorFileName(), false);
            text(R::ZOQ_GetErrorFunctionName(), true);
            R::ZOQ_GetErrorLine();
            R::ZOQ_GetErrorNum();
        }
    }
};

class RegistryConcurrent : public TempDir {};

TEST_F(RegistryConcurrent, FailingOpensAndWritersOnManyThreadsLeaveEveryReadRecordWhole) {
    clear_registry();
    Checker check;
    check.missingDir = path("missing") + "/";
    std::atomic<int> ready{0};
    std::atomic<int> openersLeft{kOpeners};
    std::atomic<long> unraised{0};
    const int threads = kOpeners + kWriters + 1;
    std::vector<std::vector<std::string>> seen(static_cast<std::size_t>(threads));
    const auto startTogether = [&] {
        ready.fetch_add(1);
        while (ready.load() < threads)
            std::this_thread::yield();
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < kOpeners; ++t) {
        pool.emplace_back([&, t] {
            startTogether();
            for (int i = 0; i < kOpensPerThread; ++i) {
                // A name that can't be opened, in either mode: its directory does not exist.
                const std::string name = check.missingDir + tagged('t', t, i);
                ACE_MemoryMappedFile f(wcstring(name.begin(), name.end()), 0x10000);
                try {
                    f.Open(0, i % 2 == 0 ? 0 : 2);
                    unraised.fetch_add(1);
                } catch (const ZOQ_ErrorHandler&) {
                    check.read(i, seen[static_cast<std::size_t>(t)]);
                }
            }
            openersLeft.fetch_sub(1);
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        pool.emplace_back([&, w] {
            startTogether();
            for (int i = 0; i < kWritesPerThread; ++i) {
                const std::string text = tagged('w', w, i);
                R::ZOQ_SetLastError(text, text, writerSite(w, i), kWriterError + w);
                if (i % 3 == 0) check.read(i / 3, seen[static_cast<std::size_t>(kOpeners + w)]);
            }
        });
    }
    pool.emplace_back([&] {
        startTogether();
        for (int turn = 0; openersLeft.load() > 0; ++turn)
            check.read(turn, seen[static_cast<std::size_t>(kOpeners + kWriters)]);
    });
    for (std::thread& th : pool)
        th.join();

    EXPECT_EQ(unraised.load(), 0);
    EXPECT_EQ(check.broken.load(), 0) << "first broken record: " << check.example;
    EXPECT_GT(check.whole.load(), 1000);

    // Reading clears the number in the same hold that composes the lines, so no raise is
    // reported twice, whichever threads read it.
    std::vector<std::string> all;
    for (const auto& s : seen)
        all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    const auto twice = std::adjacent_find(all.begin(), all.end());
    EXPECT_TRUE(twice == all.end()) << "reported twice: " << *twice;
    EXPECT_GT(all.size(), 100u);
}

#ifndef _WIN32 // POSIX only: forks
// A child forked while another thread holds the record's lock inherits the lock held by a
// thread that does not exist in it: without care its first raise waits for good.
TEST_F(RegistryConcurrent, ForkedChildrenRaiseAndReadWhileOtherThreadsUseTheRecord) {
    constexpr int kUsers = 4;
    constexpr int kForks = 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < kUsers; ++t) {
        users.emplace_back([&, t] {
            // Writes, reads and copies: every kind of hold, with texts long enough that each
            // hold allocates.
            const std::string text = tagged('w', t, 99);
            std::string fileLine, funcLine;
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                R::ZOQ_SetLastError(text, text, writerSite(t, i % 1000), kWriterError + t);
                if (i % 2 == 0) R::ZOQ_GetLastError(fileLine, funcLine);
                if (i % 3 == 0) R::ZOQ_GetErrorFunctionName();
            }
        });
    }

    std::vector<pid_t> children;
    for (int i = 0; i < kForks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child: a raise through the library, then a read of that raise.
            bool ok = false;
            ACE_MemoryMappedFile f(wpath("child"), 0x70000);
            try {
                f.GetFileInfo(nullptr, nullptr);
            } catch (const ZOQ_ErrorHandler&) {
                std::string fileLine, funcLine;
                ok = R::ZOQ_GetLastError(fileLine, funcLine) == 6 &&
                     endsWith(fileLine, "src/file/lifecycle.cpp Line: 176") &&
                     funcLine == "Function: ACE_MemoryMappedFile:: GetFileInfo";
            }
            ::_exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0) << std::strerror(errno);
        children.push_back(pid);
    }
    stop = true;
    for (std::thread& th : users)
        th.join();

    // The watchdog: children still running after a bound far above what a raise takes are
    // hung; they are killed and counted, never waited for.
    int hung = 0, failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!children.empty()) {
        const bool late = std::chrono::steady_clock::now() > deadline;
        for (auto c = children.begin(); c != children.end();) {
            int status = 0;
            if (late) {
                ::kill(*c, SIGKILL);
                ::waitpid(*c, &status, 0);
                ++hung;
            } else if (::waitpid(*c, &status, WNOHANG) == 0) {
                ++c;
                continue;
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ++failed;
            }
            c = children.erase(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hung, 0) << "of " << kForks << " children";
    EXPECT_EQ(failed, 0) << "of " << kForks << " children";
}
#endif

} // namespace
