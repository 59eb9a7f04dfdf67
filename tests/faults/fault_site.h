// The site documents the fault tests serve from the local cloud: one small detector model run by the
// reference runtime, and a camera's defaults and pipeline that use it.
#pragma once

#include <string>

namespace faultsite {

// One person in the left half of the 64x64 model input, in model pixels, as the reference runtime's
// script for every request; `extra` adds members (delays, failures) in front.
inline std::string detectorScript(const std::string& extra = "") {
    return R"({)" + extra +
           R"("outputs":[{"name":"bboxes-format:xyxysc;0:person","type":1,"shape":[1,1,6],)"
           R"("values":[4,16,28,48,0.9,0]}]})";
}

// Each model's file has a name of its own, as the plugin's cache is named after the files.
inline std::string modelDescription(const std::string& model) {
    return R"({"Name":"Detector","Downloads":[{"RuntimeArchitecture":"application/x-onnx","File":")" + model +
           R"(.json"}],)"
           R"("InputDriverDetails":{"width":64,"height":64,"channels":3,"vars":[255.0,255.0,255.0],)"
           R"("means":[0.0,0.0,0.0],"order":0},)"
           R"("NamedInput":[{"DataType":"float32","Name":"images","Shape":[1,3,64,64]}],)"
           R"("NamedOutput":[{"DataType":"float32","Name":"bboxes-format:xyxysc;0:person","Shape":[1,1,6]}]})";
}

// A camera's defaults (and, with `extra` naming it, its one pipeline) running `model`.
inline std::string deviceDefaults(const std::string& model, const std::string& extra = "") {
    return "{" + extra +
           R"("PluginEnabled":true,"deviceAdmin":"{cloud}/system/{systemId}/device/{deviceId}",)"
           R"("selectedPipeline":"detection","models":[")" +
           model + R"("],"pipelines":[{"modelUUID":")" + model +
           R"(","modelNMS":0.45,"resizingMethod":"Stretch","chains":[]}]})";
}

}  // namespace faultsite
