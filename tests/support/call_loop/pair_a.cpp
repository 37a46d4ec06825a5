// A loop of two files for the check of calls going one way: each calls the other.
namespace loop {
int pair_b(int n);
int pair_a(int n) {
    return n > 0 ? pair_b(n - 1) : 0;
}
} // namespace loop
