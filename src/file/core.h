// The file object's core: everything ACE_MemoryMappedFile holds and does behind its one
// pointer. The exported class forwards to it, so what changes here changes neither the class's
// size nor the exported symbols.
#ifndef ZOQMAP_FILE_CORE_H
#define ZOQMAP_FILE_CORE_H

#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/chain_index.h"
#include "platform/platform.h"

namespace zoq {
class RegionMap;
}

namespace zoq::file {

using Window = ACE_MemoryMappedFile::MemoryWindow;

// The hint while no window is one: a window of no file, with no range and no mapping (zero
// before any constructor has run, as every static object), so it holds no request and no
// address, and the hit needs no test for null. Never destroyed: any object of any thread may
// read it until the process is gone, after the library's static destructors too.
extern Window& g_no_hint;

// What the core keeps of each window beside the fields the interface documents.
struct WindowRecord {
    // While idle, the core's release number when the window last went to the back of the idle
    // order: the window with the smallest is the one released longest ago. 64 bits never wrap.
    std::uint64_t released = 0;
    // The idle order: the windows in the order of their last release, oldest first. A window
    // claimed again stays where it was until it is released again (and moves to the back) or
    // the search for the oldest idle window meets it (and drops it).
    Window* idle_prev = nullptr;
    Window* idle_next = nullptr;
    bool listed = false;  // in the idle order
    bool indexed = false; // in the index by start (mapped), else among the empty windows
    int pos = -1;         // its place in the chain from 0, -1 for a window the core never linked
    Window* bucket_next = nullptr; // the index's list of windows whose starts hash alike
    Window* bucket_prev = nullptr;
    Window* abucket_next = nullptr; // the same by the address of the mapping
    Window* abucket_prev = nullptr;
};

class Core {
public:
    Core(ACE_MemoryMappedFile* self, const wcstring& path, std::uint32_t windowSize);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The core of a file object, and the record of a window, for the library's own code.
    static Core& of(ACE_MemoryMappedFile& f) noexcept { return *f.m_core; }
    static WindowRecord& record(const Window* w) noexcept { return *w->m_record; }

    // The window cache: the chain, its hint, its index and its idle order.
    struct WindowCache {
        // The window that served the last hit, kept only while it is provably the first window
        // in chain order for any request it holds: every window before it is mapped and none of
        // them overlaps its file range. Any change of a window's mapping clears it (to
        // g_no_hint). First, so that the hit reads it at the core's own address.
        Window* hint = &g_no_hint;
        // The ends of the idle order (see WindowRecord::idle_prev), read by every release.
        Window* idle_head = nullptr;
        Window* idle_tail = nullptr;
        // Releases that made a window idle, counted: each idle window carries the count at its
        // own release, so claiming an idle window touches nothing but the window.
        std::uint64_t releases = 0;
        Window* first = nullptr;
        // The chain's windows by position, the empty ones among them, and the mapped ones by
        // start: what lets a miss of the hint and a recycle find their window without walking
        // the chain. Its room grows before a window is added, so recording a change of mapping
        // never allocates.
        ChainIndex chain;
        int window_size = 0;
        int window_count = 1; // windows created; 1 from the start, for the empty first window
        int max_windows = 3;  // past this count idle windows are recycled; not a cap on the chain
        // Whether a request was served from a mapped window since the last miss. Without one,
        // the host reads sparsely (one touch per window, as random reads do): a window recycled
        // next is then mapped exactly, since widening it to whole folios only adds pages to
        // fault and tear down. A hit through the hint needs no mark: only a walk's hit after a
        // miss sets it.
        bool hit_since_miss = true;
        // The file range of the window the last miss mapped: a miss whose window starts in it
        // or where it ends continues a pass in order.
        std::int64_t last_miss_start = 0;
        std::int64_t last_miss_end = 0;
        // The host's, set by SetAccessPattern: the advice of the windows mapped from then on.
        ACE_MemoryMappedFile::AccessPattern pattern =
            ACE_MemoryMappedFile::AccessPattern::Automatic;
    };

    // What the object has done, for the statistics.
    struct Counters {
        std::int64_t maps = 0;
        std::int64_t recycles = 0;
        std::int64_t unmaps = 0;
        std::int64_t grown_bytes = 0;
        // The byte accounting counts requests, not bytes known mapped (a refused request and a
        // stale Free count too); the library never reads it, and the statistics report the
        // mapping object's own count instead.
        std::int64_t peak_bytes = 0;
        std::int64_t mapped_bytes = 0;
        std::int64_t closed_peak = 0; // the mapping object's peak, kept when Close lets go of it
    };

    // The file and what is known of it.
    struct OpenState {
        RegionMap* mem_map = nullptr;
        ZOQ_HANDLE handle = platform::kNoHandle;
        std::int64_t file_size = 0; // as last known; raised when a mapping lengthens the file
        std::int64_t data_size = 0; // declared by SetFileSize; Close cuts the file to it
        std::int64_t file_time = 0;
        int read_only = 0;
        bool closed = false; // set by Close; the library never reads it
        // Whether the host has declared a data size: the file is cut only to a size the host
        // asked for, never to the 0 it started with.
        bool size_declared = false;
        // Whether Open created the file: its directory entry is synced once, by the first Flush.
        bool created = false;
        bool locked = false;    // Open holds its shared lock
        bool size_kept = false; // Close kept the length: another opener held it, or a fork child
        bool cow = false;       // the file is copy-on-write: a full disk can fault a write
        // The process that opened the file: a forked child never cuts the file under its
        // parent, and never touches its parent's lock (it may hold one of its own).
        int opener_pid = 0;
        // The name Open created while `created`: the path, or the end of the dangling link it
        // was created through, whose directory is the one to sync.
        platform::Name created_name{};
    };

