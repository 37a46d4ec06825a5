#include <pthread.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failing_new.h"

#include "ACE_Objects.h"

namespace {

// Distinct, recognisable values; the queue never dereferences them.
void* v(char c) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(c));
}

std::string drain(ACE_ZOQ_Queue& q) {
    std::string out;
    while (q.size() > 0)
        out += static_cast<char>(reinterpret_cast<std::uintptr_t>(q.pop()));
    return out;
}

std::string iterate(ACE_ZOQ_Queue& q) {
    std::string out;
    q.begin();
    while (void* p = q.next())
        out += static_cast<char>(reinterpret_cast<std::uintptr_t>(p));
    return out;
}

void fill(ACE_ZOQ_Queue& q, const std::string& values) {
    for (char c : values)
        q.push(v(c));
}

} // namespace

TEST(Queue, EmptyQueueGivesNothing) {
    ACE_ZOQ_Queue q;
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.next(), nullptr);
    q.begin();
    EXPECT_EQ(q.next(), nullptr);
    q.remove(v('a'));
    EXPECT_EQ(q.size(), 0);
}

TEST(Queue, PushPopIsFirstInFirstOut) {
    ACE_ZOQ_Queue q;
    fill(q, "abc");
    EXPECT_EQ(q.pop(), v('a'));
    EXPECT_EQ(q.pop(), v('b'));
    EXPECT_EQ(q.pop(), v('c'));
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.size(), 0);
    q.push(v('d')); // behaves as new once emptied
    EXPECT_EQ(drain(q), "d");
}

TEST(Queue, InsertAndRemoveKeepOrderAndTail) {
    struct Case {
        const char* start;
        char op; // 'i': insert value before anchor; 'r': remove value
        char anchor;
        char value;
        const char* after; // order, then pushing 'z' shows where the tail is
    };
    const Case cases[] = {
        {"", 'i', 'q', 'x', "xz"},   // empty queue: stored whatever the anchor
        {"a", 'i', 0, 'b', "abz"},   // null anchor appends
        {"a", 'i', 'a', 'b', "baz"}, // before the only value: that value stays the tail
        {"abc", 'i', 'b', 'x', "axbcz"}, {"abc", 'i', 'c', 'x', "abxcz"},
        {"abc", 'i', 'q', 'x', "abcz"}, // anchor not stored: nothing changes
        {"aba", 'r', 0, 'a', "baz"},    // first match only
        {"abc", 'r', 0, 'c', "abz"},    // removing the tail moves it back
        {"abc", 'r', 0, 'b', "acz"},     {"a", 'r', 0, 'a', "z"},
        {"abc", 'r', 0, 'q', "abcz"},
    };
    for (const Case& c : cases) {
        ACE_ZOQ_Queue q;
        fill(q, c.start);
        if (c.op == 'i') {
            q.insert(c.anchor == 0 ? nullptr : v(c.anchor), v(c.value));
        } else {
            q.remove(v(c.value));
        }
        const std::string expected = c.after;
        EXPECT_EQ(q.size(), static_cast<int>(expected.size()) - 1) << c.start << c.op << c.value;
        q.push(v('z'));
        EXPECT_EQ(drain(q), expected) << c.start << c.op << c.value;
    }
}

TEST(Queue, NullValuesCountButLookLikeEmpty) {
    ACE_ZOQ_Queue q;
    q.push(nullptr);
    EXPECT_EQ(q.size(), 1);
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.size(), 0);
}

TEST(Queue, CursorSeesLaterPushesUntilItRunsOut) {
    ACE_ZOQ_Queue q;
    fill(q, "ab");
    q.begin();
    EXPECT_EQ(q.next(), v('a'));
    q.push(v('c'));
    EXPECT_EQ(q.next(), v('b'));
    EXPECT_EQ(q.next(), v('c'));
    EXPECT_EQ(q.next(), nullptr);
    q.push(v('d'));
    EXPECT_EQ(q.next(), nullptr);
    EXPECT_EQ(iterate(q), "abcd");
}

TEST(Queue, CursorStepsOverARemovedNode) {
    ACE_ZOQ_Queue q;
    fill(q, "abcd");
    q.begin();
    EXPECT_EQ(q.next(), v('a')); // cursor on b
    q.remove(v('b'));
    EXPECT_EQ(q.next(), v('c'));
    q.pop(); // a; cursor on d stays
    EXPECT_EQ(q.next(), v('d'));

    ACE_ZOQ_Queue r;
    fill(r, "ab");
    r.begin();
    r.pop(); // the node under the cursor
    EXPECT_EQ(r.next(), v('b'));
    r.begin();
    r.remove(v('b'));
    EXPECT_EQ(r.next(), nullptr);
}

TEST(Queue, FailedNodeAllocationChangesNothing) {
    ACE_ZOQ_Queue q;
    fill(q, "ab");
    g_alloc_fail_after = 0;
    EXPECT_THROW(q.push(v('c')), std::bad_alloc);
    g_alloc_fail_after = 0;
    EXPECT_THROW(q.insert(v('b'), v('x')), std::bad_alloc);
    EXPECT_EQ(q.size(), 2);
    q.push(v('z'));
    EXPECT_EQ(iterate(q), "abz");
}

TEST(Queue, MillionsOfNodesAreReleasedOnASmallStack) {
    // A recursive release would overflow this stack long before the end of the chain.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void*) -> void* {
            auto* q = new ACE_ZOQ_Queue;
            for (int i = 0; i < 3000000; ++i)
                q->push(v('a'));
            delete q;
            return reinterpret_cast<void*>(1);
        },
        nullptr);
    ASSERT_EQ(rc, 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, reinterpret_cast<void*>(1));
}
