#include "ACE_Objects.h"

#include <cstdio>
#include <new>

// The texts are constant-initialised wherever the standard library's string allows it (g++,
// which builds the library); the fuzzing build with clang 14 falls back to dynamic
// initialisation of the two empty strings.
#if !defined(__clang__)
#define ZOQ_CONSTINIT_STRING constinit
#else
#define ZOQ_CONSTINIT_STRING
#endif
ZOQ_CONSTINIT_STRING std::string ZOQ_ErrorHandler::m_file_name;
ZOQ_CONSTINIT_STRING std::string ZOQ_ErrorHandler::m_func_name;
constinit int ZOQ_ErrorHandler::m_line = 0;
constinit int ZOQ_ErrorHandler::m_error_num = 0;

namespace {
// Report lines are composed in a fixed buffer: 255 characters and the terminator.
constexpr std::size_t kReportLine = 256;
} // namespace

ZOQ_ErrorHandler::ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line,
                                   int error) {
    ZOQ_SetLastError(file, func, line, error);
}

ZOQ_ErrorHandler::~ZOQ_ErrorHandler() = default;

ZOQ_ErrorHandler& ZOQ_ErrorHandler::operator=(const ZOQ_ErrorHandler&) {
    return *this;
}

void ZOQ_ErrorHandler::ZOQ_SetLastError(const std::string& file, const std::string& func, int line,
                                        int error) {
    // Site and number first, then the texts: a failed copy leaves the new number beside old
    // texts, never a half-written number.
    m_line = line;
    m_error_num = error;
    m_file_name = file;
    m_func_name = func;
}

int ZOQ_ErrorHandler::ZOQ_GetLastError(std::string& fileLine, std::string& funcLine) {
    const int error = m_error_num;
    if (error == 0) return 0;
    char buf[kReportLine];
    std::snprintf(buf, sizeof buf, "File: %s Line: %d", m_file_name.c_str(), m_line);
    fileLine.assign(buf);
    std::snprintf(buf, sizeof buf, "Function: %s", m_func_name.c_str());
    funcLine.assign(buf);
    // Cleared only once both lines are filled, so a bad_alloc above leaves it pending.
    m_error_num = 0;
    return error;
}

const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFileName() {
    return m_file_name;
}
const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName() {
    return m_func_name;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorLine() {
    return m_line;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorNum() {
    return m_error_num;
}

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
