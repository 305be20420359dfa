#pragma once
// A model file's text, as read by GvaReadModelFile, opened as OpenCV's
// FileStorage from memory, so that OpenCV never opens the path itself.

#include <opencv2/core.hpp>

#include <string>

// False with the reason when the text is nested too deep or not a FileStorage text.
bool GvaOpenModelStorage(const std::string& text, cv::FileStorage* fs, std::string* error);
