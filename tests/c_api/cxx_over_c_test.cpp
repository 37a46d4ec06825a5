// The C++ layer over the C interface (zoqmap/zoqmap_cxx.h), as a host of the shared library
// uses it: RAII for the handle and the claimed ranges, errors as exceptions with the snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zoqmap/zoqmap_cxx.h"

namespace {

namespace zc = zoqmap::c;

// TempDir ends in a separator, so the name is appended as it is. The result of remove is ignored:
// usually there is no leftover to delete.
std::string scratch(const char* name) {
    const std::string path = std::string(::testing::TempDir()) + name;
    std::remove(path.c_str());
    return path;
}

TEST(CxxOverC, RangesAreFreedWhenAnExceptionLeavesTheirScope) {
    const std::string path = scratch("cxx_over_c_guard.dat");
    zc::file f(path, 0x70000);
    f.open(zc::open_mode::read_write_create);
    for (int round = 0; round < 50; ++round) {
        try {
            // The pin lives inside the try block, so unwinding destroys it before the handler
            // runs. Nothing else here frees the range: a pin that kept its claim would show in
            // windows_in_use after the loop.
            zc::pin p = f.alloc(512, round * 512);
            std::memset(p.data(), round, p.size());
            throw std::runtime_error("host failure");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_EQ(f.statistics().windows_in_use, 0);
    // Declares 25600 bytes before close, exactly where the last round's range ends (49 * 512 +
    // 512), so the read at 25088 below must return a full 512 bytes, each holding 49.
    f.set_data_size(50 * 512);
    f.close();
    zc::file r(path, 0);
    r.open(zc::open_mode::read_only);
    EXPECT_TRUE(r.read_only());
    char got[512];
    ASSERT_EQ(r.read_at(49 * 512, got, sizeof got), 512);
    EXPECT_EQ(got[0], 49);
    std::remove(path.c_str());
}

TEST(CxxOverC, ARefusedCallThrowsItsNumberAndSnapshot) {
    // Nothing creates the directory in this name, so the open has no file to find.
    const std::string path = scratch("cxx_over_c_missing/none.dat");
    zc::file f(path, 0x70000);
    try {
        f.open(zc::open_mode::read_only);
        FAIL() << "opened a missing file";
    } catch (const zc::error& e) {
        EXPECT_EQ(e.number(), ZOQMAP_E_NOT_OPENED);
        EXPECT_EQ(e.info().site, 386);
        EXPECT_NE(e.info().system_error, 0);
        EXPECT_NE(std::string(e.what()).find("386"), std::string::npos);
    }
    try {
        // The object whose open was just refused still takes calls, and the bad size is reported
        // as a bad request although no file is open.
        f.set_data_size(-9);
        FAIL() << "took a data size below -1";
    } catch (const zc::error& e) {
        EXPECT_EQ(e.number(), ZOQMAP_E_BAD_REQUEST);
        EXPECT_EQ(e.info().site, 909);
        EXPECT_EQ(e.info().function, "zoqmap:: zoqmap_file_set_data_size");
    }
}

TEST(CxxOverC, TheAccessPatternIsKeptAndANumberOutsideItIsRefused) {
    zc::file f(scratch("cxx_over_c_pattern.dat"), 0x70000);
    EXPECT_EQ(f.get_access_pattern(), zc::access_pattern::automatic);
    f.set_access_pattern(zc::access_pattern::random);
    EXPECT_EQ(f.get_access_pattern(), zc::access_pattern::random);
    try {
        // The cast gets the number past the compiler, which leaves the refusal to run time.
        f.set_access_pattern(static_cast<zc::access_pattern>(9));
        FAIL() << "took a pattern that is none";
    } catch (const zc::error& e) {
        EXPECT_EQ(e.number(), ZOQMAP_E_BAD_REQUEST);
        EXPECT_EQ(e.info().site, 885);
        EXPECT_EQ(e.info().function, "ACE_MemoryMappedFile::SetAccessPattern");
    }
    // The refused call must leave the earlier choice in place, not fall back to automatic.
    EXPECT_EQ(f.get_access_pattern(), zc::access_pattern::random);
}

TEST(CxxOverC, AMovedFromFileOwnsNothingAndItsCallsAreRefused) {
    zc::file a(scratch("cxx_over_c_move.dat"), 0x70000);
    zc::file b(std::move(a));
    EXPECT_EQ(b.window_size(), 0x70000);
    try {
        (void)a.window_size(); // NOLINT(bugprone-use-after-move): the refusal is the point
        FAIL() << "a moved-from file answered";
    } catch (const zc::error& e) {
        EXPECT_EQ(e.number(), ZOQMAP_E_BAD_HANDLE);
    }
}

TEST(CxxOverC, AGuardResetFreesItsRangeAtOnceAndHoldsNothing) {
    const std::string path = scratch("cxx_over_c_reset.dat");
    zc::file f(path, 0x70000);
    f.open(zc::open_mode::read_write_create);
    zc::pin p = f.alloc(64, 0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(f.is_valid(p.data(), 64));
    // Frees the range while p is still in scope, so the count below can't owe its zero to the
    // destructor. That destructor runs after f.close() and must find nothing left to free.
    p.reset();
    EXPECT_FALSE(p);
    EXPECT_EQ(f.statistics().windows_in_use, 0);
    f.close();
    std::remove(path.c_str());
}

} // namespace
