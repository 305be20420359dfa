// gvadetect and gvaclassify refuse to start on model files they cannot use,
// with a RESOURCE error on the bus that names the file.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/dlstreamer/gvafixture.h"

namespace {

// Carries the outcome of one start. The defaults, domain 0 and code -1, stand for "no error was
// posted"; GStreamer's resource codes are positive, so -1 cannot be mistaken for one. The texts
// are copies and outlive the message they came from.
struct StartResult {
    GstStateChangeReturn change;
    GQuark domain = 0;
    gint code = -1;
    std::string message;
    std::string debug;
};

// `factory` alone in a pipeline, set to PAUSED: its start runs the model checks and
// posts its error before the state change returns.
StartResult Start(const char* factory, const std::vector<std::pair<const char*, std::string>>& props)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_NE(element, nullptr);
    // The bin takes over the element's floating reference, so releasing the pipeline below
    // releases the element too.
    gst_bin_add(GST_BIN(pipeline), element);
    // The properties must be in place before the state change, since the model checks run during
    // it. An empty string is passed on as it is, which is how the "not set" cases below are made.
    for (const auto& [name, value] : props)
        g_object_set(element, name, value.c_str(), nullptr);
    StartResult r;
    r.change = gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // This pop does not wait: it returns null at once when no error is queued, which leaves the
    // defaults in the result. If several errors were posted, only the first is reported.
    if (GstMessage* msg = gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR)) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        r.domain = err->domain;
        r.code = err->code;
        r.message = err->message;
        // The debug text of a message may be null, which a std::string cannot be built from.
        r.debug = debug ? debug : "";
        g_error_free(err);
        g_free(debug);
        gst_message_unref(msg);
    }
    // Needed after a failed start as well, because an element must be in the NULL state when it is
    // freed.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return r;
}

// Adds files to the app root that the suite's tests share, so a name used in one test is visible
// in the others. Write replaces an existing file of that name, while Fifo fails on one.
class GvaModelErrors : public gvatest::AppRootTest {
protected:
    static std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = root_->Path() + "/" + name;
        // The length is passed explicitly, so the text is written in full and not measured up to a
        // null byte.
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr));
        return path;
    }
    static std::string Fifo(const std::string& name)
    {
        const std::string path = root_->Path() + "/" + name;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << g_strerror(errno);
        return path;
    }
};

// Start on a thread of its own, waited for within a bound: an opening that
// blocks on a FIFO is released by opening the FIFO's other end, so that a
// regression fails the case instead of hanging the suite.
StartResult StartBounded(const char* factory, const std::vector<std::pair<const char*, std::string>>& props,
                         const std::vector<std::string>& fifos, bool* returned)
{
    // The launch policy forces a real thread; a deferred call would run only inside get() and
    // could not be timed. The lambda refers to this function's arguments, which is sound because
    // the function does not return before the thread is done.
    std::future<StartResult> started = std::async(std::launch::async, [&] { return Start(factory, props); });
    *returned = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The verdict in *returned is already settled at this point. A start that finished in time
    // leaves the loop at its first check without touching a FIFO. A blocked one has to be freed,
    // as get() would otherwise wait for it without end.
    while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        for (const std::string& fifo : fifos) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open
            // for reading, so this cannot block in turn. When it succeeds, the waiting reader's
            // open returns, and the close then gives it end of file. The attempt is repeated
            // because a start may reach its open only later.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
    return started.get();
}

