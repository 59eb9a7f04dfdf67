// The page vekhost serves: its API answers and refuses as it should, and in a real browser the page
// shows one tile per camera with its annotated frame and hands a pressed settings button to the
// plugin through the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vekhost/command_line.h>
#include <vekhost/frame_annotator.h>
#include <vekhost/page_notices.h>
#include <vekhost/plugin_host.h>
#include <vekhost/run_command.h>
#include <vekhost/web_host_backend.h>
#include <vektest/files.h>
#include <vektest/temp_dir.h>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "headless_chromium.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's backend, with every press remembered.
class RecordingBackend : public vekhost::WebBackend {
public:
    // Every call is forwarded to the wrapped backend, held by reference, so that backend must
    // outlive this one. In the fixture, hostBackend is declared before backend and so is destroyed
    // after it.
    explicit RecordingBackend(vekhost::WebBackend& inner) : inner(inner) {}
    int cameraCount() override { return inner.cameraCount(); }
    std::vector<vekhost::CameraTile> cameras() override { return inner.cameras(); }
    std::optional<vekhost::CameraPicture> picture(int camera) override { return inner.picture(camera); }
    std::shared_ptr<const vekhost::VideoFrame> frameAt(int camera, int64_t timestampUs) override {
        return inner.frameAt(camera, timestampUs);
    }
    std::optional<vekhost::CrossingLine> crossingLine(int camera) override {
        return inner.crossingLine(camera);
    }
    std::vector<vekhost::LoggedEvent> events(int camera, int64_t after) override {
        return inner.events(camera, after);
    }
    int64_t droppedEventTypes(int camera) override { return inner.droppedEventTypes(camera); }
    std::shared_ptr<const vekhost::VideoFrame> eventCrop(int camera, int64_t sequence) override {
        return inner.eventCrop(camera, sequence);
    }
    std::vector<vekhost::CounterSample> counters(int camera) override { return inner.counters(camera); }
    vekhost::Outcome<vekhost::DeviceSettingsPage> settings(int camera) override {
        return inner.settings(camera);
    }
    // The press is recorded before it is forwarded, so a press that reaches the backend is
    // recorded whatever the inner backend answers. The tests rely on an empty record to show that
    // a refused request never got past the server.
    vekhost::Outcome<vekhost::DeviceSettingsPage> press(int camera, const std::string& name) override {
        {
            // The server calls press from its own threads while the test thread reads pressed(),
            // so the list is only touched under the mutex. The lock is released before the inner
            // press runs, so the plugin call is not made while holding it.
            std::lock_guard lock(mutex);
            // Each entry reads camera index, colon, button name. For example, Camera 2's reset
            // button gives "1:resetSingleDeviceButton", because the index counts from zero.
            presses.push_back(std::to_string(camera) + ":" + name);
        }
        return inner.press(camera, name);
    }
    vekhost::Outcome<vekhost::DeviceSettingsPage> apply(int camera,
                                                        const vekhost::SettingValues& changes) override {
        return inner.apply(camera, changes);
    }
    // Returns a copy taken under the lock, so the caller can compare it while server threads keep
    // pressing.
    std::vector<std::string> pressed() {
        std::lock_guard lock(mutex);
        return presses;
    }

private:
    vekhost::WebBackend& inner;
    std::mutex mutex;
    std::vector<std::string> presses;
};

// The real plugin without a cloud, two cameras, the recovery buttons shown; camera 1 has an annotated
// frame, camera 2 none yet.
class WebPageTest : public ::testing::Test {
protected:
    // The order matters here. The plugin's ini file and VEK_CONFIG_DIR are in place before the
    // plugin is loaded. The cameras are added before the monitor is fed their ids. The server
    // starts last, once everything it reads exists. A fatal ASSERT anywhere here skips the test
    // body.
    void SetUp() override {
        vektest::writeText(config.path / "vek_corvane_plugin.ini", "alwaysShowRecoveryButtons=true\n");
        // The last argument, 1, overwrites any VEK_CONFIG_DIR already in the environment. setenv
        // returns 0 on success.
        ASSERT_EQ(setenv("VEK_CONFIG_DIR", config.path.c_str(), 1), 0);
        vekhost::HostConfig hostConfig;
        hostConfig.pluginPath = VEK_PLUGIN_PATH;
        hostConfig.provider.homeDir = data.path.string();
        hostConfig.provider.dataDir = (data.path / "data").string();
        // A fixed server id, from which cameraDescription derives each camera's description
        // together with the camera index.
        hostConfig.provider.serverId = "6a1b2c3d-0000-4000-8000-00000000e1e0";
        // The data directory is created before the host is loaded with this configuration.
        fs::create_directories(hostConfig.provider.dataDir);
        auto loaded = vekhost::PluginHost::load(hostConfig);
        ASSERT_TRUE(loaded) << loaded.error();
        host = std::move(loaded.value());
        ASSERT_TRUE(host->obtainEngine());
        auto recorder = vekhost::MetadataRecorder::create(std::nullopt);
        ASSERT_TRUE(recorder);
        // Two cameras, indices 0 and 1, both added with the same recorder. The page names them
        // Camera 1 and Camera 2.
        for (int camera = 0; camera < 2; ++camera)
            ASSERT_TRUE(
                host->addCamera(vekhost::cameraDescription(hostConfig.provider.serverId, camera), *recorder));

        // Only camera 0 is fed: one 64x48 frame, an objects packet and an events packet. Camera 1
        // gets nothing, which is why its frame and view are answered 404 "no frame yet".
        monitor = std::make_shared<vekhost::ConsoleMonitor>(true);
        vekhost::VideoFrame frame(64, 48);
        // The frame is kept under 1000 µs. That is why frame.bmp?timestampUs=1000 finds it and 999
        // is answered "no longer kept".
        frame.setTimestampUs(1000);
        monitor->frameOffered(host->camera(0).id, frame);
        vekhost::PacketDigest digest;
        digest.kind = vekhost::PacketDigest::Kind::objects;
        digest.timestampUs = 1000;
        // This box reappears verbatim in camera 0's /view answer.
        digest.jsonLine =
            R"({"objects":[{"typeId":"vek.base.Person","trackId":"abcd","box":{"x":0.1,"y":0.1,"w":0.5,"h":0.5}}]})";
        monitor->packetRecorded(host->camera(0).id, digest, 2000);
        digest.kind = vekhost::PacketDigest::Kind::events;
        // Two events, in this order, get sequences 1 and 2. The line crossing's description "Left:
        // 0\nRight: 1" becomes the crossing counters left 0, right 1. The category event's box,
        // the lower right quarter, is what its crop cuts out. The first event has no box, so it
        // has no crop (404).
        digest.jsonLine =
            R"({"events":[{"typeId":"vek.vekai.linecrossing","caption":"Line crossing detected",)"
            R"("description":"Left: 0\nRight: 1"},{"typeId":"vek.vekai.category","caption":"Cat",)"
            R"("description":"cat","box":{"x":0.5,"y":0.5,"w":0.5,"h":0.5}}]})";
        monitor->packetRecorded(host->camera(0).id, digest, 2000);
        monitor->tick(3000);
        // A vertical line at x 0.5 from top to bottom. /view reports it as [[0.5,0.0],[0.5,1.0]].
        monitor->setCrossingLine(host->camera(0).id, vekhost::CrossingLine{0.5f, 0, 0.5f, 1});

        // The lambda captures this and reads host and monitor each time it is called, so the tiles
        // reflect the monitor's current rates.
        hostBackend = std::make_unique<vekhost::HostWebBackend>(*host, nullptr, monitor, [this] {
            std::vector<vekhost::CameraTile> tiles(2);
            for (int camera = 0; camera < 2; ++camera) {
                tiles[static_cast<size_t>(camera)].id = host->camera(camera).id;
                tiles[static_cast<size_t>(camera)].name = host->camera(camera).name;
                // Camera index 1 gets 11 frames in, and the browser test waits for "frames 11" on
                // the second tile. That shows the counters were filled from this lambda.
                tiles[static_cast<size_t>(camera)].framesIn = 10 + camera;
                tiles[static_cast<size_t>(camera)].rates = monitor->rates(host->camera(camera).id);
            }
            // Only the first tile carries a notice, and the browser test expects this exact text
            // on it.
            tiles[0].notices = {"Model NanoDet is downloading: (42%)"};
            return tiles;
        });
        // The server is given the recording wrapper rather than the host backend, so every press
        // arriving over HTTP passes through the record.
        backend = std::make_unique<RecordingBackend>(*hostBackend);
        // Port 0 lets the system choose a free port. server->address() reports which one was
        // chosen.
        auto started = vekhost::WebServer::start(*backend, 0);
        ASSERT_TRUE(started) << started.error();
        server = std::move(started.value());
    }

