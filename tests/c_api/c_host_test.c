/* A C host of the C interface, built as C99 with every warning an error: every call on its main
 * path, every call fed its bad inputs (null and destroyed handles, null pointers, negative and
 * overflowing sizes, calls out of order) with the number and snapshot each must give, two
 * threads failing at once, and names passed as bytes. Runs in a directory of its own under
 * /tmp on POSIX systems (in the current one on Windows); exits 0 when every check held. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#endif
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include "zoqmap/zoqmap.h"

/* Written by CHECK and expect_error without a lock, so only the main thread may use those two;
   thread_body returns a count instead. main exits with 1 when this is not 0. */
static int failures = 0;

/* Counts a failure and goes on, so one run reports all the checks that fail. The do/while makes it
   a single statement, which lets it stand as the unbraced branch of an if with an else, as in
   test_bad_handles. The condition is evaluated once, so it may hold the call under test. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ++failures;                                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

/* rc must be `error`, and this thread's snapshot must say the same, at `site`. */
static void expect_error(const char* what, int rc, int error, int site) {
    /* The call under test ran while the arguments were evaluated, so the snapshot read here is
       still its own. A library call that fails in between would replace it. */
    zoqmap_error_info info;
    /* The caller states the struct's size before the call; a size too small to hold the fields is
       refused with 48. */
    info.size = sizeof info;
    /* A wrong return ends the comparison here, so one bad call counts as one failure, not two. */
    if (rc != error) {
        ++failures;
        fprintf(stderr, "%s: returned %d, expected %d\n", what, rc, error);
        return;
    }
    if (zoqmap_last_error(&info) != 0) {
        ++failures;
        fprintf(stderr, "%s: no snapshot\n", what);
        return;
    }
    /* Besides the number and the site, the function and file texts must have been filled in, and
       the size must come back as the full struct's. */
    if (info.error != error || info.site != site || info.function[0] == '\0' ||
        info.file[0] == '\0' || info.size != sizeof info) {
        ++failures;
        fprintf(stderr, "%s: snapshot %d at %d (%s, %s), expected %d at %d\n", what, info.error,
                info.site, info.function, info.file, error, site);
    }
}

/* ---- The main path */

static void fill(unsigned char* p, int n, int seed) {
    int i;
    /* The cast keeps the low 8 bits: with seed 3 the bytes run 3, 10, 17, and at i = 37 the sum
       262 is stored as 6. As 7 is odd, the pattern repeats only after 256 bytes, so data shifted
       by less than that doesn't compare equal. */
    for (i = 0; i < n; ++i)
        p[i] = (unsigned char)(i * 7 + seed);
}

static void test_version(void) {
    /* The structs' layout is part of the ABI: a change is made on purpose, with this check. */
    CHECK(sizeof(zoqmap_error_info) == 1296 && offsetof(zoqmap_error_info, function) == 16);
    CHECK(sizeof(zoqmap_statistics) == 104 && offsetof(zoqmap_statistics, maps) == 24);
    /* The macros come from the header this host was built with, the calls from the library it runs
       with: a mismatched pair fails here. */
    CHECK(zoqmap_version_number() == ZOQMAP_VERSION);
    CHECK(strcmp(zoqmap_version(), ZOQMAP_VERSION_STRING) == 0);
    CHECK(zoqmap_c_interface() == ZOQMAP_C_INTERFACE);
    CHECK(strcmp(zoqmap_error_text(0), "no error") == 0);
    /* A number the library doesn't know still gets a text, and one that can't be mistaken for the
       bad handle's. */
    CHECK(strcmp(zoqmap_error_text(ZOQMAP_E_BAD_HANDLE), zoqmap_error_text(-12345)) != 0);
    CHECK(zoqmap_error_text(-12345) != NULL);
}

/* Writes a file through a mapped region and through write_at, closes it, then reads the same bytes
   back through a second object opened read only. The offsets used are 0 to 4095 for the pattern,
   8192 for "hello" and 16384 for the declared end. */
