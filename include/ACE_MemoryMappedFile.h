// A file-backed allocator: pointers into one data file through a small, reference-counted
// cache of memory-mapped windows.
#ifndef ZOQMAP_ACE_MEMORYMAPPEDFILE_H
#define ZOQMAP_ACE_MEMORYMAPPEDFILE_H

#include <cstdint>
#include <string>

#include <ace/config-lite.h>

#include "ACE_Objects.h"
#include "zoqmap_export.h"

// File names cross the interface as wide strings.
using wcstring = std::wstring;

// Every window starts at a file offset that is a multiple of this (seven units of 64 KiB).
inline constexpr std::int64_t WINDOW_ALIGN = 0x70000;

// The allocator interface the host programs against.
class ZOQ_EXPORT ZOQ_Malloc_Null {
public:
    virtual ~ZOQ_Malloc_Null();
    virtual void* alloc(std::int64_t size, std::int64_t offset, int flag) = 0;
    virtual void free(void* ptr) = 0;
    virtual std::int64_t getSize() = 0;
};

namespace zoq {
class RegionMap; // the mapping object, private to the library
}
struct ZoqTestAccess; // white-box access for the library's own tests

class ZOQ_EXPORT ACE_MemoryMappedFile : public ZOQ_Malloc_Null {
public:
    // One mapped region of the data file and the number of requests it serves. The windows
    // form a chain in order of creation; each owns its successor.
    class ZOQ_EXPORT MemoryWindow {
    public:
        MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size);
        ~MemoryWindow();
        MemoryWindow(const MemoryWindow&) = delete;
        MemoryWindow& operator=(const MemoryWindow&) = delete;

        void unqueue() { // leaves the owner's idle queue, if queued
            if (m_queued != 0) leaveIdleQueue();
        }
        void reset();        // unmaps (through the owner's Free) and empties the window
        void destroyChain(); // destroys this window and all behind it, tail first
        void* alloc(std::int64_t offset, std::int64_t size, int flag);
        void free(void* ptr);
        bool isValid(void* ptr, std::uint32_t len);

        std::int64_t m_offset;
        std::int64_t m_size;
        MemoryWindow* m_next;
        ACE_MemoryMappedFile* m_owner;
        void* m_base;
        int m_queued;
        int m_refs;
        int m_index;

    private:
        void leaveIdleQueue();
        // Called on the tail when no window holds the request: recycles or creates one.
        void* growChain(std::int64_t offset, std::int64_t size);
        // Maps the request into this empty window and claims it.
        void* map(std::int64_t offset, std::int64_t size, int flag);
        void claim() {
            unqueue();
            ++m_refs;
        }
    };

    ACE_MemoryMappedFile(const wcstring& path, std::uint32_t windowSize);
    ~ACE_MemoryMappedFile() override;
    ACE_MemoryMappedFile(const ACE_MemoryMappedFile&) = delete;
    ACE_MemoryMappedFile& operator=(const ACE_MemoryMappedFile&) = delete;

    // The allocator interface: a pointer to file offset `offset`, valid for `size` bytes
    // while its window stays mapped; free releases it; getSize is the declared data size.
    void* alloc(std::int64_t size, std::int64_t offset, int flag) override;
    void free(void* ptr) override;
    std::int64_t getSize() override;
    virtual bool isValid(void* ptr, std::uint32_t len);
    // Releases the windows, cuts the file to the declared data size and closes it.
    // Non-zero `abandon` lets go of the mapping object without closing its descriptor.
    virtual int Close(int abandon);

    // mode 0: read only (must exist); mode with bit 2 or 8: read-write, created if missing.
    int Open(std::uint32_t unused, int mode);
    int GetFileInfo(std::int64_t* size, std::int64_t* time);
    wcstring GetFileName();
    void SetFileSize(std::int64_t size); // -1: keep the size as known, release the windows
    void SetLCMWindowPageSize(std::int64_t pageSize, int windowLimit, int multiplier);
    int GetWindowSize();
    int MaxWindows();
    int IsReadOnly();
    int FileTruncate(ACE_HANDLE handle, std::int64_t size);
    int CloseMap();
    void CloseWindows();

    // Maps [offset, offset + size) directly; the window cache goes through these too.
    void* Allocate(std::int64_t offset, std::int64_t size, bool readOnly);
    void* AllocateAndGrow(std::int64_t offset, std::int64_t size);
    // Unmaps the region at ptr; size -1 means the length the mapping object recorded last.
    std::uint32_t Free(void* ptr, std::int64_t size);

private:
    friend struct ZoqTestAccess;

    int LoadFileInfo();
    // Refuses a request for which no usable window can be mapped.
    void CheckMappable(std::int64_t offset, std::int64_t size, int flag);
    [[noreturn]] void FailMapping(std::int64_t offset, std::int64_t size, int lastError);
    void CloseAfterFailedMapping();
    void CloseFile(int abandon, bool truncate);
    void ReleaseAfterFailedClose() noexcept;

    std::int64_t m_file_size;
    std::int64_t m_data_size;
    std::int64_t m_peak_bytes;
    std::int64_t m_mapped_bytes;
    ACE_ZOQ_Queue m_idle_windows;
    std::int64_t m_file_time;
    zoq::RegionMap* m_mem_map;
    wcstring m_path;
    MemoryWindow* m_first_window;
    ACE_HANDLE m_handle;
    int m_window_size;
    int m_window_count;
    int m_max_windows;
    int m_read_only;
    bool m_closed;
    // Whether the host has declared a data size: a failed mapping only cuts the file to a
    // size the host asked for, never to the 0 it started with.
    bool m_size_declared;
};

#endif
