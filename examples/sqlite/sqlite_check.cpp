// A SQL workload run through a chosen VFS (zoqmap's or SQLite's own unix one), for comparing
// the two: the same statements give the same database file through both.
//
//   zoqmap-sqlite-check workload VFS DB ROWS [MMAP_BYTES]   prints the seconds the run took
//   zoqmap-sqlite-check writer VFS DB                       commits batches until killed
//   zoqmap-sqlite-check fill VFS DB                         grows the database until SQLITE_FULL
//   zoqmap-sqlite-check pages VFS DB MIB MMAP_BYTES         reads a MIB MiB database with mmap
//                                                           on, prints the VFS's counts
//   zoqmap-sqlite-check check VFS DB                        prints integrity_check's answer
//   zoqmap-sqlite-check hold VFS DB                         reads, then keeps the database open
//                                                           until stdin ends
//
// VFS is "zoqmap" or "unix"; ZOQMAP_WINDOW_LIMIT and ZOQMAP_WINDOW_MULTIPLIER set the window
// limit (default 0: windows enough for mmap_size, see zoqmap_vfs.h) and the window size in units
// of 0x70000 (default 1). Exit codes: 0 done, 1 a statement failed (the message on stderr), 2 bad
// arguments; fill exits 0 only when the disk filled and the database stayed usable.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zoqmap_vfs.h"

namespace {

sqlite3* g_db = nullptr;

[[noreturn]] void fail(const char* what, int rc) {
    std::fprintf(stderr, "zoqmap-sqlite-check: %s: %s (%d)\n", what,
                 g_db != nullptr ? sqlite3_errmsg(g_db) : sqlite3_errstr(rc), rc);
    std::exit(1);
}

int exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc;
}

void must(const char* sql) {
    const int rc = exec(sql);
    if (rc != SQLITE_OK) fail(sql, rc);
}

// One value back from a query, as text.
std::string one(const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(g_db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) fail(sql, rc);
    std::string out;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
        fail(sql, rc);
    }
    sqlite3_finalize(st);
    return out;
}

