// The page as an operator uses it, in a real browser over the real plugin, the local cloud and the
// reference runtime: an inactive camera shows its picture, a line drawn on the other camera's
// picture with the pointer is applied and the plugin counts crossings of it, which the events list
// shows; a screenshot of the page is left in the build folder for a reviewer.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <vekhost/camera_feeder.h>
#include <vekhost/console/console_monitor.h>
#include <vekhost/run_command.h>
#include <vekhost/web_host_backend.h>
#include <vektest/files.h>
#include <vektest/host_site.h>
#include <vektest/temp_dir.h>
#include <vektest/wait.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "headless_chromium.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vektest::TempDir;
using vektest::writeText;

// The reference runtime's echo model reads a 12 x 1 gray image as two detection rows (x1, y1, x2, y2,
// score, class), so a frame of twelve vertical stripes says which boxes the model finds in it.
constexpr int kFrameWidth = 240;
// The fake camera's picture size; 240 is also the natural width the page must show for the
// inactive camera and the line editor's canvas width.
constexpr int kFrameHeight = 160;
// Two detection rows of six values each, one stripe per value.
constexpr int kStripes = 12;
constexpr const char* kStage = "walk-detector";

// Lays out a site folder with one model, a pipeline named walk that runs it with the LineCrossing
// postprocessor, and defaults that enable the plugin and select that pipeline.
void writeSite(const fs::path& site) {
    // The output name carries the box format and the class labels, class 0 person and class 1 car,
    // matching the sixth value of the rows WalkingSource encodes.
    const std::string output = "bboxes-format:xyxysc;0:person;1:car";
    writeText(site / "models" / kStage / "model.json",
              R"({"Name": "walk-detector", "UpdatedAt": "2025-01-01T00:00:00",
        "Downloads": [{"RuntimeArchitecture": "application/x-onnx", "File": "walk-detector.json"}],
        "InputDriverDetails": {"width": 12, "height": 1, "channels": 1,
                               "vars": [255.0, 255.0, 255.0], "means": [0.0, 0.0, 0.0], "order": 0},
        "NamedInput": [{"DataType": "float32", "Name": "images", "Shape": [1, 1, 1, 12]}],
        "NamedOutput": [{"DataType": "float32", "Name": ")" +
                  output + R"(", "Shape": [2, 6]}]})");
    // The echo model's file: its one output echoes the images input, so the detections are read
    // back from the frame's stripes.
    writeText(site / "models" / kStage / "walk-detector.json",
              R"({"outputs": [{"name": ")" + output + R"(", "echo": "images"}]})");
    // The same model and pipeline list goes into both the pipeline file and the defaults, so the
    // two agree.
    const std::string nodes = R"("models": ["walk-detector"], "pipelines": [{"modelUUID": "walk-detector",
        "modelNMS": 0.45, "resizingMethod": "Stretch", "Postprocessor": "LineCrossing", "chains": []}])";
    // The uuid walk is what the defaults name as selectedPipeline.
    writeText(site / "pipelines" / "default.json", R"([{"uuid": "walk", "name": "Walk", )" + nodes + "}]");
    writeText(site / "defaults" / "default.json",
              R"({"PluginEnabled": true, "deviceAdmin": "{cloud}/system/{systemId}/device/{deviceId}",
                  "selectedPipeline": "walk", )" +
                  nodes + "}");
}

