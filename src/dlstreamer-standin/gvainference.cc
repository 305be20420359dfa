/*
 * Keeps the inference settings as GObject properties and turns them into a loaded model when the
 * element starts. Setters store the values under the object lock; start copies them out, checks
 * the device and paths, reads both files into a GvaInferenceSetup and passes it to the subclass's
 * load. The first step that fails posts its error and ends the start, so later steps can rely on
 * the earlier ones. No frame is handled here: subclasses do that with what load kept.
 */
#include "dlstreamer-standin/gvainference.h"

#include <exception>

#include "dlstreamer-standin/gvamodelfile.h"

// GObject reserves property id 0, so the real ids start at 1.
enum {
    PROP_0,
    PROP_MODEL,
    PROP_MODEL_PROC,
    PROP_DEVICE,
    PROP_BATCH_SIZE,
};

#define DEFAULT_DEVICE "CPU"
#define DEFAULT_BATCH_SIZE 1

// Under the object lock. Batching is accepted and has no effect: every frame is analysed alone.
struct GstOxuGvaInferencePrivate {
    // The three strings are owned here, allocated by GLib and released with g_free; a path is null
    // until it is set.
    gchar* model;
    gchar* model_proc;
    gchar* device;
    guint batch_size;
};

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(GstOxuGvaInference, gst_oxu_gva_inference, GST_TYPE_VIDEO_FILTER)

static gchar** TextProperty(GstOxuGvaInferencePrivate* priv, guint prop_id)
{
    // Returns the address of the field, so the setter can replace the string and the getter read
    // it through one lookup. Null means the id is not a text property, and the callers then try
    // batch-size.
    switch (prop_id) {
    case PROP_MODEL:
        return &priv->model;
    case PROP_MODEL_PROC:
        return &priv->model_proc;
    case PROP_DEVICE:
        return &priv->device;
    default:
        return nullptr;
    }
}

static void gst_oxu_gva_inference_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstOxuGvaInferencePrivate* priv = static_cast<GstOxuGvaInferencePrivate*>(
        gst_oxu_gva_inference_get_instance_private(GST_OXU_GVA_INFERENCE(object)));
    // Held across the free and the duplicate, so no reader that takes the lock sees a freed
    // string. Setting null is allowed and stores null.
    GST_OBJECT_LOCK(object);
    if (gchar** text = TextProperty(priv, prop_id)) {
        g_free(*text);
        *text = g_value_dup_string(value);
    } else if (prop_id == PROP_BATCH_SIZE) {
        priv->batch_size = g_value_get_uint(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    }
    GST_OBJECT_UNLOCK(object);
}

static void gst_oxu_gva_inference_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstOxuGvaInferencePrivate* priv = static_cast<GstOxuGvaInferencePrivate*>(
        gst_oxu_gva_inference_get_instance_private(GST_OXU_GVA_INFERENCE(object)));
    // g_value_set_string copies, so the caller's value outlives a later change of the property.
    GST_OBJECT_LOCK(object);
    if (gchar** text = TextProperty(priv, prop_id))
        g_value_set_string(value, *text);
    else if (prop_id == PROP_BATCH_SIZE)
        g_value_set_uint(value, priv->batch_size);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    GST_OBJECT_UNLOCK(object);
}

// Posts NOT_FOUND for a missing file, OPEN_READ for one that cannot be opened or read.
static void PostOpenError(GstElement* element, const char* property, const std::string& path, bool missing,
                          const char* why)
{
    // The reason goes through "%s", so a percent sign in it is not taken for a format. The
    // property name in the message tells the user which of the two settings to correct.
    if (missing)
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("File \"%s\" (\"%s\") not found.", path.c_str(), property),
                          ("%s", why));
    else
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ,
                          ("Could not open file \"%s\" (\"%s\") for reading.", path.c_str(), property), ("%s", why));
}

static bool ReadFile(GstElement* element, const char* property, const std::string& path, size_t limit,
                     std::string* contents)
{
    // A failure is posted here, so callers only return false and must not post a second error. The
    // contents are moved out rather than copied, as a model's text can be large.
    GvaModelFile file = GvaReadModelFile(path, limit);
    if (!file.ok) {
        PostOpenError(element, property, path, file.missing, file.why.c_str());
        return false;
    }
    *contents = std::move(file.contents);
    return true;
}

static bool ReadModelProc(GstElement* element, const std::string& path, GvaModelProc* proc)
{
    std::string text;
    if (!ReadFile(element, "model-proc", path, kGvaModelProcLimit, &text))
        return false;
    // A file that reads but does not parse gets its own message, with the parser's reason as the
    // debug detail.
    std::string why;
    if (GvaParseModelProc(text, proc, &why))
        return true;
    GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("Could not read model-proc file \"%s\".", path.c_str()),
                      ("%s", why.c_str()));
    return false;
}

