// Child process of the registration test. Loads or statically registers the
// plug-in as its first argument says and prints what got registered:
//   loaded yes|no
//   factory <name> <rank>      (sorted by name)
//   meta <name> <tag>,<tag>    (for "oxu" and "oxutime" where registered)
// "conflict:<type>" first takes the type name <type>, so that the meta of that
// name cannot be registered, then loads the plug-in from the plug-in path.
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

G_BEGIN_DECLS
GST_PLUGIN_STATIC_DECLARE(oxu);
G_END_DECLS

static void print_features()
{
    GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "oxu");
    std::vector<std::string> lines;
    for (GList* l = features; l; l = l->next) {
        GstPluginFeature* f = GST_PLUGIN_FEATURE(l->data);
        lines.push_back(std::string("factory ") + gst_plugin_feature_get_name(f) + " " +
                        std::to_string(gst_plugin_feature_get_rank(f)));
    }
    gst_plugin_feature_list_free(features);
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
}

static void print_meta(const char* name)
{
    const GstMetaInfo* info = gst_meta_get_info(name);
    if (!info)
        return;
    gchar* tags = g_strjoinv(",", const_cast<gchar**>(gst_meta_api_type_get_tags(info->api)));
    std::printf("meta %s %s\n", name, tags);
    g_free(tags);
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const char* mode = argv[1];
    const char* conflict = g_str_has_prefix(mode, "conflict:") ? mode + std::strlen("conflict:") : nullptr;
    if (conflict)
        g_pointer_type_register_static(conflict);

    gst_registry_fork_set_enabled(FALSE);
    gst_init(nullptr, nullptr);

    bool loaded = false;
    if (std::strcmp(mode, "static") == 0) {
        GST_PLUGIN_STATIC_REGISTER(oxu);
        GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "oxu");
        loaded = plugin && gst_plugin_is_loaded(plugin);
        if (plugin)
            gst_object_unref(plugin);
    } else if (std::strcmp(mode, "load") == 0 || conflict) {
        GstPlugin* plugin = gst_plugin_load_by_name("oxu");
        loaded = plugin != nullptr;
        if (plugin)
            gst_object_unref(plugin);
    } else {
        return 2;
    }

    std::printf("loaded %s\n", loaded ? "yes" : "no");
    print_features();
    print_meta("oxu");
    print_meta("oxutime");
    std::fflush(stdout);
    gst_deinit();
    return 0;
}
