// The table of primitives that both systems' bodies provide, driven through the mapping object:
// a plan over it fails the chosen call of an entry and puts the table back, and the prefetch
// primitive reads a view in ahead without changing a byte. Runs on Linux and under Wine.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "mapping/region_map.h"
#include "platform/os_calls.h"
#include "test_support.h"

namespace {

using zoq::Access;
using zoq::Growth;
using zoq::OpenHow;
using zoq::RegionMap;

class OsCalls : public TempDir {
protected:
    void TearDown() override {
        zoq_os_restore();
        TempDir::TearDown();
    }
    // Maps [0, len) of a file of 4 * 64 KiB of 'p' through a mapping object.
    static std::string content() { return std::string(4 * 0x10000, 'p'); }
};

// The plan counts each entry's calls through the mapping object's whole round (open, a
// writable map, a recycle, an unmap, close), fails exactly the chosen one with the chosen code,
// and leaves every entry as it found it.
TEST_F(OsCalls, APlanFailsTheChosenCallOfAnEntryAndPutsTheTableBack) {
    struct Case {
        int nth;
        bool persistent;
        OsFaultPlan::Entry which;
        bool mapFails;   // the first map fails
        bool remapFails; // the recycle fails
    };
    const Case cases[] = {
        {1, OsFaultPlan::kOnce, OsFaultPlan::map_view, true, false},
        {2, OsFaultPlan::kOnce, OsFaultPlan::map_view, false, true},
        {1, OsFaultPlan::kPersistent, OsFaultPlan::map_view, true, false},
        {1, OsFaultPlan::kOnce, OsFaultPlan::file_end, true, false},
        {3, OsFaultPlan::kOnce, OsFaultPlan::map_view, false, false},
    };
    const zoq::os::Calls before = zoq_os;
    writeFile(path("t"), content());
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "N=" << c.nth << " " << OsFaultPlan::name(c.which)
                                          << (c.persistent ? " persistent" : " once"));
        {
            OsFaultPlan plan;
            RegionMap m(Growth::Reserve);
            ASSERT_EQ(m.open(path("t").c_str(), OpenHow::ReadWrite), 0);
            plan.failAt(c.nth, zoq::platform::kOutOfMemory, c.persistent, c.which);
            zoq::platform::set_last_error(0);
            const int mapped = m.map(m.handle(), 0x10000, Access::ReadWrite, nullptr, 0);
            EXPECT_EQ(mapped != 0, c.mapFails) << plan.trace();
            if (mapped != 0) {
                EXPECT_EQ(zoq::platform::last_error(), zoq::platform::kOutOfMemory);
                EXPECT_EQ(m.addr(), nullptr);
                EXPECT_EQ(m.liveBytes(), 0);
            } else {
                void* now = m.remap(m.addr(), m.handle(), 0x10000, Access::ReadWrite, 0x20000);
                EXPECT_EQ(now == nullptr, c.remapFails) << plan.trace();
                if (now != nullptr) {
                    EXPECT_EQ(static_cast<char*>(now)[0], 'p');
                }
            }
            EXPECT_EQ(plan.failuresOf(c.which) > 0, c.mapFails || c.remapFails) << plan.trace();
            EXPECT_EQ(plan.failuresOf(OsFaultPlan::kAny), plan.failuresOf(c.which));
            plan.disarm();
            EXPECT_EQ(m.close(), 0);
        }
        EXPECT_EQ(std::memcmp(&zoq_os, &before, sizeof before), 0) << "the table is put back";
    }
    EXPECT_EQ(readFile(path("t")), content()) << "no failure changed a byte";
}

// Prefetch reads a view in ahead: it succeeds over a live view (where the system has no such
// call, it does nothing and succeeds too) and the bytes are the file's.
TEST_F(OsCalls, PrefetchOfALiveViewSucceedsAndChangesNothing) {
    writeFile(path("pre"), content());
    for (const Access access : {Access::Read, Access::ReadWrite}) {
        RegionMap m(Growth::Reserve);
        ASSERT_EQ(m.open(path("pre").c_str(),
                         access == Access::Read ? OpenHow::ReadOnly : OpenHow::ReadWrite),
                  0);
        ASSERT_EQ(m.map(m.handle(), 2 * 0x10000, access, nullptr, 0x10000), 0);
        void* base = nullptr;
        std::size_t length = 0;
        ASSERT_TRUE(m.extent(m.addr(), &base, &length));
        EXPECT_EQ(zoq_os.prefetch(base, length), 0);
        const auto* p = static_cast<const char*>(m.addr());
        EXPECT_EQ(std::string(p, 2 * 0x10000), std::string(2 * 0x10000, 'p'));
        EXPECT_EQ(m.close(), 0);
    }
    EXPECT_EQ(readFile(path("pre")), content());
}

#ifndef _WIN32 // which advice reaches the system is seen through the Linux body's own table
TEST_F(OsCalls, PrefetchIsWillNeedAdviceOverTheWholeRange) {
    writeFile(path("adv"), content());
    RegionMap m(Growth::Reserve);
    ASSERT_EQ(m.open(path("adv").c_str(), OpenHow::ReadOnly), 0);
    ASSERT_EQ(m.map(m.handle(), 0x10000, Access::Read, nullptr, 0), 0);
    static std::vector<int> advice;
    static std::size_t advised = 0;
    advice.clear();
    zoq_sys.madvise = [](void* addr, std::size_t len, int how) {
        advice.push_back(how);
        advised = len;
        return ::madvise(addr, len, how);
    };
    EXPECT_EQ(zoq_os.prefetch(m.addr(), 0x10000), 0);
    EXPECT_EQ(zoq_os.advise(m.addr(), 0x10000, zoq::platform::Advice::Random), 0);
    zoq_sys_restore();
    EXPECT_EQ(advice, (std::vector<int>{MADV_WILLNEED, MADV_RANDOM}));
    EXPECT_EQ(advised, 0x10000u);
    EXPECT_EQ(m.close(), 0);
}
#endif

} // namespace
