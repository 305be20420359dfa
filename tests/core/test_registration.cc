// Plug-in registration, observed in child processes: each load happens once
// per process, so every way of registering gets a fresh process and registry.
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every factory name the plug-in may register.
const std::set<std::string> kKnownFactories = {
    "oxuvqd",           "oxuvfs",           "oxucounter",      "oxuvfssink",    "oxuvesksrc",
    "oxuveskmp4src",    "oxuvideodownscale", "oxuvqdwrapsink", "oxutargetdetsink", "oxurtmppushsink",
    "oxudispsink",      "oxurtpav1pay",     "oxurtpav1depay",  "oxurtpvp9pay",  "oxurtpvp9depay",
};

// exitStatus starts at -1, so a run whose child could not be started also fails the tests' check
// for exit status 0.
struct ProbeResult {
    int exitStatus = -1;
    bool loaded = false;
    std::vector<std::string> factories; // "name rank"
    std::vector<std::string> metas;     // "name tag,tag"
};

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion here keeps the test body from running, so Run can build its file names
        // from dir_ without checking it.
        GError* error = nullptr;
        dir_ = g_dir_make_tmp("oxu-registration-XXXXXX", &error);
        ASSERT_NE(dir_, nullptr) << error->message;
    }

    void TearDown() override
    {
        // The registry files go first because g_rmdir removes only an empty directory. Removing
        // one that the probe did not write merely fails, and that result is ignored.
        for (const std::string& f : registries_)
            g_remove(f.c_str());
        g_rmdir(dir_);
        g_free(dir_);
    }

    // Runs the probe in `mode` with a registry file of its own and only the
    // build tree on the plug-in path, or an empty path when `withPluginPath` is false.
    ProbeResult Run(const std::string& mode, bool withPluginPath = true)
    {
        // The number is taken before the push, so the first run gets "0.registry" and the second
        // "1.registry". Two runs in one test therefore share no cached plug-in list.
        std::string registry = std::string(dir_) + "/" + std::to_string(registries_.size()) + ".registry";
        registries_.push_back(registry);
        gchar** env = g_get_environ();
        // g_environ_setenv may reallocate the list, so its result has to replace env. The list is
        // a copy, which leaves the test's own environment unchanged.
        env = g_environ_setenv(env, "GST_REGISTRY_1_0", registry.c_str(), TRUE);
        env = g_environ_setenv(env, "GST_PLUGIN_PATH_1_0", withPluginPath ? OXU_PLUGIN_DIR : "", TRUE);
        const gchar* argv[] = {OXU_REGISTRATION_PROBE, mode.c_str(), nullptr};
        gchar* out = nullptr;
        gint status = 0;
        GError* error = nullptr;
        ProbeResult r;
        gboolean ok = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                   nullptr, &status, &error);
        g_strfreev(env);
        // No output exists when the spawn fails, so this returns before `out` is read.
        if (!ok) {
            ADD_FAILURE() << "cannot run the probe: " << error->message;
            g_error_free(error);
            return r;
        }
        // The check passes only for a normal exit with code 0. Otherwise the raw wait status is
        // kept, so an exit with code 1 shows up as 256 on Linux, not as 1.
        r.exitStatus = g_spawn_check_wait_status(status, nullptr) ? 0 : status;
        std::istringstream lines(out);
        g_free(out);
        for (std::string line; std::getline(lines, line);) {
            // The prefixes are cut by length: "factory oxucounter 0" is stored as "oxucounter 0",
            // and "meta oxutime oxusec,oxumsec" loses its first five characters. Lines of another
            // form are ignored.
            if (line == "loaded yes")
                r.loaded = true;
            else if (line.rfind("factory ", 0) == 0)
                r.factories.push_back(line.substr(8));
            else if (line.rfind("meta ", 0) == 0)
                r.metas.push_back(line.substr(5));
        }
        return r;
    }

    gchar* dir_ = nullptr;
    std::vector<std::string> registries_;
};

// Compared as a vector, so the order in which the probe prints the metas and their tags counts
// too.
const std::vector<std::string> kBothMetas = {"oxu vqdblur,vqdblack", "oxutime oxusec,oxumsec"};

TEST_F(RegistrationTest, LoadAndStaticRegistrationGiveTheSameFactoriesAtRankNone)
{
    ProbeResult loaded = Run("load");
    ProbeResult statik = Run("static", false);
    ASSERT_EQ(loaded.exitStatus, 0);
    ASSERT_EQ(statik.exitStatus, 0);
    EXPECT_TRUE(loaded.loaded);
    EXPECT_TRUE(statik.loaded);

    EXPECT_EQ(loaded.factories, statik.factories);
    // Two empty lists would also compare equal, so one factory is required by name. The loop below
    // accepts a subset of kKnownFactories, but nothing outside it.
    EXPECT_NE(std::find(loaded.factories.begin(), loaded.factories.end(), "oxucounter 0"), loaded.factories.end());
    for (const std::string& f : loaded.factories) {
        std::string name = f.substr(0, f.find(' '));
        EXPECT_TRUE(kKnownFactories.count(name)) << "unexpected factory " << name;
        EXPECT_EQ(f, name + " 0") << "factory not at rank none";
    }

    EXPECT_EQ(loaded.metas, kBothMetas);
    EXPECT_EQ(statik.metas, kBothMetas);
}

// takenType completes the probe's mode, as in "conflict:oxu". metasLeft is what the probe must
// still list after the failed load.
struct ConflictCase {
    const char* takenType;
    std::vector<std::string> metasLeft;
};

class RegistrationConflictTest : public RegistrationTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(RegistrationConflictTest, FailingMetaRegistrationFailsTheLoad)
{
    ProbeResult r = Run(std::string("conflict:") + GetParam().takenType);
    // The probe itself must end normally even though the load fails. The failure shows only in the
    // absence of "loaded yes".
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(r.loaded);
    EXPECT_TRUE(r.factories.empty());
    EXPECT_EQ(r.metas, GetParam().metasLeft);
}

INSTANTIATE_TEST_SUITE_P(Metas, RegistrationConflictTest,
                         ::testing::Values(ConflictCase{"oxu", {}},
                                           // "oxu" stays registered when "oxutime" fails.
                                           ConflictCase{"oxutime", {"oxu vqdblur,vqdblack"}}),
                         [](const ::testing::TestParamInfo<ConflictCase>& info) {
                             // The type name becomes the last part of the test's name, so it has
                             // to be unique and made of characters that GoogleTest accepts there.
                             return std::string(info.param.takenType);
                         });

} // namespace
