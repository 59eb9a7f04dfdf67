// Replays a sequence's published detections through the plugin's postprocessing pass, frame by frame
// at the sequence's own timestamps, and reads back the reported tracks and the counted crossings.
#pragma once

#include <optional>
#include <vector>

#include "mot/mot_crossings.h"
#include "mot/mot_data.h"

namespace vekmot {

struct PluginReplay {
    std::vector<MotRow> tracks;       // the objects each pass reported, one integer id per track
    std::vector<Crossing> crossings;  // from the line-crossing event's totals, when a line was set
};

// One fresh postprocessor per call, one pass per frame 1..frameCount (frames without detections
// too), boxes as a person detector's "format:xyxysc" tensor in pixels of a model whose input is the
// frame itself.
PluginReplay replayThroughPlugin(const MotSequence& sequence, const std::optional<CrossingLine>& line);

}  // namespace vekmot
