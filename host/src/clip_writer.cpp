/*
 * Encodes a run of VideoFrames into a clip file through an FFmpeg video encoder.
 * availableClipFormat picks the first encoder in kFormats that the FFmpeg build has. open checks
 * the codec and frame size, opens the file with fixed settings and allocates one reusable YUV
 * 4:2:0 AVFrame. write copies each frame into that AVFrame, gives it a millisecond time counted
 * from the first frame and sends it. finish, which the destructor also calls, completes the file
 * once, and Encoder holds the encoder, the frame buffer and the timing state between calls.
 */
#include <vekhost/clip_writer.h>

#include <vekhost/ffmpeg/video_encoder.h>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace vekhost {
namespace {

// Browsers play the first two; the last is what every FFmpeg build has.
constexpr std::pair<const char*, const char*> kFormats[] = {
    {"libx264", ".mp4"}, {"libvpx", ".webm"}, {"mpeg4", ".mp4"}};

// Timestamps are kept in milliseconds.
constexpr AVRational kTimeBase{1, 1000};

}  // namespace

// firstTimestampUs makes the first frame's pts 0, and lastPts starts at -1 so that pts 0 passes
// the ordering check in write.
struct ClipWriter::Encoder {
    std::unique_ptr<ffmpeg::VideoEncoder> file;
    ffmpeg::Frame frame{av_frame_alloc()};
    int64_t firstTimestampUs = 0;
    int64_t lastPts = -1;
};

// The order of kFormats decides: libx264 is taken whenever the build has it, and libvpx only when
// it lacks libx264.
std::optional<ClipFormat> availableClipFormat() {
    for (const auto& [name, extension] : kFormats)
        if (avcodec_find_encoder_by_name(name))
            return ClipFormat{name, extension};
    return std::nullopt;
}

Outcome<std::unique_ptr<ClipWriter>> ClipWriter::open(const std::filesystem::path& path,
                                                      const ClipFormat& format, int width, int height,
                                                      double framesPerSecond) {
    const std::string where = "clip " + path.string() + ": ";
    ffmpeg::quietenLogging();
    const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder.c_str());
    if (!codec)
        return Failure{where + "no encoder " + format.encoder};
    // Encoders of 4:2:0 want even sides.
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0)
        return Failure{where + "frames of " + std::to_string(width) + "x" + std::to_string(height) +
                       " cannot be encoded"};
    auto encoder = std::make_unique<Encoder>();
    if (!encoder->frame)
        return Failure{where + "out of memory"};
    ffmpeg::EncoderSettings settings;
    settings.codec = codec;
    settings.width = width;
    settings.height = height;
    settings.timeBase = kTimeBase;
    // A zero or negative rate falls back to 25, and the rate is kept to a thousandth, e.g. 29.97
    // gives 29970/1000.
    const double rate = framesPerSecond > 0 ? framesPerSecond : 25.0;
    settings.frameRate = AVRational{static_cast<int>(std::lround(rate * 1000)), 1000};
    // Without it MP4 gives the last picture no time on screen and players drop it.
    settings.packetDuration = std::max<int64_t>(1, std::lround(1000.0 / rate));
    settings.keyFrameInterval = 50;
    settings.bitRate = 2'000'000;
    if (format.encoder == "libx264")
        settings.encoderOptions = {{"preset", "veryfast"}, {"crf", "26"}};
    auto file = ffmpeg::VideoEncoder::open(path, settings);
    if (!file)
        return Failure{where + file.error()};
    encoder->file = std::move(file.value());

    AVFrame* frame = encoder->frame.get();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // av_frame_get_buffer chooses its own alignment for 0, so the line sizes may exceed the width,
    // which is why write copies row by row.
    if (const int result = av_frame_get_buffer(frame, 0); result < 0)
        return Failure{where + ffmpeg::errorText(result)};
    return std::unique_ptr<ClipWriter>(new ClipWriter(std::move(encoder), path));
}

ClipWriter::ClipWriter(std::unique_ptr<Encoder> encoder, std::filesystem::path path)
    : encoder(std::move(encoder)), filePath(std::move(path)) {}

ClipWriter::~ClipWriter() {
    finish();
}

Status ClipWriter::write(const VideoFrame& source) {
    if (finished)
        return Failure{"clip " + filePath.string() + " is finished"};
    AVFrame* frame = encoder->frame.get();
    if (source.width() != frame->width || source.height() != frame->height)
        return Failure{"clip " + filePath.string() + ": a frame of another size"};
    // written counts frames sent, so the first frame written sets the time origin.
    if (written == 0)
        encoder->firstTimestampUs = source.timestampUs();
    // Microseconds are truncated to milliseconds: 1000000 µs and 1033400 µs after the first frame
    // give pts 1000 and 1033. A frame in the same millisecond as the one before it gets the same
    // pts and is refused.
    const int64_t pts = (source.timestampUs() - encoder->firstTimestampUs) / 1000;
    if (pts <= encoder->lastPts)
        return Failure{"clip " + filePath.string() + ": a frame not later than the previous one"};
    // The encoder may still hold the previous picture's buffer.
    if (int result = av_frame_make_writable(frame); result < 0)
        return Failure{"clip " + filePath.string() + ": " + ffmpeg::errorText(result)};
    // The two chroma planes have half the rows and columns, rounded up, e.g. a 640x480 frame
    // copies 480 rows of 640 bytes, then 240 rows of 320 bytes twice, each row at its own side's
    // line size.
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? frame->height : (frame->height + 1) / 2;
        const int bytes = plane == 0 ? frame->width : (frame->width + 1) / 2;
        for (int row = 0; row < rows; ++row)
            std::memcpy(frame->data[plane] + static_cast<ptrdiff_t>(row) * frame->linesize[plane],
                        source.data(plane) + static_cast<ptrdiff_t>(row) * source.lineSize(plane),
                        static_cast<size_t>(bytes));
    }
    frame->pts = pts;
    encoder->lastPts = pts;
    if (Status sent = encoder->file->send(frame); !sent)
        return Failure{"clip " + filePath.string() + ": " + sent.error()};
    ++written;
    // written already counts the frame even when storing the encoded packets then fails.
    if (Status stored = encoder->file->writeEncoded(); !stored)
        return Failure{"clip " + filePath.string() + ": " + stored.error()};
    return success();
}

// finished is set before the flush, so a failed flush is reported only once. Later calls,
// including the destructor's, return success, and write refuses every frame after it.
Status ClipWriter::finish() {
    if (finished)
        return success();
    finished = true;
    if (Status completed = encoder->file->finish(); !completed)
        return Failure{"clip " + filePath.string() + ": " + completed.error()};
    return success();
}

}  // namespace vekhost
