// The mapping object: one open data file and any number of regions of it mapped at once.
// ACE_Mem_Map opens and closes the file; regions are mapped and unmapped here so that
// several stay mapped together, the last one is recorded, and growth reserves real blocks.
#ifndef ZOQMAP_REGION_MAP_H
#define ZOQMAP_REGION_MAP_H

#include <sys/types.h>

#include <cstddef>

#include <ace/Mem_Map.h>

// How a writable mapping that runs past the end of the file extends it.
enum ACE_Mem_Map_Flag {
    // A sparse extension: quick to make, but the first touch of a page raises SIGBUS when
    // the disk is full. Kept for measurements only.
    ACE_MEM_MAP_SPARSE = 0,
    // Zeros written over the part of the new range that the mapping covers: the space is
    // reserved before the map succeeds, and the pages are already in the page cache.
    ACE_MEM_MAP_RESERVE = 1,
    // posix_fallocate over the same range.
    ACE_MEM_MAP_FALLOCATE = 2,
    // A sparse extension, then the new pages populated for writing once mapped.
    ACE_MEM_MAP_POPULATE = 3,
};

namespace zoq {

class RegionMap final {
public:
    explicit RegionMap(ACE_Mem_Map_Flag flag);
    ~RegionMap();
    RegionMap(const RegionMap&) = delete;
    RegionMap& operator=(const RegionMap&) = delete;

    // Opens the named file without mapping anything; judge success by handle().
    int open(const char* name, int flags, mode_t perms);
    ACE_HANDLE handle() const { return m_file.handle(); }

    // Maps [offset, offset + len) of handle and makes it the current mapping; earlier regions
    // stay mapped. 0 on success; -1 with errno set, the file's length as before.
    int map(ACE_HANDLE handle, std::size_t len, int prot, int share, void* addr, off_t offset);

    // Unmaps the current mapping (len < 0: its recorded length); afterwards there is none.
    int unmap(ssize_t len);
    // Unmaps a region mapped earlier (len < 0: the recorded length of the current mapping).
    int unmap(void* addr, ssize_t len);

    // There is no separate file-mapping handle on this platform.
    int close_filemapping_handle() { return m_file.close_filemapping_handle(); }

    // Unmaps the current mapping and closes the file.
    int close();

    void* addr() const { return m_base; } // MAP_FAILED when there is no current mapping
    std::size_t size() const { return m_length; }

private:
    int extend(ACE_HANDLE handle, off_t oldEnd, off_t from, off_t to);

    ACE_Mem_Map m_file;
    ACE_Mem_Map_Flag m_flag;
    void* m_base;
    std::size_t m_length;
};

} // namespace zoq

#endif
