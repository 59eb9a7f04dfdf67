// The JSON answers of the page's API: the camera tiles with their rates, a camera's view (picture
// time, objects, line), its events and its counter history.
#pragma once

#include <vekhost/web_page.h>
#include <string>
#include <vector>

namespace vekhost {

std::string tilesJson(const std::vector<CameraTile>& tiles);
std::string viewJson(const CameraPicture& picture, const std::optional<CrossingLine>& line);
// Oldest first; each with its sequence, from which the page asks for what follows; with how many
// event types the host dropped to keep its list bounded.
std::string eventsJson(const std::vector<LoggedEvent>& events, int64_t droppedTypes = 0);
std::string countersJson(const std::vector<CounterSample>& samples);
std::string errorJson(const std::string& message);

}  // namespace vekhost
