// The platform on Windows: failures are the run-time's errno when it is set, else the system's
// last-error code; files are opened by the host's wide names; locks are byte-range
// locks on one byte past any data; durability is FlushViewOfFile and FlushFileBuffers.
#include "platform/platform.h"

#include "platform/win32/body.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace zoq::platform {

namespace {

using win32::failed;
using win32::widen_oem;

bool attributes(Handle h, DWORD* attrs) {
    FILE_BASIC_INFO info;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
    *attrs = info.FileAttributes;
    return true;
}

} // namespace

const int kInvalidArgument = ERROR_INVALID_PARAMETER;
const int kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
const int kDiskFull = ERROR_DISK_FULL;
const int kIoError = ERROR_IO_DEVICE;

int last_error() {
    // The system's code is read before errno: reaching errno (or a thread_local) must not be
    // what clears it. errno wins when it is set: a failed run-time call leaves it, and ACE and
    // this layer set it to the failure's code when one of their calls fails.
    const auto system = static_cast<int>(::GetLastError());
    const int run_time = errno;
    return run_time != 0 ? run_time : system;
}

void set_last_error(int code) {
    // As ACE does when one of its calls fails: errno and the system's code both hold the code,
    // so that an errno left by some earlier failure can't stand in for this one.
    errno = code;
    ::SetLastError(static_cast<DWORD>(code));
}

Failure failure_of(int code) {
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return Failure::DiskFull;
    // ACE's failed open leaves these two as errno values (ENOENT is ERROR_FILE_NOT_FOUND).
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Failure::NoSuchFile;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case EEXIST:
        return Failure::Exists;
    default:
        return Failure::Other;
    }
}

bool spell_unconvertible(const std::wstring&, Name&) {
    // The file is opened by the host's wide name: its narrow form is only the text of messages.
    return false;
}

bool widen_utf8(const char* utf8, std::wstring& wide) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), n) != n)
        return false;
    wide.resize(static_cast<std::size_t>(n) - 1); // the terminator
    return true;
}

bool reaches_the_file(const Name&, bool, const std::wstring&) {
    // The file is opened by the host's own wide name (ACE's names are wide), which reaches it
    // whatever the locale's and the OEM code page make of it; the narrow form is for messages.
    return true;
}

namespace {
bool names_something(const wchar_t* name) {
    return ::GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}
} // namespace

bool earlier_form_taken(const std::wstring& wide) {
    // Until the files were opened by their wide names, the system was given the locale's narrow
    // form read back through the OEM code page, and a name where the two differ was opened
    // (by the original) or refused (by this library) under that other form. Only a name that
    // converts whole has one; the run-time's errno is left as it was.
    const int saved = errno;
    const std::size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
    errno = saved;
    Name narrow;
    wchar_t back[kNameMax];
    if (n == static_cast<std::size_t>(-1) || n >= sizeof narrow ||
        std::wcstombs(narrow, wide.c_str(), sizeof narrow) != n || !widen_oem(narrow, back) ||
        wide == back)
        return false;
    const DWORD code = ::GetLastError();
    const bool taken = !names_something(wide.c_str()) && names_something(back);
    ::SetLastError(code);
    return taken;
}

bool stat_name(const char*, const std::wstring& wide, std::int64_t* size, std::int64_t* atime) {
    struct _stat64 st;
    if (::_wstat64(wide.c_str(), &st) != 0) return false;
    *size = st.st_size;
    *atime = st.st_atime;
    return true;
}

bool link_end(const char*, Name&) {
    // A create through a reparse point is the system's business; nothing is followed here.
    return false;
}

Creation creation_through(const char*, Name&) {
    // A create through a reparse point is the system's business: what is there is opened.
    return Creation::Opens;
}

