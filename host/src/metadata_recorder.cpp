/*
 * Counts and records, per camera, the metadata packets that device agents send, and lets a frame
 * feeder wait until a given frame has been answered. addCamera gives each camera an index.
 * recordPacket digests each packet to JSON, bumps that camera's counters, and feeds the latency
 * figures, the annotator and the observer. It also remembers object-packet timestamps and appends
 * the line to the output file when one is open. camerasMutex guards the camera list; answersMutex
 * with answersChanged guards the answered timestamps; outputMutex guards the file and its first
 * failure.
 */
#include <vekhost/metadata_recorder.h>

#include <vekhost/host_log.h>
#include <vekhost/metadata_json.h>
#include <vekhost/video_frame.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vekhost {
namespace {

// Answers kept per camera: a waiting feeder has one frame in flight, so a few suffice.
constexpr size_t kAnsweredFramesKept = 64;

}  // namespace

Outcome<std::shared_ptr<MetadataRecorder>> MetadataRecorder::create(
    const std::optional<std::filesystem::path>& outputPath) {
    // Without a path, output stays null and writeLine writes nothing.
    std::unique_ptr<std::FILE, FileCloser> output;
    if (outputPath) {
        // Mode "w" empties any existing file at that path.
        output.reset(std::fopen(outputPath->c_str(), "w"));
        if (!output)
            return Failure{"cannot create the metadata file " + outputPath->string() + ": " +
                           std::strerror(errno)};
    }
    // With no path, an empty path is kept; it only appears in write-failure messages.
    return std::shared_ptr<MetadataRecorder>(
        new MetadataRecorder(std::move(output), outputPath.value_or(std::filesystem::path())));
}

MetadataRecorder::MetadataRecorder(std::unique_ptr<std::FILE, FileCloser> output,
                                   std::filesystem::path outputPath)
    : output(std::move(output)), outputPath(std::move(outputPath)) {}

int MetadataRecorder::addCamera(std::string cameraId) {
    std::lock_guard lock(camerasMutex);
    // Counters are held through unique_ptr, so the pointers that camera() hands out stay valid as
    // the vector grows.
    cameras.push_back(std::make_unique<Counters>());
    cameras.back()->cameraId = std::move(cameraId);
    // Indexes follow the order of addition: the first camera gets 0, the next 1.
    return static_cast<int>(cameras.size()) - 1;
}

MetadataRecorder::Counters* MetadataRecorder::camera(int index) const {
    std::lock_guard lock(camerasMutex);
    // An index out of range, including a negative one, gives null, and every caller then does
    // nothing.
    if (index < 0 || static_cast<size_t>(index) >= cameras.size())
        return nullptr;
    return cameras[static_cast<size_t>(index)].get();
}

void MetadataRecorder::recordPacket(int cameraIndex, vek::sdk::analytics::IMetadataPacket* packet) {
    Counters* counters = camera(cameraIndex);
    if (!counters || !packet)
        return;
    // Read before the digest is built, so building it is not counted in the latency.
    const int64_t receivedUs = wallClockUs();
    const PacketDigest digest = digestMetadataPacket(counters->cameraId, packet);
    ++counters->packets;
    switch (digest.kind) {
        case PacketDigest::Kind::objects:
            ++counters->objectPackets;
            counters->objects += digest.itemCount;
            // Object packets carry the timestamp of the frame they answer.
            latencies.add(receivedUs - digest.timestampUs);
            if (annotator)
                annotator->offerObjectPacket(counters->cameraId, digest.timestampUs, digest.jsonLine);
            // Wakes any waitForAnswer call looking for this timestamp.
            rememberAnswer(*counters, digest.timestampUs);
            break;
        case PacketDigest::Kind::events:
            ++counters->eventPackets;
            counters->events += digest.itemCount;
            if (annotator)
                annotator->offerEventPacket(counters->cameraId, digest.jsonLine);
            break;
        case PacketDigest::Kind::bestShot:
            ++counters->bestShots;
            break;
        case PacketDigest::Kind::other:
            ++counters->otherPackets;
            break;
    }
    if (observer)
        observer->packetRecorded(counters->cameraId, digest, receivedUs);
    // The line is written last, after the counters and the observer, and for every kind, "other"
    // included.
    writeLine(digest.jsonLine);
}

void MetadataRecorder::recordDiagnosticEvent(int cameraIndex) {
    if (Counters* counters = camera(cameraIndex))
        ++counters->diagnosticEvents;
}

void MetadataRecorder::recordPushedManifest(int cameraIndex) {
    if (Counters* counters = camera(cameraIndex))
        ++counters->pushedManifests;
}

CameraStatistics MetadataRecorder::statistics(int cameraIndex) const {
    CameraStatistics result;
    const Counters* counters = camera(cameraIndex);
    if (!counters)
        return result;
    result.packets = counters->packets;
    result.objectPackets = counters->objectPackets;
    result.objects = counters->objects;
    result.eventPackets = counters->eventPackets;
    result.events = counters->events;
    result.bestShots = counters->bestShots;
    result.otherPackets = counters->otherPackets;
    result.diagnosticEvents = counters->diagnosticEvents;
    result.pushedManifests = counters->pushedManifests;
    return result;
}

void MetadataRecorder::rememberAnswer(Counters& counters, int64_t timestampUs) {
    {
        std::lock_guard lock(answersMutex);
        // Only the newest 64 timestamps are kept; the 65th push drops the oldest.
        counters.answeredFrames.push_back(timestampUs);
        if (counters.answeredFrames.size() > kAnsweredFramesKept)
            counters.answeredFrames.pop_front();
    }
    // Notified after the lock is released, so a woken waiter can take the lock at once.
    answersChanged.notify_all();
}

bool MetadataRecorder::waitForAnswer(const std::string& cameraId, int64_t timestampUs,
                                     std::chrono::steady_clock::time_point deadline) const {
    const Counters* counters = nullptr;
    {
        std::lock_guard lock(camerasMutex);
        // If several cameras share an id, the last one in the list is used.
        for (const auto& camera : cameras)
            if (camera->cameraId == cameraId)
                counters = camera.get();
    }
    if (!counters)
        return false;
    std::unique_lock lock(answersMutex);
    // Returns true at once if the timestamp is already kept, and false if the deadline passes
    // first. A timestamp pushed out of the 64-entry window before a check is never seen.
    return answersChanged.wait_until(lock, deadline, [&] {
        const auto& answered = counters->answeredFrames;
        return std::find(answered.begin(), answered.end(), timestampUs) != answered.end();
    });
}

std::optional<std::string> MetadataRecorder::writeFailure() const {
    std::lock_guard lock(outputMutex);
    // Read under outputMutex, the same lock writeLine sets it under.
    return firstWriteFailure;
}

void MetadataRecorder::writeLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    // After the first failure nothing more is written, so the stored message stays the first one.
    if (!output || firstWriteFailure)
        return;
    // Flushed per line so that a reader following the file sees every packet as it comes.
    if (std::fwrite(line.data(), 1, line.size(), output.get()) != line.size() ||
        std::fputc('\n', output.get()) == EOF || std::fflush(output.get()) != 0) {
        // errno is read straight after the failed call, before anything else can change it.
        firstWriteFailure =
            "cannot write the metadata file " + outputPath.string() + ": " + std::strerror(errno);
        logError(*firstWriteFailure);
    }
}

}  // namespace vekhost
