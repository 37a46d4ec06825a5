// Raising: the site's entry and the composed text into the record, then the token thrown.
#include "error/raise.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ACE_Objects.h"

// The only maker of tokens that carry a system error.
struct ZoqRaiseAccess {
    [[noreturn]] static void raise(const char* file, const char* text, int site, int error,
                                   int systemError) {
        throw ZOQ_ErrorHandler(file, text, site, error, systemError);
    }
};

void zoq_raise(const char* file, const zoq::Site& entry, int error, int systemError) {
    ZoqRaiseAccess::raise(file, entry.text, entry.site, error, systemError);
}

void zoq_raise_text(const char* file, const zoq::Site& entry, int error, int systemError,
                    const char* text) {
    ZoqRaiseAccess::raise(file, text, entry.site, error, systemError);
}

// The formats come from the site table, whose rows a test renders against the documented texts.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void zoq_raise_fmt(const char* file, const zoq::Site& entry, int error, int systemError, ...) {
    char text[ZOQ_MESSAGE_MAX + 1];
    va_list args;
    va_start(args, systemError);
    std::vsnprintf(text, sizeof text, entry.format, args);
    va_end(args);
    ZoqRaiseAccess::raise(file, text, entry.site, error, systemError);
}

void zoq_format(char (&buf)[ZOQ_MESSAGE_MAX + 1], const zoq::Site* entry, ...) {
    va_list args;
    va_start(args, entry);
    std::vsnprintf(buf, sizeof buf, entry->format, args);
    va_end(args);
}

zoq::PointerText zoq_format_ptr(const void* p) {
    zoq::PointerText out;
    std::snprintf(out.text, sizeof out.text, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
    return out;
}
