#include "gst/common/oxureportingfront.h"

#include <json-glib/json-glib.h>
#include <cstdio>

std::string OxuJsonBooleans(OxuJsonMembers members)
{
    JsonObject* object = json_object_new();
    for (const auto& m : members)
        json_object_set_boolean_member(object, m.first, m.second);
    JsonNode* node = json_node_alloc();
    // The node takes its own reference to the object and the generator copies the node, so all
    // three are released separately below.
    json_node_init_object(node, object);
    JsonGenerator* generator = json_generator_new();
    json_generator_set_root(generator, node);
    gchar* data = json_generator_to_data(generator, nullptr);
    std::string text(data ? data : "");
    g_free(data);
    g_object_unref(generator);
    json_node_unref(node);
    json_object_unref(object);
    return text;
}

OxuFrontReporter::OxuFrontReporter(const std::string& busAddress, const std::string& token, OxuSinkWarnings& warnings)
    : ctl_(busAddress, token, [&warnings](const OxuCtlFault& fault) {
          bool noBus = fault.kind == OxuCtlFault::Kind::kNoBus;
          warnings.Notice({GST_RESOURCE_ERROR, noBus ? GST_RESOURCE_ERROR_OPEN_READ_WRITE : GST_RESOURCE_ERROR_SETTINGS,
                           fault.text, fault.detail});
      })
{}

void OxuFrontReporter::Post(const char* type, const char* console, OxuJsonMembers members)
{
    std::string text = OxuJsonBooleans(members);
    printf("%s %s\n", console, text.c_str());
    ctl_.PostMsg(type, text);
}

void OxuFrontReporter::Online(bool online)
{
    // Set before posting, so that a timeout check starting meanwhile already stays silent.
    onlineSeen_ = true;
    Post("status", "status", {{"online", online}});
}

void OxuFrontReporter::CheckFrameTimeout()
{
    if (!onlineSeen_)
        Post("status", "timeout", {{"online", false}});
}

OxuFrontTimer::OxuFrontTimer(std::chrono::milliseconds period, std::function<void()> fire) : shared_(new Shared)
{
    shared_->fire = std::move(fire);
    auto ms = static_cast<guint>(period.count());
    // Whole seconds let GLib group wake-ups: 10000 ms becomes a 10-second source, while 1500 ms
    // keeps millisecond timing.
    source_ = ms % 1000 == 0 ? g_timeout_source_new_seconds(ms / 1000) : g_timeout_source_new(ms);
    g_source_set_callback(source_, Dispatch, shared_, Release);
    g_source_attach(source_, nullptr);
}

OxuFrontTimer::~OxuFrontTimer()
{
    // The flag keeps a busy dispatcher from taking the lock again and again
    // ahead of us; the lock then waits for a callback that is already running.
    shared_->disarmed = true;
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        // A dispatch that passed the flag check before it was set finds no function here.
        shared_->fire = nullptr;
    }
    // Must follow the unlock: destroying the source can free the shared block, mutex included.
    g_source_destroy(source_);
    g_source_unref(source_);
}

gboolean OxuFrontTimer::Dispatch(gpointer data)
{
    auto* shared = static_cast<Shared*>(data);
    // Only the destructor removes the source: it still uses the shared block.
    if (shared->disarmed)
        return G_SOURCE_CONTINUE;
    // Held while the callback runs, so the callback must not destroy its own timer.
    std::lock_guard<std::mutex> hold(shared->lock);
    if (shared->fire)
        shared->fire();
    return G_SOURCE_CONTINUE;
}

void OxuFrontTimer::Release(gpointer data)
{
    delete static_cast<Shared*>(data);
}
