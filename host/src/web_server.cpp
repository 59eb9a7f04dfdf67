#include <vekhost/web_page.h>

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vekhost/bounded_json.h>
#include <vekhost/console/console_json.h>
#include <vekhost/console/csv_export.h>
#include <vekhost/figure_values.h>
#include <vekhost/frame_annotator.h>
#include <vekhost/host_log.h>
#include <vekhost/web_assets.h>
#include <charconv>
#include <string_view>
#include <thread>

#include "web_connections.h"

namespace vekhost {

namespace {

constexpr const char* kJson = "application/json";
// A settings change is a few kB; anything far larger is refused before it is read.
constexpr size_t kMaxBodyBytes = ConnectionLimits{}.maxBodyBytes;
// Only the page's own files run in it, and no other site may show it in a frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Least significant byte first, as the BMP header fields need; bytes is the field width, 2 or 4.
void appendLittleEndian(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::optional<int> cameraIndex(const httplib::Request& request, int cameras) {
    // matches[1] is the first (\d+) group of the route's path.
    const std::string text = request.matches[1];
    int index = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    // The whole group must parse and the index must be below cameras. "07" gives 7, while a number
    // too big for int fails to parse and is refused.
    if (error != std::errc() || end != text.data() + text.size() || index < 0 || index >= cameras)
        return std::nullopt;
    return index;
}

// A whole decimal number of the query, or the reason it is not one; none when the query lacks it.
Outcome<std::optional<int64_t>> queryNumber(const httplib::Request& request, const char* name) {
    if (!request.has_param(name))
        return std::optional<int64_t>();
    const std::string text = request.get_param_value(name);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no leading '+' and the end must reach the last character, so "+5", "12x"
    // and an empty value are all refused. A leading '-' is accepted.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return Failure{std::string("\"") + name + "\" is not a whole number"};
    return std::optional<int64_t>(value);
}

void answerError(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(errorJson(message), kJson);
}

void notFound(httplib::Response& response, const std::string& message) {
    answerError(response, 404, message);
}

void badRequest(httplib::Response& response, const std::string& message) {
    answerError(response, 400, message);
}

// What changes with every poll must not be served from a cache.
void answerFresh(httplib::Response& response, const std::string& json) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(json, kJson);
}

void answerBmp(httplib::Response& response, const VideoFrame& frame) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(bmpOf(frame), "image/bmp");
}

// The page's own address: anything else in Host is another site reaching loopback through a name it
// controls, which must not read or change a camera.
bool hostIsLoopback(const httplib::Request& request, int port) {
    const std::string host = request.get_header_value("Host");
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.compare(colon + 1, std::string::npos, std::to_string(port)) != 0)
        return false;
    const std::string_view name(host.data(), colon);
    return name == "127.0.0.1" || name == "localhost";
}

void answerPage(httplib::Response& response, const Outcome<DeviceSettingsPage>& page) {
    // A failed host call is answered 502 with its message.
    if (!page)
        return answerError(response, 502, page.error());
    response.set_content(pageJson(page.value()), kJson);
}

// The JSON object of a request body, or the reason it is not one.
Outcome<rapidjson::Document> bodyObject(const httplib::Request& request) {
    rapidjson::Document body;
    // parseBoundedJson reports a problem as a non-empty text.
    if (const std::string problem = parseBoundedJson(body, request.body); !problem.empty())
        return Failure{"the request body is not a JSON object: " + problem};
    if (!body.IsObject())
        return Failure{"the request body is not a JSON object"};
    return body;
}

// The body's announced length, when it is more than the page reads.
bool bodyTooLarge(const httplib::Request& request) {
    // A missing header is accepted. An unparsable one counts as too large, so it is refused rather
    // than read.
    if (!request.has_header("Content-Length"))
        return false;
    const std::string text = request.get_header_value("Content-Length");
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    return error != std::errc() || end != text.data() + text.size() || length > kMaxBodyBytes;
}

void answerTooLarge(httplib::Response& response) {
    answerError(response, 413,
                "the request body is larger than " + std::to_string(kMaxBodyBytes / 1024) + " kB");
    // The body stays unread: the connection ends with this answer.
    response.set_header("Connection", "close");
}

