// The mapping object: one open data file and any number of regions of it mapped at once,
// written once for every system over the table of primitives (platform/os_calls.h), whose
// traits it decides by where the systems differ. ACE_Mem_Map opens and closes the file; regions
// are mapped and unmapped here so that several stay mapped together, each is mapped whole
// page-cache folios wide, and a writable region has real blocks under every byte before the
// host can touch it. region_map.cpp keeps the records and maps; plan.cpp plans a mapping and
// reserves its blocks, calling nothing back.
#ifndef ZOQMAP_REGION_MAP_H
#define ZOQMAP_REGION_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ace/Mem_Map.h>

#include "platform/os_calls.h"
#include "platform/platform.h"

namespace zoq {

// How a writable mapping that runs past the end of the file extends it.
enum class Growth {
    // A sparse extension: quick to make, but the first touch of a page raises SIGBUS when
    // the disk is full. Kept for measurements only; holes inside the file stay holes.
    Sparse,
    // Zeros written over the part of the new range that the mapping covers: the space is
    // reserved before the map succeeds, and the pages are already in the page cache.
    Reserve,
    // The system's allocation call over the same range.
    Fallocate,
    // A sparse extension, then the new pages populated for writing once mapped. Kept for
    // measurements only, as the sparse one.
    Populate,
};

// What a region may be used for; every region is shared with the file.
enum class Access { Read, ReadWrite };

// How the data file is opened (see platform/os_calls.h).
using platform::OpenHow;
// How a region's pages will be read (see platform/os_calls.h).
using platform::Advice;

using platform::Handle;

// A region [offset, offset + len) is handed out at the address of its first byte, but mapped
// from offset rounded down to kMapSpan to its end rounded up (a read-only one capped at the end
// of the file): the kernel then places the mapping aligned with the file and fills it by whole
// folios instead of 64 KiB pieces at the ragged edges. The padding is never handed out, and
// growth reserves only the region's own range. Unmapping a recorded address unmaps exactly the
// extent that was mapped for it.
class RegionMap final {
public:
    static constexpr std::int64_t kMapSpan = std::int64_t{2} << 20;

    explicit RegionMap(Growth growth);
    ~RegionMap();
    RegionMap(const RegionMap&) = delete;
    RegionMap& operator=(const RegionMap&) = delete;

    // Opens the named file without mapping anything; judge success by handle().
    int open(const char* name, OpenHow how);
    // The wide name the narrow names given to open stand for, kept by the caller for this
    // object's life. Where the system takes wide names (Windows) open gives it this one, which
    // reaches the file also where no narrow form does; elsewhere it changes nothing.
    void useName(const std::wstring& wide) { m_wide_name = &wide; }
    Handle handle() const { return m_file.handle(); }

    // Maps [offset, offset + len) of handle and makes it the current mapping; earlier regions
    // stay mapped; addr, when not null, is a hint for the region's first byte. fileSize is the
    // file's length as the caller knows it (-1: unknown); a range within it is mapped without
    // asking the system for the length. 0 on success; -1 with the last error set and the file's
    // length as before. Refused: len 0, an offset that is not a multiple of the view
    // granularity (the page; on Windows 64 KiB), and a read-only range that runs past the real
    // end of the file. A writable range gets real blocks first:
    // holes inside the file are allocated (never overwriting data), the part past the end is
    // reserved by the growth strategy; a full disk is Failure::DiskFull.
    int map(Handle handle, std::size_t len, Access access, void* addr, std::int64_t offset,
            std::int64_t fileSize = -1);

    // Recycles the region at oldAddr (an address this object handed out and has not unmapped)
    // for [offset, offset + len), with map()'s arguments and checks, and makes it the current
    // mapping. When the new extent has the old one's length, it is mapped over the old one in
    // place (one call, and the address range is never free in between); otherwise
    // the old region is unmapped, then the new one mapped. Returns the new region's address,
    // or null with the last error set: the old region is then gone all the same (what remains
    // of it unmapped; only an unmapping that itself fails leaves it recorded) and the file's
    // length is as before. oldAddr nullptr maps afresh; an address this object never handed
    // out is refused and nothing is unmapped.
    void* remap(void* oldAddr, Handle handle, std::size_t len, Access access, std::int64_t offset,
                std::int64_t fileSize = -1);

