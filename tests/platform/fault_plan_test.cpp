// Every system call of an operation made to fail in turn: N = 1, 2, ... until the operation
// runs through without meeting a failure, once with a transient fault and once with a
// persistent one. After each failure the object must own every descriptor and mapping of the
// file that is left, the bytes the file held must still be there, a raise must be one the
// library documents, and the object must still work or be closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "fault_plan.h"
#include "test_support.h"

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>; // [first, second)

std::vector<Range> merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && out.back().second >= r.first)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// The address ranges at which the file is mapped; adjacent mappings read as one.
std::vector<Range> mapped_ranges(const std::string& file) {
    std::vector<Range> out;
    for (const std::string& line : maps_of(file)) {
        std::istringstream in(line);
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        in >> std::hex >> from >> dash >> to;
        out.emplace_back(from, to);
    }
    return merged(out);
}

struct Region {
    void* base;
    std::int64_t size;
};

Range range_of(const Region& r) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(r.base);
    return {from, from + (static_cast<std::uintptr_t>(r.size) + page - 1) / page * page};
}

// The windows' mappings as the mapping object made them: wider than the windows themselves.
std::vector<Region> windows_of(ACE_MemoryMappedFile& f) {
    std::vector<Region> out;
    for (auto* w : TA::chain(f)) {
        if (w->m_base == nullptr) continue;
        void* base = w->m_base;
        std::size_t length = static_cast<std::size_t>(w->m_size);
        if (TA::memMap(f) != nullptr) TA::memMap(f)->extent(w->m_base, &base, &length);
        out.push_back({base, static_cast<std::int64_t>(length)});
    }
    return out;
}

std::vector<Range> ranges_of(const std::vector<Region>& regions) {
    std::vector<Range> out;
    for (const Region& r : regions)
        out.push_back(range_of(r));
    return merged(out);
}

// Host data: no zero bytes, so a region given back as zeros can't pass for it.
char data_byte(std::int64_t at) {
    return static_cast<char>(1 + (at * 131 + 7) % 251);
}

struct SiteError {
    int site;
    int error;
};

// One object under test and what its file must hold.
struct Fixture {
    std::string file;
    std::unique_ptr<ACE_MemoryMappedFile> f;
    int mode = 2;
    std::int64_t declared = -1; // the data size the host declared, -1 for none
    std::string expect;         // the file's bytes as the host must find them
    std::vector<Region> before; // the windows mapped when the operation started

    void make() {
        f = std::make_unique<ACE_MemoryMappedFile>(wcstring(file.begin(), file.end()), 0x70000);
    }
    void put(const std::string& content) { std::ofstream(file, std::ios::binary) << content; }
    void declare(std::int64_t size) {
        f->SetFileSize(size);
        declared = size;
    }
    // Maps [offset, offset + len) through the cache and writes host data into it.
    void* write(std::int64_t offset, std::int64_t len) {
        auto* p = static_cast<char*>(f->alloc(len, offset, 0));
        if (static_cast<std::int64_t>(expect.size()) < offset + len)
            expect.resize(static_cast<std::size_t>(offset + len), '\0');
        for (std::int64_t i = 0; i < len; ++i)
            expect[static_cast<std::size_t>(offset + i)] = p[i] = data_byte(offset + i);
        return p;
    }
    // Three windows with data; the first released, so it is the one to recycle.
    void threeWindows() {
        make();
        f->Open(0, 2);
        f->free(write(0, 0x3000));
        write(0x70000 + 0x100, 0x200);
        write(0xE0000 + 0x40, 0x1000);
    }
};

struct Scenario {
    const char* name;
    int error; // the errno the failing calls give
    std::vector<SiteError> raises;
    void (*setup)(Fixture&);
    void (*operation)(Fixture&);
    bool destroys; // the operation is the destructor
};

