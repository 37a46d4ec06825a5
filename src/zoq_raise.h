// How the library reports a failure: write the error record, then throw the token.
#ifndef ZOQMAP_RAISE_H
#define ZOQMAP_RAISE_H

// Messages are formatted into at most this many characters plus the terminator.
inline constexpr int ZOQ_MESSAGE_MAX = 1023;

[[noreturn]] __attribute__((cold)) void zoq_raise(const char* file, const char* func, int site,
                                                  int error);

// Formats the function text (cut at ZOQ_MESSAGE_MAX characters) on the stack, then raises.
[[noreturn]] __attribute__((cold)) void zoq_raise_fmt(const char* file, int site, int error,
                                                      const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats a message into a fixed buffer, cut at ZOQ_MESSAGE_MAX characters.
void zoq_format(char (&buf)[ZOQ_MESSAGE_MAX + 1], const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Site numbers are fixed values documented in the README's error table, never __LINE__.
#define ZOQ_RAISE(func, site, error) zoq_raise(__FILE__, (func), (site), (error))
#define ZOQ_RAISE_FMT(site, error, ...) zoq_raise_fmt(__FILE__, (site), (error), __VA_ARGS__)

#endif
