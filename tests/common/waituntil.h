#pragma once
// Polls a condition until it holds or a deadline passes.

#include <chrono>
#include <thread>

namespace oxutest {

template <class Condition> bool WaitUntil(Condition done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace oxutest
