// What the mapping object knows of a region once it is unmapped, on both systems: the rest of
// its own tests (region_map_test.cpp) drive the POSIX body's calls and run on Linux only.
#include <cerrno>
#include <string>

#include "test_support.h"
#include "mapping/region_map.h"

namespace {

class UnmappedRegions : public TempDir {};

} // namespace

// Once a region is unmapped, however it went, the mapping object no longer knows its address:
// no extent for it, and a recycle of it is refused without touching what now lies there.
TEST_F(UnmappedRegions, AnUnmappedRegionIsForgottenHoweverItWent) {
    struct Case {
        const char* what;
        bool current; // the region unmapped is the last one mapped
        bool byAddress;
    };
    const Case cases[] = {
        {"the current region, as the current one", true, false},
        {"the current region, by its address", true, true},
        {"an earlier region, by its address", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("forgotten");
        writeFile(p, std::string(0x800000, 'f'));
        zoq::RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        constexpr zoq::Access kRW = zoq::Access::ReadWrite;
        ASSERT_EQ(map.map(map.handle(), 0x10000, kRW, nullptr, 0), 0);
        void* first = map.addr();
        ASSERT_EQ(map.map(map.handle(), 0x10000, kRW, nullptr, 0x400000), 0);
        void* second = map.addr();
        void* gone = c.current ? second : first;
        void* kept = c.current ? first : second;
        ASSERT_EQ(c.byAddress ? map.unmap(gone, -1) : map.unmap(-1), 0);
        EXPECT_FALSE(map.extent(gone, nullptr, nullptr));
        EXPECT_TRUE(map.extent(kept, nullptr, nullptr));
        const std::size_t mapped = mapped_bytes_of(p);
        errno = 0;
        EXPECT_EQ(map.remap(gone, map.handle(), 0x10000, kRW, 0x200000), nullptr);
#ifdef _WIN32
        // The Windows layer refuses with the system's code for a bad argument.
        EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
#else
        EXPECT_EQ(errno, EINVAL);
#endif
        EXPECT_EQ(mapped_bytes_of(p), mapped);
        EXPECT_EQ(static_cast<char*>(kept)[0], 'f');
        map.unmap(kept, -1);
        map.close();
    }
}
