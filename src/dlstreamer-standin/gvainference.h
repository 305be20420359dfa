#pragma once
// The inference settings that gvadetect and gvaclassify share ("model",
// "model-proc", "device", "batch-size") and the checks both run at start.

#include <gst/gst.h>
#include <string>

#include "dlstreamer-standin/gvamodelproc.h"

enum {
    GVA_PROP_MODEL = 1,
    GVA_PROP_MODEL_PROC,
    GVA_PROP_DEVICE,
    GVA_PROP_BATCH_SIZE,
    GVA_PROP_INFERENCE_LAST, // an element's own properties are numbered from here
};

#define GVA_DEFAULT_DEVICE "CPU"
#define GVA_DEFAULT_BATCH_SIZE 1

// Under the element's object lock. Batching is accepted and has no effect: every
// frame is analysed alone.
struct GvaInferenceProps {
    gchar* model;
    gchar* model_proc;
    gchar* device;
    guint batch_size;
};

void GvaInferencePropsInstall(GObjectClass* klass);
void GvaInferencePropsInit(GvaInferenceProps* props);
void GvaInferencePropsClear(GvaInferenceProps* props);
// False when `prop_id` is not one of these properties.
bool GvaInferencePropsSet(GvaInferenceProps* props, GstObject* element, guint prop_id, const GValue* value);
bool GvaInferencePropsGet(GvaInferenceProps* props, GstObject* element, guint prop_id, GValue* value);

// What start found: the two paths and the parsed model-proc.
struct GvaInferenceSetup {
    std::string model;
    std::string modelProc;
    GvaModelProc proc;
};

// Checks the device, that the model file opens and that the model-proc file reads
// and parses. Posts the element error that names the file and returns false on failure.
bool GvaInferenceStart(GstElement* element, GvaInferenceProps* props, GvaInferenceSetup* setup);

// Posts the error for a model file that opens but does not load.
void GvaPostModelNotLoaded(GstElement* element, const std::string& path, const std::string& why);
