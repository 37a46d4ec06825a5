// A file-backed allocator: pointers into one data file through a small, reference-counted
// cache of memory-mapped windows.
#ifndef ZOQMAP_ACE_MEMORYMAPPEDFILE_H
#define ZOQMAP_ACE_MEMORYMAPPEDFILE_H

#include <cstdint>
#include <string>

#include "ACE_Objects.h"
#include "zoqmap_export.h"

// File names cross the interface as wide strings.
using wcstring = std::wstring;

// The platform's file handle: the same type as ACE's ACE_HANDLE, named here so that a host
// needs no ACE header for it.
#if defined(_WIN32)
using ZOQ_HANDLE = void*;
#else
using ZOQ_HANDLE = int;
#endif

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

namespace zoq::file {
class Core;          // what a file object holds and does, private to the library
struct WindowRecord; // what it keeps of each window, private to the library
} // namespace zoq::file

// What a file object holds and has done, for hosts that tune the window size and limit.
struct ZOQ_Statistics {
    std::int32_t windows;        // windows in the chain, empty ones included
    std::int32_t windows_in_use; // windows serving at least one request
    std::int32_t windows_idle;   // mapped windows no request uses
    std::int32_t window_limit;   // the limit past which idle windows are recycled
    std::int64_t maps;           // regions mapped, by windows and by direct calls
    std::int64_t recycles;       // idle windows unmapped to serve another range
    // Regions unmapped: by recycles, releases of windows, Free and CloseMap; a Free of a
    // region CloseMap took away already unmaps and counts nothing.
    std::int64_t unmaps;
    // Bytes of the regions mapped now, each as long as it was handed out (a window's length, a
    // direct region's size; not the padding mapped around it). Never below 0, unchanged by a
    // refusal; 0 once Close has let go of the mapping object.
    std::int64_t mapped_bytes;
    // The most mapped_bytes has been at once since the object was made; Close keeps it.
    std::int64_t peak_bytes;
    // Bytes by which this object's mappings have lengthened the file (not what another writer
    // grew).
    std::int64_t grown_bytes;
    // The file's size as known: raised by growth, and the cut length once Close has cut it.
    std::int64_t file_size;
    std::int64_t data_size; // the data size declared with SetFileSize
    std::int32_t data_size_declared;
    std::int32_t open; // 1 while a file is open
    // 1 while the open file is held by this object's shared lock, which is what keeps another
    // object's Close from cutting it under this one; 0 when Open could not take it (another
    // program holds a conflicting lock; Open goes on without it) or no file is open. In a
    // forked child, 1 only where the child got an open and a lock of its own at the fork; 0
    // where it shares its parent's, which the parent's Close may cut.
    std::int32_t locked;
    // 1 once Close kept the file's length instead of applying the declared data size, because
    // another opener held the file or the Close ran in a forked child; Close still returns 0.
    std::int32_t size_kept;
    // 1 when the file lives on a copy-on-write file system and is not marked no-copy-on-write:
    // there a write through a window needs new space, and a full disk can end the host with
    // SIGBUS instead of error 8.
    std::int32_t copy_on_write;
    std::int32_t reserved; // 0; room for a flag without moving the fields after it
};

class ZOQ_EXPORT ACE_MemoryMappedFile : public ZOQ_Malloc_Null {
public:
    // One mapped region of the data file and the number of requests it serves: a record the
    // file object keeps. The windows form a chain in order of creation; each owns its successor.
    // The operations below are for hosts that call them on a window; each goes to its owner.
    class ZOQ_EXPORT MemoryWindow {
    public:
        MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size);
        ~MemoryWindow();
        MemoryWindow(const MemoryWindow&) = delete;
        MemoryWindow& operator=(const MemoryWindow&) = delete;

        void unqueue();      // no longer idle, if it was (m_queued cleared)
        void reset();        // unmaps (through the owner's Free) and empties the window
        void destroyChain(); // destroys this window and all behind it, tail first
        // The walks of the chain from this window, as the file object's own.
        void* alloc(std::int64_t offset, std::int64_t size, int flag);
        void free(void* ptr);
        bool isValid(void* ptr, std::uint32_t len);

