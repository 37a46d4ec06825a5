// The life of the file object: construction, opening, the queries and settings, releasing the
// windows and closing. The walks, the miss policy, the windows and the regions have files of
// their own.
#include "ACE_MemoryMappedFile.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

#include "error/raise.h"
#include "file/chain_index.h"
#include "file/core.h"
#include "file/geometry.h"
#include "file/open_files.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

namespace {

// A read-only open fixes the window geometry: five alignment units per window, and two
// windows more than the writer's default, so a reader browsing a catalogue recycles rarely.
constexpr int kReadOnlyWindowSize = 0x230000;
constexpr int kReadOnlyWindowLimit = 6;

} // namespace

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::Growth;
using zoq::RegionMap;
using zoq::file::Core;

ZOQ_Malloc_Null::~ZOQ_Malloc_Null() = default;

Core::Core(ACE_MemoryMappedFile* self, const wcstring& path, std::uint32_t windowSize)
    : m_self(self), m_path(path) {
    m_cache.window_size = static_cast<int>(windowSize);
    m_open.mem_map = new RegionMap(Growth::Reserve);
    try {
        m_open.mem_map->useName(m_path);
        m_cache.chain.reserve(4);
    } catch (...) {
        delete m_open.mem_map;
        throw;
    }
}

Core::~Core() {
    delete m_open.mem_map;
}

ACE_MemoryMappedFile::ACE_MemoryMappedFile(const wcstring& path, std::uint32_t windowSize)
    : m_core(new Core(this, path, windowSize)) {
    try {
        // The chain starts with one empty window, mapped by the first request.
        m_core->m_cache.first = new MemoryWindow(this, 0, 0);
        m_core->m_cache.chain.append(m_core->m_cache.first);
    } catch (...) {
        delete m_core;
        throw;
    }
}

ACE_MemoryMappedFile::~ACE_MemoryMappedFile() {
    m_core->Destroy();
    delete m_core;
}

void Core::Destroy() noexcept {
    try {
        Close(0);
        // No file was open: the chain and the idle mapping object are still ours.
        CloseWindows();
    } catch (...) {
        // A destructor must not throw; release what is left without the failed step.
        ReleaseAfterFailedClose();
        return;
    }
    delete m_open.mem_map;
    m_open.mem_map = nullptr;
}

void Core::ReleaseAfterFailedClose() noexcept {
    zoq::open_files::leave(m_self, false);
    // Each window on its own: only those whose unmapping really fails keep their mapping, let
    // go of for good. The file keeps its length: closing did not get as far as cutting it.
    MemoryWindow* w = m_cache.first;
    m_cache.first = nullptr;
    while (w != nullptr) {
        MemoryWindow* next = w->m_next;
        w->m_next = nullptr;
        try {
            EmptyWindow(w);
        } catch (...) {
            SetWindowRegion(w, 0, 0, nullptr);
        }
        delete w;
        w = next;
    }
    m_cache.chain.clear();
    if (m_open.mem_map != nullptr) {
        m_open.mem_map->close();
        delete m_open.mem_map;
        m_open.mem_map = nullptr;
    }
    m_open.handle = zoq::platform::kNoHandle;
}

