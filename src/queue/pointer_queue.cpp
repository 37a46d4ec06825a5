// The pointer queue: a FIFO of untyped pointers that owns its nodes, never what they point to.
#include "ACE_Objects.h"

ACE_ZOQ_Queue::ACE_ZOQ_Queue()
    : m_head(nullptr), m_tail(nullptr), m_cursor(nullptr), m_count(0), m_spare(nullptr) {}

ACE_ZOQ_Queue::~ACE_ZOQ_Queue() {
    // A loop, not recursion: a queue may hold millions of nodes.
    QueueNode* node = m_head;
    while (node != nullptr) {
        QueueNode* next = node->m_next;
        delete node;
        node = next;
    }
    delete m_spare;
}

int ACE_ZOQ_Queue::size() {
    return m_count;
}

void ACE_ZOQ_Queue::push(void* value) {
    // The node is made before anything changes, so bad_alloc leaves the queue as it was.
    QueueNode* node = make_node(value, nullptr);
    if (m_tail == nullptr) {
        m_head = node;
    } else {
        m_tail->m_next = node;
    }
    m_tail = node;
    ++m_count;
}

void* ACE_ZOQ_Queue::pop() {
    if (m_head == nullptr) return nullptr;
    void* value = m_head->m_value;
    unlink(nullptr, m_head);
    return value;
}

void ACE_ZOQ_Queue::insert(void* anchor, void* value) {
    if (m_head == nullptr || anchor == nullptr) {
        push(value);
        return;
    }
    QueueNode* prev = nullptr;
    QueueNode* match = m_head;
    while (match != nullptr && match->m_value != anchor) {
        prev = match;
        match = match->m_next;
    }
    if (match == nullptr) return;
    QueueNode* node = make_node(value, match);
    if (prev == nullptr) {
        m_head = node;
    } else {
        prev->m_next = node;
    }
    ++m_count;
}

void ACE_ZOQ_Queue::remove(void* value) {
    QueueNode* prev = nullptr;
    for (QueueNode* node = m_head; node != nullptr; prev = node, node = node->m_next) {
        if (node->m_value == value) {
            unlink(prev, node);
            return;
        }
    }
}

void ACE_ZOQ_Queue::unlink(QueueNode* prev, QueueNode* node) {
    if (prev == nullptr) {
        m_head = node->m_next;
    } else {
        prev->m_next = node->m_next;
    }
    if (m_tail == node) m_tail = prev;
    // The cursor steps over a node taken out under it, so next() never reaches freed memory.
    if (m_cursor == node) m_cursor = node->m_next;
    if (m_spare == nullptr) {
        m_spare = node;
    } else {
        delete node;
    }
    --m_count;
}

ACE_ZOQ_Queue::QueueNode* ACE_ZOQ_Queue::make_node(void* value, QueueNode* next) {
    QueueNode* node = m_spare;
    if (node == nullptr) {
        node = new QueueNode;
    } else {
        m_spare = nullptr;
    }
    node->m_value = value;
    node->m_next = next;
    return node;
}

void ACE_ZOQ_Queue::begin() {
    m_cursor = m_head;
}

void* ACE_ZOQ_Queue::next() {
    if (m_cursor == nullptr) return nullptr;
    void* value = m_cursor->m_value;
    m_cursor = m_cursor->m_next;
    return value;
}