// A person walking to and fro across the middle of the picture and a car parked on the right, at
// ten frames a second.
class WalkingSource : public vekhost::FrameSource {
public:
    // Each call builds a new frame from its step within a 40-frame cycle; at ten frames a second
    // the walker goes across in two seconds and back in two.
    vekhost::NextFrame next() override {
        const int step = static_cast<int>(index++ % 40);
        // x rises by 0.03 a frame for twenty frames and then falls back: step 5 gives 0.25, step
        // 25 gives 0.1 + 0.03 * 15 = 0.55; the box runs from x to x + 0.1, between 0.1 and 0.8, so
        // it passes 0.5 both ways.
        const float x = 0.1f + 0.03f * static_cast<float>(step < 20 ? step : 40 - step);
        const std::array<std::array<float, 6>, 2> rows = {
            {{x, 0.3f, x + 0.1f, 0.7f, 0.9f, 0}, {0.8f, 0.1f, 0.95f, 0.3f, 0.9f, 1}}};
        // Each of the twelve values becomes a byte: the score 0.9 gives lround(229.5) = 230, and
        // class 1 gives 255.
        std::array<uint8_t, kStripes> stripes{};
        for (size_t row = 0; row < rows.size(); ++row)
            for (size_t i = 0; i < 6; ++i)
                stripes[row * 6 + i] =
                    static_cast<uint8_t>(std::lround(std::clamp(rows[row][i], 0.0f, 1.0f) * 255.0f));
        vek::sdk::Ptr<vekhost::VideoFrame> frame(new vekhost::VideoFrame(kFrameWidth, kFrameHeight));
        // column * 12 / 240 maps each run of 20 columns to one stripe, and every row repeats the
        // same stripes; lineSize is the row stride of plane 0.
        for (int y = 0; y < kFrameHeight; ++y)
            for (int column = 0; column < kFrameWidth; ++column)
                frame->mutableData(0)[y * frame->lineSize(0) + column] =
                    stripes[static_cast<size_t>(column * kStripes / kFrameWidth)];
        // Planes 1 and 2 are filled with 128 throughout; only plane 0 carries the stripes.
        for (int plane : {1, 2})
            std::fill_n(frame->mutableData(plane), frame->plane(plane).lineSize * frame->plane(plane).height,
                        uint8_t{128});
        // Every call returns a frame, so the source never ends.
        vekhost::NextFrame next;
        next.state = vekhost::NextFrame::State::frame;
        next.frame.frame = std::move(frame);
        return next;
    }
    // Matches the source text the backend gives each tile.
    std::string description() const override { return "a person walking"; }

private:
    int64_t index = 0;
};

// Evaluates a script that resolves once ready() holds in the page, or fails after the limit.
std::optional<std::string> waitInPage(webtest::HeadlessChromium& browser, const std::string& ready,
                                      const std::string& result, const std::string& describe, int limitMs) {
    // The in-page loop checks ready every 200 ms, treating a throw as not yet ready; once it holds
    // it resolves with result, and after limitMs it rejects with an Error built from describe,
    // which evaluate reports as the failure.
    const std::string script =
        "new Promise((resolve, reject) => { const started = Date.now();"
        "const look = () => { try { if (" +
        ready + ") { resolve(" + result +
        "); return; } } catch (ignored) {}"
        "if (Date.now() - started > " +
        std::to_string(limitMs) + ") reject(new Error(" + describe +
        ")); else setTimeout(look, 200); }; look(); })";
    // The protocol call waits ten seconds longer than the in-page limit, so the page's own
    // rejection with its description arrives before the call times out.
    return browser.evaluate(script, std::chrono::milliseconds(limitMs + 10000));
}

// Collects the descriptions of the line-crossing events the monitor holds for one camera.
std::vector<std::string> crossingDescriptions(const vekhost::ConsoleMonitor& monitor,
                                              const std::string& camera) {
    std::vector<std::string> found;
    for (const auto& event : monitor.events(camera, 0))
        if (event.typeId == "vek.vekai.linecrossing")
            found.push_back(event.description);
    return found;
}