    // The server is stopped before the plugin is released, so no request still being served can
    // reach a released host.
    void TearDown() override {
        server.reset();
        if (host)
            host->release();
    }

    // The temporary directories are declared first, so they are destroyed last, after the server
    // and host that use them.
    vektest::TempDir config{"vek-web-config"};
    vektest::TempDir data{"vek-web-data"};
    std::unique_ptr<vekhost::PluginHost> host;
    std::shared_ptr<vekhost::ConsoleMonitor> monitor;
    std::unique_ptr<vekhost::HostWebBackend> hostBackend;
    std::unique_ptr<RecordingBackend> backend;
    std::unique_ptr<vekhost::WebServer> server;
};

TEST_F(WebPageTest, ApiAnswersAndRefusesBadRequests) {
    const std::string address = server->address();
    // rfind with position 0 only matches at the start, so this checks that the address begins with
    // the loopback prefix.
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    // httplib::Client is given the address without its last character, the one after the port.
    httplib::Client client(address.substr(0, address.size() - 1));

    // contains is a substring the body must hold. An empty string always matches, because find("")
    // returns 0.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* contains;
    };
    // Camera indices 2 and 9 lie beyond the two cameras and are answered 400. Camera 1 exists but
    // has no frame, so it is answered 404. The press and apply bodies are each malformed in a
    // different way.
    const Case cases[] = {
        {"GET", "/", "", 200, "<script src=\"app.js\">"},
        {"GET", "/app.js", "", 200, "refreshPicture"},
        {"GET", "/settings.js", "", 200, "renderItem"},
        {"GET", "/api/cameras", "", 200, "\"name\":\"Camera 2\""},
        {"GET", "/api/cameras/0/frame.bmp", "", 200, "BM"},
        {"GET", "/api/cameras/1/frame.bmp", "", 404, "no frame yet"},
        {"GET", "/api/cameras/2/settings", "", 400, "no such camera"},
        {"GET", "/api/cameras/0/settings", "", 200, "resetSingleDeviceButton"},
        {"POST", "/api/cameras/0/press", "not json", 400, "not a JSON object"},
        {"POST", "/api/cameras/0/press", "{\"name\":7}", 400, "the press needs the button"},
        {"POST", "/api/cameras/0/apply", "{\"values\":{\"deviceActiveSwitch\":true}}", 400, "not a string"},
        {"POST", "/api/cameras/9/apply", "{\"values\":{}}", 400, "no such camera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // GET cases use Get. Every other case is posted with its body as application/json, so a
        // refusal here is about the body, not its type.
        auto answer = std::string(c.method) == "GET" ? client.Get(c.path)
                                                     : client.Post(c.path, c.body, "application/json");
        // Fails when no HTTP answer arrived at all, for example when the connection failed.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // Only the first 300 bytes of the body are printed, which keeps failure messages short.
        EXPECT_NE(answer->body.find(c.contains), std::string::npos) << answer->body.substr(0, 300);
    }
    // Every press in the table above was malformed. An empty record proves the server refused each
    // one before calling the backend.
    EXPECT_TRUE(backend->pressed().empty()) << "a refused press reached the plugin";

    // Each of these cases is fetched with Get. The events cases page through the log by sequence:
    // after=1 leaves only sequence 2, and after=2 leaves none. A sequence too large for a 64-bit
    // number is still answered "no crop", not 400. A camera that is not a number at all gets 404,
    // unlike an out-of-range index, which gets 400.
    const Case consoleCases[] = {
        {"GET", "/style.css", "", 200, ".camera-tile"},
        {"GET", "/figures.js", "", 200, "createFigureEditor"},
        {"GET", "/charts.js", "", 200, "drawCounterChart"},
        {"GET", "/api/cameras", "", 200, R"("rates":{"pushed":1,"refused":0,"inferred":1,)"},
        {"GET", "/api/cameras/0/view", "", 200,
         R"("answered":true,"objects":[{"x":0.1,"y":0.1,"w":0.5,"h":0.5,"typeId":"vek.base.Person")"},
        {"GET", "/api/cameras/0/view", "", 200, R"("line":[[0.5,0.0],[0.5,1.0]])"},
        {"GET", "/api/cameras/1/view", "", 404, "no frame yet"},
        {"GET", "/api/cameras/2/view", "", 400, "no such camera"},
        {"GET", "/api/cameras/0/frame.bmp?timestampUs=1000", "", 200, "BM"},
        {"GET", "/api/cameras/0/frame.bmp?timestampUs=999", "", 404, "no longer kept"},
        {"GET", "/api/cameras/0/frame.bmp?timestampUs=10x", "", 400, "not a whole number"},
        {"GET", "/api/cameras/0/frame.bmp?timestampUs=", "", 400, "not a whole number"},
        {"GET", "/api/cameras/5/frame.bmp", "", 400, "no such camera"},
        {"GET", "/api/cameras/0/events", "", 200, R"("sequence":1,"timestampUs":1000,"kind":"event")"},
        {"GET", "/api/cameras/0/events?after=1", "", 200, R"({"events":[{"sequence":2,)"},
        {"GET", "/api/cameras/0/events?after=2", "", 200, R"({"events":[],"droppedTypes":0})"},
        {"GET", "/api/cameras/0/events?after=-", "", 400, "not a whole number"},
        {"GET", "/api/cameras/1/events", "", 200, R"({"events":[],"droppedTypes":0})"},
        {"GET", "/api/cameras/3/events", "", 400, "no such camera"},
        {"GET", "/api/cameras/0/events/1/crop.bmp", "", 404, "no crop"},
        {"GET", "/api/cameras/0/events/2/crop.bmp", "", 200, "BM"},
        {"GET", "/api/cameras/0/events/99999999999999999999999/crop.bmp", "", 404, "no crop"},
        {"GET", "/api/cameras/0/counters", "", 200, R"("values":{"crossings left":0,"crossings right":1})"},
        {"GET", "/api/cameras/1/counters", "", 200, R"({"samples":[]})"},
        {"GET", "/api/cameras/x/counters", "", 404, ""},
    };
    // The same loop as above, but Get is used whatever the case's method field says.
    for (const Case& c : consoleCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto answer = client.Get(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_NE(answer->body.find(c.contains), std::string::npos) << answer->body.substr(0, 300);
    }
    // The category event's crop: the lower right quarter of the 64x48 frame.
    auto crop = client.Get("/api/cameras/0/events/2/crop.bmp");
    ASSERT_TRUE(crop);
    // A 54-byte header, then 24 rows of 32 pixels at 3 bytes each. That is 96 bytes per row,
    // already a multiple of four, so there is no padding: 54 + 2304 = 2358. Here 32x24 is half of
    // 64x48 each way, matching the box 0.5, 0.5, 0.5, 0.5.
    EXPECT_EQ(crop->body.size(), 54u + 32u * 3u * 24u);
}

TEST_F(WebPageTest, OtherSitesInTheSameBrowserCanNeitherReadNorChange) {
    const std::string address = server->address();
    const std::string port = address.substr(std::string("http://127.0.0.1:").size(), address.size() - 18);
    httplib::Client client(address.substr(0, address.size() - 1));

    // A name of another site resolved to this computer (rebinding) is refused, reading or writing.
    auto read = client.Get("/api/cameras", {{"Host", "rebind.example:" + port}});
    // The request keeps the loopback connection, but its Host header names another site. The
    // server refuses by that header alone, with 403.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 403);
    auto written = client.Post("/api/cameras/0/press", {{"Host", "rebind.example:" + port}},
                               R"({"name":"resetSingleDeviceButton"})", "application/json");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 403);
    // The same request with the Host localhost and the same port is accepted. So the check allows
    // the local names and refuses foreign ones.
    EXPECT_EQ(client.Get("/api/cameras", {{"Host", "localhost:" + port}})->status, 200);

    // A form or a plain-text post, which a browser sends across sites without asking, changes nothing.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
        // These three types can be sent by a form or plain request from any page, without a
        // preflight. Each one is answered 415, and the answer names application/json, the one type
        // accepted.
        SCOPED_TRACE(type);
        auto plain = client.Post("/api/cameras/0/press", R"({"name":"resetSingleDeviceButton"})", type);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 415);
        EXPECT_NE(plain->body.find("application/json"), std::string::npos);
    }
    // None of the refused posts above reached the backend.
    EXPECT_TRUE(backend->pressed().empty()) << "a refused press reached the plugin";

    // The annotated frame as a browser gets it: 64x48, 24 bits, rows padded to four bytes.
    auto frame = client.Get("/api/cameras/0/frame.bmp");
    ASSERT_TRUE(frame);
    // 64 pixels at 3 bytes is 192 bytes per row, a multiple of four, so there is no padding. The
    // total is 54 + 192 × 48 = 9270.
    EXPECT_EQ(frame->body.size(), 54u + 64u * 3u * 48u);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/bmp");
}

