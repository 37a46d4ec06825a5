// The declarations against the library: records written through alloc, declared, closed, read
// back read only through read_at, and the snapshot of a refused call; the structs' sizes are
// the C header's.
use std::ffi::{CStr, CString};
use std::ptr;
use zoqmap_sys::*;

fn snapshot() -> zoqmap_error_info {
    let mut info = zoqmap_error_info {
        size: std::mem::size_of::<zoqmap_error_info>() as u32,
        error: 0,
        site: 0,
        system_error: 0,
        function: [0; 1024],
        file: [0; 256],
    };
    assert_eq!(unsafe { zoqmap_last_error(&mut info) }, 0);
    info
}

#[test]
fn the_structs_have_the_headers_layout() {
    assert_eq!(std::mem::size_of::<zoqmap_error_info>(), 1296);
    assert_eq!(std::mem::size_of::<zoqmap_statistics>(), 104);
    assert_eq!(unsafe { zoqmap_c_interface() }, ZOQMAP_C_INTERFACE);
}

#[test]
fn records_round_trip_and_a_refusal_has_its_snapshot() {
    let dir = std::env::temp_dir().join(format!("zoqmap-rust-{}", std::process::id()));
    std::fs::create_dir_all(&dir).unwrap();
    let name = CString::new(dir.join("records.dat").to_str().unwrap()).unwrap();
    const RECORD: i64 = 128;
    unsafe {
        let mut f: *mut zoqmap_file = ptr::null_mut();
        assert_eq!(zoqmap_file_create(name.as_ptr(), 0x70000, &mut f), 0);
        assert_eq!(zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE), 0);
        for r in 0..20i64 {
            let mut p: *mut u8 = ptr::null_mut();
            assert_eq!(zoqmap_file_alloc(f, RECORD, r * RECORD, 0, &mut p), 0);
            ptr::write_bytes(p, r as u8, RECORD as usize);
            assert_eq!(zoqmap_file_free(f, p), 0);
        }
        assert_eq!(zoqmap_file_set_data_size(f, 20 * RECORD), 0);
        assert_eq!(zoqmap_file_close(f, 0), 0);
        assert_eq!(zoqmap_file_destroy(f), 0);

        assert_eq!(zoqmap_file_create(name.as_ptr(), 0, &mut f), 0);
        assert_eq!(zoqmap_file_set_access_pattern(f, ZOQMAP_ACCESS_RANDOM), 0);
        assert_eq!(zoqmap_file_set_access_pattern(f, 4), ZOQMAP_E_BAD_REQUEST);
        assert_eq!(snapshot().site, 885);
        let mut pattern = -1i32;
        assert_eq!(zoqmap_file_access_pattern(f, &mut pattern), 0);
        assert_eq!(pattern, ZOQMAP_ACCESS_RANDOM);
        assert_eq!(zoqmap_file_open(f, ZOQMAP_OPEN_READ_ONLY), 0);
        let mut buf = [0u8; RECORD as usize];
        let mut copied = 0i64;
        assert_eq!(zoqmap_file_read_at(f, 7 * RECORD, buf.as_mut_ptr(), RECORD, &mut copied), 0);
        assert_eq!(copied, RECORD);
        assert!(buf.iter().all(|&b| b == 7));

        assert_eq!(zoqmap_file_write_at(f, 0, buf.as_ptr(), 1, ptr::null_mut()), ZOQMAP_E_MAP_FAILED);
        let info = snapshot();
        assert_eq!((info.error, info.site), (22, 877));
        let function = CStr::from_ptr(info.function.as_ptr()).to_str().unwrap();
        assert_eq!(function, "ACE_MemoryMappedFile::WriteAt");
        assert_eq!(zoqmap_file_destroy(f), 0);
        assert_eq!(zoqmap_file_destroy(f), ZOQMAP_E_BAD_HANDLE);
        let text = CStr::from_ptr(zoqmap_error_text(ZOQMAP_E_BAD_HANDLE)).to_str().unwrap();
        assert!(!text.is_empty());
    }
    std::fs::remove_dir_all(&dir).unwrap();
}
