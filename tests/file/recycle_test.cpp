// Recycling an idle window maps the new range over the old one in place where it can. Other
// windows, the file's bytes and the failure paths must be as with an unmapping and a mapping.
#include <cerrno>
#include <cstring>

#include "fault_fixture.h"
#include "test_support.h"
#include "fault_plan.h"
#include "platform/os_calls.h"

namespace {

using Window = ACE_MemoryMappedFile::MemoryWindow;

class Recycle : public FaultFixture {
protected:
    // Three windows of 0x70000 at 0, 7 and 14 MiB, each with its own bytes; the first idle.
    void fill(ACE_MemoryMappedFile& f) {
        f.SetLCMWindowPageSize(4096, 3, 1);
        f.Open(0, 2);
        for (int i = 0; i < 3; ++i) {
            auto* p = static_cast<char*>(f.alloc(0x100, i * 0x700000LL, 0));
            std::memset(p, 'a' + i, 0x100);
            held[i] = p;
        }
        f.free(held[0]);
    }
    char* held[3] = {};
};

} // namespace

TEST_F(Recycle, InPlaceKeepsOtherWindowsAndPutsBytesAtTheirOffsets) {
    ACE_MemoryMappedFile f(wpath("r"), 0x70000);
    fill(f);
    ZOQ_Statistics before{};
    f.GetStatistics(&before);
    auto* p = static_cast<char*>(f.alloc(0x100, 0x1500000, 0)); // recycles the first window
    std::memset(p, 'z', 0x100);
    ZOQ_Statistics after{};
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles + 1);
    EXPECT_EQ(after.windows, 3);
    EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
    EXPECT_EQ(TA::first(f)->m_offset, 0x1500000) << "the window released longest ago is reused";
    for (auto* w : TA::chain(f))
        EXPECT_GT(w->m_offset, 0) << "the old range must not be served any more";
    EXPECT_EQ(held[1][0], 'b');
    EXPECT_EQ(held[2][0xFF], 'c');
    // The mappings of the file are exactly the windows' extents.
    EXPECT_EQ(mapped_bytes_of(path("r")), window_extents_of(f));
    f.free(p);
    f.free(held[1]);
    f.free(held[2]);
    f.SetFileSize(-1);
    f.Close(0);
    const std::string bytes = readFile(path("r"));
    ASSERT_GE(bytes.size(), 0x1500100u);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[0x700000], 'b');
    EXPECT_EQ(bytes[0xE000FF], 'c');
    EXPECT_EQ(bytes.substr(0x1500000, 0x100), std::string(0x100, 'z'));
}

TEST_F(Recycle, AFailedReplacementClosesTheObjectAsAFailedMapping) {
    ACE_MemoryMappedFile f(wpath("fail"), 0x70000);
    fill(f);
    zoq_os.map_view = [](zoq::platform::Handle, std::int64_t, std::size_t, bool, void*,
                         bool) -> void* {
        zoq::platform::set_last_error(zoq::platform::kOutOfMemory);
        return nullptr;
    };
    EXPECT_RAISES(f.alloc(0x100, 0x1500000, 0), 261, 22);
    zoq_os_restore();
    EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
    EXPECT_TRUE(maps_of(path("fail")).empty());
    const std::string bytes = readFile(path("fail"));
    ASSERT_GE(bytes.size(), 0xE00100u);
    EXPECT_EQ(bytes[0x700000], 'b');
    EXPECT_EQ(bytes[0xE00000], 'c');
}

TEST_F(Recycle, AnOldRegionThatCantBeUnmappedStaysIdleAndServing) {
    ACE_MemoryMappedFile f(wpath("stuck"), 0x70000);
    fill(f);
    static void* stuck = nullptr;
    void* base = nullptr;
    ASSERT_TRUE(TA::memMap(f)->extent(TA::first(f)->m_base, &base, nullptr));
    stuck = base;
    static zoq::os::Calls real = zoq_os;
    real = zoq_os;
    zoq_os.unmap_view = [](void* p, std::size_t n) {
        if (p == stuck) {
            zoq::platform::set_last_error(zoq::platform::kInvalidArgument);
            return -1;
        }
        return real.unmap_view(p, n);
    };
    // A window twice as long spans two folio-wide pieces: it can't take the old one's place,
    // so the old region must be unmapped first.
    ZOQ_Statistics before{};
    f.GetStatistics(&before);
    EXPECT_RAISES(f.alloc(0x70000, 0x1C0000, 0), 329, 23);
    zoq_os_restore();
    ZOQ_Statistics after{};
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles) << "nothing was recycled";
    EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
    EXPECT_EQ(TA::idleOrder(f), std::vector<ACE_MemoryMappedFile::MemoryWindow*>{TA::first(f)});
    EXPECT_EQ(f.alloc(0x10, 0x10, 0), held[0] + 0x10) << "the idle window still serves";
    EXPECT_EQ(held[0][0], 'a');
}

