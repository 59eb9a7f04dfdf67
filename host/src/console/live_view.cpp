/*
 * Keeps a short history of downscaled frames for each camera, and pairs each plugin answer (a list
 * of object boxes) with the frame whose timestamp it names, so a console page can show the newest
 * answered picture. offerFrame appends a copy to the camera's deque and trims the deque by age and
 * by a byte budget. offerObjects looks the answered timestamp up in that deque and stores the
 * match, and picture and frameAt read the result. All of this shared state sits in one per-camera
 * map guarded by a single mutex. scaledCopy, cropOf and objectsOfPacket are free helpers that
 * shrink frames, cut regions out and read object boxes from a packet line.
 */
#include <vekhost/console/live_view.h>

#include <rapidjson/document.h>

#include "json_members.h"

#include <algorithm>
#include <cmath>

namespace vekhost {
namespace {

// Nearest-pixel resampling of the source rectangle into a new frame of the given size.
std::unique_ptr<VideoFrame> resampled(const VideoFrame& frame, int left, int top, int width, int height,
                                      int outWidth, int outHeight) {
    // Each output pixel takes the source pixel at floor(index * span / outSize), counted from the
    // rectangle's origin, and 64-bit products keep large sizes from overflowing. Example: with
    // height 1080 and outHeight 360, output row 1 reads source row top + 3.
    auto out = std::make_unique<VideoFrame>(outWidth, outHeight);
    out->setTimestampUs(frame.timestampUs());
    for (int y = 0; y < outHeight; ++y) {
        const int sourceY = top + static_cast<int>(static_cast<int64_t>(y) * height / outHeight);
        const uint8_t* row = frame.data(0) + static_cast<ptrdiff_t>(sourceY) * frame.lineSize(0);
        uint8_t* target = out->mutableData(0) + static_cast<ptrdiff_t>(y) * out->lineSize(0);
        for (int x = 0; x < outWidth; ++x)
            target[x] = row[left + static_cast<int>(static_cast<int64_t>(x) * width / outWidth)];
    }
    // Chroma planes are half size, rounded up, as 4:2:0 keeps one sample per 2x2 block, so an odd
    // width of 641 gives 321 chroma columns.
    const int chromaWidth = (outWidth + 1) / 2;
    const int chromaHeight = (outHeight + 1) / 2;
    const int sourceChromaHeight = (frame.height() + 1) / 2;
    const int sourceChromaWidth = (frame.width() + 1) / 2;
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < chromaHeight; ++y) {
            // The position is computed in luma coordinates (2 * y) and then halved, and it is
            // clamped to the last chroma row so an odd-sized source never reads past its plane.
            const int sourceY =
                std::min(sourceChromaHeight - 1,
                         (top + static_cast<int>(static_cast<int64_t>(2 * y) * height / outHeight)) / 2);
            const uint8_t* row = frame.data(plane) + static_cast<ptrdiff_t>(sourceY) * frame.lineSize(plane);
            uint8_t* target = out->mutableData(plane) + static_cast<ptrdiff_t>(y) * out->lineSize(plane);
            for (int x = 0; x < chromaWidth; ++x) {
                const int sourceX =
                    std::min(sourceChromaWidth - 1,
                             (left + static_cast<int>(static_cast<int64_t>(2 * x) * width / outWidth)) / 2);
                target[x] = row[sourceX];
            }
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<VideoFrame> scaledCopy(const VideoFrame& frame, int maxWidth) {
    // The frame is never enlarged, so a frame narrower than maxWidth keeps its size. Height
    // follows the aspect ratio and is at least 1, so 1920x1080 with maxWidth 640 gives 640x360.
    const int width = std::min(frame.width(), maxWidth);
    const int height =
        std::max(1, static_cast<int>(static_cast<int64_t>(frame.height()) * width / frame.width()));
    return resampled(frame, 0, 0, frame.width(), frame.height(), width, height);
}

std::unique_ptr<VideoFrame> cropOf(const VideoFrame& frame, float x, float y, float w, float h, int maxSide) {
    // Non-finite fractions would make the rounding below meaningless, so they yield null.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h))
        return nullptr;
    // Fractions are clamped to 0..1 and rounded to the nearest pixel edge. On a 1000-pixel-wide
    // frame, x 0.25 and w 0.5 give left 250 and width 500.
    const auto column = [&](float fraction) {
        return static_cast<int>(
            std::lround(std::clamp(fraction, 0.0f, 1.0f) * static_cast<float>(frame.width())));
    };
    const auto row = [&](float fraction) {
        return static_cast<int>(
            std::lround(std::clamp(fraction, 0.0f, 1.0f) * static_cast<float>(frame.height())));
    };
    const int left = column(x);
    const int top = row(y);
    const int width = column(x + w) - left;
    const int height = row(y + h) - top;
    // A region that clamps to zero or negative size, such as one lying wholly off the picture,
    // yields null.
    if (width <= 0 || height <= 0)
        return nullptr;
    // The region shrinks so its longer side fits maxSide and is never enlarged, so a 500x300
    // region with maxSide 200 gets scale 0.4 and becomes 200x120.
    const double scale = std::min(1.0, static_cast<double>(maxSide) / std::max(width, height));
    const int outWidth = std::max(1, static_cast<int>(width * scale));
    const int outHeight = std::max(1, static_cast<int>(height * scale));
    return resampled(frame, left, top, width, height, outWidth, outHeight);
}

std::vector<ViewObject> objectsOfPacket(const std::string& jsonLine) {
    std::vector<ViewObject> objects;
    // Entries without a "box" object are skipped, and the box fields and the type and track ids
    // are read through the shared member helpers.
    forEachObjectIn(jsonLine, "objects", [&objects](const rapidjson::Value& object) {
        const auto box = object.FindMember("box");
        if (box == object.MemberEnd() || !box->value.IsObject())
            return;
        objects.push_back({floatMember(box->value, "x"), floatMember(box->value, "y"),
                           floatMember(box->value, "w"), floatMember(box->value, "h"),
                           textMember(object, "typeId"), textMember(object, "trackId")});
    });
    return objects;
}

LiveView::LiveView(std::chrono::microseconds window, size_t maxBytes)
    : windowUs(window.count()), maxBytes(maxBytes) {}

// The bytes a frame holds, counted as each plane's line size (padding included) times its rows;
// this is what the per-camera byte budget is measured in.
size_t LiveView::keptBytes(const VideoFrame& frame) {
    size_t bytes = 0;
    for (int plane = 0; plane < 3; ++plane)
        bytes += static_cast<size_t>(frame.lineSize(plane)) * static_cast<size_t>(frame.plane(plane).height);
    return bytes;
}

void LiveView::offerFrame(const std::string& cameraId, const VideoFrame& frame) {
    // The copy is shrunk and measured before the lock is taken, so other callers are not held up
    // by the resampling.
    std::shared_ptr<const VideoFrame> copy = scaledCopy(frame, kMaxWidth);
    const size_t bytes = keptBytes(*copy);
    std::lock_guard lock(mutex);
    Camera& camera = cameras[cameraId];
    camera.recent.push_back(std::move(copy));
    camera.recentBytes += bytes;
    const int64_t newest = camera.recent.back()->timestampUs();
    // Drops the oldest frames while over the byte budget or older than one window before the
    // newest, but always keeps the newest. Example: with a 2 s window and the newest frame at
    // 10,000,000 us, frames stamped before 8,000,000 us are dropped.
    while (camera.recent.size() > 1 &&
           (camera.recentBytes > maxBytes || camera.recent.front()->timestampUs() < newest - windowUs)) {
        camera.recentBytes -= keptBytes(*camera.recent.front());
        camera.recent.pop_front();
    }
}

void LiveView::offerObjects(const std::string& cameraId, int64_t timestampUs,
                            std::vector<ViewObject> objects) {
    std::lock_guard lock(mutex);
    // An answer for a camera that has sent no frame yet has nothing to pair with and is dropped.
    const auto found = cameras.find(cameraId);
    if (found == cameras.end())
        return;
    Camera& camera = found->second;
    // Answers may overtake each other; the page keeps the newest.
    if (camera.answered && camera.answered->frame->timestampUs() >= timestampUs)
        return;
    // Only frames still in the history can be answered, so an answer for a frame already trimmed
    // away is ignored.
    for (const auto& frame : camera.recent) {
        if (frame->timestampUs() == timestampUs) {
            camera.answered = CameraPicture{frame, true, std::move(objects)};
            // Records the newest frame at answer time, so picture can tell how stale the answer
            // has become as later frames arrive.
            camera.answeredAtPushUs = camera.recent.back()->timestampUs();
            return;
        }
    }
}

std::optional<CameraPicture> LiveView::picture(const std::string& cameraId) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    if (found == cameras.end() || found->second.recent.empty())
        return std::nullopt;
    const Camera& camera = found->second;
    const auto& latest = camera.recent.back();
    // The answered picture is shown until the newest frame is more than one window past the point
    // where it was answered. After that, the latest frame is shown unanswered and without boxes.
    if (camera.answered && camera.answeredAtPushUs >= latest->timestampUs() - windowUs)
        return camera.answered;
    return CameraPicture{latest, false, {}};
}

std::shared_ptr<const VideoFrame> LiveView::frameAt(const std::string& cameraId, int64_t timestampUs) const {
    std::lock_guard lock(mutex);
    const auto found = cameras.find(cameraId);
    if (found == cameras.end())
        return nullptr;
    const Camera& camera = found->second;
    // The answered frame is checked first because its shared pointer keeps it alive after trimming
    // has removed it from the history.
    if (camera.answered && camera.answered->frame->timestampUs() == timestampUs)
        return camera.answered->frame;
    for (const auto& frame : camera.recent)
        if (frame->timestampUs() == timestampUs)
            return frame;
    return nullptr;
}

}  // namespace vekhost