// A handler of requests about the camera the path names; `handle` runs only for a camera there is.
template <typename Handle>
auto cameraRoute(WebBackend& backend, Handle handle) {
    // backend is captured by reference, so it must outlive the server. The camera count is read
    // anew on every request.
    return [&backend, handle](const httplib::Request& request, httplib::Response& response) {
        const auto camera = cameraIndex(request, backend.cameraCount());
        if (!camera)
            return badRequest(response, "no such camera");
        handle(*camera, request, response);
    };
}

// The same for a change sent as a JSON object; `handle` runs only with such a body.
template <typename Handle>
auto cameraChangeRoute(WebBackend& backend, Handle handle) {
    // The camera is checked before the body, so a bad camera is reported even when the body is bad
    // as well.
    return cameraRoute(backend,
                       [handle](int camera, const httplib::Request& request, httplib::Response& response) {
                           auto body = bodyObject(request);
                           if (!body)
                               return badRequest(response, body.error());
                           handle(camera, body.value(), response);
                       });
}

}  // namespace

// Rows are read from rgbOf's output as packed R, G, B triples, width * 3 bytes each. Each BMP row
// is padded to a multiple of 4 bytes: width 5 gives 15 bytes of pixels and 1 of padding, so
// rowBytes is 16. The 54-byte header is the 14-byte file header followed by the 40-byte info
// header.
std::string bmpOf(const VideoFrame& frame) {
    const uint32_t width = static_cast<uint32_t>(frame.width());
    const uint32_t height = static_cast<uint32_t>(frame.height());
    const std::vector<uint8_t> rgb = rgbOf(frame);
    const uint32_t rowBytes = (width * 3 + 3) & ~3u;
    const uint32_t pixelBytes = rowBytes * height;
    std::string out;
    out.reserve(54 + pixelBytes);
    out += "BM";
    // File size, then a reserved zero, then the offset of the pixel data.
    appendLittleEndian(out, 54 + pixelBytes, 4);
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 54, 4);
    // Size of the info header, followed by the width.
    appendLittleEndian(out, 40, 4);
    appendLittleEndian(out, width, 4);
    // Negative: rows from the top, as the frame keeps them.
    appendLittleEndian(out, static_cast<uint32_t>(-static_cast<int32_t>(height)), 4);
    // One plane at 24 bits per pixel, with no compression.
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, 24, 2);
    appendLittleEndian(out, 0, 4);
    // Size of the pixel data, followed by the horizontal and vertical resolution in pixels per
    // metre.
    appendLittleEndian(out, pixelBytes, 4);
    appendLittleEndian(out, 2835, 4);
    appendLittleEndian(out, 2835, 4);
    // No palette entries are used or important.
    appendLittleEndian(out, 0, 4);
    appendLittleEndian(out, 0, 4);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = &rgb[static_cast<size_t>(y) * width * 3];
        for (uint32_t x = 0; x < width; ++x) {
            // BMP stores each pixel as blue, green, red, so the triple is written reversed.
            out.push_back(static_cast<char>(row[x * 3 + 2]));
            out.push_back(static_cast<char>(row[x * 3 + 1]));
            out.push_back(static_cast<char>(row[x * 3]));
        }
        out.append(rowBytes - width * 3, '\0');
    }
    return out;
}

struct WebServer::Server {
    PageHttpServer http;
    int port = 0;
    // Runs the listen loop. The destructor stops and joins it before http is destroyed.
    std::thread listener;
};

