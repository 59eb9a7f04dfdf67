/*
 * Checks the text of figure settings (points placed on the picture) before they are stored.
 * checkFigureValues searches the page's model for the figure item that each changed setting names,
 * and reads its point limits. It then passes the value to figureValueProblem, which returns an
 * empty string when the value is acceptable, or otherwise a sentence saying what is wrong.
 * nameMatches lets one model item named with "#" stand for every numbered repetition of it.
 */
#include <vekhost/figure_values.h>

#include <vekhost/bounded_json.h>
#include <cmath>
#include <string_view>

#include "json_members.h"

namespace vekhost {
namespace {

// A repeated item's name holds "#" where the page puts the repetition's number.
bool nameMatches(std::string_view pattern, std::string_view name) {
    // Each "#" must match one or more digits, and the rest of the name is matched recursively, so
    // several marks work. Example: the pattern "zone#" matches "zone12" but neither "zone" nor
    // "zoneA".
    const size_t mark = pattern.find('#');
    if (mark == std::string_view::npos)
        return pattern == name;
    if (name.substr(0, mark) != pattern.substr(0, mark))
        return false;
    name.remove_prefix(mark);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    return digits > 0 && nameMatches(pattern.substr(mark + 1), name.substr(digits));
}

int intMember(const rapidjson::Value& object, const char* name, int otherwise) {
    const auto found = object.FindMember(name);
    // A member that is missing or is not an int gives the fallback.
    return found != object.MemberEnd() && found->value.IsInt() ? found->value.GetInt() : otherwise;
}

// The figure item of the model named NAME, or null.
const rapidjson::Value* figureItem(const rapidjson::Value& node, const std::string& name) {
    // A depth-first search through arrays and objects; the first item whose type ends in "Figure"
    // and whose name matches wins.
    if (node.IsArray()) {
        for (const auto& child : node.GetArray())
            if (const auto* found = figureItem(child, name))
                return found;
        return nullptr;
    }
    if (!node.IsObject())
        return nullptr;
    const std::string type = textMember(node, "type");
    if (type.ends_with("Figure") && nameMatches(textMember(node, "name"), name))
        return &node;
    for (const auto& member : node.GetObject())
        if (const auto* found = figureItem(member.value, name))
            return found;
    return nullptr;
}

}  // namespace

std::string figureValueProblem(const std::string& type, int minPoints, int maxPoints,
                               const std::string& text) {
    // An empty value is accepted without parsing.
    if (text.empty())
        return {};
    rapidjson::Document value;
    if (const std::string problem = parseBoundedJson(value, text); !problem.empty())
        return "it is not JSON (" + problem + ")";
    if (!value.IsObject())
        return "it is not a JSON object";
    const auto figure = value.FindMember("figure");
    if (figure == value.MemberEnd() || !figure->value.IsObject())
        return "it has no \"figure\" object";
    const auto points = figure->value.FindMember("points");
    if (points == figure->value.MemberEnd() || !points->value.IsArray())
        return "its figure has no \"points\" array";
    // Each point must be a pair of finite numbers from 0 to 1.
    for (const auto& point : points->value.GetArray()) {
        if (!point.IsArray() || point.Size() != 2 || !point[0].IsNumber() || !point[1].IsNumber())
            return "a point is not a pair of numbers";
        for (const auto& coordinate : point.GetArray())
            if (!std::isfinite(coordinate.GetDouble()) || coordinate.GetDouble() < 0 ||
                coordinate.GetDouble() > 1)
                return "a point lies outside the picture (coordinates go from 0 to 1)";
    }
    const int count = static_cast<int>(points->value.Size());
    // Lines and boxes take exactly two points, whatever the model says. Example: a LineFigure with
    // one point gives "it has 1 point(s), and a LineFigure takes 2".
    if (type == "LineFigure" || type == "BoxFigure") {
        minPoints = 2;
        maxPoints = 2;
    }
    if (count < minPoints || count > maxPoints)
        return "it has " + std::to_string(count) + " point(s), and a " + type + " takes " +
               (minPoints == maxPoints ? std::to_string(minPoints)
                                       : std::to_string(minPoints) + " to " + std::to_string(maxPoints));
    const auto direction = value.FindMember("direction");
    if (direction != value.MemberEnd() && !direction->value.IsString())
        return "its \"direction\" is not a string";
    return {};
}

Status checkFigureValues(const std::string& modelJson, const SettingValues& changes) {
    rapidjson::Document model;
    // A model that cannot be parsed offers no figure items, so every change is let through.
    if (!parseBoundedJson(model, modelJson).empty())
        return success();
    for (const auto& [name, text] : changes) {
        const rapidjson::Value* item = figureItem(model, name);
        if (!item)
            continue;
        const std::string type = textMember(*item, "type");
        // Other figures need at least 3 points, with limits defaulting to 3 and 64, and the
        // maximum is raised to the minimum when it is set lower.
        const int minPoints = std::max(3, intMember(*item, "minPoints", 3));
        const int maxPoints = std::max(minPoints, intMember(*item, "maxPoints", 64));
        const std::string problem = figureValueProblem(type, minPoints, maxPoints, text);
        if (!problem.empty()) {
            const std::string caption = textMember(*item, "caption");
            // Only the first bad figure is reported, and it is named by its caption when it has
            // one.
            return Failure{"\"" + (caption.empty() ? name : caption) + "\" is not a figure: " + problem};
        }
    }
    return success();
}

}  // namespace vekhost