static void test_round_trip(void) {
    const char* name = "c_host_round_trip.dat";
    zoqmap_file* f = NULL;
    void* p = NULL;
    int32_t valid = 0, window = 0, limit = 0, read_only = -1, is_open = -1, pattern = -1;
    int64_t n = -1, size = -1, time = -1;
    unsigned char expect[4096], got[4096];
    zoqmap_statistics st;

    /* A file left from before would bring its own size and contents to the checks below. */
    remove(name);
    CHECK(zoqmap_file_create(name, 0x70000, &f) == 0 && f != NULL);
    /* Page size 4096, limit 4, multiplier 1. The product, 4096, is below the 0x70000 given to
       create, and the window reported next is still 0x70000; only the limit changes. */
    CHECK(zoqmap_file_set_window(f, 4096, 4, 1) == 0);
    CHECK(zoqmap_file_window(f, &window, &limit, &read_only) == 0);
    CHECK(window == 0x70000 && limit == 4 && read_only == 0);
    CHECK(zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE) == 0);

    CHECK(zoqmap_file_alloc(f, 4096, 0, 0, &p) == 0 && p != NULL);
    fill(expect, 4096, 3);
    /* A failed alloc is already counted above; the guard keeps it from ending the run in a crash. */
    if (p != NULL) memcpy(p, expect, 4096);
    CHECK(zoqmap_file_is_valid(f, p, 4096, &valid) == 0 && valid == 1);
    CHECK(zoqmap_file_free(f, p) == 0);
    /* Written past the 4096 bytes mapped above, so the second object's reads at 8192 check
       write_at and not the region. */
    CHECK(zoqmap_file_write_at(f, 8192, "hello", 5, &n) == 0 && n == 5);
    /* The declared size lies past the last byte written (8197). It must show in get_size and the
       statistics while open, and as the file's size after the close. */
    CHECK(zoqmap_file_set_data_size(f, 16384) == 0);
    CHECK(zoqmap_file_get_size(f, &size) == 0 && size == 16384);
    CHECK(zoqmap_file_flush(f, 0) == 0);
    /* Filled with 0x55 so that a field the call leaves unwritten can't pass as a plausible 0 or 1.
       The size is set after the fill, which would otherwise overwrite it. */
    memset(&st, 0x55, sizeof st);
    st.size = sizeof st;
    CHECK(zoqmap_file_statistics(f, &st) == 0);
    /* The counts of windows and maps are checked only from below, since how many a run needs is
       the library's choice. The declared flag is 1 because of the set_data_size call above. */
    CHECK(st.size == sizeof st && st.open == 1 && st.windows >= 1 && st.maps >= 1 &&
          st.data_size == 16384 && st.data_size_declared == 1);
    CHECK(zoqmap_file_info(f, &size, &time, &is_open) == 0 && is_open == 1);
    CHECK(zoqmap_file_close(f, 0) == 0);
    /* Info still answers on a closed object, and a null pointer skips an output that isn't wanted. */
    CHECK(zoqmap_file_info(f, &size, NULL, &is_open) == 0 && is_open == 0 && size == 16384);
    CHECK(zoqmap_file_statistics(f, &st) == 0 && st.open == 0 && st.file_size == 16384);

    /* A closed object stays closed: read back through a new one, read only, through the
     * copies and through a window. */
    CHECK(zoqmap_file_destroy(f) == 0);
    /* A window of 0 is accepted by create, unlike the negative one tried in k_cases. */
    CHECK(zoqmap_file_create(name, 0, &f) == 0);
    CHECK(zoqmap_file_access_pattern(f, &pattern) == 0 && pattern == ZOQMAP_ACCESS_AUTOMATIC);
    /* Set before the open, so the query after it shows that opening keeps the pattern. */
    CHECK(zoqmap_file_set_access_pattern(f, ZOQMAP_ACCESS_RANDOM) == 0);
    CHECK(zoqmap_file_open(f, ZOQMAP_OPEN_READ_ONLY) == 0);
    /* Opening read only turns read_only to 1; the first object, asked before its open, reported 0. */
    CHECK(zoqmap_file_window(f, NULL, NULL, &read_only) == 0 && read_only == 1);
    CHECK(zoqmap_file_access_pattern(f, &pattern) == 0 && pattern == ZOQMAP_ACCESS_RANDOM);
    CHECK(zoqmap_file_read_at(f, 0, got, 4096, &n) == 0 && n == 4096);
    CHECK(memcmp(got, expect, 4096) == 0);
    /* Only 100 bytes lie between 16284 and the end at 16384: a read that runs past the end
       succeeds and reports the shorter count. */
    CHECK(zoqmap_file_read_at(f, 16384 - 100, got, 4096, &n) == 0 && n == 100);
    /* The count is optional: a null pointer for it is not an error. */
    CHECK(zoqmap_file_read_at(f, 8192, got, 5, NULL) == 0 && memcmp(got, "hello", 5) == 0);
    /* With the exact flag the pointer must stand for offset 8192 itself, which the comparison with
       "hello" shows. */
    CHECK(zoqmap_file_alloc(f, 16, 8192, ZOQMAP_ALLOC_EXACT, &p) == 0 && p != NULL);
    if (p != NULL) CHECK(memcmp(p, "hello", 5) == 0);
    CHECK(zoqmap_file_free(f, p) == 0);
    /* A refused pattern leaves the one set. */
    expect_error("set_access_pattern 7", zoqmap_file_set_access_pattern(f, 7), 41, 885);
    CHECK(zoqmap_file_access_pattern(f, &pattern) == 0 && pattern == ZOQMAP_ACCESS_RANDOM);
    CHECK(zoqmap_file_set_access_pattern(f, ZOQMAP_ACCESS_SEQUENTIAL) == 0);
    CHECK(zoqmap_file_access_pattern(f, &pattern) == 0 && pattern == ZOQMAP_ACCESS_SEQUENTIAL);
    /* Offset 16384 is the first byte past the end, and a file open read only can't be extended to
       hold it. */
    expect_error("alloc past the end, read only", zoqmap_file_alloc(f, 16, 16384, 0, &p), 25, 840);
    /* p still held the address of the region freed above, so a null here shows that the failed
       alloc wrote its output. */
    CHECK(p == NULL);
    expect_error("write_at, read only", zoqmap_file_write_at(f, 0, "x", 1, &n), 22, 877);
    CHECK(zoqmap_file_close_map(f) == 0);
    CHECK(zoqmap_file_close(f, 0) == 0);
    CHECK(zoqmap_file_destroy(f) == 0);
    remove(name);
}

