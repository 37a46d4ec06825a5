/*
 * Middle step of the ring: hands n - 1 to ring_c, or returns 1 once n is 0 or less.
 */
namespace loop {
int ring_c(int n);
int ring_b(int n) {
    return n > 0 ? ring_c(n - 1) : 1;
}
} // namespace loop
