/*
 * Opens a text as an OpenCV FileStorage after checking its nesting, and turns both a false return
 * and an exception from OpenCV into a reason for the caller.
 */
#include "dlstreamer-standin/modelstorage.h"

#include "dlstreamer-standin/gvanesting.h"

namespace {

// Cascades nest 7 deep.
constexpr int kMaxNesting = 64;

} // namespace

bool GvaOpenModelStorage(const std::string& text, cv::FileStorage* fs, std::string* error)
{
    if (!GvaStorageNestedWithin(text, kMaxNesting)) {
        *error = "nested too deep: more than " + std::to_string(kMaxNesting) + " levels";
        return false;
    }
    try {
        // MEMORY makes OpenCV take the string as the content, not as a file name.
        if (fs->open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY))
            return true;
        *error = "not an OpenCV FileStorage file";
    } catch (const cv::Exception& e) {
        *error = e.what();
    }
    return false;
}
