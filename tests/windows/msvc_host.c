/* A host built with the MSVC ABI (clang --target=x86_64-pc-windows-msvc, lld-link) against the
 * installed zoqmap.lib. No MSVC run-time exists here, so it is freestanding: its own entry
 * point, its own memset and memcpy (which the compiler may call), and nothing but zoqmap.dll and
 * kernel32. It writes records through alloc, declares the size, closes, reopens read only,
 * reads back through read_at, and reads the snapshot of a refused call. Exit code 0: every
 * check held; otherwise the number of the first check that failed. */
#include <stddef.h>
#include <stdint.h>

#include "zoqmap/zoqmap.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long n,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) int __stdcall DeleteFileW(const wchar_t* name);

void* memset(void* to, int c, size_t n);
void* memcpy(void* to, const void* from, size_t n);

void* memset(void* to, int c, size_t n) {
    unsigned char* p = (unsigned char*)to;
    while (n-- != 0)
        *p++ = (unsigned char)c;
    return to;
}

void* memcpy(void* to, const void* from, size_t n) {
    unsigned char* p = (unsigned char*)to;
    const unsigned char* q = (const unsigned char*)from;
    while (n-- != 0)
        *p++ = *q++;
    return to;
}

static size_t length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

static void say(const char* s) {
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)-11), s, (unsigned long)length(s), &written, NULL);
}

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

#define kRecords 64
#define kRecord 256

static unsigned char byte_of(int record, int i) {
    return (unsigned char)(record * 31 + i);
}

/* The check number of the first failure, 0 when all held. */
static int run(void) {
    const wchar_t* wide = L"msvc_h\u00f4te.dat";
    zoqmap_file* f = NULL;
    zoqmap_error_info info;
    unsigned char got[kRecord];
    int64_t n = 0;
    int r, i;

    if (zoqmap_version_number() != ZOQMAP_VERSION) return 1;
    if (!same(zoqmap_version(), ZOQMAP_VERSION_STRING)) return 2;
    DeleteFileW(wide);
    if (zoqmap_file_create("msvc_h\xc3\xb4te.dat", 0x70000, &f) != 0) return 3;
    if (zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE) != 0) return 4;
    for (r = 0; r < kRecords; ++r) {
        void* p = NULL;
        if (zoqmap_file_alloc(f, kRecord, (int64_t)r * kRecord, 0, &p) != 0 || p == NULL) return 5;
        for (i = 0; i < kRecord; ++i)
            ((unsigned char*)p)[i] = byte_of(r, i);
        if (zoqmap_file_free(f, p) != 0) return 6;
    }
    if (zoqmap_file_set_data_size(f, kRecords * kRecord) != 0) return 7;
    if (zoqmap_file_close(f, 0) != 0) return 8;
    if (zoqmap_file_destroy(f) != 0) return 9;

    /* Read back through the wide name. */
    if (zoqmap_file_create_w(wide, 0, &f) != 0) return 10;
    if (zoqmap_file_open(f, ZOQMAP_OPEN_READ_ONLY) != 0) return 11;
    for (r = 0; r < kRecords; ++r) {
        if (zoqmap_file_read_at(f, (int64_t)r * kRecord, got, kRecord, &n) != 0 || n != kRecord)
            return 12;
        for (i = 0; i < kRecord; ++i)
            if (got[i] != byte_of(r, i)) return 13;
    }
    if (zoqmap_file_read_at(f, kRecords * kRecord, got, 1, &n) != 0 || n != 0) return 14;

    /* A refused call and its snapshot. */
    if (zoqmap_file_write_at(f, 0, got, 1, NULL) != ZOQMAP_E_MAP_FAILED) return 15;
    info.size = sizeof info;
    if (zoqmap_last_error(&info) != 0) return 16;
    if (info.error != 22 || info.site != 877 ||
        !same(info.function, "ACE_MemoryMappedFile::WriteAt"))
        return 17;
    if (zoqmap_file_destroy(f) != 0) return 18;
    if (zoqmap_file_close(f, 0) != ZOQMAP_E_BAD_HANDLE) return 19;
    if (zoqmap_last_error(&info) != 0 || info.error != 44 || info.site != 901) return 20;
    if (!DeleteFileW(wide)) return 21;
    return 0;
}

void mainCRTStartup(void) {
    const int failed = run();
    if (failed == 0) {
        say("msvc_host: every check held\n");
    } else {
        char text[] = "msvc_host: check 00 failed\n";
        text[17] = (char)('0' + failed / 10 % 10);
        text[18] = (char)('0' + failed % 10);
        say(text);
    }
    ExitProcess((unsigned int)failed);
}
