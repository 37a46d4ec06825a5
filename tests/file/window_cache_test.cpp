#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "failing_new.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "window_model.h"
#ifndef _WIN32 // the advice is recorded through the Linux body's own table
#include <sys/mman.h>

#include "platform/linux/syscalls.h"
#endif

using Window = ACE_MemoryMappedFile::MemoryWindow;

namespace {

class WindowCache : public TempDir {};

} // namespace

TEST_F(WindowCache, WindowGeometry) {
    struct Case {
        const char* what;
        bool readOnly;
        std::int64_t fileSize;
        int flag;
        std::int64_t offset, size;
        std::int64_t start, length;
    };
    const Case cases[] = {
        {"delta + size a whole unit gets one more", false, 0, 0, 0x70005, 0x6FFFB, 0x70000,
         0xE0000},
        {"one byte at 0", false, 0, 0, 0, 1, 0, 0x70000},
        {"exact length on the first mapping", false, 0, 1, 0x70010, 100, 0x70000, 0x74},
        {"flag 0 rounds", false, 0, 0, 0x70010, 100, 0x70000, 0x70000},
        {"read-only ignores the flag and cuts at the end", true, 0x80000, 1, 0x70010, 0x100,
         0x70000, 0x10000},
        {"read-only past the end keeps the cut", true, 0x80000, 0, 0x7FF00, 0x1000, 0x70000,
         0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("geo") + std::to_string(&c - cases);
        if (c.readOnly) writeFile(path(name), std::string(c.fileSize, 'x'));
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, c.readOnly ? 0 : 2);
        if (c.readOnly) f.SetLCMWindowPageSize(4096, 6, 1);
        auto* p = static_cast<char*>(f.alloc(c.size, c.offset, c.flag));
        Window* w = TA::first(f);
        EXPECT_EQ(w->m_offset, c.start);
        EXPECT_EQ(w->m_size, c.length);
        EXPECT_EQ(p, static_cast<char*>(w->m_base) + (c.offset - c.start));
        EXPECT_EQ(w->m_refs, 1);
        const auto [lo, hi] = mapping_around(path(name), p);
        EXPECT_LE(lo, reinterpret_cast<std::uintptr_t>(w->m_base)); // mapped wider, never less
        EXPECT_GE(hi, reinterpret_cast<std::uintptr_t>(w->m_base) + c.length);
        if (!c.readOnly) {
            EXPECT_EQ(fileLength(path(name)), c.start + c.length);
        }
        f.SetFileSize(-1);
    }
}

TEST_F(WindowCache, FlagCountsOnlyForTheFirstMappingOfTheFirstWindow) {
    ACE_MemoryMappedFile f(wpath("flag"), 0x70000);
    f.Open(0, 2);
    f.alloc(100, 0x70010, 1);
    f.alloc(100, 0x150000, 1); // the walk moved on: the flag is cleared
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1]->m_size, 0x70000);
    f.SetFileSize(-1);
}

TEST_F(WindowCache, HitsAreServedByArithmeticAndCounted) {
    ACE_MemoryMappedFile f(wpath("hit"), 0x70000);
    f.Open(0, 2);
    auto* a = static_cast<char*>(f.alloc(10, 0x100, 0));
    const std::size_t mappings = maps_of(path("hit")).size();
    auto* b = static_cast<char*>(f.alloc(0x1000, 0x6F000, 0)); // ends at the window's end
    EXPECT_EQ(b - a, 0x6F000 - 0x100);
    EXPECT_EQ(TA::first(f)->m_refs, 2);
    EXPECT_EQ(maps_of(path("hit")).size(), mappings);
    const auto [lo, hi] = mapping_around(path("hit"), a);
    EXPECT_LE(reinterpret_cast<std::uintptr_t>(b) + 0x1000, hi); // b's range lies in the mapping
#ifdef _WIN32
    // A view can't run past its section, which is as long as the file: the span is cut at the
    // file's end.
    EXPECT_EQ(hi - lo, static_cast<std::uintptr_t>(std::min<std::int64_t>(
                           zoq::RegionMap::kMapSpan, fileLength(path("hit")))));
#else
    EXPECT_EQ(hi - lo, static_cast<std::uintptr_t>(zoq::RegionMap::kMapSpan)); // one span wide
#endif

    // Starting at the window's start but running past its end: another window.
    f.alloc(0x70001, 0, 0);
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1]->m_offset, 0);
    EXPECT_EQ(chain[1]->m_size, 0xE0000);
    EXPECT_EQ(fileLength(path("hit")), 0xE0000); // the file grows by whole windows
    f.SetFileSize(-1);
}

