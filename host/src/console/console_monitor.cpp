#include <vekhost/console/console_monitor.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <string_view>

namespace vekhost {
namespace {

constexpr int kCropSide = 128;
constexpr std::string_view kThroughputType = "vek.vekai.fps";
constexpr std::string_view kDeviceThroughput = "Device throughput: ";

std::string textOf(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString()
               ? std::string(found->value.GetString(), found->value.GetStringLength())
               : std::string();
}

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

Box boxOf(const rapidjson::Value& object) {
    Box box;
    const auto found = object.FindMember("box");
    if (found == object.MemberEnd() || !found->value.IsObject())
        return box;
    const auto number = [&](const char* name) {
        const auto member = found->value.FindMember(name);
        return member != found->value.MemberEnd() && member->value.IsNumber() ? member->value.GetFloat()
                                                                              : 0.0f;
    };
    return Box{number("x"), number("y"), number("w"), number("h")};
}

// The device's rate of a throughput event: "Device throughput: OUT / IN Inferences/s".
std::optional<double> deviceThroughput(const std::string& description) {
    const size_t at = description.find(kDeviceThroughput);
    if (at == std::string::npos)
        return std::nullopt;
    double out = 0;
    if (std::sscanf(description.c_str() + at + kDeviceThroughput.size(), "%lf", &out) != 1 || out < 0)
        return std::nullopt;
    return out;
}

}  // namespace

ConsoleMonitor::ConsoleMonitor(bool keepPictures)
    : view(keepPictures ? std::make_unique<LiveView>() : nullptr) {}

CameraRates& ConsoleMonitor::ratesOf(const std::string& cameraId) {
    std::lock_guard lock(mutex);
    auto& rates = cameraRates[cameraId];
    if (!rates)
        rates = std::make_unique<CameraRates>();
    return *rates;
}

void ConsoleMonitor::frameOffered(const std::string& cameraId, const VideoFrame& frame) {
    if (view)
        view->offerFrame(cameraId, frame);
    ratesOf(cameraId).framePushed(frame.timestampUs(), wallClockUs());
}

void ConsoleMonitor::frameRefused(const std::string& cameraId, int64_t timestampUs) {
    ratesOf(cameraId).frameRefused(timestampUs, wallClockUs());
}

void ConsoleMonitor::packetRecorded(const std::string& cameraId, const PacketDigest& digest,
                                    int64_t receivedUs) {
    ratesOf(cameraId).packetArrived(digest.timestampUs, receivedUs);
    switch (digest.kind) {
        case PacketDigest::Kind::objects:
            if (view)
                view->offerObjects(cameraId, digest.timestampUs, objectsOfPacket(digest.jsonLine));
            break;
        case PacketDigest::Kind::events:
            listEvents(cameraId, digest.jsonLine, digest.timestampUs);
            break;
        case PacketDigest::Kind::bestShot:
            listBestShot(cameraId, digest.jsonLine, digest.timestampUs);
            break;
        case PacketDigest::Kind::other:
            break;
    }
}

void ConsoleMonitor::listEvents(const std::string& cameraId, const std::string& jsonLine,
                                int64_t timestampUs) {
    rapidjson::Document packet;
    if (packet.Parse(jsonLine.c_str(), jsonLine.size()).HasParseError() || !packet.IsObject())
        return;
    const auto list = packet.FindMember("events");
    if (list == packet.MemberEnd() || !list->value.IsArray())
        return;
    for (const auto& event : list->value.GetArray()) {
        if (!event.IsObject())
            continue;
        LoggedEvent logged;
        logged.timestampUs = timestampUs;
        logged.kind = "event";
        logged.typeId = textOf(event, "typeId");
        logged.caption = textOf(event, "caption");
        logged.description = textOf(event, "description");
        logged.trackId = textOf(event, "trackId");
        if (logged.typeId == kThroughputType) {
            if (const auto rate = deviceThroughput(logged.description))
                ratesOf(cameraId).pluginReported(*rate, wallClockUs());
            continue;
        }
        history.offerEvent(cameraId, logged.typeId, logged.description);
        const Box box = boxOf(event);
        if (view && box.w > 0 && box.h > 0)
            if (const auto frame = view->frameAt(cameraId, timestampUs))
                logged.crop = cropOf(*frame, box.x, box.y, box.w, box.h, kCropSide);
        eventLog.add(cameraId, std::move(logged));
    }
}

void ConsoleMonitor::listBestShot(const std::string& cameraId, const std::string& jsonLine,
                                  int64_t timestampUs) {
    rapidjson::Document packet;
    if (packet.Parse(jsonLine.c_str(), jsonLine.size()).HasParseError() || !packet.IsObject())
        return;
    LoggedEvent logged;
    logged.timestampUs = timestampUs;
    logged.kind = "bestShot";
    logged.caption = "Best shot";
    logged.trackId = textOf(packet, "trackId");
    const Box box = boxOf(packet);
    if (view)
        if (const auto frame = view->frameAt(cameraId, timestampUs))
            logged.crop = cropOf(*frame, box.x, box.y, box.w, box.h, kCropSide);
    eventLog.add(cameraId, std::move(logged));
}

void ConsoleMonitor::tick(int64_t nowUs) {
    history.sample(nowUs);
}

RateFigures ConsoleMonitor::rates(const std::string& cameraId) {
    return ratesOf(cameraId).figures(wallClockUs());
}

std::optional<CameraPicture> ConsoleMonitor::picture(const std::string& cameraId) const {
    return view ? view->picture(cameraId) : std::nullopt;
}

std::shared_ptr<const VideoFrame> ConsoleMonitor::frameAt(const std::string& cameraId,
                                                          int64_t timestampUs) const {
    return view ? view->frameAt(cameraId, timestampUs) : nullptr;
}

std::vector<LoggedEvent> ConsoleMonitor::events(const std::string& cameraId, int64_t after) const {
    return eventLog.after(cameraId, after);
}

std::shared_ptr<const VideoFrame> ConsoleMonitor::eventCrop(const std::string& cameraId,
                                                            int64_t sequence) const {
    return eventLog.crop(cameraId, sequence);
}

std::vector<CounterSample> ConsoleMonitor::counters(const std::string& cameraId) const {
    return history.samples(cameraId);
}

void ConsoleMonitor::setCrossingLine(const std::string& cameraId, const std::optional<CrossingLine>& line) {
    std::lock_guard lock(mutex);
    lines[cameraId] = line;
}

std::optional<CrossingLine> ConsoleMonitor::crossingLine(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = lines.find(cameraId);
    return found == lines.end() ? std::nullopt : found->second;
}

}  // namespace vekhost
