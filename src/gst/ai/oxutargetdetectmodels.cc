/*
 * Derives from the conf record what the detection chain needs: file paths by joining folder names
 * below the application root, and a whole frame rate parsed from text. The functions keep no state
 * and do not check that the files exist.
 */
#include "gst/ai/oxutargetdetectmodels.h"

#include <Poco/Path.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int kDefaultRate = 5;

std::string Compose(const std::string& root, std::initializer_list<const char*> parts)
{
    // Each append first makes the path so far a directory, so "/srv/app" and "/srv/app/" give the
    // same result.
    Poco::Path path(root);
    for (const char* part : parts)
        path.append(Poco::Path(part));
    return path.toString();
}

const char* ModelCode(__OxuTargetDetectType target)
{
    switch (target) {
    case OXU_TARGET_VEHICLE:
        return "0004";
    case OXU_TARGET_FACE:
        return "0002";
    case OXU_TARGET_HAT_HEAD:
        return "0006";
    default:
        return "0001";
    }
}

} // namespace

OxuTargetDetectModels OxuTargetDetectModelPaths(const std::string& approot, __OxuTargetDetectType target)
{
    OxuTargetDetectModels m;
    m.precision = "FP16";
    const char* code = ModelCode(target);
    m.secondStage = target == OXU_TARGET_VEHICLE;
    m.modelXml = Compose(approot, {"modules", "ai", "model", code, m.precision.c_str(), "model.xml"});
    m.modelProc = Compose(approot, {"modules", "ai", "model", code, "model.json"});
    if (m.secondStage) {
        m.classifierXml = Compose(approot, {"modules", "ai", "model", "0003", m.precision.c_str(), "model.xml"});
        m.classifierProc = Compose(approot, {"modules", "ai", "model", "0003", "model.json"});
    }
    return m;
}

int OxuTargetDetectRate(const std::string& fps)
{
    const char* text = fps.c_str();
    char* end = nullptr;
    // strtof sets errno but does not clear it; an old ERANGE would otherwise reject a good number.
    errno = 0;
    float value = std::strtof(text, &end);
    if (end == text || errno == ERANGE)
        return kDefaultRate;
    // inf, nan and values past INT_MAX have no int to truncate to.
    if (!std::isfinite(value) || value <= 0.0f || value >= static_cast<float>(INT_MAX))
        return kDefaultRate;
    // "12.9" gives 12 and "25fps" gives 25. As a float INT_MAX rounds up to 2147483648, which is
    // why the check above uses >=.
    return static_cast<int>(value);
}
