// The C interface's errors: each thread's snapshot of its last failed call, the texts of the
// numbers, and the refusals of the C interface itself.
#include <cstddef>
#include <cstring>

#include "c_api/calls.h"
#include "error/raise.h"
#include "error/thread_record.h"

namespace {

// The snapshot of the calling thread's last failed call of the C interface. Kept apart from
// the thread's record of raises, which the C++ interface's calls on the same thread write too.
constinit thread_local zoq::ThreadRecord t_snapshot{};

template <std::size_t N> void put(char (&to)[N], const char* from) noexcept {
    const std::size_t n = strnlen(from, N - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// An exception that is not the library's token: the refusal is raised for the process-wide
// record, and the snapshot is written from the entry should even that fail (no memory).
int caught_foreign(const zoq::Site& entry, int systemError, const char* function) noexcept {
    try {
        zoq_raise_fmt(__FILE__, entry, entry.error, systemError, function);
    } catch (ZOQ_ErrorHandler&) {
        return zoq::capi::caught();
    } catch (...) {
    }
    t_snapshot.error = entry.error;
    t_snapshot.line = entry.site;
    t_snapshot.systemError = systemError;
    put(t_snapshot.function, "zoqmap:: ");
    std::strncat(t_snapshot.function, function, sizeof t_snapshot.function - 10);
    put(t_snapshot.file, __FILE__);
    return entry.error;
}

} // namespace

void zoq::capi::refuse(const Site& entry, const char* function) {
    zoq_raise_fmt(__FILE__, entry, entry.error, 0, function);
}

int zoq::capi::caught() noexcept {
    t_snapshot = thread_record();
    // Every raise of the library carries a number; a token without one is not the library's.
    if (t_snapshot.error == 0) return caught_foreign(site::CInternal, 0, "token without a number");
    return t_snapshot.error;
}

int zoq::capi::caught_no_memory(const char* function) noexcept {
    return caught_foreign(site::CNoMemory, platform::kOutOfMemory, function);
}

int zoq::capi::caught_other(const char* function) noexcept {
    return caught_foreign(site::CInternal, 0, function);
}

extern "C" int zoqmap_last_error(zoqmap_error_info* out) {
    using namespace zoq::capi;
    // A refusal here must not overwrite the snapshot the host asked for.
    const zoq::ThreadRecord kept = t_snapshot;
    const int result = guarded("zoqmap_last_error", [&] {
        need(out, "zoqmap_last_error");
        if (out->size < offsetof(zoqmap_error_info, error) + sizeof out->error)
            refuse(zoq::site::CSizeField, "zoqmap_last_error");
        return 0;
    });
    if (result != 0) {
        t_snapshot = kept;
        return result;
    }
    zoqmap_error_info full;
    std::memset(&full, 0, sizeof full);
    full.size = out->size;
    full.error = kept.error;
    full.site = kept.line;
    full.system_error = kept.systemError;
    put(full.function, kept.function);
    put(full.file, kept.file);
    std::memcpy(out, &full, out->size < sizeof full ? out->size : sizeof full);
    return 0;
}

extern "C" const char* zoqmap_error_text(int error) {
    switch (error) {
    case 0:
        return "no error";
    case zoq::err::kNothingToDo:
        return "nothing to do: no output asked for, no file open, or the windows released";
    case zoq::err::kDiskFull:
        return "no space left on the disk for a mapping or a write";
    case zoq::err::kMapFailed:
        return "a mapping, cut or copy failed or was refused";
    case zoq::err::kUnmapFailed:
        return "an unmapping failed or was refused";
    case zoq::err::kNotOpened:
        return "no file was opened";
    case zoq::err::kPastEnd:
        return "a read-only range past the end of the file";
    case zoq::err::kNoSize:
        return "the file's size can't be read";
    case zoq::err::kWriteBack:
        return "written data could not be made durable";
    case zoq::err::kBadRequest:
        return "a size, offset or setting outside its range";
    case zoq::err::kNegativeLength:
        return "a cut to a negative length";
    case zoq::err::kNoHandle:
        return "a cut without a valid file handle";
    case zoq::err::kBadHandle:
        return "not a live handle of the library (null or destroyed)";
    case zoq::err::kNullPointer:
        return "a pointer the call needs is null";
    case zoq::err::kNoMemory:
        return "out of memory";
    case zoq::err::kInternal:
        return "an internal error of the library";
    case zoq::err::kSizeField:
        return "a struct's size field is too small";
    default:
        return "unknown error";
    }
}
