// File names: the wide name in the narrow form the system's file calls take, converted by the
// run-time in the current locale, the same way on every platform; a name the locale can't
// convert is the platform's to spell, or refused.
#include <cstdlib>

#include "platform/platform.h"

namespace zoq::platform {

bool narrow(const std::wstring& wide, Name& buf) {
    // An embedded null would silently shorten the name to a different file.
    if (wide.find(L'\0') != std::wstring::npos) {
        buf[0] = '\0';
        return false;
    }
    // Measured first: converting straight into the buffer stops, without a terminator, before
    // a character that would straddle its end, and reports a length that looks like a fit.
    const std::size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
    if (n == static_cast<std::size_t>(-1)) return spell_unconvertible(wide, buf);
    if (n >= sizeof buf) {
        // No room for the terminator: keep a terminated prefix for messages only.
        buf[std::wcstombs(buf, wide.c_str(), sizeof buf - 1)] = '\0';
        return false;
    }
    std::wcstombs(buf, wide.c_str(), sizeof buf);
    // A name the system would read as another file's is refused; the prefix stays for messages.
    return names_the_same_file(buf, wide);
}

} // namespace zoq::platform
