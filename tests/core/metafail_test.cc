// A custom meta that cannot be registered fails the plug-in's load.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/common/onetime.h"

extern "C" void gst_plugin_oxu_register(void);

TEST(Registration, FailingMetaRegistrationFailsTheLoad)
{
    // Taking the type name that the "oxu" meta needs makes its registration fail.
    oxutest::OneTimeAllocations once;
    ASSERT_NE(g_pointer_type_register_static("oxu"), G_TYPE_INVALID);
    gst_plugin_oxu_register();
    EXPECT_EQ(gst_registry_find_plugin(gst_registry_get(), "oxu"), nullptr);
    EXPECT_EQ(gst_element_factory_find("oxucounter"), nullptr);
    EXPECT_EQ(gst_meta_get_info("oxutime"), nullptr);
}
