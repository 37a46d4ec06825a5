#!/usr/bin/env bash
# Runs zoqmap-demo as a user would. Usage: demo_test.sh CASE DEMO WORKDIR
set -uo pipefail
case_name=$1 demo=$2 work=$3
rm -rf "$work" && mkdir -p "$work/tmp" || exit 1
export TMPDIR=$work/tmp
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the demo; leaves the exit code in $rc, the output in $work/out and $work/err.
run() {
    "$demo" "$@" >"$work/out" 2>"$work/err"
    rc=$?
}
expect() { # expect CODE STREAM TEXT DESCRIPTION: exit code and a piece of out or err
    local code=$1 stream=$2 text=$3 what=$4
    [ "$rc" -eq "$code" ] || fail "$what: exit $rc, expected $code; stderr: $(head -c 400 "$work/err")"
    if [ -n "$text" ] && ! grep -qF -- "$text" "$work/$stream"; then
        fail "$what: std$stream lacks '$text': $(head -c 400 "$work/$stream")"
    fi
}
tmp_is_empty() {
    [ -z "$(ls -A "$TMPDIR")" ] || fail "$1: left in TMPDIR: $(ls -A "$TMPDIR")"
}

# Offset of record N of a catalogue: 16-byte headers, payload lengths from the sequence.
record_offset() {
    local n=$1 k off=0
    for ((k = 0; k < n; k++)); do off=$((off + 32 + (k * 2654435761) % 4081)); done
    echo $off
}
flip_byte() { # flip_byte FILE OFFSET
    local old
    old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf '%b' "\\$(printf '%03o' $(((old ^ 0x5A) & 255)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Continues this case with a tmpfs of SIZE mounted at $mnt, in a mount namespace of its own so
# that the mount goes away with the case: as root directly, as any other user inside a user
# namespace too. Where the kernel allows neither, the case is skipped (77) with its reason.
with_tmpfs() {
    mnt=$work/mnt
    mkdir -p "$mnt" || exit 1
    if [ -n "${DEMO_TEST_IN_NAMESPACE:-}" ]; then
        mount -t tmpfs -o "size=$1" zoqmap-demo "$mnt" || exit 1
        return
    fi
    local ns=(unshare --mount --propagation private) why
    [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
    if ! why=$("${ns[@]}" mount -t tmpfs -o "size=$1" zoqmap-demo "$mnt" 2>&1); then
        echo "SKIP: no tmpfs in a mount namespace of its own (${ns[*]}): ${why:-no reason given}"
        exit 77
    fi
    DEMO_TEST_IN_NAMESPACE=1 exec "${ns[@]}" bash "$0" "$case_name" "$demo" "$work"
}
free_bytes() { echo $(($(stat -f -c %a "$1") * $(stat -f -c %S "$1"))); }
# The records and bytes a stopped run says its file holds, as "RECORDS BYTES".
kept_counts() {
    sed -n 's/.* holds the \([0-9]*\) records written (\([0-9]*\) bytes).*/\1 \2/p' "$work/err"
}
# kept_file_checks FILE WHAT: the file is as long as the records the demo says it holds, and
# --verify checks exactly that many.
kept_file_checks() {
    local f=$1 what=$2 counts records bytes
    counts=$(kept_counts)
    read -r records bytes <<<"$counts"
    if [ -z "$counts" ]; then
        fail "$what: stderr does not say what the file holds: $(head -c 600 "$work/err")"
        return
    fi
    [ "$(stat -c %s "$f")" -eq "$bytes" ] ||
        fail "$what: file is $(stat -c %s "$f") bytes, the demo says $bytes"
    [ "$bytes" -eq "$(record_offset "$records")" ] ||
        fail "$what: $records records are $(record_offset "$records") bytes, the demo says $bytes"
    kept_records=$records
    if [ "$records" -gt 0 ]; then
        run --verify "$f"
        expect 0 out "records        $records checked, 0 bad" "$what: --verify of the kept file"
    fi
}

case $case_name in
default_run)
    run
    expect 0 out " 0 bad" "default run"
    expect 0 out "(removed)" "default run"
    [ -s "$work/err" ] && fail "default run: stderr not empty off a terminal: $(cat "$work/err")"
    grep -q '^records  *[1-9][0-9]* written, [1-9][0-9]* checked, 0 bad$' "$work/out" ||
        fail "default run: records line: $(cat "$work/out")"
    tmp_is_empty "default run"
    # 64 MiB take far longer to write than the shortest phase that is timed. On a busy machine
    # the demo may find a sample disturbed and then says so instead of giving the shares.
    grep -qE '^write speed +[0-9]+ MB/s; (payload [0-9]+%, checksum [0-9]+% of the time|shares not measured: a sample was disturbed)' \
        "$work/out" || fail "default run: no write speed: $(grep speed "$work/out")"
    ;;

help)
    for flag in --help -h; do
        run $flag
        expect 0 out "Exit codes" "$flag"
        for f in --file --force --records --size --window-size --window-limit --keep --verify \
            --help --version "default 64M" "default 448K" "default 3" "130" "k, m and g" \
            "locale" "skip the check" "-V, --version"; do
            grep -qF -- "$f" "$work/out" || fail "$flag: help does not mention $f"
        done
        [ -s "$work/err" ] && fail "$flag: wrote to stderr"
    done
    # The demo's document lists the same flags and exit codes as --help.
    run --help
    readme=$(awk '/^#+ /{ p = $0 == "# The demo" } p' "${ZOQMAP_DEMO_DOC:?the demo document}")
    help_flags=$(grep -oE '^  (-[a-zA-Z], )?--[a-z-]+' "$work/out" |
        grep -oE -- '-[a-zA-Z]\b|--[a-z-]+' | sort | tr '\n' ' ')
    readme_flags=$(grep -E '^\| `-' <<<"$readme" | cut -d'|' -f2 |
        grep -oE -- '-[a-zA-Z]\b|--[a-z-]+' | sort | tr '\n' ' ')
    if [ -z "$help_flags" ] || [ "$help_flags" != "$readme_flags" ]; then
        fail "flags differ: --help $help_flags, docs/demo.md $readme_flags"
    fi
    help_codes=$(sed -n '/^Exit codes:/,$p' "$work/out" | tr '\n' ' ' |
        grep -oE '(^Exit codes: |; |, )[0-9]+ ' | grep -oE '[0-9]+' | sort -n | tr '\n' ' ')
    readme_codes=$(grep -E '^\| [0-9]' <<<"$readme" | cut -d'|' -f2 | grep -oE '[0-9]+' |
        sort -n | tr '\n' ' ')
    if [ -z "$help_codes" ] || [ "$help_codes" != "$readme_codes" ]; then
        fail "exit codes differ: --help $help_codes, docs/demo.md $readme_codes"
    fi
    for flag in --version -V; do
        run $flag
        expect 0 out "(libzoqmap ${ZOQMAP_VERSION:?the project version})" "$flag"
    done
    ;;