void open_db(const char* vfs, const char* path) {
    const int rc = sqlite3_open_v2(path, &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (rc != SQLITE_OK) fail(path, rc);
}

// The same numbers on every run, so both VFSes write the same database.
struct Lcg {
    std::uint64_t s = 0x9E3779B97F4A7C15u;
    std::uint64_t next() {
        s = s * 6364136223846793005u + 1442695040888963407u;
        return s >> 17;
    }
};

std::string text_of(Lcg& r, int length) {
    std::string t(static_cast<std::size_t>(length), ' ');
    for (char& c : t)
        c = static_cast<char>('a' + r.next() % 26);
    return t;
}

void insert_rows(Lcg& r, std::int64_t from, std::int64_t count, std::int64_t batch) {
    sqlite3_stmt* st = nullptr;
    const char* sql = "INSERT INTO t1(a, b, c) VALUES (?1, ?2, ?3)";
    if (int rc = sqlite3_prepare_v2(g_db, sql, -1, &st, nullptr); rc != SQLITE_OK) fail(sql, rc);
    for (std::int64_t i = 0; i < count; ++i) {
        if (i % batch == 0) must("BEGIN");
        sqlite3_bind_int64(st, 1, from + i);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(r.next() % 1000000));
        const std::string c = text_of(r, 20 + static_cast<int>(r.next() % 200));
        sqlite3_bind_text(st, 3, c.c_str(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
        if (int rc = sqlite3_step(st); rc != SQLITE_DONE) fail(sql, rc);
        sqlite3_reset(st);
        if (i % batch == batch - 1 || i == count - 1) must("COMMIT");
    }
    sqlite3_finalize(st);
}

int workload(const char* vfs, const char* path, std::int64_t rows, std::int64_t mmapBytes) {
    const auto start = std::chrono::steady_clock::now();
    open_db(vfs, path);
    const std::string mmap = "PRAGMA mmap_size=" + std::to_string(mmapBytes);
    must(mmap.c_str());
    must("CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)");
    must("CREATE TABLE t2(a INTEGER, b INTEGER, c TEXT)");
    Lcg r;
    insert_rows(r, 1, rows, 1000);
    must("CREATE INDEX t1b ON t1(b)");
    must("INSERT INTO t2 SELECT a, b % 1000, substr(c, 1, 30) FROM t1 WHERE a % 3 = 0");
    must("CREATE INDEX t2a ON t2(a)");
    must("BEGIN");
    must("UPDATE t1 SET c = c || 'x', b = b + 1 WHERE a % 7 = 0");
    must("COMMIT");
    for (int i = 0; i < 50; ++i) {
        const std::string q =
            "SELECT count(*), sum(t1.b) FROM t1 JOIN t2 USING(a) WHERE t1.b BETWEEN " +
            std::to_string(i * 20000) + " AND " + std::to_string(i * 20000 + 5000);
        one(q.c_str());
    }
    one("SELECT sum(length(c)) FROM t1");
    // Most rows go, and VACUUM shrinks the file: a cut through the VFS.
    must("DELETE FROM t1 WHERE a % 4 != 0");
    must("DELETE FROM t2 WHERE b > 100");
    must("VACUUM");
    insert_rows(r, rows + 1, rows / 4, 500);
    const std::string ok = one("PRAGMA integrity_check");
    if (ok != "ok") {
        std::fprintf(stderr, "zoqmap-sqlite-check: integrity_check: %s\n", ok.c_str());
        return 1;
    }
    if (int rc = sqlite3_close(g_db); rc != SQLITE_OK) fail("close", rc);
    g_db = nullptr;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    return 0;
}

int writer(const char* vfs, const char* path) {
    open_db(vfs, path);
    must("CREATE TABLE IF NOT EXISTS w(batch INTEGER, n INTEGER, pad TEXT)");
    must("CREATE INDEX IF NOT EXISTS wb ON w(batch)");
    Lcg r;
    for (std::int64_t batch = 0;; ++batch) {
        must("BEGIN");
        for (int n = 0; n < 100; ++n) {
            const std::string sql = "INSERT INTO w VALUES (" + std::to_string(batch) + ", " +
                                    std::to_string(n) + ", '" + text_of(r, 300) + "')";
            must(sql.c_str());
        }
        if (batch % 10 == 9) must("DELETE FROM w WHERE batch % 3 = 1");
        must("COMMIT");
    }
}

int fill(const char* vfs, const char* path) {
    open_db(vfs, path);
    must("CREATE TABLE IF NOT EXISTS f(pad BLOB)");
    for (int i = 0; i < 1000000; ++i) {
        const int rc = exec("INSERT INTO f VALUES (zeroblob(65536))");
        if (rc == SQLITE_FULL) {
            // Rolled back: what was committed before is whole, and the connection usable.
            const std::string ok = one("PRAGMA integrity_check");
            std::printf("full after %d rows; integrity_check %s\n", i, ok.c_str());
            return ok == "ok" ? 0 : 1;
        }
        if (rc != SQLITE_OK) fail("insert", rc);
    }
    std::fprintf(stderr, "zoqmap-sqlite-check: the disk never filled\n");
    return 1;
}

// A database of about `mebibytes` MiB (made when the file is new) read with memory-mapped pages
// at mmapBytes: a scan of every row, then an update in a write transaction, where SQLite reads
// the pages it changes instead of fetching them; then what the VFS's file object did.
int pages(const char* vfs, const char* path, std::int64_t mebibytes, std::int64_t mmapBytes) {
    open_db(vfs, path);
    const std::string mmap = "PRAGMA mmap_size=" + std::to_string(mmapBytes);
    must(mmap.c_str());
    must("CREATE TABLE IF NOT EXISTS p(a INTEGER PRIMARY KEY, b BLOB)");
    if (one("SELECT count(*) FROM p") == "0") {
        const std::string make = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < " +
                                 std::to_string(mebibytes * 1024) +
                                 ") INSERT INTO p SELECT i, randomblob(900) FROM n";
        must(make.c_str());
    }
    one("SELECT count(*) FROM p WHERE b LIKE 'zoqmap%'");
    must("UPDATE p SET b = randomblob(900) WHERE a % 97 = 0");
    zoqmap_example::VfsCounts c{};
    if (int rc = sqlite3_file_control(g_db, "main", zoqmap_example::kFileControlCounts, &c);
        rc != SQLITE_OK)
        fail("the VFS's counts", rc);
    std::printf("windows %lld limit %lld recycles %lld fetched %lld copied %lld read %lld\n",
                static_cast<long long>(c.windows), static_cast<long long>(c.limit),
                static_cast<long long>(c.recycles), static_cast<long long>(c.fetched),
                static_cast<long long>(c.copied), static_cast<long long>(c.read));
    if (int rc = sqlite3_close(g_db); rc != SQLITE_OK) fail("close", rc);
    return 0;
}

int check(const char* vfs, const char* path) {
    // Read-write: a hot journal a killed writer left is rolled back by this open.
    const int rc = sqlite3_open_v2(path, &g_db, SQLITE_OPEN_READWRITE, vfs);
    if (rc != SQLITE_OK) fail(path, rc);
    std::printf("%s\n", one("PRAGMA integrity_check").c_str());
    return 0;
}

int hold(const char* vfs, const char* path) {
    open_db(vfs, path);
    std::printf("holding %s rows\n", one("SELECT count(*) FROM sqlite_schema").c_str());
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;) {
    }
    if (int rc = sqlite3_close(g_db); rc != SQLITE_OK) fail("close", rc);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: zoqmap-sqlite-check workload|pages|writer|fill|check|hold VFS DB ...\n");
        return 2;
    }
    zoqmap_example::VfsSettings settings;
    if (const char* limit = std::getenv("ZOQMAP_WINDOW_LIMIT"))
        settings.windowLimit = std::atoi(limit);
    if (const char* units = std::getenv("ZOQMAP_WINDOW_MULTIPLIER"))
        settings.multiplier = std::atoi(units);
    if (int rc = zoqmap_example::register_vfs("zoqmap", settings, false); rc != SQLITE_OK) {
        std::fprintf(stderr, "zoqmap-sqlite-check: registering the VFS: %d\n", rc);
        return 1;
    }
    const std::string command = argv[1];
    const char* vfs = argv[2];
    const char* db = argv[3];
    if (command == "workload" && argc >= 5)
        return workload(vfs, db, std::atoll(argv[4]), argc >= 6 ? std::atoll(argv[5]) : 0);
    if (command == "pages" && argc >= 6)
        return pages(vfs, db, std::atoll(argv[4]), std::atoll(argv[5]));
    if (command == "writer") return writer(vfs, db);
    if (command == "fill") return fill(vfs, db);
    if (command == "check") return check(vfs, db);
    if (command == "hold") return hold(vfs, db);
    std::fprintf(stderr, "zoqmap-sqlite-check: unknown command %s\n", argv[1]);
    return 2;
}