/* ---- Bad inputs: every call, by table */

enum { kNullHandle, kDestroyed, kMadeUp, kHandleKinds };

/* One call with its other arguments valid, given the handle to try. */
typedef int (*call_fn)(zoqmap_file* f);

/* Ordinary memory, not part of a mapping. It serves as the buffer of the 8-byte transfers and as
   the address given to free and is_valid. */
static unsigned char g_buf[64];

static int c_set_window(zoqmap_file* f) {
    return zoqmap_file_set_window(f, 4096, 3, 1);
}
static int c_window(zoqmap_file* f) {
    int32_t a, b, c;
    return zoqmap_file_window(f, &a, &b, &c);
}
static int c_set_access_pattern(zoqmap_file* f) {
    return zoqmap_file_set_access_pattern(f, ZOQMAP_ACCESS_SEQUENTIAL);
}
static int c_access_pattern(zoqmap_file* f) {
    int32_t p;
    return zoqmap_file_access_pattern(f, &p);
}
static int c_open(zoqmap_file* f) {
    return zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE);
}
static int c_close(zoqmap_file* f) {
    return zoqmap_file_close(f, 0);
}
static int c_close_map(zoqmap_file* f) {
    return zoqmap_file_close_map(f);
}
static int c_alloc(zoqmap_file* f) {
    void* p;
    return zoqmap_file_alloc(f, 16, 0, 0, &p);
}
/* g_buf never came from alloc, so the expected bad handle error also shows that the handle is
   judged before the pointer. */
static int c_free(zoqmap_file* f) {
    return zoqmap_file_free(f, g_buf);
}
static int c_is_valid(zoqmap_file* f) {
    int32_t v;
    return zoqmap_file_is_valid(f, g_buf, 1, &v);
}
static int c_get_size(zoqmap_file* f) {
    int64_t s;
    return zoqmap_file_get_size(f, &s);
}
static int c_set_data_size(zoqmap_file* f) {
    return zoqmap_file_set_data_size(f, 10);
}
/* One output may be null here, but not all three: that is a failure of its own, 6 at 176. */
static int c_info(zoqmap_file* f) {
    int64_t s, t;
    return zoqmap_file_info(f, &s, &t, NULL);
}
static int c_read_at(zoqmap_file* f) {
    return zoqmap_file_read_at(f, 0, g_buf, 8, NULL);
}
static int c_write_at(zoqmap_file* f) {
    return zoqmap_file_write_at(f, 0, g_buf, 8, NULL);
}
static int c_flush(zoqmap_file* f) {
    return zoqmap_file_flush(f, 0);
}
static int c_statistics(zoqmap_file* f) {
    zoqmap_statistics st;
    /* Without its size the struct would be a second wrong input, refused with 48 on a good handle. */
    st.size = sizeof st;
    return zoqmap_file_statistics(f, &st);
}
static int c_destroy(zoqmap_file* f) {
    return zoqmap_file_destroy(f);
}

/* The functions taking a handle, each tried with every kind of bad handle. The name serves only
   the messages. A new function of that sort needs a wrapper above and a row here. */
static const struct {
    const char* name;
    call_fn call;
} k_calls[] = {
    {"set_window", c_set_window},
    {"window", c_window},
    {"set_access_pattern", c_set_access_pattern},
    {"access_pattern", c_access_pattern},
    {"open", c_open},
    {"close", c_close},
    {"close_map", c_close_map},
    {"alloc", c_alloc},
    {"free", c_free},
    {"is_valid", c_is_valid},
    {"get_size", c_get_size},
    {"set_data_size", c_set_data_size},
    {"info", c_info},
    {"read_at", c_read_at},
    {"write_at", c_write_at},
    {"flush", c_flush},
    {"statistics", c_statistics},
    {"destroy", c_destroy},
};

