#pragma once
// Thread-safe first-in first-out queue: push at the front, pop from the back.
// No capacity limit of its own; its users bound it. Consumers poll Size():
// the frame queue's create step and the pipeline manager's worker.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

template <typename T> class CommandQueue {
public:
    CommandQueue() = default;
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;
    // Frees only the list nodes; the owner frees what the records point to first.
    virtual ~CommandQueue() = default;

    void Push(const T& record)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_list.push_front(record);
        }
        m_cond.notify_one();
    }

    // Takes the oldest record; false when the queue is empty.
    bool Pop(T& out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_list.empty())
            return false;
        out = m_list.back();
        m_list.pop_back();
        return true;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list.size();
    }

    // Visits the records, newest first, under the queue's mutex.
    template <typename F> void ForEach(F visit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const T& record : m_list)
            visit(record);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::list<T> m_list;
};
