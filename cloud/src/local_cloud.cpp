#include "vekcloud/local_cloud.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "vekcloud/body_source.h"
#include "vekcloud/model_encryption.h"
#include "vekcloud/runtime_store.h"
#include "vekcloud/self_signed_certificate.h"
#include "vekcloud/site.h"

namespace vekcloud {

namespace {

// Every cloud API request must send a User-Agent beginning with this; refuseCloudRequest checks
// it.
constexpr std::string_view kUserAgentPrefix = "VEKAI-Plugin/";

// What a route answers, before faults are applied to it.
struct Answer {
    // Defaults to a 200 JSON answer. A null or empty body is sent as empty content by send.
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<BodySource> body;
};

Answer textAnswer(int status, std::string contentType, std::string text) {
    Answer answer;
    answer.status = status;
    answer.contentType = std::move(contentType);
    answer.body = std::make_unique<TextBody>(std::move(text));
    return answer;
}

Answer jsonAnswer(int status, std::string json) {
    return textAnswer(status, "application/json", std::move(json));
}

// {"error":"..."}
Answer errorAnswer(int status, const std::string& message) {
    // The writer escapes the message, so quotes or control characters in it still give valid JSON.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("error");
    writer.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
    writer.EndObject();
    return jsonAnswer(status, std::string(buffer.GetString(), buffer.GetSize()));
}

// found gives 200 with the site's text as is, and missing gives 404 with the text as the error
// message. invalid, and any other kind value, gives 500 with the text prefixed by "site error: ".
Answer documentAnswer(const SiteDocument& document) {
    switch (document.kind) {
        case SiteDocument::Kind::found:
            return jsonAnswer(200, document.text);
        case SiteDocument::Kind::missing:
            return errorAnswer(404, document.text);
        case SiteDocument::Kind::invalid:
            break;
    }
    return errorAnswer(500, "site error: " + document.text);
}

// Compares each byte after std::tolower. Texts of different lengths are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Returns the first recorded header whose name matches ignoring case; later duplicates are not
// seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const auto found = std::ranges::find_if(
        headers, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Members initialise in declaration order, and site and runtimes read options, so options must
// stay declared first. The runtime store defaults to the site's "runtimes" folder when no
// directory is given.
struct LocalCloud::Impl {
    using Route = std::function<Answer(const httplib::Request&, const Fault&)>;

    explicit Impl(CloudOptions cloudOptions)
        : options(std::move(cloudOptions)),
          site(options.siteDirectory, [this](std::string_view line) { log(line); }),
          runtimes(options.runtimesDirectory.empty() ? options.siteDirectory / "runtimes"
                                                     : options.runtimesDirectory) {}

    bool listen(std::string& error);
    void shutdown();
    bool listenTls(std::string& error);
    void shutdownTls();
    void registerRoutes(httplib::Server& server);
    httplib::Server::Handler handler(Route route);
    void send(httplib::Response& response, Answer answer, const Fault& fault);
    // Waits unless the cloud stops meanwhile; false when it does.
    bool pause(std::chrono::milliseconds duration);
    void record(const httplib::Request& request);
    void log(std::string_view line) const;
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool knowsSystem(const std::string& systemId) const;
    std::optional<Answer> refuseCloudRequest(const httplib::Request& request) const;
    std::optional<ModelKey> modelKey(const std::string& modelId);

    Answer availablePipelines(const httplib::Request& request);
    Answer reset(const httplib::Request& request);
    Answer modelDownload(const httplib::Request& request, const Fault& fault);
    Answer storedModel(const httplib::Request& request, const Fault& fault);
    Answer runtimePackage(const httplib::Request& request, const Fault& fault);

    const CloudOptions options;
    const Site site;
    const RuntimeStore runtimes;
    FaultTable faults;
    // Zero means "pick a free port". The first listen stores the chosen port here, so later
    // listens after shutdown rebind the same number.
    uint16_t port = 0;