arguments)
    # arguments | exit code | stream | text expected there
    while IFS='|' read -r args code stream text; do
        [ -z "$args" ] && continue
        # shellcheck disable=SC2086
        run $args
        expect "$code" "$stream" "$text" "'$args'"
    done <<'TABLE'
--bogus|2|err|unrecognized option '--bogus'
--records|2|err|option '--records' requires an argument
--records 10 surplus|2|err|unexpected argument 'surplus'
--records=10|0|out|10 written, 10 checked, 0 bad
--records 010|0|out|10 written, 10 checked, 0 bad
--records 1K|0|out|1024 written, 1024 checked, 0 bad
--records 1k|0|out|1024 written, 1024 checked, 0 bad
--size 1m|0|out|bytes          1050127 (file size 1050127)
--records 0x10|2|err|--records needs a decimal number from 1 to 4G
--records -5|2|err|--records needs a decimal number
--records 10Q|2|err|not '10Q'
--records 0|2|err|--records needs a decimal number
--size 1M|0|out| 0 bad
--size=64K|0|out| 0 bad
--size 2048G|2|err|--size needs a decimal number from 1 to 1024G
--size 99999999999999999999|2|err|--size needs a decimal number
--records 5 --size 1M|2|err|--records and --size exclude each other
--size 1M --records 5|2|err|--records and --size exclude each other
--window-size 4097|2|err|gives a window of 1879506944 bytes
--window-size 12289|2|err|gives a window of 5637603328 bytes
--window-size 128M|2|err|--window-size needs a decimal number from 1 to 64M
--window-size 0|2|err|--window-size needs a decimal number
--records 10 --window-size 64K|0|out|window 0x70000 (448 KiB), limit 3
--records 10 --window-size 3 --window-limit 2|0|out|window 0x150000 (1344 KiB), limit 2
--records 10 --window-size 7M|0|out|window 0x700000 (7168 KiB), limit 3
--records 10 --window-size 7M|0|out|window 0x230000 (2240 KiB), limit 6 (the read-only geometry)
--records 10 --window-size 9568256|0|out|window 0x3FE0000 (65408 KiB)
--window-size 9764864|2|err|gives a window of 68354048 bytes
--window-limit 0|2|err|--window-limit needs a decimal number from 1 to 1024
--records 5000 --window-limit 1|0|out|  windows      1 in the chain before close: 0 in use, 1 idle
--records 5000 --window-limit 1|0|out|  windows      6 in the chain before close: 0 in use, 6 idle
--force|2|err|--force applies only to --file
--verify x --records 3|2|err|--verify only reads
--verify x --window-size 64K|2|err|--verify only reads
TABLE
    tmp_is_empty "argument rows"
    ;;

