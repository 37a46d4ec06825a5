// What the library asks of the operating system, in the library's own terms: the platform's
// handle, sizes and times as 64-bit numbers, locks, durability, names, and the kinds of failure
// the library tells apart. Each operating system has one body beside this header (linux/,
// win32/), the parts every system shares are written once here (names.cpp, locks.cpp, copy.cpp
// over the table of primitives in os_calls.h); nothing above it names a system call, an error
// code or a system structure.
#ifndef ZOQMAP_PLATFORM_PLATFORM_H
#define ZOQMAP_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/config-lite.h>

namespace zoq::platform {

// The platform's handle of an open file, as ACE names it.
using Handle = ACE_HANDLE;
inline const Handle kNoHandle = ACE_INVALID_HANDLE;

// ---- Failures

// The code of the last failed call, as the system reports it (what the error record keeps
// beside its number), and putting one back after a clean-up step that changed it.
int last_error();
void set_last_error(int code);

// The failures the library reacts to; everything else is Other.
enum class Failure {
    Other,
    DiskFull,   // no space left for the data
    NoSuchFile, // the name names nothing
    Exists,     // an exclusive create found the name taken
};
Failure failure_of(int code);
// The code of a call refused for its arguments, for refusals the library makes in the system's
// place.
extern const int kInvalidArgument;
// The code of a call that found no memory, for the library's own allocations on its way.
extern const int kOutOfMemory;
// The code of a full disk, for a write that makes no progress.
extern const int kDiskFull;
// The code of a failed call that left none of its own.
extern const int kIoError;

// ---- Names

// Narrow bound for file names, terminator included.
inline constexpr std::size_t kNameMax = 260;
using Name = char[kNameMax];

// The wide name's narrow form, converted by the run-time in the current locale: the text every
// message names the file by, and, where the system's calls take narrow names, the name they are
// given. True when the system can be given a name that reaches the file the wide name names
// (the platform says which, see reaches_the_file). False for an embedded null, for a narrow form
// that doesn't fit with its terminator, and where the system takes the narrow form, for a name
// that doesn't convert. buf always holds a terminated text: as much as fits, with '?' for a
// character the locale can't hold.
bool narrow(const std::wstring& wide, Name& buf);
// The platform's part of narrow: whether the system's file calls reach the file the wide name
// names, given the narrow form (converted: every character converted) or, where the system
// takes wide names (Windows, where the mapping object opens by the name it was given with
// RegionMap::useName), the wide name itself.
bool reaches_the_file(const Name& narrow, bool converted, const std::wstring& wide);
// Where the system takes wide names: whether the wide name names nothing while the form the
// system was given for it before (the narrow form read back through the OEM code page, where
// the two differ) names a file, one an earlier build may have made. Open refuses that name
// instead of creating a new empty file beside the old one. False everywhere else.
bool earlier_form_taken(const std::wstring& wide);
// The narrow form of a name the locale can't convert, where the platform has one that can
// reach no file but the one meant. False where it has none.
bool spell_unconvertible(const std::wstring& wide, Name& buf);

#if defined(_WIN32)
// A UTF-8 name in the wide form the system's wide calls take; false when it is not UTF-8.
bool widen_utf8(const char* utf8, std::wstring& wide);
#endif

// Size and last-access time by name (the narrow form, or the wide name where the system takes
// that); false when the file can't be examined.
bool stat_name(const char* narrow, const std::wstring& wide, std::int64_t* size,
               std::int64_t* atime);

// Where the chain of symbolic links that starts at path ends: the name a create through path
// creates. False when path is no link, when the chain can't be read to its end, or when a name
// does not fit (and on a platform without such links).
bool link_end(const char* path, Name& end);

// What an open(O_CREAT) of a name that is taken would do, as far as it can be told before it:
// open what is there (Opens: a file, a link to one, or a name gone by now), create the end of
// a chain of links that names nothing (ThroughLink, end set to it), or nobody can tell (Unknown:
// a link whose end can't be worked out, and following it finds nothing). Only for knowing the
// directory a new file is in; the open itself decides, under the system's rules.
enum class Creation { Opens, ThroughLink, Unknown };
Creation creation_through(const char* path, Name& end);

// Whether the name at path (its last link not followed) is the file open as h.
bool names_open_file(const char* path, Handle h);

// Removes the name at path if it is still the file open as h (not a link to it, not a file put
// there since), checked and removed in the one directory that holds it; for a file just
// created exclusively and then refused, never any other. Result ignored by design.
void remove_created(const char* path, Handle h);

// Makes the directory entry of a file created at path durable; 0 or a failure code.
int sync_parent_directory(const char* path);

// ---- The open file

// Size by handle, split as high and low 32 bits. Failure: low 0xFFFFFFFF and *error non-zero;
// on success *error is 0, so a size whose low part is 0xFFFFFFFF is still a size.
std::uint32_t file_size(Handle h, std::uint32_t* high, int* error);

// The size by handle; false (with the last error set) when it can't be read.
bool current_size(Handle h, std::int64_t* size);

// Sets the file's length; 0, or -1 with the last error set.
int set_size(Handle h, std::int64_t length);

// Copies between the file and memory without a mapping, through the page cache that mappings
// of the file share. read_at reads up to n bytes at offset, fewer only where the file ends
// first; the bytes read, or -1 with the last error set. write_at writes all n bytes at offset,
// lengthening the file where they run past its end; 0, or -1 with the last error set (a write
// that makes no progress is Failure::DiskFull), *written holding the bytes written before it.
std::int64_t read_at(Handle h, void* buffer, std::int64_t n, std::int64_t offset);
int write_at(Handle h, const void* buffer, std::int64_t n, std::int64_t offset,
             std::int64_t* written);

// The last-write time as UTC calendar fields read back as local time (daylight saving left to
// the run-time); 0 when the time can't be read or converted.
std::int64_t file_write_time(Handle h);

// Gives the owner read and write access, keeping every other permission. Result ignored by
// design.
void make_owner_rw(Handle h);

// A regular file on a file system that stores data, which is all the library maps and cuts.
bool is_mappable_file(Handle h);

// Whether writing over the file's bytes needs new space, so that a full disk can fault a write
// through a mapping. A file that can't be examined counts as one.
bool is_copy_on_write(Handle h);
// Marks a new, empty file to be written in place where the file system has such a mark;
// elsewhere, or when refused, nothing changes.
void mark_no_copy_on_write(Handle h);

// Whether the file system says faithfully where the file's holes are (a hole may be reported
// where there are blocks, never blocks where there is a hole). False where it answers for every
// file as if it had none, and when that can't be told.
bool reports_holes(Handle h);

// The largest length the process may give a file; the largest offset when there is no limit.
std::int64_t file_size_limit();

// ---- Locks: advisory whole-file locks of the open file, never waiting

enum class Lock {
    Held,  // granted
    Busy,  // another open of the file holds a conflicting lock
    Failed // the lock could not be asked for (no locks on this file system, say)
};
Lock lock_shared(Handle h);
Lock lock_exclusive(Handle h);
// Takes the shared lock, retrying briefly while someone shortens the file; gives up (and the
// file stays unlocked) rather than wait without bound.
Lock lock_shared_briefly(Handle h);
void unlock(Handle h);
// For a cut through a handle whose file the caller holds no lock on: a lock that every open of
// the file holding the library's lock stands in the way of, the one behind h included, and
// that stands in the way of nothing else (no lock a host takes on data); release_cut_lock lets
// go of it alone.
Lock lock_for_cut(Handle h);
void release_cut_lock(Handle h);

// Whether two handles are opens of the same file; false when either can't be examined.
bool same_file(Handle a, Handle b);

// The one rule for shortening a file: only while no other open of it may have pages past the
// new end mapped, which the library's locks tell. Kept: another open holds the file, nothing
// changed. Failed: the length could not be set (the last error says why).
enum class Cut { Done, Kept, Failed };
// `own` is the caller's open of the file: its lock, made exclusive for the cut, proves that no
// other open holds one, and is then put back as it was (shared when ownHeld, else none); the
// length is set through `cut`, an open of the same file (own itself, or one with write access
// where own has none). Where the file system keeps no locks, the file is cut as it always was.
Cut cut_alone(Handle own, bool ownHeld, Handle cut, std::int64_t length);
// Through a handle of a file the caller holds no lock on (lock_for_cut).
Cut cut_unheld(Handle h, std::int64_t length);

// ---- Durability

// Writes back the pages of a mapped range: waits for them, or (async) only starts it. 0, or -1
// with the last error set.
int flush_view(void* addr, std::size_t length, bool async);
// Whether flush_file, waiting, also writes back every page written through the file's mapped
// ranges, so that a synchronous flush needs no flush_view of each.
bool file_sync_writes_back_views() noexcept;
// Writes back the file's data: waits for it, or (async) only starts it where the system can. 0,
// or -1 with the last error set.
int flush_file(Handle h, bool async);

// ---- The process

// The calling process: a forked child starts with its parent's open files and locks.
int process_id();

// In a forked child, before it does anything else: gives h an open of the same file of the
// child's own under the same number, holding the shared lock, so that the parent's lock and
// the child's are two and neither one's Close can cut the file under the other. Only calls
// that are safe in a child forked from a threaded process. False, with h still sharing the
// parent's open and lock, where it can't (no /proc, no descriptor left, the file's permissions
// no longer allow the open, the lock refused), and on a platform without fork.
bool own_open_after_fork(Handle h);

// Runs the handlers around a fork of this process (prepare in the forking thread, then parent
// or child afterwards); 0, or -1 where they can't be registered.
int at_fork(void (*prepare)(), void (*parent)(), void (*child)());

} // namespace zoq::platform

#endif
