// Checks the figure values a settings change carries against the figure items of the device's
// settings model, so that text that is no figure is refused with its reason instead of being stored.
#pragma once

#include <vekhost/device_settings_store.h>
#include <vekhost/outcome.h>
#include <string>

namespace vekhost {

// Why TEXT is not a value of a figure item of TYPE ("LineFigure", "BoxFigure", "PolygonFigure") taking
// MIN_POINTS to MAX_POINTS points; empty when it is one. An empty text clears the figure and is one.
std::string figureValueProblem(const std::string& type, int minPoints, int maxPoints,
                               const std::string& text);

// Fails, naming the item and the reason, when a change of a figure item of MODEL_JSON is no figure.
Status checkFigureValues(const std::string& modelJson, const SettingValues& changes);

}  // namespace vekhost