/* Tries 18 calls with 3 kinds of handle, 54 in all. Each must give the bad handle error at site
   901, except destroy with a null handle, which returns 0. */
static void test_bad_handles(void) {
    zoqmap_file* live = NULL;
    zoqmap_file* dead = NULL;
    zoqmap_file* handles[kHandleKinds];
    /* In the order of the enum above, as the handles are: k picks from both arrays. */
    const char* kinds[kHandleKinds] = {"null handle", "destroyed handle", "made-up handle"};
    size_t i;
    int k;
    char what[128];

    /* A live handle made after the destroy may reuse the slot: the old handle still fails. */
    CHECK(zoqmap_file_create("c_host_bad_handle.dat", 0x70000, &dead) == 0);
    CHECK(zoqmap_file_destroy(dead) == 0);
    /* Made after the destroy on purpose: if the slot is used again, a stale handle that still
       matched it would reach this object. */
    CHECK(zoqmap_file_create("c_host_bad_handle.dat", 0x70000, &live) == 0);
    /* Compares the handles as values; neither is followed by this program. */
    CHECK(live != dead);
    handles[kNullHandle] = NULL;
    handles[kDestroyed] = dead;
    /* A number turned into a pointer, never given out by create. The library must refuse it
       without reading the address, which would most likely crash. */
    handles[kMadeUp] = (zoqmap_file*)(uintptr_t)0x7654321u;
    for (k = 0; k < kHandleKinds; ++k) {
        for (i = 0; i < sizeof k_calls / sizeof k_calls[0]; ++i) {
            snprintf(what, sizeof what, "%s with a %s", k_calls[i].name, kinds[k]);
            /* destroy takes a null handle as free takes a null pointer. */
            if (k == kNullHandle && k_calls[i].call == c_destroy)
                CHECK(c_destroy(NULL) == 0);
            else
                expect_error(what, k_calls[i].call(handles[k]), ZOQMAP_E_BAD_HANDLE, 901);
        }
    }
    /* The live handle was untouched by all of it. */
    CHECK(c_window(live) == 0);
    /* A return of 0 also shows that no destroy in the loop, stale or made up, took this object
       instead. */
    CHECK(zoqmap_file_destroy(live) == 0);
    expect_error("second destroy", zoqmap_file_destroy(live), ZOQMAP_E_BAD_HANDLE, 901);
}

/* Each case runs on a fresh object: closed (made, not opened), open for writing, or open and
 * then closed. */
enum { kMade, kOpen, kClosed };

/* Returns the number to compare with the row's error. The handle arrives in the row's state; a
   case about create may leave it unused. */
typedef int (*case_fn)(zoqmap_file* f);

