// The zoqmap VFS: see zoqmap_vfs.h. Each main database file is opened twice, by the unix VFS
// (for its locks, which stay SQLite's own) and by a file object of the library (for the
// bytes). The library's own lock lies past any data, so SQLite's locks never meet it.
//
// With PRAGMA mmap_size, the pages SQLite fetches are pointers into the object's windows, and
// the pages it reads (in a write transaction, where it fetches none) are copied from them, as
// the unix VFS copies from its own mapping; by default the window limit lets the windows hold
// all of the mapped range (see VfsSettings). Writes stay WriteAt, so the windows never hold a
// write; xSync is Flush(0), which on Linux syncs the file's data alone.
//
// Limits: one connection per database file per process. Closing the file object closes its
// descriptor, and by the POSIX rule that drops every POSIX lock the process holds on the file,
// another connection's too. A shrink (VACUUM, auto-vacuum) is refused while another process has
// the file open through this VFS: the library never cuts a file a peer may have mapped.
#include "zoqmap_vfs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "ACE_MemoryMappedFile.h"

namespace zoqmap_example {

namespace {

struct Vfs {
    sqlite3_vfs base;
    sqlite3_vfs* unix;
    VfsSettings settings;
    std::string name;
};

// A file of this VFS: the library's object for a main database (null for every other file),
// and the unix VFS's file right behind it.
struct File {
    sqlite3_file base;
    ACE_MemoryMappedFile* object;
    const VfsSettings* settings;
    // The object's geometry, as the VFS set it: kept here, as every fetch and copy reads it.
    std::int64_t windowSize;
    std::int64_t windowBytes; // the window limit × the window size
    bool writable;
    sqlite3_int64 mmapLimit; // bytes SQLite may fetch as pointers; 0: none
    int fetched;             // pointers handed out and not yet given back
    std::int64_t fetches;    // pointers handed out
    std::int64_t copies;     // reads served from a window
    std::int64_t reads;      // reads through the file
    bool synced;             // the unix file has synced once (its directory, when it made it)
    sqlite3_file* unix() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The library's error number of the raise being handled; the record is cleared by the read.
int library_error() {
    std::string fileLine;
    std::string funcLine;
    return ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
}

// SQLite hands names over as UTF-8; the library takes wide names. Decoded here, not through
// the locale, which a library must leave alone: on Linux the library spells a name its locale
// can't convert as UTF-8 again, so under the C locale the bytes reach the file unchanged.
bool wide_of_utf8(const char* s, std::wstring& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        std::uint32_t c = *p++;
        int more = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            more = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            more = 2;
        } else if (c >= 0xC2 && c < 0xE0) {
            c &= 0x1F;
            more = 1;
        } else if (c >= 0x80) {
            return false;
        }
        for (; more > 0; --more) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(static_cast<wchar_t>(c));
    }
    return true;
}

File* file_of(sqlite3_file* f) {
    return reinterpret_cast<File*>(f);
}

// A pointer to [offset, offset + amount) in one of the object's windows (given back with
// free), or null where SQLite is to read the bytes instead: past the mmap_size limit, past the
// end of the file, or where the window would reach past the end of a writable file and
// lengthen it (see docs/cpp-api.md, the API in brief). The window starts at the offset rounded down
// to WINDOW_ALIGN and is the shortest multiple of the window size that reaches a byte past the
// range. For a read (`copy`), also null unless the window limit lets windows hold all of the
// file that SQLite maps: below that, a copy would recycle a window that a fetched page may
// want next, where the kernel's read costs less.
void* mapped(File* file, sqlite3_int64 offset, int amount, bool copy) {
    const std::int64_t end = offset + amount;
    if (end > file->mmapLimit) return nullptr;
    ACE_MemoryMappedFile& object = *file->object;
    std::int64_t known = 0;
    object.GetFileInfo(&known, nullptr);
    if (end > known) return nullptr;
    if (copy && file->windowBytes < std::min<std::int64_t>(known, file->mmapLimit)) return nullptr;
    // A window reaches less than a window's size past the range: the window is worked out only
    // near the end of the file.
    const std::int64_t ws = file->windowSize;
    if (file->writable && end + ws > known) {
        const std::int64_t start = offset - offset % WINDOW_ALIGN;
        const std::int64_t length = ws * ((offset - start + amount + ws) / ws);
        if (start + length > known) return nullptr;
    }
    try {
        return object.alloc(amount, offset, 0);
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return nullptr;
    }
}

int x_close(sqlite3_file* f) {
    File* file = file_of(f);
    int rc = SQLITE_OK;
    if (file->object != nullptr) {
        try {
            file->object->Close(0);
        } catch (const ZOQ_ErrorHandler&) {
            library_error();
            rc = SQLITE_IOERR_CLOSE;
        }
        delete file->object;
        file->object = nullptr;
    }
    const int closed = file->unix()->pMethods->xClose(file->unix());
    return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    File* file = file_of(f);
    // With memory-mapped pages on, a page SQLite reads (in a write transaction, where it
    // fetches none) is copied from the window that would serve its fetch, as the unix VFS
    // copies from its mapping: a read the kernel needn't be asked for. Only where a fetch
    // would be served, so the copy risks no more than the pointer SQLite takes already.
    ++file->reads;
    if (void* page = mapped(file, offset, amount, true)) {
        std::memcpy(buf, page, static_cast<std::size_t>(amount));
        ++file->copies;
        try {
            file->object->free(page);
        } catch (const ZOQ_ErrorHandler&) {
            library_error();
            return SQLITE_IOERR_READ;
        }
        return SQLITE_OK;
    }
    try {
        const std::int64_t got = file->object->ReadAt(offset, buf, amount);
        if (got == amount) return SQLITE_OK;
        // SQLite asks for the unread rest as zeros.
        std::memset(static_cast<char*>(buf) + got, 0, static_cast<std::size_t>(amount - got));
        return SQLITE_IOERR_SHORT_READ;
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return SQLITE_IOERR_READ;
    }
}

int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    File* file = file_of(f);
    try {
        file->object->WriteAt(offset, buf, amount);
        return SQLITE_OK;
    } catch (const ZOQ_ErrorHandler&) {
        return library_error() == 8 ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    }
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* file = file_of(f);
    try {
        return file->object->TruncateFile(size) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return SQLITE_IOERR_TRUNCATE;
    }
}

