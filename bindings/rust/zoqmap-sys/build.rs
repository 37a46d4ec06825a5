// Links libzoqmap: from ZOQMAP_LIB_DIR when it is set (a build tree, an unpacked prefix), else
// from the linker's own search path (an installed package).
fn main() {
    println!("cargo:rerun-if-env-changed=ZOQMAP_LIB_DIR");
    if let Ok(dir) = std::env::var("ZOQMAP_LIB_DIR") {
        println!("cargo:rustc-link-search=native={dir}");
    }
    println!("cargo:rustc-link-lib=dylib=zoqmap");
}
