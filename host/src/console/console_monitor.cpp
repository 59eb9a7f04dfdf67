/*
 * Collects what the host reports about each camera and answers the console's queries about it.
 * Frames offered, refusals and returned packets all feed that camera's CameraRates, which is made
 * on first mention. Packets are also routed by kind: objects go to the live view; events go to the
 * counter history and the event log, except throughput events, which set the plugin rate; best
 * shots go to the event log with a crop. The live view exists only when the monitor is constructed
 * with keepPictures, and without it there are no pictures, frames or crops. The mutex here guards
 * only the rates map and the crossing lines.
 */
#include <vekhost/console/console_monitor.h>

#include <rapidjson/document.h>

#include "json_members.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace vekhost {
namespace {

// Side length passed to cropOf for every event and best-shot crop.
constexpr int kCropSide = 128;
// Events of this type carry the device's rates in their description and are not listed as events.
constexpr std::string_view kThroughputType = "vek.vekai.fps";
constexpr std::string_view kDeviceThroughput = "Device throughput: ";

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

// A missing or non-object "box" gives a zero-sized box.
Box boxOf(const rapidjson::Value& object) {
    Box box;
    const auto found = object.FindMember("box");
    if (found == object.MemberEnd() || !found->value.IsObject())
        return box;
    return Box{floatMember(found->value, "x"), floatMember(found->value, "y"), floatMember(found->value, "w"),
               floatMember(found->value, "h")};
}

// The device's rates of a throughput event, inferred and received: "Device throughput: OUT / IN
// Inferences/s".
std::optional<std::pair<double, std::optional<double>>> deviceThroughput(const std::string& description) {
    // The prefix may appear anywhere in the description, and parsing starts right after it.
    const size_t at = description.find(kDeviceThroughput);
    if (at == std::string::npos)
        return std::nullopt;
    double out = 0;
    double in = 0;
    // Example: "25 / 30 Inferences/s" reads both numbers, giving (25, 30). "25 Inferences/s" reads
    // only 1, because the literal "/" does not match, giving (25, none).
    const int read = std::sscanf(description.c_str() + at + kDeviceThroughput.size(), "%lf / %lf", &out, &in);
    // A missing, non-finite or negative inferred rate rejects the whole event. A bad received rate
    // only drops that part.
    if (read < 1 || !std::isfinite(out) || out < 0)
        return std::nullopt;
    const bool inRead = read == 2 && std::isfinite(in) && in >= 0;
    return std::make_pair(out, inRead ? std::optional<double>(in) : std::nullopt);
}

}  // namespace

ConsoleMonitor::ConsoleMonitor(bool keepPictures)
    : view(keepPictures ? std::make_unique<LiveView>() : nullptr) {}

CameraRates& ConsoleMonitor::ratesOf(const std::string& cameraId) {
    std::lock_guard lock(mutex);
    // operator[] creates an empty entry on first use. Holding each CameraRates through unique_ptr
    // keeps the returned reference valid after the lock is released, and CameraRates locks for
    // itself.
    auto& rates = cameraRates[cameraId];
    if (!rates)
        rates = std::make_unique<CameraRates>();
    return *rates;
}

void ConsoleMonitor::frameOffered(const std::string& cameraId, const VideoFrame& frame) {
    if (view)
        view->offerFrame(cameraId, frame);
    // The rates are timed by the wall clock, while the frame's own timestamp identifies it for
    // matching answers.
    ratesOf(cameraId).framePushed(frame.timestampUs(), wallClockUs());
}

void ConsoleMonitor::frameRefused(const std::string& cameraId, int64_t timestampUs) {
    ratesOf(cameraId).frameRefused(timestampUs, wallClockUs());
}

void ConsoleMonitor::packetRecorded(const std::string& cameraId, const PacketDigest& digest,
                                    int64_t receivedUs) {
    // Every packet, whatever its kind, counts as the answer for the frame with its timestamp.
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
    forEachObjectIn(jsonLine, "events", [&](const rapidjson::Value& event) {
        LoggedEvent logged;
        logged.timestampUs = timestampUs;
        logged.kind = "event";
        logged.typeId = textMember(event, "typeId");
        logged.caption = textMember(event, "caption");
        logged.description = textMember(event, "description");
        logged.trackId = textMember(event, "trackId");
        // Throughput events only set the plugin rate; they reach neither the counter history nor
        // the event log. An unparsable one is dropped without notice.
        if (logged.typeId == kThroughputType) {
            if (const auto rates = deviceThroughput(logged.description))
                ratesOf(cameraId).pluginReported(rates->first, wallClockUs(), rates->second);
            return;
        }
        // Every other event goes to the counter history, which changes only for counting types.
        history.offerEvent(cameraId, logged.typeId, logged.description);
        const Box box = boxOf(event);
        // A crop is cut only when the box has size and the live view still holds the frame with
        // the packet's timestamp.
        if (view && box.w > 0 && box.h > 0)
            if (const auto frame = view->frameAt(cameraId, timestampUs))
                logged.crop = cropOf(*frame, box.x, box.y, box.w, box.h, kCropSide);
        eventLog.add(cameraId, std::move(logged));
    });
}

void ConsoleMonitor::listBestShot(const std::string& cameraId, const std::string& jsonLine,
                                  int64_t timestampUs) {
    rapidjson::Document packet;
    // An unparsable best-shot packet, or one that is not an object, is skipped.
    if (packet.Parse(jsonLine.c_str(), jsonLine.size()).HasParseError() || !packet.IsObject())
        return;
    LoggedEvent logged;
    logged.timestampUs = timestampUs;
    logged.kind = "bestShot";
    logged.caption = "Best shot";
    logged.trackId = textMember(packet, "trackId");
    const Box box = boxOf(packet);
    // The crop needs the live view and a frame with the packet's timestamp; otherwise the best
    // shot is listed without one.
    if (view)
        if (const auto frame = view->frameAt(cameraId, timestampUs))
            logged.crop = cropOf(*frame, box.x, box.y, box.w, box.h, kCropSide);
    eventLog.add(cameraId, std::move(logged));
}

void ConsoleMonitor::tick(int64_t nowUs) {
    // The caller's tick period sets the spacing of the counter samples.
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

std::string ConsoleMonitor::crossings(const std::string& cameraId) const {
    const auto current = history.current(cameraId);
    // Example: only "crossings right" = 3 gives "left 0 right 3". With no counts but a line set,
    // it gives zeros. With neither, it gives an empty string.
    const auto left = current.find("crossings left");
    const auto right = current.find("crossings right");
    if (left != current.end() || right != current.end())
        return "left " + std::to_string(left == current.end() ? 0 : left->second) + " right " +
               std::to_string(right == current.end() ? 0 : right->second);
    return crossingLine(cameraId) ? "left 0 right 0" : "";
}

int64_t ConsoleMonitor::droppedEventTypes(const std::string& cameraId) const {
    return eventLog.droppedTypes(cameraId);
}

void ConsoleMonitor::setCrossingLine(const std::string& cameraId, const std::optional<CrossingLine>& line) {
    std::lock_guard lock(mutex);
    lines[cameraId] = line;
}

std::optional<CrossingLine> ConsoleMonitor::crossingLine(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = lines.find(cameraId);
    // Unknown cameras have no line. A line set to nullopt is stored, and reads back as no line.
    return found == lines.end() ? std::nullopt : found->second;
}

}  // namespace vekhost
