#pragma once
// The model-file and threshold properties that oxuvqd and oxuvfs carry for
// applications written against a detector element: stored and reported back,
// read by no analysis. Also the sink-pad query answer the two share.

#include <gst/gst.h>

G_BEGIN_DECLS

// Property ids 1 to 5 of both elements, in installation order.
enum {
    OXU_MODEL_PROP_MODEL_FILE = 1,
    OXU_MODEL_PROP_LABEL_FILE,
    OXU_MODEL_PROP_SCORE_THRESHOLD,
    OXU_MODEL_PROP_CONFIDENCE_THRESHOLD,
    OXU_MODEL_PROP_IOU_THRESHOLD,
};

typedef struct {
    gchar* model_file;
    gchar* label_file;
    gfloat score_threshold;
    gfloat confidence_threshold;
    gfloat iou_threshold;
} OxuModelProps;

void OxuModelPropsInstall(GObjectClass* klass);
void OxuModelPropsInit(OxuModelProps* props);
void OxuModelPropsClear(OxuModelProps* props);

// Both take object's lock. FALSE for an id that is not one of the five; a file that
// does not exist is warned about under cat and the old value kept.
gboolean OxuModelPropsSet(OxuModelProps* props, GstDebugCategory* cat, GstObject* object, guint prop_id,
                          const GValue* value);
gboolean OxuModelPropsGet(OxuModelProps* props, GstObject* object, guint prop_id, GValue* value);

// Prints the query's name; an ALLOCATION query is answered here with the video-meta
// API, so that upstream describes each frame's planes; the rest go the default way.
gboolean OxuModelSinkQuery(GstPad* pad, GstObject* parent, GstQuery* query);

G_END_DECLS
