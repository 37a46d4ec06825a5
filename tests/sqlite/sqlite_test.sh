#!/usr/bin/env bash
# SQLite through the library's VFS against SQLite's own unix VFS, as a database host runs it.
# Usage: sqlite_test.sh CASE CHECK_PROGRAM [SPEEDTEST1]. Works in a directory of its own under TMPDIR (or
# /tmp), removed afterwards, so that any user can run it.
set -uo pipefail
case_name=$1 check=$2 speedtest1=${3:-}
if [ -z "${SQLITE_TEST_WORK:-}" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/zoqmap-sqlite-$case_name-XXXXXX") || exit 1
    trap 'rm -rf "$work"' EXIT
else
    work=$SQLITE_TEST_WORK # the case again, in its namespace
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
integrity() { # integrity DB WHAT: through the unix VFS, as any other program reads it
    local got
    got=$("$check" check unix "$1" 2>&1)
    [ "$got" = ok ] || fail "$2: integrity_check through the unix VFS: $got"
}

case $case_name in
same_database)
    # The same workload (inserts, indexes, updates, joins, deletes, a VACUUM that shrinks the
    # file) through both VFSes, without and with memory-mapped pages: the same file, byte for
    # byte, and the same .dump.
    for mmap in 0 268435456; do
        rm -f "$work"/*.db
        "$check" workload unix "$work/unix.db" 20000 "$mmap" >/dev/null || fail "unix VFS, mmap $mmap"
        "$check" workload zoqmap "$work/zoqmap.db" 20000 "$mmap" >/dev/null ||
            fail "zoqmap VFS, mmap $mmap"
        cmp -s "$work/unix.db" "$work/zoqmap.db" || fail "mmap $mmap: the two files differ"
        if command -v sqlite3 >/dev/null; then
            [ "$(sqlite3 "$work/unix.db" .dump | md5sum)" = "$(sqlite3 "$work/zoqmap.db" .dump | md5sum)" ] ||
                fail "mmap $mmap: .dump differs"
        fi
        integrity "$work/zoqmap.db" "mmap $mmap"
    done
    ;;
speedtest1)
    # SQLite's own speedtest1 through both VFSes, without and with memory-mapped pages (at the
    # example's default window limit, 0, and at 3 and 64): the same database file and .dump,
    # integrity_check ok.
    for cfg in "0 64" "268435456 0" "268435456 3" "268435456 64"; do
        read -r mmap limit <<<"$cfg"
        rm -f "$work"/*.db
        "$speedtest1" --vfs unix --mmap "$mmap" --size 20 "$work/unix.db" >"$work/unix.out" 2>&1 ||
            fail "unix VFS: $(tail -3 "$work/unix.out")"
        ZOQMAP_WINDOW_LIMIT=$limit "$speedtest1" --vfs zoqmap --mmap "$mmap" --size 20 "$work/zoqmap.db" \
            >"$work/zoqmap.out" 2>&1 || fail "zoqmap VFS, mmap $mmap: $(tail -3 "$work/zoqmap.out")"
        grep -q TOTAL "$work/zoqmap.out" || fail "mmap $mmap limit $limit: speedtest1 did not finish"
        cmp -s "$work/unix.db" "$work/zoqmap.db" || fail "mmap $mmap limit $limit: the two files differ"
        if command -v sqlite3 >/dev/null; then
            [ "$(sqlite3 "$work/unix.db" .dump | md5sum)" = "$(sqlite3 "$work/zoqmap.db" .dump | md5sum)" ] ||
                fail "mmap $mmap limit $limit: .dump differs"
        fi
        integrity "$work/zoqmap.db" "speedtest1, mmap $mmap limit $limit"
    done
    ;;
mapped_pages)
    # A 40 MiB database (91 windows) read with mmap_size 256 MiB. At the example's default
    # limit the windows hold the whole file: nothing recycled, and the pages SQLite reads in a
    # write transaction are copied from windows. At a limit of 3, which can't hold it, windows
    # are recycled and the reads go to the file, so that no copy recycles a window.
    db=$work/pages.db
    while read -r limit expect; do
        got=$(ZOQMAP_WINDOW_LIMIT=$limit "$check" pages zoqmap "$db" 40 268435456 2>&1) ||
            fail "limit '$limit': $got"
        read -r _ windows _ _ _ recycles _ fetched _ copied _ <<<"$got"
        case $expect in
        held) [ "$recycles" = 0 ] && [ "$copied" -gt 0 ] && [ "$windows" -ge 91 ] ;;
        recycled) [ "$recycles" -gt 0 ] && [ "$copied" = 0 ] ;;
        esac || fail "limit '$limit' ($expect): $got"
        [ "$fetched" -gt 0 ] || fail "limit '$limit': nothing fetched: $got"
        integrity "$db" "pages, limit '$limit'"
    done <<<"0 held
3 recycled
1000 held"
    ;;
other_writer)
    # While a connection through the library holds the database open, a plain sqlite3 in
    # another process writes to it: SQLite's locks and the library's never meet.
    command -v sqlite3 >/dev/null || { echo "SKIP: no sqlite3 program"; exit 77; }
    db=$work/shared.db
    sqlite3 "$db" 'CREATE TABLE t(x); INSERT INTO t VALUES (1);' || fail "creating"
    coproc HOLD { "$check" hold zoqmap "$db"; }
    read -r line <&"${HOLD[0]}"
    [[ $line == holding* ]] || fail "the holder did not open: $line"
    out=$(timeout 10 sqlite3 -cmd '.timeout 2000' "$db" 'INSERT INTO t VALUES (2); SELECT count(*) FROM t;' 2>&1)
    [ "$out" = 2 ] || fail "a writer beside the library's connection: $out"
    exec {HOLD[1]}>&-
    wait "$HOLD_PID" || fail "the holder failed"
    integrity "$db" "after the other writer"
    ;;
killed_writer)
    # A writer through the library killed mid-transaction, ten times: SQLite's journal rolls
    # the last transaction back, through the unix VFS and through the library alike.
    db=$work/killed.db
    for i in 1 2 3 4 5 6 7 8 9 10; do
        "$check" writer zoqmap "$db" 2>"$work/err" &
        pid=$!
        sleep "0.$((RANDOM % 3 + 1))"
        kill -9 "$pid"
        wait "$pid" 2>/dev/null
        [ -s "$work/err" ] && fail "kill $i: the writer failed before the kill: $(head -c 300 "$work/err")"
        # Rolled back by the next opener: by the library's VFS every other time.
        if [ $((i % 2)) -eq 0 ]; then
            integrity "$db" "kill $i"
        else
            got=$("$check" check zoqmap "$db" 2>&1)
            [ "$got" = ok ] || fail "kill $i: integrity_check through the library: $got"
        fi
        rows=$(sqlite3 "$db" 'SELECT count(*) % 100 FROM w WHERE batch % 3 != 1' 2>&1)
        [ "$rows" = 0 ] || fail "kill $i: a batch was committed in part ($rows)"
    done
    ;;
full_disk)
    # A 4 MiB tmpfs fills: SQLITE_FULL from the library's error 8, the statement rolled back,
    # the database consistent, also when opened again through the unix VFS.
    mnt=$work/mnt
    mkdir -p "$mnt"
    if [ -z "${SQLITE_TEST_IN_NAMESPACE:-}" ]; then
        ns=(unshare --mount --propagation private)
        [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
        if ! why=$("${ns[@]}" mount -t tmpfs -o size=4m zoqmap-sqlite "$mnt" 2>&1); then
            echo "SKIP: no tmpfs in a mount namespace of its own: ${why:-no reason given}"
            exit 77
        fi
        SQLITE_TEST_IN_NAMESPACE=1 SQLITE_TEST_WORK=$work "${ns[@]}" bash "$0" "$@"
        exit $?
    fi
    mount -t tmpfs -o size=4m zoqmap-sqlite "$mnt" || exit 1
    out=$("$check" fill zoqmap "$mnt/full.db" 2>&1)
    [[ $out == "full after "*"integrity_check ok" ]] || fail "filling: $out"
    integrity "$mnt/full.db" "after the full disk"
    ;;
utf8_name)
    # SQLite hands the VFS UTF-8 names; under the C locale the library still reaches them.
    LC_ALL=C "$check" workload zoqmap "$work/café.db" 2000 >/dev/null || fail "café.db under C"
    [ -f "$work/café.db" ] || fail "not created under its own name: $(ls "$work")"
    integrity "$work/café.db" "café.db"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "PASS: $case_name"
