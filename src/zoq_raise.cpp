/*
 * Turns a failure into a thrown ZOQ_ErrorHandler, its text either passed in or first formatted on
 * the stack and cut at ZOQ_MESSAGE_MAX characters; zoq_format() applies the same cut without
 * throwing.
 */
#include "zoq_raise.h"

#include <cstdarg>
#include <cstdio>

#include "ACE_Objects.h"

void zoq_raise(const char* file, const char* func, int site, int error) {
    throw ZOQ_ErrorHandler(file, func, site, error);
}

void zoq_raise_fmt(const char* file, int site, int error, const char* fmt, ...) {
    char text[ZOQ_MESSAGE_MAX + 1];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    throw ZOQ_ErrorHandler(file, text, site, error);
}

void zoq_format(char (&buf)[ZOQ_MESSAGE_MAX + 1], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
}