// Test names and failure messages show the scenario by name, not as bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// A writable mapping that fails gives 8 for a full disk, else 22.
int mapping_error(int error) {
    return error == ENOSPC ? 8 : 22;
}

std::vector<Scenario> scenarios() {
    const auto miss = [](int error) {
        return std::vector<SiteError>{{261, mapping_error(error)}, {326, 23}, {329, 23}};
    };
    const std::vector<SiteError> unmapping = {{326, 23}, {329, 23}};
    const std::vector<SiteError> open = {{386, 24}, {399, 26}};
    return {
        {"OpenReadWriteAnExistingFile", EIO, open,
         [](Fixture& x) {
             x.put(std::string(0x3000, 'o'));
             x.make();
             x.declare(0x3000);
         },
         [](Fixture& x) { x.f->Open(0, 2); }, false},
        // Without the owner's write bit, so that Open adds it.
        {"OpenReadOnlyAFileWithoutOwnerWrite", EIO, open,
         [](Fixture& x) {
             x.put(std::string(0x3000, 'r'));
             ::chmod(x.file.c_str(), 0400);
             x.make();
             x.mode = 0;
             x.declare(0x3000);
         },
         [](Fixture& x) { x.f->Open(0, 0); }, false},
        {"OpenCreatingTheFile", EIO, open,
         [](Fixture& x) {
             x.make();
             x.declare(0);
         },
         [](Fixture& x) { x.f->Open(0, 2); }, false},
        {"FirstMissGrowsAnExistingFile", EIO, miss(EIO),
         [](Fixture& x) {
             x.put(std::string(0x3000, 'g'));
             x.make();
             x.f->Open(0, 2);
         },
         [](Fixture& x) { x.write(0x2F00, 0x200); }, false},
        {"MissGrowsTheFile", EIO, miss(EIO),
         [](Fixture& x) {
             x.make();
             x.f->Open(0, 2);
             x.write(0, 0x2000);
         },
         [](Fixture& x) { x.write(0x70000 + 0x10, 0x100); }, false},
        {"MissGrowsTheFileOnAFullDisk", ENOSPC, miss(ENOSPC),
         [](Fixture& x) {
             x.make();
             x.f->Open(0, 2);
             x.write(0, 0x2000);
         },
         [](Fixture& x) { x.write(0x70000 + 0x10, 0x100); }, false},
        {"MissGrowsTheFileWithADeclaredSize", EIO, miss(EIO),
         [](Fixture& x) {
             x.make();
             x.f->Open(0, 2);
             x.write(0, 0x2000);
             x.declare(0x2000);
         },
         [](Fixture& x) { x.write(0x70000 + 0x10, 0x100); }, false},
        {"Recycle", EIO, miss(EIO), [](Fixture& x) { x.threeWindows(); },
         [](Fixture& x) { x.write(0x150000 + 0x20, 0x100); }, false},
        {"RecycleWithADeclaredSize", EIO, miss(EIO),
         [](Fixture& x) {
             x.threeWindows();
             x.declare(0xE1040);
         },
         [](Fixture& x) { x.write(0x150000 + 0x20, 0x100); }, false},
        {"SetFileSizeKeepingTheSizeAsKnown", EIO, unmapping, [](Fixture& x) { x.threeWindows(); },
         [](Fixture& x) {
             x.f->SetFileSize(-1);
             x.declared = x.f->getSize();
         },
         false},
        {"Close", EIO, unmapping,
         [](Fixture& x) {
             x.threeWindows();
             x.declare(0xE1040);
         },
         [](Fixture& x) { x.f->Close(0); }, false},
        {"CloseWithoutADeclaredSize", EIO, unmapping, [](Fixture& x) { x.threeWindows(); },
         [](Fixture& x) { x.f->Close(0); }, false},
        {"Destructor", EIO, unmapping,
         [](Fixture& x) {
             x.threeWindows();
             x.declare(0xE1040);
         },
         [](Fixture& x) { x.f.reset(); }, true},
        {"DestructorWithoutADeclaredSize", EIO, unmapping, [](Fixture& x) { x.threeWindows(); },
         [](Fixture& x) { x.f.reset(); }, true},
    };
}

