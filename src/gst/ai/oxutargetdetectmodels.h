#pragma once
// What the detection sub-pipeline reads from its conf record: the model files
// of a target under the application root, and the processing frame rate.

#include <string>

#include "gst/ai/oxutargetdetecttypes.h"

struct OxuTargetDetectModels {
    std::string modelXml;  // network of the detector
    std::string modelProc; // its processing description
    bool secondStage = false;
    std::string classifierXml; // empty unless secondStage
    std::string classifierProc;
    std::string precision; // folder of the network files
};

// approot/modules/ai/model/<code>/FP16/model.xml and approot/modules/ai/model/<code>/model.json,
// with the code of `target` ("0001" for any unknown one) and, for vehicles, the classifier "0003".
OxuTargetDetectModels OxuTargetDetectModelPaths(const std::string& approot, __OxuTargetDetectType target);

// Frames per second the chain analyses: the leading number of `fps` truncated
// toward zero; 5 when there is none, when it is not positive, or when it is
// not a finite number that fits an int.
int OxuTargetDetectRate(const std::string& fps);

// What the user is told of an "fps" text that does not give its rate as it
// stands: text without a number or with more behind it, or a value for which
// 5 is used. Empty for a usable rate (fractions are cut off without a word).
std::string OxuTargetDetectRateWarning(const std::string& fps);