static int b_create_null_name(zoqmap_file* f) {
    /* g starts as a valid handle, not null, so the check after the call shows that a failed create
       clears its output. If it doesn't, the -1 returned matches no row's error. */
    zoqmap_file* g = f;
    int rc = zoqmap_file_create(NULL, 0x70000, &g);
    return g == NULL ? rc : -1;
}
static int b_create_null_out(zoqmap_file* f) {
    (void)f;
    return zoqmap_file_create("c_host_x.dat", 0x70000, NULL);
}
static int b_create_negative_window(zoqmap_file* f) {
    zoqmap_file* g = f;
    int rc = zoqmap_file_create("c_host_x.dat", -1, &g);
    return g == NULL ? rc : -1;
}
static int b_create_window_2g(zoqmap_file* f) {
    zoqmap_file* g = f;
    /* 0x80000000 is 2147483648, one more than a signed 32-bit number holds; cut to 32 bits it
       would turn negative. */
    return zoqmap_file_create("c_host_x.dat", INT64_C(0x80000000), &g);
}
static int b_window_page_0(zoqmap_file* f) {
    return zoqmap_file_set_window(f, 0, 3, 1);
}
static int b_window_limit_negative(zoqmap_file* f) {
    return zoqmap_file_set_window(f, 4096, -1, 1);
}
static int b_window_multiplier_0(zoqmap_file* f) {
    return zoqmap_file_set_window(f, 4096, 3, 0);
}
static int b_window_too_big(zoqmap_file* f) {
    /* 4096 times 1000000 is 4096000000, past 2^31 (2147483648) though each factor alone fits in 32
       bits. */
    return zoqmap_file_set_window(f, 4096, 3, 1000000);
}
static int b_pattern_4(zoqmap_file* f) {
    return zoqmap_file_set_access_pattern(f, 4);
}
static int b_pattern_negative(zoqmap_file* f) {
    return zoqmap_file_set_access_pattern(f, -1);
}
static int b_pattern_null_out(zoqmap_file* f) {
    return zoqmap_file_access_pattern(f, NULL);
}
static int b_alloc_null_out(zoqmap_file* f) {
    return zoqmap_file_alloc(f, 16, 0, 0, NULL);
}
static int b_alloc_negative_size(zoqmap_file* f) {
    void* p;
    return zoqmap_file_alloc(f, -1, 0, 0, &p);
}
static int b_alloc_negative_offset(zoqmap_file* f) {
    void* p;
    return zoqmap_file_alloc(f, 16, -4096, 0, &p);
}
static int b_alloc_overflow(zoqmap_file* f) {
    void* p;
    /* Both numbers are valid alone, but the end, offset plus 16, is 8 past the largest int64_t.
       The row expects site 841, where a negative size or offset gives 837. */
    return zoqmap_file_alloc(f, 16, INT64_MAX - 8, 0, &p);
}
static int b_valid_null_out(zoqmap_file* f) {
    return zoqmap_file_is_valid(f, g_buf, 1, NULL);
}
static int b_valid_negative(zoqmap_file* f) {
    int32_t v;
    return zoqmap_file_is_valid(f, g_buf, -1, &v);
}
static int b_valid_4g(zoqmap_file* f) {
    int32_t v;
    /* 2^32 cut to 32 bits would be 0, so a length narrowed before the check would slip through as
       an empty range. */
    return zoqmap_file_is_valid(f, g_buf, INT64_C(0x100000000), &v);
}
static int b_get_size_null(zoqmap_file* f) {
    return zoqmap_file_get_size(f, NULL);
}
static int b_data_size_negative(zoqmap_file* f) {
    return zoqmap_file_set_data_size(f, -2);
}
static int b_info_no_output(zoqmap_file* f) {
    return zoqmap_file_info(f, NULL, NULL, NULL);
}
static int b_read_null_buffer(zoqmap_file* f) {
    return zoqmap_file_read_at(f, 0, NULL, 8, NULL);
}
static int b_read_negative_offset(zoqmap_file* f) {
    return zoqmap_file_read_at(f, -1, g_buf, 8, NULL);
}
static int b_read_negative_size(zoqmap_file* f) {
    return zoqmap_file_read_at(f, 0, g_buf, -8, NULL);
}
static int b_read_overflow(zoqmap_file* f) {
    /* The range would end 6 past INT64_MAX, so a check that adds offset and size first would
       itself overflow. */
    return zoqmap_file_read_at(f, INT64_MAX - 2, g_buf, 8, NULL);
}
static int b_write_null_buffer(zoqmap_file* f) {
    return zoqmap_file_write_at(f, 0, NULL, 8, NULL);
}
static int b_write_negative_offset(zoqmap_file* f) {
    return zoqmap_file_write_at(f, -1, g_buf, 8, NULL);
}
static int b_stats_null(zoqmap_file* f) {
    return zoqmap_file_statistics(f, NULL);
}
static int b_stats_size_0(zoqmap_file* f) {
    zoqmap_statistics st;
    /* Zeroing the struct also makes its size 0, which is the bad input here: 48 at 905, not the 45
       of a null pointer. */
    memset(&st, 0, sizeof st);
    return zoqmap_file_statistics(f, &st);
}
/* Serves two rows: an object that is open now, and one that was open and is closed. Both are
   refused alike, 24 at 386, as an object opens only once. */
static int b_open_again(zoqmap_file* f) {
    return zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE);
}
static int b_open_bad_mode(zoqmap_file* f) {
    return zoqmap_file_open(f, 5);
}
/* The arguments are valid, so only the object's state can make it fail: 6 at 871 both before the
   open and after the close. */
static int b_read_at(zoqmap_file* f) {
    return zoqmap_file_read_at(f, 0, g_buf, 8, NULL);
}
static int b_write_at(zoqmap_file* f) {
    return zoqmap_file_write_at(f, 0, g_buf, 8, NULL);
}
static int b_alloc(zoqmap_file* f) {
    void* p;
    return zoqmap_file_alloc(f, 16, 0, 0, &p);
}
static int b_is_valid(zoqmap_file* f) {
    int32_t v;
    return zoqmap_file_is_valid(f, g_buf, 1, &v);
}
/* Works on an object of its own, because the one handed in is tied to another file name. It also
   follows the snapshot across a successful destroy. */