    std::unique_ptr<httplib::Server> server;
    std::thread serving;
    uint16_t tlsPort = 0;
    std::unique_ptr<httplib::SSLServer> tlsServer;
    std::thread tlsServing;

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    // Guarded by stopMutex. It is true from shutdown until the next listen, and pause returns
    // false at once while it is set.
    bool stopping = false;

    mutable std::mutex stateMutex;
    // One key per model id, kept for the life of the cloud, so repeated downloads of a model are
    // encrypted with the same key.
    std::map<std::string, ModelKey> modelKeys;
    // Holds at most kRememberedRequests entries; record drops the oldest.
    std::deque<RecordedRequest> recorded;
};

namespace {

// Sends a body piece by piece, applying the body faults on the way.
class BodyStream {
public:
    using Pause = std::function<bool(std::chrono::milliseconds)>;

    // Keeps its own copy of the fault, so the stream does not depend on the handler's local Fault
    // after send returns.
    BodyStream(std::unique_ptr<BodySource> source, const Fault& fault, Pause pause)
        : source(std::move(source)), fault(fault), pause(std::move(pause)) {}

    uint64_t size() const { return source->size(); }

    // The content provider is called with offset equal to the bytes delivered so far, and sent
    // tracks that. Example with 8-byte pieces and truncateAfter=10: the first piece is sent whole
    // (sent=8). The second piece exceeds 10, so kept=2, only 2 bytes are written, and false ends
    // the response after 10 bytes.
    bool write(size_t offset, httplib::DataSink& sink) {
        if (offset != sent) {
            return false;  // a range request; bodies are only produced from the start
        }
        // The chunk delay is waited before every piece. A stop during the wait ends the body
        // early.
        if (fault.chunkDelay.count() > 0 && !pause(fault.chunkDelay)) {
            return false;
        }
        if (!source->next(piece) || piece.empty()) {
            return false;
        }
        // Example: corruptAt=12 while the piece starting at sent=8 is 8 bytes long, so byte 4 of
        // that piece is bit-inverted. Corruption runs before truncation, so a corrupted byte
        // beyond the cut is never sent.
        if (fault.corruptAt && *fault.corruptAt >= sent && *fault.corruptAt - sent < piece.size()) {
            piece[*fault.corruptAt - sent] = static_cast<char>(~piece[*fault.corruptAt - sent]);
        }
        if (fault.truncateAfter && sent + piece.size() > *fault.truncateAfter) {
            const uint64_t kept = *fault.truncateAfter > sent ? *fault.truncateAfter - sent : 0;
            sink.write(piece.data(), kept);
            return false;  // closes the connection short of the announced length
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
    }

private:
    std::unique_ptr<BodySource> source;
    const Fault fault;
    const Pause pause;
    std::string piece;
    uint64_t sent = 0;
};

// Runs a bound server's loop on a thread of its own and waits a little for it to accept. The server may
// also have run and ended already; waiting longer would not change that.
std::thread serveInBackground(httplib::Server& server) {
    // The thread holds a reference to the server, so the caller must join it before destroying the
    // server, as shutdown and shutdownTls do. The wait is at most 2000 sleeps of 1 ms each.
    std::thread serving([&server] { server.listen_after_bind(); });
    for (int waited = 0; !server.is_running() && waited < 2000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return serving;
}

}  // namespace

bool LocalCloud::Impl::listen(std::string& error) {
    auto created = std::make_unique<httplib::Server>();
    // Routes are registered before binding. On a bind failure, server is left as it was, and
    // created is destroyed without ever serving.
    registerRoutes(*created);
    if (port == 0) {
        const int bound = created->bind_to_any_port("127.0.0.1");
        if (bound <= 0) {
            error = "cannot bind a port on 127.0.0.1";
            return false;
        }
        port = static_cast<uint16_t>(bound);
    } else if (!created->bind_to_port("127.0.0.1", port)) {
        error = "cannot bind 127.0.0.1:" + std::to_string(port);
        return false;
    }
    {
        // Clears the flag left by a previous shutdown. Without this, every delay in the new run
        // would end at once as if stopping.
        std::lock_guard lock(stopMutex);
        stopping = false;
    }
    server = std::move(created);
    serving = serveInBackground(*server);
    return true;
}

void LocalCloud::Impl::shutdown() {
    if (!server) {
        return;
    }
    {
        // The flag is set and waiters are notified before stop, so handlers sleeping in a fault
        // delay return right away. This lets stop and join finish without waiting out the delays.
        std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopChanged.notify_all();
    server->stop();
    serving.join();
    server.reset();
}

bool LocalCloud::Impl::listenTls(std::string& error) {
    // Starting TLS again while it runs keeps the existing listener and port.
    if (tlsServer) {
        return true;
    }
    const auto certificate = SelfSignedCertificate::create();
    if (!certificate) {
        error = "cannot make a certificate for the TLS listener";
        return false;
    }
    // The server's context takes references of its own to the certificate and the key.
    auto created =
        std::make_unique<httplib::SSLServer>(certificate->certificate.get(), certificate->key.get());
    if (!created->is_valid()) {
        error = "cannot set up the TLS listener";
        return false;
    }
    registerRoutes(*created);
    // The TLS listener always takes a free port. shutdownTls resets tlsPort to 0, so secureBaseUrl
    // is empty while TLS is down.
    const int bound = created->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        error = "cannot bind a TLS port on 127.0.0.1";
        return false;
    }
    tlsPort = static_cast<uint16_t>(bound);
    tlsServer = std::move(created);
    tlsServing = serveInBackground(*tlsServer);
    return true;
}

void LocalCloud::Impl::shutdownTls() {
    if (!tlsServer) {
        return;
    }
    tlsServer->stop();
    tlsServing.join();
    tlsServer.reset();
    tlsPort = 0;
}

// Returns true only after the whole duration passes without a stop. If stopping is already set,
// the predicate makes it return false immediately.
bool LocalCloud::Impl::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(stopMutex);
    return !stopChanged.wait_for(lock, duration, [this] { return stopping; });
}

// The same routes serve both the HTTP and the TLS listener. The system and device captures use
// '*', so an empty system id still matches and is then rejected by knowsSystem with 404.
void LocalCloud::Impl::registerRoutes(httplib::Server& routes) {
    routes.Get(R"(/system/([^/]*)/device/([^/]*)/available-pipelines)",
               handler([this](const httplib::Request& request, const Fault&) {
                   return availablePipelines(request);
               }));
    routes.Post(R"(/reset/([^/]*))",
                handler([this](const httplib::Request& request, const Fault&) { return reset(request); }));
    routes.Get(R"(/models/([^/]+)/([^/]+))",
               handler([this](const httplib::Request& request, const Fault& fault) {
                   return modelDownload(request, fault);
               }));
    routes.Get(R"(/storage/models/([^/]+)/([^/]+))",
               handler([this](const httplib::Request& request, const Fault& fault) {
                   return storedModel(request, fault);
               }));
    routes.Get(std::string(kRuntimeStorePath) + "/(.+)",
               handler([this](const httplib::Request& request, const Fault& fault) {
                   return runtimePackage(request, fault);
               }));
}

// Order per request: record, find the fault for the path (or a default-constructed Fault), wait
// its delay, then answer. A delay cut short by a stop gives a bare 503. An injected status
// replaces the route entirely, but send still applies the body faults to the "injected fault"
// text.
httplib::Server::Handler LocalCloud::Impl::handler(Route route) {
    return [this, route = std::move(route)](const httplib::Request& request, httplib::Response& response) {
        record(request);
        const Fault fault = faults.lookup(request.path).value_or(Fault{});
        if (fault.delay.count() > 0 && !pause(fault.delay)) {
            response.status = 503;
            return;
        }
        Answer answer = fault.status != 0 ? textAnswer(fault.status, "text/plain", "injected fault\n")
                                          : route(request, fault);
        log(request.method + " " + request.path + " -> " + std::to_string(answer.status));
        send(response, std::move(answer), fault);
    };
}

// A fault body replaces the route's body but keeps the route's content type. The announced length
// is the source's full size, so truncation leaves the client short of Content-Length. The stream
// is shared because the provider is a copyable callback that outlives this call.
void LocalCloud::Impl::send(httplib::Response& response, Answer answer, const Fault& fault) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    if (fault.body) {
        answer.body = std::make_unique<TextBody>(*fault.body);
    }
    if (!answer.body || answer.body->size() == 0) {
        response.set_content("", answer.contentType);
        return;
    }
    auto stream =
        std::make_shared<BodyStream>(std::move(answer.body), fault,
                                     [this](std::chrono::milliseconds duration) { return pause(duration); });
    const auto size = static_cast<size_t>(stream->size());
    response.set_content_provider(
        size, answer.contentType,
        [stream](size_t offset, size_t, httplib::DataSink& sink) { return stream->write(offset, sink); });
}

void LocalCloud::Impl::record(const httplib::Request& request) {
    // The copy is built before locking, so the lock covers only the deque update.
    RecordedRequest entry{
        request.method, request.path, {request.headers.begin(), request.headers.end()}, request.body};
    std::lock_guard lock(stateMutex);
    recorded.push_back(std::move(entry));
    if (recorded.size() > kRememberedRequests) {
        recorded.pop_front();
    }
}

void LocalCloud::Impl::log(std::string_view line) const {
    if (options.log) {
        options.log(line);
    }
}

bool LocalCloud::Impl::knowsSystem(const std::string& systemId) const {
    // An empty id is never known. With no configured system id, any non-empty id is accepted.
    return !systemId.empty() && (options.systemId.empty() || systemId == options.systemId);
}

// Checks in order: no Authorization gives 401; a token other than the configured one gives 401
// (only when one is configured); a wrong User-Agent gives 400. nullopt means the request may
// proceed.
std::optional<Answer> LocalCloud::Impl::refuseCloudRequest(const httplib::Request& request) const {
    const std::string token = request.get_header_value("Authorization");
    if (token.empty()) {
        return errorAnswer(401, "missing Authorization");
    }
    if (!options.token.empty() && token != options.token) {
        return errorAnswer(401, "unknown cloud token");
    }
    if (!request.get_header_value("User-Agent").starts_with(kUserAgentPrefix)) {
        return errorAnswer(400, "the User-Agent must begin with " + std::string(kUserAgentPrefix));
    }
    return std::nullopt;
}

// The key is created and stored under the lock, so concurrent first requests for a model share one
// key. A failed generation is not stored, so the next call tries again.
std::optional<ModelKey> LocalCloud::Impl::modelKey(const std::string& modelId) {
    std::lock_guard lock(stateMutex);
    if (const auto known = modelKeys.find(modelId); known != modelKeys.end()) {
        return known->second;
    }
    const auto key = randomModelKey();
    if (key) {
        modelKeys.emplace(modelId, *key);
    }
    return key;
}

Answer LocalCloud::Impl::availablePipelines(const httplib::Request& request) {
    const std::string systemId = request.matches[1];
    const std::string deviceId = request.matches[2];
    if (auto refusal = refuseCloudRequest(request)) {
        return std::move(*refusal);
    }
    if (!knowsSystem(systemId)) {
        return errorAnswer(404, "unknown system '" + systemId + "'");
    }
    // The site's document gets this server's base URL, so the links it builds point back here.
    return documentAnswer(site.availablePipelines({baseUrl(), systemId, deviceId}));
}

Answer LocalCloud::Impl::reset(const httplib::Request& request) {
    const std::string systemId = request.matches[1];
    if (auto refusal = refuseCloudRequest(request)) {
        return std::move(*refusal);
    }
    if (!knowsSystem(systemId)) {
        return errorAnswer(404, "unknown system '" + systemId + "'");
    }
    // Checks a prefix, so "application/json; charset=utf-8" is accepted.
    if (!request.get_header_value("Content-Type").starts_with("application/json")) {
        return errorAnswer(415, "the reset request must be application/json");
    }
    rapidjson::Document body;
    body.Parse(request.body.data(), request.body.size());
    if (body.HasParseError() || !body.IsObject()) {
        return errorAnswer(400, "the reset request is not a JSON object");
    }
    const auto system = body.FindMember("SystemId");
    const auto server = body.FindMember("ServerId");
    const auto devices = body.FindMember("Devices");
    // Validation stops at the first bad member. SystemId must equal the id in the path, ServerId
    // only has to be a string, and an empty Devices array is accepted.
    if (system == body.MemberEnd() || !system->value.IsString() || systemId != system->value.GetString()) {
        return errorAnswer(400, "\"SystemId\" must be the system id of the path");
    }
    if (server == body.MemberEnd() || !server->value.IsString()) {
        return errorAnswer(400, "\"ServerId\" must be a string");
    }
    if (devices == body.MemberEnd() || !devices->value.IsArray()) {
        return errorAnswer(400, "\"Devices\" must be an array of device ids");
    }
    std::vector<std::string> deviceIds;
    for (const auto& device : devices->value.GetArray()) {
        if (!device.IsString()) {
            return errorAnswer(400, "\"Devices\" must be an array of device ids");
        }
        // Taking the explicit length keeps device ids that contain NUL characters whole.
        deviceIds.emplace_back(device.GetString(), device.GetStringLength());
    }
    return documentAnswer(site.resetAnswer(deviceIds, {baseUrl(), systemId, ""}));
}

// Answers 307 with an empty body. The Location points at the storage route on the HTTP base URL,
// or on the TLS port when redirectToTls is set and TLS is running. missingLocation sends the 307
// with no Location.
Answer LocalCloud::Impl::modelDownload(const httplib::Request& request, const Fault& fault) {
    const std::string modelId = request.matches[1];
    const std::string fileName = request.matches[2];
    if (auto refusal = refuseCloudRequest(request)) {
        return std::move(*refusal);
    }
    if (!site.modelFile(modelId, fileName)) {
        return errorAnswer(404, "no model file '" + fileName + "' for model '" + modelId + "'");
    }
    Answer answer = textAnswer(307, "text/plain", "");
    if (fault.missingLocation) {
        return answer;
    }
    const std::string storage =
        fault.redirectToTls && tlsServer ? "https://127.0.0.1:" + std::to_string(tlsPort) : baseUrl();
    answer.headers.emplace_back("Location", storage + "/storage/models/" + modelId + "/" + fileName);
    return answer;
}

// Storage checks no token or User-Agent. It rejects any request that carries Authorization and
// serves the file encrypted with the model's remembered key.
Answer LocalCloud::Impl::storedModel(const httplib::Request& request, const Fault& fault) {
    // The storage is reached by a redirect; the cloud token must never travel there.
    if (request.has_header("Authorization")) {
        return errorAnswer(403, "the storage does not accept an Authorization header");
    }
    const std::string modelId = request.matches[1];
    const auto file = site.modelFile(modelId, request.matches[2]);
    if (!file) {
        return errorAnswer(404, "no such model file");
    }
    const auto key = modelKey(modelId);
    auto body = key ? EncryptedModelBody::open(*file, *key) : nullptr;
    if (!body) {
        return errorAnswer(500, "the model file cannot be encrypted");
    }
    Answer answer;
    answer.contentType = "application/octet-stream";
    // wrongKey takes precedence over missingKey. It sends a freshly generated key that does not
    // match the body, or an empty X-Key if generation fails.
    if (fault.wrongKey) {
        const auto otherKey = randomModelKey();
        answer.headers.emplace_back("X-Key", otherKey ? base64Encode(*otherKey) : std::string());
    } else if (!fault.missingKey) {
        answer.headers.emplace_back("X-Key", base64Encode(*key));
    }
    answer.body = std::move(body);
    return answer;
}

// The runtime store needs no token. The package path is the whole rest of the URL after
// kRuntimeStorePath. The MD5 is computed from the file, and the file is then opened for streaming;
// both must succeed.
Answer LocalCloud::Impl::runtimePackage(const httplib::Request& request, const Fault& fault) {
    const auto package = runtimes.package(request.matches[1].str());
    if (!package) {
        return errorAnswer(404, "no runtime package at " + request.path);
    }
    auto checksum = md5Hex(*package);
    auto body = FileBody::open(*package);
    if (!checksum || !body) {
        return errorAnswer(500, "the runtime package cannot be read");
    }
    // Changes only the first hex digit: '0' becomes '1' and anything else becomes '0'. For
    // example, "a3f0…" becomes "03f0…".
    if (fault.wrongChecksum) {
        (*checksum)[0] = (*checksum)[0] == '0' ? '1' : '0';
    }
    Answer answer;
    answer.contentType = "application/gzip";
    answer.headers.emplace_back("X-Checksum-Md5", *checksum);
    answer.body = std::move(body);
    return answer;
}

LocalCloud::LocalCloud(CloudOptions options) : impl(std::make_unique<Impl>(std::move(options))) {
    impl->port = impl->options.port;
}

LocalCloud::~LocalCloud() {
    stop();
}

// Can be called again: both listeners are shut down first and HTTP is rebound. If TLS then fails,
// the HTTP listener stays up and start still returns false with the TLS error.
bool LocalCloud::start(std::string& error) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(impl->options.siteDirectory, ignored)) {
        error = "the site directory " + impl->options.siteDirectory.string() + " does not exist";
        return false;
    }
    impl->shutdown();
    impl->shutdownTls();
    if (!impl->listen(error)) {
        return false;
    }
    return !impl->options.serveTls || impl->listenTls(error);
}