// The test skips itself, and does not fail, when no Chromium program is found.
TEST_F(WebPageTest, HeadlessChromiumShowsTheTilesAndPressesASettingsButton) {
    const auto program = webtest::HeadlessChromium::program();
    // When program() finds nothing, the test is reported as skipped.
    if (!program)
        GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium, or VEK_CHROMIUM): install Debian's "
                        "chromium package (scripts/install-deps does) to test the web page in a browser";
    // A fresh profile directory for each test, so no browser state carries over from another run.
    vektest::TempDir profile("vek-web-chromium");
    webtest::HeadlessChromium browser(*program, profile.path);
    ASSERT_TRUE(browser.running()) << browser.error();
    ASSERT_TRUE(browser.open(server->address())) << browser.error();

    // Waits in the page until the tiles have their counters and camera 1 its picture.
    const auto tiles = browser.evaluate(R"(new Promise((resolve, reject) => {
        const started = Date.now();
        const look = () => {
            const tiles = [...document.querySelectorAll(".camera-tile")];
            const image = document.querySelector("#camera-0 img");
            if (tiles.length === 2 && image && image.naturalWidth > 0 &&
                tiles[1].querySelector(".counters").textContent.includes("frames 11")) {
                resolve({count: tiles.length, names: tiles.map(t => t.querySelector("h3").textContent),
                         width: image.naturalWidth, notice: tiles[0].querySelector(".notice").textContent});
            } else if (Date.now() - started > 20000) {
                reject(new Error("tiles not shown: " + document.body.innerHTML.slice(0, 2000)));
            } else {
                setTimeout(look, 100);
            }
        };
        look();
    }))",
                                        30s);
    // The page polls every 100 ms and gives up after 20 s, below the 30 s limit given to evaluate.
    // A stuck page therefore rejects with its own HTML in the message instead of simply timing
    // out. The poll waits for two tiles, a decoded picture on camera-0 and "frames 11" on the
    // second tile.
    ASSERT_TRUE(tiles) << browser.error();
    // The picture's natural width of 64 is the width of the frame the monitor was offered. The
    // notice is the one the tiles lambda gave the first tile only.
    EXPECT_EQ(*tiles, R"({"count":2,"names":["Camera 1","Camera 2"],"width":64,)"
                      R"json("notice":"Model NanoDet is downloading: (42%)"})json");

    // What the tiles read: the crossing totals from the plugin's events (no annotated files here), no
    // latency where nothing was answered, the frames without a packet apart; labels inside the picture
    // with class names that hold dots.
    const auto read = browser.evaluate(R"((() => {
        const text = selector => document.querySelector(selector).textContent;
        const entry = window.cameras[0];
        entry.view = { timestampUs: entry.view.timestampUs, answered: true, line: null, objects: [
            { x: 0.93, y: 0.0, w: 0.07, h: 0.1, typeId: "vek.vekai.traffic.light", trackId: "abcdef12" },
            { x: 0.0, y: 0.95, w: 0.05, h: 0.05, typeId: "vek.base.Person", trackId: "" }] };
        drawOverlay(entry);
        const inside = entry.labels.every(l => l.left >= 0 && l.top >= 0 && l.right <= l.width && l.bottom <= l.height);
        // Totals and counts on charts of their own, each series its own colour, and the legend naming
        // only the classes seen in the window shown.
        const charts = { totalsChart: document.createElement("canvas"), totalsLegend: document.createElement("div"),
                         countsChart: document.createElement("canvas"), countsLegend: document.createElement("div") };
        drawCounterCharts(charts, [
            { timeUs: 0, values: { "crossings left": 5, "crossings right": 1, "count car": 0, "count person": 2 } },
            { timeUs: 1e6, values: { "crossings left": 6, "crossings right": 1, "count car": 0, "count person": 1 } }]);
        const legend = box => [...box.children].map(item => item.textContent);
        // The address a button opens comes from the cloud: only a web address becomes a link.
        const links = ["javascript:void 0", " JAVASCRIPT:void 0", "data:text/html,x", "https://cloud.example/d"]
            .map(actionUrl => {
        showPage({model : null, values : {}, actionUrl}, "");
        const link = document.querySelector("#status a");
        return link ? link.href : ""; });
        const colours = new Set([...Array(40).keys()].map(seriesColour));
        return { links, totals: legend(charts.totalsLegend), counts: legend(charts.countsLegend), colours: colours.size,
                 crossings: text("#camera-0 .counters").split(" · ").pop(),
                 latency: text("#camera-1 .rates").split(" · ").pop(),
                 unanswered: text("#camera-1 .unanswered"),
                 labels: entry.labels.map(l => l.label), inside };
})())",
                                       30s);
    ASSERT_TRUE(read) << browser.error();
    // Only the https address becomes a link; a javascript: URL is refused even with a leading
    // space or in capitals. The legends show the latest sample, left 6 and person 1, and leave out
    // "count car", which is zero throughout. The 40 colours are all distinct. The label
    // "traffic.light abcd" keeps the dotted class name after "vek.vekai." and only four characters
    // of the track id. The Person label has no track part because its track id is empty.
    EXPECT_EQ(
        *read,
        R"json({"links":["","","","https://cloud.example/d"],"totals":["left 6","right 1"],"counts":["person 1"],"colours":40,)json"
        R"json("crossings":"crossings left 0 right 1","latency":"latency p50 – p99 –",)json"
        R"json("unanswered":"no packet 0 (0.0/s)","labels":["traffic.light abcd","Person"],)json"
        R"json("inside":true})json");

    // The CSV a tile offers holds the events its list shows, and defuses what a spreadsheet would run.
    const auto csv = browser.evaluate(R"(new Promise((resolve, reject) => {
        const started = Date.now();
        const look = async () => {
            const shown = [...document.querySelectorAll("#camera-0 .event-list li")].map(li => li.dataset.sequence);
            if (shown.length === 2) {
                const link = document.querySelector("#camera-0 a.download-csv");
                const text = await (await fetch(link.href)).text();
                const rows = text.split("\r\n").filter(row => /^(event|bestShot),/.test(row))
                                 .map(row => row.split(",")[1]);
                resolve({download: link.getAttribute("download"), shown: shown.sort(), rows: rows.sort(),
                         header: text.split("\r\n")[0]});
            } else if (Date.now() - started > 20000) {
                reject(new Error("no events listed: " + document.querySelector("#camera-0 .events").innerText));
            } else {
                setTimeout(look, 100);
            }
        };
        look();
    }))",
                                      30s);
    // The script waits until camera 0 lists its two events, then fetches the tile's CSV link. It
    // keeps the rows that start with event or bestShot, and compares their sequence column with
    // the list.
    ASSERT_TRUE(csv) << browser.error();
    // Camera index 0 downloads as camera-1.csv. Both listed sequences, 1 and 2, appear as rows,
    // and the header names the ten columns in order.
    EXPECT_EQ(*csv,
              R"({"download":"camera-1.csv","shown":["1","2"],"rows":["1","2"],)"
              R"("header":"kind,sequence,timestampUs,time,type,caption,description,track,counter,value"})");

    // Settings opens where the user looks: the panel is on screen and nothing covers it.
    const auto inView = browser.evaluate(R"(new Promise((resolve, reject) => {
        window.scrollTo(0, 0);
        document.querySelector("#camera-1 .open-settings").click();
        const started = Date.now();
        const look = () => {
            const panel = document.getElementById("settings");
            const box = panel.getBoundingClientRect();
            const centre = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height, 200) / 2);
            if (!panel.hidden && box.width > 0 && box.top >= 0 && box.top < window.innerHeight &&
                box.left >= 0 && box.left < window.innerWidth && panel.contains(centre)) {
                resolve(true);
            } else if (Date.now() - started > 5000) {
                reject(new Error(`settings not in view: ${JSON.stringify(box)} in ${window.innerWidth}x${window.innerHeight}`));
            } else {
                setTimeout(look, 100);
            }
        };
        look();
    }))",
                                         30s);
    // After scrolling to the top and opening the second camera's settings, the panel's box must
    // start inside the window. The element at its centre must also belong to the panel, which
    // proves nothing overlays it. The probe uses at most 200 px of the panel's height, so it looks
    // at a point no more than 100 px below the panel's top.
    ASSERT_TRUE(inView) << browser.error();

    // Opens camera 2's settings, presses "Reset This Device" and waits for the page's answer.
    const auto pressed = browser.evaluate(R"(new Promise((resolve, reject) => {
        const started = Date.now();
        document.querySelector("#camera-1 .open-settings").click();
        let clicked = false;
        const look = () => {
            const button = document.querySelector('#settings-model button[data-name="resetSingleDeviceButton"]');
            const status = document.getElementById("status").textContent;
            if (!clicked && button) {
                button.click();
                clicked = true;
            }
            if (clicked && status.startsWith("Pressed")) {
                resolve({caption: button ? button.textContent : "", status,
                         title: document.getElementById("settings-title").textContent});
            } else if (Date.now() - started > 20000) {
                reject(new Error("no press: " + status + " " + document.getElementById("settings").innerHTML.slice(0, 2000)));
            } else {
                setTimeout(look, 100);
            }
        };
        look();
    }))",
                                          30s);
    // The script opens the second camera's settings again and clicks the reset button once,
    // guarded by the clicked flag, when it appears. It then waits for the status to start with
    // "Pressed".
    ASSERT_TRUE(pressed) << browser.error();
    // The title names Camera 2, the camera whose settings were opened.
    EXPECT_EQ(*pressed, R"({"caption":"Reset This Device","status":"Pressed Reset This Device.",)"
                        R"("title":"Settings of Camera 2"})");
    // Exactly one press arrived, for camera index 1. This shows the browser click went through the
    // server to the backend once.
    EXPECT_EQ(backend->pressed(), std::vector<std::string>{"1:resetSingleDeviceButton"});
}

