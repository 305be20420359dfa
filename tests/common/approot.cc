/*
 * Runs a shell script at construction to build a directory tree, then forms model paths inside it.
 * The paths are not checked for existence, so call Ok() first.
 */
#include "tests/common/approot.h"

#include <glib.h>

namespace oxutest {

AppRoot::AppRoot() : path_(dir_.File("app"))
{
    // timeout ends a hung script after 60 seconds with a failing status, so the test cannot block
    // here.
    const gchar* argv[] = {"timeout", "60", "bash", OXU_APPROOT_SCRIPT, path_.c_str(), nullptr};
    gint status = 0;
    GError* err = nullptr;
    // Its progress line is of no interest; errors still reach standard error.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, nullptr,
                      &status, &err) ||
        !g_spawn_check_wait_status(status, &err)) {
        g_printerr("approot: %s\n", err ? err->message : "failed");
        g_clear_error(&err);
        return;
    }
    ok_ = true;
}

std::string AppRoot::Model(const std::string& code) const
{
    return path_ + "/modules/ai/model/" + code + "/FP16/model.xml";
}

std::string AppRoot::ModelProc(const std::string& code) const
{
    return path_ + "/modules/ai/model/" + code + "/model.json";
}

} // namespace oxutest
