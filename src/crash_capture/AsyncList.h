#pragma once
// A list that the crash path can walk without a lock: writers serialise on a spin lock and publish nodes with
// atomic stores; a reader raises the reader count while it walks, and a node removed meanwhile goes to a free
// list for reuse instead of being freed, so a walk never touches freed memory.
#include <atomic>
#include <new>

namespace fmcrash::async {

template <typename V>
class async_list {
public:
    struct node {
        V value;
        std::atomic<node*> prev{nullptr};
        std::atomic<node*> next{nullptr};
        node* free_next = nullptr;  // link of the free list, apart from `next` so a reader's walk goes on
    };

    async_list() = default;
    async_list(const async_list&) = delete;
    async_list& operator=(const async_list&) = delete;
    ~async_list() {
        for (node* n = head_.load(); n != nullptr;) {
            node* next = n->next.load();
            delete n;
            n = next;
        }
        for (node* n = free_list_; n != nullptr;) {
            node* next = n->free_next;
            delete n;
            n = next;
        }
    }

    // Writer side (never on the crash path). Returns the node that holds the value.
    node* append(V value) {
        lock();
        node* n = take_node(value);
        link_tail(n, value);
        unlock();
        return n;
    }

    void prepend(V value) {
        lock();
        node* n = take_node(value);
        node* head = head_.load();
        n->next.store(head);
        if (head != nullptr)
            head->prev.store(n);
        else
            tail_ = n;
        head_.store(n, std::memory_order_release);
        unlock();
    }

    // Removes the first node holding `value`; false when there is none. *freed (optional) says whether the node
    // was freed (no reader was walking) rather than kept for reuse.
    bool remove(V value, bool* freed = nullptr) {
        lock();
        node* n = unlink(value);
        if (n == nullptr) {
            unlock();
            return false;
        }
        bool keep = refcount_.load() > 0;
        if (keep) {
            // A reader may stand on this node: keep it (its next still leads on) for reuse.
            n->free_next = free_list_;
            free_list_ = n;
        } else {
            delete n;
        }
        if (freed != nullptr) *freed = !keep;
        unlock();
        return true;
    }

    // Crash-path writers: they never wait for the lock (its holder may be a parked thread) and never allocate or
    // free. A node for try_append comes from make_node, made while the process was healthy.
    static node* make_node() { return new node; }
    bool try_append(node* n, V value) {
        if (write_lock_.test_and_set(std::memory_order_acquire)) return false;
        link_tail(n, value);
        unlock();
        return true;
    }
    // Appends a node made by make_node (so its address can be recorded before readers can reach it).
    void append_node(node* n, V value) {
        lock();
        link_tail(n, value);
        unlock();
    }
    // Unlinks the node holding `value` and keeps it on the free list; false when locked or absent.
    bool try_remove(V value) {
        if (write_lock_.test_and_set(std::memory_order_acquire)) return false;
        node* n = unlink(value);
        if (n != nullptr) {
            n->free_next = free_list_;
            free_list_ = n;
        }
        unlock();
        return n != nullptr;
    }

private:
    // Unlinks the first node holding `value` (the lock held); its own next still leads on. Null when none.
    node* unlink(V value) {
        node* n = head_.load();
        while (n != nullptr && !(n->value == value)) n = n->next.load();
        if (n == nullptr) return nullptr;
        node* prev = n->prev.load();
        node* next = n->next.load();
        if (prev == nullptr)
            head_.store(next, std::memory_order_release);
        else
            prev->next.store(next, std::memory_order_release);
        if (next != nullptr)
            next->prev.store(prev);
        else
            tail_ = prev;
        return n;
    }
    void link_tail(node* n, V value) {
        n->value = value;
        n->prev.store(tail_);
        n->next.store(nullptr);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (tail_ != nullptr)
            tail_->next.store(n, std::memory_order_release);
        else
            head_.store(n, std::memory_order_release);
        tail_ = n;
    }

public:
    void remove_all() {
        while (node* n = head_.load()) remove(n->value);
    }

    // Reader side (async-signal-safe).
    void set_reading(bool enable) const {
        if (enable)
            refcount_.fetch_add(1);
        else
            refcount_.fetch_sub(1);
    }
    // The node after `current` (the first when current is null); null at the end.
    node* next(node* current) const {
        return current == nullptr ? head_.load(std::memory_order_acquire)
                                  : current->next.load(std::memory_order_acquire);
    }

private:
    node* take_node(V value) {
        node* n;
        if (free_list_ != nullptr && refcount_.load() == 0) {
            n = free_list_;
            free_list_ = n->free_next;
        } else {
            n = new node;
        }
        n->value = value;
        n->prev.store(nullptr);
        n->next.store(nullptr);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return n;
    }
    void lock() {
        while (write_lock_.test_and_set(std::memory_order_acquire)) {}
    }
    void unlock() { write_lock_.clear(std::memory_order_release); }

    std::atomic_flag write_lock_ = ATOMIC_FLAG_INIT;
    std::atomic<node*> head_{nullptr};
    node* tail_ = nullptr;
    mutable std::atomic<int32_t> refcount_{0};
    node* free_list_ = nullptr;
};

}  // namespace fmcrash::async