TEST_F(WindowCache, ARequestAtAWindowsFirstByteIsServedByThatWindow) {
    ACE_MemoryMappedFile f(wpath("first"), 0x70000);
    f.Open(0, 2);
    // The first window, then later ones: each start is inside its own window.
    const std::int64_t starts[] = {0, 0x70000, 0x150000};
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        SCOPED_TRACE(starts[i]);
        void* p = f.alloc(16, starts[i], 0);
        const std::size_t mappings = maps_of(path("first")).size();
        EXPECT_EQ(f.alloc(16, starts[i], 0), p);
        EXPECT_EQ(f.alloc(1, starts[i], 0), p);
        auto chain = TA::chain(f);
        ASSERT_EQ(chain.size(), i + 1);
        EXPECT_EQ(chain[i]->m_refs, 3);
        EXPECT_EQ(maps_of(path("first")).size(), mappings);
    }
    EXPECT_EQ(fileLength(path("first")), 0x1C0000);
    f.SetFileSize(-1);
}

// A zero-length request counts as one byte: at a window's end it belongs to the next window,
// also when the window was the last one hit.
TEST_F(WindowCache, AZeroLengthRequestAtTheEndOfTheLastHitWindowGoesToTheNext) {
    ACE_MemoryMappedFile f(wpath("zero"), 0x70000);
    f.Open(0, 2);
    void* a = f.alloc(16, 0, 0);
    ASSERT_EQ(f.alloc(16, 8, 0), static_cast<char*>(a) + 8); // a hit: the window is the last hit
    void* p = f.alloc(0, 0x70000, 0);
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(p, chain[1]->m_base);
    EXPECT_EQ(chain[1]->m_offset, 0x70000);
    EXPECT_EQ(chain[0]->m_refs, 2);
    EXPECT_EQ(fileLength(path("zero")), 0xE0000);
    f.SetFileSize(-1);
}

// The same through the walk: a new mapping clears the last-hit window, so the next request
// walks the chain from the first window.
TEST_F(WindowCache, AZeroLengthRequestAtTheEndOfAWindowIsWalkedToTheNext) {
    ACE_MemoryMappedFile f(wpath("zerowalk"), 0x70000);
    f.SetLCMWindowPageSize(4096, 8, 1);
    f.Open(0, 2);
    f.alloc(16, 0, 0);
    void* second = f.alloc(16, 0x70000, 0);
    f.alloc(16, 0x700000, 0); // a miss: maps a third window
    EXPECT_EQ(f.alloc(0, 0x70000, 0), second);
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 3u);
    // And a host's walk from the first window itself (offset first, then size).
    EXPECT_EQ(chain[0]->alloc(0x70000, 0, 0), second);
    EXPECT_EQ(chain[0]->m_refs, 1);
    EXPECT_EQ(chain[1]->m_refs, 3);
    f.SetFileSize(-1);
}