// An idle window is marked by its flag and its release number alone, so a host that takes it
// straight back changes nothing else. Whatever the interleaving, recycling must still take the
// idle windows in the order they were released, and count them all.
TEST_F(Recycle, TakesIdleWindowsInReleaseOrderWhateverTheInterleaving) {
    struct Case {
        const char* steps; // r<i>: release window i's request; c<i>: claim window i again
    };
    const std::vector<Case> cases = {
        {"r0r1r2"},       {"r2r1r0"},           {"r0c0r1r0"},   {"r0r1c0"},
        {"r0r1c1"},       {"r0r1c1r1"},         {"r1c1r1c1r1"}, {"r0r1r2c2"},
        {"r0r1r2c2c1r2"}, {"r0r1r2c0c1c2r1r2"}, {"r0r1r2c1r1"}, {""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        ACE_MemoryMappedFile f(wpath("o"), 0x70000);
        f.SetLCMWindowPageSize(4096, 3, 1);
        f.Open(0, 2);
        char* held[3];
        for (int i = 0; i < 3; ++i)
            held[i] = static_cast<char*>(f.alloc(0x100, i * 0x700000LL, 0));
        const std::vector<Window*> chain = TA::chain(f);
        ASSERT_EQ(chain.size(), 3U);
        std::vector<int> released; // the model: idle windows, oldest release first
        for (const char* s = c.steps; *s != '\0'; s += 2) {
            const int i = s[1] - '0';
            if (s[0] == 'r') {
                f.free(held[i] + 8);
                released.push_back(i);
            } else {
                ASSERT_EQ(f.alloc(16, i * 0x700000LL + 8, 0), held[i] + 8);
                std::erase(released, i);
            }
            ZOQ_Statistics st{};
            f.GetStatistics(&st);
            ASSERT_EQ(st.windows_idle, static_cast<int>(released.size()));
            ASSERT_EQ(st.windows_in_use, 3 - static_cast<int>(released.size()));
        }
        // Each miss recycles the oldest idle window; with none left the chain grows.
        for (std::size_t k = 0; k <= released.size(); ++k) {
            const std::int64_t far = 0x700000LL * static_cast<std::int64_t>(k + 3);
            ASSERT_NE(f.alloc(16, far, 0), nullptr);
            if (k < released.size()) {
                EXPECT_EQ(chain[released[k]]->m_offset, far) << "recycle " << k;
            } else {
                EXPECT_EQ(TA::chain(f).size(), 4U);
            }
        }
        f.Close(0);
    }
}

#ifndef _WIN32 // counts the Linux body's extent-map looks and allocations: Windows has neither
// A writable recycle over a range that has all its blocks reserves nothing: one look at the
// file's blocks, then the mapping. Wherever the file has lost blocks since (cut and lengthened
// again, by this object or any other), the range is reserved again; where the file system's answer
// about holes can't be trusted, every writable map reserves. The lock plays no part: the look sees
// what any program did to the file.
TEST_F(Recycle, AWritableRecycleOverARangeWithAllItsBlocksReservesNothing) {
    constexpr std::int64_t kW = 0x70000;
    enum class Before { Written, Declared, Unlocked, CutAndLengthened, UntrustedHoles };
    struct Case {
        const char* what;
        Before before;
        int first;  // fallocate calls over the first pass: four requests, one recycle
        int second; // over the second: four recycles
    };
    // -1: the count depends on how the file system reports blocks allocated but never written.
    const Case cases[] = {
        {"written whole before Open", Before::Written, 0, 0},
        {"declared by ftruncate: holes reserved by the first pass", Before::Declared, 4, -1},
        {"no shared lock: the same", Before::Unlocked, 0, 0},
        {"cut to one window and lengthened again after the first pass", Before::CutAndLengthened, 0,
         3},
        {"a file system whose SEEK_HOLE can't be trusted: every map reserves",
         Before::UntrustedHoles, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("dense");
        ::unlink(file.c_str());
        if (c.before == Before::Declared) {
            writeFile(file, "");
            ASSERT_EQ(::truncate(file.c_str(), 4 * kW), 0);
        } else {
            writeFile(file, std::string(4 * kW, 'd'));
        }
        if (c.before == Before::Unlocked) {
            // A file system without locks: Open goes on without the shared lock.
            zoq_sys.fcntl_lock = [](ACE_HANDLE, int, struct flock*) { return errno = ENOLCK, -1; };
        }
        if (c.before == Before::UntrustedHoles) {
            // FUSE: a data file system whose SEEK_HOLE may be the kernel's generic answer.
            zoq_sys.fstatfs = [](ACE_HANDLE fd, struct statfs* st) {
                const int rc = ::fstatfs(fd, st);
                st->f_type = 0x65735546;
                return rc;
            };
        }
        ACE_MemoryMappedFile f(wpath("dense"), kW);
        f.SetLCMWindowPageSize(4096, 3, 1);
        f.Open(0, 2);
        // The file system's kind is asked when a map first needs it: the injected one stays.
        if (c.before != Before::UntrustedHoles) zoq_sys_restore();
        // Four windows over a limit of three: from the fourth request on, each one recycles.
        const auto pass = [&](bool cut) {
            for (std::int64_t i = 0; i < 4; ++i) {
                auto* p = static_cast<char*>(f.alloc(64, i * kW, 0));
                const bool zeros = c.before == Before::Declared || (cut && i > 0);
                ASSERT_EQ(p[0], zeros ? '\0' : 'd') << "at window " << i;
                f.free(p);
            }
        };
        FaultPlan plan;
        pass(false);
        EXPECT_EQ(plan.calls(FaultPlan::fallocate_mode), c.first) << plan.trace();
        plan.disarm();
        const bool cut = c.before == Before::CutAndLengthened;
        if (cut) {
            // The idle windows stay mapped; the next pass recycles every one of them.
            ASSERT_EQ(f.FileTruncate(TA::handle(f), kW), 0);
            ASSERT_EQ(f.FileTruncate(TA::handle(f), 4 * kW), 0);
        }
        plan.reset();
        pass(cut);
        if (c.second >= 0) {
            EXPECT_EQ(plan.calls(FaultPlan::fallocate_mode), c.second) << plan.trace();
        }
        if (c.second == 0) {
            // The look and the mapping only: the in-place mmap, or an munmap and an mmap where
            // the cache maps the new window exactly and its extent changes length.
            // The look: the extent map, or where the file system has none, SEEK_HOLE.
            const int looks = plan.calls(FaultPlan::fiemap) + plan.calls(FaultPlan::lseek);
            EXPECT_EQ(plan.calls(FaultPlan::mmap), 4) << plan.trace();
            EXPECT_GE(looks, 4) << plan.trace();
            EXPECT_LE(looks, 8) << plan.trace();
            EXPECT_EQ(plan.calls(),
                      looks + plan.calls(FaultPlan::mmap) + plan.calls(FaultPlan::munmap))
                << "nothing but the look and the mapping per recycle: " << plan.trace();
        }
        f.SetFileSize(4 * kW);
        f.Close(0);
        zoq_sys_restore();
    }
}
#endif

// A read-only window mapped for a request that doesn't continue the window the last miss mapped
// (starting in it or where it ends) is advised as a random read, hits in between or not, so
// that from a cold cache its fault reads what it touches and not the read-around; a pass in
// order (from the start of the file) and a writable object advise nothing, and neither does a
// record that runs past the end of the last window. Advice the system refuses changes nothing
// the host sees.
TEST_F(Recycle, RandomReadOnlyMissesAreAdvisedRandomAndPassesInOrderAreNot) {
    constexpr std::int64_t kW = 0x70000;
    struct Case {
        const char* what;
        int mode;
        std::vector<int> windows; // the requests' windows, in order; one request each
        std::int64_t at = 0;      // where in its window each request starts
        std::int64_t size = 64;
        bool refuse;
        int advised; // random-read advice calls expected
    };
    // A window used twice in a row serves the second request by a hit.
    const Case cases[] = {
        {"random order, read-only", 0, {5, 1, 9, 3, 7, 2}, 0, 64, false, 6},
        {"random order with hits, read-only", 0, {5, 5, 1, 1, 9, 3}, 0, 64, false, 4},
        {"the next window, not where the last ends", 0, {0, 1, 2}, 0x1000, 64, false, 3},
        // The first starts inside the file's first window, not at its start: advised.
        {"in order, each record running past its window's end",
         0,
         {0, 1, 2, 3},
         0x60000,
         0x20000,
         false,
         1},
        {"in order, read-only", 0, {0, 1, 2, 3, 4, 5}, 0, 64, false, 0},
        {"in order with hits, read-only", 0, {0, 0, 1, 1, 2, 3}, 0, 64, false, 0},
        {"random order, writable", 2, {5, 1, 9, 3, 7, 2}, 0, 64, false, 0},
        {"random order, advice refused", 0, {5, 1, 9, 3, 7, 2}, 0, 64, true, 6},
    };
    static int advised;
    static bool refuse;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path("advice"), std::string(10 * kW, 'd'));
        advised = 0;
        refuse = c.refuse;
        static zoq::os::Calls real = zoq_os;
        real = zoq_os;
        zoq_os.advise = [](void* addr, std::size_t len, zoq::platform::Advice advice) {
            ++advised;
            if (!refuse) return real.advise(addr, len, advice);
            zoq::platform::set_last_error(zoq::platform::kInvalidArgument);
            return -1;
        };
        ACE_MemoryMappedFile f(wpath("advice"), kW);
        f.Open(0, c.mode);
        f.SetLCMWindowPageSize(4096, 3, 1);
        for (int w : c.windows) {
            auto* p = static_cast<char*>(f.alloc(c.size, w * kW + c.at, 0));
            ASSERT_EQ(p[0], 'd');
            f.free(p);
        }
        EXPECT_EQ(advised, c.advised);
        zoq_os_restore();
        f.SetFileSize(-1);
        f.Close(0);
    }
}