int x_sync(sqlite3_file* f, int flags) {
    File* file = file_of(f);
    try {
        file->object->Flush(0);
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return SQLITE_IOERR_FSYNC;
    }
    // The unix file has nothing to write back; its first sync still syncs the directory of a
    // file it created, which it does once.
    if (file->synced) return SQLITE_OK;
    file->synced = true;
    return file->unix()->pMethods->xSync(file->unix(), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    File* file = file_of(f);
    try {
        // The real size: another process may have grown the file since this one looked.
        *size = file->object->ReadFileSize();
        return SQLITE_OK;
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return SQLITE_IOERR_FSTAT;
    }
}

// The window limit of VfsSettings::windowLimit 0: windows enough for the mmap_size range.
void set_window_limit(File* file) {
    const VfsSettings& s = *file->settings;
    ACE_MemoryMappedFile& object = *file->object;
    const std::int64_t ws = object.GetWindowSize();
    const std::int64_t most = 1 << 16; // 28 GiB of the smallest windows
    const std::int64_t windows =
        ws > 0 ? std::min<std::int64_t>(most, file->mmapLimit / ws + 2) : 3;
    object.SetLCMWindowPageSize(s.pageSize, static_cast<int>(std::max<std::int64_t>(3, windows)),
                                s.multiplier);
    file->windowBytes = object.MaxWindows() * ws;
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    File* file = file_of(f);
    if (file->object != nullptr && op == SQLITE_FCNTL_MMAP_SIZE) {
        // The pages SQLite may fetch are the library's windows; the unix file maps nothing.
        auto* limit = static_cast<sqlite3_int64*>(arg);
        if (*limit >= 0) {
            file->mmapLimit = *limit;
            if (file->settings->windowLimit <= 0) set_window_limit(file);
        }
        *limit = file->mmapLimit;
        return SQLITE_OK;
    }
    if (file->object != nullptr && op == kFileControlCounts) {
        ZOQ_Statistics st{};
        file->object->GetStatistics(&st);
        *static_cast<VfsCounts*>(arg) = VfsCounts{st.windows,    st.window_limit, st.recycles,
                                                  file->fetches, file->copies,    file->reads};
        return SQLITE_OK;
    }
    return file->unix()->pMethods->xFileControl(file->unix(), op, arg);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    File* file = file_of(f);
    *out = mapped(file, offset, amount, false);
    if (*out != nullptr) {
        ++file->fetched;
        ++file->fetches;
    }
    return SQLITE_OK;
}

int x_unfetch(sqlite3_file* f, sqlite3_int64, void* page) {
    File* file = file_of(f);
    try {
        if (page != nullptr) {
            file->object->free(page);
            --file->fetched;
        } else {
            // Everything unmapped: SQLite is about to change the file's length or the limit.
            file->object->ReleaseIdleWindows();
        }
    } catch (const ZOQ_ErrorHandler&) {
        library_error();
        return SQLITE_IOERR_MMAP;
    }
    return SQLITE_OK;
}

// What SQLite's own unix file does, for every other call and for every file that is not a main
// database.
#define ZOQMAP_FORWARD(name, signature, call)                                                      \
    int name signature {                                                                           \
        sqlite3_file* u = file_of(f)->unix();                                                      \
        return u->pMethods->call;                                                                  \
    }
ZOQMAP_FORWARD(u_read, (sqlite3_file * f, void* b, int n, sqlite3_int64 o), xRead(u, b, n, o))
ZOQMAP_FORWARD(u_write, (sqlite3_file * f, const void* b, int n, sqlite3_int64 o),
               xWrite(u, b, n, o))
ZOQMAP_FORWARD(u_truncate, (sqlite3_file * f, sqlite3_int64 n), xTruncate(u, n))
ZOQMAP_FORWARD(u_sync, (sqlite3_file * f, int flags), xSync(u, flags))
ZOQMAP_FORWARD(u_file_size, (sqlite3_file * f, sqlite3_int64* n), xFileSize(u, n))
ZOQMAP_FORWARD(u_lock, (sqlite3_file * f, int lock), xLock(u, lock))
ZOQMAP_FORWARD(u_unlock, (sqlite3_file * f, int lock), xUnlock(u, lock))
ZOQMAP_FORWARD(u_check_lock, (sqlite3_file * f, int* out), xCheckReservedLock(u, out))
ZOQMAP_FORWARD(u_file_control, (sqlite3_file * f, int op, void* arg), xFileControl(u, op, arg))
ZOQMAP_FORWARD(u_sector_size, (sqlite3_file * f), xSectorSize(u))
ZOQMAP_FORWARD(u_device, (sqlite3_file * f), xDeviceCharacteristics(u))
ZOQMAP_FORWARD(u_shm_map, (sqlite3_file * f, int page, int size, int extend, void volatile** out),
               xShmMap(u, page, size, extend, out))
ZOQMAP_FORWARD(u_shm_lock, (sqlite3_file * f, int at, int n, int flags), xShmLock(u, at, n, flags))
ZOQMAP_FORWARD(u_shm_unmap, (sqlite3_file * f, int remove), xShmUnmap(u, remove))
ZOQMAP_FORWARD(u_fetch, (sqlite3_file * f, sqlite3_int64 o, int n, void** out),
               xFetch(u, o, n, out))
ZOQMAP_FORWARD(u_unfetch, (sqlite3_file * f, sqlite3_int64 o, void* p), xUnfetch(u, o, p))
#undef ZOQMAP_FORWARD

void u_shm_barrier(sqlite3_file* f) {
    sqlite3_file* u = file_of(f)->unix();
    u->pMethods->xShmBarrier(u);
}

int u_close(sqlite3_file* f) {
    return x_close(f);
}

const sqlite3_io_methods kDatabaseMethods = {
    3,          x_close,       x_read,       x_write,        x_truncate,    x_sync,   x_file_size,
    u_lock,     u_unlock,      u_check_lock, x_file_control, u_sector_size, u_device, u_shm_map,
    u_shm_lock, u_shm_barrier, u_shm_unmap,  x_fetch,        x_unfetch,
};

const sqlite3_io_methods kOtherMethods = {
    3,          u_close,       u_read,       u_write,        u_truncate,    u_sync,   u_file_size,
    u_lock,     u_unlock,      u_check_lock, u_file_control, u_sector_size, u_device, u_shm_map,
    u_shm_lock, u_shm_barrier, u_shm_unmap,  u_fetch,        u_unfetch,
};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    Vfs& self = *reinterpret_cast<Vfs*>(vfs);
    File* file = file_of(f);
    file->base.pMethods = nullptr;
    file->object = nullptr;
    file->settings = &self.settings;
    file->windowSize = 0;
    file->windowBytes = 0;
    file->writable = false;
    file->mmapLimit = 0;
    file->fetched = 0;
    file->fetches = 0;
    file->copies = 0;
    file->reads = 0;
    file->synced = false;
    int opened = 0;
    const int rc = self.unix->xOpen(self.unix, name, file->unix(), flags, &opened);
    if (outFlags != nullptr) *outFlags = opened;
    if (rc != SQLITE_OK) return rc;
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
        file->base.pMethods = &kOtherMethods;
        return SQLITE_OK;
    }
    std::wstring wide;
    const bool readOnly = (opened & SQLITE_OPEN_READONLY) != 0;
    if (wide_of_utf8(name, wide)) {
        auto* object = new (std::nothrow) ACE_MemoryMappedFile(wide, 0x70000);
        if (object != nullptr) {
            try {
                // A limit of 0 is set once SQLite names its mmap_size; 3 until then.
                const int limit = self.settings.windowLimit > 0 ? self.settings.windowLimit : 3;
                object->SetLCMWindowPageSize(self.settings.pageSize, limit,
                                             self.settings.multiplier);
                object->Open(0, readOnly ? 0 : 2);
                file->object = object;
                file->windowSize = object->GetWindowSize();
                file->windowBytes = object->MaxWindows() * file->windowSize;
                file->writable = object->IsReadOnly() == 0;
            } catch (const ZOQ_ErrorHandler&) {
                library_error();
                delete object;
            }
        }
    }
    if (file->object == nullptr) {
        file->unix()->pMethods->xClose(file->unix());
        return SQLITE_CANTOPEN;
    }
    file->base.pMethods = &kDatabaseMethods;
    return SQLITE_OK;
}

