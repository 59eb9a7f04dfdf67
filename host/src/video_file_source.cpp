/*
 * Decodes a video file with FFmpeg into YUV 4:2:0 frames, one frame per call to next(). open
 * builds a Decoder that owns the demuxer, the codec context, a scratch frame and a packet, and it
 * picks the best video stream and its declared rate. next asks the codec for a frame and, when the
 * codec needs input, calls feed to read one packet. At end of file the codec is drained and then,
 * with looping on, rewound. presentationSeconds keeps timestamps rising across passes through
 * loopOffset. Frames in other pixel formats pass through a cached swscale context.
 */
#include <vekhost/video_file_source.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <vekhost/ffmpeg/ffmpeg_handles.h>
#include <vekhost/host_log.h>
#include <cstring>

namespace vekhost {
namespace {

// Packets the decoder may reject in a row before the file counts as broken.
constexpr int kMaxConsecutiveDecodeErrors = 50;

struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// A part of zero or less, such as the 0/0 of a stream that declares no rate, gives 0 instead of a
// division.
double rationalOrZero(AVRational value) {
    return value.num > 0 && value.den > 0 ? av_q2d(value) : 0.0;
}

// Copies row by row because the decoder's line sizes may include padding that differs from the
// target frame's line sizes.
void copyPlane(uint8_t* target, int targetLineSize, const uint8_t* source, int sourceLineSize, int width,
               int height) {
    for (int row = 0; row < height; ++row)
        std::memcpy(target + static_cast<ptrdiff_t>(row) * targetLineSize,
                    source + static_cast<ptrdiff_t>(row) * sourceLineSize, static_cast<size_t>(width));
}

}  // namespace

struct VideoFileSource::Decoder {
    std::filesystem::path path;
    bool loop = false;
    ffmpeg::InputFile format;
    ffmpeg::Codec codec;
    ffmpeg::Frame decoded{av_frame_alloc()};
    ffmpeg::Packet packet{av_packet_alloc()};
    std::unique_ptr<SwsContext, ScalerFreer> scaler;
    int streamIndex = -1;
    // Seconds per pts tick of the chosen stream, set by open.
    AVRational timeBase{1, 1};
    // Frames per second the stream declares, or 0 when neither of its rates is known.
    double frameRate = 0;

    // Set once the demuxer reached end of file and the codec got its flush packet. While it is set
    // no more packets are read, until rewind clears it.
    bool draining = false;
    // Packets rejected since the last decoded frame. next resets it on every frame.
    int consecutiveErrors = 0;
    // Presentation times within the current pass, and what earlier passes add to them.
    int64_t framesThisPass = 0;
    // Raw time of this pass's first frame. It is subtracted so that each pass starts at zero.
    double firstSeconds = 0;
    // Raw time of the latest frame. rewind uses it to measure the pass.
    double lastSeconds = 0;
    // Total length of the earlier passes, added to every time in this pass.
    double loopOffset = 0;

    // Uses 25 frames per second when the rate is unknown. It is used both to extrapolate a missing
    // timestamp and as the gap between passes.
    double frameDuration() const { return frameRate > 0 ? 1.0 / frameRate : 1.0 / 25.0; }

    // Prefixes the file path so that the message names its source.
    NextFrame failed(std::string message) const {
        NextFrame result;
        result.state = NextFrame::State::failed;
        result.error = path.string() + ": " + std::move(message);
        return result;
    }

