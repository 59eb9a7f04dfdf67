/*
 * Tests the FFmpeg encoder wrapper. A small MPEG-4 Matroska file written frame by frame must
 * decode back to as many frames through VideoFileSource. After a finished encoder, a second finish
 * succeeds, but sending or writing more fails. Failures to open must say which step failed.
 */
#include <gtest/gtest.h>

#include <vekhost/ffmpeg/video_encoder.h>
#include <vekhost/video_file_source.h>
#include <cstring>

#include "temp_dir.h"

namespace vekhost::ffmpeg {
namespace {

using testing::TempDir;

// The picture is 64x48 at 10 fps, with a time base of 1/10 so pts count frames. The pixel format
// stays at the EncoderSettings default, which greyFrame treats as three planes with half-height
// chroma.
EncoderSettings smallMpeg4() {
    EncoderSettings settings;
    settings.codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    settings.container = "matroska";
    settings.width = 64;
    settings.height = 48;
    settings.timeBase = AVRational{1, 10};
    settings.frameRate = AVRational{10, 1};
    return settings;
}

// Whole rows are set, padding included, as linesize times rows, and luma and chroma alike get 128.
// A null frame is returned when no buffer can be allocated.
Frame greyFrame(const EncoderSettings& settings, int64_t pts) {
    Frame frame(av_frame_alloc());
    frame->format = settings.pixelFormat;
    frame->width = settings.width;
    frame->height = settings.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? frame->height : frame->height / 2;
        std::memset(frame->data[plane], 128, static_cast<size_t>(frame->linesize[plane]) * rows);
    }
    frame->pts = pts;
    return frame;
}

// Each frame is sent and its packets written before the next. The count must equal kFrames, so
// finish has to flush the frames the encoder still held.
TEST(HostVideoEncoder, WritesAFileTheHostDecodesFrameForFrame) {
    const EncoderSettings settings = smallMpeg4();
    ASSERT_NE(settings.codec, nullptr);
    TempDir dir;
    auto encoder = VideoEncoder::open(dir / "grey.mkv", settings);
    ASSERT_TRUE(encoder) << encoder.error();
    constexpr int kFrames = 7;
    for (int index = 0; index < kFrames; ++index) {
        const Frame frame = greyFrame(settings, index);
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(encoder.value()->send(frame.get()));
        ASSERT_TRUE(encoder.value()->writeEncoded());
    }
    ASSERT_TRUE(encoder.value()->finish());

    auto source = VideoFileSource::open(dir / "grey.mkv", false);
    ASSERT_TRUE(source) << source.error();
    int decoded = 0;
    // Counting stops at the first result that is not a frame.
    while (source.value()->next().state == NextFrame::State::frame)
        ++decoded;
    EXPECT_EQ(decoded, kFrames);
}

// Finishing twice succeeds. After the first finish, both send and writeEncoded are refused.
TEST(HostVideoEncoder, NothingIsSentAfterTheFileIsComplete) {
    const EncoderSettings settings = smallMpeg4();
    TempDir dir;
    auto encoder = VideoEncoder::open(dir / "short.mkv", settings);
    ASSERT_TRUE(encoder) << encoder.error();
    ASSERT_TRUE(encoder.value()->finish());
    EXPECT_TRUE(encoder.value()->finish());
    const Frame frame = greyFrame(settings, 0);
    EXPECT_FALSE(encoder.value()->send(frame.get()));
    EXPECT_FALSE(encoder.value()->writeEncoded());
}

struct OpenFailure {
    const char* name;
    const char* container;
    const char* file;
    const char* expected;
};

TEST(HostVideoEncoder, OpenFailuresSayWhatFailed) {
    const OpenFailure cases[] = {
        {"unknown container", "no-such-container", "clip.mkv", "no container for this name"},
        {"no folder", "matroska", "missing/clip.mkv", "cannot create the file"},
    };
    // Each case gets a fresh TempDir. "missing/clip.mkv" names a folder that was never made, so
    // creating the file fails. The error is matched as a substring.
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderSettings settings = smallMpeg4();
        settings.container = c.container;
        TempDir dir;
        const auto opened = VideoEncoder::open(dir / c.file, settings);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find(c.expected), std::string::npos) << opened.error();
    }
}

}  // namespace
}  // namespace vekhost::ffmpeg