    // Unmaps the current mapping (whole as mapped; len < 0: its recorded length when it was
    // never recorded); afterwards there is none.
    int unmap(std::int64_t len);
    // Unmaps the region handed out at addr, whole as mapped, whatever len says. An address
    // this object never handed out is unmapped as (addr, len), len < 0 meaning the current
    // mapping's length, and refused when that range reaches into a reservation, whose range
    // must stay taken. A region whose unmapping fails stays recorded.
    int unmap(void* addr, std::int64_t len);

    // Takes the current mapping away as unmap(-1) does, but leaves its address range taken:
    // the whole extent is replaced, in one call, by an inaccessible anonymous
    // reservation (no memory, one kernel mapping entry) kept until releaseReservations or
    // close. A pointer into the old region then faults instead of reaching whatever the kernel
    // would map there next. When the reservation can't be made, the region is unmapped as by
    // unmap(-1). 0 when a region went (or there was none).
    int retireCurrent();
    // Unmaps the reservations; one whose unmapping fails stays, so its range is never reused.
    void releaseReservations();
    // Whether p lies in a reservation: the region that was there is gone already.
    bool reserved(const void* p) const;
    std::size_t reservations() const { return m_reserved.size(); }

    // Bytes of the live regions as handed out (their requested lengths, not the widened
    // extents), and the most there have been at once since this object was made.
    std::int64_t liveBytes() const { return static_cast<std::int64_t>(m_live_bytes); }
    std::int64_t peakBytes() const { return static_cast<std::int64_t>(m_peak_bytes); }

    // ACE_Mem_Map's own section handle, which it makes only when it maps (never here: each
    // view's section is closed as soon as the view holds it); closing it is then a no-op.
    int close_filemapping_handle() { return m_file.close_filemapping_handle(); }

    // Unmaps the current mapping and the reservations, and closes the file.
    int close();

    void* addr() const { return m_base; } // null when there is no current mapping
    std::size_t size() const { return m_length; }

    // The extent really mapped for the region handed out at addr: its first address and
    // length (either pointer may be null); false when addr is not a live region of this object.
    bool extent(const void* addr, void** base, std::size_t* length) const;

    // The next map or remap (and only that one) maps the region's own pages, not widened: for
    // a region likely touched once before it is recycled, where whole folios only cost.
    void mapExactNext() { m_exact_next = true; }
    // The next map or remap (and only that one) is for a random read: the system is told not
    // to read around the pages it faults in, which from a cold cache would bring in far more
    // of the file than the reads use. Where the system has no such advice, nothing is done.
    void adviseRandomNext() { m_advice_next = Advice::Random; }
    // The same with any advice: Sequential reads far ahead of the faults in order.
    void adviseNext(Advice advice) { m_advice_next = advice; }
    // Gives the region handed out at addr the advice, over its whole extent. Advice only: false
    // when addr is not a live region or the system refused; the region reads as before then.
    bool advise(const void* addr, Advice advice);

    // Reserves holes by probing for them and allocating only those, instead of one allocation
    // over the whole range. For measurements.
    void probeHoles(bool on) { m_probe_holes = on; }

    // Whether the caller holds its shared lock on the open file: a growth this object gives
    // back is a cut like any other, made only while no other opener holds the file.
    void holdsLock(bool held) { m_lock_held = held; }
    // Bytes by which the last successful map or remap lengthened the file (0: it didn't): what
    // this object grew, not what another writer had grown already.
    std::int64_t lastGrowth() const { return m_last_growth; }

private:
    // Enough for the window cache's usual budgets without growing on the map path.
    static constexpr std::size_t kInitialRegions = 8;

