/*
 * Serialises console state into JSON text with rapidjson. It covers camera tiles with their rates,
 * one camera's current picture with its objects and crossing line, the event list, counter
 * samples, and error messages. Json owns a string buffer and a writer: structural calls go through
 * operator-> straight to the writer, and its helpers write a key together with its value. Each
 * public function opens a root object, writes its members in a fixed order, closes the object and
 * returns the buffer's text. Non-finite numbers are written as null, and reals are rounded to a
 * fixed number of decimals.
 */
#include <vekhost/console/console_json.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

namespace vekhost {
namespace {

class Json {
public:
    // The writer appends into buffer, so str reads everything written so far.
    Json() : writer(buffer) {}
    rapidjson::Writer<rapidjson::StringBuffer>& operator*() { return writer; }
    rapidjson::Writer<rapidjson::StringBuffer>* operator->() { return &writer; }

    void text(const char* name, const std::string& value) {
        writer.Key(name);
        // Passing the length writes the whole string, embedded NUL characters included.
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
    // JSON has no NaN or infinity, so these are written as null. Example with 3 decimals: 0.94999
    // × 1000 = 949.99, which rounds to 950 and gives 0.95.
    void number(double value, int decimals = 6) {
        if (!std::isfinite(value)) {
            writer.Null();
            return;
        }
        const double scale = std::pow(10.0, decimals);
        writer.Double(std::round(value * scale) / scale);
    }
    // An absent value becomes null. A present one is written with 3 decimals.
    void optionalReal(const char* name, const std::optional<double>& value) {
        writer.Key(name);
        if (value)
            number(*value, 3);
        else
            writer.Null();
    }
    void boolean(const char* name, bool value) {
        writer.Key(name);
        writer.Bool(value);
    }
    // Copies the buffer by its size, so the text does not depend on a terminating NUL.
    std::string str() const { return std::string(buffer.GetString(), buffer.GetSize()); }

private:
    // The buffer is declared before the writer, so it is built first and the writer's constructor
    // gets a live buffer.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer;
};

void rates(Json& json, const RateFigures& figures) {
    // The rates of one camera are nested under "rates" inside the object that is already open.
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
    json.optionalReal("pluginInferredPerSecond", figures.pluginInferredPerSecond);
    json.optionalReal("pluginReceivedPerSecond", figures.pluginReceivedPerSecond);
    json.optionalReal("nothingFoundPerSecond", figures.nothingFoundPerSecond);
    json.optionalReal("notInferredPerSecond", figures.notInferredPerSecond);
    json.text("notInferredReason", figures.notInferredReason);
    // Null before the first answer: no latency is measured, which is not a latency of 0.
    const auto latency = [&figures](int64_t us) {
        // Microseconds to milliseconds: 1500 µs becomes 1.5 ms.
        return figures.latencyMeasured ? std::optional<double>(static_cast<double>(us) / 1000.0)
                                       : std::nullopt;
    };
    json.optionalReal("latencyP50Ms", latency(figures.latencyP50Us));
    json.optionalReal("latencyP99Ms", latency(figures.latencyP99Us));
    json.boolean("starved", figures.starved);
    json->EndObject();
}

// An array of objects under `key`, each filled by `writeItem`.
template <typename Items, typename WriteItem>
void objectArray(Json& json, const char* key, const Items& items, WriteItem writeItem) {
    json->Key(key);
    json->StartArray();
    for (const auto& item : items) {
        json->StartObject();
        writeItem(json, item);
        json->EndObject();
    }
    json->EndArray();
}

// A document holding nothing but such an array.
template <typename Items, typename WriteItem>
std::string objectArrayJson(const char* key, const Items& items, WriteItem writeItem) {
    Json json;
    json->StartObject();
    objectArray(json, key, items, writeItem);
    json->EndObject();
    return json.str();
}

}  // namespace

std::string tilesJson(const std::vector<CameraTile>& tiles) {
    // Numbers the tiles from 0 in the order given. It is captured by reference because the lambda
    // runs once per tile.
    int64_t index = 0;
    return objectArrayJson("cameras", tiles, [&index](Json& json, const CameraTile& tile) {
        json.integer("index", index++);
        json.text("id", tile.id);
        json.text("name", tile.name);
        json.text("source", tile.source);
        json.integer("framesIn", tile.framesIn);
        json.integer("objectPackets", tile.objectPackets);
        json.integer("objects", tile.objects);
        json.integer("events", tile.events);
        json.integer("pushErrors", tile.pushErrors);
        json.text("crossings", tile.crossings);
        // Notices are written as a plain array of strings, without keys.
        json->Key("notices");
        json->StartArray();
        for (const auto& notice : tile.notices)
            json->String(notice.c_str(), static_cast<rapidjson::SizeType>(notice.size()));
        json->EndArray();
        rates(json, tile.rates);
    });
}

std::string viewJson(const CameraPicture& picture, const std::optional<CrossingLine>& line) {
    Json json;
    json->StartObject();
    // Expects picture.frame to be set, since it is dereferenced for timestamp and size.
    json.integer("timestampUs", picture.frame->timestampUs());
    json.integer("width", picture.frame->width());
    json.integer("height", picture.frame->height());
    json.boolean("answered", picture.answered);
    objectArray(json, "objects", picture.objects, [](Json& json, const auto& object) {
        json.real("x", object.x);
        json.real("y", object.y);
        json.real("w", object.w);
        json.real("h", object.h);
        json.text("typeId", object.typeId);
        json.text("trackId", object.trackId);
    });
    json->Key("line");
    if (line) {
        json->StartArray();
        // The line's four numbers are written as two pairs: elements 0 and 1, then elements 2 and
        // 3. A camera without a line gets null.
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

std::string eventsJson(const std::vector<LoggedEvent>& events, int64_t droppedTypes) {
    Json json;
    json->StartObject();
    objectArray(json, "events", events, [](Json& json, const LoggedEvent& event) {
        json.integer("sequence", event.sequence);
        json.integer("timestampUs", event.timestampUs);
        json.text("kind", event.kind);
        json.text("typeId", event.typeId);
        json.text("caption", event.caption);
        json.text("description", event.description);
        json.text("trackId", event.trackId);
        // Only whether a crop exists is written, not its pixels.
        json.boolean("crop", event.crop != nullptr);
    });
    // Written after the array, so it is the root object's last member.
    json.integer("droppedTypes", droppedTypes);
    json->EndObject();
    return json.str();
}

std::string countersJson(const std::vector<CounterSample>& samples) {
    return objectArrayJson("samples", samples, [](Json& json, const CounterSample& sample) {
        json.integer("timeUs", sample.timeUs);
        json->Key("values");
        json->StartObject();
        // Each counter's name becomes a key of "values", and its count becomes the value.
        for (const auto& [name, value] : sample.values)
            json.integer(name.c_str(), value);
        json->EndObject();
    });
}

std::string errorJson(const std::string& message) {
    Json json;
    json->StartObject();
    // Produces {"error": message}, with the message escaped by the writer.
    json.text("error", message);
    json->EndObject();
    return json.str();
}

}  // namespace vekhost
