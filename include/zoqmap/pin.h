// A safe C++ layer over the file object for new hosts: a guard that frees what it allocated,
// the error record as a value, std::system_error for the record's numbers, and named open
// modes. Header-only: it adds nothing to the library's exported interface.
#ifndef ZOQMAP_PIN_H
#define ZOQMAP_PIN_H

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ACE_MemoryMappedFile.h"

namespace zoqmap {

// ---------------------------------------------------------------------------------------------
// Open modes

enum class open_mode : int {
    read_only = 0,         // the file must exist; window size 0x230000, limit 6
    read_write_create = 2, // created if missing (0666 less the umask)
};

inline int open(ACE_MemoryMappedFile& file, open_mode mode) {
    return file.Open(0, static_cast<int>(mode));
}

// ---------------------------------------------------------------------------------------------
// The guard

// Owns one range handed out by alloc and frees it when it goes out of scope, also when an
// exception leaves the scope: a range that is never freed keeps its window in use for good, and
// the cache then maps new windows past its limit. Move-only; it must not outlive its file.
//
// For a file opened read only the bytes are mapped read only: writing through them faults.
// Ranges need not be released before Close or SetFileSize(-1): once the windows are gone, free
// is a no-op, but the span must not be touched any more.
class pin {
public:
    pin() noexcept = default;

    // alloc(size, offset, flag) of `file`; a ZOQ_ErrorHandler from it propagates.
    pin(ZOQ_Malloc_Null& file, std::int64_t size, std::int64_t offset, int flag = 0)
        : m_file(&file) {
        void* p = file.alloc(size, offset, flag);
        // An allocator that hands out nothing owns nothing to free.
        if (p == nullptr) {
            m_file = nullptr;
            return;
        }
        m_bytes = std::span<std::byte>(static_cast<std::byte*>(p), static_cast<std::size_t>(size));
    }

    pin(pin&& other) noexcept
        : m_file(std::exchange(other.m_file, nullptr)), m_bytes(std::exchange(other.m_bytes, {})) {}

    pin& operator=(pin&& other) noexcept {
        if (this != &other) {
            free_quietly();
            m_file = std::exchange(other.m_file, nullptr);
            m_bytes = std::exchange(other.m_bytes, {});
        }
        return *this;
    }

    pin(const pin&) = delete;
    pin& operator=(const pin&) = delete;

    ~pin() { free_quietly(); }

    std::span<std::byte> bytes() const noexcept { return m_bytes; }
    std::byte* data() const noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    // Whether a range is held. A request of size 0 holds one too: it still claimed a window.
    explicit operator bool() const noexcept { return m_file != nullptr; }

    // Frees the range now. Unlike the destructor it lets a ZOQ_ErrorHandler from free through;
    // the guard holds nothing afterwards either way.
    void reset() {
        ZOQ_Malloc_Null* file = std::exchange(m_file, nullptr);
        void* p = std::exchange(m_bytes, {}).data();
        if (file != nullptr) file->free(p);
    }

    // Gives up ownership without freeing: the caller frees the range through the file's free.
    std::span<std::byte> release() noexcept {
        m_file = nullptr;
        return std::exchange(m_bytes, {});
    }

private:
    void free_quietly() noexcept {
        // free raises only for a window chain that lost its owner, which the host can't bring
        // about; should it happen, the record keeps the error and the destructor must not throw.
        try {
            reset();
        } catch (...) {
        }
    }

    ZOQ_Malloc_Null* m_file = nullptr;
    std::span<std::byte> m_bytes;
};

// ---------------------------------------------------------------------------------------------
// The error record as a value

struct error_record {
    int error = 0; // 0: nothing was pending
    int site = 0;  // 0 as well when the report line that holds it was cut
    std::string file;
    std::string function;
    // The errno of the failed system call behind the error, as the record keeps it beside the
    // number, 0 when the error has none (a refusal, or a record the host wrote), and its text.
    int system_errno = 0;
    std::string system_text;
    // False when the record changed between the reads (see read_last_error): the texts are then
    // taken from the report lines, without "File: ", " Line: n" and "Function: ", and are cut
    // where the lines were cut, at 255 characters. The number and system_errno are whole.
    bool complete = true;
};

namespace detail {

// The two report lines as the record composes them: at most 255 characters each.
inline std::string file_line(const std::string& file, int site) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "File: %s Line: %d", file.c_str(), site);
    return buf;
}
inline std::string function_line(const std::string& func) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "Function: %s", func.c_str());
    return buf;
}

// Builds the value from one ZOQ_GetLastError result (error, fileLine, funcLine and the system
// error, all of one raise) and the record's texts and site read after it. Those are taken only
// if they compose exactly the same lines, i.e. no other raise came in between; otherwise the
// cut lines are all there is.
inline error_record reconcile(int number, const std::string& fileLine, const std::string& funcLine,
                              const std::string& file, const std::string& func, int site,
                              int system_error) {
    error_record r;
    r.error = number;
    if (number == 0) return r;
    r.system_errno = system_error;
#ifdef _WIN32
    // On Windows the code beside the number is the system's (GetLastError's, which the
    // library's failed calls also leave in errno), so its text is the system's message.
    if (system_error != 0) r.system_text = std::system_category().message(system_error);
#else
    if (system_error != 0) r.system_text = std::generic_category().message(system_error);
#endif
    if (file_line(file, site) == fileLine && function_line(func) == funcLine) {
        r.site = site;
        r.file = file;
        r.function = func;
        return r;
    }
    r.complete = false;
    constexpr std::string_view kFile = "File: ", kLine = " Line: ", kFunc = "Function: ";
    std::string_view fl = fileLine;
    if (fl.starts_with(kFile)) fl.remove_prefix(kFile.size());
    const std::size_t at = fl.rfind(kLine);
    int parsed = 0;
    if (at != std::string_view::npos) {
        const char* first = fl.data() + at + kLine.size();
        const char* last = fl.data() + fl.size();
        const auto [end, ec] = std::from_chars(first, last, parsed);
        if (ec == std::errc() && end == last && end != first) {
            r.site = parsed;
            fl = fl.substr(0, at);
        }
    }
    r.file = fl;
    std::string_view fn = funcLine;
    if (fn.starts_with(kFunc)) fn.remove_prefix(kFunc.size());
    r.function = fn;
    return r;
}

} // namespace detail

