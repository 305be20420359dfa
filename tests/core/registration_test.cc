// The plug-in registers the same factories and metas whether it is loaded from
// the plug-in path or registered statically (OXU_STATIC_REGISTRATION).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/common/onetime.h"

// Compares what the registry holds for the plug-in with fixed tables: its description fields, its
// factories and their ranks, and the tags of its two metas. Both tests start with LoadOxu, so
// either can run first or alone, and each drops the plug-in reference it got. This entry point is
// called only in the static build.
extern "C" void gst_plugin_oxu_register(void);

namespace {

// Every factory the plug-in registers, in registration order.
const char* const kFactories[] = {
    "oxuvqd",
    "oxuvfs",
    "oxucounter",
    "oxuvfssink",
    "oxuvesksrc",
    "oxuveskmp4src",
    "oxuvideodownscale",
    "oxuvqdwrapsink",
    "oxutargetdetsink",
    "oxurtmppushsink",
    "oxudispsink",
    "oxurtpav1pay",
    "oxurtpav1depay",
    "oxurtpvp9pay",
    "oxurtpvp9depay",
};

// Returns a reference that the caller releases, or null if the registry does not know the plug-in.
// In the static build the first call registers and later ones only look it up.
GstPlugin* LoadOxu()
{
#ifdef OXU_STATIC_REGISTRATION
    // Once per process: a second registration would find the metas taken.
    static const bool registered = [] {
        oxutest::OneTimeAllocations once; // metas and types stay registered
        gst_plugin_oxu_register();
        return true;
    }();
    (void)registered;
#endif
    return gst_registry_find_plugin(gst_registry_get(), "oxu");
}

TEST(Registration, FactoriesAtRankNoneAndNothingElse)
{
    GstPlugin* plugin = LoadOxu();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_description(plugin), "quelvarine plugin");
    EXPECT_STREQ(gst_plugin_get_version(plugin), "1.0");
    EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
    EXPECT_STREQ(gst_plugin_get_source(plugin), "oxu");
    EXPECT_STREQ(gst_plugin_get_package(plugin), "oxu");

    std::set<std::string> registered;
    GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), "oxu");
    for (GList* l = features; l; l = l->next) {
        GstPluginFeature* f = GST_PLUGIN_FEATURE(l->data);
        EXPECT_TRUE(GST_IS_ELEMENT_FACTORY(f));
        // Rank none keeps automatic element selection from picking these factories, so they are
        // used only by name.
        EXPECT_EQ(gst_plugin_feature_get_rank(f), GST_RANK_NONE) << gst_plugin_feature_get_name(f);
        registered.insert(gst_plugin_feature_get_name(f));
    }
    // Releases the features too; the names were copied into the set before this.
    gst_plugin_feature_list_free(features);
    std::set<std::string> expected(std::begin(kFactories), std::end(kFactories));
    // Sets ignore order but fail on a missing factory as well as on an extra one.
    EXPECT_EQ(registered, expected);

    for (const char* name : kFactories) {
        GstElement* e = gst_element_factory_make(name, nullptr);
        // Does not stop the test, so one run reports every factory that cannot make its element.
        EXPECT_NE(e, nullptr) << name;
        if (e)
            gst_object_unref(e);
    }
    gst_object_unref(plugin);
}

TEST(Registration, CustomMetasWithTheirTags)
{
    GstPlugin* plugin = LoadOxu();
    ASSERT_NE(plugin, nullptr);
    struct {
        const char* meta;
        const char* tags[2];
    } metas[] = {{"oxu", {"vqdblur", "vqdblack"}}, {"oxutime", {"oxusec", "oxumsec"}}};
    for (const auto& m : metas) {
        const GstMetaInfo* info = gst_meta_get_info(m.meta);
        // Must stop here on null, because the checks below read through info.
        ASSERT_NE(info, nullptr) << m.meta;
        EXPECT_TRUE(gst_meta_info_is_custom(info));
        // Tags sit on the meta's API type as quarks. A misspelt tag just becomes a new quark that
        // the type lacks, and the check fails.
        for (const char* tag : m.tags)
            EXPECT_TRUE(gst_meta_api_type_has_tag(info->api, g_quark_from_string(tag))) << m.meta << " " << tag;
    }
    gst_object_unref(plugin);
}

} // namespace