static int b_missing_read_only(zoqmap_file* f) {
    (void)f;
    {
        zoqmap_file* g = NULL;
        int rc;
        /* Read only doesn't create the file, so with the name absent the open has to fail. */
        remove("c_host_missing.dat");
        if (zoqmap_file_create("c_host_missing.dat", 0x70000, &g) != 0) return -1;
        rc = zoqmap_file_open(g, ZOQMAP_OPEN_READ_ONLY);
        {
            /* The snapshot must survive the destroy that follows: read it first. */
            zoqmap_error_info info;
            info.size = sizeof info;
            zoqmap_last_error(&info);
            CHECK(info.system_error == 2); /* ENOENT, and ERROR_FILE_NOT_FOUND on Windows */
        }
        zoqmap_file_destroy(g);
        {
            zoqmap_error_info info;
            info.size = sizeof info;
            zoqmap_last_error(&info);
            CHECK(info.error == rc); /* a successful call leaves the snapshot as it was */
        }
        /* The destroy left the snapshot alone, so expect_error still finds the open's failure, 24
           at 386, when it reads after this return. */
        return rc;
    }
}

/* Each row gives the state to bring the object to, the call, and the number and site it must give.
   The site tells apart refusals that share a number: a null read buffer is 41 at 870, a negative
   length for is_valid 41 at 908. */
static const struct {
    const char* name;
    int state;
    case_fn call;
    int error;
    int site;
} k_cases[] = {
    {"create with a null name", kMade, b_create_null_name, 45, 902},
    {"create with a null output", kMade, b_create_null_out, 45, 902},
    {"create with a negative window", kMade, b_create_negative_window, 41, 906},
    {"create with a 2 GiB window", kMade, b_create_window_2g, 41, 906},
    {"set_window page size 0", kMade, b_window_page_0, 41, 907},
    {"set_window negative limit", kMade, b_window_limit_negative, 41, 907},
    {"set_window multiplier 0", kMade, b_window_multiplier_0, 41, 907},
    {"set_window past 2^31", kMade, b_window_too_big, 41, 907},
    {"set_access_pattern 4", kMade, b_pattern_4, 41, 885},
    {"set_access_pattern -1", kOpen, b_pattern_negative, 41, 885},
    {"access_pattern with a null output", kOpen, b_pattern_null_out, 45, 902},
    {"alloc with a null output", kOpen, b_alloc_null_out, 45, 902},
    {"alloc negative size", kOpen, b_alloc_negative_size, 41, 837},
    {"alloc negative offset", kOpen, b_alloc_negative_offset, 41, 837},
    {"alloc overflowing", kOpen, b_alloc_overflow, 41, 841},
    {"is_valid with a null output", kOpen, b_valid_null_out, 45, 902},
    {"is_valid negative length", kOpen, b_valid_negative, 41, 908},
    {"is_valid length 2^32", kOpen, b_valid_4g, 41, 908},
    {"get_size with a null output", kOpen, b_get_size_null, 45, 902},
    {"set_data_size -2", kOpen, b_data_size_negative, 41, 909},
    {"info without outputs", kOpen, b_info_no_output, 6, 176},
    {"read_at null buffer", kOpen, b_read_null_buffer, 41, 870},
    {"read_at negative offset", kOpen, b_read_negative_offset, 41, 870},
    {"read_at negative size", kOpen, b_read_negative_size, 41, 870},
    {"read_at past the largest offset", kOpen, b_read_overflow, 41, 870},
    {"write_at null buffer", kOpen, b_write_null_buffer, 41, 875},
    {"write_at negative offset", kOpen, b_write_negative_offset, 41, 875},
    {"statistics null", kOpen, b_stats_null, 45, 902},
    {"statistics size 0", kOpen, b_stats_size_0, 48, 905},
    {"open twice", kOpen, b_open_again, 24, 386},
    {"open with mode 5", kMade, b_open_bad_mode, 24, 386},
    {"open read only, missing", kMade, b_missing_read_only, 24, 386},
    {"read_at before open", kMade, b_read_at, 6, 871},
    {"write_at before open", kMade, b_write_at, 6, 876},
    {"read_at after close", kClosed, b_read_at, 6, 871},
    {"write_at after close", kClosed, b_write_at, 6, 876},
    {"alloc after close", kClosed, b_alloc, 6, 835},
    {"is_valid after close", kClosed, b_is_valid, 6, 857},
    {"open after close", kClosed, b_open_again, 24, 386},
};

