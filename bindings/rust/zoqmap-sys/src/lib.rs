//! The C interface of zoqmap (`zoqmap/zoqmap.h`), declared for Rust by hand: every function,
//! struct and number of the header, nothing more. Safe wrappers belong in a crate above this one.
#![allow(non_camel_case_types)]

use std::os::raw::{c_char, c_int};

/// `ZOQMAP_C_INTERFACE` of the header these declarations follow.
pub const ZOQMAP_C_INTERFACE: i32 = 2;

pub const ZOQMAP_E_NOTHING_TO_DO: c_int = 6;
pub const ZOQMAP_E_DISK_FULL: c_int = 8;
pub const ZOQMAP_E_MAP_FAILED: c_int = 22;
pub const ZOQMAP_E_UNMAP_FAILED: c_int = 23;
pub const ZOQMAP_E_NOT_OPENED: c_int = 24;
pub const ZOQMAP_E_PAST_END: c_int = 25;
pub const ZOQMAP_E_NO_SIZE: c_int = 26;
pub const ZOQMAP_E_WRITE_BACK: c_int = 29;
pub const ZOQMAP_E_BAD_REQUEST: c_int = 41;
pub const ZOQMAP_E_NEGATIVE: c_int = 42;
pub const ZOQMAP_E_NO_HANDLE: c_int = 43;
pub const ZOQMAP_E_BAD_HANDLE: c_int = 44;
pub const ZOQMAP_E_NULL_POINTER: c_int = 45;
pub const ZOQMAP_E_NO_MEMORY: c_int = 46;
pub const ZOQMAP_E_INTERNAL: c_int = 47;
pub const ZOQMAP_E_SIZE_FIELD: c_int = 48;

pub const ZOQMAP_OPEN_READ_ONLY: i32 = 0;
pub const ZOQMAP_OPEN_READ_WRITE_CREATE: i32 = 2;
pub const ZOQMAP_ALLOC_EXACT: i32 = 1;

pub const ZOQMAP_ACCESS_AUTOMATIC: i32 = 0;
pub const ZOQMAP_ACCESS_NORMAL: i32 = 1;
pub const ZOQMAP_ACCESS_SEQUENTIAL: i32 = 2;
pub const ZOQMAP_ACCESS_RANDOM: i32 = 3;

/// A file object; opaque, only ever behind a pointer the library made.
#[repr(C)]
pub struct zoqmap_file {
    _private: [u8; 0],
}

#[repr(C)]
#[derive(Clone, Copy)]
pub struct zoqmap_error_info {
    pub size: u32,
    pub error: i32,
    pub site: i32,
    pub system_error: i32,
    pub function: [c_char; 1024],
    pub file: [c_char; 256],
}

#[repr(C)]
#[derive(Clone, Copy, Default, Debug)]
pub struct zoqmap_statistics {
    pub size: u32,
    pub windows: i32,
    pub windows_in_use: i32,
    pub windows_idle: i32,
    pub window_limit: i32,
    pub data_size_declared: i32,
    pub maps: i64,
    pub recycles: i64,
    pub unmaps: i64,
    pub mapped_bytes: i64,
    pub peak_bytes: i64,
    pub grown_bytes: i64,
    pub file_size: i64,
    pub data_size: i64,
    pub open: i32,
    pub locked: i32,
    pub size_kept: i32,
    pub copy_on_write: i32,
}

extern "C" {
    pub fn zoqmap_version() -> *const c_char;
    pub fn zoqmap_version_number() -> i32;
    pub fn zoqmap_c_interface() -> i32;
    pub fn zoqmap_last_error(out: *mut zoqmap_error_info) -> c_int;
    pub fn zoqmap_error_text(error: c_int) -> *const c_char;
    pub fn zoqmap_file_create(name: *const c_char, window_size: i64, out: *mut *mut zoqmap_file)
        -> c_int;
    #[cfg(windows)]
    pub fn zoqmap_file_create_w(name: *const u16, window_size: i64, out: *mut *mut zoqmap_file)
        -> c_int;
    pub fn zoqmap_file_destroy(file: *mut zoqmap_file) -> c_int;
    pub fn zoqmap_file_set_window(file: *mut zoqmap_file, page_size: i64, window_limit: i32,
                                  multiplier: i32) -> c_int;
    pub fn zoqmap_file_window(file: *mut zoqmap_file, window_size: *mut i32,
                              window_limit: *mut i32, read_only: *mut i32) -> c_int;
    pub fn zoqmap_file_set_access_pattern(file: *mut zoqmap_file, pattern: i32) -> c_int;
    pub fn zoqmap_file_access_pattern(file: *mut zoqmap_file, out: *mut i32) -> c_int;
    pub fn zoqmap_file_open(file: *mut zoqmap_file, mode: i32) -> c_int;
    pub fn zoqmap_file_close(file: *mut zoqmap_file, abandon: i32) -> c_int;
    pub fn zoqmap_file_close_map(file: *mut zoqmap_file) -> c_int;
    pub fn zoqmap_file_alloc(file: *mut zoqmap_file, size: i64, offset: i64, flag: i32,
                             out: *mut *mut u8) -> c_int;
    pub fn zoqmap_file_free(file: *mut zoqmap_file, ptr: *mut u8) -> c_int;
    pub fn zoqmap_file_is_valid(file: *mut zoqmap_file, ptr: *const u8, length: i64,
                                out: *mut i32) -> c_int;
    pub fn zoqmap_file_get_size(file: *mut zoqmap_file, out: *mut i64) -> c_int;
    pub fn zoqmap_file_set_data_size(file: *mut zoqmap_file, size: i64) -> c_int;
    pub fn zoqmap_file_info(file: *mut zoqmap_file, size: *mut i64, time: *mut i64,
                            is_open: *mut i32) -> c_int;
    pub fn zoqmap_file_read_at(file: *mut zoqmap_file, offset: i64, buffer: *mut u8, size: i64,
                               copied: *mut i64) -> c_int;
    pub fn zoqmap_file_write_at(file: *mut zoqmap_file, offset: i64, buffer: *const u8, size: i64,
                                written: *mut i64) -> c_int;
    pub fn zoqmap_file_flush(file: *mut zoqmap_file, r#async: i32) -> c_int;
    pub fn zoqmap_file_statistics(file: *mut zoqmap_file, out: *mut zoqmap_statistics) -> c_int;
}
