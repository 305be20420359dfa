#pragma once
// Collects the GStreamer debug messages of one category at one level while it lives.

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

namespace oxutest {

class DebugLog {
public:
    DebugLog(const char* category, GstDebugLevel level);
    ~DebugLog(); // removes its log function and silences the category again
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    std::vector<std::string> Messages() const;

private:
    static void Collect(GstDebugCategory* cat, GstDebugLevel level, const gchar* file, const gchar* function, gint line,
                        GObject* object, GstDebugMessage* message, gpointer self);

    std::string category_;
    GstDebugLevel level_;
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
};

} // namespace oxutest