// The figure editors on camera 1's picture: what each gesture hands on as the item's value.
TEST_F(WebPageTest, FiguresDrawnWithThePointerBecomeTheServersFigureValues) {
    // Chromium is needed here too; without it the test is skipped.
    const auto program = webtest::HeadlessChromium::program();
    if (!program)
        GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium, or VEK_CHROMIUM)";
    vektest::TempDir profile("vek-web-chromium");
    webtest::HeadlessChromium browser(*program, profile.path);
    ASSERT_TRUE(browser.running()) << browser.error();
    ASSERT_TRUE(browser.open(server->address())) << browser.error();

    // Each draw builds a figure editor on camera 0's frame. It waits until the canvas is 64 wide,
    // which means the picture has loaded. It then dispatches pointer events at fractions of the
    // canvas box, clicking Finish only when finish() marked the gesture list. It returns every
    // value the editor handed on, plus the textarea's text.
    const auto drawn = browser.evaluate(R"((async () => {
        const draw = async (item, gestures) => {
          const values = [];
          const editor = createFigureEditor(item, "", "/api/cameras/0/frame.bmp", value => values.push(value));
          document.body.append(editor);
          const canvas = editor.querySelector("canvas");
          await new Promise((resolve, reject) => {
            const started = Date.now();
            const look = () => canvas.width === 64 ? resolve() :
              Date.now() - started > 10000 ? reject(new Error("no picture")) : setTimeout(look, 50);
            look();
          });
          const box = canvas.getBoundingClientRect();
          for (const [type, x, y] of gestures)
            canvas.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1, isPrimary: true,
              clientX: box.left + x * box.width, clientY: box.top + y * box.height }));
          for (const button of editor.querySelectorAll("button"))
            if (gestures.pressFinish && button.textContent === "Finish") button.click();
          const text = editor.querySelector("textarea").value;
          editor.remove();
          return { values, text };
        };
        const click = (x, y) => [["pointerdown", x, y], ["pointerup", x, y]];
        const finish = gestures => Object.assign(gestures, { pressFinish: true });
        return {
          line: await draw({ type: "LineFigure", name: "l", allowedDirections: "none" },
                           [...click(0.25, 0.1), ...click(0.75, 0.9)]),
          lineWithDirection: await draw({ type: "LineFigure", name: "d", allowedDirections: "any" },
                                        [...click(0, 0.5), ...click(1, 0.5)]),
          draggedBox: await draw({ type: "BoxFigure", name: "b" },
                                 [["pointerdown", 0.8, 0.9], ["pointermove", 0.5, 0.5], ["pointerup", 0.2, 0.1]]),
          clickedBox: await draw({ type: "BoxFigure", name: "c" }, [...click(0.1, 0.2), ...click(0.6, 0.7)]),
          flatBox: await draw({ type: "BoxFigure", name: "f" }, [...click(0.1, 0.2), ...click(0.6, 0.2)]),
          closedPolygon: await draw({ type: "PolygonFigure", name: "p", minPoints: 3, maxPoints: 8 },
                                    [...click(0.1, 0.1), ...click(0.9, 0.1), ...click(0.5, 0.9), ...click(0.1, 0.1)]),
          fullPolygon: await draw({ type: "PolygonFigure", name: "q", minPoints: 3, maxPoints: 4 },
                                  [...click(0, 0), ...click(1, 0), ...click(1, 1), ...click(0, 1), ...click(0.5, 0.5)]),
          tooFewToFinish: await draw({ type: "PolygonFigure", name: "r", minPoints: 3, maxPoints: 8 },
                                     finish([...click(0.2, 0.2), ...click(0.4, 0.4)])),
          finished: await draw({ type: "PolygonFigure", name: "s", minPoints: 3, maxPoints: 8 },
                               finish([...click(0.2, 0.2), ...click(0.4, 0.4), ...click(0.2, 0.6)])),
        };
    })())",
                                        30s);
    ASSERT_TRUE(drawn) << browser.error();
    rapidjson::Document answer;
    // The script's result arrives as JSON text and is parsed here to read each figure's values.
    answer.Parse(drawn->c_str());
    ASSERT_TRUE(answer.IsObject()) << *drawn;
    // Lists the strings the editor of one named figure passed to its callback, in order; an empty
    // list means the gesture produced no value.
    const auto values = [&](const char* name) {
        std::vector<std::string> result;
        for (const auto& value : answer[name]["values"].GetArray())
            result.emplace_back(value.GetString());
        return result;
    };
    using Values = std::vector<std::string>;
    // Two clicks give the line's end points as fractions of the picture: 0.25, 0.1 and 0.75, 0.9.
    EXPECT_EQ(values("line"), Values{R"({"figure":{"points":[[0.25,0.1],[0.75,0.9]]}})"});
    // A line that allows directions gets a direction field, and it is "absent" when none was
    // chosen.
    EXPECT_EQ(values("lineWithDirection"),
              Values{R"({"figure":{"points":[[0,0.5],[1,0.5]]},"direction":"absent"})"});
    // Dragging from 0.8, 0.9 to 0.2, 0.1 yields the corners 0.2, 0.1 and 0.8, 0.9, the smaller
    // coordinates first.
    EXPECT_EQ(values("draggedBox"), Values{R"({"figure":{"points":[[0.2,0.1],[0.8,0.9]]}})"})
        << "corners top left and bottom right, whichever way the drag went";
    EXPECT_EQ(values("clickedBox"), Values{R"({"figure":{"points":[[0.1,0.2],[0.6,0.7]]}})"});
    // Both clicks are at y 0.2, so the box has zero height and no value is handed on.
    EXPECT_EQ(values("flatBox"), Values{}) << "a box without height is no box";
    // The fourth click lands on the first point, which closes the polygon with three points
    // instead of adding a fourth.
    EXPECT_EQ(values("closedPolygon"), Values{R"({"figure":{"points":[[0.1,0.1],[0.9,0.1],[0.5,0.9]]}})"});
    // With maxPoints 4, the polygon ends after the fourth click and is handed on once. The fifth
    // click, at 0.5, 0.5, adds nothing.
    EXPECT_EQ(values("fullPolygon"), Values{R"({"figure":{"points":[[0,0],[1,0],[1,1],[0,1]]}})"})
        << "the polygon ends at the model's most points; a further click starts nothing";
    // Two points are below minPoints 3, so pressing Finish hands on nothing.
    EXPECT_EQ(values("tooFewToFinish"), Values{});
    EXPECT_EQ(values("finished"), Values{R"({"figure":{"points":[[0.2,0.2],[0.4,0.4],[0.2,0.6]]}})"});
    // The textarea holds the same text as the last value handed on.
    EXPECT_EQ(std::string(answer["finished"]["text"].GetString()), values("finished").front())
        << "the text form shows what was drawn";
}