existing_file)
    f=$work/precious.txt
    head -c 1500000 /dev/urandom >"$f" && cp "$f" "$work/copy"
    run --file "$f" --records 10
    expect 2 err "exists; it is left alone" "existing --file"
    cmp -s "$f" "$work/copy" || fail "existing --file: the file was changed"
    run --file "$f" --records 10 --force
    expect 0 out "10 written, 10 checked, 0 bad" "--force"
    [ "$(stat -c %s "$f")" -eq "$(record_offset 10)" ] || fail "--force: file not cut to the data"
    ;;

verify)
    f=$work/kept.bin
    run --file "$f" --records 100
    expect 0 out " 0 bad" "write a kept catalogue"
    cp "$f" "$work/good"
    run --verify "$f"
    expect 0 out "100 checked, 0 bad" "--verify of a good file"
    cmp -s "$f" "$work/good" || fail "--verify changed the file"
    # record | byte inside it (payloads are at least 16 bytes) | what the demo finds
    while read -r rec at why; do
        cp "$work/good" "$f"
        off=$(record_offset "$rec")
        flip_byte "$f" $((off + at))
        run --verify "$f"
        expect 1 err "the first is record $rec at offset $off: $why" "byte $at of record $rec"
    done <<'TABLE'
7 20 checksum mismatch
0 16 checksum mismatch
5 4 checksum mismatch
3 0 payload length
42 9 sequence number
99 31 checksum mismatch
TABLE
    # A failed open: the library's record and the system's reason.
    run --verify "$work/missing.bin"
    expect 3 err "library error 24" "--verify of a missing file"
    expect 3 err "Line: 386" "--verify of a missing file"
    expect 3 err "No such file or directory" "--verify of a missing file"
    run --verify "$work"
    expect 3 err "library error 24" "--verify of a directory"
    cp "$work/good" "$f" && truncate -s -1 "$f"
    run --verify "$f"
    expect 1 err "record 99 at offset $(record_offset 99): a payload cut off" "a short last record"
    ;;

