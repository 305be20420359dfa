// The generated org.Vesk.OxuCtl.Gst layer on a private bus: unanswered methods, the "loglevel"
// announcements and signal emission, with skeletons that the test exports itself.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "oxuctl-gen.h"
#include "tests/common/busclient.h"
#include "tests/common/privatebus.h"

namespace
{

constexpr char kIface[] = "org.Vesk.OxuCtl.Gst";
constexpr char kPath[] = "/test/gst";

// A main context of the test's own, dispatched by a thread that has it as its thread-default
// context, so that skeletons made in Invoke() dispatch and announce there.
class ServedContext
{
public:
    ServedContext() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE))
    {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~ServedContext()
    {
        Invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // Runs `fn` in one dispatch of the context and waits for it: sources it schedules (such as an
    // announcement) run after it, and any scheduled before it have run when Invoke returns.
    void Invoke(std::function<void()> fn)
    {
        struct Call {
            std::function<void()> fn;
            std::mutex lock;
            std::condition_variable cond;
            bool done = false;
        } call{std::move(fn), {}, {}, false};
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) {
                auto* c = static_cast<Call*>(data);
                c->fn();
                std::lock_guard<std::mutex> guard(c->lock);
                c->done = true;
                c->cond.notify_all();
                return gboolean(G_SOURCE_REMOVE);
            },
            &call, nullptr);
        g_source_attach(idle, context_);
        g_source_unref(idle);
        std::unique_lock<std::mutex> guard(call.lock);
        ASSERT_TRUE(call.cond.wait_for(guard, oxutest::kBusWait, [&] { return call.done; }));
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

class GeneratedLayer : public ::testing::Test
{
protected:
    void TearDown() override
    {
        served.Invoke([this] {
            for (VeskgGst* gst : skeletons) {
                g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(gst));
                g_object_unref(gst);
            }
        });
    }

    // A skeleton made and exported on `connection` in the served context.
    VeskgGst* Export(GDBusConnection* connection)
    {
        VeskgGst* gst = nullptr;
        served.Invoke([&] {
            gst = veskg_gst_skeleton_new();
            GError* error = nullptr;
            EXPECT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(gst), connection, kPath, &error))
                << (error ? error->message : "");
            g_clear_error(&error);
            skeletons.push_back(gst);
        });
        return gst;
    }

    oxutest::PrivateBus bus;
    oxutest::BusClient server{bus.Address()};
    oxutest::BusClient peer{bus.Address()};
    ServedContext served;
    std::vector<VeskgGst*> skeletons;
};

TEST_F(GeneratedLayer, UnhandledMethodsAnswerUnknownMethod)
{
    VeskgGst* gst = Export(server.Connection());
    // A handler that declines is the same as none.
    g_signal_connect(gst, "handle-exit", G_CALLBACK(+[](VeskgGst*, GDBusMethodInvocation*) { return FALSE; }), nullptr);
    for (const char* method : {"Keepalive", "Exit"}) {
        SCOPED_TRACE(method);
        GError* error = nullptr;
        GVariant* reply = peer.Call(server.UniqueName(), kPath, kIface, method, &error);
        ASSERT_EQ(reply, nullptr);
        gchar* remote = g_dbus_error_get_remote_error(error);
        EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.UnknownMethod");
        g_dbus_error_strip_remote_error(error);
        EXPECT_EQ(std::string(error->message),
                  std::string("Method ") + method + " is not implemented on interface org.Vesk.OxuCtl.Gst");
        g_free(remote);
        g_error_free(error);
    }
}

