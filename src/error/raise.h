// How the library reports a failure: write the error record, then throw the token.
#ifndef ZOQMAP_RAISE_H
#define ZOQMAP_RAISE_H

#include "error/sites.h"
#include "platform/platform.h"

// Messages are formatted into at most this many characters plus the terminator.
inline constexpr int ZOQ_MESSAGE_MAX = 1023;

// Each raise records, beside the number, the system error the site's entry lets through (see
// zoq::system_error).

// Raises at the entry's site with its documented text.
[[noreturn]] __attribute__((cold)) void zoq_raise(const char* file, const zoq::Site& entry,
                                                  int error, int systemError);

// Raises at the entry's site with a function text composed already (a formatted message).
[[noreturn]] __attribute__((cold)) void zoq_raise_text(const char* file, const zoq::Site& entry,
                                                       int error, int systemError,
                                                       const char* text);

// Formats the function text with the entry's format (cut at ZOQ_MESSAGE_MAX characters) on the
// stack, then raises.
[[noreturn]] __attribute__((cold)) void zoq_raise_fmt(const char* file, const zoq::Site& entry,
                                                      int error, int systemError, ...);

// Formats the entry's message into a fixed buffer, cut at ZOQ_MESSAGE_MAX characters.
void zoq_format(char (&buf)[ZOQ_MESSAGE_MAX + 1], const zoq::Site* entry, ...);

namespace zoq {
struct PointerText {
    char text[17];
};
} // namespace zoq
// Renders a pointer as the Windows run-time's %p does: 16 upper-case hex digits.
zoq::PointerText zoq_format_ptr(const void* p);

namespace zoq {
// The number a failed mapping reports: a full disk has a number of its own.
inline int mapping_error(const Site& entry, int lastError) {
    return entry.reportsDiskFull && platform::failure_of(lastError) == platform::Failure::DiskFull
               ? err::kDiskFull
               : entry.error;
}

// The system error a raise at the entry's site records: the last error of the failed call at a
// site that follows one, 0 at a refusal whatever the last error holds.
inline int system_error(const Site& entry, int lastError) {
    return entry.afterSystemCall ? lastError : 0;
}
} // namespace zoq

// Every macro takes the table entry first. Site numbers are fixed values, never __LINE__.
// These take the last error as it is at the raise: for raises right after the call.
#define ZOQ_RAISE(entry)                                                                           \
    zoq_raise(__FILE__, (entry), (entry).error,                                                    \
              zoq::system_error((entry), zoq::platform::last_error()))
#define ZOQ_RAISE_ERROR(entry, error)                                                              \
    zoq_raise(__FILE__, (entry), (error), zoq::system_error((entry), zoq::platform::last_error()))
#define ZOQ_RAISE_TEXT(entry, error, text)                                                         \
    zoq_raise_text(__FILE__, (entry), (error),                                                     \
                   zoq::system_error((entry), zoq::platform::last_error()), (text))
#define ZOQ_RAISE_FMT(entry, error, ...)                                                           \
    zoq_raise_fmt(__FILE__, (entry), (error),                                                      \
                  zoq::system_error((entry), zoq::platform::last_error()), __VA_ARGS__)
// These take the last error saved by the caller: for raises after further calls (a failed
// mapping closes the object first), or with 0 where no call was made.
#define ZOQ_RAISE_ERROR_SAVED(entry, error, lastError)                                             \
    zoq_raise(__FILE__, (entry), (error), zoq::system_error((entry), (lastError)))
#define ZOQ_RAISE_TEXT_SAVED(entry, error, lastError, text)                                        \
    zoq_raise_text(__FILE__, (entry), (error), zoq::system_error((entry), (lastError)), (text))
#define ZOQ_RAISE_FMT_SAVED(entry, error, lastError, ...)                                          \
    zoq_raise_fmt(__FILE__, (entry), (error), zoq::system_error((entry), (lastError)), __VA_ARGS__)

#endif