TEST_F(WindowCache, IsValidStopsAtTheLastByteOfAWindow) {
    ACE_MemoryMappedFile f(wpath("end"), 0x70000);
    f.Open(0, 2);
    auto* a = static_cast<char*>(f.alloc(16, 0, 0)); // the only window: [a, a + 0x70000)
    struct Case {
        std::int64_t at;
        std::uint32_t len;
        bool valid;
    };
    const Case cases[] = {
        {0x6FFFF, 1, true},  {0x6FFFF, 0, true},  {0x6FFFF, 2, false},
        {0x70000, 0, false}, {0x70000, 1, false}, {0, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.isValid(a + c.at, c.len), c.valid) << "at " << c.at << " len " << c.len;
    f.SetFileSize(-1);
}

// The exact-length flag counts only at the first window: an empty window further down the
// chain that takes the request maps whole units.
TEST_F(WindowCache, AnEmptyLaterWindowIgnoresTheExactLengthFlag) {
    struct Way {
        const char* what;
        void (*empty)(ACE_MemoryMappedFile&, Window*);
    };
    const Way ways[] = {
        {"the window record's reset", [](ACE_MemoryMappedFile&, Window* w) { w->reset(); }},
        {"CloseMap of the current mapping",
         [](ACE_MemoryMappedFile& f, Window*) { EXPECT_EQ(f.CloseMap(), 0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const std::string name = std::string("later") + std::to_string(&way - ways);
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, 2);
        f.alloc(16, 0, 0);
        f.alloc(16, 0x70000, 0);
        auto chain = TA::chain(f);
        ASSERT_EQ(chain.size(), 2u);
        way.empty(f, chain[1]); // its region released; the window keeps its place, empty
        ASSERT_EQ(chain[1]->m_base, nullptr);
        ASSERT_EQ(maps_of(path(name)).size(), 1u);
        ASSERT_EQ(fileLength(path(name)), 0xE0000);

        auto* p = static_cast<char*>(f.alloc(100, 0xE0010, 1));
        ASSERT_EQ(TA::chain(f), chain);
        EXPECT_EQ(p, static_cast<char*>(chain[1]->m_base) + 0x10);
        EXPECT_EQ(chain[1]->m_size, 0x70000);
        // The file shows it: grown to the rounded window's end, not to 0xE0074.
        EXPECT_EQ(fileLength(path(name)), 0x150000);
        const auto [lo, hi] = mapping_around(path(name), p);
        EXPECT_LE(lo, reinterpret_cast<std::uintptr_t>(chain[1]->m_base)); // holds the window
        EXPECT_GE(hi, reinterpret_cast<std::uintptr_t>(chain[1]->m_base) + 0x70000);
        f.SetFileSize(-1);
    }
}

TEST_F(WindowCache, ReleaseCountsDownThenMarksTheWindowIdleOnce) {
    ACE_MemoryMappedFile f(wpath("rel"), 0x70000);
    f.Open(0, 2);
    void* p = f.alloc(16, 0, 0);
    f.alloc(16, 32, 0);
    Window* w = TA::first(f);
    f.free(p);
    EXPECT_EQ(w->m_refs, 1);
    EXPECT_EQ(TA::idleCount(f), 0);
    f.free(static_cast<char*>(p) + 0x6FFFF); // any address inside the window
    EXPECT_EQ(w->m_refs, 0);
    EXPECT_EQ(w->m_queued, 1);
    EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{w});
    f.free(p);
    EXPECT_EQ(TA::idleCount(f), 1);
    int foreign = 0;
    f.free(&foreign);
    f.free(static_cast<char*>(p) + 0x70000); // one past the end
    EXPECT_EQ(TA::idleCount(f), 1);
    // An idle window that holds a request is claimed again and is no longer idle.
    EXPECT_EQ(f.alloc(8, 8, 0), static_cast<char*>(p) + 8);
    EXPECT_EQ(w->m_refs, 1);
    EXPECT_EQ(w->m_queued, 0);
    EXPECT_EQ(TA::idleCount(f), 0);
    // A count below zero is none this library kept (a host wrote the public field): a release
    // leaves it, and the window never becomes idle, so it is never recycled under its users.
    w->m_refs = -1;
    f.free(p);
    EXPECT_EQ(w->m_refs, -1);
    EXPECT_EQ(w->m_queued, 0);
    EXPECT_EQ(TA::idleCount(f), 0);
    f.SetFileSize(-1);
}

TEST_F(WindowCache, RecyclesTheWindowReleasedLongestAgoAtTheLimit) {
    ACE_MemoryMappedFile f(wpath("lim"), 0x70000);
    f.Open(0, 2);
    void* p0 = f.alloc(16, 0, 0);
    f.alloc(16, 0x70000, 0);
    void* p2 = f.alloc(16, 0xE0000, 0);
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 3u);
    static_cast<char*>(p0)[0] = 'A';
    static_cast<char*>(p2)[0] = 'C';
    f.free(p0);
    f.free(p2);
    EXPECT_EQ(TA::idleOrder(f), (std::vector<Window*>{chain[0], chain[2]}));

    f.alloc(16, 0x150000, 0);
    EXPECT_EQ(chain[0]->m_offset, 0x150000); // recycled in place
    EXPECT_EQ(TA::chain(f), chain);
    f.alloc(16, 0x1C0000, 0);
    EXPECT_EQ(chain[2]->m_offset, 0x1C0000);
    // A recycled window's old region is unmapped: still three windows' worth of the file.
    EXPECT_EQ(mapped_bytes_of(path("lim")), window_extents_of(f));
    // Nothing idle: the chain grows past the limit.
    f.alloc(16, 0x230000, 0);
    EXPECT_EQ(TA::chain(f).size(), 4u);
    EXPECT_EQ(TA::windowCount(f), 4);
    EXPECT_EQ(TA::chain(f)[3]->m_index, 4);
    EXPECT_EQ(mapped_bytes_of(path("lim")), window_extents_of(f));

    f.SetFileSize(0x2A0000);
    f.Close(0);
    // What was written through the recycled windows reached the file.
    const std::string content = readFile(path("lim"));
    EXPECT_EQ(content[0], 'A');
    EXPECT_EQ(content[0xE0000], 'C');
}

TEST_F(WindowCache, BelowTheLimitANewWindowIsMadeEvenWithIdleOnes) {
    ACE_MemoryMappedFile f(wpath("below"), 0x70000);
    f.Open(0, 2);
    f.free(f.alloc(16, 0, 0));
    f.alloc(16, 0x70000, 0);
    EXPECT_EQ(TA::chain(f).size(), 2u);
    EXPECT_EQ(TA::idleCount(f), 1);
    f.SetFileSize(-1);
}

TEST_F(WindowCache, IsValidNeedsOneWindowToHoldTheWholeRange) {
    ACE_MemoryMappedFile f(wpath("valid"), 0x70000);
    f.Open(0, 2);
    auto* a = static_cast<char*>(f.alloc(16, 0, 0));
    auto* b = static_cast<char*>(f.alloc(16, 0x70000, 0));
    f.free(b); // idle windows count too
    struct Case {
        char* ptr;
        std::uint32_t len;
        bool valid;
    };
    char foreign[16];
    const Case cases[] = {
        {a, 0x70000, true},      {a + 0x6FFFF, 1, true}, {a, 0x70001, false},
        {b + 0x10, 0x100, true}, {foreign, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.isValid(c.ptr, c.len), c.valid) << static_cast<void*>(c.ptr) << " " << c.len;
    // Two windows next to each other in memory still don't make one range.
    char* low = std::min(a, b);
    if (std::max(a, b) == low + 0x70000) {
        EXPECT_FALSE(f.isValid(low + 0x6FFF0, 0x20));
    }
    f.SetFileSize(-1);
}

TEST_F(WindowCache, RequestsNoWindowCanServeAreRefusedAtTheirSites) {
    ACE_MemoryMappedFile f(wpath("raise"), 0x70000);
    f.Open(0, 2);
    EXPECT_RAISES(f.alloc(-1, 0, 0), 837, 41);
    EXPECT_RAISES(f.alloc(1, -1, 0), 837, 41);
    EXPECT_RAISES(f.alloc(2, INT64_MAX - 1, 0), 841, 41);
    EXPECT_RAISES(f.alloc(1LL << 31, 0, 0), 839, 41);
    EXPECT_RAISES(f.alloc(0x7FFFFFFF - 4, 5, 1), 839, 41); // exact: delta + size reaches 2^31
    EXPECT_RAISES(f.alloc(0x7FFF0000, 0, 0), 839, 41);     // rounded up past 2^31
    EXPECT_EQ(raised([&] { f.alloc(-1, 0, 0); })->func, "ACE_MemoryMappedFile::alloc");
    EXPECT_EQ(TA::first(f)->m_base, nullptr); // nothing changed
    EXPECT_EQ(fileLength(path("raise")), 0);

    // The same refusals with a window that was hit last and holds their offsets: none of them
    // may be served from it.
    f.alloc(16, 0, 0);
    ASSERT_NE(f.alloc(16, 8, 0), nullptr);
    EXPECT_RAISES(f.alloc(-1, 8, 0), 837, 41);
    EXPECT_RAISES(f.alloc(INT64_MIN, 0x100, 0), 837, 41);
    EXPECT_RAISES(f.alloc(1, -1, 0), 837, 41);
    EXPECT_EQ(TA::first(f)->m_refs, 2);
    f.free(TA::first(f)->m_base);

    // A window without an owner can't be walked.
    TA::first(f)->m_owner = nullptr;
    EXPECT_RAISES(f.isValid(nullptr, 1), 742, 6);
    EXPECT_RAISES(f.free(nullptr), 757, 6);
    EXPECT_EQ(raised([&] { f.free(nullptr); })->func, "ACE_MemoryMappedFile::MemoryWindow::free");
    EXPECT_EQ(raised([&] { f.isValid(nullptr, 1); })->func,
              "ACE_MemoryMappedFile::MemoryWindow::isValid");
    TA::first(f)->m_owner = &f;

    f.CloseWindows();
    EXPECT_RAISES(f.alloc(-1, 0, 0), 835, 6); // the released chain is checked first
    EXPECT_RAISES(f.isValid(nullptr, 1), 857, 6);
    EXPECT_EQ(raised([&] { f.isValid(nullptr, 1); })->func, "ACE_MemoryMappedFile::isValid");
    f.free(nullptr); // nothing to do
    f.SetFileSize(0);
}

TEST_F(WindowCache, UnusableWindowSizesAreRefusedWhenAWindowMustBeMapped) {
    for (const std::uint32_t ws : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        ACE_MemoryMappedFile f(wpath("ws"), ws);
        f.Open(0, 2);
        EXPECT_RAISES(f.alloc(16, 0, 0), 838, 41);
        EXPECT_EQ(TA::first(f)->m_base, nullptr);
        EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE); // still open and usable
        f.SetLCMWindowPageSize(4096, 3, 1);
        EXPECT_NE(f.alloc(16, 0, 0), nullptr);
        f.SetFileSize(-1);
    }
}

TEST_F(WindowCache, ReadOnlyRequestsAtOrPastTheEndAreRangeErrors) {
    writeFile(path("ro"), std::string(0x1000, 'r'));
    ACE_MemoryMappedFile f(wpath("ro"), 0x70000);
    f.Open(0, 0);
    EXPECT_RAISES(f.alloc(1, 0x1000, 0), 840, 25);
    EXPECT_RAISES(f.alloc(1, 0x100000, 0), 840, 25);
    EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
    auto* p = static_cast<char*>(f.alloc(0x2000, 0xFFF, 0)); // starts inside: cut at the end
    EXPECT_EQ(*p, 'r');
    EXPECT_EQ(TA::first(f)->m_size, 0x1000);
    f.Close(0);
}

TEST_F(WindowCache, DataWrittenThroughWindowsIsInTheFile) {
    ACE_MemoryMappedFile f(wpath("data"), 0x70000);
    f.Open(0, 2);
    constexpr int kRecords = 200;
    constexpr std::int64_t kStride = 0x13579;
    for (int i = 0; i < kRecords; ++i) {
        auto* p = static_cast<char*>(f.alloc(64, i * kStride, 0));
        std::snprintf(p, 64, "record %d", i);
        f.free(p);
    }
    f.SetFileSize(kRecords * kStride);
    f.Close(0);
    const std::string content = readFile(path("data"));
    ASSERT_EQ(static_cast<std::int64_t>(content.size()), kRecords * kStride);
    for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(std::string(content.c_str() + i * kStride), "record " + std::to_string(i));
}

// The cache against a small model of the chain and its idle windows, step by step: a plain
// walk in chain order and a list of idle windows in release order, against the library's index
// and idle order. Settings change on the way (windows of different lengths then overlap, and
// long chains form under a high limit), CloseMap empties a window in the middle of the chain,
// and SetFileSize(-1) releases the chain, after which a new object carries on over the file.
TEST_F(WindowCache, MatchesAReferenceModelOverRandomSequences) {
    // GoogleTest's seed: --gtest_random_seed=N replays a failing sequence.
    const int seed = ::testing::UnitTest::GetInstance()->random_seed();
    SCOPED_TRACE("replay with --gtest_random_seed=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto f = std::make_unique<ACE_MemoryMappedFile>(wpath("model"), 0x70000);
    f->Open(0, 2);
    WindowModel m;
    struct Held {
        char* ptr;
        std::int64_t offset;
    };
    std::vector<Held> held;
    std::vector<char> shadow; // what the file must hold
    constexpr std::int64_t kSpan = 96 * 0x70000;
    int recycledBefore = 0; // by the objects released already
    int closedMaps = 0, settings = 0, releases = 0;
    std::size_t longest = 0;
    for (int step = 0; step < 12000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int op = static_cast<int>(rng() % 100);
        if (op < 40 || held.empty()) {
            // Mostly requests near the ones held, so that hits outside the hint happen.
            std::int64_t offset = static_cast<std::int64_t>(rng() % kSpan);
            if (!held.empty() && rng() % 2 == 0)
                offset = std::min(kSpan, held[rng() % held.size()].offset +
                                             static_cast<std::int64_t>(rng() % 0x80000));
            const std::int64_t size = 1 + static_cast<std::int64_t>(rng() % 0x20000);
            const int expected = m.alloc(offset, size, 0);
            auto* p = static_cast<char*>(f->alloc(size, offset, 0));
            const auto chain = TA::chain(*f);
            ASSERT_EQ(chain.size(), m.chain.size());
            Window* w = chain[expected];
            ASSERT_EQ(p, static_cast<char*>(w->m_base) + (offset - w->m_offset));
            const char mark = static_cast<char>(rng());
            p[0] = mark;
            p[size - 1] = mark;
            if (static_cast<std::int64_t>(shadow.size()) < offset + size)
                shadow.resize(offset + size);
            shadow[offset] = shadow[offset + size - 1] = mark;
            held.push_back({p, offset});
        } else if (op < 85) {
            const std::size_t k = rng() % held.size();
            const auto chain = TA::chain(*f);
            int owner = -1;
            for (std::size_t i = 0; i < chain.size(); ++i) {
                const auto b = reinterpret_cast<std::uintptr_t>(chain[i]->m_base);
                const auto p = reinterpret_cast<std::uintptr_t>(held[k].ptr);
                if (b <= p && p - b < static_cast<std::uint64_t>(chain[i]->m_size)) {
                    owner = static_cast<int>(i);
                    break;
                }
            }
            // A pointer whose window was recycled may now lie in no window, or in another.
            if (owner >= 0) m.release(owner);
            f->free(held[k].ptr);
            held.erase(held.begin() + static_cast<long>(k));
        } else if (op < 92) {
            // A range near a random window, sometimes running past its end.
            const auto chain = TA::chain(*f);
            const std::size_t i = rng() % chain.size();
            if (!m.chain[i].mapped) continue;
            const std::int64_t at = static_cast<std::int64_t>(rng() % m.chain[i].size);
            const auto len = static_cast<std::uint32_t>(rng() % 0x40000);
            const auto p = reinterpret_cast<std::uintptr_t>(chain[i]->m_base) + at;
            bool expect = false;
            for (std::size_t j = 0; j < chain.size(); ++j) {
                const auto b = reinterpret_cast<std::uintptr_t>(chain[j]->m_base);
                expect = expect || (m.chain[j].mapped && b <= p &&
                                    p + len <= b + static_cast<std::uint64_t>(m.chain[j].size));
            }
            ASSERT_EQ(f->isValid(reinterpret_cast<void*>(p), len), expect);
        } else if (op < 96) {
            // New settings: a limit from one to far past the chain, windows of 1 to 3 units.
            const int limits[] = {1, 2, 3, 8, 64, 400};
            const int limit = limits[rng() % std::size(limits)];
            const int multiplier = 1 + static_cast<int>(rng() % 3);
            m.setLcm(4096, limit, multiplier);
            f->SetLCMWindowPageSize(4096, limit, multiplier);
            ++settings;
        } else if (op < 99 || rng() % 8 != 0) {
            // CloseMap takes the region mapped last, if it is still a window's.
            void* current = TA::memMap(*f)->addr();
            const auto chain = TA::chain(*f);
            for (std::size_t i = 0; i < chain.size(); ++i)
                if (current != nullptr && chain[i]->m_base == current) {
                    m.closeMap(static_cast<int>(i));
                    ++closedMaps;
                }
            f->CloseMap();
        } else {
            // The chain released: nothing more is served, and a new object takes over.
            f->SetFileSize(-1);
            EXPECT_RAISES(f->alloc(1, 0, 0), 835, 6);
            ZOQ_Statistics st{};
            f->GetStatistics(&st);
            ASSERT_EQ(st.recycles, m.recycled);
            recycledBefore += m.recycled;
            f->Close(0);
            f = std::make_unique<ACE_MemoryMappedFile>(wpath("model"), 0x70000);
            f->Open(0, 2);
            const std::int64_t fileEnd = m.fileEnd;
            m = WindowModel{};
            m.fileEnd = fileEnd;
            held.clear();
            ++releases;
            continue;
        }
        const auto chain = TA::chain(*f);
        ASSERT_EQ(chain.size(), m.chain.size());
        longest = std::max(longest, chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            ASSERT_EQ(chain[i]->m_base != nullptr, m.chain[i].mapped) << "window " << i;
            if (!m.chain[i].mapped) continue;
            ASSERT_EQ(chain[i]->m_offset, m.chain[i].offset) << "window " << i;
            ASSERT_EQ(chain[i]->m_size, m.chain[i].size) << "window " << i;
            ASSERT_EQ(chain[i]->m_refs, m.chain[i].refs) << "window " << i;
            ASSERT_EQ(chain[i]->m_queued != 0,
                      std::find(m.idle.begin(), m.idle.end(), static_cast<int>(i)) != m.idle.end());
        }
        std::vector<Window*> idle;
        for (int i : m.idle)
            idle.push_back(chain[i]);
        ASSERT_EQ(TA::idleOrder(*f), idle);
        ZOQ_Statistics st{};
        f->GetStatistics(&st);
        ASSERT_EQ(st.recycles, m.recycled);
    }
    // The sequence must have reached the interesting paths, not only hits.
    const int recycled = recycledBefore + m.recycled;
    std::printf("model run: longest chain %zu, %d recycled, %d CloseMap, %d settings, %d "
                "releases\n",
                longest, recycled, closedMaps, settings, releases);
    EXPECT_GT(recycled, 100);
    EXPECT_GT(longest, 40u);
    EXPECT_GT(closedMaps, 10);
    EXPECT_GT(releases, 2);
    f->SetFileSize(static_cast<std::int64_t>(shadow.size()));
    f->Close(0);
    const std::string content = readFile(path("model"));
    ASSERT_EQ(content.size(), shadow.size());
    for (std::size_t i = 0; i < shadow.size(); ++i) {
        if (shadow[i] != 0) {
            ASSERT_EQ(content[i], shadow[i]) << "byte " << i;
        }
    }
}

#ifndef _WIN32 // the Windows build of this suite has no failing allocator linked in
// The chain's index makes room before a new window joins the chain: when any allocation of
// that miss fails, the request raises std::bad_alloc and the chain, its windows and what
// finds them stay as they were; the same request succeeds once memory is there.
TEST_F(WindowCache, AFailedAllocationForANewWindowLeavesTheChainAsItWas) {
    constexpr std::int64_t kW = 0x70000;
    ACE_MemoryMappedFile f(wpath("nomem"), kW);
    f.Open(0, 2);
    f.SetLCMWindowPageSize(4096, 64, 1);
    // Four windows, all in use: the fifth request needs a new window and more room.
    std::vector<void*> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(f.alloc(64, i * kW + 8, 0));
    struct Snapshot {
        std::int64_t offset, size;
        void* base;
        int refs, queued;
        bool operator==(const Snapshot&) const = default;
    };
    const auto snapshot = [&] {
        std::vector<Snapshot> out;
        for (Window* w : TA::chain(f))
            out.push_back({w->m_offset, w->m_size, w->m_base, w->m_refs, w->m_queued});
        return out;
    };
    const std::vector<Snapshot> before = snapshot();
    int failures = 0;
    void* p = nullptr;
    for (int k = 0; p == nullptr; ++k) {
        SCOPED_TRACE("allocations before the failing one: " + std::to_string(k));
        ASSERT_LT(k, 64);
        g_alloc_fail_after = k;
        try {
            p = f.alloc(64, 9 * kW + 8, 0);
        } catch (const std::bad_alloc&) {
            ++failures;
            g_alloc_fail_after = -1;
            ASSERT_EQ(snapshot(), before);
            // Every held window is still found, through the index, as the walk finds it.
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(f.alloc(16, i * kW + 8, 0), held[static_cast<std::size_t>(i)]);
            for (int i = 0; i < 4; ++i)
                f.free(held[static_cast<std::size_t>(i)]);
        }
    }
    g_alloc_fail_after = -1;
    EXPECT_GE(failures, 2); // the index's room and the window itself
    const auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 5u);
    EXPECT_EQ(p, static_cast<char*>(chain[4]->m_base) + 8);
    EXPECT_EQ(f.alloc(16, 9 * kW + 8, 0), p);
    // The failed attempts made no window: the one made is the fifth, and below a limit of six
    // the next miss still makes a window rather than recycle an idle one.
    EXPECT_EQ(chain[4]->m_index, 5);
    for (void* h : held)
        f.free(h);
    f.free(p);
    f.free(p);
    f.SetLCMWindowPageSize(4096, 6, 1);
    ASSERT_NE(f.alloc(16, 20 * kW + 8, 0), nullptr);
    EXPECT_EQ(TA::chain(f).size(), 6u);
    f.SetFileSize(-1);
}
#endif

TEST_F(WindowCache, AWindowWhoseMappingFailedHoldsNothing) {
    // Not opened: the mapping fails, the chain stays, and the window keeps the offset and
    // size of the attempt without a mapping. Low addresses must not count as inside it.
    ACE_MemoryMappedFile f(wpath("never-opened"), 0x70000);
    EXPECT_RAISES(f.alloc(16, 0, 0), 261, 22);
    Window* w = TA::first(f);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->m_base, nullptr);
    EXPECT_EQ(w->m_size, 0x70000);
    f.free(reinterpret_cast<void*>(0x100));
    EXPECT_EQ(TA::idleCount(f), 0);
    EXPECT_EQ(w->m_queued, 0);
    EXPECT_FALSE(f.isValid(reinterpret_cast<void*>(0x100), 1));
}