// One camera with a line figure in its settings model; what is applied is kept, and the camera has
// two events, one with a caption a spreadsheet would run.
class FigureBackend : public vekhost::WebBackend {
public:
    // A fixed backend: one camera, no pictures, no crops, two events, a single counter sample and
    // a settings page. apply merges into that page and counts the calls.
    int cameraCount() override { return 1; }
    std::vector<vekhost::CameraTile> cameras() override {
        vekhost::CameraTile tile;
        tile.id = "c1";
        tile.name = "Camera 1";
        return {tile};
    }
    std::optional<vekhost::CameraPicture> picture(int) override { return std::nullopt; }
    std::shared_ptr<const vekhost::VideoFrame> frameAt(int, int64_t) override { return nullptr; }
    std::optional<vekhost::CrossingLine> crossingLine(int) override { return std::nullopt; }
    std::vector<vekhost::LoggedEvent> events(int, int64_t after) override {
        std::vector<vekhost::LoggedEvent> events(2);
        events[0].sequence = 1;
        events[0].kind = "event";
        events[0].typeId = "vek.vekai.linecrossing";
        events[0].caption = "Line crossing detected";
        events[0].description = "Left: 1\nRight: 0";
        events[1].sequence = 2;
        events[1].kind = "event";
        events[1].typeId = "ext.object";
        events[1].caption = "=HYPERLINK(\"http://x\")";
        // Drops events at or before after. For example, after=1 leaves only sequence 2, and
        // after=0 leaves both.
        std::erase_if(events, [after](const auto& event) { return event.sequence <= after; });
        return events;
    }
    std::shared_ptr<const vekhost::VideoFrame> eventCrop(int, int64_t) override { return nullptr; }
    std::vector<vekhost::CounterSample> counters(int) override {
        // One sample at 1,000,000 µs. The CSV shows it as 1970-01-01T00:00:01.000Z, one second
        // after the epoch.
        return {{1'000'000, {{"crossings left", 1}, {"count person", 2}}}};
    }
    vekhost::Outcome<vekhost::DeviceSettingsPage> settings(int) override {
        std::lock_guard lock(mutex);
        return page;
    }
    // A press returns the page unchanged and leaves applied alone.
    vekhost::Outcome<vekhost::DeviceSettingsPage> press(int, const std::string&) override {
        std::lock_guard lock(mutex);
        return page;
    }
    // Each named change overwrites that value and every other value is kept. applied counts calls
    // that got this far, so a count of 0 shows the server refused the request first.
    vekhost::Outcome<vekhost::DeviceSettingsPage> apply(int, const vekhost::SettingValues& changes) override {
        std::lock_guard lock(mutex);
        for (const auto& [name, value] : changes)
            page.values[name] = value;
        ++applied;
        return page;
    }
    int applies() {
        std::lock_guard lock(mutex);
        return applied;
    }