static void test_bad_inputs(void) {
    size_t i;
    for (i = 0; i < sizeof k_cases / sizeof k_cases[0]; ++i) {
        zoqmap_file* f = NULL;
        int32_t window = 0;
        /* The rows share one name, so what an earlier row left on disk is removed first. */
        remove("c_host_bad.dat");
        if (zoqmap_file_create("c_host_bad.dat", 0x70000, &f) != 0) {
            /* A string literal is never null, so its negation is 0: this check fails each time it
               is reached and prints the word as its reason. */
            CHECK(!"create");
            continue;
        }
        /* Both other states need the open; a closed object is one opened here and closed on the
           next line. */
        if (k_cases[i].state != kMade)
            CHECK(zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE) == 0);
        if (k_cases[i].state == kClosed) CHECK(zoqmap_file_close(f, 0) == 0);
        expect_error(k_cases[i].name, k_cases[i].call(f), k_cases[i].error, k_cases[i].site);
        /* A refusal leaves the object usable. */
        CHECK(zoqmap_file_window(f, &window, NULL, NULL) == 0 && window == 0x70000);
        /* Rows in the open state reach this without a close, so destroy must also accept an object
           that is still open. */
        CHECK(zoqmap_file_destroy(f) == 0);
    }
    remove("c_host_bad.dat");
}

/* Checks zoqmap_last_error itself: its refusals are told by the return value alone, so
   expect_error can't be used on them, and it fills no more than the size the caller states. */
static void test_snapshot_calls(void) {
    zoqmap_error_info info;
    struct {
        uint32_t size;
        int32_t error;
        int32_t site;
    } older; /* a host built against a shorter struct */

    /* Leaves a known failure, 44 at 901, for the checks below to find again. */
    expect_error("seed", zoqmap_file_open(NULL, 0), 44, 901);
    CHECK(zoqmap_last_error(NULL) == 45);
    /* Four bytes cover the size field and nothing after it, so there is no room for the error. */
    info.size = 4;
    CHECK(zoqmap_last_error(&info) == 48);
    /* Neither refusal replaced the snapshot. */
    info.size = sizeof info;
    CHECK(zoqmap_last_error(&info) == 0 && info.error == 44 && info.site == 901);
    CHECK(strcmp(info.function, "zoqmap:: zoqmap_file_open") == 0);
    /* The fill makes sure that the error and site checked below were written by the call. */
    memset(&older, 0x5a, sizeof older);
    older.size = (uint32_t)sizeof older;
    /* The stated size is 12 bytes against the full struct's 1296. A call that went by its own size
       would write far past the end of this one. */
    CHECK(zoqmap_last_error((zoqmap_error_info*)(void*)&older) == 0);
    CHECK(older.size == sizeof older && older.error == 44 && older.site == 901);
}

/* ---- Threads: each reads its own failure */

/* Enough rounds that the two threads' failures overlap many times over. */
#define kRounds 20000

/* Returns how many rounds saw a wrong number or site. With one snapshot shared by both threads, a
   failure of the other between the call and the read would show up here. */
static int thread_body(int which) {
    int round, wrong = 0;
    zoqmap_file* f = NULL;
    char name[64];
    unsigned char buf[1];
    snprintf(name, sizeof name, "c_host_thread_%d.dat", which);
    /* Without its object the thread can't run its rounds, so all of them count as wrong and the
       test fails. */
    if (zoqmap_file_create(name, 0x70000, &f) != 0) return kRounds;
    for (round = 0; round < kRounds; ++round) {
        zoqmap_error_info info;
        /* Thread 0 gives a bad handle (44 at 901); thread 1 reads from an object with no file
         * open (6 at 871). */
        const int rc =
            which == 0 ? zoqmap_file_flush(NULL, 0) : zoqmap_file_read_at(f, 0, buf, 1, NULL);
        info.size = sizeof info;
        zoqmap_last_error(&info);
        /* The condition chooses between two whole comparisons. The return value is compared as
           well as the snapshot, so a wrong result from the call itself counts too. */
        if (which == 0 ? rc != 44 || info.error != 44 || info.site != 901
                       : rc != 6 || info.error != 6 || info.site != 871)
            ++wrong;
    }
    zoqmap_file_destroy(f);
    return wrong;
}

#if defined(_WIN32)
static DWORD WINAPI thread_main(LPVOID arg) {
    /* The count of wrong rounds, at most 20000, travels as the thread's exit code. */
    return (DWORD)thread_body((int)(intptr_t)arg);
}
static void test_threads(void) {
    HANDLE t[2];
    DWORD wrong[2] = {0, 0};
    int i;
    for (i = 0; i < 2; ++i)
        t[i] = CreateThread(NULL, 0, thread_main, (LPVOID)(intptr_t)i, 0, NULL);
    for (i = 0; i < 2; ++i) {
        /* The wait comes first: the exit code of a thread still running is only a placeholder, not
           its count. */
        WaitForSingleObject(t[i], INFINITE);
        GetExitCodeThread(t[i], &wrong[i]);
        CloseHandle(t[i]);
    }
    CHECK(wrong[0] == 0 && wrong[1] == 0);
}
#else
static void* thread_main(void* arg) {
    /* The count travels in the pointer itself, which is never followed; 0 wrong rounds arrives as
       null. */
    return (void*)(intptr_t)thread_body((int)(intptr_t)arg);
}
static void test_threads(void) {
    pthread_t t[2];
    void* wrong[2] = {NULL, NULL};
    int i;
    for (i = 0; i < 2; ++i)
        pthread_create(&t[i], NULL, thread_main, (void*)(intptr_t)i);
    for (i = 0; i < 2; ++i)
        pthread_join(t[i], &wrong[i]);
    /* CHECK prints only its condition, so the two counts are printed here. */
    if (wrong[0] != NULL || wrong[1] != NULL)
        fprintf(stderr, "threads: %d and %d rounds read another thread's error\n",
                (int)(intptr_t)wrong[0], (int)(intptr_t)wrong[1]);
    CHECK(wrong[0] == NULL && wrong[1] == NULL);
}
#endif