    struct Region {
        char* addr; // what the host was handed
        char* base; // where the mapping starts
        std::size_t length;
        std::size_t size; // what the host asked for
    };
    struct Span {
        char* base;
        std::size_t length;
    };
    struct Plan {
        std::int64_t start;  // file offset of the mapping's first byte
        std::size_t length;  // the mapping's length
        std::int64_t end;    // file offset just past the region's last byte
        std::int64_t oldEnd; // the file's length before growth; -1 when it didn't grow
    };

    // plan.cpp: what to map for a region and the blocks under it, reserved before the map.
    int prepare(Handle handle, std::size_t len, Access access, std::int64_t offset,
                std::int64_t fileSize, bool exact, Plan* plan);
    void undoGrowth(Handle handle, const Plan& plan);
    int extend(Handle handle, std::int64_t oldEnd, std::int64_t from, std::int64_t to);
    int fillHoles(Handle handle, std::int64_t from, std::int64_t to) const;
    // Whether [from, to) of the file may hold a hole; the last error is a full disk afterwards.
    static bool hasHole(Handle handle, std::int64_t from, std::int64_t to);
    // Whether [from, to) of the file has all its blocks, as the file system tells it now; false
    // where that can't be told. Asked before every writable map inside the file: another
    // program may cut or punch the file at any time, and no record kept here would see it.
    bool dense(Handle handle, std::int64_t from, std::int64_t to);
    // Gives back what a failed growth added, cutting the file to oldEnd by the rule of every
    // cut; the last error stays the failure's.
    void giveBack(Handle handle, std::int64_t oldEnd) const;

    // region_map.cpp: the records and the views.
    // Maps the planned extent (at: a hint, or the address to map over when fixed); null on
    // failure, with the growth undone.
    void* place(const Plan& plan, void* at, Access access, bool fixed, Handle handle,
                std::int64_t offset);
    bool roomForOneMore();
    Region* find(const void* addr);
    const Region* find(const void* addr) const;
    void forget(Region* r);
    // The table by address of the live regions (see m_slots): the slot holding addr, a region
    // entered or taken out by its place in m_regions. Room is made with the regions' own.
    std::size_t slotOf(const void* addr) const;
    void enter(std::size_t index);
    void leave(const void* addr);
    void buildSlots(std::vector<std::uint32_t>& slots, std::size_t capacity) const;
    // Records a new mapping at base (extent bytes, the region's first byte delta into it) and
    // makes the region current.
    void record(void* base, std::int64_t delta, std::size_t extent, std::size_t len);
    void becomeCurrent(char* addr, std::size_t len);
    void countLive(std::size_t gone, std::size_t added);
    bool touchesReservation(const void* p, std::size_t len) const;
    // An address this object never handed out: refused where it would take a reservation or
    // (where unmapping takes whole views) a live region away.
    int unmapUnrecorded(void* addr, std::size_t length);
    // Retires the recorded current region r into a reservation (the slot for it is there).
    int retire(Region* r);

    ACE_Mem_Map m_file;
    const std::wstring* m_wide_name = nullptr;
    Growth m_growth;
    void* m_base;
    std::size_t m_length;
    bool m_probe_holes;
    bool m_exact_next;
    Advice m_advice_next; // see adviseNext
    Advice m_advice;      // for the mapping being made now
    bool m_lock_held;
    // Whether the open file's file system says faithfully where its holes are, once asked.
    bool m_holes_asked;
    bool m_holes_told;
    std::int64_t m_last_growth;
    std::vector<Region> m_regions; // live regions, in no order
    // m_regions by address, open addressing: each entry 0 (free) or a region's place + 1; at
    // least twice as many entries as m_regions has room for, so entering one never allocates
    // and finding one looks at few entries however many regions there are.
    std::vector<std::uint32_t> m_slots;
    std::vector<Span> m_reserved; // ranges retireCurrent keeps taken
    std::size_t m_live_bytes;     // the sizes of m_regions, summed
    std::size_t m_peak_bytes;
};

} // namespace zoq

#endif