// Past a window's last byte lies the padding of its mapping, never one of its requests: a
// release there must not count the window down, whether the hint or the walk finds it.
TEST_F(WindowCache, AReleaseCountsAWindowDownOnlyInsideIt) {
    struct Case {
        const char* what;
        std::int64_t at; // from the window's first byte
        bool releases;
    };
    const Case cases[] = {
        {"its first byte", 0, true},
        {"its last byte", 0x6FFFF, true},
        {"one past its end", 0x70000, false},
        {"one below its first byte", -1, false},
    };
    for (const bool hinted : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (hinted ? ", through the hint" : ", by the walk"));
            ACE_MemoryMappedFile f(wpath("edge"), 0x70000);
            f.Open(0, 2);
            f.alloc(16, 0, 0);                     // a miss maps the window
            f.alloc(16, hinted ? 0x100 : 0, 0);    // a hit after the miss makes it the hint
            if (!hinted) f.alloc(16, 0x700000, 0); // a miss forgets the hint again
            Window* w = TA::first(f);
            ASSERT_EQ(w->m_size, 0x70000);
            f.free(static_cast<char*>(w->m_base) + c.at);
            EXPECT_EQ(w->m_refs, c.releases ? 1 : 2);
            f.Close(0);
        }
    }
}

// A window size is stored only when it fits the mapping service's lengths; page sizes whose
// units times the alignment would not even fit 64 bits are refused like any other too long.
TEST_F(WindowCache, APageSizeWhoseWindowOverflowsIsRefused) {
    const std::int64_t pages[] = {
        INT64_MAX,             // a multiple of 7: units of INT64_MAX / 7
        std::int64_t{1} << 62, // units of 2^46
        (std::int64_t{1} << 48) + 1,
    };
    for (const std::int64_t page : pages) {
        SCOPED_TRACE(page);
        ACE_MemoryMappedFile f(wpath("huge"), 0x12345);
        f.SetLCMWindowPageSize(page, 4, 1);
        EXPECT_EQ(f.GetWindowSize(), 0x12345);
        EXPECT_EQ(f.MaxWindows(), 4);
    }
}

