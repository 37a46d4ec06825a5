// A loop of three files for the check of calls going one way: a calls b, b calls c, c calls a.
namespace loop {
int ring_b(int n);
int ring_a(int n) {
    return n > 0 ? ring_b(n - 1) : 0;
}
} // namespace loop
