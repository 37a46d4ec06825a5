// How the library reports a failure: write the error record, then throw the token.
#ifndef ZOQMAP_RAISE_H
#define ZOQMAP_RAISE_H

#include <cerrno>

#include "zoq_sites.h"

// Messages are formatted into at most this many characters plus the terminator.
inline constexpr int ZOQ_MESSAGE_MAX = 1023;

// Raises at the entry's site with its documented text.
[[noreturn]] __attribute__((cold)) void zoq_raise(const char* file, const zoq::Site& entry,
                                                  int error);

// Raises at the entry's site with a function text composed already (a formatted message).
[[noreturn]] __attribute__((cold)) void zoq_raise_text(const char* file, const zoq::Site& entry,
                                                       int error, const char* text);

// Formats the function text (cut at ZOQ_MESSAGE_MAX characters) on the stack, then raises.
[[noreturn]] __attribute__((cold)) void zoq_raise_fmt(const char* file, const zoq::Site& entry,
                                                      int error, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats a message into a fixed buffer, cut at ZOQ_MESSAGE_MAX characters.
void zoq_format(char (&buf)[ZOQ_MESSAGE_MAX + 1], const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Renders a pointer as the Windows run-time's %p does: 16 upper-case hex digits.
struct zoq_ptr_text {
    char text[17];
};
zoq_ptr_text zoq_format_ptr(const void* p);

namespace zoq {
// The number a failed mapping reports: a full disk has a number of its own.
inline int mapping_error(const Site& entry, int lastError) {
    return entry.diskFullIsEight && lastError == ENOSPC ? err::kDiskFull : entry.error;
}
} // namespace zoq

// Every macro takes the table entry first. Site numbers are fixed values, never __LINE__.
#define ZOQ_RAISE(entry) zoq_raise(__FILE__, (entry), (entry).error)
#define ZOQ_RAISE_ERROR(entry, error) zoq_raise(__FILE__, (entry), (error))
#define ZOQ_RAISE_TEXT(entry, error, text) zoq_raise_text(__FILE__, (entry), (error), (text))
#define ZOQ_RAISE_FMT(entry, error, ...) zoq_raise_fmt(__FILE__, (entry), (error), __VA_ARGS__)

#endif