Outcome<std::unique_ptr<WebServer>> WebServer::start(WebBackend& backend, int port) {
    auto server = std::make_unique<Server>();
    httplib::Server& http = server->http;
    // Sent on every response: no framing by other sites, the policy above, no type sniffing and no
    // referrer.
    http.set_default_headers({{"X-Frame-Options", "DENY"},
                              {"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
    // Also caps any body httplib reads itself, at the same size the watcher uses.
    http.set_payload_max_length(kMaxBodyBytes);
    // A client that asks before sending a large body is told at once.
    http.set_expect_100_continue_handler([](const httplib::Request& request, httplib::Response& response) {
        if (!bodyTooLarge(request))
            return 100;
        answerTooLarge(response);
        return 413;
    });
    // The table ends with an entry whose path is null. Each handler keeps a pointer into the
    // table, not a copy.
    for (const WebAsset* asset = kWebAssets; asset->path; ++asset) {
        http.Get(asset->path, [asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset->content, asset->contentType);
        });
    }
    http.Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    // Not a camera route: it answers every camera's tile at once.
    http.Get("/api/cameras", [&backend](const httplib::Request&, httplib::Response& response) {
        answerFresh(response, tilesJson(backend.cameras()));
    });
    http.Get(
        R"(/api/cameras/(\d+)/view)",
        cameraRoute(backend, [&backend](int camera, const httplib::Request&, httplib::Response& response) {
            const auto picture = backend.picture(camera);
            if (!picture)
                return notFound(response, "the camera has no frame yet");
            answerFresh(response, viewJson(*picture, backend.crossingLine(camera)));
        }));
    http.Get(R"(/api/cameras/(\d+)/frame\.bmp)",
             cameraRoute(backend, [&backend](int camera, const httplib::Request& request,
                                             httplib::Response& response) {
                 // Without timestampUs the latest picture is sent. With it, the kept frame for
                 // that time is sent, or 404 when there is none.
                 const auto timestamp = queryNumber(request, "timestampUs");
                 if (!timestamp)
                     return badRequest(response, timestamp.error());
                 if (timestamp.value()) {
                     const auto frame = backend.frameAt(camera, *timestamp.value());
                     if (!frame)
                         return notFound(response, "that frame is no longer kept");
                     return answerBmp(response, *frame);
                 }
                 const auto picture = backend.picture(camera);
                 if (!picture)
                     return notFound(response, "the camera has no frame yet");
                 answerBmp(response, *picture->frame);
             }));
    http.Get(R"(/api/cameras/(\d+)/events)",
             cameraRoute(backend, [&backend](int camera, const httplib::Request& request,
                                             httplib::Response& response) {
                 const auto after = queryNumber(request, "after");
                 if (!after)
                     return badRequest(response, after.error());
                 // A missing after counts as 0.
                 answerFresh(response, eventsJson(backend.events(camera, after.value().value_or(0)),
                                                  backend.droppedEventTypes(camera)));
             }));
    http.Get(R"(/api/cameras/(\d+)/events/(\d+)/crop\.bmp)",
             cameraRoute(backend, [&backend](int camera, const httplib::Request& request,
                                             httplib::Response& response) {
                 // matches[2] is the event's sequence. A value out of range for int64 skips the
                 // lookup and is answered 404.
                 int64_t sequence = 0;
                 const std::string text = request.matches[2];
                 const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
                 const auto crop = error == std::errc() ? backend.eventCrop(camera, sequence) : nullptr;
                 if (!crop)
                     return notFound(response, "no crop for that event");
                 answerBmp(response, *crop);
             }));
    http.Get(
        R"(/api/cameras/(\d+)/counters)",
        cameraRoute(backend, [&backend](int camera, const httplib::Request&, httplib::Response& response) {
            answerFresh(response, countersJson(backend.counters(camera)));
        }));
    http.Get(
        R"(/api/cameras/(\d+)/export\.csv)",
        cameraRoute(backend, [&backend](int camera, const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            // The file name counts cameras from 1, so camera 0 downloads camera-1.csv.
            response.set_header("Content-Disposition",
                                "attachment; filename=\"camera-" + std::to_string(camera + 1) + ".csv\"");
            // Uses events(camera, 0), the same call the events route makes when after is missing.
            response.set_content(cameraCsv(backend.counters(camera), backend.events(camera, 0)),
                                 "text/csv; charset=utf-8");
        }));
    http.Get(
        R"(/api/cameras/(\d+)/settings)",
        cameraRoute(backend, [&backend](int camera, const httplib::Request&, httplib::Response& response) {
            answerPage(response, backend.settings(camera));
        }));
    http.Post(R"(/api/cameras/(\d+)/press)",
              cameraChangeRoute(backend, [&backend](int camera, const rapidjson::Document& body,
                                                    httplib::Response& response) {
                  const auto name = body.FindMember("name");
                  if (name == body.MemberEnd() || !name->value.IsString())
                      return badRequest(response, "the press needs the button's \"name\"");
                  // Copies with the string's length, so a name with an embedded NUL stays whole.
                  const std::string button(name->value.GetString(), name->value.GetStringLength());
                  logInfo("web page: pressing " + quotedForLog(button) + " on camera " +
                          std::to_string(camera + 1));
                  answerPage(response, backend.press(camera, button));
              }));
    http.Post(R"(/api/cameras/(\d+)/apply)",
              cameraChangeRoute(backend, [&backend](int camera, const rapidjson::Document& body,
                                                    httplib::Response& response) {
                  const auto values = body.FindMember("values");
                  if (values == body.MemberEnd() || !values->value.IsObject())
                      return badRequest(response, "the apply needs an object of \"values\"");
                  SettingValues changes;
                  // Every member must be a string. The first one that is not stops the whole apply
                  // with 400, before anything is sent to the host.
                  for (const auto& member : values->value.GetObject()) {
                      if (!member.value.IsString())
                          return badRequest(response, std::string("the value of ") + member.name.GetString() +
                                                          " is not a string");
                      changes[member.name.GetString()] = member.value.GetString();
                  }
                  // Text that is no figure would be stored and silently drop the figure it replaces.
                  const auto current = backend.settings(camera);
                  // When the current page cannot be read the check is skipped, and apply answers
                  // with whatever the host reports.
                  if (current) {
                      const Status figures = checkFigureValues(current.value().model, changes);
                      if (!figures)
                          return badRequest(response, figures.error());
                  }
                  logInfo("web page: applying " + std::to_string(changes.size()) + " value(s) on camera " +
                          std::to_string(camera + 1));
                  answerPage(response, backend.apply(camera, changes));
              }));

    // Port 0 lets the system choose one. bind_to_any_port returns the chosen port, or a negative
    // value on failure.
    if (port == 0)
        server->port = http.bind_to_any_port("127.0.0.1");
    else if (http.bind_to_port("127.0.0.1", port))
        server->port = port;
    // A fixed port that cannot be bound leaves port at 0, so both kinds of failure end here.
    if (server->port <= 0)
        return Failure{"the web page cannot listen on 127.0.0.1:" + std::to_string(port)};
    // Another web site open in the same browser may send requests here: its names are refused, and a
    // change needs a JSON body, which a browser sends across sites only after asking, unanswered here.
    http.set_pre_routing_handler(
        [port = server->port](const httplib::Request& request, httplib::Response& response) {
            // The checks run in order: Host, then size, then content type. The first one that
            // fails answers, and the route never runs.
            if (!hostIsLoopback(request, port)) {
                answerError(response, 403, "only this computer's own address is served");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (bodyTooLarge(request)) {
                answerTooLarge(response);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Only the prefix is compared, so "application/json; charset=utf-8" passes.
            if (request.method == "POST" && request.get_header_value("Content-Type").rfind(kJson, 0) != 0) {
                answerError(response, 415, "a change must be sent as application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    // The socket listens from here on; requests wait in its backlog until the loop accepts them.
    server->listener = std::thread([&http] { http.listen_after_bind(); });
    // A stop before the loop runs would be lost and the loop would never end.
    while (!http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Returned only once the loop runs, so the destructor's stop always reaches it.
    return std::unique_ptr<WebServer>(new WebServer(std::move(server)));
}

WebServer::WebServer(std::unique_ptr<Server> server) : server(std::move(server)) {}

WebServer::~WebServer() {
    // stop ends the listen loop so that the join returns. Freeing server afterwards runs
    // PageHttpServer's destructor, which stops the watcher and the workers.
    server->http.stop();
    if (server->listener.joinable())
        server->listener.join();
}

std::string WebServer::address() const {
    // Uses the port actually bound, even when start was asked for 0.
    return "http://127.0.0.1:" + std::to_string(server->port) + "/";
}

}  // namespace vekhost