    // Public so the tests can read page.values directly once a request has been answered.
    std::mutex mutex;
    // The page's model holds one LineFigure captioned "Crossing line". Its stored value is a
    // vertical line at x 0.5, which the refusal test expects to find unchanged.
    vekhost::DeviceSettingsPage page{
        R"({"type":"Settings","items":[{"type":"LineFigure","name":"line","caption":"Crossing line"}]})",
        {{"line", R"({"figure":{"points":[[0.5,0],[0.5,1]]}})"}},
        ""};
    int applied = 0;
};

// A plain TCP connection to the page's port, for what an HTTP client library would not send.
class RawConnection {
public:
    // Opens a socket and connects to the loopback address on the given port. connected stays false
    // if either step fails.
    explicit RawConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect is only tried when the socket was opened.
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A 10 s receive timeout, so receive() ends after 10 s of silence instead of blocking
        // forever.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() {
        if (fd >= 0)
            ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& text) {
        // MSG_NOSIGNAL makes a peer that has already closed return an error instead of raising
        // SIGPIPE. A partial send counts as failure.
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What arrives until the server closes or ten seconds pass without a byte.
    std::string receive() {
        std::string answer;
        char buffer[4096];
        // recv returns 0 when the server closes and -1 when the timeout passes, and either ends
        // the loop.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(got));
        return answer;
    }

    int fd;
    bool connected = false;
};

