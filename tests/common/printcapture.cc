/*
 * Routes g_print into the active PrintCapture through a global pointer. Print takes g_active_lock
 * before the capture's own lock_, so the destructor cannot finish while a print is being stored.
 */
#include "tests/common/printcapture.h"

#include <sstream>

namespace oxutest {

namespace {
// g_print's handler takes no user data; one capture at a time owns it.
PrintCapture* g_active = nullptr;
std::mutex g_active_lock;
} // namespace

PrintCapture::PrintCapture()
{
    std::lock_guard<std::mutex> hold(g_active_lock);
    g_active = this;
    previous_ = g_set_print_handler(Print);
}

PrintCapture::~PrintCapture()
{
    std::lock_guard<std::mutex> hold(g_active_lock);
    g_set_print_handler(previous_);
    g_active = nullptr;
}

void PrintCapture::Print(const gchar* text)
{
    std::lock_guard<std::mutex> hold(g_active_lock);
    if (!g_active)
        return;
    std::lock_guard<std::mutex> own(g_active->lock_);
    g_active->text_ += text;
}

std::vector<std::string> PrintCapture::Lines() const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    // getline also returns a last piece without a newline. After "a\nb" only "a" is reported, and
    // "b" follows once its newline arrives.
    if (!text_.empty() && text_.back() != '\n')
        lines.pop_back(); // not finished yet
    return lines;
}

} // namespace oxutest
