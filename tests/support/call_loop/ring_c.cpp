/*
 * Closes the ring by calling ring_a with n - 1; returns 2 once n is 0 or less.
 */
namespace loop {
int ring_a(int n);
int ring_c(int n) {
    return n > 0 ? ring_a(n - 1) : 2;
}
} // namespace loop