TEST_F(WindowCache, RefusedRequestsLeaveIdleWindowsMapped) {
    struct Case {
        std::int64_t size, offset;
        int flag, site, error;
    };
    const Case cases[] = {
        {1, INT64_MAX - 0x100, 0, 843, 41}, // the window's end would pass the largest offset
        {0, INT64_MAX, 0, 841, 41},         // a zero-length request still needs its byte
        {0x7FFFFFFF, 0x70000, 0, 839, 41},  // the window would reach 2^31
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("idle"), 0x70000);
        f.SetLCMWindowPageSize(4096, 1, 1); // every miss recycles
        f.Open(0, 2);
        auto* p = static_cast<char*>(f.alloc(16, 0, 0));
        f.free(p);
        const auto before = maps_of(path("idle"));
        EXPECT_RAISES(f.alloc(c.size, c.offset, c.flag), c.site, c.error);
        EXPECT_TRUE(f.isValid(p, 16)) << c.site;
        EXPECT_EQ(f.alloc(16, 0, 0), p) << "the idle window was recycled for a refused request";
        EXPECT_EQ(maps_of(path("idle")), before);
        f.free(p);
    }
    ACE_MemoryMappedFile g(wpath("exact"), 0x70000);
    g.Open(0, 2);
    EXPECT_RAISES(g.alloc(0, 0x70000, 1), 842, 41); // an exact window of nothing
    EXPECT_EQ(fileLength(path("exact")), 0);
    EXPECT_NE(g.alloc(0, 0x70000, 0), nullptr); // the same without the flag is one byte
}

