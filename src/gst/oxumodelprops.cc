/*
 * Gives an element a shared set of model settings, two file paths and three thresholds, as GObject
 * properties, together with a pad query handler. The settings live in an OxuModelProps that Init
 * fills before Set or Get touches it and that Clear empties at the end. Set and Get work under the
 * object lock and return FALSE for an id outside the set, which leaves the caller free to handle
 * it.
 */
#include "gst/oxumodelprops.h"

#include <gst/video/video.h>

#define DEFAULT_MODEL_FILE "fake"
#define DEFAULT_SCORE_THRESHOLD 0.6f
#define DEFAULT_CONFIDENCE_THRESHOLD 0.5f
#define DEFAULT_IOU_THRESHOLD 0.2f

void OxuModelPropsInstall(GObjectClass* klass)
{
    // Without a construct flag GObject does not apply the defaults to a new instance, so
    // OxuModelPropsInit has to store them itself.
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        klass, OXU_MODEL_PROP_MODEL_FILE,
        g_param_spec_string("model-file", "ONNX model file", "ONNX model file", nullptr, flags));
    g_object_class_install_property(
        klass, OXU_MODEL_PROP_LABEL_FILE,
        g_param_spec_string("label-file", "Label file", "label file associated with model", nullptr, flags));
    // GObject clamps a float to the range given here before the setter runs, so 1.5 arrives as 1.0
    // and OxuModelPropsSet does no range check.
    g_object_class_install_property(klass, OXU_MODEL_PROP_SCORE_THRESHOLD,
                                    g_param_spec_float("score-threshold", "Score threshold",
                                                       "Threshold for deciding when to remove boxes based on score.",
                                                       0.0f, 1.0f, DEFAULT_SCORE_THRESHOLD, flags));
    g_object_class_install_property(
        klass, OXU_MODEL_PROP_CONFIDENCE_THRESHOLD,
        g_param_spec_float("confidence-threshold", "Confidence threshold",
                           "Threshold for minimum confidence that the model has on a detected object i.e. box "
                           "confidence score",
                           0.0f, 1.0f, DEFAULT_CONFIDENCE_THRESHOLD, flags));
    g_object_class_install_property(klass, OXU_MODEL_PROP_IOU_THRESHOLD,
                                    g_param_spec_float("iou-threshold", "Intersection-over-union (IOU) threshold",
                                                       "Threshold for intersection-over-union (IOU)", 0.0f, 1.0f,
                                                       DEFAULT_IOU_THRESHOLD, flags));
}

// Overwrites both pointers without freeing them, so it is meant for a fresh struct. The
// placeholder is a heap copy because a later replacement or OxuModelPropsClear passes it to
// g_free.
void OxuModelPropsInit(OxuModelProps* props)
{
    // The parameter default is null, yet an instance starts with this placeholder.
    props->model_file = g_strdup(DEFAULT_MODEL_FILE);
    props->label_file = nullptr;
    props->score_threshold = DEFAULT_SCORE_THRESHOLD;
    props->confidence_threshold = DEFAULT_CONFIDENCE_THRESHOLD;
    props->iou_threshold = DEFAULT_IOU_THRESHOLD;
}

// Leaves both pointers null, so a second call does nothing. It takes no lock, unlike Set and Get.
void OxuModelPropsClear(OxuModelProps* props)
{
    g_clear_pointer(&props->model_file, g_free);
    g_clear_pointer(&props->label_file, g_free);
}

// Takes a copy of path when it names an existing file; FALSE keeps the old value.
static gboolean OxuModelReplacePath(gchar** field, const gchar* path)
{
    // Null is refused too, so the setter can replace a stored path but not clear it.
    if (!path || !g_file_test(path, GFileTest(G_FILE_TEST_EXISTS | G_FILE_TEST_IS_REGULAR)))
        return FALSE;
    g_free(*field);
    *field = g_strdup(path);
    return TRUE;
}

// The result tells whether the id was recognised, not whether the value was taken: a path that is
// not found logs a warning, keeps the old one and still returns TRUE.
gboolean OxuModelPropsSet(OxuModelProps* props, GstDebugCategory* cat, GstObject* object, guint prop_id,
                          const GValue* value)
{
    // Declared outside the switch because the warning needs it after the unlock. It points at the
    // string owned by the GValue, not at the stored field.
    const gchar* path = nullptr;
    gboolean accepted = TRUE;
    GST_OBJECT_LOCK(object);
    switch (prop_id) {
    case OXU_MODEL_PROP_MODEL_FILE:
        path = g_value_get_string(value);
        accepted = OxuModelReplacePath(&props->model_file, path);
        break;
    case OXU_MODEL_PROP_LABEL_FILE:
        path = g_value_get_string(value);
        accepted = OxuModelReplacePath(&props->label_file, path);
        break;
    case OXU_MODEL_PROP_SCORE_THRESHOLD:
        props->score_threshold = g_value_get_float(value);
        break;
    case OXU_MODEL_PROP_CONFIDENCE_THRESHOLD:
        props->confidence_threshold = g_value_get_float(value);
        break;
    case OXU_MODEL_PROP_IOU_THRESHOLD:
        props->iou_threshold = g_value_get_float(value);
        break;
    default:
        // This early return skips the common unlock below, so it has to release the lock itself.
        GST_OBJECT_UNLOCK(object);
        return FALSE;
    }
    GST_OBJECT_UNLOCK(object);
    // Logged outside the lock: describing the object for the log may take it.
    if (!accepted)
        GST_CAT_WARNING_OBJECT(cat, object,
                               prop_id == OXU_MODEL_PROP_MODEL_FILE ? "Model file '%s' not found!"
                                                                    : "Label file '%s' not found!",
                               GST_STR_NULL(path));
    return TRUE;
}

gboolean OxuModelPropsGet(OxuModelProps* props, GstObject* object, guint prop_id, GValue* value)
{
    gboolean known = TRUE;
    GST_OBJECT_LOCK(object);
    switch (prop_id) {
    case OXU_MODEL_PROP_MODEL_FILE:
        // The GValue takes its own copy while the lock is held, so a setter that frees the field
        // later does not affect the caller.
        g_value_set_string(value, props->model_file);
        break;
    case OXU_MODEL_PROP_LABEL_FILE:
        g_value_set_string(value, props->label_file);
        break;
    case OXU_MODEL_PROP_SCORE_THRESHOLD:
        g_value_set_float(value, props->score_threshold);
        break;
    case OXU_MODEL_PROP_CONFIDENCE_THRESHOLD:
        g_value_set_float(value, props->confidence_threshold);
        break;
    case OXU_MODEL_PROP_IOU_THRESHOLD:
        g_value_set_float(value, props->iou_threshold);
        break;
    default:
        // Leaves the value untouched and falls through to the shared unlock.
        known = FALSE;
        break;
    }
    GST_OBJECT_UNLOCK(object);
    return known;
}
gboolean OxuModelSinkQuery(GstPad* pad, GstObject* parent, GstQuery* query)
{
    g_print("query %s \n", GST_QUERY_TYPE_NAME(query));
    if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION) {
        // Tells upstream that buffers may carry GstVideoMeta, so planes can have strides and
        // offsets other than the default layout. The allocation query is answered here and does
        // not reach the default handler.
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}
