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

case $case_name in
default_run)
    run
    expect 0 out " 0 bad" "default run"
    expect 0 out "(removed)" "default run"
    [ -s "$work/err" ] && fail "default run: stderr not empty off a terminal: $(cat "$work/err")"
    grep -q '^records  *[1-9][0-9]* written, [1-9][0-9]* checked, 0 bad$' "$work/out" ||
        fail "default run: records line: $(cat "$work/out")"
    tmp_is_empty "default run"
    ;;

help)
    for flag in --help -h; do
        run $flag
        expect 0 out "Exit codes" "$flag"
        for f in --file --force --records --size --window-size --window-limit --keep --verify \
            --help --version "default 64M" "default 448K" "default 3" "130"; do
            grep -qF -- "$f" "$work/out" || fail "$flag: help does not mention $f"
        done
        [ -s "$work/err" ] && fail "$flag: wrote to stderr"
    done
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

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
[ $failures -eq 0 ] && echo "PASS: $case_name"
exit $((failures > 0))
