/*
 * Turns a plugin's metadata packet into one JSON object line, plus a digest of its kind, timestamp
 * and item count. digestMetadataPacket asks the packet for the object, event and best-shot
 * interfaces in that order. It then writes a common header followed by the fields of that kind
 * through small writer helpers. objectArray writes each item list, skipping null items and
 * counting the rest. Non-finite numbers and null texts become JSON null so that the line stays
 * valid JSON.
 */
#include <vekhost/metadata_json.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vek/sdk/helpers/uuid_helper.h>
#include <cmath>

namespace vekhost {
namespace {

using namespace vek::sdk::analytics;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Plugin texts may be null; a null text is written as JSON null rather than guessed at.
void text(Writer& writer, const char* key, const char* value) {
    writer.Key(key);
    if (value)
        writer.String(value);
    else
        writer.Null();
}

// JSON has no NaN or infinity; writing them would break the line.
void number(Writer& writer, const char* key, double value) {
    writer.Key(key);
    if (std::isfinite(value))
        writer.Double(value);
    else
        writer.Null();
}

// Writes the rectangle as a nested "box" object with x, y, w and h; each non-finite coordinate
// becomes null on its own.
void box(Writer& writer, const Rect& rect) {
    writer.Key("box");
    writer.StartObject();
    number(writer, "x", rect.x);
    number(writer, "y", rect.y);
    number(writer, "w", rect.width);
    number(writer, "h", rect.height);
    writer.EndObject();
}

// Written in the hyphenated form that UuidHelper produces.
void trackId(Writer& writer, const vek::sdk::Uuid& uuid) {
    writer.Key("trackId");
    writer.String(vek::sdk::UuidHelper::toStdString(uuid, vek::sdk::UuidHelper::hyphens));
}

// The items `itemAt` gives for 0..count as an array of objects under `key`, each filled by `writeItem`;
// a null item is left out. Returns how many were written.
template <typename ItemAt, typename WriteItem>
int objectArray(Writer& writer, const char* key, int count, ItemAt itemAt, WriteItem writeItem) {
    writer.Key(key);
    writer.StartArray();
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const auto item = vek::sdk::toPtr(itemAt(i));
        // A null item leaves no gap, so the array can hold fewer than count objects; written
        // counts only the objects actually written.
        if (!item)
            continue;
        writer.StartObject();
        writeItem(*item);
        writer.EndObject();
        ++written;
    }
    writer.EndArray();
    return written;
}

// The count that objectArray returns is not used here; only the top-level items of a packet are
// counted.
void attributes(Writer& writer, const IMetadata& metadata) {
    objectArray(
        writer, "attributes", metadata.attributeCount(), [&](int i) { return metadata.attribute(i); },
        [&](const IAttribute& attribute) {
            text(writer, "name", attribute.name());
            text(writer, "value", attribute.value());
            number(writer, "confidence", attribute.confidence());
        });
}

// Every kind gets these keys. cameraId is written by its length, so it need not end in a null
// character.
void header(Writer& writer, std::string_view cameraId, const char* type, int64_t timestampUs) {
    writer.Key("camera");
    writer.String(cameraId.data(), static_cast<rapidjson::SizeType>(cameraId.size()));
    writer.Key("type");
    writer.String(type);
    writer.Key("timestampUs");
    writer.Int64(timestampUs);
}

// The packet's duration and its items under `key`; returns how many items were written.
template <typename Packet, typename WriteItem>
int packetItems(Writer& writer, const Packet& packet, const char* key, WriteItem writeItem) {
    // durationUs comes before the item array in both object and event lines.
    writer.Key("durationUs");
    writer.Int64(packet.durationUs());
    return objectArray(
        writer, key, packet.count(), [&](int i) { return packet.at(i); }, writeItem);
}

int objects(Writer& writer, const IObjectMetadataPacket& packet) {
    return packetItems(writer, packet, "objects", [&](const IObjectMetadata& object) {
        text(writer, "typeId", object.typeId());
        number(writer, "confidence", object.confidence());
        trackId(writer, object.trackId());
        text(writer, "subtype", object.subtype());
        box(writer, object.boundingBox());
        attributes(writer, object);
    });
}

int events(Writer& writer, const IEventMetadataPacket& packet) {
    return packetItems(writer, packet, "events", [&](const IEventMetadata& event) {
        text(writer, "typeId", event.typeId());
        number(writer, "confidence", event.confidence());
        text(writer, "caption", event.caption());
        text(writer, "description", event.description());
        writer.Key("isActive");
        writer.Bool(event.isActive());
        text(writer, "key", event.key());
        trackId(writer, event.trackId());
        box(writer, event.boundingBox());
        attributes(writer, event);
    });
}

// A best shot has no item array, and nothing here sets itemCount for it.
void bestShot(Writer& writer, const IObjectTrackBestShotPacket& packet) {
    trackId(writer, packet.trackId());
    box(writer, packet.boundingBox());
    text(writer, "imageUrl", packet.imageUrl());
    text(writer, "imageDataFormat", packet.imageDataFormat());
    writer.Key("imageDataSize");
    writer.Int(packet.imageDataSize());
}

}  // namespace

PacketDigest digestMetadataPacket(std::string_view cameraId, IMetadataPacket* packet) {
    PacketDigest digest;
    // A null packet returns the digest untouched, with no JSON written.
    if (!packet)
        return digest;
    digest.timestampUs = packet->timestampUs();

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    // Limits every double in the line to at most six decimal places.
    writer.SetMaxDecimalPlaces(6);
    writer.StartObject();
    // The order of these checks sets the kind when a packet implements several interfaces: objects
    // first, then events, then best shot.
    if (const auto objectPacket = vek::sdk::toPtr(packet->queryInterface<IObjectMetadataPacket>())) {
        digest.kind = PacketDigest::Kind::objects;
        header(writer, cameraId, "objects", digest.timestampUs);
        digest.itemCount = objects(writer, *objectPacket);
    } else if (const auto eventPacket = vek::sdk::toPtr(packet->queryInterface<IEventMetadataPacket>())) {
        digest.kind = PacketDigest::Kind::events;
        header(writer, cameraId, "events", digest.timestampUs);
        digest.itemCount = events(writer, *eventPacket);
    } else if (const auto shot = vek::sdk::toPtr(packet->queryInterface<IObjectTrackBestShotPacket>())) {
        digest.kind = PacketDigest::Kind::bestShot;
        header(writer, cameraId, "bestShot", digest.timestampUs);
        bestShot(writer, *shot);
    } else {
        // Any other packet gets only the header, with type "other".
        header(writer, cameraId, "other", digest.timestampUs);
    }
    writer.EndObject();
    digest.jsonLine = buffer.GetString();
    return digest;
}

}  // namespace vekhost