namespace {

// Whether the name still leads to the open file: same volume, same file index.
bool leads_to(const wchar_t* wide, Handle h) {
    BY_HANDLE_FILE_INFORMATION opened;
    if (!::GetFileInformationByHandle(h, &opened)) return false;
    const HANDLE named = ::CreateFileW(
        wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION found;
    const bool same = ::GetFileInformationByHandle(named, &found) &&
                      found.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
                      found.nFileIndexHigh == opened.nFileIndexHigh &&
                      found.nFileIndexLow == opened.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

} // namespace

bool names_open_file(const char* path, Handle h) {
    wchar_t wide[kNameMax];
    return widen_oem(path, wide) && leads_to(wide, h);
}

void remove_created(const char*, Handle h) {
    // The file was opened by its wide name, which path (its narrow form) may not reach: the
    // name is the one the system gives the open file.
    wchar_t wide[kNameMax];
    const DWORD n = ::GetFinalPathNameByHandleW(h, wide, kNameMax, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= kNameMax || !leads_to(wide, h)) return;
    // The data file is open without FILE_SHARE_DELETE, so this succeeds only once no handle
    // of it is left open.
    ::DeleteFileW(wide);
}

int sync_parent_directory(const char*) {
    // A directory's entries are the file system's metadata, written by the system itself;
    // there is no handle of a directory to flush.
    return 0;
}

std::int64_t file_write_time(Handle h) {
    FILETIME written;
    SYSTEMTIME utc;
    if (!::GetFileTime(h, nullptr, nullptr, &written) || !::FileTimeToSystemTime(&written, &utc))
        return 0;
    // The UTC fields read back as local time, daylight saving left to the run-time.
    struct tm fields = {};
    fields.tm_year = utc.wYear - 1900;
    fields.tm_mon = utc.wMonth - 1;
    fields.tm_mday = utc.wDay;
    fields.tm_hour = utc.wHour;
    fields.tm_min = utc.wMinute;
    fields.tm_sec = utc.wSecond;
    fields.tm_isdst = -1;
    const __time64_t local = ::_mktime64(&fields);
    return local == -1 ? 0 : static_cast<std::int64_t>(local);
}

void make_owner_rw(Handle h) {
    // On Windows the owner's write permission is the read-only attribute's absence. A handle
    // opened for reading only can't change attributes, so a second one is opened on the same
    // file for that alone (attribute access does not collide with the share mode).
    FILE_BASIC_INFO info;
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
        return;
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Zero times mean "leave as they are".
    info.CreationTime.QuadPart = 0;
    info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = 0;
    info.ChangeTime.QuadPart = 0;
    const HANDLE writer = ::ReOpenFile(h, FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) return;
    ::SetFileInformationByHandle(writer, FileBasicInfo, &info, sizeof info);
    ::CloseHandle(writer);
}

bool is_mappable_file(Handle h) {
    // A disk file that is no directory: devices (NUL, CON, pipes) report another type.
    DWORD attrs = 0;
    return ::GetFileType(h) == FILE_TYPE_DISK && attributes(h, &attrs) &&
           (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_copy_on_write(Handle h) {
    // Writing over a sparse or compressed file's bytes may need new clusters, and so may any
    // write on ReFS, which can share clusters between files.
    DWORD attrs = 0;
    if (!attributes(h, &attrs)) return true;
    if ((attrs & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED)) != 0) return true;
    wchar_t fs[MAX_PATH + 1];
    if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs,
                                         MAX_PATH + 1))
        return true;
    return std::wcscmp(fs, L"ReFS") == 0;
}

void mark_no_copy_on_write(Handle) {
    // No file system of Windows takes such a mark on a file.
}

std::int64_t file_size_limit() {
    // Windows has no per-process limit on a file's length.
    return INT64_MAX;
}

bool same_file(Handle a, Handle b) {
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b, &ib))
        return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool own_open_after_fork(Handle) {
    // No fork, so no child that shares its parent's open.
    return false;
}

int at_fork(void (*)(), void (*)(), void (*)()) {
    // Windows has no fork: there is nothing to run the handlers around.
    return 0;
}

bool reports_holes(Handle) {
    // Not asked here: Wine reports no allocated ranges at all, and the record of dense ranges
    // is only a shortcut, so every writable map reserves as before.
    return false;
}

} // namespace zoq::platform