class FaultWalk : public TempDir, public ::testing::WithParamInterface<Scenario> {
protected:
    // The file holds what the host wrote. Bytes past the old end may only be zeros that a
    // reservation left; the file may be shorter only when cut to the declared size.
    void checkBytes(const Fixture& x) {
        const std::string now = readFile(x.file);
        const std::string& was = x.expect;
        if (now.size() < was.size()) {
            EXPECT_EQ(static_cast<std::int64_t>(now.size()), x.declared)
                << "cut below its old end (" << was.size() << ") without that size declared";
        }
        const std::size_t common = std::min(now.size(), was.size());
        EXPECT_TRUE(now.compare(0, common, was, 0, common) == 0)
            << "bytes below the old end changed";
        EXPECT_EQ(now.find_first_not_of('\0', common), std::string::npos)
            << "more than zeros past the old end";
    }

    // Every descriptor and mapping of the file left belongs to the object, and every window
    // it calls idle can be recycled.
    void checkOwnership(Fixture& x) {
        ACE_MemoryMappedFile& f = *x.f;
        const zoq::RegionMap* map = TA::memMap(f);
        int held = 0;
        if (map != nullptr && map->handle() != ACE_INVALID_HANDLE) ++held;
        if (TA::handle(f) != ACE_INVALID_HANDLE) {
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(TA::handle(f), map->handle());
        }
        EXPECT_EQ(open_fd_count(), fds + held) << "a descriptor the object doesn't hold";
        EXPECT_EQ(mapped_ranges(x.file), ranges_of(windows_of(f)))
            << "mappings of the file differ from the windows'";

        // The idle record: a window marked idle is mapped and serves nobody, so recycling it
        // pulls no region from under a user, and the release numbers order the idle ones
        // without a tie.
        std::set<std::uint64_t> numbers;
        for (auto* w : TA::chain(f)) {
            if (w->m_queued == 0) continue;
            EXPECT_EQ(w->m_queued, 1) << "window " << w->m_index;
            EXPECT_NE(w->m_base, nullptr) << "window " << w->m_index << " is idle but unmapped";
            EXPECT_EQ(w->m_refs, 0) << "window " << w->m_index << " is idle but in use";
            EXPECT_LE(TA::released(w), TA::releases(f)) << "window " << w->m_index;
            EXPECT_TRUE(numbers.insert(TA::released(w)).second)
                << "window " << w->m_index << " shares its release number";
        }
    }

    // What the host can still do: read and write through a window while the file is open,
    // open again after a refused Open, nothing but the documented refusals once closed.
    void checkUsable(Fixture& x) {
        ACE_MemoryMappedFile& f = *x.f;
        if (TA::handle(f) == ACE_INVALID_HANDLE) {
            if (TA::memMap(f) == nullptr) { // closed for good
                EXPECT_RAISES(f.Open(0, x.mode), 386, 24);
                if (TA::first(f) == nullptr) EXPECT_RAISES(f.alloc(16, 0, 0), 835, 6);
                EXPECT_EQ(f.Close(0), 0);
                return;
            }
            const auto r = raised([&] { f.Open(0, x.mode); });
            ASSERT_FALSE(r) << "Open again raised " << r->site << "/" << r->error;
        }
        if (TA::first(f) == nullptr) {
            EXPECT_RAISES(f.alloc(16, 0, 0), 835, 6);
            return;
        }
        // Open raised 399: the size is not known, so a read-only file serves nothing.
        if (f.IsReadOnly() != 0 && TA::fileSize(f) == 0) return;
        if (x.expect.size() < 0x140) return;
        const auto r = raised([&] {
            auto* p = static_cast<char*>(f.alloc(0x40, 0x100, 0));
            EXPECT_EQ(std::string(p, 0x40), x.expect.substr(0x100, 0x40));
            if (f.IsReadOnly() == 0) {
                for (int i = 0; i < 0x40; ++i)
                    p[i] = static_cast<char>('A' + i % 26);
                for (int i = 0; i < 0x40; ++i)
                    x.expect[0x100 + i] = static_cast<char>('A' + i % 26);
            }
            f.free(p);
        });
        EXPECT_FALSE(r) << "alloc after the failure raised " << r->site << "/" << r->error;
    }

