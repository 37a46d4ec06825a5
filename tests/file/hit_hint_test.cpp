// The hit path remembers the window of the last hit. It may use it only where the walk over
// the chain would give the same window: the first window in chain order that holds the request.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.h"

namespace {

using Window = ACE_MemoryMappedFile::MemoryWindow;

// The window the walk must serve a request from: the first window in chain order that holds
// it, or an empty window met before one (it takes the request); null for a miss at the tail.
Window* walk_target(ACE_MemoryMappedFile& f, std::int64_t offset, std::int64_t size) {
    const std::int64_t end = offset + (size > 0 ? size : 1);
    for (Window* w : TA::chain(f)) {
        if (w->m_base == nullptr) return w;
        if (w->m_offset <= offset && end <= w->m_offset + w->m_size) return w;
    }
    return nullptr;
}

// Whether p is where the window (as it is after the call) maps offset.
bool served_by(const Window* w, const void* p, std::int64_t offset) {
    return w->m_base != nullptr &&
           p == static_cast<const char*>(w->m_base) + (offset - w->m_offset);
}

class HitHint : public TempDir {};

} // namespace

TEST_F(HitHint, NeverServesARequestAnEarlierWindowHolds) {
    struct Request {
        std::int64_t size, offset;
        int flag = 0;
    };
    struct Case {
        const char* chain;
        std::vector<Request> build; // requests that shape the chain, all kept in use
        std::vector<Request> probe; // requests checked against the walk's answer, in order
    };
    const std::vector<Case> cases = {
        {"a later window overlaps the first",
         {{16, 0}, {0x10, 0x6FFF8}},
         {{16, 0x80000}, {16, 0x100}, {16, 0x80000}, {16, 0x200}}},
        {"three windows, the last overlapping both",
         {{16, 0}, {16, 0x70000}, {0x10, 0x6FFF8}},
         {{16, 0x70100}, {16, 0x100}, {0x100, 0x6FF00}, {16, 0x70100}, {16, 0x100}}},
        {"disjoint windows",
         {{16, 0}, {16, 0x700000}, {16, 0xE00000}},
         {{16, 0xE00100}, {16, 0x100}, {16, 0x700100}, {16, 0xE00100}}},
        {"an exact first window, a rounded one over it",
         {{100, 0x70010, 1}, {16, 0x70100}},
         {{16, 0x70100}, {16, 0x70020}, {16, 0x70100}}},
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("h"), 0x70000);
        f.SetLCMWindowPageSize(4096, 16, 1);
        f.Open(0, 2);
        for (const Request& r : c.build)
            f.alloc(r.size, r.offset, r.flag);
        for (const Request& r : c.probe) {
            Window* expected = walk_target(f, r.offset, r.size);
            ASSERT_NE(expected, nullptr) << c.chain;
            void* p = f.alloc(r.size, r.offset, 0);
            EXPECT_TRUE(served_by(expected, p, r.offset))
                << c.chain << ": offset 0x" << std::hex << r.offset;
        }
    }
}

// A walk that hits a window no earlier window overlaps (touching is no overlap) makes it the
// hint, and the next request it holds is served from it without a walk. Shown by widening
// every earlier window's record over the hinted one's range after the hit: a walk would now
// stop at the first window, the hint does not look.
TEST_F(HitHint, AHitOnAWindowNoEarlierOneOverlapsServesTheNextRequestWithoutAWalk) {
    struct Request {
        std::int64_t size, offset;
        int flag = 0;
    };
    struct Case {
        const char* chain;
        std::vector<Request> build; // requests that shape the chain, all kept in use
        Request hit;                // the walk's hit on the last window
        Request next;               // held by that window too
        bool touching;              // the last window starts where the one before it ends
    };
    const std::vector<Case> cases = {
        {"the second window starts where the first ends",
         {{16, 0}, {16, 0x70000}},
         {16, 0x70100},
         {0x100, 0x7FF00},
         true},
        {"the third of three disjoint windows",
         {{16, 0}, {16, 0x700000}, {16, 0xE00000}},
         {16, 0xE00100},
         {16, 0xE00200},
         false},
        {"behind an exact window",
         {{100, 0x10, 1}, {16, 0x70000}},
         {16, 0x70100},
         {0, 0x70300},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        ACE_MemoryMappedFile f(wpath("hint"), 0x70000);
        f.SetLCMWindowPageSize(4096, 16, 1);
        f.Open(0, 2);
        for (const Request& r : c.build)
            f.alloc(r.size, r.offset, r.flag);
        const std::vector<Window*> chain = TA::chain(f);
        ASSERT_EQ(chain.size(), c.build.size());
        Window* last = chain.back();
        if (c.touching) {
            ASSERT_EQ(chain[chain.size() - 2]->m_offset + chain[chain.size() - 2]->m_size,
                      last->m_offset);
        }
        ASSERT_TRUE(served_by(last, f.alloc(c.hit.size, c.hit.offset, 0), c.hit.offset));
        struct Range {
            std::int64_t offset, size;
        };
        std::vector<Range> saved;
        for (Window* w : chain) {
            if (w == last) break;
            saved.push_back({w->m_offset, w->m_size});
            w->m_offset = 0;
            w->m_size = last->m_offset + last->m_size;
        }
        void* p = f.alloc(c.next.size, c.next.offset, 0);
        for (std::size_t i = 0; i < saved.size(); ++i) {
            chain[i]->m_offset = saved[i].offset;
            chain[i]->m_size = saved[i].size;
        }
        EXPECT_TRUE(served_by(last, p, c.next.offset)) << "the next request took a walk";
    }
}

TEST_F(HitHint, ForgetsTheWindowWhenAnyMappingChanges) {
    struct Case {
        const char* change;
        std::function<void(ACE_MemoryMappedFile&)> act;
    };
    const std::vector<Case> cases = {
        {"the first window is emptied by hand",
         [](ACE_MemoryMappedFile& f) {
             Window* w = TA::first(f);
             w->unqueue();
             w->reset();
         }},
        {"CloseMap empties the window of the last mapping",
         [](ACE_MemoryMappedFile& f) { f.CloseMap(); }},
        {"the hinted window is recycled",
         [](ACE_MemoryMappedFile& f) {
             for (Window* w : TA::chain(f))
                 while (w->m_refs > 0)
                     f.free(w->m_base);
             f.alloc(16, 0x1500000, 0);
         }},
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("forget"), 0x70000);
        f.SetLCMWindowPageSize(4096, 2, 1);
        f.Open(0, 2);
        f.alloc(16, 0, 0);
        f.alloc(16, 0x700000, 0);
        f.alloc(16, 0x700100, 0); // a hit on the second window: it becomes the hint
        c.act(f);
        for (std::int64_t offset : {std::int64_t{0x700200}, std::int64_t{0x200}}) {
            Window* expected = walk_target(f, offset, 16);
            void* p = f.alloc(16, offset, 0);
            if (expected != nullptr) {
                EXPECT_TRUE(served_by(expected, p, offset)) << c.change;
            }
            EXPECT_TRUE(f.isValid(p, 16)) << c.change;
        }
    }
}