    WindowCache m_cache; // first: the hit path reads the hint at the core's address
    Counters m_counts;
    OpenState m_open;
    ACE_MemoryMappedFile* const m_self; // the exported object: its virtual Close, its identity
    const wcstring m_path;

    // Whether a file is open: the one test of the handle.
    bool FileOpen() const noexcept { return m_open.handle != platform::kNoHandle; }

    // The allocator interface's hit, inline in the exported calls: the hint, claimed.
    // Claim takes w for a request rel bytes into it; Release gives one of its requests back,
    // stamping the window with the next release number when that made it idle.
    static void* Claim(Window* w, std::int64_t rel) noexcept;
    void Release(Window* w) noexcept;

    // alloc and free when the hint does not hold the request: the checks, then the walk.
    __attribute__((noinline)) void* AllocMiss(std::int64_t size, std::int64_t offset, int flag);
    __attribute__((noinline)) void FreeMiss(void* ptr);
    bool IsValid(void* ptr, std::uint32_t len);
    // The walks from window `from`; WalkAlloc's request is checked already.
    void* WalkAlloc(Window* from, std::int64_t offset, std::int64_t size, int flag);
    void WalkFree(Window* from, void* ptr);
    bool WalkIsValid(Window* from, void* ptr, std::uint32_t len);
    void SetHint(Window* w) noexcept;

    // The miss policy: a request no mapped window holds. Refuses it, or maps it into `empty`
    // (a window of the chain without mapping), or else recycles an idle window or appends a
    // new one behind `tail`.
    void* ServeMiss(Window* empty, Window* tail, std::int64_t offset, std::int64_t size, int flag);
    // Tells the mapping object the advice for the window mapped next, by the access pattern;
    // `continues`: its request continues the window the last miss mapped.
    void AdviseNextWindow(bool continues);
    void SetAccessPattern(ACE_MemoryMappedFile::AccessPattern pattern);
    // Recycles idle window w for [start, start + length) by mapping over its old region in
    // place; null when that can't be tried (the caller then unmaps and maps).
    void* Replace(Window* w, std::int64_t start, std::int64_t length);
    // The idle record is the windows' idle flags and release numbers. OldestIdle leaves the
    // window marked idle until it is remapped or emptied, so a recycle that fails before either
    // leaves it the oldest idle window, with nothing to undo.
    Window* OldestIdle(); // null when no window is idle
    // Moves w, just released and idle, to the back of the idle order; drops it from there.
    void QueueIdle(Window* w) noexcept;
    void UnlinkIdle(Window* w) noexcept;
    // What the index says the walk from the first window would meet first: the first window in
    // chain order that is empty or holds the request, or the tail (not holding it, not empty)
    // when none is; *linear set when the index can't say faster than a walk.
    Window* FirstFor(std::int64_t offset, std::int64_t size, bool* linear) const noexcept;
    // The mapped window whose mapping holds ptr, by the index: null when none does, or when
    // the index can't say faster than a walk.
    Window* HolderOf(const void* ptr) const noexcept;
    // A window being deleted leaves the index and the idle order.
    void ForgetWindow(Window* w) noexcept;

    // The window records. Every change of a window's mapping goes through these two, which
    // keep the hint's promise by dropping it.
    void SetWindowRegion(Window* w, std::int64_t start, std::int64_t length, void* base) noexcept;
    void EmptyWindow(Window* w); // unmaps through Free; raises as Free does
    static void DestroyChain(Window* from);
    int IdleCount();

    // Mapping one region: with the request accounting, and the file's own access.
    void* Allocate(std::int64_t offset, std::int64_t size, bool readOnly);
    void* AllocateAndGrow(std::int64_t offset, std::int64_t size);
    std::uint32_t Free(void* ptr, std::int64_t size);
    void* CountAndMap(std::int64_t offset, std::int64_t size, bool readOnly);
    // null on failure, with its last error in *lastError
    void* MapRegion(std::int64_t offset, std::int64_t size, int* lastError);
    void CountReplacement(std::int64_t oldSize, std::int64_t length);
    void CountGrowth(std::int64_t end) noexcept;
    // Whether lengthening a file of `size` bytes to `end` would pass the process's limit.
    bool LengthensPastLimit(std::int64_t end, std::int64_t size);
    [[noreturn]] void FailMapping(std::int64_t offset, std::int64_t size, int lastError);

    // The life of the object.
    void Destroy() noexcept; // what the exported destructor does
    int Open(int mode);
    int Close(int abandon);
    int LoadFileInfo();
    int GetFileInfo(std::int64_t* size, std::int64_t* time);
    bool NarrowPath(platform::Name& out) const;
    void SetFileSize(std::int64_t size);
    void SetLCMWindowPageSize(std::int64_t pageSize, int windowLimit, int multiplier);
    int FileTruncate(ZOQ_HANDLE handle, std::int64_t size);
    int TruncateFile(std::int64_t size);
    std::int64_t ReadFileSize();
    int CloseMap();
    void CloseWindows();
    int ReleaseIdleWindows();
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t size);
    std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t size);
    int Flush(int async);
    int GetStatistics(ZOQ_Statistics* out);
    // Sets the length of the file behind handle (`now` its length, -1 when unknown). A cut of
    // this object's own file (ours) first lets go of the idle windows past it, refusing one in
    // use, and every cut happens only while no other opener holds the file.
    platform::Cut Resize(ZOQ_HANDLE handle, std::int64_t size, std::int64_t now, bool ours);
    void ReleaseWindowsPast(std::int64_t size);
    void ReleaseIdleWindowsPast(std::int64_t size); // unmaps the idle windows reaching past size
    void ReleaseAfterFailedClose() noexcept;
};

} // namespace zoq::file

#endif
