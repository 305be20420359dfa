// A custom meta that cannot be registered fails the plug-in's load. The test
// runs once with the "oxu" meta's type name taken and once with "oxutime"'s
// (OXU_TAKE_TIME_META): "oxutime" is not tried when "oxu" fails, and "oxu"
// stays registered when "oxutime" fails.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/common/onetime.h"

extern "C" void gst_plugin_oxu_register(void);

TEST(Registration, FailingMetaRegistrationFailsTheLoad)
{
#ifdef OXU_TAKE_TIME_META
    const char* taken = "oxutime";
#else
    const char* taken = "oxu";
#endif
    // Taking the type name that the meta needs makes its registration fail.
    oxutest::OneTimeAllocations once;
    ASSERT_NE(g_pointer_type_register_static(taken), G_TYPE_INVALID);
    gst_plugin_oxu_register();
    EXPECT_EQ(gst_registry_find_plugin(gst_registry_get(), "oxu"), nullptr);
    EXPECT_EQ(gst_element_factory_find("oxucounter"), nullptr);
    EXPECT_EQ(gst_meta_get_info("oxutime"), nullptr);
#ifdef OXU_TAKE_TIME_META
    EXPECT_NE(gst_meta_get_info("oxu"), nullptr);
#else
    EXPECT_EQ(gst_meta_get_info("oxu"), nullptr);
#endif
}
