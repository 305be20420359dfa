/*
 * Takes the labels and the optional attribute name out of a JSON text. The nesting check comes
 * first, then json-glib parses, then the tree is walked down to the first "output_postproc" entry.
 * `proc` is reset at the start and its labels are emptied on failure, so a caller never sees half
 * a list. `error` is written only on failure.
 */
#include "dlstreamer-standin/gvamodelproc.h"

#include <json-glib/json-glib.h>

#include "dlstreamer-standin/gvanesting.h"

// Real model-proc files nest 4 deep.
constexpr int kMaxNesting = 32;

bool GvaParseModelProc(const std::string& text, GvaModelProc* proc, std::string* error)
{
    *proc = GvaModelProc();
    if (!GvaJsonNestedWithin(text, kMaxNesting)) {
        *error = "nested too deep: more than " + std::to_string(kMaxNesting) + " levels of [ and {";
        return false;
    }
    JsonParser* parser = json_parser_new();
    GError* err = nullptr;
    bool ok = false;
    // `err` is set only when loading fails, and is ours to free.
    if (!json_parser_load_from_data(parser, text.data(), gssize(text.size()), &err)) {
        *error = std::string("not JSON: ") + err->message;
        g_error_free(err);
        g_object_unref(parser);
        return false;
    }
    JsonNode* root = json_parser_get_root(parser);
    // Each step down yields null when the one before is null or of the wrong type, so any
    // misshapen text ends at the one test of `labels` below.
    JsonObject* top = root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
    JsonNode* post = top ? json_object_get_member(top, "output_postproc") : nullptr;
    JsonArray* entries = post && JSON_NODE_HOLDS_ARRAY(post) ? json_node_get_array(post) : nullptr;
    JsonNode* first = entries && json_array_get_length(entries) > 0 ? json_array_get_element(entries, 0) : nullptr;
    JsonObject* entry = first && JSON_NODE_HOLDS_OBJECT(first) ? json_node_get_object(first) : nullptr;
    JsonNode* labels = entry ? json_object_get_member(entry, "labels") : nullptr;
    if (!labels || !JSON_NODE_HOLDS_ARRAY(labels)) {
        *error = "no \"labels\" array in the first \"output_postproc\" entry";
    } else {
        JsonArray* list = json_node_get_array(labels);
        ok = json_array_get_length(list) > 0;
        for (guint i = 0; ok && i < json_array_get_length(list); ++i) {
            JsonNode* label = json_array_get_element(list, i);
            // The type is tested before the string is read, as a number would give a null string,
            // which std::string cannot be built from.
            ok = JSON_NODE_HOLDS_VALUE(label) && json_node_get_value_type(label) == G_TYPE_STRING;
            if (ok)
                proc->labels.push_back(json_node_get_string(label));
        }
        if (!ok)
            *error = "\"labels\" must be a non-empty array of strings";
        JsonNode* name = json_object_get_member(entry, "attribute_name");
        if (ok && name && JSON_NODE_HOLDS_VALUE(name) && json_node_get_value_type(name) == G_TYPE_STRING)
            proc->attributeName = json_node_get_string(name);
    }
    // The nodes belong to the parser, so it goes only after the strings have been copied into
    // `proc`.
    g_object_unref(parser);
    // For ["white", 3] the first label is already stored when the second one fails.
    if (!ok)
        proc->labels.clear();
    return ok;
}
