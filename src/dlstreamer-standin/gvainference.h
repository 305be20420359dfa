#pragma once
// The abstract base of gvadetect and gvaclassify: the inference settings they
// share ("model", "model-proc", "device", "batch-size") and the start that
// checks them. Start fails, with a RESOURCE error that names the file, unless
// the device is "CPU", both files read (see gvamodelfile.h), the model-proc
// parses, and the subclass's load of the model's text succeeds.

#include <gst/video/gstvideofilter.h>

#include <string>

#include "dlstreamer-standin/gvamodelproc.h"

// What start hands the subclass to load: the two paths, the model file's text
// and the parsed model-proc.
struct GvaInferenceSetup {
    std::string model;
    std::string modelProc;
    std::string modelText;
    GvaModelProc proc;
};

G_DECLARE_DERIVABLE_TYPE(GstOxuGvaInference, gst_oxu_gva_inference, GST, OXU_GVA_INFERENCE, GstVideoFilter)
#define GST_TYPE_OXU_GVA_INFERENCE (gst_oxu_gva_inference_get_type())

struct _GstOxuGvaInferenceClass {
    GstVideoFilterClass parent_class;
    // Loads the checked model for the run that starts; false once it has posted the error.
    gboolean (*load)(GstOxuGvaInference* self, const GvaInferenceSetup& setup);
};

// Posts the error for a model file that reads but does not load.
void GvaPostModelNotLoaded(GstElement* element, const std::string& path, const std::string& why);
