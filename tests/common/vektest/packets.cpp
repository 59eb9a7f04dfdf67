/*
 * Reads the metadata file the host recorded, one JSON document per line, after reading the whole
 * file with readText. readPackets flattens every packet's camera, type, and its objects' and
 * events' type ids, descriptions and attributes into Packet records. latestObjects keeps only the
 * boxes of the last packet that has any objects. Both pass over lines that do not parse as a JSON
 * object.
 */
#include "vektest/packets.h"

#include <rapidjson/document.h>

#include <sstream>

#include "vektest/files.h"

namespace vektest {

std::vector<Packet> readPackets(const std::filesystem::path& path) {
    std::vector<Packet> packets;
    std::istringstream lines(readText(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document document;
        if (document.Parse(line.c_str()).HasParseError() || !document.IsObject())
            continue;
        Packet packet;
        // Each object line must carry `camera` and `type` as strings; they are read without a
        // check.
        packet.camera = document["camera"].GetString();
        packet.type = document["type"].GetString();
        // Objects and events go into the same lists, objects first.
        for (const char* kind : {"objects", "events"}) {
            const auto items = document.FindMember(kind);
            if (items == document.MemberEnd() || !items->value.IsArray())
                continue;
            for (const auto& item : items->value.GetArray()) {
                // A missing or non-string typeId is kept as empty so `typeIds` stays one entry per
                // item, while `descriptions` gets only the items that have one and may be shorter.
                const std::string typeId = item["typeId"].IsString() ? item["typeId"].GetString() : "";
                packet.typeIds.push_back(typeId);
                if (item.HasMember("description") && item["description"].IsString())
                    packet.descriptions.emplace_back(item["description"].GetString());
                if (!item.HasMember("attributes") || !item["attributes"].IsArray())
                    continue;
                for (const auto& attribute : item["attributes"].GetArray()) {
                    // Each string attribute becomes, for example, "person:color=red" for typeId
                    // person, name color and value red.
                    if (attribute["name"].IsString() && attribute["value"].IsString())
                        packet.attributes.push_back(typeId + ":" + attribute["name"].GetString() + "=" +
                                                    attribute["value"].GetString());
                }
            }
        }
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<ReportedObject> latestObjects(const std::filesystem::path& path) {
    std::vector<ReportedObject> latest;
    std::istringstream lines(readText(path));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document packet;
        if (packet.Parse(line.c_str()).HasParseError() || !packet.IsObject() ||
            !packet.HasMember("objects") || !packet["objects"].IsArray() || packet["objects"].Empty())
            continue;
        // The list is reset only by a packet with a non-empty objects array, so later packets
        // without objects leave the last boxes in place.
        latest.clear();
        for (const auto& object : packet["objects"].GetArray()) {
            // Every object must have a string typeId and a box with numeric x, y, w and h.
            const auto& box = object["box"];
            latest.push_back({object["typeId"].GetString(), box["x"].GetDouble(), box["y"].GetDouble(),
                              box["w"].GetDouble(), box["h"].GetDouble()});
        }
    }
    return latest;
}

}  // namespace vektest
