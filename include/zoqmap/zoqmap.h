/* zoqmap's C interface: the file object behind an opaque handle, for hosts that can't use the
 * C++ classes (C programs, hosts of another compiler's ABI such as MSVC's, bindings from other
 * languages). C99, and valid C++; nothing of C++ crosses it and no exception leaves it.
 *
 * Every call but the version calls and zoqmap_error_text returns an int: 0, or the number of
 * the error, as the error table of docs/errors.md lists it. After a failure, zoqmap_last_error
 * fills the calling thread's snapshot of it (number, site, system error, function text, source
 * file). Handles are made and destroyed by the library; nothing the library allocates is freed by
 * the host, and nothing the host allocates is freed by the library. */
#ifndef ZOQMAP_ZOQMAP_H
#define ZOQMAP_ZOQMAP_H

#include <stddef.h>
#include <stdint.h>

#include "zoqmap_export.h"
#include "zoqmap_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The revision of this C interface: raised when a call or a field is added. */
#define ZOQMAP_C_INTERFACE 2

/* Error numbers. The library's own, as in the error table of docs/errors.md ... */
#define ZOQMAP_E_NOTHING_TO_DO 6 /* no output asked for, no file open, windows released */
#define ZOQMAP_E_DISK_FULL 8     /* a mapping or a write failed for lack of space */
#define ZOQMAP_E_MAP_FAILED 22   /* a mapping, cut or copy failed or was refused */
#define ZOQMAP_E_UNMAP_FAILED 23 /* an unmapping failed or was refused */
#define ZOQMAP_E_NOT_OPENED 24   /* open opened no file */
#define ZOQMAP_E_PAST_END 25     /* a read-only range past the end of the file */
#define ZOQMAP_E_NO_SIZE 26      /* the file's size can't be read */
#define ZOQMAP_E_WRITE_BACK 29   /* written data could not be made durable */
#define ZOQMAP_E_BAD_REQUEST 41  /* a size, offset or setting outside its range */
#define ZOQMAP_E_NEGATIVE 42     /* a cut to a negative length */
#define ZOQMAP_E_NO_HANDLE 43    /* a cut without a valid file handle */
/* ... and the C interface's. */
#define ZOQMAP_E_BAD_HANDLE 44   /* null, destroyed or not a handle of the library */
#define ZOQMAP_E_NULL_POINTER 45 /* a pointer the call needs is null */
#define ZOQMAP_E_NO_MEMORY 46    /* the library ran out of memory */
#define ZOQMAP_E_INTERNAL 47     /* the library failed in a way it has no number for */
#define ZOQMAP_E_SIZE_FIELD 48   /* a struct's size field is too small for its first fields */

/* Open modes. */
#define ZOQMAP_OPEN_READ_ONLY 0         /* must exist; window size 0x230000, limit 6 */
#define ZOQMAP_OPEN_READ_WRITE_CREATE 2 /* created if missing (0666 less the umask) */

/* alloc's flag: the window is mapped exactly as long as the request. */
#define ZOQMAP_ALLOC_EXACT 1

/* Access patterns: the advice each window gets when it is mapped (ACE_MemoryMappedFile::
 * AccessPattern; Linux only, a Windows view gets none). */
#define ZOQMAP_ACCESS_AUTOMATIC 0  /* the default: random for a read-only miss out of order */
#define ZOQMAP_ACCESS_NORMAL 1     /* no advice */
#define ZOQMAP_ACCESS_SEQUENTIAL 2 /* read far ahead of the faults */
#define ZOQMAP_ACCESS_RANDOM 3     /* no read-around of the faults */

/* A file object. Opaque: the host never looks inside. */
typedef struct zoqmap_file zoqmap_file;

/* The calling thread's last failure. The caller sets size to sizeof(zoqmap_error_info); the
 * library fills only the fields that lie within it, so a host built against an older, shorter
 * struct keeps working. Texts are terminated and cut to fit. */
typedef struct zoqmap_error_info {
    uint32_t size;
    int32_t error;        /* 0: no call of this thread has failed yet */
    int32_t site;         /* where it was raised, as in the error table */
    int32_t system_error; /* errno (on Windows: GetLastError) of the failed call, or 0 */
    char function[1024];  /* the function text of the error table, formatted */
    char file[256];       /* the library's source file that raised it */
} zoqmap_error_info;

/* What a file object holds and has done; the fields of ZOQ_Statistics in docs/cpp-api.md. size as
 * for zoqmap_error_info. */
typedef struct zoqmap_statistics {
    uint32_t size;
    int32_t windows;
    int32_t windows_in_use;
    int32_t windows_idle;
    int32_t window_limit;
    int32_t data_size_declared;
    int64_t maps;
    int64_t recycles;
    int64_t unmaps;
    int64_t mapped_bytes;
    int64_t peak_bytes;
    int64_t grown_bytes;
    int64_t file_size;
    int64_t data_size;
    int32_t open;
    int32_t locked;
    int32_t size_kept;
    int32_t copy_on_write;
} zoqmap_statistics;

/* ---- Version */

/* ZOQMAP_VERSION of the loaded library (major * 10000 + minor * 100 + patch). zoqmap_version()
 * (zoqmap_version.h) gives it as text. */
ZOQ_EXPORT int32_t zoqmap_version_number(void);
/* ZOQMAP_C_INTERFACE of the loaded library. */
ZOQ_EXPORT int32_t zoqmap_c_interface(void);