TEST_F(GvaModelErrors, RefuseToStartNamingTheFile)
{
    // The detector and the classifier each get a matching pair of files. A case then swaps in one
    // wrong value, so that the refusal can be traced to it.
    const std::string face = root_->Model("0002"), faceProc = root_->ModelProc("0002");
    const std::string colour = root_->Model("0003"), colourProc = root_->ModelProc("0003");
    const std::string missing = root_->Path() + "/no/such/model.xml";
    // An existing directory can be opened in some ways but holds no file data, so it is expected
    // as OPEN_READ and not as NOT_FOUND.
    const std::string directory = root_->Path() + "/modules";
    // Valid JSON with the expected outline, so that the empty label list is the only thing to
    // object to.
    const std::string noLabels = Write("nolabels.json", R"({"output_postproc": [{"labels": []}]})");
    const std::string notJson = Write("notjson.json", "labels: face");
    // The labels are well formed, but there are fewer of them than the model has colours. The
    // mismatch is reported against the model, so the last case below expects the model's path and
    // not this one.
    const std::string twoColours =
        Write("twocolours.json", R"({"output_postproc": [{"attribute_name": "color", "labels": ["red", "blue"]}]})");
    // A GstStructure name must start with a letter and cannot contain a space; "2 colours" breaks
    // both rules.
    const std::string badName =
        Write("badname.json", R"({"output_postproc": [{"attribute_name": "2 colours", "labels": ["red"]}]})");

    const gint kNotFound = GST_RESOURCE_ERROR_NOT_FOUND, kOpenRead = GST_RESOURCE_ERROR_OPEN_READ,
               kSettings = GST_RESOURCE_ERROR_SETTINGS;
    const struct {
        const char* why;
        const char* factory;
        std::string model, proc, device;
        gint code;
        std::string named; // what the message must name
    } cases[] = {
        {"missing model", "gvadetect", missing, faceProc, "CPU", kNotFound, missing},
        {"missing model-proc", "gvadetect", face, missing, "CPU", kNotFound, missing},
        {"model not set", "gvadetect", "", faceProc, "CPU", kNotFound, "\"model\""},
        {"model-proc not set", "gvaclassify", colour, "", "CPU", kNotFound, "\"model-proc\""},
        {"model is a directory", "gvadetect", directory, faceProc, "CPU", kOpenRead, directory},
        {"model is not a cascade", "gvadetect", faceProc, faceProc, "CPU", kOpenRead, faceProc},
        {"model-proc is a directory", "gvadetect", face, directory, "CPU", kOpenRead, directory},
        {"model-proc is not JSON", "gvadetect", face, notJson, "CPU", kOpenRead, notJson},
        {"model-proc has no labels", "gvadetect", face, noLabels, "CPU", kOpenRead, noLabels},
        {"no such device", "gvadetect", face, faceProc, "GPU", kSettings, "\"GPU\""},
        {"missing classifier model", "gvaclassify", missing, colourProc, "CPU", kNotFound, missing},
        {"a cascade as classifier model", "gvaclassify", face, colourProc, "CPU", kOpenRead, face},
        {"classifier model-proc without attribute", "gvaclassify", colour, faceProc, "CPU", kOpenRead, faceProc},
        {"attribute name not usable", "gvaclassify", colour, badName, "CPU", kOpenRead, badName},
        {"fewer colours than labels", "gvaclassify", colour, twoColours, "CPU", kOpenRead, colour},
    };
    // The checks in the loop are not fatal, so one run reports every failing case, each marked
    // with its "why".
    for (const auto& c : cases) {
        const StartResult r = Start(c.factory, {{"model", c.model}, {"model-proc", c.proc}, {"device", c.device}});
        EXPECT_EQ(r.change, GST_STATE_CHANGE_FAILURE) << c.why;
        EXPECT_EQ(r.domain, GST_RESOURCE_ERROR) << c.why;
        EXPECT_EQ(r.code, c.code) << c.why << ": " << r.message;
        // The quotes in names such as "\"model\"" matter: without them a message about
        // "model-proc" would match as well.
        EXPECT_NE(r.message.find(c.named), std::string::npos) << c.why << ": " << r.message;
    }
}

