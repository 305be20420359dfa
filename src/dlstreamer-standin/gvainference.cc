#include "dlstreamer-standin/gvainference.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void GvaInferencePropsInstall(GObjectClass* klass)
{
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(klass, GVA_PROP_MODEL,
                                    g_param_spec_string("model", "Model", "Path to the model file", nullptr, flags));
    g_object_class_install_property(klass, GVA_PROP_MODEL_PROC,
                                    g_param_spec_string("model-proc", "Model proc",
                                                        "Path to the JSON file that describes the model's output",
                                                        nullptr, flags));
    g_object_class_install_property(klass, GVA_PROP_DEVICE,
                                    g_param_spec_string("device", "Device",
                                                        "Inference device (this stand-in runs on \"CPU\" only)",
                                                        GVA_DEFAULT_DEVICE, flags));
    g_object_class_install_property(klass, GVA_PROP_BATCH_SIZE,
                                    g_param_spec_uint("batch-size", "Batch size",
                                                      "Frames per inference request (accepted; frames run alone)", 1,
                                                      1024, GVA_DEFAULT_BATCH_SIZE, flags));
}

void GvaInferencePropsInit(GvaInferenceProps* props)
{
    props->model = nullptr;
    props->model_proc = nullptr;
    props->device = g_strdup(GVA_DEFAULT_DEVICE);
    props->batch_size = GVA_DEFAULT_BATCH_SIZE;
}

void GvaInferencePropsClear(GvaInferenceProps* props)
{
    g_clear_pointer(&props->model, g_free);
    g_clear_pointer(&props->model_proc, g_free);
    g_clear_pointer(&props->device, g_free);
}

bool GvaInferencePropsSet(GvaInferenceProps* props, GstObject* element, guint prop_id, const GValue* value)
{
    gchar** text = nullptr;
    switch (prop_id) {
    case GVA_PROP_MODEL:
        text = &props->model;
        break;
    case GVA_PROP_MODEL_PROC:
        text = &props->model_proc;
        break;
    case GVA_PROP_DEVICE:
        text = &props->device;
        break;
    case GVA_PROP_BATCH_SIZE:
        GST_OBJECT_LOCK(element);
        props->batch_size = g_value_get_uint(value);
        GST_OBJECT_UNLOCK(element);
        return true;
    default:
        return false;
    }
    GST_OBJECT_LOCK(element);
    g_free(*text);
    *text = g_value_dup_string(value);
    GST_OBJECT_UNLOCK(element);
    return true;
}

bool GvaInferencePropsGet(GvaInferenceProps* props, GstObject* element, guint prop_id, GValue* value)
{
    GST_OBJECT_LOCK(element);
    bool known = true;
    switch (prop_id) {
    case GVA_PROP_MODEL:
        g_value_set_string(value, props->model);
        break;
    case GVA_PROP_MODEL_PROC:
        g_value_set_string(value, props->model_proc);
        break;
    case GVA_PROP_DEVICE:
        g_value_set_string(value, props->device);
        break;
    case GVA_PROP_BATCH_SIZE:
        g_value_set_uint(value, props->batch_size);
        break;
    default:
        known = false;
    }
    GST_OBJECT_UNLOCK(element);
    return known;
}

// Posts NOT_FOUND for a missing file, OPEN_READ for one that cannot be opened or read.
static void PostOpenError(GstElement* element, const char* property, const std::string& path, bool missing,
                          const char* why)
{
    if (missing)
        GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("File \"%s\" (\"%s\") not found.", path.c_str(), property),
                          ("%s", why));
    else
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ,
                          ("Could not open file \"%s\" (\"%s\") for reading.", path.c_str(), property), ("%s", why));
}

static bool CheckOpens(GstElement* element, const char* property, const std::string& path)
{
    const int fd = g_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        const int err = errno;
        PostOpenError(element, property, path, err == ENOENT || err == ENOTDIR, g_strerror(err));
        return false;
    }
    close(fd);
    return true;
}

static bool ReadModelProc(GstElement* element, const std::string& path, GvaModelProc* proc)
{
    gchar* contents = nullptr;
    gsize length = 0;
    GError* err = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &err)) {
        const bool missing = err->code == G_FILE_ERROR_NOENT || err->code == G_FILE_ERROR_NOTDIR;
        PostOpenError(element, "model-proc", path, missing, err->message);
        g_error_free(err);
        return false;
    }
    std::string why;
    const bool ok = GvaParseModelProc(std::string(contents, length), proc, &why);
    g_free(contents);
    if (!ok)
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("Could not read model-proc file \"%s\".", path.c_str()),
                          ("%s", why.c_str()));
    return ok;
}

bool GvaInferenceStart(GstElement* element, GvaInferenceProps* props, GvaInferenceSetup* setup)
{
    GST_OBJECT_LOCK(element);
    const std::string model = props->model ? props->model : "";
    const std::string modelProc = props->model_proc ? props->model_proc : "";
    const std::string device = props->device ? props->device : "";
    GST_OBJECT_UNLOCK(element);

    if (device != "CPU") {
        GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS, ("Device \"%s\" (\"device\") is not available.", device.c_str()),
                          ("this stand-in runs on \"CPU\" only"));
        return false;
    }
    for (const auto& [property, path] : {std::pair{"model", &model}, std::pair{"model-proc", &modelProc}}) {
        if (path->empty()) {
            GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("No file set in \"%s\".", property), (nullptr));
            return false;
        }
    }
    if (!CheckOpens(element, "model", model) || !ReadModelProc(element, modelProc, &setup->proc))
        return false;
    setup->model = model;
    setup->modelProc = modelProc;
    return true;
}

void GvaPostModelNotLoaded(GstElement* element, const std::string& path, const std::string& why)
{
    GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("Could not load model file \"%s\" (\"model\").", path.c_str()),
                      ("%s", why.c_str()));
}