static gboolean Start(GstOxuGvaInference* self)
{
    GstElement* element = GST_ELEMENT(self);
    GstOxuGvaInferencePrivate* priv =
        static_cast<GstOxuGvaInferencePrivate*>(gst_oxu_gva_inference_get_instance_private(self));
    // Copied under the lock by GLib, which aborts rather than throws.
    GST_OBJECT_LOCK(self);
    // Building a std::string here could throw between lock and unlock and leave the object locked
    // for good, so the conversion waits until after the unlock.
    gchar* model = g_strdup(priv->model);
    gchar* modelProc = g_strdup(priv->model_proc);
    gchar* deviceName = g_strdup(priv->device);
    GST_OBJECT_UNLOCK(self);
    GvaInferenceSetup setup;
    // A std::string must not be built from a null pointer, so an unset path becomes empty and is
    // caught by the check below.
    setup.model = model ? model : "";
    setup.modelProc = modelProc ? modelProc : "";
    const std::string device = deviceName ? deviceName : "";
    g_free(model);
    g_free(modelProc);
    g_free(deviceName);

    // The comparison is exact: "cpu" and an unset device are refused just like "GPU". It comes
    // before any file access, so a wrong device is reported even when the paths are wrong too.
    if (device != "CPU") {
        GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS, ("Device \"%s\" (\"device\") is not available.", device.c_str()),
                          ("this stand-in runs on \"CPU\" only"));
        return FALSE;
    }
    // The model is checked first; with both paths unset, the error names "model" alone.
    for (const auto& [property, path] : {std::pair{"model", &setup.model}, std::pair{"model-proc", &setup.modelProc}}) {
        if (path->empty()) {
            GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("No file set in \"%s\".", property), (nullptr));
            return FALSE;
        }
    }
    // The order short-circuits: the model-proc is not read once the model has failed, so one start
    // posts one error.
    if (!ReadFile(element, "model", setup.model, kGvaModelLimit, &setup.modelText) ||
        !ReadModelProc(element, setup.modelProc, &setup.proc))
        return FALSE;
    // Every concrete subclass has to fill the load slot in its class_init, since this class gives
    // it no default. The setup dies when this function returns, so load must copy whatever it
    // keeps, as gvadetect does with its first label. The call is made without the object lock,
    // which gvaclassify's load takes itself.
    return GST_OXU_GVA_INFERENCE_GET_CLASS(self)->load(self, setup);
}

// No exception leaves the callback: one that cannot load starts nothing.
static gboolean gst_oxu_gva_inference_start(GstBaseTransform* trans)
{
    // The caller is GStreamer's C code, which an exception must not unwind through. A throw from
    // file reading, parsing or the subclass's load becomes a posted error and a failed start.
    try {
        return Start(GST_OXU_GVA_INFERENCE(trans));
    } catch (const std::exception& e) {
        GST_ELEMENT_ERROR(trans, RESOURCE, FAILED, ("Could not load the models."), ("%s", e.what()));
    }
    return FALSE;
}

static void gst_oxu_gva_inference_finalize(GObject* object)
{
    GstOxuGvaInferencePrivate* priv = static_cast<GstOxuGvaInferencePrivate*>(
        gst_oxu_gva_inference_get_instance_private(GST_OXU_GVA_INFERENCE(object)));
    // g_free accepts null, so paths that were never set need no test. The parent's finalize comes
    // last because the private data lives in the instance that it tears down.
    g_free(priv->model);
    g_free(priv->model_proc);
    g_free(priv->device);
    G_OBJECT_CLASS(gst_oxu_gva_inference_parent_class)->finalize(object);
}

static void gst_oxu_gva_inference_class_init(GstOxuGvaInferenceClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    gobject_class->set_property = gst_oxu_gva_inference_set_property;
    gobject_class->get_property = gst_oxu_gva_inference_get_property;
    gobject_class->finalize = gst_oxu_gva_inference_finalize;
    // Subclasses inherit this start and supply load instead; one that replaced start would skip
    // the checks. Releasing what load created is left to their own stop.
    GST_BASE_TRANSFORM_CLASS(klass)->start = GST_DEBUG_FUNCPTR(gst_oxu_gva_inference_start);

    // Mutable up to READY: the settings are meant to be changed before start reads them, not while
    // frames flow.
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(gobject_class, PROP_MODEL,
                                    g_param_spec_string("model", "Model", "Path to the model file", nullptr, flags));
    g_object_class_install_property(gobject_class, PROP_MODEL_PROC,
                                    g_param_spec_string("model-proc", "Model proc",
                                                        "Path to the JSON file that describes the model's output",
                                                        nullptr, flags));
    g_object_class_install_property(gobject_class, PROP_DEVICE,
                                    g_param_spec_string("device", "Device",
                                                        "Inference device (this stand-in runs on \"CPU\" only)",
                                                        DEFAULT_DEVICE, flags));
    // GObject checks the range 1 to 1024 before calling the setter, which therefore stores the
    // number unchecked.
    g_object_class_install_property(gobject_class, PROP_BATCH_SIZE,
                                    g_param_spec_uint("batch-size", "Batch size",
                                                      "Frames per inference request (accepted; frames run alone)", 1,
                                                      1024, DEFAULT_BATCH_SIZE, flags));
}

static void gst_oxu_gva_inference_init(GstOxuGvaInference* self)
{
    GstOxuGvaInferencePrivate* priv =
        static_cast<GstOxuGvaInferencePrivate*>(gst_oxu_gva_inference_get_instance_private(self));
    priv->model = nullptr;
    priv->model_proc = nullptr;
    // Duplicated because the setter and finalize pass this field to g_free, which must not get a
    // string literal. The properties are not construct properties, so these assignments are what
    // make the declared defaults true.
    priv->device = g_strdup(DEFAULT_DEVICE);
    priv->batch_size = DEFAULT_BATCH_SIZE;
}

void GvaPostModelNotLoaded(GstElement* element, const std::string& path, const std::string& why)
{
    // Called from a subclass's load, which then returns FALSE without posting anything more.
    GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("Could not load model file \"%s\" (\"model\").", path.c_str()),
                      ("%s", why.c_str()));
}
