// Calls into the ring of three, which never calls back: in no loop itself.
namespace loop {
int ring_a(int n);
int one_way(int n) {
    return ring_a(n);
}
} // namespace loop