/* ---- Errors */

/* Copies the calling thread's snapshot into *out (see zoqmap_error_info). Refusals of this call
 * (45, 48) leave the snapshot as it was. */
ZOQ_EXPORT int zoqmap_last_error(zoqmap_error_info* out);
/* A static English text for an error number; never null, never to be freed. */
ZOQ_EXPORT const char* zoqmap_error_text(int error);

/* ---- The file object's life */

/* Makes a file object for the file named by `name`, UTF-8: on Linux its bytes are the name
 * as they are, whatever the locale; on Windows they are converted to UTF-16. Nothing is opened
 * yet. window_size is the writer's window size in bytes, 0 to 2^31 - 1. */
ZOQ_EXPORT int zoqmap_file_create(const char* name, int64_t window_size, zoqmap_file** out);
#if defined(_WIN32)
/* The same with a UTF-16 name. */
ZOQ_EXPORT int zoqmap_file_create_w(const wchar_t* name, int64_t window_size, zoqmap_file** out);
#endif
/* Closes the file if it is open (as zoqmap_file_close(file, 0), errors dropped) and destroys
 * the object; the handle is dead afterwards and later calls with it return 44. A null handle
 * is accepted and does nothing. */
ZOQ_EXPORT int zoqmap_file_destroy(zoqmap_file* file);

/* Window size: a multiple of both page_size and 0x70000 (their least common multiple times
 * multiplier), and the number of idle windows kept before one is recycled. */
ZOQ_EXPORT int zoqmap_file_set_window(zoqmap_file* file, int64_t page_size, int32_t window_limit,
                                      int32_t multiplier);
/* Each output may be null. */
ZOQ_EXPORT int zoqmap_file_window(zoqmap_file* file, int32_t* window_size, int32_t* window_limit,
                                  int32_t* read_only);

/* How the host will read the file: one of ZOQMAP_ACCESS_*, for the windows mapped from now
 * on and those mapped already (AUTOMATIC leaves those as they are); may be set before open.
 * Any other value is refused (41, site 885) and nothing changes. */
ZOQ_EXPORT int zoqmap_file_set_access_pattern(zoqmap_file* file, int32_t pattern);
ZOQ_EXPORT int zoqmap_file_access_pattern(zoqmap_file* file, int32_t* out);

/* mode: ZOQMAP_OPEN_READ_ONLY or ZOQMAP_OPEN_READ_WRITE_CREATE. */
ZOQ_EXPORT int zoqmap_file_open(zoqmap_file* file, int32_t mode);
/* Releases the windows, cuts the file to the declared data size and closes it; non-zero
 * abandon lets go of the mapping object without closing its descriptor. 0 when no file is
 * open. Pointers from alloc die with it. */
ZOQ_EXPORT int zoqmap_file_close(zoqmap_file* file, int32_t abandon);
/* Unmaps the mapping object's current region. */
ZOQ_EXPORT int zoqmap_file_close_map(zoqmap_file* file);

/* ---- Bytes through the windows */

/* *out points at file offset `offset`, valid for `size` bytes until zoqmap_file_free of it or
 * until the windows are released. flag: 0 or ZOQMAP_ALLOC_EXACT. */
ZOQ_EXPORT int zoqmap_file_alloc(zoqmap_file* file, int64_t size, int64_t offset, int32_t flag,
                                 void** out);
ZOQ_EXPORT int zoqmap_file_free(zoqmap_file* file, void* ptr);
/* *out: 1 when [ptr, ptr + length) lies in one mapped window, else 0. length: 0 to 2^32 - 1. */
ZOQ_EXPORT int zoqmap_file_is_valid(zoqmap_file* file, const void* ptr, int64_t length,
                                    int32_t* out);

/* ---- Sizes */

/* The declared data size. */
ZOQ_EXPORT int zoqmap_file_get_size(zoqmap_file* file, int64_t* out);
/* Declares the data size Close cuts the file to; -1 keeps the size as known and releases the
 * windows. Below -1 is refused (41). */
ZOQ_EXPORT int zoqmap_file_set_data_size(zoqmap_file* file, int64_t size);
/* The file's size and last-write time: the open file's, or else the named file's (0 and 0 when
 * it can't be examined). *is_open (may be null) is 1 when they come from the open file. size
 * and time may not both be null. */
ZOQ_EXPORT int zoqmap_file_info(zoqmap_file* file, int64_t* size, int64_t* time, int32_t* is_open);

/* ---- Copies through the file */

/* Copies [offset, offset + size) into buffer; *copied (may be null): the bytes copied, fewer
 * than size only where the file ends first. */
ZOQ_EXPORT int zoqmap_file_read_at(zoqmap_file* file, int64_t offset, void* buffer, int64_t size,
                                   int64_t* copied);
/* Copies size bytes from buffer into the file at offset; *written (may be null): size. */
ZOQ_EXPORT int zoqmap_file_write_at(zoqmap_file* file, int64_t offset, const void* buffer,
                                    int64_t size, int64_t* written);
/* Makes what was written durable; non-zero async only starts the write-back. */
ZOQ_EXPORT int zoqmap_file_flush(zoqmap_file* file, int32_t async);

/* ---- Statistics */

/* Fills *out (see zoqmap_statistics); out->open says whether a file is open. */
ZOQ_EXPORT int zoqmap_file_statistics(zoqmap_file* file, zoqmap_statistics* out);

#ifdef __cplusplus
}
#endif

#endif