TEST_F(GeneratedLayer, HandledMethodAnswersItsValue)
{
    VeskgGst* gst = Export(server.Connection());
    g_signal_connect(gst, "handle-keepalive", G_CALLBACK(+[](VeskgGst* g, GDBusMethodInvocation* inv) {
                         veskg_gst_complete_keepalive(g, inv, TRUE);
                         return TRUE;
                     }),
                     nullptr);
    GError* error = nullptr;
    GVariant* reply = peer.Call(server.UniqueName(), kPath, kIface, "Keepalive", &error);
    ASSERT_NE(reply, nullptr) << error->message;
    EXPECT_STREQ(g_variant_get_type_string(reply), "(b)");
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    EXPECT_TRUE(value);
    g_variant_unref(reply);
}

// Each batch of "loglevel" values is set within one dispatch; the expected list is what
// PropertiesChanged announces, in order. Every case ends with a real change that serves as barrier.
struct LoglevelCase {
    const char* name;
    std::vector<std::vector<bool>> batches;
    std::vector<bool> announced;
};

class Loglevel : public GeneratedLayer, public ::testing::WithParamInterface<LoglevelCase>
{
};

TEST_P(Loglevel, AnnouncesEachRealChangeOnce)
{
    const LoglevelCase& c = GetParam();
    VeskgGst* gst = Export(server.Connection());
    peer.Watch("org.freedesktop.DBus.Properties", "PropertiesChanged", kPath);
    for (const auto& batch : c.batches)
        served.Invoke([&] {
            for (bool v : batch)
                veskg_gst_set_loglevel(gst, v);
        });
    // The announcements scheduled by the last batch have run once this returns.
    served.Invoke([&] { g_dbus_connection_flush_sync(server.Connection(), nullptr, nullptr); });
    ASSERT_TRUE(peer.WaitForSignals(c.announced.size()));
    peer.Sync();
    std::vector<std::string> expected;
    for (bool v : c.announced)
        expected.push_back(std::string("('org.Vesk.OxuCtl.Gst', {'loglevel': <") + (v ? "true" : "false") + ">}, [])");
    std::vector<std::string> got;
    for (const auto& s : peer.Signals())
        got.push_back(s.body);
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Loglevel,
                         ::testing::Values(LoglevelCase{"OneChange", {{true}}, {true}},
                                           LoglevelCase{"SameValueAgain", {{true}, {true}, {false}}, {true, false}},
                                           LoglevelCase{"UndoneBeforeAnnouncement", {{true, false}, {true}}, {true}},
                                           LoglevelCase{"SetToCurrentValue", {{false}, {true}}, {true}},
                                           LoglevelCase{
                                               "SeveralChangesOneAnnouncement", {{true, false, true}}, {true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeneratedLayer, SignalsReachEveryConnectionOfTheSkeletonOnlyOnceExported)
{
    peer.Watch(kIface);
    VeskgGst* gst = nullptr;
    served.Invoke([&] {
        gst = veskg_gst_skeleton_new();
        skeletons.push_back(gst);
    });
    // Not exported anywhere yet: reaches no one, and returns normally.
    veskg_gst_emit_oxu_event(gst, "status", "unexported");

    oxutest::BusClient second{bus.Address()};
    served.Invoke([&] {
        for (GDBusConnection* connection : {server.Connection(), second.Connection()})
            ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(gst), connection, kPath, nullptr));
    });
    veskg_gst_emit_oxu_ai_event(gst, "ai", "{}", "jpg");
    ASSERT_TRUE(peer.WaitForSignals(2));
    peer.Sync();
    ASSERT_EQ(peer.Signals().size(), 2u);
    std::set<std::string> senders;
    for (const auto& s : peer.Signals()) {
        EXPECT_EQ(s.member, "OxuAiEvent");
        EXPECT_EQ(s.strings, (std::vector<std::string>{"ai", "{}", "jpg"}));
        senders.insert(s.sender);
    }
    EXPECT_EQ(senders, (std::set<std::string>{server.UniqueName(), second.UniqueName()}));
    served.Invoke([&] {
        g_dbus_interface_skeleton_unexport_from_connection(G_DBUS_INTERFACE_SKELETON(gst), second.Connection());
    });
}

} // namespace