    // The destructor left mapped exactly the windows whose last unmapping failed: one it never
    // tried is a leak. Those left are unmapped here so the next round starts clean.
    void checkDestroyed(Fixture& x, const FaultPlan& plan) {
        std::vector<Region> failing;
        for (const Region& w : x.before)
            if (plan.lastFailedAt(FaultPlan::munmap, w.base)) failing.push_back(w);
        EXPECT_EQ(open_fd_count(), fds) << "the destructor left a descriptor";
        EXPECT_EQ(mapped_ranges(x.file), ranges_of(failing))
            << "the destructor left mapped other windows than those whose unmapping failed";
        for (const Range& r : mapped_ranges(x.file))
            ::munmap(reinterpret_cast<void*>(r.first), r.second - r.first);
    }

    // The file once the object is gone: cut to the declared size when the last close ran
    // without a fault (a failed truncation inside Close is ignored by design); the host's
    // bytes in every case.
    void checkFinalFile(const Fixture& x, bool cut) {
        checkBytes(x);
        if (cut) {
            EXPECT_EQ(fileLength(x.file), x.declared) << "not cut to the declared size";
        }
    }

    // The object is destroyed with no fault; nothing of it may be left.
    void tearDown(Fixture& x, bool fired) {
        const bool open = TA::handle(*x.f) != ACE_INVALID_HANDLE;
        const auto r = raised([&] { x.f.reset(); });
        EXPECT_FALSE(r) << "the destructor threw";
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(mapped_ranges(x.file).empty()) << "mappings left after the destructor";
        checkFinalFile(x, x.declared >= 0 && x.mode != 0 && (open || !fired));
    }

    // One round: a fresh object, the nth call failing; false once nothing failed.
    bool round(const Scenario& s, int nth, bool persistent, FaultPlan& plan) {
        Fixture x;
        x.file = path("data");
        ::unlink(x.file.c_str());
        plan.reset();
        s.setup(x);
        x.expect = readFile(x.file);
        if (x.f) x.before = windows_of(*x.f);

        plan.failAt(nth, s.error, persistent);
        const auto r = raised([&] { s.operation(x); });
        plan.disarm();
        SCOPED_TRACE(::testing::Message() << "N=" << nth << (persistent ? " persistent" : " once")
                                          << ", calls: " << plan.trace());
        if (!plan.fired()) {
            EXPECT_FALSE(r) << "raised " << r->site << "/" << r->error << " with no fault";
        } else if (r) {
            const bool documented =
                std::any_of(s.raises.begin(), s.raises.end(), [&](const SiteError& d) {
                    return d.site == r->site && d.error == r->error;
                });
            EXPECT_TRUE(documented) << "raised " << r->site << "/" << r->error << ": " << r->func;
        } else if (s.destroys && plan.failuresOf(FaultPlan::munmap) > 0) {
            // The destructor absorbs its raise; the record still tells what failed.
            const int site = ZOQ_ErrorHandler::ZOQ_GetErrorLine();
            const int error = ZOQ_ErrorHandler::ZOQ_GetErrorNum();
            const bool documented =
                std::any_of(s.raises.begin(), s.raises.end(),
                            [&](const SiteError& d) { return d.site == site && d.error == error; });
            EXPECT_TRUE(documented) << "the record holds " << site << "/" << error;
        }

        if (s.destroys) {
            checkDestroyed(x, plan);
            checkFinalFile(x, x.declared >= 0 && !plan.fired());
            return plan.fired();
        }
        checkBytes(x);
        checkOwnership(x);
        checkUsable(x);
        tearDown(x, plan.fired());
        return plan.fired();
    }