// A recycle whose region is no longer the mapping object's (a host unmapped it behind the
// cache's back) falls back to unmapping the window, then mapping it afresh. When that
// unmapping fails, nothing was recycled: the window stays idle, the oldest, and is recycled
// by the next miss.
TEST_F(Recycle, ARecycleWhoseFallbackFailsCountsNoRecycle) {
    ACE_MemoryMappedFile f(wpath("fallback"), 0x70000);
    f.SetLCMWindowPageSize(4096, 2, 1);
    f.Open(0, 2);
    void* a = f.alloc(16, 0, 0);
    ASSERT_NE(f.alloc(16, 0x700000, 0), nullptr);
    f.free(a);
    Window* idle = TA::first(f);
    ASSERT_EQ(TA::memMap(f)->unmap(idle->m_base, -1), 0);
    ZOQ_Statistics before{};
    f.GetStatistics(&before);
    {
        OsFaultPlan plan;
        plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce,
                    OsFaultPlan::unmap_foreign);
        EXPECT_RAISES(f.alloc(16, 0xE00000, 0), 329, 23);
        EXPECT_EQ(plan.failuresOf(OsFaultPlan::unmap_foreign), 1) << plan.trace();
    }
    ZOQ_Statistics after{};
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles);
    EXPECT_EQ(after.windows, 2);
    EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{idle});
    auto* p = static_cast<char*>(f.alloc(16, 0xE00000, 0));
    std::memcpy(p, "again", 5);
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles + 1);
    EXPECT_EQ(idle->m_offset, 0xE00000);
    EXPECT_EQ(p, static_cast<char*>(idle->m_base));
    f.SetFileSize(-1);
    f.Close(0);
    EXPECT_EQ(readFile(path("fallback")).substr(0xE00000, 5), "again");
}

