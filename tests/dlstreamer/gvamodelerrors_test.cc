// gvadetect and gvaclassify refuse to start on model files they cannot use,
// with a RESOURCE error on the bus that names the file.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/dlstreamer/gvafixture.h"

namespace {

// Starts gvadetect or gvaclassify alone in a pipeline with good or spoilt properties and checks
// how the change to PAUSED ends. Start builds the pipeline, sets the properties and copies the bus
// error into a StartResult, so the tests compare plain values after the pipeline is gone. The
// fixture supplies a root with working models, and Write adds spoilt model-proc files to it. Each
// refusal must match in state change, error code and the name found in the message; a last test
// starts good files to show that the refusals come from the spoilt input.
struct StartResult {
    GstStateChangeReturn change;
    GQuark domain = 0;
    // Stays -1 when no error was on the bus, which GoodFilesStart relies on; the
    // GST_RESOURCE_ERROR codes are all positive.
    gint code = -1;
    std::string message;
};

// `factory` alone in a pipeline, set to PAUSED: its start runs the model checks and
// posts its error before the state change returns.
StartResult Start(const char* factory, const std::vector<std::pair<const char*, std::string>>& props)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_NE(element, nullptr);
    // The bin takes over the element's floating reference, so the one unref of the pipeline at the
    // end releases both.
    gst_bin_add(GST_BIN(pipeline), element);
    for (const auto& [name, value] : props)
        g_object_set(element, name, value.c_str(), nullptr);
    StartResult r;
    r.change = gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Does not wait: it returns null at once when no error is queued. It has to come before the
    // change to NULL, because a pipeline flushes its bus on the way there and the error would be
    // lost.
    if (GstMessage* msg = gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR)) {
        GError* err = nullptr;
        // Hands back a GError that the caller owns, so its text is copied into the result before
        // it is freed.
        gst_message_parse_error(msg, &err, nullptr);
        r.domain = err->domain;
        r.code = err->code;
        r.message = err->message;
        g_error_free(err);
        gst_message_unref(msg);
    }
    // Needed after a failed start too: an element must be back in NULL before its last reference
    // goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return r;
}

class GvaModelErrors : public gvatest::AppRootTest {
protected:
    // Returns the full path, which the tests then look for in the error message. The length of -1
    // writes the text up to its terminator.
    static std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = root_->Path() + "/" + name;
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
        return path;
    }
};

TEST_F(GvaModelErrors, RefuseToStartNamingTheFile)
{
    const std::string face = root_->Model("0002"), faceProc = root_->ModelProc("0002");
    const std::string colour = root_->Model("0003"), colourProc = root_->ModelProc("0003");
    const std::string missing = root_->Path() + "/no/such/model.xml";
    // Has to exist as a directory, since the cases expect OPEN_READ for it and not the NOT_FOUND
    // of a missing path.
    const std::string directory = root_->Path() + "/modules";
    const std::string noLabels = Write("nolabels.json", R"({"output_postproc": [{"labels": []}]})");
    const std::string notJson = Write("notjson.json", "labels: face");
    // Well formed by itself. The case that uses it expects the message to name the classifier
    // model, not this file, as the two disagree only when taken together.
    const std::string twoColours =
        Write("twocolours.json", R"({"output_postproc": [{"attribute_name": "color", "labels": ["red", "blue"]}]})");
    const std::string badName =
        Write("badname.json", R"({"output_postproc": [{"attribute_name": "2 colours", "labels": ["red"]}]})");

    // Held as gint, the type of GError's code, so that the table and the comparison use one type.
    const gint kNotFound = GST_RESOURCE_ERROR_NOT_FOUND, kOpenRead = GST_RESOURCE_ERROR_OPEN_READ,
               kSettings = GST_RESOURCE_ERROR_SETTINGS;
    // The codes follow one pattern: NOT_FOUND for a path that is unset or missing, OPEN_READ for
    // one that exists but cannot be used, SETTINGS for the device.
    const struct {
        const char* why;
        const char* factory;
        std::string model, proc, device;
        gint code;
        // The quotes around property names matter: "model" with its closing quote does not match
        // inside "model-proc", so the two cases cannot pass on each other's message.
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
    for (const auto& c : cases) {
        const StartResult r = Start(c.factory, {{"model", c.model}, {"model-proc", c.proc}, {"device", c.device}});
        EXPECT_EQ(r.change, GST_STATE_CHANGE_FAILURE) << c.why;
        EXPECT_EQ(r.domain, GST_RESOURCE_ERROR) << c.why;
        EXPECT_EQ(r.code, c.code) << c.why << ": " << r.message;
        EXPECT_NE(r.message.find(c.named), std::string::npos) << c.why << ": " << r.message;
    }
}

TEST_F(GvaModelErrors, UnreadableFile)
{
    // Root ignores permission bits, so the file with mode 0 would still open and the test would
    // fail for no reason.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const std::string locked = Write("locked.json", "{}");
    ASSERT_EQ(g_chmod(locked.c_str(), 0), 0);
    // Each property in turn gets the locked file while the other keeps its good one, so the error
    // can only come from the file under test.
    for (const char* prop : {"model", "model-proc"}) {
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
    for (const auto& [factory, code] : {std::pair{"gvadetect", "0002"}, {"gvaclassify", "0003"}}) {
        const StartResult r = Start(factory, {{"model", root_->Model(code)}, {"model-proc", root_->ModelProc(code)}});
        // Any result other than FAILURE passes here; the code left at -1 then shows that no error
        // was posted either.
        EXPECT_NE(r.change, GST_STATE_CHANGE_FAILURE) << factory;
        EXPECT_EQ(r.code, -1) << r.message;
    }
}

} // namespace