int Core::Open(int mode) {
    namespace platform = zoq::platform;
    using zoq::OpenHow;
    platform::Name narrow;
    const bool named = NarrowPath(narrow);
    int openError = 0; // what a failed open left; a refusal records none
    const auto noFileOpened = [&] {
        ZOQ_RAISE_FMT_SAVED(zoq::site::OpenNoFile, zoq::site::OpenNoFile.error, openError, narrow,
                            m_open.file_size);
    };
    // Already open, or closed for good: a second descriptor would leak.
    if (FileOpen() || m_open.mem_map == nullptr) noFileOpened();
    // Taken before anything is opened: entering it on the list can't fail once the file is.
    zoq::open_files::Reserved listed = zoq::open_files::reserve();
    m_open.read_only = 0;
    bool known = true;
    OpenHow how = OpenHow::ReadWrite;
    if ((mode & 2) != 0 || (mode & 8) != 0) {
        how = OpenHow::ReadWrite;
    } else if (mode == 0) {
        how = OpenHow::ReadOnly;
        m_open.read_only = 1;
        m_cache.max_windows = kReadOnlyWindowLimit;
    } else {
        known = false;
    }
    const auto failure = [] { return platform::failure_of(platform::last_error()); };
    // A file an earlier build made under another form of this name is not answered with a new
    // empty file beside it (see platform::earlier_form_taken).
    if (named && known && platform::earlier_form_taken(m_path)) {
        ZOQ_RAISE_FMT(zoq::site::OpenEarlierForm, zoq::site::OpenEarlierForm.error, narrow,
                      m_open.file_size);
    }
    if (named && known) {
        // Only a file this open made itself, exclusively, may be removed again.
        bool madeHere = false;
        if (how == OpenHow::ReadOnly) {
            m_open.mem_map->open(narrow, how);
        } else {
            // Exclusively first, so that a new file is known to be this open's own: its first
            // Flush(0) syncs the directory entry too.
            m_open.mem_map->open(narrow, OpenHow::CreateNew);
            madeHere = m_open.mem_map->handle() != platform::kNoHandle;
            if (madeHere) {
                m_open.created = true;
                std::memcpy(m_open.created_name, narrow, sizeof m_open.created_name);
            } else if (failure() == platform::Failure::Exists) {
                // Taken: opened as one open(O_CREAT) opens it, so the kernel's protections in
                // shared directories apply (fs.protected_regular, fs.protected_symlinks). A
                // dangling link has its target created through it; where that target ends is
                // read beforehand only to know the directory to sync, and counts only if the
                // file opened is the one there. Nothing made that way is ever removed: another
                // may have made it, or flipped the link, in between.
                platform::Name end;
                const platform::Creation creation = platform::creation_through(narrow, end);
                if (creation != platform::Creation::Unknown) {
                    m_open.mem_map->open(narrow, OpenHow::CreateOrOpen);
                }
                const platform::Handle h = m_open.mem_map->handle();
                if (creation == platform::Creation::ThroughLink && h != platform::kNoHandle &&
                    platform::names_open_file(end, h)) {
                    m_open.created = true;
                    std::memcpy(m_open.created_name, end, sizeof m_open.created_name);
                }
            }
        }
        const platform::Handle opened = m_open.mem_map->handle();
        if (opened == platform::kNoHandle) openError = platform::last_error();
        if (opened != platform::kNoHandle && !platform::is_mappable_file(opened)) {
            // Only stored regular files can be mapped and cut; anything else is not opened,
            // and a name this open created (a message queue, say) is not left behind.
            if (madeHere) platform::remove_created(m_open.created_name, opened);
            m_open.mem_map->close();
            m_open.created = false;
        }
    }
    m_open.handle = m_open.mem_map->handle();
    if (!FileOpen()) noFileOpened();
    // A forked child starts with this descriptor; Close tells the two apart by this.
    m_open.opener_pid = platform::process_id();
    // A copy-on-write file needs new space for every rewrite, which a full disk turns into
    // SIGBUS on a write through a window; btrfs writes a marked file in place, but takes the
    // mark only while the file is empty, so before anything is written.
    if (m_open.created) platform::mark_no_copy_on_write(m_open.handle);
    m_open.cow = platform::is_copy_on_write(m_open.handle);
    // Every open holds a shared lock, so a Close elsewhere can tell that the file is in use.
    // Another program's conflicting lock doesn't stop the open; the host can read that the
    // file is not held.
    m_open.locked = platform::lock_shared_briefly(m_open.handle) == platform::Lock::Held;
    // From here on a fork gives the child an open and a lock of its own.
    zoq::open_files::enter(std::move(listed), m_self, m_open.handle, &m_open.locked);
    platform::make_owner_rw(m_open.handle);
    const int loaded = LoadFileInfo();
    if (loaded != 0) {
        ZOQ_RAISE_FMT(zoq::site::OpenNoSize, loaded, narrow, platform::last_error());
    }
    if (m_open.read_only != 0) m_cache.window_size = kReadOnlyWindowSize;
    // A growth the mapping object gives back is a cut like any other, through this lock.
    m_open.mem_map->holdsLock(m_open.locked);
    return 0;
}

int Core::GetFileInfo(std::int64_t* size, std::int64_t* time) {
    if (size == nullptr && time == nullptr) ZOQ_RAISE(zoq::site::GetFileInfoNoOutput);
    if (FileOpen()) {
        if (size != nullptr) *size = m_open.file_size;
        if (time != nullptr) *time = m_open.file_time;
        return 1;
    }
    std::int64_t statSize = 0;
    std::int64_t statTime = 0;
    zoq::platform::Name narrow;
    if (!NarrowPath(narrow) || !zoq::platform::stat_name(narrow, m_path, &statSize, &statTime)) {
        statSize = 0;
        statTime = 0;
    }
    if (size != nullptr) *size = statSize;
    if (time != nullptr) *time = statTime;
    return 0;
}