TEST_F(WindowCache, AWindowWithoutOwnerRaises) {
    ACE_MemoryMappedFile::MemoryWindow w(nullptr, 0, 0);
    EXPECT_EQ(w.m_index, 0);
    int byte = 0;
    EXPECT_RAISES(w.free(&byte), 757, 6);
    EXPECT_RAISES(w.isValid(&byte, 1), 742, 6);
    EXPECT_RAISES(w.alloc(0, 16, 0), 727, 6);
}

// A zero-length request at a window's last byte + 1 must never get that window's end, which
// is the start of whatever is mapped next.
TEST_F(WindowCache, ZeroLengthRequestsAtAWindowsEndAreHeldByTheirOwnWindow) {
    struct Case {
        std::int64_t firstSize, firstOffset;
        int flag;
    };
    const Case cases[] = {
        {16, 0, 0},        // a rounded window ending at 0x70000
        {100, 0x70010, 1}, // an exact window ending at 0x70074
        {0x6FFFB, 0x70005, 0},
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("z"), 0x70000);
        f.Open(0, 2);
        f.alloc(c.firstSize, c.firstOffset, c.flag);
        auto* w = TA::first(f);
        const std::int64_t end = w->m_offset + w->m_size;
        auto* p = static_cast<char*>(f.alloc(0, end, 0));
        EXPECT_TRUE(f.isValid(p, 1)) << "not inside any window: offset " << end;
        bool inHolder = false;
        for (auto* x : TA::chain(f))
            if (x->m_base != nullptr && x->m_offset <= end && end < x->m_offset + x->m_size)
                inHolder = inHolder || p == static_cast<char*>(x->m_base) + (end - x->m_offset);
        EXPECT_TRUE(inHolder) << end;
        EXPECT_EQ(w->m_refs, 1) << "the first window served a request it does not hold";
        // Releasing it counts against its own window, never the first.
        f.free(p);
        EXPECT_EQ(w->m_refs, 1);
    }
}

