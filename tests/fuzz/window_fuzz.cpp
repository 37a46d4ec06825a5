// The window cache on a real temp file against the reference model: byte-coded sequences of
// alloc, free, isValid, SetLCMWindowPageSize, SetFileSize and Close, checking the window that
// serves each request, the idle order, the file's length and its content.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ACE_MemoryMappedFile.h"
#include "fuzz_input.h"
#include "test_access.h"
#include "window_model.h"

namespace {

// Applies up to 200 decoded steps to the window cache and to the model, which predicts the window
// index, reference counts, idle order and file length. While windows are in place the two are
// compared after each step. Bytes written through the returned pointers are remembered by file
// offset, then looked up in the file once the cache object is gone.
const std::string& file_path() {
    static const std::string path = [] {
        // mkdtemp rewrites the X characters in place, so this must be a writable array. The static
        // runs it once per process, and later inputs share the path.
        char tmpl[] = "/tmp/zoqmap-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl)) + "/catalogue";
    }();
    return path;
}

// Gives the line recorded with the thrown error, or 0 if nothing was thrown, so comparing with a
// nonzero line checks both that the call failed and where.
template <class Fn> int raised_site(Fn fn) {
    try {
        fn();
    } catch (const ZOQ_ErrorHandler&) {
        return ZOQ_ErrorHandler::ZOQ_GetErrorLine();
    }
    return 0;
}

void check_against(ACE_MemoryMappedFile& f, const WindowModel& m) {
    const auto chain = TA::chain(f);
    FUZZ_CHECK(chain.size() == m.chain.size());
    // Equal sizes were checked first, so i is valid in both chains. Windows are matched by
    // position, not by address.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        FUZZ_CHECK(chain[i]->m_offset == m.chain[i].offset);
        FUZZ_CHECK(chain[i]->m_size == m.chain[i].size);
        FUZZ_CHECK(chain[i]->m_refs == m.chain[i].refs);
        FUZZ_CHECK((chain[i]->m_base != nullptr) == m.chain[i].mapped);
    }
    // The model keeps idle windows as chain indexes; turning them into pointers lets the order be
    // compared as well as the membership.
    std::vector<ACE_MemoryMappedFile::MemoryWindow*> idle;
    for (int i : m.idle)
        idle.push_back(chain[i]);
    FUZZ_CHECK(TA::idleOrder(f) == idle);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string& path = file_path();
    ::unlink(path.c_str());
    constexpr std::int64_t kSpan = 12 * 0x70000;
    std::map<std::int64_t, char> marks; // file offset -> byte written there
    std::int64_t dataSize = 0;
    bool declared = false;
    std::int64_t grownTo = 0; // the file's length as the windows left it
    {
        // The enclosing block destroys f before the file is read back, so inputs that never reach
        // Close test the destructor instead.
        ACE_MemoryMappedFile f(wcstring(path.begin(), path.end()), 0x70000);
        f.Open(0, 2);
        WindowModel m;
        struct Held {
            char* ptr;
        };
        std::vector<Held> held;
        bool closed = false;
        for (int steps = 0; !in.done() && steps < 200 && !closed; ++steps) {
            switch (in.u8() % 6) {
            case 0: { // alloc
                // Offsets are multiples of 0x100 below kSpan, which is 0x540000: a raw 0x5401
                // gives 0x540100 and wraps to 0x100.
                const std::int64_t offset = in.u16() * 0x100LL % kSpan;
                const std::int64_t len = 1 + in.u16() % 0x30000;
                const int flag = in.u8() & 1;
                if (m.released) {
                    FUZZ_CHECK(raised_site([&] { f.alloc(len, offset, flag); }) == 835);
                    break;
                }
                // The model names the window by chain index. The real chain is fetched only after
                // alloc, which may have changed it.
                const int expected = m.alloc(offset, len, flag);
                auto* p = static_cast<char*>(f.alloc(len, offset, flag));
                auto* w = TA::chain(f)[expected];
                // For a window starting at 0x70000, offset 0x70100 must come back as its base plus
                // 0x100.
                FUZZ_CHECK(p == static_cast<char*>(w->m_base) + (offset - w->m_offset));
                // Setting the low bit keeps the mark nonzero, so a lost write cannot pass for a
                // zero byte.
                const char mark = static_cast<char>(in.u8() | 1);
                // Touching both ends shows that the whole range is mapped; where ranges overlap,
                // the later mark replaces the earlier one in the map.
                p[0] = p[len - 1] = mark;
                marks[offset] = mark;
                marks[offset + len - 1] = mark;
                held.push_back({p});
                break;
            }
            case 1: { // free
                if (held.empty() || m.released) break;
                const std::size_t k = in.u8() % held.size();
                const auto chain = TA::chain(f);
                // The owning window is looked up before the real free, while its base and size
                // still describe the mapping that holds the pointer.
                for (std::size_t i = 0; i < chain.size(); ++i) {
                    const auto b = reinterpret_cast<std::uintptr_t>(chain[i]->m_base);
                    const auto q = reinterpret_cast<std::uintptr_t>(held[k].ptr);
                    if (chain[i]->m_base != nullptr && b <= q &&
                        q - b < static_cast<std::uint64_t>(chain[i]->m_size)) {
                        m.release(static_cast<int>(i));
                        break;
                    }
                }
                f.free(held[k].ptr);
                // Drops one hold only; the same pointer may be listed again from another alloc.
                held.erase(held.begin() + static_cast<long>(k));
                break;
            }
            case 2: { // isValid on a range near a window
                if (m.released) {
                    FUZZ_CHECK(raised_site([&] { f.isValid(nullptr, 1); }) == 857);
                    break;
                }
                const auto chain = TA::chain(f);
                const std::size_t i = in.u8() % chain.size();
                if (!m.chain[i].mapped) break;
                const auto p = reinterpret_cast<std::uintptr_t>(chain[i]->m_base) +
                               in.u32() % static_cast<std::uint64_t>(m.chain[i].size);
                // The length can exceed what remains of the window. From 0x60000 into a 0x70000
                // window, 0x10000 just fits and 0x10001 does not.
                const std::uint32_t len = in.u32() % 0x80000;
                bool expect = false;
                for (std::size_t j = 0; j < chain.size(); ++j) {
                    const auto b = reinterpret_cast<std::uintptr_t>(chain[j]->m_base);
                    // The range must lie within a single window; two neighbours that cover it
                    // together do not count.
                    expect = expect || (m.chain[j].mapped && b <= p &&
                                        p + len <= b + static_cast<std::uint64_t>(m.chain[j].size));
                }
                FUZZ_CHECK(f.isValid(reinterpret_cast<void*>(p), len) == expect);
                break;
            }
            case 3: { // window settings, usable or not
                static const std::int64_t pages[] = {4096, 0x20000, 0x70000, 0, -1, 3};
                const std::int64_t page = pages[in.u8() % 6];
                const int limit = 1 + in.u8() % 6;
                const int multiplier = in.u8() % 3;
                // Keep windows small enough for a fuzzer's pace: 3 gives huge ones.
                if (page == 3 && multiplier != 0) break;
                f.SetLCMWindowPageSize(page, limit, multiplier);
                m.setLcm(page, limit, multiplier);
                // Compared after unusable settings too, where the model decides what stays in
                // force.
                FUZZ_CHECK(f.GetWindowSize() == m.ws);
                FUZZ_CHECK(f.MaxWindows() == m.max);
                break;
            }
            case 4: { // declare the data size, or keep the size as known
                if (in.u8() & 1) {
                    f.SetFileSize(-1);
                    m.releaseAll();
                    // The windows are released, so the held pointers must not be used or freed
                    // again.
                    held.clear();
                    dataSize = m.fileEnd;
                    FUZZ_CHECK(f.getSize() == dataSize);
                } else {
                    // May be smaller or larger than what the windows reached, so closing can have
                    // to cut or extend the file.
                    dataSize = in.u16() * 0x100LL;
                    f.SetFileSize(dataSize);
                }
                declared = true;
                break;
            }
            case 5:
                FUZZ_CHECK(f.Close(0) == 0);
                closed = true;
                break;
            }
            if (!m.released && !closed) check_against(f, m);
            // Copied out each step because the model ends with the block.
            grownTo = m.fileEnd;
        }
    }
    // Whether closed in the sequence or by the destructor, the file holds the declared size,
    // or, with none declared, the length the windows grew it to.
    const std::int64_t expected = declared ? dataSize : grownTo;
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    FUZZ_CHECK(static_cast<std::int64_t>(content.size()) == expected);
    // Marks beyond a smaller declared size are skipped as cut off: with size 0x100, one at 0x200
    // is ignored. The length check above keeps the remaining indexes in range.
    for (const auto& [at, mark] : marks)
        if (at < expected) FUZZ_CHECK(content[at] == mark);
    return 0;
}
