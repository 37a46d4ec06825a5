/*
 * Calls pair_a with n - 1, closing the loop; returns 1 once n is 0 or less.
 */
namespace loop {
int pair_a(int n);
int pair_b(int n) {
    return n > 0 ? pair_a(n - 1) : 1;
}
} // namespace loop
