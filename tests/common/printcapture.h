#pragma once
// Collects what g_print writes while it lives, line by line, instead of printing it.

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace oxutest {

class PrintCapture {
public:
    PrintCapture();
    ~PrintCapture(); // puts the previous print handler back
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    // Every complete line printed so far, without its newline.
    std::vector<std::string> Lines() const;

private:
    static void Print(const gchar* text);

    GPrintFunc previous_ = nullptr;
    mutable std::mutex lock_;
    std::string text_;
};

} // namespace oxutest