#ifndef _WIN32 // the advice is recorded through the Linux body's own madvise
// A miss whose window can't be allocated maps nothing, and leaves no advice behind for the next
// mapping, an unrelated direct region included.
class WindowAdvice : public FaultFixture {};

TEST_F(WindowAdvice, AMissThatFailsBeforeItsMappingLeavesNoAdvice) {
    constexpr std::int64_t kW = 0x70000;
    writeFile(path("advice"), std::string(16 * kW, 'a'));
    ACE_MemoryMappedFile f(wpath("advice"), kW);
    f.SetAccessPattern(ACE_MemoryMappedFile::AccessPattern::Random);
    f.Open(0, 2);
    f.SetLCMWindowPageSize(4096, 64, 1);
    void* held = f.alloc(64, 8, 0);
    static int advised;
    advised = 0;
    zoq_sys.madvise = [](void* addr, std::size_t len, int how) {
        if (how == MADV_RANDOM) ++advised;
        return ::madvise(addr, len, how);
    };
    g_alloc_fail_after = 0;
    EXPECT_THROW(f.alloc(64, 9 * kW + 8, 0), std::bad_alloc);
    g_alloc_fail_after = -1;
    void* region = f.Allocate(4 * kW, 4096, false);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(advised, 0) << "the failed miss's advice reached the direct region";
    f.Free(region, 4096);
    // The next window is advised as the pattern says.
    void* p = f.alloc(64, 9 * kW + 8, 0);
    EXPECT_EQ(advised, 1);
    f.free(p);
    f.free(held);
    zoq_sys_restore();
    f.Close(0);
}
#endif