    // Reads one packet of the video stream into the decoder; false when the reading failed.
    bool feed(std::string* error) {
        // At end of file a null packet is sent, which makes the codec hand out the frames it still
        // holds. draining then keeps next from calling feed until rewind.
        const int read = av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF) {
            draining = true;
            avcodec_send_packet(codec.get(), nullptr);
            return true;
        }
        if (read < 0) {
            *error = "cannot read: " + ffmpeg::errorText(read);
            return false;
        }
        // Packets of other streams are read and dropped.
        if (packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            // A rejected packet is logged and skipped. Only after more than 50 rejections in a
            // row, with no frame decoded between them, does the read fail.
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                logWarning(path.string() +
                           ": skipping a packet the decoder rejected: " + ffmpeg::errorText(sent));
                if (++consecutiveErrors > kMaxConsecutiveDecodeErrors) {
                    av_packet_unref(packet.get());
                    *error = "too many undecodable packets in a row";
                    return false;
                }
            }
        }
        av_packet_unref(packet.get());
        return true;
    }

    bool rewind(std::string* error) {
        // Seeks to timestamp 0, landing on the keyframe at or before it. The codec is then flushed
        // so that no frame from the old pass comes out after the seek.
        const int sought = av_seek_frame(format.get(), streamIndex, 0, AVSEEK_FLAG_BACKWARD);
        if (sought < 0) {
            *error = "cannot start over: " + ffmpeg::errorText(sought);
            return false;
        }
        avcodec_flush_buffers(codec.get());
        draining = false;
        // The next pass starts one frame after the last one. For example, frames at 0.00 to 9.96 s
        // at 25 fps add 9.96 - 0 + 0.04 = 10.00, so the second pass's first frame is stamped 10.00
        // s.
        loopOffset += lastSeconds - firstSeconds + frameDuration();
        framesThisPass = 0;
        return true;
    }

    // Must be called once for each decoded frame, before it is unreferenced, because it advances
    // the pass counters. A frame without a pts is placed one frame after the previous one, or at 0
    // if it is the first frame. A file whose first pts is 2.0 s still starts at 0, plus
    // loopOffset.
    double presentationSeconds() {
        const int64_t pts = decoded->best_effort_timestamp;
        double seconds = 0;
        if (pts != AV_NOPTS_VALUE)
            seconds = static_cast<double>(pts) * av_q2d(timeBase);
        else if (framesThisPass > 0)
            seconds = lastSeconds + frameDuration();
        if (framesThisPass == 0)
            firstSeconds = seconds;
        lastSeconds = seconds;
        ++framesThisPass;
        return seconds - firstSeconds + loopOffset;
    }

    Outcome<vek::sdk::Ptr<VideoFrame>> convert() {
        const int width = decoded->width;
        const int height = decoded->height;
        // Checked before a frame of that size is allocated.
        if (width <= 0 || height <= 0)
            return Failure{"decoded a frame without a size"};
        vek::sdk::Ptr<VideoFrame> frame(new VideoFrame(width, height));
        const auto format = static_cast<AVPixelFormat>(decoded->format);
        // These formats already have the frame's layout: the three planes are copied with the
        // target frame's plane sizes.
        if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
            for (int plane = 0; plane < 3; ++plane) {
                const PlaneLayout& layout = frame->plane(plane);
                copyPlane(frame->mutableData(plane), layout.lineSize, decoded->data[plane],
                          decoded->linesize[plane], layout.width, layout.height);
            }
            return frame;
        }
        // sws_getCachedContext reuses the context when the size and formats are unchanged and
        // otherwise replaces it. Ownership passes out through release and comes back through
        // reset.
        scaler.reset(sws_getCachedContext(scaler.release(), width, height, format, width, height,
                                          AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler) {
            const char* name = av_get_pix_fmt_name(format);
            return Failure{std::string("cannot convert pixel format ") + (name ? name : "unknown")};
        }
        // sws_scale takes arrays of four planes. The unused fourth entry is null with a line size
        // of 0.
        uint8_t* const planes[4] = {frame->mutableData(0), frame->mutableData(1), frame->mutableData(2),
                                    nullptr};
        const int lineSizes[4] = {frame->lineSize(0), frame->lineSize(1), frame->lineSize(2), 0};
        // Converts the whole picture, rows 0 to height, at the same size.
        sws_scale(scaler.get(), decoded->data, decoded->linesize, 0, height, planes, lineSizes);
        return frame;
    }
};