class PageServerTest : public ::testing::Test {
protected:
    // The server is started on a free port with the fixed backend, which the tests then inspect
    // directly.
    void SetUp() override {
        auto started = vekhost::WebServer::start(backend, 0);
        ASSERT_TRUE(started) << started.error();
        server = std::move(started.value());
        const std::string address = server->address();
        // stoi reads the digits after the prefix and stops at the first character that is not a
        // digit.
        port = std::stoi(address.substr(std::string("http://127.0.0.1:").size()));
    }

    // A new client per call, with 10 s timeouts, so a server that stops answering fails the test
    // instead of hanging it.
    httplib::Client client() {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        client.set_connection_timeout(10, 0);
        return client;
    }

    // Content-Length is the full body's size. A caller can send only part of this text while the
    // header still announces the whole body.
    std::string request(const std::string& method, const std::string& path, const std::string& body) {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    FigureBackend backend;
    std::unique_ptr<vekhost::WebServer> server;
    int port = 0;
};

// A body nested without end once took the host down with a stack overflow, and one of any size was read
// whole into memory.
TEST_F(PageServerTest, BodiesNestedTooDeepOrTooLargeAreRefusedAndTheHostKeepsServing) {
    // 300 nested arrays go past the 256 levels the server accepts, so the request is refused with
    // 400 before anything is applied.
    auto deep = client().Post("/api/cameras/0/apply",
                              "{\"values\":" + std::string(300, '[') + std::string(300, ']') + "}",
                              "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    EXPECT_NE(deep->body.find("deeper than 256 levels"), std::string::npos) << deep->body;

    // A million levels in a megabyte: refused by its size, before it is read or parsed.
    RawConnection huge(port);
    ASSERT_TRUE(huge.connected);
    // Content-Length announces 1,000,000 bytes, but only the first 200,000 characters of the
    // request are sent. The 413 must therefore come from the announced size, not from a body that
    // was read.
    ASSERT_TRUE(
        huge.send(request("POST", "/api/cameras/0/press", std::string(1'000'000, '[')).substr(0, 200'000)));
    // The server answers and closes; receive() gathers everything until then.
    const std::string tooLarge = huge.receive();
    EXPECT_EQ(tooLarge.rfind("HTTP/1.1 413", 0), 0u) << tooLarge.substr(0, 200);
    EXPECT_NE(tooLarge.find("larger than 256 kB"), std::string::npos) << tooLarge.substr(0, 400);

    // Announced as 300 MB, sent as a few bytes: the answer comes without the body being read.
    RawConnection announced(port);
    // Only "{\"val" follows the headers. The answer must still arrive, which shows the server
    // decided from Content-Length alone.
    ASSERT_TRUE(announced.connected);
    ASSERT_TRUE(
        announced.send("POST /api/cameras/0/apply HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 300000000\r\n\r\n{\"val"));
    const std::string refused = announced.receive();
    EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 200);

    // A client that asks first is told before it sends anything.
    RawConnection asking(port);
    // No body is sent at all. The server must answer 413 instead of 100 Continue, so the client
    // never starts sending.
    ASSERT_TRUE(asking.send("POST /api/cameras/0/apply HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: 300000000\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(asking.receive().rfind("HTTP/1.1 413", 0), 0u);

    // A normal request is still answered after all four refusals, and no apply reached the
    // backend.
    auto after = client().Get("/api/cameras");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(backend.applies(), 0);
}

// Idle connections once held every worker of the server, and the page got no answer for over 10 s.
TEST_F(PageServerTest, ThePageIsAnsweredWhile200IdleConnectionsAreOpen) {
    // 200 connections are opened and left open.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(idle.back()->connected) << i;
    }
    // Half of them slow: a request begun and never finished.
    for (size_t i = 0; i < idle.size(); i += 2)
        ASSERT_TRUE(idle[i]->send("GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1:"));
    // Every second connection has sent half a request line and never finishes it. The client's 10
    // s read timeout turns a stalled server into a failed ASSERT.
    const auto started = std::chrono::steady_clock::now();
    auto answer = client().Get("/api/cameras");
    ASSERT_TRUE(answer) << "no answer within 10 s: " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("Camera 1"), std::string::npos);
    std::cout << "answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms with 200 idle connections open\n";
    // The page itself, its scripts and an API answer, as a browser loads them at once.
    for (const char* path : {"/", "/app.js", "/settings.js", "/api/cameras/0/events"}) {
        // Each page resource and one API answer must also be answered while the idle connections
        // stay open.
        auto loaded = client().Get(path);
        ASSERT_TRUE(loaded) << path;
        EXPECT_EQ(loaded->status, 200) << path;
    }
}

// Another site could show the console in a frame, its Settings and Apply buttons live.
TEST_F(PageServerTest, NoOtherSiteMayFrameThePageAndOnlyItsOwnScriptsRun) {
    // The headers are checked on the page, a script, an API answer, a refused camera and an
    // unknown path. That is, on success, client errors and not found alike.
    for (const char* path : {"/", "/app.js", "/api/cameras", "/api/cameras/7/settings", "/nothing"}) {
        SCOPED_TRACE(path);
        auto answer = client().Get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY");
        const std::string policy = answer->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    }
    // A request refused for its Host header must carry the same framing headers.
    auto rebound = client().Get("/", {{"Host", "rebind.example:" + std::to_string(port)}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(rebound->get_header_value("X-Frame-Options"), "DENY") << "refusals carry the headers too";
}

// Text in a figure's place was stored, silently removed the figure and was reported as applied.
TEST_F(PageServerTest, FigureTextThatIsNoFigureIsRefusedWithTheReasonAndTheOldValueKept) {
    // The message quotes the item's caption. The error arrives inside a JSON body, so its quotes
    // appear escaped, which is why the search has backslashes.
    auto refused =
        client().Post("/api/cameras/0/apply", R"({"values":{"line":"garbage"}})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("\\\"Crossing line\\\" is not a figure: it is not JSON"), std::string::npos)
        << refused->body;
    // Nothing was applied and the stored line is the one the page started with.
    EXPECT_EQ(backend.applies(), 0);
    EXPECT_EQ(backend.page.values["line"], R"({"figure":{"points":[[0.5,0],[0.5,1]]}})");

    const std::string moved = R"({"figure":{"points":[[0.25,0],[0.25,1]]}})";
    // A real figure, sent as a JSON string inside the values object, is accepted and stored as the
    // unescaped text.
    auto applied = client().Post("/api/cameras/0/apply",
                                 R"({"values":{"line":"{\"figure\":{\"points\":[[0.25,0],[0.25,1]]}}"}})",
                                 "application/json");
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->status, 200) << applied->body;
    EXPECT_EQ(backend.page.values["line"], moved);
}

// A pressed button's name is the page's text: written raw it could forge log lines.
TEST_F(PageServerTest, APressedButtonsNameIsLoggedEscaped) {
    // Everything written to stderr during the press is captured.
    testing::internal::CaptureStderr();
    auto pressed = client().Post("/api/cameras/0/press", R"({"name":"b\nvekhost: Error! forged line"})",
                                 "application/json");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pressed);
    // The newline in the name appears in the log as \x0a inside the quotes. So no log line can
    // begin with the text after it.
    EXPECT_NE(log.find("pressing \"b\\x0avekhost: Error! forged line\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\nvekhost: Error! forged"), std::string::npos) << log;
}

// One GET of the camera's export must hold both the counter sample and the events, in CSV form.
TEST_F(PageServerTest, TheCsvDownloadHoldsCountersAndEventsWithFormulasDefused) {
    auto csv = client().Get("/api/cameras/0/export.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("camera-1.csv"), std::string::npos);
    // A counter row leaves the sequence and event columns empty. Its time 1,000,000 µs is shown as
    // one second after the epoch.
    EXPECT_NE(csv->body.find("counter,,1000000,1970-01-01T00:00:01.000Z,,,,,count person,2\r\n"),
              std::string::npos)
        << csv->body;
    // The event has no timestamp set, so it appears as 0 at the epoch. Its description has a
    // newline, so the field is quoted.
    EXPECT_NE(
        csv->body.find("event,1,0,1970-01-01T00:00:00.000Z,vek.vekai.linecrossing,Line crossing detected,"
                       "\"Left: 1\nRight: 0\""),
        std::string::npos)
        << csv->body;
    // The caption starting with = gets a leading apostrophe, so a spreadsheet shows it as text.
    // Its inner quotes are doubled inside the quoted field.
    EXPECT_NE(csv->body.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv->body;
}

TEST(WebPageOptions, RunTakesThePagePortItsAddressFileAndTheClipLength) {
    // Port 0 is accepted as a value. The clip length is read as a fractional number of seconds.
    auto parsed = vekhost::parseCommandLine({"--plugin", "/p.so", "run", "--web-port", "0",
                                             "--web-address-file", "/tmp/a", "--clip-seconds", "4.5"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->run.webPort, 0);
    EXPECT_EQ(parsed->run.webAddressFile, fs::path("/tmp/a"));
    EXPECT_DOUBLE_EQ(parsed->run.clipSeconds, 4.5);

    auto defaults = vekhost::parseCommandLine({"--plugin", "/p.so", "run"});
    ASSERT_TRUE(defaults);
    // webPort is empty when not given, so the page is only served when asked for.
    EXPECT_FALSE(defaults->run.webPort) << "no page unless asked for";
    EXPECT_DOUBLE_EQ(defaults->run.clipSeconds, 10);

    // A port above 65535, a negative port and a non-number are each refused. The error names the
    // option.
    for (const char* wrong : {"65536", "-1", "http"}) {
        auto refused = vekhost::parseCommandLine({"--plugin", "/p.so", "run", "--web-port", wrong});
        ASSERT_FALSE(refused) << wrong;
        EXPECT_NE(refused.error().find("--web-port"), std::string::npos) << refused.error();
    }
    // A negative clip length is refused.
    EXPECT_FALSE(vekhost::parseCommandLine({"--plugin", "/p.so", "run", "--clip-seconds", "-2"}));
}

TEST(PageNotices, TopLevelVisibleBannersAreNoticesAndAreToldOnceUntilTheyChange) {
    // Only the first banner is a top-level, visible banner with text. The others have no text, are
    // hidden, sit inside a group or a section, or are not banners at all.
    const std::string model = R"({"type":"Settings","items":[
        {"type":"Banner","icon":"info","text":"Downloading runtime (10%)\nPress 'Refresh'."},
        {"type":"Banner","icon":"info"},
        {"type":"Banner","icon":"info","text":"hidden","visible":false},
        {"type":"GroupBox","items":[{"type":"Banner","text":"inside a group"}]},
        {"type":"Button","name":"b","text":"not a banner"}],
        "sections":[{"type":"Section","items":[{"type":"Banner","text":"in a section"}]}]})";
    EXPECT_EQ(vekhost::pageNotices(model),
              std::vector<std::string>{"Downloading runtime (10%)\nPress 'Refresh'."});
    // Text that is not JSON, and items that are not an array, both give no notices.
    EXPECT_TRUE(vekhost::pageNotices("not json").empty());
    EXPECT_TRUE(vekhost::pageNotices(R"({"items":{}})").empty());

    vekhost::NoticeReporter reporter;
    // Each call returns the notices of that camera that were not in its previous call; the first
    // call returns all of them.
    EXPECT_EQ(reporter.fresh("c1", {"a (10%)", "b"}), (std::vector<std::string>{"a (10%)", "b"}));
    EXPECT_TRUE(reporter.fresh("c1", {"a (10%)", "b"}).empty());
    EXPECT_EQ(reporter.fresh("c2", {"b"}), std::vector<std::string>{"b"}) << "each camera on its own";
    // A changed percentage counts as a new notice, so "a (20%)" is told while "b" is not.
    EXPECT_EQ(reporter.fresh("c1", {"a (20%)", "b"}), std::vector<std::string>{"a (20%)"});
    // "b" dropped out of the previous call, and "a (10%)" was last told two calls ago, so it is
    // told again.
    EXPECT_EQ(reporter.fresh("c1", {"a (10%)"}), std::vector<std::string>{"a (10%)"})
        << "a notice that went away is told again when it comes back";
}

}  // namespace