void LocalCloud::stop() {
    impl->shutdown();
    impl->shutdownTls();
}

uint16_t LocalCloud::port() const {
    return impl->port;
}

std::string LocalCloud::baseUrl() const {
    return impl->baseUrl();
}

std::string LocalCloud::runtimeStoreUrl() const {
    return impl->baseUrl() + std::string(kRuntimeStorePath) + "/";
}

std::string LocalCloud::secureBaseUrl() const {
    return impl->tlsServer ? "https://127.0.0.1:" + std::to_string(impl->tlsPort) : std::string();
}

void LocalCloud::setFault(const std::string& pathPrefix, const Fault& fault) {
    impl->faults.set(pathPrefix, fault);
}

void LocalCloud::clearFault(const std::string& pathPrefix) {
    impl->faults.clear(pathPrefix);
}

void LocalCloud::clearFaults() {
    impl->faults.clearAll();
}

// Refusing closes only the HTTP listener; the TLS listener keeps serving. Reopening rebinds the
// same port number, and the bind error text is discarded.
bool LocalCloud::setRefusingConnections(bool refusing) {
    if (refusing) {
        impl->shutdown();
        return true;
    }
    if (impl->server) {
        return true;
    }
    std::string error;
    return impl->listen(error);
}

// Copies under the lock, so callers get a snapshot that later requests do not change.
std::vector<RecordedRequest> LocalCloud::requests() const {
    std::lock_guard lock(impl->stateMutex);
    return {impl->recorded.begin(), impl->recorded.end()};
}

void LocalCloud::clearRequests() {
    std::lock_guard lock(impl->stateMutex);
    impl->recorded.clear();
}

}  // namespace vekcloud
