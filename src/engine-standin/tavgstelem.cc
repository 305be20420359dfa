/*
 * Holds a reference to one GStreamer element and sets its properties by name. The bool, int and
 * string overloads put their value in a GValue and go through set_from_value, which converts it to
 * the property's type. The void* overload handles boxed and pointer properties itself, without
 * conversion. Setters return nothing, so a refused value shows up only in the GStreamer log.
 */
#include "engine-standin/tavgstelem.h"

// Sinking takes over a floating reference without raising the count; on an element that is no
// longer floating it adds a reference, and the caller still releases its own.
TavGstElem::TavGstElem(GstElement* element) : element_(GST_ELEMENT(gst_object_ref_sink(element))) {}

TavGstElem::~TavGstElem()
{
    gst_object_unref(element_);
}

TavGstElem* TavGstElem::Create(const std::string& factory)
{
    GstElement* element = gst_element_factory_make(factory.c_str(), nullptr);
    return element ? new TavGstElem(element) : nullptr;
}

// Sets `name` from `value`, converted to the property's own type where GLib
// can (an int to a guint64 "max-bytes", say); a missing property or a value
// that does not convert is logged and ignored.
static void set_from_value(GstElement* element, const char* name, const GValue* value)
{
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (!pspec) {
        GST_WARNING_OBJECT(element, "no property \"%s\"", name);
        return;
    }
    GValue converted = G_VALUE_INIT;
    // The target type must be set before the transform, which reads it to choose the conversion.
    // GLib does not parse strings into numbers, so "5" for an int property ends in the warning.
    g_value_init(&converted, G_PARAM_SPEC_VALUE_TYPE(pspec));
    if (g_value_transform(value, &converted))
        g_object_set_property(G_OBJECT(element), name, &converted);
    else
        GST_WARNING_OBJECT(element, "property \"%s\" does not take a %s", name, G_VALUE_TYPE_NAME(value));
    g_value_unset(&converted);
}

void TavGstElem::SetProperty(const char* name, bool value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_BOOLEAN);
    g_value_set_boolean(&v, value);
    set_from_value(element_, name, &v);
    g_value_unset(&v);
}

void TavGstElem::SetProperty(const char* name, int value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, value);
    set_from_value(element_, name, &v);
    g_value_unset(&v);
}

void TavGstElem::SetProperty(const char* name, const char* value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    // The GValue copies the string, so the caller's buffer need only last for this call.
    g_value_set_string(&v, value);
    set_from_value(element_, name, &v);
    g_value_unset(&v);
}

void TavGstElem::SetProperty(const char* name, const std::string& value)
{
    // Passing c_str() selects the const char* overload; passing value itself would call this
    // method again without end.
    SetProperty(name, value.c_str());
}

// A GstCaps* lands here and not in the bool overload, because C++ prefers converting a pointer to
// void* over converting it to bool.
void TavGstElem::SetProperty(const char* name, void* value)
{
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element_), name);
    if (!pspec) {
        GST_WARNING_OBJECT(element_, "no property \"%s\"", name);
        return;
    }
    GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, type);
    if (G_TYPE_IS_BOXED(type)) {
        g_value_set_boxed(&v, value); // caps and other boxed values are copied or reffed
    } else if (type == G_TYPE_POINTER) {
        // Only the address is passed on; nothing here keeps what it points to alive.
        g_value_set_pointer(&v, value);
    } else {
        GST_WARNING_OBJECT(element_, "property \"%s\" does not take a pointer", name);
        g_value_unset(&v);
        return;
    }
    g_object_set_property(G_OBJECT(element_), name, &v);
    g_value_unset(&v);
}
