/*
 * Holds the behaviour that several frame sink types share, written as plain functions over
 * OxuFrameSink instead of as one registered type. What differs between the types, such as the
 * debug category, the parent class and the preroll signal id, arrives through class-init arguments
 * or the copy argument. Class and instance setup come first; after that, state changes, events,
 * prerolls and queries are handled here and mostly passed on to the parent class. Settings written
 * by the application are read by these handlers through atomics, while last_message is a heap
 * string guarded by the object lock.
 */
#include "gst/oxuframesink.h"

// The debug macros expand to this expression, so a function that logs or posts an element error
// needs a parameter named copy in scope.
#define GST_CAT_DEFAULT (copy.category)

// GObject reserves id 0, hence PROP_0. A sink's own properties are numbered from
// OXU_FRAME_SINK_PROP_FIRST_OWN, so an id added here must stay below that value, or two properties
// of one class would share an id.
enum {
    PROP_0,
    PROP_CHANNEL,
    PROP_STATE_ERROR,
    PROP_SILENT,
    PROP_DUMP,
    PROP_SIGNAL_HANDOFFS,
    PROP_DROP_OUT_OF_SEGMENT,
    PROP_LAST_MESSAGE,
    PROP_CAN_ACTIVATE_PUSH,
    PROP_CAN_ACTIVATE_PULL,
    PROP_NUM_BUFFERS,
};

#define DEFAULT_CHANNEL 0
#define DEFAULT_STATE_ERROR 0
#define DEFAULT_SILENT TRUE
#define DEFAULT_DUMP FALSE
#define DEFAULT_SIGNAL_HANDOFFS FALSE
#define DEFAULT_DROP_OUT_OF_SEGMENT TRUE
#define DEFAULT_CAN_ACTIVATE_PUSH TRUE
#define DEFAULT_CAN_ACTIVATE_PULL FALSE
// -1 means no limit: the end-of-stream test in OxuFrameSinkPreroll matches 0 alone.
#define DEFAULT_NUM_BUFFERS -1