/* ---- Names */

/* Creates the file by one name and reads it back by another spelling of it. */
static void write_by(const char* name) {
    zoqmap_file* f = NULL;
    CHECK(zoqmap_file_create(name, 0x70000, &f) == 0);
    CHECK(zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE) == 0);
    /* Five bytes, without the terminating null. */
    CHECK(zoqmap_file_write_at(f, 0, "named", 5, NULL) == 0);
    CHECK(zoqmap_file_close(f, 0) == 0);
    CHECK(zoqmap_file_destroy(f) == 0);
}

static void test_names(void) {
#if defined(_WIN32)
    /* The UTF-8 and the UTF-16 form name the same file, in the C locale this host never
     * leaves. */
    zoqmap_file* f = NULL;
    char got[5];
    /* The bytes c3 a9 are the UTF-8 form of U+00E9, the character the wide name below spells as
       one unit. */
    write_by("c_host_\xc3\xa9t\xc3\xa9.dat");
    CHECK(zoqmap_file_create_w(L"c_host_\u00e9t\u00e9.dat", 0x70000, &f) == 0);
    CHECK(zoqmap_file_open(f, ZOQMAP_OPEN_READ_ONLY) == 0);
    CHECK(zoqmap_file_read_at(f, 0, got, 5, NULL) == 0 && memcmp(got, "named", 5) == 0);
    CHECK(zoqmap_file_destroy(f) == 0);
    CHECK(DeleteFileW(L"c_host_\u00e9t\u00e9.dat"));
    expect_error("create_w with a null name", zoqmap_file_create_w(NULL, 0x70000, &f), 45, 902);
    /* The byte ff occurs nowhere in valid UTF-8, so the name can't be converted and is refused as
       a bad argument. */
    expect_error("create, not UTF-8", zoqmap_file_create("c_host_\xff.dat", 0x70000, &f), 41, 910);
#else
    /* The bytes as they are, in the C locale this program never leaves: UTF-8 and not. */
    static const char* const names[] = {"c_host_\xc3\xa9t\xc3\xa9.dat", "c_host_\xff\xfe.dat"};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        FILE* in;
        /* One byte more than is read, and zeroed, so the five bytes end as a string for strcmp. */
        char got[6] = {0};
        remove(names[i]);
        write_by(names[i]);
        in = fopen(names[i], "rb");
        /* Opened through the C library by the same bytes: a name changed on its way through the
           interface would not be found. */
        CHECK(in != NULL);
        if (in != NULL) {
            CHECK(fread(got, 1, 5, in) == 5 && strcmp(got, "named") == 0);
            fclose(in);
        }
        /* Unlike the remove before the write, this one must succeed, as the file has to exist
           under exactly this name. */
        CHECK(remove(names[i]) == 0);
    }
#endif
}

int main(void) {
#if !defined(_WIN32)
    /* An array, not a pointer to a literal, because mkdtemp writes the name it chose over the X
       characters. */
    char dir[] = "/tmp/zoqmap-c-host-XXXXXX";
    /* The tests use relative names, so moving into the new directory keeps all their files there
       and two runs at once apart. */
    if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
        perror("c_host_test: a directory of its own");
        return 1;
    }
#endif
    test_version();
    test_round_trip();
    test_bad_handles();
    test_bad_inputs();
    test_snapshot_calls();
    test_threads();
    test_names();
#if !defined(_WIN32)
    /* Names that their tests don't remove. The results are ignored, since not each of them need
       exist on disk. */
    remove("c_host_thread_0.dat");
    remove("c_host_thread_1.dat");
    remove("c_host_x.dat");
    remove("c_host_bad_handle.dat");
    /* Leaves the directory before removing it. rmdir takes only an empty one, so this also fails
       the run when a test left a file that isn't named above. */
    if (chdir("/") != 0 || rmdir(dir) != 0) {
        fprintf(stderr, "c_host_test: %s was left with files in it\n", dir);
        ++failures;
    }
#endif
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("c_host_test: every check held\n");
    return 0;
}
