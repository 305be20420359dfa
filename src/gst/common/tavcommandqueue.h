#pragma once
// First-in first-out command queue of a pipeline manager. Push inserts at the
// front, pop takes the back, so commands are served in the order pushed.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

template <class Command> class TavCommandQueue {
public:
    TavCommandQueue() = default;
    virtual ~TavCommandQueue() = default;
    TavCommandQueue(const TavCommandQueue&) = delete;
    TavCommandQueue& operator=(const TavCommandQueue&) = delete;

    void Push(Command command)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            commands_.push_front(command);
        }
        ready_.notify_one();
    }

    // False when the queue is empty.
    bool Pop(Command& command)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (commands_.empty())
            return false;
        command = commands_.back();
        commands_.pop_back();
        return true;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return commands_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_; // notified on push; the manager's worker polls instead of waiting
    std::list<Command> commands_;
};
