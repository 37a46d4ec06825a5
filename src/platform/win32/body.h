// What the Windows body's files share: how a failed call is reported, and the narrow name read
// back through the OEM code page.
#ifndef ZOQMAP_PLATFORM_WIN32_BODY_H
#define ZOQMAP_PLATFORM_WIN32_BODY_H

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace zoq::platform::win32 {

// A failed system call: -1, with errno and the system's code both its code, as ACE leaves them
// after its own failed calls, so that no errno of an earlier failure stands in for it.
inline int failed() {
    set_last_error(static_cast<int>(::GetLastError()));
    return -1;
}

// The narrow name in wide form, as the system's wide calls take it: OEM code page, no flags
// (MultiByteToWideChar measures first, then converts). False when it doesn't convert or fit.
inline bool widen_oem(const char* narrow, wchar_t (&wide)[kNameMax]) {
    const int n = ::MultiByteToWideChar(CP_OEMCP, 0, narrow, -1, nullptr, 0);
    if (n <= 0 || static_cast<std::size_t>(n) > kNameMax) return false;
    return ::MultiByteToWideChar(CP_OEMCP, 0, narrow, -1, wide, n) == n;
}

} // namespace zoq::platform::win32

#endif