#ifndef _WIN32 // under Wine the growth is not given back while the old view stays (left open)
// A recycle that must unmap the old region first (the new one is longer) and can't raises as
// that unmapping would: 326 for the current mapping, 329 for an earlier one. Nothing was
// recycled, and the idle window still serves its old range.
TEST_F(Recycle, ARecycleThatCantUnmapRaisesAsTheUnmapping) {
    struct Case {
        const char* what;
        bool current; // the idle window's region is the last one mapped
        int site;
    };
    const Case cases[] = {
        {"the current mapping", true, 326},
        {"an earlier mapping", false, 329},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ACE_MemoryMappedFile f(wpath("stuck" + std::to_string(c.site)), 0x70000);
        f.SetLCMWindowPageSize(4096, c.current ? 1 : 2, 1);
        f.Open(0, 2);
        auto* a = static_cast<char*>(f.alloc(16, 0, 0));
        std::memcpy(a, "old", 3);
        if (!c.current) {
            ASSERT_NE(f.alloc(16, 0x700000, 0), nullptr);
        }
        f.free(a);
        ASSERT_EQ(TA::memMap(f)->addr() == a, c.current);
        ZOQ_Statistics before{};
        f.GetStatistics(&before);
        const std::string file = path("stuck" + std::to_string(c.site));
        const std::int64_t length = fileLength(file);
        {
            OsFaultPlan plan;
            plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce,
                        OsFaultPlan::unmap_view);
            EXPECT_RAISES(f.alloc(0x70000, 0x1C0000, 0), c.site, 23);
        }
        EXPECT_EQ(fileLength(file), length) << "the growth for the new range is given back";
        ZOQ_Statistics after{};
        f.GetStatistics(&after);
        EXPECT_EQ(after.recycles, before.recycles);
        EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{TA::first(f)});
        EXPECT_EQ(f.alloc(3, 0, 0), a);
        EXPECT_EQ(std::string(a, 3), "old");
    }
}
#endif
