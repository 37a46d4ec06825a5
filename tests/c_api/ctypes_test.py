#!/usr/bin/env python3
"""The C interface from Python's ctypes, as a binding uses it: creates a file, writes records
through alloc, declares the data size, closes, reopens read-only, reads them back through
read_at, and reads the snapshot of a refused call, also from a second thread at the same time.

    ctypes_test.py LIBRARY
"""
import ctypes
import os
import shutil
import sys
import tempfile
import threading
import unittest

LIB_PATH = sys.argv[1]
WORK_DIR = tempfile.mkdtemp(prefix="zoqmap-ctypes-")
lib = ctypes.CDLL(LIB_PATH)

handle_p = ctypes.POINTER(ctypes.c_void_p)
i32, i64 = ctypes.c_int32, ctypes.c_int64


class ErrorInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("error", i32), ("site", i32),
                ("system_error", i32), ("function", ctypes.c_char * 1024),
                ("file", ctypes.c_char * 256)]


class Statistics(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32)] + [
        (n, i32) for n in ("windows", "windows_in_use", "windows_idle", "window_limit",
                           "data_size_declared")] + [
        (n, i64) for n in ("maps", "recycles", "unmaps", "mapped_bytes", "peak_bytes",
                           "grown_bytes", "file_size", "data_size")] + [
        (n, i32) for n in ("open", "locked", "size_kept", "copy_on_write")]


def declare(name, *args):
    f = getattr(lib, name)
    f.argtypes = list(args)
    f.restype = ctypes.c_int
    return f


vp = ctypes.c_void_p
create = declare("zoqmap_file_create", ctypes.c_char_p, i64, handle_p)
destroy = declare("zoqmap_file_destroy", vp)
open_ = declare("zoqmap_file_open", vp, i32)
close = declare("zoqmap_file_close", vp, i32)
alloc = declare("zoqmap_file_alloc", vp, i64, i64, i32, handle_p)
free = declare("zoqmap_file_free", vp, vp)
set_data_size = declare("zoqmap_file_set_data_size", vp, i64)
read_at = declare("zoqmap_file_read_at", vp, i64, vp, i64, ctypes.POINTER(i64))
write_at = declare("zoqmap_file_write_at", vp, i64, vp, i64, ctypes.POINTER(i64))
statistics = declare("zoqmap_file_statistics", vp, ctypes.POINTER(Statistics))
last_error = declare("zoqmap_last_error", ctypes.POINTER(ErrorInfo))
lib.zoqmap_error_text.argtypes = [ctypes.c_int]
lib.zoqmap_error_text.restype = ctypes.c_char_p
lib.zoqmap_version.restype = ctypes.c_char_p
lib.zoqmap_version_number.restype = i32


def snapshot():
    info = ErrorInfo(size=ctypes.sizeof(ErrorInfo))
    assert last_error(ctypes.byref(info)) == 0
    return info


def make(name):
    h = ctypes.c_void_p()
    assert create(name, 0x70000, ctypes.byref(h)) == 0
    return h


RECORD, RECORDS = 100, 50


class CTypesHost(unittest.TestCase):
    def test_version(self):
        text = lib.zoqmap_version().decode()
        major, minor, patch = (int(x) for x in text.split("."))
        self.assertEqual(lib.zoqmap_version_number(), major * 10000 + minor * 100 + patch)

    def test_records_written_through_alloc_read_back_read_only(self):
        name = os.path.join(WORK_DIR, "ctypes_records.dat").encode()
        if os.path.exists(name):
            os.remove(name)
        f = make(name)
        self.assertEqual(open_(f, 2), 0)
        for r in range(RECORDS):
            p = ctypes.c_void_p()
            self.assertEqual(alloc(f, RECORD, r * RECORD, 0, ctypes.byref(p)), 0)
            ctypes.memmove(p, bytes([r]) * RECORD, RECORD)
            self.assertEqual(free(f, p), 0)
        self.assertEqual(set_data_size(f, RECORD * RECORDS), 0)
        self.assertEqual(close(f, 0), 0)
        stats = Statistics(size=ctypes.sizeof(Statistics))
        self.assertEqual(statistics(f, ctypes.byref(stats)), 0)
        self.assertEqual((stats.open, stats.file_size), (0, RECORD * RECORDS))
        self.assertEqual(destroy(f), 0)
        self.assertEqual(os.path.getsize(name), RECORD * RECORDS)

        f = make(name)
        self.assertEqual(open_(f, 0), 0)
        buf = ctypes.create_string_buffer(RECORD)
        copied = i64()
        for r in range(RECORDS):
            self.assertEqual(read_at(f, r * RECORD, buf, RECORD, ctypes.byref(copied)), 0)
            self.assertEqual((copied.value, buf.raw), (RECORD, bytes([r]) * RECORD))
        # Read only: the write is refused, and the snapshot says where.
        self.assertEqual(write_at(f, 0, buf, 1, None), 22)
        info = snapshot()
        self.assertEqual((info.error, info.site, info.system_error), (22, 877, 0))
        self.assertEqual(info.function, b"ACE_MemoryMappedFile::WriteAt")
        self.assertEqual(destroy(f), 0)
        os.remove(name)

    def test_refusals_give_their_number_and_snapshot(self):
        f = make(os.path.join(WORK_DIR, "ctypes_refusals.dat").encode())
        cases = [
            ("destroyed handle", lambda: open_(ctypes.c_void_p(12345), 2), 44, 901),
            ("null output", lambda: alloc(f, 16, 0, 0, None), 45, 902),
            ("data size below -1", lambda: set_data_size(f, -7), 41, 909),
            ("read before open", lambda: read_at(f, 0, ctypes.create_string_buffer(1), 1, None),
             6, 871),
        ]
        for what, call, error, site in cases:
            with self.subTest(what):
                self.assertEqual(call(), error)
                info = snapshot()
                self.assertEqual((info.error, info.site), (error, site))
                self.assertNotEqual(lib.zoqmap_error_text(error), lib.zoqmap_error_text(9999))
        self.assertEqual(destroy(f), 0)
        self.assertEqual(destroy(f), 44)

    def test_missing_file_reports_the_system_error(self):
        f = make(os.path.join(WORK_DIR, "ctypes_missing", "none.dat").encode())
        self.assertEqual(open_(f, 0), 24)
        info = snapshot()
        self.assertEqual((info.error, info.site, info.system_error), (24, 386, 2))  # ENOENT
        destroy(f)

    def test_each_thread_reads_its_own_error(self):
        f = make(os.path.join(WORK_DIR, "ctypes_threads.dat").encode())
        wrong = [0, 0]
        barrier = threading.Barrier(2)

        def run(which):
            barrier.wait()
            for _ in range(500):
                if which == 0:
                    rc, expected = open_(None, 2), (44, 901)
                else:
                    rc, expected = set_data_size(f, -5), (41, 909)
                info = snapshot()
                if (rc, (info.error, info.site)) != (expected[0], expected):
                    wrong[which] += 1

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [0, 0])
        destroy(f)


if __name__ == "__main__":
    try:
        unittest.main(argv=sys.argv[:1], verbosity=1)
    finally:
        shutil.rmtree(WORK_DIR)
