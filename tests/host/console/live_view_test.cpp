/*
 * Checks the live-view helpers. scaledCopy and cropOf make smaller copies of a frame that keep its
 * time, and objectsOfPacket reads object boxes from a packet's JSON. LiveView keeps recent frames
 * per camera within a time window and a memory bound, so that a late answer can still find its
 * frame. offerFrame feeds frames and offerObjects attaches an answer to the frame of its time.
 * picture then shows that answered frame with its objects or, without a recent answer, the newest
 * frame.
 */
#include <gtest/gtest.h>

#include <vekhost/console/live_view.h>
#include <cmath>

namespace {

using namespace std::chrono_literals;
using vekhost::VideoFrame;

// A frame whose luma is its column index, so that a copy tells which columns it took.
std::unique_ptr<VideoFrame> columnsFrame(int width, int height, int64_t timestampUs) {
    // Only the luma plane is written, and the values wrap at 256, so column 960 reads 192.
    auto frame = std::make_unique<VideoFrame>(width, height);
    frame->setTimestampUs(timestampUs);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame->mutableData(0)[y * frame->lineSize(0) + x] = static_cast<uint8_t>(x % 256);
    return frame;
}

TEST(LiveView, ScalesAndCropsFramesKeepingTheirTime) {
    const auto frameOwner = columnsFrame(1920, 1080, 77);
    const VideoFrame& frame = *frameOwner;
    // Going from 1920 to 640 is a factor of three, so a height of 1080 becomes 360 and the second
    // pixel comes from column 3.
    const auto scaled = vekhost::scaledCopy(frame, 640);
    EXPECT_EQ(scaled->width(), 640);
    EXPECT_EQ(scaled->height(), 360);
    EXPECT_EQ(scaled->timestampUs(), 77);
    EXPECT_EQ(scaled->data(0)[1], 3) << "every third column";
    const auto small = vekhost::scaledCopy(*columnsFrame(33, 21, 1), 640);
    EXPECT_EQ(small->width(), 33) << "never enlarged";
    EXPECT_EQ(small->height(), 21);

    // The box covers 480 × 270 pixels starting at column 960. Scaled to 128 wide, it becomes 72
    // high (270 × 128 / 480).
    const auto crop = vekhost::cropOf(frame, 0.5f, 0.5f, 0.25f, 0.25f, 128);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->width(), 128);
    EXPECT_EQ(crop->height(), 72);
    EXPECT_EQ(crop->data(0)[0], 960 % 256);
    EXPECT_EQ(crop->timestampUs(), 77);
    // x 0.9 plus a width of 0.5 runs past the edge, leaving 0.1 × 1920 = 192 columns. That is
    // under the 1000 limit, so the crop is not scaled.
    const auto edge = vekhost::cropOf(frame, 0.9f, 0.9f, 0.5f, 0.5f, 1000);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->width(), 192) << "cut at the frame's edge";
    // A box far wider than the frame is clamped to the full 1920 columns and then scaled down to
    // 1000.
    const auto huge = vekhost::cropOf(frame, -1e30f, 0.5f, 2e30f, 0.25f, 1000);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->width(), 1000) << "the whole width, scaled down";
    // There is no crop for zero or negative size, for a box starting right of the frame, for NaN,
    // or for coordinates so large that the box falls wholly outside.
    for (const auto& box : std::vector<std::array<float, 4>>{{0.5f, 0.5f, 0, 0.1f},
                                                             {1.2f, 0.5f, 0.1f, 0.1f},
                                                             {0.5f, 0.5f, -0.2f, 0.1f},
                                                             {NAN, 0, 1, 1},
                                                             {1e30f, 0, 1e30f, 1},
                                                             {-1e30f, -1e30f, -1e30f, 1}})
        EXPECT_EQ(vekhost::cropOf(frame, box[0], box[1], box[2], box[3], 128), nullptr)
            << box[0] << " " << box[1] << " " << box[2] << " " << box[3];
}