        std::int64_t m_offset;
        std::int64_t m_size;
        MemoryWindow* m_next;
        ACE_MemoryMappedFile* m_owner;
        void* m_base;
        int m_queued; // 1 while idle: mapped, used by no request
        int m_refs;
        int m_index; // the owner's window count when the window was made: its number in the chain

    private:
        friend class zoq::file::Core;
        zoq::file::WindowRecord* m_record; // the file object's own record of the window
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
    int FileTruncate(ZOQ_HANDLE handle, std::int64_t size);
    int CloseMap();
    void CloseWindows();

    // Maps [offset, offset + size) directly; the window cache goes through these too.
    void* Allocate(std::int64_t offset, std::int64_t size, bool readOnly);
    void* AllocateAndGrow(std::int64_t offset, std::int64_t size);
    // Unmaps the region at ptr; size -1 means the length the mapping object recorded last.
    std::uint32_t Free(void* ptr, std::int64_t size);

    // Copies without mapping or recycling anything, so the window cache stays as the host left
    // it; always through the file (never from or into a window, which another program's cut
    // could turn into SIGBUS), coherent with the windows, which share the file's page cache.
    // ReadAt copies [offset, offset + size) into buffer; it returns the bytes copied, fewer
    // than size only where the file ends first (0 at or past the end). WriteAt copies size
    // bytes from buffer into the file at offset and returns size; past the end it lengthens
    // the file as a write does. A write whose range reaches past the process's file-size limit
    // is refused, wherever it lies, with nothing written; a gap it leaves below offset stays a
    // hole that any window over it reserves first. Failures raise; the object stays open.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t size);
    std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t size);

    // Writes back what was written through the windows, then the file's data (and, once, the
    // directory entry of a file that Open created), so that it survives a machine crash.
    // Non-zero `async` only starts the write-back and waits for nothing. Returns 0; 0 at once
    // when no file is open.
    int Flush(int async);
    // Fills *out; returns 1 while a file is open, else 0.
    int GetStatistics(ZOQ_Statistics* out);

    // The file's length for a host that shares the file with other writers, and for one that
    // truncates it itself.
    //
    // TruncateFile sets the length of the object's own file through the object's own
    // descriptor, as FileTruncate does through a handle of that file: a shortening lets go of
    // the idle windows past the new end first (refused while one in use lies past it), is made
    // only while no other opener holds the file, and moves the known size. Returns 0, or -1
    // when the system refused the change. Raises when no file is open or the object is
    // read-only. The descriptor itself stays the object's: a host that closed it would drop the
    // object's lock and, by the POSIX rule, its own record locks on the file.
    int TruncateFile(std::int64_t size);
    // Reads the file's length from the system, returns it and makes it the known size (which
    // otherwise moves only by this object's own growth, writes and cuts). When another program
    // grew the file, windows past the old end are mapped without growing it; when another
    // program cut it, the idle windows reaching past the new end are let go, so no request is
    // served from past it (a window in use stays mapped: the host's pointers into it are its
    // own). Raises when no file is open or the length can't be read.
    std::int64_t ReadFileSize();
    // Unmaps every idle window (mapped, used by no request) and leaves the object open and
    // usable: the next request that needs one maps it again. Windows in use stay. Returns the
    // number of windows unmapped; 0 with no file open. Raises as Free does when an unmapping
    // fails.
    int ReleaseIdleWindows();

    // How the host will read the file through the windows, for the advice each window gets
    // from the system when it is mapped (on Linux; on Windows the setting is kept and reported,
    // and a view gets no advice). Automatic, the default: a read-only window whose request
    // doesn't continue the window the last miss mapped is for a random read (no read-around of
    // its faults), any other gets none. Normal: no advice for any window. Sequential: every
    // window reads far ahead of its faults. Random: no window reads around its faults, on a
    // writable file too. It may be set before Open and holds for the object's life; a change
    // also advises the windows mapped already (Automatic leaves them as they are). Any other
    // value is refused and nothing changes.
    enum class AccessPattern : std::int32_t {
        Automatic = 0,
        Normal = 1,
        Sequential = 2,
        Random = 3
    };
    void SetAccessPattern(AccessPattern pattern);
    AccessPattern GetAccessPattern();

private:
    friend class zoq::file::Core;
    zoq::file::Core* m_core; // everything else the object holds, made with it, never null
};

#endif
