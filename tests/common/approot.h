#pragma once
// An application root with the AI model files, laid out by scripts/approot in
// a temporary directory (removed with its tree) for the DL Streamer stand-in.

#include <string>

#include "tests/common/mp4clip.h"

namespace oxutest {

class AppRoot {
public:
    AppRoot(); // runs the script, bounded in time
    // False when the script failed; it said why on standard error.
    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }
    // The network and model-proc files of a model code such as "0002".
    std::string Model(const std::string& code) const;
    std::string ModelProc(const std::string& code) const;

private:
    TempDir dir_;
    std::string path_;
    bool ok_ = false;
};

} // namespace oxutest