// Each value other than NONE selects one transition that OxuFrameSinkChangeState turns into a
// failure. NONE must stay 0 to match DEFAULT_STATE_ERROR.
enum {
    STATE_ERROR_NONE,
    STATE_ERROR_NULL_READY,
    STATE_ERROR_READY_PAUSED,
    STATE_ERROR_PAUSED_PLAYING,
    STATE_ERROR_PLAYING_PAUSED,
    STATE_ERROR_PAUSED_READY,
    STATE_ERROR_READY_NULL,
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Registers the enum behind "state-error" under the caller's name. GType names are unique in a
// process, so each sink type needs its own name and must register it only once.
GType OxuFrameSinkRegisterStateError(const char* name)
{
    // GLib keeps a pointer to this table instead of copying it, so it has to be static. The
    // all-zero entry ends the list.
    static const GEnumValue values[] = {
        {STATE_ERROR_NONE, "No state change errors", "none"},
        {STATE_ERROR_NULL_READY, "Fail state change from NULL to READY", "null-to-ready"},
        {STATE_ERROR_READY_PAUSED, "Fail state change from READY to PAUSED", "ready-to-paused"},
        {STATE_ERROR_PAUSED_PLAYING, "Fail state change from PAUSED to PLAYING", "paused-to-playing"},
        {STATE_ERROR_PLAYING_PAUSED, "Fail state change from PLAYING to PAUSED", "playing-to-paused"},
        {STATE_ERROR_PAUSED_READY, "Fail state change from PAUSED to READY", "paused-to-ready"},
        {STATE_ERROR_READY_NULL, "Fail state change from READY to NULL", "ready-to-null"},
        {0, nullptr, nullptr},
    };
    GType type = g_enum_register_static(name, values);
    gst_type_mark_as_plugin_api(type, GstPluginAPIFlags(0));
    return type;
}

// Runs once per sink class. state_error_type must already be registered, because the enum property
// is built on it. The new signal ids go back through signals: [0] is "handoff", [1] is
// "preroll-handoff"; the caller has to keep them for later emission.
void OxuFrameSinkClassInit(GObjectClass* klass, GType state_error_type, const char* long_name, const char* description,
                           guint signals[2])
{
    // Installed in this order of ids: 1, 2, 7, 5, 6, 3, 4, 8, 9, 10.
    g_object_class_install_property(klass, PROP_CHANNEL,
                                    g_param_spec_int("channel", "channel", "Channel ID", -1, G_MAXINT, DEFAULT_CHANNEL,
                                                     GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(klass, PROP_STATE_ERROR,
                                    g_param_spec_enum("state-error", "State Error", "Generate a state change error",
                                                      state_error_type, DEFAULT_STATE_ERROR,
                                                      GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    // Read-only, so OxuFrameSinkSetProperty has no case for it; changes are announced by
    // notify_last_message.
    g_object_class_install_property(klass, PROP_LAST_MESSAGE,
                                    g_param_spec_string("last-message", "Last Message",
                                                        "The message describing current status", nullptr,
                                                        GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, PROP_SIGNAL_HANDOFFS,
        g_param_spec_boolean("signal-handoffs", "Signal handoffs", "Send a signal before unreffing the buffer",
                             DEFAULT_SIGNAL_HANDOFFS, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(klass, PROP_DROP_OUT_OF_SEGMENT,
                                    g_param_spec_boolean("drop-out-of-segment", "Drop out-of-segment buffers",
                                                         "Drop and don't render / hand off out-of-segment buffers",
                                                         DEFAULT_DROP_OUT_OF_SEGMENT,
                                                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, PROP_SILENT,
        g_param_spec_boolean("silent", "Silent", "Don't produce last_message events", DEFAULT_SILENT,
                             GParamFlags(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, PROP_DUMP,
        g_param_spec_boolean("dump", "Dump", "Dump buffer contents to stdout", DEFAULT_DUMP,
                             GParamFlags(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(klass, PROP_CAN_ACTIVATE_PUSH,
                                    g_param_spec_boolean("can-activate-push", "Can activate push",
                                                         "Can activate in push mode", DEFAULT_CAN_ACTIVATE_PUSH,
                                                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(klass, PROP_CAN_ACTIVATE_PULL,
                                    g_param_spec_boolean("can-activate-pull", "Can activate pull",
                                                         "Can activate in pull mode", DEFAULT_CAN_ACTIVATE_PULL,
                                                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        klass, PROP_NUM_BUFFERS,
        g_param_spec_int("num-buffers", "num-buffers", "Number of buffers to accept going EOS", -1, G_MAXINT,
                         DEFAULT_NUM_BUFFERS, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    GType type = G_TYPE_FROM_CLASS(klass);
    // The offset is taken in OxuFrameSinkClass, so each sink's class struct must begin with that
    // struct. Static scope passes the buffer to handlers without an extra reference; a handler
    // that wants to keep it must take its own.
    signals[0] = g_signal_new("handoff", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(OxuFrameSinkClass, handoff), nullptr,
                              nullptr, g_cclosure_marshal_generic, G_TYPE_NONE, 2,
                              GST_TYPE_BUFFER | G_SIGNAL_TYPE_STATIC_SCOPE, GST_TYPE_PAD);
    signals[1] =
        g_signal_new("preroll-handoff", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(OxuFrameSinkClass, preroll_handoff),
                     nullptr, nullptr, g_cclosure_marshal_generic, G_TYPE_NONE, 2,
                     GST_TYPE_BUFFER | G_SIGNAL_TYPE_STATIC_SCOPE, GST_TYPE_PAD);

    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    // The static variant stores the pointers themselves, so long_name and description must live as
    // long as the process, as string literals do.
    gst_element_class_set_static_metadata(element_class, long_name, "Filter/Effect/Video", description,
                                          OXU_ELEMENT_AUTHOR);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
}

void OxuFrameSinkInstanceInit(OxuFrameSink* sink)
{
    sink->silent = DEFAULT_SILENT;
    sink->dump = DEFAULT_DUMP;
    sink->signal_handoffs = DEFAULT_SIGNAL_HANDOFFS;
    sink->state_error = DEFAULT_STATE_ERROR;
    sink->last_message = nullptr;
    sink->num_buffers = DEFAULT_NUM_BUFFERS;
    // Filled from num_buffers at READY to PAUSED, not when the property is set.
    sink->num_buffers_left = 0;
    sink->channel = DEFAULT_CHANNEL;
    sink->unframed_run = FALSE;
    sink->unframed_warned = FALSE;
    // The frame sinks never wait for the clock.
    gst_base_sink_set_sync(GST_BASE_SINK(sink), FALSE);
    gst_base_sink_set_drop_out_of_segment(GST_BASE_SINK(sink), DEFAULT_DROP_OUT_OF_SEGMENT);
}

// Returns false for an id it does not know, which leaves the caller to handle or report it. The
// atomics let an application thread write while the streaming thread reads.
bool OxuFrameSinkSetProperty(OxuFrameSink* sink, guint id, const GValue* value)
{
    switch (id) {
    case PROP_CHANNEL:
        g_atomic_int_set(&sink->channel, g_value_get_int(value));
        return true;
    case PROP_STATE_ERROR:
        g_atomic_int_set(&sink->state_error, g_value_get_enum(value));
        return true;
    case PROP_SILENT:
        g_atomic_int_set(&sink->silent, g_value_get_boolean(value));
        return true;
    case PROP_DUMP:
        g_atomic_int_set(&sink->dump, g_value_get_boolean(value));
        return true;
    case PROP_SIGNAL_HANDOFFS:
        g_atomic_int_set(&sink->signal_handoffs, g_value_get_boolean(value));
        return true;
    case PROP_DROP_OUT_OF_SEGMENT:
        gst_base_sink_set_drop_out_of_segment(GST_BASE_SINK(sink), g_value_get_boolean(value));
        return true;
    case PROP_CAN_ACTIVATE_PUSH:
        // This flag and the pull one live in GstBaseSink, which consults them when the pad is
        // activated, so a change made while the pad is active waits for the next activation.
        GST_BASE_SINK(sink)->can_activate_push = g_value_get_boolean(value);
        return true;
    case PROP_CAN_ACTIVATE_PULL:
        GST_BASE_SINK(sink)->can_activate_pull = g_value_get_boolean(value);
        return true;
    case PROP_NUM_BUFFERS:
        // Changes the limit for the next run only. Setting 10 while PLAYING leaves
        // num_buffers_left as it was until the sink goes through READY to PAUSED again.
        g_atomic_int_set(&sink->num_buffers, g_value_get_int(value));
        return true;
    default:
        return false;
    }
}

// Mirrors OxuFrameSinkSetProperty and adds "last-message"; false again means the id is not one of
// the shared ones.
bool OxuFrameSinkGetProperty(OxuFrameSink* sink, guint id, GValue* value)
{
    switch (id) {
    case PROP_CHANNEL:
        g_value_set_int(value, g_atomic_int_get(&sink->channel));
        return true;
    case PROP_STATE_ERROR:
        g_value_set_enum(value, g_atomic_int_get(&sink->state_error));
        return true;
    case PROP_SILENT:
        g_value_set_boolean(value, g_atomic_int_get(&sink->silent));
        return true;
    case PROP_DUMP:
        g_value_set_boolean(value, g_atomic_int_get(&sink->dump));
        return true;
    case PROP_SIGNAL_HANDOFFS:
        g_value_set_boolean(value, g_atomic_int_get(&sink->signal_handoffs));
        return true;
    case PROP_DROP_OUT_OF_SEGMENT:
        g_value_set_boolean(value, gst_base_sink_get_drop_out_of_segment(GST_BASE_SINK(sink)));
        return true;
    case PROP_LAST_MESSAGE:
        // The copy into the value is made under the lock, since set_last_message may free the
        // string from the streaming thread at any moment.
        GST_OBJECT_LOCK(sink);
        g_value_set_string(value, sink->last_message);
        GST_OBJECT_UNLOCK(sink);
        return true;
    case PROP_CAN_ACTIVATE_PUSH:
        g_value_set_boolean(value, GST_BASE_SINK(sink)->can_activate_push);
        return true;
    case PROP_CAN_ACTIVATE_PULL:
        g_value_set_boolean(value, GST_BASE_SINK(sink)->can_activate_pull);
        return true;
    case PROP_NUM_BUFFERS:
        // Reports the configured limit, not how many buffers are left.
        g_value_set_int(value, g_atomic_int_get(&sink->num_buffers));
        return true;
    default:
        return false;
    }
}

// Frees the only memory the shared fields own. No lock is needed, because nobody else holds a
// reference during finalize. Chaining up to the parent's finalize is left to the caller.
void OxuFrameSinkFinalizeFields(OxuFrameSink* sink)
{
    g_free(sink->last_message);
    sink->last_message = nullptr;
}

// Takes ownership of text, which must be g_malloc'ed or null; null clears the message. The object
// lock is not recursive, so the caller must not hold it.
static void set_last_message(OxuFrameSink* sink, gchar* text)
{
    GST_OBJECT_LOCK(sink);
    g_free(sink->last_message);
    sink->last_message = text;
    GST_OBJECT_UNLOCK(sink);
}

// Kept apart from set_last_message so that it runs after the lock is released: a notify handler
// usually reads "last-message" straight away, and that read takes the same lock.
static void notify_last_message(OxuFrameSink* sink)
{
    g_object_notify(G_OBJECT(sink), "last-message");
}

// Posts the error on the bus and gives back FAILURE for the caller to return. The null text
// selects GStreamer's standard message for this error code; copy is used only by the logging
// inside the macro.
static GstStateChangeReturn fail_state_change(OxuFrameSink* sink, const OxuFrameSinkCopyData& copy)
{
    GST_ELEMENT_ERROR(sink, CORE, STATE_CHANGE, (nullptr), ("Erroring out on state change as requested"));
    return GST_STATE_CHANGE_FAILURE;
}

// Upward failures are raised before the parent runs, so nothing has been started. Downward
// failures are raised after it, so the parent's teardown is done even though FAILURE is returned.
// With state-error=ready-to-paused, NULL to READY passes, then READY to PAUSED posts the error and
// returns without reaching the parent.
GstStateChangeReturn OxuFrameSinkChangeState(OxuFrameSink* sink, GstStateChange transition,
                                             const OxuFrameSinkCopyData& copy)
{
    // Read once, so both switches judge the same value even if the property changes during the
    // transition.
    gint state_error = g_atomic_int_get(&sink->state_error);
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        if (state_error == STATE_ERROR_NULL_READY)
            return fail_state_change(sink, copy);
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        if (state_error == STATE_ERROR_READY_PAUSED)
            return fail_state_change(sink, copy);
        // Must come before the parent call, which activates the pad: from then on a buffer can
        // arrive and OxuFrameSinkPreroll reads this counter.
        g_atomic_int_set(&sink->num_buffers_left, g_atomic_int_get(&sink->num_buffers));
        break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
        if (state_error == STATE_ERROR_PAUSED_PLAYING)
            return fail_state_change(sink, copy);
        break;
    default:
        break;
    }

    GstStateChangeReturn ret = copy.parent_class->change_state(GST_ELEMENT(sink), transition);

    switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
        if (state_error == STATE_ERROR_PLAYING_PAUSED)
            return fail_state_change(sink, copy);
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        if (state_error == STATE_ERROR_PAUSED_READY)
            return fail_state_change(sink, copy);
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        if (state_error == STATE_ERROR_READY_NULL)
            return fail_state_change(sink, copy);
        set_last_message(sink, nullptr);
        break;
    default:
        break;
    }
    return ret;
}

// "parent:pad" as GStreamer's debug lines print it.
static void pad_names(GstPad* pad, const gchar** parent, const gchar** name)
{
    // A pad without a parent prints as ''. Both results point into the objects' own names and must
    // not be freed.
    GstObject* p = GST_OBJECT_PARENT(pad);
    *parent = p ? GST_STR_NULL(GST_OBJECT_NAME(p)) : "''";
    *name = GST_STR_NULL(GST_OBJECT_NAME(pad));
}

// Unless silent, describes the event in last_message, then hands it to the base sink in every
// case.
gboolean OxuFrameSinkEvent(OxuFrameSink* sink, GstEvent* event, const OxuFrameSinkCopyData& copy)
{
    if (!g_atomic_int_get(&sink->silent)) {
        const gchar* parent;
        const gchar* name;
        pad_names(GST_BASE_SINK_PAD(sink), &parent, &name);
        gchar* text;
        if (GST_EVENT_TYPE(event) == GST_EVENT_SINK_MESSAGE) {
            GstMessage* msg = nullptr;
            // Parsing yields a reference of our own, dropped below once the text has been built.
            gst_event_parse_sink_message(event, &msg);
            const GstStructure* s = gst_message_get_structure(msg);
            gchar* sstr = s ? gst_structure_to_string(s) : g_strdup("");
            text = g_strdup_printf("message ******* (%s:%s) M (type: %d, %s) %p", parent, name,
                                   static_cast<int>(GST_MESSAGE_TYPE(msg)), sstr, static_cast<void*>(msg));
            g_free(sstr);
            gst_message_unref(msg);
        } else {
            const GstStructure* s = gst_event_get_structure(event);
            // Events may carry no structure; the duplicated empty string lets the same g_free
            // serve both cases.
            gchar* sstr = s ? gst_structure_to_string(s) : g_strdup("");
            text = g_strdup_printf("event   ******* (%s:%s) E (type: %s (%d), %s) %p", parent, name,
                                   GST_EVENT_TYPE_NAME(event), static_cast<int>(GST_EVENT_TYPE(event)), sstr,
                                   static_cast<void*>(event));
            g_free(sstr);
        }
        set_last_message(sink, text);
        notify_last_message(sink);
    }
    // The base class takes over the event's reference, so the event must not be touched after this
    // call; the description is built earlier for that reason.
    return GST_BASE_SINK_CLASS(copy.parent_class)->event(GST_BASE_SINK(sink), event);
}

// Checks the limit first, so a refused buffer produces neither message nor signal. With
// num-buffers=0 the first preroll already returns EOS; with -1 the test never matches. The counter
// is only read here.
GstFlowReturn OxuFrameSinkPreroll(OxuFrameSink* sink, GstBuffer* buffer, const OxuFrameSinkCopyData& copy)
{
    if (g_atomic_int_get(&sink->num_buffers_left) == 0) {
        GST_DEBUG_OBJECT(sink, "we are EOS");
        return GST_FLOW_EOS;
    }
    if (!g_atomic_int_get(&sink->silent)) {
        set_last_message(sink, g_strdup("preroll   ******* "));
        notify_last_message(sink);
    }
    if (g_atomic_int_get(&sink->signal_handoffs))
        g_signal_emit(sink, copy.preroll_handoff_signal, 0, buffer, GST_BASE_SINK_PAD(sink));
    return GST_FLOW_OK;
}

// Answers the seeking query itself: TRUE says the query was handled, while the FALSE put into it
// says the sink is not seekable, in whichever format was asked. Other queries go to the base sink.
gboolean OxuFrameSinkQuery(OxuFrameSink* sink, GstQuery* query, const OxuFrameSinkCopyData& copy)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_SEEKING) {
        GstFormat fmt;
        gst_query_parse_seeking(query, &fmt, nullptr, nullptr, nullptr);
        gst_query_set_seeking(query, fmt, FALSE, 0, -1);
        return TRUE;
    }
    return GST_BASE_SINK_CLASS(copy.parent_class)->query(GST_BASE_SINK(sink), query);
}
