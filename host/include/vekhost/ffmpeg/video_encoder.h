// One video stream encoded into a file: the encoder and the container set up together, and every
// packet the encoder gives moved into the file.
#pragma once

#include <vekhost/ffmpeg/ffmpeg_handles.h>
#include <vekhost/outcome.h>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vekhost::ffmpeg {

struct EncoderSettings {
    const AVCodec* codec = nullptr;
    // FFmpeg's name of the container; empty: the one the file's extension names.
    std::string container;
    int width = 0;
    int height = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
    AVRational timeBase{1, 25};
    AVRational frameRate{25, 1};
    int keyFrameInterval = 50;
    int64_t bitRate = 2'000'000;
    // In the time base, for packets the encoder leaves without one; 0 leaves them so.
    int64_t packetDuration = 0;
    // The encoder's own options, e.g. {"preset", "veryfast"}.
    std::vector<std::pair<std::string, std::string>> encoderOptions;
};

class VideoEncoder {
public:
    // Opens the encoder and creates PATH with its header written. Failures name what failed
    // ("cannot create the file: ...") without the path.
    static Outcome<std::unique_ptr<VideoEncoder>> open(const std::filesystem::path& path,
                                                       const EncoderSettings& settings);
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Hands FRAME, its pts in the time base, to the encoder; writeEncoded then stores what came of it.
    Status send(const AVFrame* frame);
    // Writes the packets the encoder has ready into the file.
    Status writeEncoded();
    // Flushes the encoder and completes the file; nothing may be sent after it.
    Status finish();

private:
    VideoEncoder(OutputFile output, Codec codec, Packet packet, AVStream* stream, int64_t packetDuration);

    OutputFile output;
    Codec codec;
    Packet packet;
    AVStream* stream;
    int64_t packetDuration;
};

}  // namespace vekhost::ffmpeg
