#pragma once
// The frame-sink template shared by the five frame sinks. Each sink is a
// GObject type of its own, directly below GstBaseSink, with its own
// "state-error" enum type, signals and pad template; this header writes that
// type once, as OxuFrameSinkTemplate<Copy>, and a sink file supplies a Copy
// with its names, its own fields and properties, render and finalize.
//
// Copy provides:
//   using Instance (starts with OxuFrameSink), using Class (starts with OxuFrameSinkClass);
//   kTypeName, kEnumTypeName, kPrefix ("gst_vfs_sink_"), kLongName, kDescription;
//   static GstDebugCategory*& Category();
//   static void InstallProperties(GObjectClass*);            ids from OXU_FRAME_SINK_PROP_FIRST_OWN
//   static void Init(Instance*);
//   static bool SetProperty(Instance*, guint, const GValue*); false: not one of its own
//   static bool GetProperty(Instance*, guint, GValue*);
//   static GstFlowReturn Render(Instance*, GstBuffer*);
//   static void Finalize(Instance*);                         before the parent's finalize

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <string>

#include "oxuconfig.h"
#include "gst/common/oxuframe.h"

// Template fields, right after the GstBaseSink instance.
struct OxuFrameSink {
    GstBaseSink parent;
    gboolean silent;
    gboolean dump;
    gboolean signal_handoffs;
    gint state_error;
    gchar* last_message; // under the object lock
    gint num_buffers;
    gint num_buffers_left;
    gint channel;
    // The header check of the sinks that parse it; streaming thread only.
    gboolean unframed_run;    // the last buffer failed it
    gboolean unframed_warned; // input in another framing was warned of
};

struct OxuFrameSinkClass {
    GstBaseSinkClass parent_class;
    void (*handoff)(GstElement* sink, GstBuffer* buffer, GstPad* pad);
    void (*preroll_handoff)(GstElement* sink, GstBuffer* buffer, GstPad* pad);
};

enum {
    OXU_FRAME_SINK_PROP_FIRST_OWN = 11,
};

// What one copy keeps of its registration, for the shared operations.
struct OxuFrameSinkCopyData {
    GstDebugCategory* category;
    GstElementClass* parent_class;
    guint preroll_handoff_signal;
};

GType OxuFrameSinkRegisterStateError(const char* name);
void OxuFrameSinkClassInit(GObjectClass* klass, GType state_error_type, const char* long_name, const char* description,
                           guint signals[2]);
void OxuFrameSinkInstanceInit(OxuFrameSink* sink);
bool OxuFrameSinkSetProperty(OxuFrameSink* sink, guint id, const GValue* value);
bool OxuFrameSinkGetProperty(OxuFrameSink* sink, guint id, GValue* value);
void OxuFrameSinkFinalizeFields(OxuFrameSink* sink);
GstStateChangeReturn OxuFrameSinkChangeState(OxuFrameSink* sink, GstStateChange transition,
                                             const OxuFrameSinkCopyData& copy);
gboolean OxuFrameSinkEvent(OxuFrameSink* sink, GstEvent* event, const OxuFrameSinkCopyData& copy);
GstFlowReturn OxuFrameSinkPreroll(OxuFrameSink* sink, GstBuffer* buffer, const OxuFrameSinkCopyData& copy);
gboolean OxuFrameSinkQuery(OxuFrameSink* sink, GstQuery* query, const OxuFrameSinkCopyData& copy);

template <class Copy> class OxuFrameSinkTemplate {
public:
    using Instance = typename Copy::Instance;
    using Class = typename Copy::Class;

    static GType GetType()
    {
        static gsize type = 0;
        if (g_once_init_enter(&type)) {
            GTypeInfo info = {};
            info.class_size = sizeof(Class);
            info.class_init = ClassInit;
            info.instance_size = sizeof(Instance);
            info.instance_init = InstanceInit;
            GType t = g_type_register_static(GST_TYPE_BASE_SINK, Copy::kTypeName, &info, GTypeFlags(0));
            GST_DEBUG_CATEGORY_INIT(Copy::Category(), "fakesink", 0, "fakesink element");
            g_once_init_leave(&type, t);
        }
        return type;
    }

    static GType StateErrorType()
    {
        static gsize type = 0;
        if (g_once_init_enter(&type))
            g_once_init_leave(&type, OxuFrameSinkRegisterStateError(Copy::kEnumTypeName));
        return type;
    }

private:
    static OxuFrameSink* Base(gpointer p) { return &static_cast<Instance*>(p)->sink; }

    // Debug names of the overridden operations carry the copy's prefix.
    template <class Fn> static Fn Named(Fn fn, const char* op)
    {
        std::string name = std::string(Copy::kPrefix) + op;
        _gst_debug_register_funcptr(reinterpret_cast<GstDebugFuncPtr>(fn), g_intern_string(name.c_str()));
        return fn;
    }

    static void ClassInit(gpointer klass, gpointer)
    {
        auto* gobject_class = G_OBJECT_CLASS(klass);
        auto* element_class = GST_ELEMENT_CLASS(klass);
        auto* base_class = GST_BASE_SINK_CLASS(klass);
        data_.parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
        data_.category = Copy::Category();

        gobject_class->set_property = Named(SetProperty, "set_property");
        gobject_class->get_property = Named(GetProperty, "get_property");
        gobject_class->finalize = Named(Finalize, "finalize");
        guint signals[2];
        OxuFrameSinkClassInit(gobject_class, StateErrorType(), Copy::kLongName, Copy::kDescription, signals);
        data_.preroll_handoff_signal = signals[1];
        Copy::InstallProperties(gobject_class);

        element_class->change_state = Named(ChangeState, "change_state");
        base_class->event = Named(Event, "event");
        base_class->preroll = Named(Preroll, "preroll");
        base_class->render = Named(Render, "render");
        base_class->query = Named(Query, "query");
    }

    static void InstanceInit(GTypeInstance* instance, gpointer)
    {
        OxuFrameSinkInstanceInit(Base(instance));
        Copy::Init(static_cast<Instance*>(static_cast<gpointer>(instance)));
    }

    static void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
    {
        if (!OxuFrameSinkSetProperty(Base(object), id, value) &&
            !Copy::SetProperty(static_cast<Instance*>(static_cast<gpointer>(object)), id, value))
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }

    static void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
    {
        if (!OxuFrameSinkGetProperty(Base(object), id, value) &&
            !Copy::GetProperty(static_cast<Instance*>(static_cast<gpointer>(object)), id, value))
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }

    static void Finalize(GObject* object)
    {
        Copy::Finalize(static_cast<Instance*>(static_cast<gpointer>(object)));
        OxuFrameSinkFinalizeFields(Base(object));
        G_OBJECT_CLASS(data_.parent_class)->finalize(object);
    }

    static GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition)
    {
        return OxuFrameSinkChangeState(Base(element), transition, data_);
    }

    static gboolean Event(GstBaseSink* sink, GstEvent* event) { return OxuFrameSinkEvent(Base(sink), event, data_); }

    static GstFlowReturn Preroll(GstBaseSink* sink, GstBuffer* buffer)
    {
        return OxuFrameSinkPreroll(Base(sink), buffer, data_);
    }

    static GstFlowReturn Render(GstBaseSink* sink, GstBuffer* buffer)
    {
        return Copy::Render(static_cast<Instance*>(static_cast<gpointer>(sink)), buffer);
    }

    static gboolean Query(GstBaseSink* sink, GstQuery* query) { return OxuFrameSinkQuery(Base(sink), query, data_); }

    static inline OxuFrameSinkCopyData data_{};
};
