// File names: the wide name in the narrow form the system's file calls (and every message) take,
// converted by the run-time in the current locale, the same way on every platform.
#include <climits>
#include <cstdlib>
#include <cwchar>

#include "platform/platform.h"

namespace zoq::platform {

namespace {

// The text for messages of a name that doesn't convert whole: each character that converts,
// '?' for each that doesn't, as much as fits. False when not all of it fits.
bool lossy(const std::wstring& wide, Name& buf) {
    std::size_t at = 0;
    std::mbstate_t state{};
    for (const wchar_t c : wide) {
        char one[MB_LEN_MAX];
        std::size_t n = std::wcrtomb(one, c, &state);
        if (n == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            one[0] = '?';
            n = 1;
        }
        if (at + n >= sizeof buf) {
            buf[at] = '\0';
            return false;
        }
        for (std::size_t i = 0; i < n; ++i)
            buf[at++] = one[i];
    }
    buf[at] = '\0';
    return true;
}

} // namespace

bool narrow(const std::wstring& wide, Name& buf) {
    // An embedded null would silently shorten the name to a different file.
    if (wide.find(L'\0') != std::wstring::npos) {
        buf[0] = '\0';
        return false;
    }
    // Measured first: converting straight into the buffer stops, without a terminator, before
    // a character that would straddle its end, and reports a length that looks like a fit.
    const std::size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
    if (n == static_cast<std::size_t>(-1))
        return lossy(wide, buf) && reaches_the_file(buf, false, wide);
    if (n >= sizeof buf) {
        // No room for the terminator: keep a terminated prefix for messages only.
        buf[std::wcstombs(buf, wide.c_str(), sizeof buf - 1)] = '\0';
        return false;
    }
    // Checked again: a run-time may measure a name it then fails to convert (msvcrt's C locale
    // measures characters past Latin-1).
    if (std::wcstombs(buf, wide.c_str(), sizeof buf) != n) {
        return lossy(wide, buf) && reaches_the_file(buf, false, wide);
    }
    // A name the system would read as another file's is refused; the text stays for messages.
    return reaches_the_file(buf, true, wide);
}

} // namespace zoq::platform