interrupt)
    # signal | --file, the temporary file, or the temporary file with --keep | exit code
    while read -r sig target code; do
        rm -f "$work/cut.bin"
        args=(--size 16G)
        watch=
        if [ "$target" = file ]; then
            args+=(--file "$work/cut.bin")
            watch=$work/cut.bin
        elif [ "$target" = kept ]; then
            args+=(--keep)
        fi
        "$demo" "${args[@]}" >"$work/out" 2>"$work/err" &
        pid=$!
        # Mid-run: once the first window has been written.
        for ((i = 0; i < 2000; i++)); do
            [ -z "$watch" ] && watch=$(find "$TMPDIR" -name 'zoqmap-demo-*' | head -1)
            [ -n "$watch" ] && [ -s "$watch" ] && break
            sleep 0.01
        done
        kill -"$sig" $pid
        wait $pid
        rc=$?
        expect "$code" err "interrupted by SIG$sig" "SIG$sig to a run on the $target file"
        if [ "$target" = kept ]; then
            kept=$(find "$TMPDIR" -name 'zoqmap-demo-*')
            if [ -n "$kept" ]; then mv "$kept" "$work/cut.bin"; else fail "SIG$sig: --keep kept nothing"; fi
        fi
        tmp_is_empty "SIG$sig, $target file"
        if [ "$target" != temporary ]; then
            bytes=$(sed -n 's/.*records written (\([0-9]*\) bytes).*/\1/p' "$work/err")
            if [ -z "$bytes" ] || [ "$(stat -c %s "$work/cut.bin")" -ne "$bytes" ]; then
                fail "SIG$sig: file not cut to the data written: $(stat -c %s "$work/cut.bin") vs '$bytes'"
            fi
            run --verify "$work/cut.bin"
            expect 0 out " 0 bad" "--verify of the file kept at SIG$sig"
        fi
    done <<'TABLE'
INT temporary 130
TERM temporary 143
INT file 130
TERM file 143
INT kept 130
TABLE
    ;;

progress_then_interrupt)
    # On a terminal (a pty from script(1)) the progress shows the bytes, the total and the
    # rate; SIGINT after the first progress line leaves a --file that --verify accepts.
    if ! script -qefc true /dev/null >/dev/null 2>&1; then
        echo "SKIP: no pseudo-terminal through script(1) here"
        exit 77
    fi
    f=$work/cut.bin
    script -qefc "exec '$demo' --size 16G --file '$f'" /dev/null >"$work/tty" 2>&1 &
    wrapper=$!
    pid=
    for ((i = 0; i < 3000; i++)); do
        [ -z "$pid" ] && pid=$(ps -o pid= --ppid $wrapper | tr -d ' ')
        grep -q "MB/s" "$work/tty" 2>/dev/null && break
        sleep 0.01
    done
    grep -qE "writing [0-9.]+ of 16384.0 MiB, [0-9]+ MB/s" "$work/tty" ||
        fail "no progress line on the terminal: $(head -c 300 "$work/tty")"
    [ -n "$pid" ] && kill -INT "$pid"
    wait $wrapper
    rc=$?
    expect 130 tty "interrupted by SIGINT" "SIGINT after the first progress"
    run --verify "$f"
    expect 0 out " 0 bad" "--verify of the file kept after the progress"
    ;;

non_ascii_name)
    name=$work/katalog-ÿüñ-目录.bin
    LC_ALL=C.UTF-8 run --file "$name" --records 10
    expect 0 out "10 written, 10 checked, 0 bad" "a UTF-8 name under C.UTF-8"
    [ -f "$name" ] || fail "the file is not under its own name: $(ls "$work")"
    LC_ALL=C.UTF-8 run --verify "$name"
    expect 0 out "10 checked, 0 bad" "--verify of a UTF-8 name"
    # Under the C locale such a name can't be converted: refused, nothing created.
    LC_ALL=C run --file "$work/ÿ.bin" --records 10
    expect 2 err "can't be converted in the current locale" "a UTF-8 name under C"
    [ -e "$work/ÿ.bin" ] && fail "a refused name was created"
    ;;

full_disk)
    # A 4 MiB tmpfs runs out of space mid-run (--force skips the space check): the library's
    # error 8 is reported, and the file is cut to the complete records, which --verify accepts.
    with_tmpfs 4m
    # flags | records --verify expects: "some", or 0 where the first window can't be had |
    # bytes of an older file that --force overwrites
    while IFS='|' read -r flags records older; do
        rm -f "$mnt/full.bin"
        [ "$older" -gt 0 ] && head -c "$older" /dev/urandom >"$mnt/full.bin"
        # shellcheck disable=SC2086
        run --file "$mnt/full.bin" --force $flags
        what="a full disk with $flags"
        expect 3 err "library error 8" "$what"
        expect 3 err "system error 28: No space left on device" "$what"
        expect 3 err "writing failed; $mnt/full.bin holds the" "$what"
        kept_records=
        kept_file_checks "$mnt/full.bin" "$what"
        if [ "$records" = some ] && [ "${kept_records:-0}" -eq 0 ]; then
            fail "$what: no record kept"
        elif [ "$records" = 0 ]; then
            [ "${kept_records:-x}" = 0 ] || fail "$what: kept '$kept_records' records, expected 0"
            run --verify "$mnt/full.bin"
            expect 1 err "is empty, and an empty file holds no catalogue" "$what: --verify"
        fi
    done <<'TABLE'