TEST(LiveView, ShowsTheRawFrameUntilAnAnswerAndTheAnswerWhileItIsRecent) {
    // A window of one second and memory for eight 64 × 48 frames.
    vekhost::LiveView view(1s, 8 * vekhost::LiveView::keptBytes(*columnsFrame(64, 48, 0)));
    EXPECT_FALSE(view.picture("a"));
    // An answer that comes before any frame has nothing to show.
    view.offerObjects("a", 0, {});
    EXPECT_FALSE(view.picture("a"));

    // Six frames from 1.0 s to 1.5 s, 100 ms apart.
    for (int64_t time = 1'000'000; time <= 1'500'000; time += 100'000)
        view.offerFrame("a", *columnsFrame(64, 48, time));
    auto picture = view.picture("a");
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->answered) << "an inactive camera shows its picture";
    EXPECT_EQ(picture->frame->timestampUs(), 1'500'000);

    view.offerObjects("a", 1'200'000,
                      vekhost::objectsOfPacket(R"({"objects":[{"typeId":"vek.base.Person","trackId":"t1",)"
                                               R"("box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}}]})"));
    // The answer for 1.1 s is older than the one shown and does not replace it, and 1.25 s matches
    // no kept frame.
    view.offerObjects("a", 1'100'000, {});  // an older answer overtaken by the newer one
    view.offerObjects("a", 1'250'000, {});  // no frame of that time
    picture = view.picture("a");
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->answered);
    EXPECT_EQ(picture->frame->timestampUs(), 1'200'000);
    ASSERT_EQ(picture->objects.size(), 1u);
    EXPECT_EQ(picture->objects[0].typeId, "vek.base.Person");
    EXPECT_EQ(picture->objects[0].trackId, "t1");
    EXPECT_FLOAT_EQ(picture->objects[0].h, 0.4f);
    EXPECT_NE(view.frameAt("a", 1'300'000), nullptr);
    EXPECT_EQ(view.frameAt("a", 1'250'000), nullptr);

    // Answers that come late still show while they keep coming; when the plugin stops answering,
    // the live picture comes back after the window.
    for (int64_t time = 1'600'000; time <= 2'500'000; time += 100'000)
        view.offerFrame("a", *columnsFrame(64, 48, time));
    // The answer came while the newest frame was at 1.5 s. At 2.5 s exactly one window has passed
    // and the answer still shows; at 2.6 s it no longer does.
    EXPECT_TRUE(view.picture("a")->answered) << "an answer came a window ago";
    view.offerFrame("a", *columnsFrame(64, 48, 2'600'000));
    picture = view.picture("a");
    EXPECT_FALSE(picture->answered);
    EXPECT_EQ(picture->frame->timestampUs(), 2'600'000);
    // Ten more frames exceed the eight-frame memory, yet the shown answer's frame stays while 1.3
    // s is gone.
    EXPECT_NE(view.frameAt("a", 1'200'000), nullptr) << "the shown answer stays readable";
    EXPECT_EQ(view.frameAt("a", 1'300'000), nullptr) << "only eight frames' memory is kept";
}

// A late answer finds its frame for the whole window whatever the camera's rate, within the memory
// bound: at 25 and 30 frames a second of full-width pictures, the frame of 5 s ago is still there.
TEST(LiveView, KeepsTheLastFiveSecondsAtCommonFrameRates) {
    for (const int64_t framesPerSecond : {25, 30, 60}) {
        SCOPED_TRACE(framesPerSecond);
        vekhost::LiveView view;
        // Steps are 40,000, 33,333 and 16,666 µs. At 30 frames a second the newest frame is 180 ×
        // 33,333 = 5,999,940, and the frame five seconds before it rounds up to 30 × 33,333 =
        // 999,990.
        const int64_t step = 1'000'000 / framesPerSecond;
        const int64_t last = 6'000'000;
        const auto frame = columnsFrame(1920, 1080, 0);
        for (int64_t time = 0; time <= last; time += step) {
            frame->setTimestampUs(time);
            view.offerFrame("a", *frame);
        }
        const int64_t newest = last / step * step;
        const int64_t fiveSecondsBefore = (newest - 5'000'000 + step - 1) / step * step;
        EXPECT_NE(view.frameAt("a", fiveSecondsBefore), nullptr);
        EXPECT_EQ(view.frameAt("a", fiveSecondsBefore - step), nullptr) << "older than the window";
        view.offerObjects("a", fiveSecondsBefore, {});
        // Answering a frame five seconds old still marks the picture answered.
        EXPECT_TRUE(view.picture("a")->answered) << "an answer 5 s late is shown";
    }
    // Beyond the bound the oldest frames go, and the memory stays within it.
    const auto frame = columnsFrame(480, 270, 0);
    const size_t frameBytes = vekhost::LiveView::keptBytes(*frame);
    vekhost::LiveView view;
    // 480 × 270 frames every millisecond for five seconds make 5001 frames, more than the memory
    // bound holds.
    for (int64_t time = 0; time <= 5'000'000; time += 1000) {
        frame->setTimestampUs(time);
        view.offerFrame("a", *frame);
    }
    // Only the newest keptFrames frames remain: the oldest still there is keptFrames − 1 steps
    // back, and the one a step further back is gone.
    const size_t keptFrames = vekhost::LiveView::kMaxKeptBytes / frameBytes;
    EXPECT_NE(view.frameAt("a", 5'000'000 - static_cast<int64_t>(keptFrames - 1) * 1000), nullptr);
    EXPECT_EQ(view.frameAt("a", 5'000'000 - static_cast<int64_t>(keptFrames) * 1000), nullptr);
}

TEST(LiveView, ObjectsOfAnythingButAnObjectPacketAreNone) {
    // An empty text, non-JSON, an array, an objects field that is not an array and a packet of
    // events all give no objects.
    for (const char* text : {"", "not json", "[]", R"({"objects":{}})", R"({"events":[]})"})
        EXPECT_TRUE(vekhost::objectsOfPacket(text).empty()) << text;
    const auto objects =
        vekhost::objectsOfPacket(R"({"objects":[{"typeId":"x"},7,{"box":{"x":"a","w":0.5}}]})");
    ASSERT_EQ(objects.size(), 1u) << "an object without a box is left out";
    EXPECT_EQ(objects[0].x, 0.0f);
    EXPECT_EQ(objects[0].w, 0.5f);
}

}  // namespace
