#pragma once
// Thread-safe first-in first-out queue: push at the front, pop from the back.
// No capacity limit of its own; its users bound it. The pipeline manager's
// worker polls Size(); the frame queue's create step waits for a push.

#include <chrono>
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

    // Waits until a record is queued or `stop()` holds, for at most `limit`
    // (a negative limit waits without one); true when a record is queued.
    // Whoever makes `stop()` hold calls Wake() afterwards.
    template <class Stop> bool WaitFor(std::chrono::milliseconds limit, Stop stop)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this, &stop] { return !m_list.empty() || stop(); };
        if (limit < std::chrono::milliseconds::zero())
            m_cond.wait(lock, ready);
        else
            m_cond.wait_for(lock, limit, ready);
        return !m_list.empty();
    }

    // Makes every waiter look at its stop condition again. Notifying under
    // the mutex orders the change before a waiter's next look, so no wake-up
    // is lost.
    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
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
