// A name the locale can't spell, spelled as UTF-8, the form Linux file names take by
// convention: a host in the C locale (as every process starts, and as a library must leave it)
// still reaches café.db. Only where no other name could be meant: the bytes must be ones the
// locale itself can't read, so that no name the host could spell in its locale reaches the
// same file. The C locale reads no byte above 0x7F, and every non-ASCII character's UTF-8 form
// has such bytes.
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/platform.h"

namespace zoq::platform {

namespace {
// The UTF-8 form of wide (UTF-32 on Linux) into out; false for a code point that has none
// (a surrogate or one past U+10FFFF) or when out has no room for it and its terminator.
bool utf8_of(const std::wstring& wide, Name& out) {
    std::size_t at = 0;
    const auto put = [&](unsigned byte) {
        if (at + 1 >= sizeof out) return false;
        out[at++] = static_cast<char>(byte);
        return true;
    };
    for (const wchar_t wc : wide) {
        const auto c = static_cast<std::uint32_t>(wc);
        bool ok = true;
        if (c < 0x80) {
            ok = put(c);
        } else if (c < 0x800) {
            ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            ok = false;
        } else if (c < 0x10000) {
            ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
                 put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        } else {
            ok = false;
        }
        if (!ok) {
            out[at] = '\0';
            return false;
        }
    }
    out[at] = '\0';
    return true;
}
} // namespace

bool spell_unconvertible(const std::wstring& wide, Name& buf) {
    Name utf8;
    if (!utf8_of(wide, utf8)) {
        buf[0] = '\0';
        return false;
    }
    // Read back in the locale, with a state of its own: bytes it reads as some name are that
    // name's, and can't stand for this one.
    std::mbstate_t state{};
    const char* from = utf8;
    if (std::mbsrtowcs(nullptr, &from, 0, &state) != static_cast<std::size_t>(-1)) {
        buf[0] = '\0';
        return false;
    }
    std::char_traits<char>::copy(buf, utf8, sizeof buf);
    return true;
}

} // namespace zoq::platform