wcstring ACE_MemoryMappedFile::GetFileName() {
    return m_core->m_path;
}

void Core::SetFileSize(std::int64_t size) {
    if (size != -1) {
        m_open.data_size = size;
        m_open.size_declared = true;
        return;
    }
    CloseWindows();
    GetFileInfo(&m_open.data_size, nullptr);
    // Declared only once it has taken effect: a release that raised declared nothing.
    m_open.size_declared = true;
}

void Core::SetLCMWindowPageSize(std::int64_t pageSize, int windowLimit, int multiplier) {
    m_cache.max_windows = windowLimit;
    // A window size the cache can't use is not stored; the previous one stays.
    if (pageSize < 1 || multiplier < 1) return;
    const std::int64_t units = pageSize / std::gcd(pageSize, WINDOW_ALIGN);
    if (units > zoq::kMaxRegion / WINDOW_ALIGN ||
        units * WINDOW_ALIGN > zoq::kMaxRegion / multiplier)
        return;
    // multiplier × lcm(pageSize, WINDOW_ALIGN), known to fit.
    m_cache.window_size = static_cast<int>(std::lcm(pageSize, WINDOW_ALIGN) * multiplier);
}

int ACE_MemoryMappedFile::GetWindowSize() {
    return m_core->m_cache.window_size;
}
int ACE_MemoryMappedFile::MaxWindows() {
    return m_core->m_cache.max_windows;
}
int ACE_MemoryMappedFile::IsReadOnly() {
    return m_core->m_open.read_only;
}

// The public header names the handle type without ACE; it must be ACE's own.
static_assert(std::is_same_v<ZOQ_HANDLE, ACE_HANDLE>);

int Core::FileTruncate(ZOQ_HANDLE handle, std::int64_t size) {
    if (size < 0) ZOQ_RAISE(zoq::site::TruncateNegative);
    if (handle == zoq::platform::kNoHandle) ZOQ_RAISE(zoq::site::TruncateNoHandle);
    // A length that can't be read counts as one the file would grow from.
    std::int64_t now = -1;
    if (!zoq::platform::current_size(handle, &now)) now = -1;
    if (LengthensPastLimit(size, now)) ZOQ_RAISE(zoq::site::TruncatePastLimit);
    // A handle of another file changes nothing of this object's own.
    const bool ours = FileOpen() && zoq::platform::same_file(handle, m_open.handle);
    const zoq::platform::Cut cut = Resize(handle, size, now, ours);
    if (cut == zoq::platform::Cut::Kept) ZOQ_RAISE(zoq::site::TruncateHeld);
    if (cut != zoq::platform::Cut::Done) return -1;
    if (ours) m_open.file_size = size;
    return 0;
}

zoq::platform::Cut Core::Resize(ZOQ_HANDLE handle, std::int64_t size, std::int64_t now, bool ours) {
    namespace platform = zoq::platform;
    // Lengthening takes nothing from anyone.
    if (now >= 0 && size >= now)
        return platform::set_size(handle, size) == 0 ? platform::Cut::Done : platform::Cut::Failed;
    if (!ours) return platform::cut_unheld(handle, size);
    // Nothing of this object may reach past the cut: no window is left mapped there for a
    // request, a copy or a stale pointer to fault on.
    ReleaseWindowsPast(size);
    return platform::cut_alone(m_open.handle, m_open.locked, handle, size);
}

void Core::ReleaseWindowsPast(std::int64_t size) {
    // Refused before anything changes: a window the host is using keeps its bytes.
    for (const MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next)
        if (w->m_base != nullptr && w->m_refs > 0 && w->m_offset + w->m_size > size)
            ZOQ_RAISE(zoq::site::TruncateUnderWindow);
    ReleaseIdleWindowsPast(size);
}

void Core::ReleaseIdleWindowsPast(std::int64_t size) {
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next)
        if (w->m_base != nullptr && w->m_refs == 0 && w->m_offset + w->m_size > size)
            EmptyWindow(w);
}