TEST(WebConsole, AnOperatorSeesBothCamerasDrawsALineAndSeesItsCrossingsListed) {
    // Without a browser the test is skipped rather than failed.
    const auto program = webtest::HeadlessChromium::program();
    if (!program)
        GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium, or VEK_CHROMIUM): install Debian's "
                        "chromium package (scripts/install-deps does) to test the web page in a browser";
    TempDir site("vek-site");
    writeSite(site.path);
    vektest::HostSite run({.tag = "vek",
                           .pluginPath = VEK_PLUGIN_PATH,
                           .systemId = "site-7",
                           .token = "token-7",
                           .serverId = "6a1b2c3d-0000-4000-8000-000000000007"});
    // These helpers return an empty string on success and the reason otherwise.
    ASSERT_EQ(run.describePlainMachine(), "");
    ASSERT_EQ(run.startWithInstalledRuntime(site.path, VEK_REFERENCE_RUNTIME), "");
    vekhost::PluginHost& host = *run.host;
    // The monitor is shared by the recorder, the feeders, the ticker thread and the web backend.
    auto monitor = std::make_shared<vekhost::ConsoleMonitor>(true);
    run.recorder->observeInto(monitor);
    ASSERT_EQ(run.addCameras(2), "");
    // Camera index 1 is the one activated below, so its id is the one whose crossings are looked
    // for.
    const std::string activeCamera = host.camera(1).id;
    // Only the second camera takes part; the first stays as a new camera is, inactive.
    auto applied = host.applyDeviceSettings(1, {{"deviceActiveSwitch", "true"}});
    ASSERT_TRUE(applied) << applied.error();

    std::vector<std::unique_ptr<vekhost::CameraFeeder>> feeders;
    // Both cameras get the same walking picture at a fixed ten frames a second, so only activation
    // tells them apart.
    for (int camera = 0; camera < 2; ++camera) {
        feeders.push_back(std::make_unique<vekhost::CameraFeeder>(
            host, camera, std::make_unique<WalkingSource>(),
            vekhost::Pace{vekhost::Pace::Mode::fixedRate, 10}, std::nullopt));
        feeders.back()->observeInto(monitor);
        feeders.back()->start();
    }
    // Ticks the monitor with the wall clock every 500 ms until a stop is requested; it is stopped
    // and joined before the host is released.
    std::jthread ticker([&monitor](std::stop_token stop) {
        while (!stop.stop_requested()) {
            monitor->tick(vekhost::wallClockUs());
            std::this_thread::sleep_for(500ms);
        }
    });
    // Tiles are built for each request from live feeder statistics and monitor rates; the lambda
    // holds feeders and host by reference, so both must outlive the server, which is declared
    // after them.
    vekhost::HostWebBackend backend(host, nullptr, monitor, [&] {
        std::vector<vekhost::CameraTile> tiles;
        for (int camera = 0; camera < 2; ++camera) {
            vekhost::CameraTile tile;
            tile.id = host.camera(camera).id;
            tile.name = host.camera(camera).name;
            tile.source = "a person walking";
            tile.framesIn = feeders[static_cast<size_t>(camera)]->statistics().framesPushed;
            tile.rates = monitor->rates(tile.id);
            tiles.push_back(tile);
        }
        return tiles;
    });
    auto served = vekhost::WebServer::start(backend, 0);
    ASSERT_TRUE(served) << served.error();
    // Moved out so the server keeps running until the end of the test.
    const auto server = std::move(served.value());

    TempDir profile("vek-web-chromium");
    webtest::HeadlessChromium browser(*program, profile.path);
    // running() only shows that fork worked; a browser that failed to start shows up as open
    // failing.
    ASSERT_TRUE(browser.running()) << browser.error();
    // server->address() is the page's URL; open returns once that page has loaded.
    ASSERT_TRUE(browser.open(server->address())) << browser.error();

    // Both pictures: the inactive camera's raw, the active one's answered once its model runs.
    const auto pictures = waitInPage(
        browser,
        "document.querySelector('#camera-0 img').naturalWidth > 0 && "
        "document.querySelector('#camera-1 .badge').textContent.startsWith('answered') && "
        "!document.querySelector('#camera-0 .starved').hidden",
        "({inactive: document.querySelector('#camera-0 img').naturalWidth, "
        "inactiveBadge: document.querySelector('#camera-0 .badge').textContent.replace(/[0-9:]+/g, 'T'), "
        "warned: !document.querySelector('#camera-0 .starved').hidden})",
        "'no pictures: ' + document.getElementById('cameras').innerText", 120000);
    // The condition waits for the inactive camera's picture and starved warning and for the active
    // camera's answered badge, which appears only once its model runs.
    ASSERT_TRUE(pictures) << browser.error();
    // Digits and colons in the badge become T so a time does not change the text; 240 is
    // kFrameWidth.
    EXPECT_EQ(*pictures, R"({"inactive":240,"inactiveBadge":"raw T · no answer","warned":true})");
    // Before a line is drawn the plugin reports no crossing.
    EXPECT_TRUE(crossingDescriptions(*monitor, activeCamera).empty()) << "no line yet";

    // The operator opens the active camera's settings and clicks the line's ends on its picture.
    const auto drawn = waitInPage(
        browser,
        "(() => { if (!window.opened) { document.querySelector('#camera-1 .open-settings').click(); "
        "window.opened = true; } const canvas = "
        "document.querySelector('canvas[data-figure^=\"lineCrossingLine_\"]'); "
        "return canvas && canvas.width === 240; })()",
        R"((() => {
            const canvas = document.querySelector('canvas[data-figure^="lineCrossingLine_"]');
            canvas.scrollIntoView();
            const box = canvas.getBoundingClientRect();
            const click = (x, y) => {
              for (const type of ["pointerdown", "pointerup"])
                canvas.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1, isPrimary: true,
                  clientX: box.left + x * box.width, clientY: box.top + y * box.height }));
            };
            click(0.5, 0.05);
            click(0.5, 0.95);
            document.getElementById("settings-apply").click();
            return canvas.dataset.figure;
        })())",
        "'no line editor: ' + document.getElementById('settings').innerText", 30000);
    // The ready check clicks the settings button once, guarded by window.opened since it runs
    // every 200 ms, and waits for the line canvas at 240 px wide; clicks at 0.05 and 0.95 of its
    // height in the middle draw a vertical line at x = 0.5.
    ASSERT_TRUE(drawn) << browser.error();
    // The canvas's data-figure names the setting, the line-crossing prefix plus the stage name,
    // returned as JSON text with its quotes.
    EXPECT_EQ(*drawn, "\"lineCrossingLine_walk-detector\"");
    const auto appliedInPage =
        waitInPage(browser, "document.getElementById('status').textContent.startsWith('Applied')",
                   "document.getElementById('status').textContent",
                   "'not applied: ' + document.getElementById('status').textContent", 30000);
    ASSERT_TRUE(appliedInPage) << browser.error();
    // Exactly one setting changed: the drawn line.
    EXPECT_EQ(*appliedInPage, "\"Applied 1 change(s).\"");
    auto page = host.deviceSettings(1);
    ASSERT_TRUE(page) << page.error();
    // The stored value holds the clicked points as fractions of the picture, in click order.
    EXPECT_EQ(page->values["lineCrossingLine_walk-detector"],
              R"({"figure":{"points":[[0.5,0.05],[0.5,0.95]]}})")
        << "the value the server sends for a line";

    // The plugin counts the walker's crossings of that line, and the page lists them.
    ASSERT_TRUE(vektest::waitFor(60s, [&] { return !crossingDescriptions(*monitor, activeCamera).empty(); }))
        << "no crossing counted on the drawn line";
    // The walker passes x = 0.5 twice in each four-second cycle, so crossings arrive well within
    // the 60 s allowed; the page must then list one and its tile must draw the applied line.
    const auto listed = waitInPage(
        browser,
        "document.querySelector('#camera-1 .event-list').textContent.includes('Line crossing detected') && "
        "window.cameras[1].view && window.cameras[1].view.line",
        "JSON.stringify(window.cameras[1].view.line)",
        "'no crossing listed: ' + document.querySelector('#camera-1 .events').innerText", 30000);
    ASSERT_TRUE(listed) << browser.error();
    // JSON.stringify makes the line a string, so the answer is quoted a second time.
    EXPECT_EQ(*listed, R"("[[0.5,0.05],[0.5,0.95]]")") << "the tile draws the applied line";

    // Text that is no figure, typed in place of the line, is refused by the host with its reason; the
    // line stays, in the plugin and on the tile.
    const auto refused =
        waitInPage(browser, "document.querySelector('textarea[name^=\"lineCrossingLine_\"]')",
                   R"((() => {
            const text = document.querySelector('textarea[name^="lineCrossingLine_"]');
            text.value = "garbage";
            text.dispatchEvent(new Event("change"));
            document.getElementById("settings-apply").click();
            return text.name;
        })())",
                   "'no figure text: ' + document.getElementById('settings').innerText", 30000);
    // The textarea holds the line as text; setting it to text that is not JSON and applying sends
    // that text to the host.
    ASSERT_TRUE(refused) << browser.error();
    const auto refusal = waitInPage(
        browser, "document.getElementById('status').textContent.startsWith('Applying failed')",
        "({status: document.getElementById('status').textContent, "
        "failed: document.getElementById('status').classList.contains('failed'), "
        "hint: document.querySelector('textarea[name^=\"lineCrossingLine_\"]').closest('.figure-field')"
        ".querySelector('.figure-error').textContent})",
        "'not refused: ' + document.getElementById('status').textContent", 30000);
    ASSERT_TRUE(refusal) << browser.error();
    // The status must carry the host's reason and the failed class, and the field's hint must say
    // the drawn line is kept.
    EXPECT_NE(refusal->find("is not a figure: it is not JSON"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(R"("failed":true)"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("the drawn one stays"), std::string::npos) << *refusal;
    // Reads the host's settings again to show that the refused value did not replace the line.
    page = host.deviceSettings(1);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->values["lineCrossingLine_walk-detector"],
              R"({"figure":{"points":[[0.5,0.05],[0.5,0.95]]}})")
        << "the old line is kept";
    // The tile still draws the earlier line after the refusal.
    const auto kept = waitInPage(browser, "window.cameras[1].view && window.cameras[1].view.line",
                                 "JSON.stringify(window.cameras[1].view.line)", "'no line'", 10000);
    ASSERT_TRUE(kept) << browser.error();
    EXPECT_EQ(*kept, R"("[[0.5,0.05],[0.5,0.95]]")");

    // The tile's CSV holds the events its list shows.
    const auto csv = browser.evaluate(R"((async () => {
        const link = document.querySelector("#camera-1 a.download-csv");
        const text = await (await fetch(link.href)).text();
        const rows = new Set(text.split("\r\n").filter(row => /^(event|bestShot),/.test(row)).map(row => row.split(",")[1]));
        const shown = [...document.querySelectorAll("#camera-1 .event-list li")].map(li => li.dataset.sequence);
        return { shown: shown.length, missing: shown.filter(sequence => !rows.has(sequence)) };
    })())",
                                      30s);
    // The script fetches the tile's CSV link, keeps the second column of rows starting with event
    // or bestShot, and lists the shown items whose data-sequence is not among them.
    ASSERT_TRUE(csv) << browser.error();
    // No shown item may be missing from the CSV, and the list must not be empty, or the first
    // check would hold trivially.
    EXPECT_NE(csv->find(R"("missing":[])"), std::string::npos) << *csv;
    EXPECT_EQ(csv->find(R"("shown":0,)"), std::string::npos) << *csv;

    // The tiles whole in the screenshot: the settings panel lies over them while open.
    ASSERT_TRUE(browser.evaluate("document.getElementById('settings-close').click()", 5s)) << browser.error();
    // The path is set by the build; the capture below uses a 1400 px wide viewport.
    const fs::path screenshot = VEK_SCREENSHOT_PATH;
    ASSERT_TRUE(browser.screenshot(screenshot, 1400)) << browser.error();
    std::ifstream png(screenshot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    // The first eight bytes must be the PNG file signature.
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
    std::cout << "screenshot of the page: " << screenshot.string() << "\n";

    // Feeders and the ticker are stopped before the host is released, so nothing pushes frames or
    // ticks the monitor during the release.
    for (auto& feeder : feeders)
        feeder->stop();
    ticker.request_stop();
    ticker.join();
    host.release();
}

}  // namespace