TEST_F(HitHint, FreeThroughTheHintReleasesTheRightWindow) {
    ACE_MemoryMappedFile f(wpath("free"), 0x70000);
    f.Open(0, 2);
    auto* a = static_cast<char*>(f.alloc(16, 0, 0));
    auto* b = static_cast<char*>(f.alloc(16, 0x700000, 0));
    auto* b2 = static_cast<char*>(f.alloc(16, 0x700100, 0)); // the second window is the hint
    const auto chain = TA::chain(f);
    f.free(a); // not the hint's: the walk finds it
    EXPECT_EQ(chain[0]->m_refs, 0);
    EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{chain[0]});
    f.free(b);
    f.free(b2);
    EXPECT_EQ(chain[1]->m_refs, 0);
    EXPECT_EQ(TA::idleOrder(f), (std::vector<Window*>{chain[0], chain[1]}));
    f.free(b); // more releases than claims change nothing
    EXPECT_EQ(TA::idleOrder(f), (std::vector<Window*>{chain[0], chain[1]}));
}

// The hint holds only a window that is the walk's answer for every request it holds. Recycling
// the hinted window to a range an earlier window overlaps ends that: the earlier window serves.
TEST_F(HitHint, AHintedWindowRecycledUnderAnEarlierOneIsNoLongerTheHint) {
    ACE_MemoryMappedFile f(wpath("rehint"), 0x70000);
    f.SetLCMWindowPageSize(4096, 2, 1);
    f.Open(0, 2);
    ASSERT_NE(f.alloc(16, 0, 0), nullptr); // the first window, held throughout
    void* b = f.alloc(16, 0x700000, 0);
    void* hit = f.alloc(16, 0x700100, 0); // a hit: the second window is the hint
    f.free(b);
    f.free(hit);
    const std::vector<Window*> chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 2U);
    // Runs past the first window's end: the idle second window is recycled to [0, 0xE0000).
    ASSERT_NE(f.alloc(0x10, 0x6FFF8, 0), nullptr);
    ASSERT_EQ(chain[1]->m_offset, 0);
    EXPECT_EQ(f.alloc(16, 0x100, 0), static_cast<char*>(chain[0]->m_base) + 0x100);
    EXPECT_EQ(chain[0]->m_refs, 2);
}

#ifndef _WIN32 // POSIX only: a forked child exits under the running thread
// The window that stands in for no hint is shared by every object of the process. A host's
// thread may still be calling its object while another thread ends the process with exit:
// the static destructors then run under it, and must leave that window as it was (the TSan
// preset reports a write there as a race).
class HitHintConcurrent : public TempDir {};

TEST_F(HitHintConcurrent, AnObjectCalledWhileTheProcessExitsMeetsNoDestroyedStandIn) {
    writeFile(path("exit"), std::string(16 * 0x70000, 'e'));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto* f = new ACE_MemoryMappedFile(wpath("exit"), 0x70000);
        f->SetLCMWindowPageSize(4096, 2, 1);
        f->Open(0, 0);
        std::atomic<int> rounds{0};
        // Each request misses (more windows than the limit): the hit tests the stand-in.
        std::thread([f, &rounds] {
            for (int i = 0;; ++i) {
                auto* p = static_cast<char*>(f->alloc(16, (i % 12) * 0x70000LL + 8, 0));
                if (p[0] != 'e') ::_exit(2);
                f->free(p);
                f->free(nullptr);
                rounds.fetch_add(1, std::memory_order_relaxed);
            }
        }).detach();
        while (rounds.load(std::memory_order_relaxed) < 200)
            std::this_thread::yield();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
#endif
