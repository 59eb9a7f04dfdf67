// The metadata packets the reference host recorded, one JSON object per line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vektest {

struct Packet {
    std::string camera;
    std::string type;
    // typeId of each object or event.
    std::vector<std::string> typeIds;
    std::vector<std::string> descriptions;
    // "typeId:name=value" of every object attribute.
    std::vector<std::string> attributes;
};

// Lines that are not a JSON object are passed over.
std::vector<Packet> readPackets(const std::filesystem::path& path);

// An object of a packet with its box in frame fractions.
struct ReportedObject {
    std::string typeId;
    double x;
    double y;
    double w;
    double h;
};

// The objects of the last packet in the file that has any, in the packet's order.
std::vector<ReportedObject> latestObjects(const std::filesystem::path& path);

}  // namespace vektest
