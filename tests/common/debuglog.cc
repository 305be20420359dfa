/*
 * Hooks a collector into GStreamer's logging for the lifetime of the object; messages may arrive
 * on any thread, so the list is read and written under a lock.
 */
#include "tests/common/debuglog.h"

namespace oxutest {

DebugLog::DebugLog(const char* category, GstDebugLevel level) : category_(category), level_(level)
{
    gst_debug_set_threshold_for_name(category, level);
    gst_debug_add_log_function(Collect, this, nullptr);
}

DebugLog::~DebugLog()
{
    // The object's address, given at registration, identifies which log function to remove.
    gst_debug_remove_log_function_by_data(this);
    gst_debug_set_threshold_for_name(category_.c_str(), GST_LEVEL_NONE);
}

void DebugLog::Collect(GstDebugCategory* cat, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                       GstDebugMessage* message, gpointer data)
{
    auto* self = static_cast<DebugLog*>(data);
    // A threshold also lets more severe levels through: with WARNING set, ERROR messages arrive
    // here too and are dropped.
    if (level != self->level_ || self->category_ != gst_debug_category_get_name(cat))
        return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->messages_.push_back(gst_debug_message_get(message));
}

std::vector<std::string> DebugLog::Messages() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
}

} // namespace oxutest
