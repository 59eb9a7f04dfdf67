#include <vekhost/console/console_json.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

namespace vekhost {
namespace {

class Json {
public:
    Json() : writer(buffer) {}
    rapidjson::Writer<rapidjson::StringBuffer>& operator*() { return writer; }
    rapidjson::Writer<rapidjson::StringBuffer>* operator->() { return &writer; }

    void text(const char* name, const std::string& value) {
        writer.Key(name);
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    void integer(const char* name, int64_t value) {
        writer.Key(name);
        writer.Int64(value);
    }
    // Rounded rather than cut, so that a float's 0.95 reads 0.95 and not 0.9499.
    void real(const char* name, double value, int decimals = 6) {
        writer.Key(name);
        number(value, decimals);
    }
    void number(double value, int decimals = 6) {
        if (!std::isfinite(value)) {
            writer.Null();
            return;
        }
        const double scale = std::pow(10.0, decimals);
        writer.Double(std::round(value * scale) / scale);
    }
    void boolean(const char* name, bool value) {
        writer.Key(name);
        writer.Bool(value);
    }
    std::string str() const { return std::string(buffer.GetString(), buffer.GetSize()); }

private:
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer;
};

void rates(Json& json, const RateFigures& figures) {
    json->Key("rates");
    json->StartObject();
    json.integer("pushed", figures.pushed);
    json.integer("refused", figures.refused);
    json.integer("inferred", figures.inferred);
    json.integer("unanswered", figures.unanswered);
    json.real("pushedPerSecond", figures.pushedPerSecond, 3);
    json.real("refusedPerSecond", figures.refusedPerSecond, 3);
    json.real("inferredPerSecond", figures.inferredPerSecond, 3);
    json.real("unansweredPerSecond", figures.unansweredPerSecond, 3);
    json->Key("pluginInferredPerSecond");
    if (figures.pluginInferredPerSecond)
        json.number(*figures.pluginInferredPerSecond, 3);
    else
        json->Null();
    json.real("latencyP50Ms", static_cast<double>(figures.latencyP50Us) / 1000.0, 3);
    json.real("latencyP99Ms", static_cast<double>(figures.latencyP99Us) / 1000.0, 3);
    json.boolean("starved", figures.starved);
    json->EndObject();
}

}  // namespace

std::string tilesJson(const std::vector<CameraTile>& tiles) {
    Json json;
    json->StartObject();
    json->Key("cameras");
    json->StartArray();
    for (size_t index = 0; index < tiles.size(); ++index) {
        const CameraTile& tile = tiles[index];
        json->StartObject();
        json.integer("index", static_cast<int64_t>(index));
        json.text("id", tile.id);
        json.text("name", tile.name);
        json.text("source", tile.source);
        json.integer("framesIn", tile.framesIn);
        json.integer("objectPackets", tile.objectPackets);
        json.integer("objects", tile.objects);
        json.integer("events", tile.events);
        json.integer("pushErrors", tile.pushErrors);
        json.text("crossings", tile.crossings);
        json->Key("notices");
        json->StartArray();
        for (const auto& notice : tile.notices)
            json->String(notice.c_str(), static_cast<rapidjson::SizeType>(notice.size()));
        json->EndArray();
        rates(json, tile.rates);
        json->EndObject();
    }
    json->EndArray();
    json->EndObject();
    return json.str();
}

std::string viewJson(const CameraPicture& picture, const std::optional<CrossingLine>& line) {
    Json json;
    json->StartObject();
    json.integer("timestampUs", picture.frame->timestampUs());
    json.integer("width", picture.frame->width());
    json.integer("height", picture.frame->height());
    json.boolean("answered", picture.answered);
    json->Key("objects");
    json->StartArray();
    for (const auto& object : picture.objects) {
        json->StartObject();
        json.real("x", object.x);
        json.real("y", object.y);
        json.real("w", object.w);
        json.real("h", object.h);
        json.text("typeId", object.typeId);
        json.text("trackId", object.trackId);
        json->EndObject();
    }
    json->EndArray();
    json->Key("line");
    if (line) {
        json->StartArray();
        for (int end = 0; end < 2; ++end) {
            json->StartArray();
            json.number((*line)[static_cast<size_t>(end * 2)]);
            json.number((*line)[static_cast<size_t>(end * 2 + 1)]);
            json->EndArray();
        }
        json->EndArray();
    } else {
        json->Null();
    }
    json->EndObject();
    return json.str();
}

std::string eventsJson(const std::vector<LoggedEvent>& events) {
    Json json;
    json->StartObject();
    json->Key("events");
    json->StartArray();
    for (const auto& event : events) {
        json->StartObject();
        json.integer("sequence", event.sequence);
        json.integer("timestampUs", event.timestampUs);
        json.text("kind", event.kind);
        json.text("typeId", event.typeId);
        json.text("caption", event.caption);
        json.text("description", event.description);
        json.text("trackId", event.trackId);
        json.boolean("crop", event.crop != nullptr);
        json->EndObject();
    }
    json->EndArray();
    json->EndObject();
    return json.str();
}

std::string countersJson(const std::vector<CounterSample>& samples) {
    Json json;
    json->StartObject();
    json->Key("samples");
    json->StartArray();
    for (const auto& sample : samples) {
        json->StartObject();
        json.integer("timeUs", sample.timeUs);
        json->Key("values");
        json->StartObject();
        for (const auto& [name, value] : sample.values)
            json.integer(name.c_str(), value);
        json->EndObject();
        json->EndObject();
    }
    json->EndArray();
    json->EndObject();
    return json.str();
}

std::string errorJson(const std::string& message) {
    Json json;
    json->StartObject();
    json.text("error", message);
    json->EndObject();
    return json.str();
}

}  // namespace vekhost
