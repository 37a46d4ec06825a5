// The C interface's file objects: made by name, destroyed, and the version calls.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "c_api/calls.h"
#include "file/exact_names.h"
#include "platform/platform.h"
#include "zoqmap_version.h"

namespace {

#if !defined(_WIN32)
// A wide form of a UTF-8 name for the object's messages and GetFileName; bytes that are not
// UTF-8 become U+FFFD. On Linux the object opens the bytes themselves (see exact_names.h).
std::wstring wide_for_messages(const char* name) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p != 0) {
        unsigned c = *p;
        int more = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : -1;
        if (more < 0) {
            out.push_back(L'\xFFFD');
            ++p;
            continue;
        }
        std::uint32_t code = more == 0 ? c : c & (0x3Fu >> more);
        int i = 1;
        for (; i <= more && (p[i] & 0xC0) == 0x80; ++i)
            code = (code << 6) | (p[i] & 0x3Fu);
        if (i <= more) {
            out.push_back(L'\xFFFD');
            p += i;
            continue;
        }
        p += more + 1;
        if constexpr (sizeof(wchar_t) == 2) {
            if (code >= 0x10000) {
                code -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
                out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}
#endif

// Makes the object and its handle; the table owns it from then on.
int make(const char* function, const std::wstring& wide, const char* bytes, std::int64_t window,
         zoqmap_file** out) {
    using namespace zoq::capi;
    if (window < 0 || window > INT32_MAX) refuse(zoq::site::CWindowSize, function);
    auto file = std::make_unique<ACE_MemoryMappedFile>(wide, static_cast<std::uint32_t>(window));
    // On Windows the object opens by its wide name, whatever the locale; elsewhere the host's
    // bytes are the name.
    if (bytes != nullptr) zoq::set_exact_name(file.get(), bytes);
    zoqmap_file* handle = adopt(file.get());
    if (handle == nullptr) {
        zoq::forget_exact_name(file.get());
        throw std::bad_alloc();
    }
    file.release();
    *out = handle;
    return 0;
}

} // namespace

extern "C" int32_t zoqmap_version_number(void) {
    return ZOQMAP_VERSION;
}

extern "C" int32_t zoqmap_c_interface(void) {
    return ZOQMAP_C_INTERFACE;
}

extern "C" int zoqmap_file_create(const char* name, int64_t window_size, zoqmap_file** out) {
    using namespace zoq::capi;
    constexpr const char* function = "zoqmap_file_create";
    return guarded(function, [&] {
        need(out, function);
        *out = nullptr;
        need(name, function);
#if defined(_WIN32)
        std::wstring wide;
        if (!zoq::platform::widen_utf8(name, wide)) refuse(zoq::site::CNotUtf8, function);
        return make(function, wide, nullptr, window_size, out);
#else
        return make(function, wide_for_messages(name), name, window_size, out);
#endif
    });
}

#if defined(_WIN32)
extern "C" int zoqmap_file_create_w(const wchar_t* name, int64_t window_size, zoqmap_file** out) {
    using namespace zoq::capi;
    constexpr const char* function = "zoqmap_file_create_w";
    return guarded(function, [&] {
        need(out, function);
        *out = nullptr;
        need(name, function);
        return make(function, name, nullptr, window_size, out);
    });
}
#endif

extern "C" int zoqmap_file_destroy(zoqmap_file* handle) {
    using namespace zoq::capi;
    if (handle == nullptr) return 0;
    return guarded("zoqmap_file_destroy", [&] {
        ACE_MemoryMappedFile* file = release(handle);
        if (file == nullptr) refuse(zoq::site::CBadHandle, "zoqmap_file_destroy");
        zoq::forget_exact_name(file);
        // The destructor closes what is open and lets nothing out.
        delete file;
        return 0;
    });
}