    void walk(bool persistent) {
        const Scenario& s = GetParam();
        FaultPlan plan;
        int nth = 1;
        for (; nth < 200 && !::testing::Test::HasFatalFailure(); ++nth)
            if (!round(s, nth, persistent, plan)) break;
        RecordProperty("rounds", nth);
        EXPECT_LT(nth, 200) << "the operation never ran through";
        EXPECT_GT(nth, 1) << "the operation made no system call";
    }

    int fds = open_fd_count();
};

TEST_P(FaultWalk, EachCallFailingOnce) {
    walk(FaultPlan::kOnce);
}

TEST_P(FaultWalk, EachCallFailingFromThenOn) {
    walk(FaultPlan::kPersistent);
}

// The plan itself: which calls fail, counted over all entries or over one, and the table
// put back afterwards.
TEST(FaultPlanItself, FailsTheNthCallOnceOrFromThenOnAndRestoresTheTable) {
    struct Case {
        int nth;
        bool persistent;
        FaultPlan::Entry which;
        const char* expected; // per call of the sequence below: '!' failed, '.' went through
    };
    // The sequence: fstat munmap fstat munmap fstat munmap.
    const Case cases[] = {
        {1, FaultPlan::kOnce, FaultPlan::kAny, "!....."},
        {3, FaultPlan::kOnce, FaultPlan::kAny, "..!..."},
        {3, FaultPlan::kPersistent, FaultPlan::kAny, "..!!!!"},
        {2, FaultPlan::kOnce, FaultPlan::munmap, "...!.."},
        {2, FaultPlan::kPersistent, FaultPlan::munmap, "...!.!"},
        {1, FaultPlan::kPersistent, FaultPlan::fstat, "!.!.!."},
        {7, FaultPlan::kOnce, FaultPlan::kAny, "......"},
    };
    const zoq::posix::Syscalls before = zoq_sys;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "N=" << c.nth << " " << FaultPlan::name(c.which)
                                          << (c.persistent ? " persistent" : " once"));
        std::string seen;
        {
            FaultPlan plan;
            plan.failAt(c.nth, EROFS, c.persistent, c.which);
            void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(page, MAP_FAILED);
            for (int i = 0; i < 3; ++i) {
                struct stat st;
                errno = 0;
                const bool statFailed = zoq_sys.fstat(fd, &st) != 0;
                EXPECT_EQ(errno, statFailed ? EROFS : 0);
                seen += statFailed ? '!' : '.';
                errno = 0;
                // A failed munmap leaves the page mapped; the next one unmaps it for real.
                const bool unmapFailed = zoq_sys.munmap(page, 4096) != 0;
                EXPECT_EQ(errno, unmapFailed ? EROFS : 0);
                seen += unmapFailed ? '!' : '.';
                if (!unmapFailed)
                    page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            }
            ::munmap(page, 4096);
            EXPECT_EQ(plan.calls(), 6);
            EXPECT_EQ(plan.calls(FaultPlan::munmap), 3);
            EXPECT_EQ(plan.fired(), std::string(c.expected).find('!') != std::string::npos);
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(std::memcmp(&zoq_sys, &before, sizeof before), 0) << "table not restored";
    }
    ::close(fd);
    // mmap fails with MAP_FAILED, fallocate with its error as the result.
    FaultPlan plan;
    plan.failAt(1, ENOMEM, FaultPlan::kPersistent);
    EXPECT_EQ(zoq_sys.mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
              MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(zoq_sys.fallocate(-1, 0, 4096), ENOMEM);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultWalk, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