// What no model file is: a FIFO, a device, a file too large or nested too deep.
TEST_F(GvaModelErrors, RefuseWhatIsNoModelFile)
{
    const std::string face = root_->Model("0002"), faceProc = root_->ModelProc("0002");
    const std::string colourProc = root_->ModelProc("0003");
    // No writer ever opens these FIFOs, so a plain blocking open for reading would hang. That is
    // why this test goes through StartBounded.
    const std::string fifoModel = Fifo("model-fifo.xml"), fifoProc = Fifo("model-fifo.json");
    // The brackets are balanced, so the text is well-formed JSON and only its depth of 100000 is
    // out of the ordinary.
    const std::string deep = Write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    std::string elements;
    // The same idea in XML: as many closing tags as opening ones, inside the usual root element.
    for (int i = 0; i < 100000; ++i)
        elements += "<a>";
    for (int i = 0; i < 100000; ++i)
        elements += "</a>";
    const std::string deepModel =
        Write("deep.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>" + elements + "</opencv_storage>\n");
    // Both parse and carry labels: only their size is wrong.
    std::string labels;
    // The current length serves as the number, which makes every label different: "label-0" is
    // followed by "label-11", as the first entry takes 11 characters. The loop stops once the list
    // has reached 2097152 bytes.
    while (labels.size() < (size_t(2) << 20))
        labels += "\"label-" + std::to_string(labels.size()) + "\", ";
    // The list ends in a comma, so a last label "red" follows to keep the JSON valid.
    const std::string largeProc = Write(
        "large.json", R"({"output_postproc": [{"attribute_name": "color", "labels": [)" + labels + R"("red"]}]})");
    std::string model;
    {
        gchar* text = nullptr;
        gsize length = 0;
        // The text is allocated by GLib and copied with its length before being freed. If the file
        // could not be read, the copy would have nothing to build on.
        g_file_get_contents(face.c_str(), &text, &length, nullptr);
        const std::string cascade(text, length);
        g_free(text);
        // A comment before the cascade's end makes a cascade of 17 MB.
        const size_t at = cascade.rfind("</opencv_storage>");
        // The padding goes in front of the last closing tag and is an XML comment, so the
        // cascade's content stays the same while 17825792 bytes are added.
        model = cascade.substr(0, at) + "<!-- " + std::string(size_t(17) << 20, 'x') + " -->\n" + cascade.substr(at);
    }
    const std::string largeModel = Write("large.xml", model);

    // Reading /dev/zero never reaches an end, so those cases can only pass if the file's type is
    // checked before its content is read.
    const struct {
        const char* why;
        const char* factory;
        std::string model, proc;
        std::string named; // the file refused
        // Looked for in the debug text, whereas the path is looked for in the message itself.
        const char* reason;
    } cases[] = {
        {"model-proc is a FIFO", "gvadetect", face, fifoProc, fifoProc, "not a regular file"},
        {"model is a FIFO", "gvadetect", fifoModel, faceProc, fifoModel, "not a regular file"},
        {"model-proc is a device", "gvadetect", face, "/dev/zero", "/dev/zero", "not a regular file"},
        {"classifier model is a device", "gvaclassify", "/dev/zero", colourProc, "/dev/zero", "not a regular file"},
        {"model-proc nested 100000 deep", "gvadetect", face, deep, deep, "nested too deep"},
        {"model nested 100000 deep", "gvadetect", deepModel, faceProc, deepModel, "nested too deep"},
        {"model-proc of 2 MiB", "gvadetect", face, largeProc, largeProc, "too large"},
        {"model of 17 MiB", "gvadetect", largeModel, faceProc, largeModel, "too large"},
    };
    for (const auto& c : cases) {
        bool returned = false;
        // Both FIFOs are handed over in every case, even where neither is used; opening one
        // without a reader just fails.
        const StartResult r =
            StartBounded(c.factory, {{"model", c.model}, {"model-proc", c.proc}}, {fifoModel, fifoProc}, &returned);
        EXPECT_TRUE(returned) << c.why << ": the start blocked";
        EXPECT_EQ(r.change, GST_STATE_CHANGE_FAILURE) << c.why;
        EXPECT_EQ(r.domain, GST_RESOURCE_ERROR) << c.why;
        EXPECT_EQ(r.code, GST_RESOURCE_ERROR_OPEN_READ) << c.why << ": " << r.message;
        EXPECT_NE(r.message.find(c.named), std::string::npos) << c.why << ": " << r.message;
        // The code is the same for all these cases, so this text alone shows that the file was
        // refused for the intended reason and not, for example, by a parser error.
        EXPECT_NE(r.debug.find(c.reason), std::string::npos) << c.why << ": " << r.debug;
    }
}

TEST_F(GvaModelErrors, UnreadableFile)
{
    // Permission bits do not keep root from reading, so the refusal could not be provoked.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const std::string locked = Write("locked.json", "{}");
    // Mode 0 takes the read permission from the owner as well, which is the user running the test.
    ASSERT_EQ(g_chmod(locked.c_str(), 0), 0);
    for (const char* prop : {"model", "model-proc"}) {
        // Each round starts from a good pair and replaces one path. The conditional below yields a
        // reference to the chosen entry, so the assignment changes the list itself.
        std::vector<std::pair<const char*, std::string>> props = {{"model", root_->Model("0002")},
                                                                  {"model-proc", root_->ModelProc("0002")}};
        (std::string(prop) == "model" ? props[0] : props[1]).second = locked;
        const StartResult r = Start("gvadetect", props);
        EXPECT_EQ(r.change, GST_STATE_CHANGE_FAILURE) << prop;
        EXPECT_EQ(r.code, GST_RESOURCE_ERROR_OPEN_READ) << prop;
        EXPECT_NE(r.message.find(locked), std::string::npos) << r.message;
    }
}

TEST_F(GvaModelErrors, GoodFilesStart)
{
    // The first entry names std::pair so that the type of the list can be deduced; the second is
    // then written with bare braces.
    for (const auto& [factory, code] : {std::pair{"gvadetect", "0002"}, {"gvaclassify", "0003"}}) {
        const StartResult r = Start(factory, {{"model", root_->Model(code)}, {"model-proc", root_->ModelProc(code)}});
        // Counterpart to the refusals: it shows that Start itself does not cause the failures seen
        // there. The device is left at its default here.
        EXPECT_NE(r.change, GST_STATE_CHANGE_FAILURE) << factory;
        // -1 is the default of StartResult, so this means that no error message was on the bus.
        EXPECT_EQ(r.code, -1) << r.message;
    }
}

} // namespace
