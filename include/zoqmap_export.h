// One macro marks every class the library exports; everything else stays hidden.
#ifndef ZOQMAP_EXPORT_H
#define ZOQMAP_EXPORT_H

#if defined(_WIN32)
// A DLL exports by declaration: the library's own build marks its classes for export, a host
// for import. Code linked with the library's static archive (its own tests) needs neither.
#if defined(ZOQMAP_BUILDING)
#define ZOQ_EXPORT __declspec(dllexport)
#elif defined(ZOQMAP_STATIC)
#define ZOQ_EXPORT
#else
#define ZOQ_EXPORT __declspec(dllimport)
#endif
#else
#define ZOQ_EXPORT __attribute__((visibility("default")))
#endif

#endif
