/*
 * Turns the configured target and "fps" text into what the sub-pipeline needs: model file paths
 * and a whole frame rate. Rate and warning both come from ReadRate, so the rate named in the
 * warning is the one Init uses.
 */
#include "gst/ai/oxutargetdetectmodels.h"

#include <Poco/Path.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int kDefaultRate = 5;

std::string Compose(const std::string& root, std::initializer_list<const char*> parts)
{
    // Appending treats what is there as a directory, so "/opt/app" and "/opt/app/" both give
    // "/opt/app/modules/ai/model/0001/model.json" for the default target's description.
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
    // Any other target value falls back to this model instead of failing.
    default:
        return "0001";
    }
}

// What an "fps" text is: a rate; no number (none, or more text behind the
// leading one, which still gives the rate); or a value for which 5 is used.
enum class RateText { kRate, kNotANumber, kUnusable };

RateText ReadRate(const std::string& fps, int& rate)
{
    rate = kDefaultRate;
    const char* text = fps.c_str();
    char* end = nullptr;
    // strtof sets errno only on a range error, so an old ERANGE would be mistaken for one of this
    // call.
    errno = 0;
    float value = std::strtof(text, &end);
    if (end == text || errno == ERANGE)
        return end == text ? RateText::kNotANumber : RateText::kUnusable;
    // inf, nan and values past INT_MAX have no int to truncate to.
    if (!std::isfinite(value) || value <= 0.0f || value >= static_cast<float>(INT_MAX))
        return RateText::kUnusable;
    // Truncates: "29.97" gives 29. INT_MAX becomes 2147483648 as a float, hence the >= above.
    rate = static_cast<int>(value);
    // Trailing blanks are accepted: "25 " is a rate, while "25 fps" gives 25 but is reported as
    // not a number.
    while (std::isspace(static_cast<unsigned char>(*end)))
        end++;
    return *end ? RateText::kNotANumber : RateText::kRate;
}

} // namespace

OxuTargetDetectModels OxuTargetDetectModelPaths(const std::string& approot, __OxuTargetDetectType target)
{
    OxuTargetDetectModels m;
    m.precision = "FP16";
    const char* code = ModelCode(target);
    // Only vehicles have a second stage; for other targets the classifier paths stay empty, so
    // check this flag before using them.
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
    int rate;
    ReadRate(fps, rate);
    return rate;
}

std::string OxuTargetDetectRateWarning(const std::string& fps)
{
    int rate;
    RateText read = ReadRate(fps, rate);
    if (read == RateText::kRate)
        return "";
    return "The \"fps\" property \"" + fps + "\" is " +
           (read == RateText::kNotANumber ? "not a number" : "not a usable rate (above 0, below 2147483647)") +
           ": target detection runs at " + std::to_string(rate) + " frames a second";
}
