// A C++ layer over the C interface (zoqmap.h) for hosts whose compiler can't use the library's
// C++ classes (an MSVC C++ host of zoqmap.dll): the handle and each claimed range as RAII owners,
// and errors as exceptions thrown here, on the host's side of the boundary, from the calling
// thread's snapshot. Header-only, C++17; it adds nothing to the library's exports. Its shape
// follows zoqmap/pin.h, in a namespace of its own so that both can be included.
#ifndef ZOQMAP_ZOQMAP_CXX_H
#define ZOQMAP_ZOQMAP_CXX_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "zoqmap.h"

namespace zoqmap::c {

// The snapshot of a failed call, as values.
struct error_info {
    int error = 0;
    int site = 0;
    int system_error = 0;
    std::string function;
    std::string file;
};

// The calling thread's snapshot.
inline error_info last_error() {
    zoqmap_error_info raw{};
    raw.size = sizeof raw;
    error_info out;
    if (zoqmap_last_error(&raw) != 0) return out;
    out.error = raw.error;
    out.site = raw.site;
    out.system_error = raw.system_error;
    out.function = raw.function;
    out.file = raw.file;
    return out;
}

// A failed call: its number (what the call returned) and the snapshot taken right after it.
class error : public std::runtime_error {
public:
    error(int number, error_info info)
        : std::runtime_error(std::string("zoqmap error ") + std::to_string(number) + ": " +
                             zoqmap_error_text(number) + " (site " + std::to_string(info.site) +
                             ", " + info.function + ")"),
          m_number(number), m_info(std::move(info)) {}
    int number() const noexcept { return m_number; }
    const error_info& info() const noexcept { return m_info; }

private:
    int m_number;
    error_info m_info;
};

// Throws for a call's non-zero result.
inline void check(int rc) {
    if (rc != 0) throw error(rc, last_error());
}

enum class open_mode : std::int32_t {
    read_only = ZOQMAP_OPEN_READ_ONLY,
    read_write_create = ZOQMAP_OPEN_READ_WRITE_CREATE,
};

enum class access_pattern : std::int32_t {
    automatic = ZOQMAP_ACCESS_AUTOMATIC,
    normal = ZOQMAP_ACCESS_NORMAL,
    sequential = ZOQMAP_ACCESS_SEQUENTIAL,
    random = ZOQMAP_ACCESS_RANDOM,
};

class pin;

// Owns one handle; destroys it (closing what is open) when it goes. Move-only.
class file {
public:
    file(const char* utf8_name, std::int64_t window_size) {
        check(zoqmap_file_create(utf8_name, window_size, &m_handle));
    }
    file(const std::string& utf8_name, std::int64_t window_size)
        : file(utf8_name.c_str(), window_size) {}
#if defined(_WIN32)
    file(const wchar_t* name, std::int64_t window_size) {
        check(zoqmap_file_create_w(name, window_size, &m_handle));
    }
#endif
    file(file&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    file& operator=(file&& other) noexcept {
        if (this != &other) {
            zoqmap_file_destroy(m_handle);
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() {
        zoqmap_file_destroy(m_handle);
    }

    zoqmap_file* handle() const noexcept {
        return m_handle;
    }

    void open(open_mode mode) {
        check(zoqmap_file_open(m_handle, static_cast<std::int32_t>(mode)));
    }
    void close(bool abandon = false) {
        check(zoqmap_file_close(m_handle, abandon ? 1 : 0));
    }
    void close_map() {
        check(zoqmap_file_close_map(m_handle));
    }
    void set_window(std::int64_t page_size, std::int32_t limit, std::int32_t multiplier) {
        check(zoqmap_file_set_window(m_handle, page_size, limit, multiplier));
    }
    std::int32_t window_size() const {
        std::int32_t n = 0;
        check(zoqmap_file_window(m_handle, &n, nullptr, nullptr));
        return n;
    }
    bool read_only() const {
        std::int32_t r = 0;
        check(zoqmap_file_window(m_handle, nullptr, nullptr, &r));
        return r != 0;
    }
    // How the host will read the file (ZOQMAP_ACCESS_*).
    void set_access_pattern(access_pattern pattern) {
        check(zoqmap_file_set_access_pattern(m_handle, static_cast<std::int32_t>(pattern)));
    }
    access_pattern get_access_pattern() const {
        std::int32_t p = 0;
        check(zoqmap_file_access_pattern(m_handle, &p));
        return static_cast<access_pattern>(p);
    }

    // A range claimed for [offset, offset + size), freed by the guard.
    pin alloc(std::int64_t size, std::int64_t offset, bool exact = false);
    bool is_valid(const void* ptr, std::int64_t length) const {
        std::int32_t v = 0;
        check(zoqmap_file_is_valid(m_handle, ptr, length, &v));
        return v != 0;
    }

    std::int64_t data_size() const {
        std::int64_t n = 0;
        check(zoqmap_file_get_size(m_handle, &n));
        return n;
    }
    void set_data_size(std::int64_t size) {
        check(zoqmap_file_set_data_size(m_handle, size));
    }

    std::int64_t read_at(std::int64_t offset, void* buffer, std::int64_t size) {
        std::int64_t n = 0;
        check(zoqmap_file_read_at(m_handle, offset, buffer, size, &n));
        return n;
    }
    void write_at(std::int64_t offset, const void* buffer, std::int64_t size) {
        check(zoqmap_file_write_at(m_handle, offset, buffer, size, nullptr));
    }
    void flush(bool async = false) {
        check(zoqmap_file_flush(m_handle, async ? 1 : 0));
    }

    zoqmap_statistics statistics() const {
        zoqmap_statistics s{};
        s.size = sizeof s;
        check(zoqmap_file_statistics(m_handle, &s));
        return s;
    }

private:
    zoqmap_file* m_handle = nullptr;
};

// Owns one range from file::alloc and frees it when it goes, also when an exception leaves the
// scope. Move-only; it must not outlive its file.
class pin {
public:
    pin() noexcept = default;
    pin(pin&& other) noexcept
        : m_file(std::exchange(other.m_file, nullptr)),
          m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    pin& operator=(pin&& other) noexcept {
        if (this != &other) {
            free_quietly();
            m_file = std::exchange(other.m_file, nullptr);
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    pin(const pin&) = delete;
    pin& operator=(const pin&) = delete;
    ~pin() { free_quietly(); }

    std::byte* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    explicit operator bool() const noexcept { return m_file != nullptr; }

    // Frees now, letting an error through; holds nothing afterwards either way.
    void reset() {
        zoqmap_file* f = std::exchange(m_file, nullptr);
        void* p = std::exchange(m_data, nullptr);
        m_size = 0;
        if (f != nullptr) check(zoqmap_file_free(f, p));
    }
    // Gives up ownership: the caller frees through zoqmap_file_free.
    std::byte* release() noexcept {
        m_file = nullptr;
        m_size = 0;
        return std::exchange(m_data, nullptr);
    }

private:
    friend class file;
    pin(zoqmap_file* f, void* p, std::int64_t size) noexcept
        : m_file(f), m_data(static_cast<std::byte*>(p)), m_size(static_cast<std::size_t>(size)) {}
    void free_quietly() noexcept {
        // A failed free leaves its snapshot; a destructor must not throw.
        if (m_file != nullptr) zoqmap_file_free(m_file, m_data);
        m_file = nullptr;
    }

    zoqmap_file* m_file = nullptr;
    std::byte* m_data = nullptr;
    std::size_t m_size = 0;
};

inline pin file::alloc(std::int64_t size, std::int64_t offset, bool exact) {
    void* p = nullptr;
    check(zoqmap_file_alloc(m_handle, size, offset, exact ? ZOQMAP_ALLOC_EXACT : 0, &p));
    return pin(m_handle, p, size);
}

} // namespace zoqmap::c

#endif
