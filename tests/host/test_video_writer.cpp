/*
 * Writes a test video of flat frames. Each frame fills its luma plane with testVideoLuma(index)
 * and its chroma planes with the fixed U and V values. The frames are encoded into a Matroska file
 * with a key frame every 5 frames. Each frame is sent and its encoded packets written before the
 * next is made, and finish then completes the file. The return is an empty string on success,
 * otherwise a text naming the step that failed.
 */
#include "test_video_writer.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <vekhost/ffmpeg/video_encoder.h>
#include <cstring>

namespace vekhost::testing {
namespace {

// Chroma sizes come from the format's log2 subsampling rounded up, so 4:2:0 gives a 65x49 frame
// 33x25 chroma planes. Rows are set one at a time because linesize can exceed the width. Only
// planes 0 to 2 are filled, so the format must have three planes.
void fillFlat(AVFrame* frame, int index) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const int chromaWidth = AV_CEIL_RSHIFT(frame->width, descriptor->log2_chroma_w);
    const int chromaHeight = AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h);
    const int values[3] = {testVideoLuma(index), kTestVideoU, kTestVideoV};
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? frame->width : chromaWidth;
        const int height = plane == 0 ? frame->height : chromaHeight;
        for (int row = 0; row < height; ++row)
            std::memset(frame->data[plane] + row * frame->linesize[plane], values[plane],
                        static_cast<size_t>(width));
    }
}

}  // namespace

std::string writeTestVideo(const std::filesystem::path& path, const TestVideo& video) {
    ffmpeg::EncoderSettings settings;
    settings.codec = avcodec_find_encoder(video.codec);
    if (!settings.codec)
        return "no encoder";
    settings.container = "matroska";
    settings.width = video.width;
    settings.height = video.height;
    settings.pixelFormat = video.pixelFormat;
    // With a time base of one frame period and pts equal to the index, each frame lasts one
    // period; at 25 fps, frame 10 starts at 0.4 s.
    settings.timeBase = AVRational{1, video.framesPerSecond};
    settings.frameRate = AVRational{video.framesPerSecond, 1};
    settings.keyFrameInterval = 5;
    settings.bitRate = 4'000'000;
    auto encoder = ffmpeg::VideoEncoder::open(path, settings);
    if (!encoder)
        return encoder.error();

    for (int index = 0; index < video.frames; ++index) {
        const ffmpeg::Frame frame(av_frame_alloc());
        if (!frame)
            return "out of memory";
        frame->format = video.pixelFormat;
        frame->width = video.width;
        frame->height = video.height;
        // Alignment 0 lets FFmpeg choose the buffer alignment. A negative result is an FFmpeg
        // error code, turned into text.
        if (const int allocated = av_frame_get_buffer(frame.get(), 0); allocated < 0)
            return "frame: " + ffmpeg::errorText(allocated);
        fillFlat(frame.get(), index);
        frame->pts = index;
        if (Status sent = encoder.value()->send(frame.get()); !sent)
            return sent.error();
        if (Status stored = encoder.value()->writeEncoded(); !stored)
            return stored.error();
    }
    if (Status completed = encoder.value()->finish(); !completed)
        return completed.error();
    return {};
}

}  // namespace vekhost::testing