// Takes the pending error out of the record (it is marked as read, as ZOQ_GetLastError does)
// and returns it; error 0 and nothing else when none is pending, even though the record's
// getters still return the file, site and texts of the raise that was read before.
//
// system_errno is the system error the record keeps beside the number: the errno of the failed
// call behind a raise at a site that follows one (mapping 261 and 310, the file's size 399,
// Open 386, unmapping 326 and 329, Flush 451 to 453), taken when the call failed, before the
// library ran further calls (a failed mapping closes the object first). Refusals, a mapping
// asked of an object with no file open and a record the host wrote carry 0.
//
// Threads: the record is one for the whole process. The error number, the system error and the
// two report lines come from one ZOQ_GetLastError call; the full texts and the site are read
// after it and used only if they compose the same lines, so a value never mixes two raises. A
// raise in another thread between the throw and this call still replaces the record: the token
// carries nothing.
inline error_record read_last_error() {
    std::string fileLine, funcLine;
    int systemError = 0;
    const int number = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine, systemError);
    if (number == 0) return {};
    return detail::reconcile(number, fileLine, funcLine, ZOQ_ErrorHandler::ZOQ_GetErrorFileName(),
                             ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName(),
                             ZOQ_ErrorHandler::ZOQ_GetErrorLine(), systemError);
}

// Kept for hosts written against 0.4, which passed errno as caught; the record answers now, and
// the argument is not used.
inline error_record read_last_error(int /*caught_errno*/) {
    return read_last_error();
}

// ---------------------------------------------------------------------------------------------
// std::system_error

namespace detail {

class category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "zoqmap"; }

    std::string message(int ev) const override {
        switch (ev) {
        case 0:
            return "no error pending";
        case 6:
            return "nothing to do, or the windows were already released";
        case 8:
            return "mapping failed: no space left on the device";
        case 22:
            return "mapping failed, or the region is not mappable";
        case 23:
            return "unmapping failed";
        case 24:
            return "no file was opened";
        case 25:
            return "read-only request past the end of the file";
        case 26:
            return "the file's size cannot be read";
        case 29:
            return "written data could not be made durable";
        case 41:
            return "invalid request size or offset";
        case 42:
            return "truncation to a negative size";
        case 43:
            return "truncation without an open file";
        // The C interface's own (zoqmap/zoqmap.h), which the record carries after its calls.
        case 44:
            return "not a live handle of the C interface";
        case 45:
            return "a pointer the call needs is null";
        case 46:
            return "out of memory";
        case 47:
            return "an internal error of the library";
        case 48:
            return "a struct's size field is too small";
        default:
            return "unknown zoqmap error " + std::to_string(ev);
        }
    }

    // Error 8 is raised exactly when the mapping failed with ENOSPC.
    std::error_condition default_error_condition(int ev) const noexcept override {
        if (ev == 8) return std::make_error_condition(std::errc::no_space_on_device);
        return std::error_condition(ev, *this);
    }
};

} // namespace detail

// One category object per process: error codes compare their category by address, so the
// object is exported from whichever module of the host holds it, never one copy per module.
[[gnu::visibility("default")]] inline const std::error_category& category() noexcept {
    static const detail::category_impl instance;
    return instance;
}

inline std::error_code make_error_code(int number) noexcept {
    return std::error_code(number, category());
}

// What translate() throws: a std::system_error whose code is the record's error number in the
// library's category, with the whole record beside it. what() names the site, the function
// text and, where there is one, the system's reason. The code is 0 when nothing was pending,
// i.e. something else read the record between the raise and the catch.
class error : public std::system_error {
public:
    explicit error(error_record r)
        : std::system_error(make_error_code(r.error), describe(r)),
          m_record(std::make_shared<const error_record>(std::move(r))) {}

    const error_record& record() const noexcept { return *m_record; }

private:
    static std::string describe(const error_record& r) {
        std::string s = "site " + std::to_string(r.site) + ": " + r.function;
        if (r.system_errno != 0) s += " [" + r.system_text + "]";
        return s;
    }

    // Shared so that copying the exception can't throw.
    std::shared_ptr<const error_record> m_record;
};

// The adapter for a token the host caught itself.
inline error to_system_error(const ZOQ_ErrorHandler&) {
    return error(read_last_error());
}

// Kept for hosts written against 0.4; the argument is not used, as for read_last_error.
inline error to_system_error(const ZOQ_ErrorHandler& token, int /*caught_errno*/) {
    return to_system_error(token);
}

// Calls fn() and turns a ZOQ_ErrorHandler leaving it into zoqmap::error.
template <class F> decltype(auto) translate(F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (const ZOQ_ErrorHandler& token) {
        throw to_system_error(token);
    }
}

} // namespace zoqmap

#endif