// The rest of the VFS is the unix one's.
int x_delete(sqlite3_vfs* v, const char* n, int sync) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xDelete(u, n, sync);
}
int x_access(sqlite3_vfs* v, const char* n, int flags, int* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xAccess(u, n, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* n, int size, char* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xFullPathname(u, n, size, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* n) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xDlOpen(u, n);
}
void x_dl_error(sqlite3_vfs* v, int n, char* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    u->xDlError(u, n, out);
}
void (*x_dl_sym(sqlite3_vfs* v, void* h, const char* s))(void) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xDlSym(u, h, s);
}
void x_dl_close(sqlite3_vfs* v, void* h) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    u->xDlClose(u, h);
}
int x_randomness(sqlite3_vfs* v, int n, char* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xRandomness(u, n, out);
}
int x_sleep(sqlite3_vfs* v, int us) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xSleep(u, us);
}
int x_current_time(sqlite3_vfs* v, double* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xCurrentTime(u, out);
}
int x_last_error(sqlite3_vfs* v, int n, char* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xGetLastError(u, n, out);
}
int x_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
    sqlite3_vfs* u = reinterpret_cast<Vfs*>(v)->unix;
    return u->xCurrentTimeInt64(u, out);
}

} // namespace

int register_vfs(const char* name, const VfsSettings& settings, bool makeDefault) {
    sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    if (unix == nullptr || name == nullptr) return SQLITE_ERROR;
    // Registered for the life of the process, as SQLite keeps a pointer to it.
    auto* self = new (std::nothrow) Vfs{};
    if (self == nullptr) return SQLITE_NOMEM;
    self->unix = unix;
    self->settings = settings;
    self->name = name;
    sqlite3_vfs& v = self->base;
    v.iVersion = 2;
    v.szOsFile = static_cast<int>(sizeof(File)) + unix->szOsFile;
    v.mxPathname = unix->mxPathname;
    v.zName = self->name.c_str();
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = x_dl_open;
    v.xDlError = x_dl_error;
    v.xDlSym = x_dl_sym;
    v.xDlClose = x_dl_close;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_last_error;
    v.xCurrentTimeInt64 = x_current_time_int64;
    return sqlite3_vfs_register(&v, makeDefault ? 1 : 0);
}

} // namespace zoqmap_example