Outcome<std::unique_ptr<VideoFileSource>> VideoFileSource::open(const std::filesystem::path& path,
                                                                bool loop) {
    ffmpeg::quietenLogging();
    auto decoder = std::make_unique<Decoder>();
    decoder->path = path;
    decoder->loop = loop;
    // The frame and packet are allocated with the Decoder and are null when memory ran out.
    if (!decoder->decoded || !decoder->packet)
        return Failure{"out of memory opening " + path.string()};

    AVFormatContext* format = nullptr;
    // On failure FFmpeg frees the context itself, so decoder takes ownership of format only after
    // a successful open.
    if (const int opened = avformat_open_input(&format, path.c_str(), nullptr, nullptr); opened < 0)
        return Failure{"cannot open video " + path.string() + ": " + ffmpeg::errorText(opened)};
    decoder->format.reset(format);
    if (const int found = avformat_find_stream_info(format, nullptr); found < 0)
        return Failure{"cannot read stream information of " + path.string() + ": " +
                       ffmpeg::errorText(found)};

    const AVCodec* codec = nullptr;
    // Also returns, through codec, the decoder for the chosen stream.
    const int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec)
        return Failure{"no decodable video stream in " + path.string()};
    const AVStream* stream = format->streams[streamIndex];
    decoder->streamIndex = streamIndex;
    decoder->timeBase = stream->time_base;
    // Prefers the average frame rate and falls back to r_frame_rate. When both are unknown the
    // rate stays 0 and frameDuration uses its default.
    decoder->frameRate = rationalOrZero(stream->avg_frame_rate);
    if (decoder->frameRate <= 0)
        decoder->frameRate = rationalOrZero(stream->r_frame_rate);

    decoder->codec.reset(avcodec_alloc_context3(codec));
    if (!decoder->codec)
        return Failure{"out of memory opening " + path.string()};
    if (const int copied = avcodec_parameters_to_context(decoder->codec.get(), stream->codecpar); copied < 0)
        return Failure{"bad codec parameters in " + path.string() + ": " + ffmpeg::errorText(copied)};
    if (const int opened = avcodec_open2(decoder->codec.get(), codec, nullptr); opened < 0)
        return Failure{"cannot open the " + std::string(codec->name) + " decoder for " + path.string() +
                       ": " + ffmpeg::errorText(opened)};
    return std::unique_ptr<VideoFileSource>(new VideoFileSource(std::move(decoder)));
}

VideoFileSource::VideoFileSource(std::unique_ptr<Decoder> decoder) : decoder(std::move(decoder)) {}

VideoFileSource::~VideoFileSource() = default;

// Returns a frame, an end (a default NextFrame) or a failure. Each turn asks the codec first.
// EAGAIN before draining makes feed read a packet and the loop retries. EOF, or EAGAIN while
// draining, means the pass is over, so next either ends or rewinds and goes on.
NextFrame VideoFileSource::next() {
    Decoder& d = *decoder;
    std::string error;
    for (;;) {
        const int received = avcodec_receive_frame(d.codec.get(), d.decoded.get());
        if (received == 0) {
            d.consecutiveErrors = 0;
            // Taken before convert so that the pass counters advance even when the conversion then
            // fails.
            const double seconds = d.presentationSeconds();
            Outcome<vek::sdk::Ptr<VideoFrame>> converted = d.convert();
            // Unreferenced whether or not the conversion worked, so the scratch frame is empty for
            // the next receive.
            av_frame_unref(d.decoded.get());
            if (!converted)
                return d.failed(converted.error());
            NextFrame result;
            result.state = NextFrame::State::frame;
            result.frame.frame = std::move(converted.value());
            result.frame.presentationSeconds = seconds;
            return result;
        }
        if (received == AVERROR(EAGAIN) && !d.draining) {
            if (!d.feed(&error))
                return d.failed(error);
            continue;
        }
        if (received != AVERROR_EOF && received != AVERROR(EAGAIN))
            return d.failed("cannot decode: " + ffmpeg::errorText(received));
        // A file that gave no frame in a whole pass would loop for ever.
        if (!d.loop || d.framesThisPass == 0)
            return NextFrame{};
        // A failed seek fails the source instead of ending it.
        if (!d.rewind(&error))
            return d.failed(error);
    }
}

std::string VideoFileSource::description() const {
    return decoder->path.filename().string();
}

// 0 when the file declares no rate.
double VideoFileSource::declaredFrameRate() const {
    return decoder->frameRate;
}

}  // namespace vekhost