--size 16M|some|0
--records 100K --window-limit 1|some|0
--size 16M --window-size 3|some|0
--size 16M|some|3000000
--size 16M --window-size 7M|0|0
--size 16M --window-size 7M|0|1000000
TABLE
    ;;

no_room)
    # A run that can't fit in the free space is refused before anything is written; the
    # data and one window must fit, and --force skips the check.
    with_tmpfs 4m
    free=$(free_bytes "$mnt")
    # where | flags | exit code | bytes the run needs (where refused)
    while IFS='|' read -r where flags code needed; do
        [ -z "$where" ] && continue
        args=()
        [ "$where" = file ] && args=(--file "$mnt/cat.bin")
        # shellcheck disable=SC2206
        args+=($flags)
        TMPDIR=$mnt run "${args[@]}"
        what="$where $flags on $free bytes free"
        expect "$code" err "" "$what"
        if [ "$code" -eq 2 ]; then
            expect 2 err "the run needs up to $needed bytes" "$what"
            expect 2 err "file system of $mnt has $free bytes free; --force skips this check" "$what"
            [ -z "$(ls -A "$mnt")" ] || fail "$what: refused, but created $(ls -A "$mnt")"
        fi
        rm -f "$mnt/cat.bin"
    done <<TABLE
file|--size 16M|2|$((16 * 1048576 - 1 + 4112 + 458752))
temporary|--size 16M|2|$((16 * 1048576 - 1 + 4112 + 458752))
file|--records 5000|2|$(($(record_offset 5000) + 458752))
file|--size 3M --window-size 3|2|$((3 * 1048576 - 1 + 4112 + 1376256))
file|--size 3M|0|
temporary|--size 3M|0|
file|--records 1500|0|
file|--size 16M --force|3|
TABLE
    ;;