int Core::CloseMap() {
    if (m_open.mem_map == nullptr) return 0;
    void* current = m_open.mem_map->addr();
    if (current == nullptr) return 0;
    // The host may still hold pointers into that region and free them later: its range stays
    // reserved, so no later window can take the address and match such a free, and a touch
    // faults instead of writing into another region. Released with the windows.
    if (m_open.mem_map->retireCurrent() == 0) ++m_counts.unmaps;
    // The window that held it is mapped afresh, elsewhere, by the next request that reaches it;
    // nothing may be served from it until then.
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next) {
        if (w->m_base != current) continue;
        SetWindowRegion(w, 0, 0, nullptr);
        break;
    }
    return 0;
}

void Core::CloseWindows() {
    if (m_cache.first != nullptr) {
        DestroyChain(m_cache.first);
        m_cache.first = nullptr;
        m_cache.chain.clear();
    }
    // No window is left that a stale pointer could match: the reserved ranges may go.
    if (m_open.mem_map != nullptr) m_open.mem_map->releaseReservations();
}

int Core::Close(int abandon) {
    if (!FileOpen()) return 0;
    // A forked child lets go of its own windows and its descriptor and never changes the file;
    // it releases only a lock of its own (see open_files.h), never the opener's.
    const bool opener = zoq::platform::process_id() == m_open.opener_pid;
    // Refused before anything changes: the windows and the file stay as they are.
    if (m_open.size_declared && LengthensPastLimit(m_open.data_size, m_open.file_size))
        ZOQ_RAISE(zoq::site::TruncatePastLimit);
    // Windows go first: a live mapping past the new end would fault once the file is cut.
    CloseWindows();
    if (!m_open.size_declared) {
        // Nothing declared: the file keeps its length rather than be cut to the 0 it started
        // with.
    } else if (!opener) {
        std::int64_t now = 0;
        m_open.size_kept =
            !zoq::platform::current_size(m_open.handle, &now) || now != m_open.data_size;
    } else {
        if (m_open.data_size < 0) ZOQ_RAISE(zoq::site::TruncateNegative);
        std::int64_t now = -1;
        if (!zoq::platform::current_size(m_open.handle, &now)) now = -1;
        // Another opener may have pages past the new end mapped: the file keeps its length.
        const zoq::platform::Cut cut = Resize(m_open.handle, m_open.data_size, now, true);
        m_open.size_kept = cut == zoq::platform::Cut::Kept;
        if (cut == zoq::platform::Cut::Done) m_open.file_size = m_open.data_size;
    }
    // Off the list before the descriptor is closed or handed over.
    const bool ownLock = zoq::open_files::leave(m_self, opener);
    m_open.read_only = 0;
    // The mapping object goes, but the most it had mapped at once is still the object's history.
    m_counts.closed_peak = m_open.mem_map->peakBytes();
    if (abandon == 0) {
        m_open.mem_map->close();
        delete m_open.mem_map;
    } else if (ownLock) {
        // The descriptor outlives the object and no one can close it: a lock left on it would
        // keep every other writer from shortening the file for as long as the process lives.
        zoq::platform::unlock(m_open.handle);
    }
    m_open.mem_map = nullptr;
    m_open.handle = zoq::platform::kNoHandle;
    m_open.closed = true;
    return 0;
}

// The exported calls of the object's life, each the core's own.
int ACE_MemoryMappedFile::Open(std::uint32_t, int mode) {
    return m_core->Open(mode);
}
int ACE_MemoryMappedFile::Close(int abandon) {
    return m_core->Close(abandon);
}
int ACE_MemoryMappedFile::GetFileInfo(std::int64_t* size, std::int64_t* time) {
    return m_core->GetFileInfo(size, time);
}
void ACE_MemoryMappedFile::SetFileSize(std::int64_t size) {
    m_core->SetFileSize(size);
}
void ACE_MemoryMappedFile::SetLCMWindowPageSize(std::int64_t pageSize, int windowLimit,
                                                int multiplier) {
    m_core->SetLCMWindowPageSize(pageSize, windowLimit, multiplier);
}
int ACE_MemoryMappedFile::FileTruncate(ZOQ_HANDLE handle, std::int64_t size) {
    return m_core->FileTruncate(handle, size);
}
int ACE_MemoryMappedFile::CloseMap() {
    return m_core->CloseMap();
}
void ACE_MemoryMappedFile::CloseWindows() {
    m_core->CloseWindows();
}
