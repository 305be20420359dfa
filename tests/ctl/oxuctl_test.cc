// OxuCtl in this process against a private bus: the name, object and methods it serves, the
// signals its posts become, the service without a bus or name, and its destruction.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ctl/oxuctl.h"
#include "tests/common/busclient.h"
#include "tests/common/privatebus.h"
#include "tests/common/outputcapture.h"

namespace
{

using namespace std::chrono_literals;
using oxutest::BusClient;
using oxutest::kBusWait;

// Interface shared by the services under test; the identifier goes into the bus name and the
// object path instead.
constexpr char kIface[] = "org.Vesk.OxuCtl.Gst";

// With PathOf this gives the two places where a peer finds a service: "cam1" is reached at
// org.Vesk.OxuCtl.Gst.cam1, object /oxuctl/gst/cam1.
std::string NameOf(const std::string& id)
{
    return "org.Vesk.OxuCtl.Gst." + id;
}

std::string PathOf(const std::string& id)
{
    return "/oxuctl/gst/" + id;
}

// Polls `pred` on the calling thread, testing before it looks at the clock. A condition that
// already holds returns without sleeping, and a zero timeout still tests once. `pred` may watch
// state that other threads change, so that state needs its own synchronization.
template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kBusWait)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `fn` in a dispatch of GLib's global default context, on whichever thread owns it, and waits.
bool RunOnDefaultContext(std::function<void()> fn)
{
    struct Call {
        std::function<void()> fn;
        // Set by the dispatching thread and polled by the waiting one. Being atomic, it also makes
        // whatever `fn` wrote visible to the caller once the wait has seen it.
        std::atomic<bool> done{false};
    };
    // Owned jointly by this function and the source, so that a callback dispatched after the wait
    // has timed out still finds its record alive.
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    GSource* idle = g_idle_source_new();
    // The source carries a heap-allocated copy of the shared pointer. GLib calls the destroy
    // function when the source goes away, which gives up that share whether or not the callback
    // ever ran.
    g_source_set_callback(
        idle,
        [](gpointer data) {
            auto* c = static_cast<std::shared_ptr<Call>*>(data);
            (*c)->fn();
            (*c)->done = true;
            return gboolean(G_SOURCE_REMOVE);
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    // A null context stands for the global default one. Attaching gives the context its own
    // reference, so the local one can be dropped right after.
    g_source_attach(idle, nullptr);
    g_source_unref(idle);
    // The calling thread does not iterate the context itself. If no other thread does either, this
    // returns false after kBusWait.
    return WaitUntil([&] { return call->done.load(); });
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Resumes behind each match, so matches do not overlap: "aa" in "aaaa" counts 2. `what` has to
    // be non-empty, since the search advances by its length.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Calls `method` on the service `id`; success when it answers (b) TRUE.
::testing::AssertionResult AnswersTrue(BusClient& client, const std::string& id, const char* method)
{
    GError* error = nullptr;
    GVariant* reply = client.Call(NameOf(id), PathOf(id), kIface, method, &error);
    if (!reply) {
        // The message is copied into the result before the error that holds it is freed.
        auto r = ::testing::AssertionFailure() << method << " failed: " << error->message;
        g_error_free(error);
        return r;
    }
    gboolean value = FALSE;
    // The type is checked before unpacking, because g_variant_get requires a format that fits the
    // value. A reply of another type thus becomes an ordinary test failure.
    bool typed = g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"));
    if (typed)
        g_variant_get(reply, "(b)", &value);
    g_variant_unref(reply);
    if (!typed || !value)
        return ::testing::AssertionFailure() << method << " did not answer (b) TRUE";
    return ::testing::AssertionSuccess();
}

// The object paths that the object manager of service `id` lists.
std::vector<std::string> ManagedObjects(BusClient& client, const std::string& id)
{
    GError* error = nullptr;
    // Asks at the parent path, where the object manager sits. The objects it lists lie below it,
    // such as /oxuctl/gst/cam1.
    GVariant* reply =
        client.Call(NameOf(id), "/oxuctl/gst", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &error);
    std::vector<std::string> paths;
    if (!reply) {
        // ASSERT macros need a void function, so the failure is recorded here and the caller gets
        // an empty list.
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return paths;
    }
    GVariantIter* objects;
    const gchar* path;
    GVariant* interfaces;
    g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
    // "&o" lends the path out of the reply, while "@a{sa{sv}}" hands over a reference that has to
    // be released in each pass. The path is therefore copied into `paths` before the reply is
    // released.
    while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        EXPECT_TRUE(g_variant_lookup_value(interfaces, kIface, nullptr) != nullptr) << path;
        paths.emplace_back(path);
        g_variant_unref(interfaces);
    }
    g_variant_iter_free(objects);
    g_variant_unref(reply);
    return paths;
}

// A timeout on GLib's global default context that counts how often it is dispatched. Destroy it
// only once no service is left to dispatch it.
class DefaultContextTicker
{
public:
    DefaultContextTicker() : source_(g_timeout_source_new(10))
    {
        // The source holds a plain pointer to this object, which must therefore stay where it is
        // for as long as the source can be dispatched.
        g_source_set_callback(
            source_,
            [](gpointer self) {
                ++static_cast<DefaultContextTicker*>(self)->ticks;
                return gboolean(G_SOURCE_CONTINUE);
            },
            this, nullptr);
        g_source_attach(source_, nullptr);
    }
    ~DefaultContextTicker()
    {
        // Detaches the source so that no new dispatch starts. This does not wait for a callback
        // already running on another thread, which is why the services have to be gone first.
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    // Incremented on the thread that dispatches the default context and read by the test thread.
    std::atomic<int> ticks{0};

private:
    GSource* source_;
};

// Gives each test a bus of its own, so that names and signals cannot leak between tests. `bus` is
// declared before `client` because the client connects to its address, and it is destroyed after
// the client.
class OxuCtlTest : public ::testing::Test
{
protected:
    oxutest::PrivateBus bus;
    BusClient client{bus.Address()};
};

TEST_F(OxuCtlTest, OwnsItsNameExportsItsObjectAndAnswersKeepalive)
{
    OxuCtl ctl(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    // Asked as soon as the name has an owner, so the object has to be exported by the time the
    // name appears.
    EXPECT_EQ(ManagedObjects(client, "cam1"), std::vector<std::string>{PathOf("cam1")});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(AnswersTrue(client, "cam1", "Keepalive"));
}

// One post and, at the same time, the signal expected from it. `ai` selects the call: an empty
// `jpg` with `ai` set still travels as a third, empty string.
struct Post {
    std::string type;
    std::string msg;
    std::string jpg; // empty with ai = false: an OxuEvent
    bool ai;
};

TEST_F(OxuCtlTest, SignalsCarryExactlyThePostedStrings)
{
    // Half a mebibyte of plain ASCII, to show that a large picture string arrives whole.
    const std::string picture(512 * 1024, 'Q');
    const std::vector<Post> posts = {
        {"status", R"({"online":true})", "", false},
        {"vqd", R"({"blur":false,"black":true})", "", false},
        {"status", "", "", false},
        {"text", "quote \" backslash \\ newline \n tab \t", "", false},
        {"utf8", "caméra 摄像头 \xF0\x9F\x93\xB7", "", false},
        {"ai", R"({"objects":[{"label":"person"}]})", picture, true},
        {"ai", "", "", true},
    };
    // Watching starts before the service exists, so that its first signal cannot be missed.
    client.Watch(kIface);
    OxuCtl ctl(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    for (const Post& p : posts)
        EXPECT_EQ(p.ai ? ctl.PostAiMsg(p.type, p.msg, p.jpg) : ctl.PostMsg(p.type, p.msg), 1u);
    ASSERT_TRUE(client.WaitForSignals(posts.size()));
    // Waiting ends once enough signals are in. The sync before the exact count lets a surplus one
    // show up as well.
    client.Sync();
    ASSERT_EQ(client.Signals().size(), posts.size());
    // Compared by index, so the test also demands that posts made by one thread arrive in the
    // order they were made.
    for (size_t i = 0; i < posts.size(); ++i) {
        const Post& p = posts[i];
        const oxutest::BusSignal& s = client.Signals()[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.path, PathOf("cam1"));
        EXPECT_EQ(s.interface, kIface);
        EXPECT_EQ(s.member, p.ai ? "OxuAiEvent" : "OxuEvent");
        std::vector<std::string> expected{p.type, p.msg};
        if (p.ai)
            expected.push_back(p.jpg);
        EXPECT_EQ(s.strings, expected);
    }
}

// Fronts post from timer, bus and streaming threads at once: nothing is lost, and each
// thread's posts keep their order.
TEST_F(OxuCtlTest, ConcurrentPostsAllArriveInEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPosts = 100;
    client.Watch(kIface);
    OxuCtl ctl(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&ctl, t] {
            for (int n = 0; n < kPosts; ++n) {
                // Alternates the two kinds of post, so the order checked below spans both signals:
                // even numbers go out as OxuAiEvent, odd ones as OxuEvent.
                if (n % 2)
                    ctl.PostMsg(std::to_string(t), std::to_string(n));
                else
                    ctl.PostAiMsg(std::to_string(t), std::to_string(n), "jpg");
            }
        });
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(client.WaitForSignals(kThreads * kPosts));
    client.Sync();
    ASSERT_EQ(client.Signals().size(), size_t(kThreads * kPosts));
    // The number expected next from each thread. If a thread's signals arrive as 0, 2, 3, the 2
    // fails against 1, the entry becomes 3 and the 3 passes, so one gap is reported once.
    std::vector<int> next(kThreads, 0);
    for (const auto& s : client.Signals()) {
        int t = std::stoi(s.strings[0]);
        EXPECT_EQ(std::stoi(s.strings[1]), next[t]) << "thread " << t;
        next[t] = std::stoi(s.strings[1]) + 1;
    }
}

// D-Bus carries UTF-8 only: such a post is dropped, the ones around it still go out.
TEST_F(OxuCtlTest, TextThatIsNotUtf8IsNotSent)
{
    client.Watch(kIface);
    OxuCtl ctl(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    EXPECT_EQ(ctl.PostMsg("status", "before"), 1u);
    // The byte 0xFF occurs nowhere in UTF-8. The post still returns 1, as a delivered one does, so
    // the return value does not tell whether a signal went out.
    EXPECT_EQ(ctl.PostMsg("status", "bad \xFF byte"), 1u);
    // The length of 10 keeps the embedded NUL. Without it the string would end at "nul", which is
    // valid text and would be sent as a third signal.
    EXPECT_EQ(ctl.PostMsg("status", std::string("nul\0inside", 10)), 1u);
    // 0xC3 opens a two-byte sequence that does not continue. It stands in the picture argument, so
    // that one is covered as well as the message.
    EXPECT_EQ(ctl.PostAiMsg("ai", "{}", "\xC3"), 1u);
    EXPECT_EQ(ctl.PostMsg("status", "after"), 1u);
    ASSERT_TRUE(client.WaitForSignals(2));
    client.Sync();
    ASSERT_EQ(client.Signals().size(), 2u);
    EXPECT_EQ(client.Signals()[0].strings[1], "before");
    EXPECT_EQ(client.Signals()[1].strings[1], "after");
}

// The gate holds the service in its connection step, so the early posts certainly come before
// the service is up.
TEST_F(OxuCtlTest, PostsBeforeTheServiceIsUpSendNothing)
{
    oxutest::BusGate gate(bus);
    client.Watch(kIface);
    // The service connects through the gate while `client` sits directly on the bus, so the client
    // can watch even while the service is held back.
    OxuCtl ctl(gate.Address(), "cam1");
    ASSERT_TRUE(gate.WaitForClients(1));
    EXPECT_EQ(ctl.PostMsg("status", "early"), 1u);
    EXPECT_EQ(ctl.PostAiMsg("ai", "early", "early"), 1u);
    gate.Open();
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    // Shows that the early posts were dropped and not queued: had they been kept until the
    // connection stood, they would arrive along with this one.
    EXPECT_EQ(ctl.PostMsg("status", "late"), 1u);
    ASSERT_TRUE(client.WaitForSignals(1));
    client.Sync();
    ASSERT_EQ(client.Signals().size(), 1u);
    EXPECT_EQ(client.Signals()[0].strings, (std::vector<std::string>{"status", "late"}));
}

TEST_F(OxuCtlTest, LoglevelWrittenByAPeerIsAnnouncedOncePerChange)
{
    OxuCtl ctl(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    client.Watch("org.freedesktop.DBus.Properties", "PropertiesChanged", PathOf("cam1").c_str());
    // Writes the property as a peer would and waits for the reply before the next write. A failing
    // ASSERT leaves just this lambda, not the test.
    auto set = [&](bool v) {
        GError* error = nullptr;
        GVariant* reply = client.Call(NameOf("cam1"), PathOf("cam1"), "org.freedesktop.DBus.Properties", "Set", &error,
                                      g_variant_new("(ssv)", kIface, "loglevel", g_variant_new_boolean(v)));
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    };
    set(true);
    set(true); // unchanged: no announcement
    set(false);
    // The writes true, true, false come to two changes from the initial false, hence two
    // announcements.
    ASSERT_TRUE(client.WaitForSignals(2));
    client.Sync();
    ASSERT_EQ(client.Signals().size(), 2u);
    EXPECT_EQ(client.Signals()[0].body, "('org.Vesk.OxuCtl.Gst', {'loglevel': <true>}, [])");
    EXPECT_EQ(client.Signals()[1].body, "('org.Vesk.OxuCtl.Gst', {'loglevel': <false>}, [])");

    // Reads the value back to show that the last write was kept as well as announced.
    GError* error = nullptr;
    GVariant* reply = client.Call(NameOf("cam1"), PathOf("cam1"), "org.freedesktop.DBus.Properties", "Get", &error,
                                  g_variant_new("(ss)", kIface, "loglevel"));
    ASSERT_NE(reply, nullptr) << error->message;
    gchar* text = g_variant_print(reply, FALSE);
    EXPECT_STREQ(text, "(<false>,)");
    g_free(text);
    g_variant_unref(reply);
}

// Without a usable bus or identifier the service still runs its loop on the default context,
// reports the cause once on standard error and once to each user's listener (also to one that
// comes after it), and its posts send nothing. No secret of the address is shown anywhere.
struct DegradedCase {
    const char* name;
    std::string address; // "" for the private bus
    std::string id;
    // Text searched for in standard error. Where the rest of the message is left open, it ends
    // after the "cam1: " prefix.
    std::string report;
    OxuCtlFault::Kind kind;
    std::string named; // in the fault's text
};

// The faults a listener was told, from whichever thread told it.
class FaultLog
{
public:
    // The returned listener points at this log, so the log has to outlive the services it is given
    // to.
    OxuCtl::FaultListener Listener()
    {
        return [this](const OxuCtlFault& f) {
            std::lock_guard<std::mutex> hold(lock_);
            faults_.push_back(f);
        };
    }
    // Returns a copy made under the lock, so the caller can go through it while further faults
    // come in.
    std::vector<OxuCtlFault> Faults()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return faults_;
    }

private:
    std::mutex lock_;
    std::vector<OxuCtlFault> faults_;
};

// Finds a port that refuses connections. The port in the zeroed address is 0, so bind picks a free
// one and getsockname reads it back. The socket never listens and is closed before the number is
// used.
int ClosedTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class Degraded : public OxuCtlTest, public ::testing::WithParamInterface<DegradedCase>
{
};

TEST_P(Degraded, RunsWithoutBusNameOrObject)
{
    const DegradedCase& c = GetParam();
    // An empty address selects the fixture's bus, whose address is not known yet when the case
    // table is built.
    std::string address = c.address.empty() ? bus.Address() : c.address;
    client.Watch(kIface);
    // Capturing begins before the service is made, as its report can come from another thread at
    // any moment after that.
    oxutest::StderrCapture err;
    FaultLog first, later;
    {
        // Declared before the services and so destroyed after them, as the ticker requires.
        DefaultContextTicker ticker;
        OxuCtl ctl(address, c.id, first.Listener());
        ASSERT_TRUE(WaitUntil([&] { return err.Text().find(c.report) != std::string::npos; })) << err.Text();
        // A separate wait, as the report on standard error and the call to the listener are two
        // events.
        ASSERT_TRUE(WaitUntil([&] { return !first.Faults().empty(); }));
        // Same address and identifier, so this user joins the service that has already failed. Its
        // listener has to be called before the constructor returns, which is why the next check
        // does not wait.
        OxuCtl again(address, c.id, later.Listener());
        EXPECT_EQ(later.Faults().size(), 1u) << "told at once";
        // The default context keeps being dispatched.
        int seen = ticker.ticks;
        // Counts from the present value, as ticks may have come in before: with 7 seen it waits
        // for 12, which takes about 50 ms.
        ASSERT_TRUE(WaitUntil([&] { return ticker.ticks >= seen + 5; }));
        EXPECT_EQ(ctl.PostMsg("status", R"({"online":false})"), 1u);
        EXPECT_EQ(ctl.PostAiMsg("ai", "{}", "jpg"), 1u);
        // With a zero wait the name has to be unowned already, not just given up in time.
        EXPECT_TRUE(client.WaitForOwner(NameOf(c.id), false, 0ms));
    }
    client.Sync();
    EXPECT_TRUE(client.Signals().empty());
    // Read after both services are gone, so output from their destruction counts too. One
    // "[oxuctl]" in all shows that the second user caused no further report.
    const std::string text = err.Text();
    EXPECT_EQ(Count(text, "[oxuctl]"), 1u) << text;
    EXPECT_EQ(Count(text, c.report), 1u) << text;
    // GLib puts these words into its own log lines, so a bad identifier or address must be caught
    // before it trips a check inside GLib.
    EXPECT_EQ(Count(text, "CRITICAL"), 0u) << text;
    EXPECT_EQ(Count(text, "WARNING"), 0u) << text;
    EXPECT_EQ(Count(text, "s3cret"), 0u) << text;
    for (FaultLog* log : {&first, &later}) {
        const std::vector<OxuCtlFault> faults = log->Faults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].kind, c.kind);
        EXPECT_NE(faults[0].text.find(c.named), std::string::npos) << faults[0].text;
        EXPECT_EQ((faults[0].text + faults[0].detail).find("s3cret"), std::string::npos) << faults[0].text;
    }
}

constexpr auto kNoBus = OxuCtlFault::Kind::kNoBus;
constexpr auto kBadId = OxuCtlFault::Kind::kBadIdentifier;

// The first four cases fail on the identifier with a working bus, the others on the address with a
// valid identifier. The expected fault texts show how an address is masked: socket path, host and
// port stay readable, the values of `secret` and `argv1` become ***, and text that is no address
// is hidden whole. RefusedTcp stops at "port=" because the number differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, Degraded,
    ::testing::Values(
        DegradedCase{"Hyphen", "", "cam-1", "[oxuctl] identifier \"cam-1\" is not a valid", kBadId, "\"cam-1\""},
        DegradedCase{"LeadingDigit", "", "1cam", "[oxuctl] identifier \"1cam\" is not a valid", kBadId, "\"1cam\""},
        DegradedCase{"Dot", "", "cam.x", "[oxuctl] identifier \"cam.x\" is not a valid", kBadId, "\"cam.x\""},
        DegradedCase{"Empty", "", "", "[oxuctl] identifier \"\" is not a valid", kBadId, "token \"\""},
        DegradedCase{"NoSocket", "unix:path=/nonexistent/oxu/bus", "cam1",
                     "[oxuctl] no message bus connection for cam1: Could not connect: No such file or directory",
                     kNoBus, "\"unix:path=/nonexistent/oxu/bus\" for the token \"cam1\""},
        DegradedCase{"RefusedTcp", "tcp:host=127.0.0.1,port=" + std::to_string(ClosedTcpPort()), "cam1",
                     "[oxuctl] no message bus connection for cam1: Could not connect to 127.0.0.1: Connection refused",
                     kNoBus, "\"tcp:host=127.0.0.1,port="},
        DegradedCase{"NotAnAddress", "nonsense", "cam1", "[oxuctl] no message bus connection for cam1: ", kNoBus,
                     "\"***\""},
        DegradedCase{"SecretInTheAddress", "unix:path=/nonexistent/oxu/bus,secret=s3cret", "cam1",
                     "[oxuctl] no message bus connection for cam1: ", kNoBus,
                     "\"unix:path=/nonexistent/oxu/bus,secret=***\""},
        DegradedCase{"SecretInABadAddress", "unixexec:path=/bin/true,argv1=s3cret", "cam1",
                     "[oxuctl] no message bus connection for cam1: ", kNoBus,
                     "\"unixexec:path=/bin/true,argv1=***\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OxuCtlTest, TwoServicesInOneProcessEachOwnTheirName)
{
    client.Watch(kIface);
    OxuCtl a(bus.Address(), "camA");
    OxuCtl b(bus.Address(), "camB");
    ASSERT_TRUE(client.WaitForOwner(NameOf("camA")));
    ASSERT_TRUE(client.WaitForOwner(NameOf("camB")));
    for (const char* id : {"camA", "camB"}) {
        EXPECT_TRUE(AnswersTrue(client, id, "Keepalive"));
        EXPECT_EQ(ManagedObjects(client, id), std::vector<std::string>{PathOf(id)});
    }
    a.PostMsg("status", "from A");
    b.PostMsg("status", "from B");
    ASSERT_TRUE(client.WaitForSignals(2));
    client.Sync();
    ASSERT_EQ(client.Signals().size(), 2u);
    for (const auto& s : client.Signals()) {
        // The text tells which service posted the signal, and path and sender are then checked
        // against that one.
        std::string id = s.strings[1] == "from A" ? "camA" : "camB";
        EXPECT_EQ(s.path, PathOf(id));
        GError* error = nullptr;
        // Signals carry the unique name of the sending connection, so the well-known name is
        // resolved to its owner for the comparison.
        GVariant* owner = client.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", &error, g_variant_new("(s)", NameOf(id).c_str()));
        ASSERT_NE(owner, nullptr) << error->message;
        const gchar* unique;
        // "&s" lends the string out of `owner`, which is therefore released after the comparison.
        g_variant_get(owner, "(&s)", &unique);
        EXPECT_EQ(s.sender, unique);
        g_variant_unref(owner);
    }
}

// Destruction withdraws the name without ending the process, and the same identifier can be
// served again at once, in several rounds.
TEST_F(OxuCtlTest, DestroyedServiceCanBeMadeAgainWithTheSameIdentifier)
{
    client.Watch(kIface);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            OxuCtl ctl(bus.Address(), "cam1");
            ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
            EXPECT_TRUE(AnswersTrue(client, "cam1", "Keepalive"));
            ctl.PostMsg("status", "round " + std::to_string(round));
            // The client keeps the signals of earlier rounds, so the count grows: round 2 waits
            // for 3. Waiting inside the block also makes sure the post is out before the service
            // is destroyed.
            ASSERT_TRUE(client.WaitForSignals(static_cast<size_t>(round) + 1));
        }
        // The name has to be gone before the next round, or that round's wait for an owner could
        // be met by the old service.
        EXPECT_TRUE(client.WaitForOwner(NameOf("cam1"), false));
    }
}

// Destroyed at once, while the control thread is still connecting or setting up.
TEST_F(OxuCtlTest, DestroyedRightAfterConstruction)
{
    // Each service is a temporary, destroyed at the end of its own statement. The identifiers
    // differ, so no two rounds can share a service.
    for (int i = 0; i < 20; ++i)
        OxuCtl(bus.Address(), "cam" + std::to_string(i));
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam19"), false));
}

// Destroyed while its connection attempt is held: the attempt is abandoned, nothing hangs.
TEST_F(OxuCtlTest, DestroyedWhileConnecting)
{
    oxutest::BusGate gate(bus);
    oxutest::StderrCapture err;
    {
        // The gate is still closed when this block ends, so the destructor meets a connection
        // attempt that cannot complete.
        OxuCtl ctl(gate.Address(), "cam1");
        ASSERT_TRUE(gate.WaitForClients(1));
    }
    // An attempt given up by destruction is not a fault, so nothing is reported.
    EXPECT_EQ(Count(err.Text(), "[oxuctl]"), 0u) << err.Text();
}

// The application owns the default context with a loop of its own: the services wait for it
// and it dispatches their calls. One is destroyed from a callback of that loop, one from here.
TEST_F(OxuCtlTest, DestroyedWhileTheApplicationLoopOwnsTheDefaultContext)
{
    GMainLoop* appLoop = g_main_loop_new(nullptr, FALSE);
    std::thread app([&] { g_main_loop_run(appLoop); });
    // The application loop must own the default context before a service exists. Otherwise a
    // control thread could take the context first and the test would cover the other arrangement.
    ASSERT_TRUE(WaitUntil([&] { return g_main_loop_is_running(appLoop); }));

    auto a = std::make_unique<OxuCtl>(bus.Address(), "camA");
    auto b = std::make_unique<OxuCtl>(bus.Address(), "camB");
    ASSERT_TRUE(client.WaitForOwner(NameOf("camA")));
    ASSERT_TRUE(client.WaitForOwner(NameOf("camB")));
    EXPECT_TRUE(AnswersTrue(client, "camA", "Keepalive"));
    EXPECT_TRUE(AnswersTrue(client, "camB", "Keepalive"));

    // The destructor runs on the application thread, inside a dispatch of the very context that
    // serves both services. The checks after it show that camB is still served.
    ASSERT_TRUE(RunOnDefaultContext([&] { a.reset(); }));
    EXPECT_TRUE(client.WaitForOwner(NameOf("camA"), false));
    EXPECT_TRUE(AnswersTrue(client, "camB", "Keepalive"));
    // Destroyed from the test thread while the application loop still runs; the loop is stopped
    // after both services are gone.
    b.reset();
    EXPECT_TRUE(client.WaitForOwner(NameOf("camB"), false));

    g_main_loop_quit(appLoop);
    app.join();
    g_main_loop_unref(appLoop);
}

// Destroyed from a callback that its own control thread dispatches (the thread owns the
// default context): the thread cannot join itself, and finishes on its own.
TEST_F(OxuCtlTest, DestroyedFromItsOwnControlThread)
{
    auto ctl = std::make_unique<OxuCtl>(bus.Address(), "cam1");
    ASSERT_TRUE(client.WaitForOwner(NameOf("cam1")));
    // Only its own thread iterates the default context here.
    std::thread::id ranOn;
    // A true result means the callback has finished, so `ranOn` can be read and `ctl` is already
    // empty.
    ASSERT_TRUE(RunOnDefaultContext([&] {
        ranOn = std::this_thread::get_id();
        ctl.reset();
    }));
    // Confirms that the destructor ran on another thread, which by the note above is the service's
    // own.
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // The destructor could not wait for its own thread here, so the name may still be held when it
    // returns and has to be waited for.
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam1"), false));
    // A new service under the same identifier comes up and answers, so the old thread has left
    // neither the name nor the default context occupied.
    OxuCtl again(bus.Address(), "cam1");
    EXPECT_TRUE(client.WaitForOwner(NameOf("cam1")));
    EXPECT_TRUE(AnswersTrue(client, "cam1", "Keepalive"));
}

} // namespace