write_failure)
    # A refusal mid-run that leaves the object open: the file-size limit (2 MiB) is reached
    # through the library, which refuses before writing. The records so far stay, as after an
    # interrupt; a temporary file is removed.
    # target | what stderr says
    while IFS='|' read -r target said; do
        rm -f "$work/cut.bin" && rm -rf "${TMPDIR:?}"/*
        args=(--size 16M)
        [ "$target" = file ] && args+=(--file "$work/cut.bin")
        [ "$target" = kept ] && args+=(--keep)
        bash -c 'ulimit -f 2048 && exec "$@"' _ "$demo" "${args[@]}" >"$work/out" 2>"$work/err"
        rc=$?
        what="the file-size limit on the $target file"
        expect 3 err "library error 22" "$what"
        expect 3 err "Line: 844" "$what"
        expect 3 err "$said" "$what"
        [ -s "$work/out" ] && fail "$what: a summary after a failure: $(head -c 300 "$work/out")"
        if [ "$target" = kept ]; then
            kept=$(find "$TMPDIR" -name 'zoqmap-demo-*')
            if [ -n "$kept" ]; then mv "$kept" "$work/cut.bin"; else fail "$what: nothing kept"; fi
        fi
        tmp_is_empty "$what"
        [ "$target" != temporary ] && kept_file_checks "$work/cut.bin" "$what"
    done <<'TABLE'
file|writing failed; 
kept|writing failed; 
temporary|records; temporary file removed
TABLE
    ;;

small_cases)
    : >"$work/empty.bin"
    mkdir -p "$work/dir"
    # arguments (evaluated, so '' is an empty one) | exit code | stream | text expected there
    # | text that must not be on stderr
    while IFS='|' read -r args code stream text absent; do
        [ -z "$args" ] && continue
        eval "run $args"
        expect "$code" "$stream" "$text" "$args"
        if [ -n "$absent" ] && grep -qF -- "$absent" "$work/err"; then
            fail "$args: stderr says '$absent': $(head -c 400 "$work/err")"
        fi
    done <<'TABLE'
--file ''|2|err|--file needs a file name, not an empty one|
--file=|2|err|--file needs a file name|
--verify ''|2|err|--verify needs a file name, not an empty one|
--file "$work/dir" --records 3|2|err|dir names a directory; --file needs a regular file|
--file "$work/dir" --records 3 --force|2|err|dir names a directory|
--file "$work/new/" --records 3|2|err|new/ names a directory|
--file /dev/null --records 3 --force|2|err|/dev/null is not a regular file|
--file "$work/missing/cat.bin" --records 3|2|err|missing does not exist|
--file "$work/missing/cat.bin" --records 3 --force|2|err|missing does not exist|
--file /dev/null/cat.bin --records 3|2|err|the directory /dev/null is not a directory|
--file /proc/self/comm --records 3 --force|3|err|Line: 386|writing failed
--verify "$work/empty.bin"|1|err|empty.bin is empty, and an empty file holds no catalogue|
TABLE
    [ -e "$work/new" ] && fail "a refused --file was created"
    [ -z "$(ls -A "$work/dir")" ] || fail "something was written into the directory"
    [ -s /dev/null ] && fail "/dev/null holds data"
    tmp_is_empty "small cases"
    ;;

tiny_runs)
    # Runs too short to time print no rate of 0 and no share above 100 %: a speed is either
    # not measured or a real rate. Of the eight phases, some take well under the bound even on
    # a busy machine.
    unmeasured=0
    for args in "--records 1" "--records 9" "--size 100K" "--records 300 --window-size 3"; do
        # shellcheck disable=SC2086
        run $args
        expect 0 out " 0 bad" "$args"
        speeds=$(grep ' speed ' "$work/out")
        [ "$(grep -c '^write speed  ' <<<"$speeds")$(grep -c '^read speed  ' <<<"$speeds")" = 11 ] ||
            fail "$args: no write and read speed lines: $speeds"
        if grep -vE '^(write|read) speed +(not measured: [0-9.]+ ms is too short to time|[0-9.]*[1-9][0-9.]* MB/s)' <<<"$speeds" |
            grep -q .; then
            fail "$args: a speed of 0 or unreadable: $speeds"
        fi
        if grep -oE '[0-9]+%' <<<"$speeds" | tr -d % | awk '$1 > 100 { bad = 1 } END { exit !bad }'; then
            fail "$args: a share above 100 %: $speeds"
        fi
        unmeasured=$((unmeasured + $(grep -c 'not measured' <<<"$speeds")))
    done
    [ "$unmeasured" -gt 0 ] || fail "every phase of the tiny runs was timed"
    ;;

shared_file)
    # Another process holds the file open (a shared lock, as every opener of the library
    # takes): the close keeps the file's length, and after a failure the demo says the file
    # was not cut instead of claiming the records alone.
    python3 -c 'import fcntl; fcntl.F_OFD_SETLK' 2>/dev/null || {
        echo "SKIP: no python3 with F_OFD_SETLK to hold a shared lock"
        exit 77
    }
    f=$work/held.bin
    : >"$f"
    python3 - "$f" "$work/locked" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
# struct flock: a read lock on the whole file, owned by the open file description.
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
open(sys.argv[2], "w").close()
time.sleep(60)
PY
    holder=$!
    trap 'kill $holder 2>/dev/null' EXIT
    for ((i = 0; i < 500; i++)); do
        [ -e "$work/locked" ] && break
        sleep 0.01
    done
    [ -e "$work/locked" ] || fail "the lock holder did not start"
    bash -c 'ulimit -f 2048 && exec "$@"' _ "$demo" --file "$f" --force --size 16M \
        >"$work/out" 2>"$work/err"
    rc=$?
    kill $holder && wait $holder 2>/dev/null
    expect 3 err "Line: 844" "a held file at the file-size limit"
    size=$(stat -c %s "$f")
    expect 3 err "was not cut to the 891 records written ($(record_offset 891) bytes): it is $size bytes long" \
        "a held file at the file-size limit"
    [ "$size" -gt "$(record_offset 891)" ] || fail "the held file was cut to $size bytes"
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
[ $failures -eq 0 ] && echo "PASS: $case_name"
exit $((failures > 0))
