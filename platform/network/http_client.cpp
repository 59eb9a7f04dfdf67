/*
 * An HTTP client built on libcurl's multi interface. It sends one GET or POST at a time, follows
 * redirects itself hop by hop, and streams the body to the caller on demand. request() starts one
 * easy transfer per hop and drives it with driveUntil() until onHeader marks a final head
 * complete; that head is then published in `head`. onBody collects body bytes in `buffered` and
 * pauses the transfer past kBodyBufferLimit; fetchMessageBodyBuffer() drains them and resumes.
 * Callers use doGet()/doPost(), then response(), then the fetch calls until eof().
 */
#include "vek/network/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace vek::network::http {

namespace {

using Clock = std::chrono::steady_clock;

// Above this much unread body the transfer pauses until the caller takes it.
constexpr size_t kBodyBufferLimit = 256 * 1024;
// The longest single wait for network events; waits are cut short by pleaseStop() anyway.
constexpr std::chrono::milliseconds kLongestPoll{1000};

// Let unique_ptr release curl handles and header lists with the matching curl cleanup call.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl_global_init runs once per process, before the first multi handle is made, even when clients
// are constructed on several threads at once.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Texts of different length are never equal. Casting to unsigned char keeps tolower defined for
// bytes above 127.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Headers with these names go only to the original server, whatever scope they were added with.
bool carriesCredentials(std::string_view name) {
    return equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Proxy-Authorization") ||
           equalsIgnoringCase(name, "Cookie");
}

// HTTP token characters: visible ASCII except separators. Controls, space and bytes of 127 or
// above are rejected.
bool isTokenCharacter(unsigned char c) {
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    return c > 32 && c < 127 && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// The name must be a non-empty token, and the value must hold no CR, LF or NUL, so a value cannot
// end its line and start another header. The explicit length 3 keeps the NUL in the set.
bool isValidHeader(std::string_view name, std::string_view value) {
    return !name.empty() && std::ranges::all_of(name, isTokenCharacter) &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Leading spaces and tabs are stripped, as are trailing spaces, tabs, CR and LF, so "  OK\r\n"
// gives "OK". All-blank text gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "HTTP/1.1 200 OK" or "HTTP/2 200"; none for any other line.
std::optional<StatusLine> parseStatusLine(std::string_view line) {
    if (!line.starts_with("HTTP/")) {
        return std::nullopt;
    }
    const auto space = line.find(' ');
    // A space is needed with three characters after it: in "HTTP/1.1 200" the space is at 8 and
    // the size is 12, which passes.
    if (space == std::string_view::npos || line.size() < space + 4) {
        return std::nullopt;
    }
    const std::string_view code = line.substr(space + 1, 3);
    if (!std::ranges::all_of(code, [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    StatusLine status;
    status.version = std::string(line.substr(0, space));
    // For example, "204" gives 2*100 + 0*10 + 4 = 204.
    status.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    status.reasonPhrase = std::string(trim(line.substr(space + 4)));
    return status;
}

// Only these codes are followed; 300, 304 and all others are returned as the final response.
bool isRedirect(int statusCode) {
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 ||
           statusCode == 308;
}

}  // namespace

// Version "HTTP/2", code 200 and an empty reason give "HTTP/2 200".
std::string StatusLine::toString() const {
    std::string text = version + " " + std::to_string(statusCode);
    if (!reasonPhrase.empty()) {
        text += " " + reasonPhrase;
    }
    return text;
}

// Fields are appended without merging, so duplicates stay in arrival order.
void HttpHeaders::add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
}

// The first field whose name matches, ignoring case, wins; later duplicates are not returned.
std::optional<std::string> HttpHeaders::getHeaderValue(std::string_view name) const {
    const auto found = std::ranges::find_if(
        fields, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
    if (found == fields.end()) {
        return std::nullopt;
    }
    return found->second;
}

struct HttpClient::Impl {
    struct AdditionalHeader {
        std::string name;
        std::string value;
        HeaderScope scope;
    };

    // multi stays null if curl_multi_init fails, and request() then refuses every call.
    explicit Impl(ssl::Adapter tlsAdapter) : adapter(tlsAdapter) {
        initialiseCurlOnce();
        multi.reset(curl_multi_init());
    }
    // The transfer is taken out of the multi handle and freed while multi still exists.
    ~Impl() { endTransfer(); }

    bool request(const Url& url, bool post, const std::string& contentType, std::string body);
    bool startTransfer(const Url& target, bool post, const std::string& contentType, bool toOriginalServer);
    void endTransfer();
    void abortTransfer();
    void collectResult();
    void resume();
    template <class Done>
    bool driveUntil(Done done);

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal,
                          curl_off_t upNow);

    const ssl::Adapter adapter;
    // This is an idle limit, not a total: driveUntil() fails only after this long without
    // activity. Zero or less disables it.
    std::chrono::milliseconds timeout = kDefaultTimeout;
    int maxRedirects = kDefaultMaxRedirects;
    // Names are unique, ignoring case, because addAdditionalHeader() first removes any earlier
    // entry.
    std::vector<AdditionalHeader> additionalHeaders;
    // Atomic so that pleaseStop() can set it while driveUntil() is running.
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<CURLM, MultiDeleter> multi;

    // The response handed to the caller, once a request's final head has arrived.
    std::optional<Response> head;

    // The transfer in progress: one per request, or per hop of a redirected request.
    std::unique_ptr<CURL, EasyDeleter> easy;
    // curl keeps only the pointer passed with CURLOPT_HTTPHEADER, so the list must outlive the
    // transfer.
    std::unique_ptr<curl_slist, ListDeleter> requestHeaders;
    // CURLOPT_POSTFIELDS points into this string, so it must not change while a POST transfer
    // runs.
    std::string requestBody;
    // Each status line replaces the whole head, which discards interim 1xx heads.
    Response incomingHead;
    bool headComplete = false;
    // Body bytes received but not yet taken by the caller.
    std::string buffered;
    bool paused = false;
    // finished means no more data will arrive; completed is true only when curl reported CURLE_OK.
    bool finished = false;
    bool completed = false;
    // Stays set across the hops of one request; only the next request() clears it.
    bool certificateRejected = false;
    Clock::time_point lastActivity;
    // The last progress counts seen; only a change in them resets the idle clock.
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
};

bool HttpClient::Impl::request(const Url& url, bool post, const std::string& contentType, std::string body) {
    endTransfer();
    head.reset();
    certificateRejected = false;
    // This runs after head is cleared, so a refused request leaves no earlier response visible.
    if (stopRequested.load() || !multi || !url.isValid()) {
        return false;
    }
    requestBody = std::move(body);
    Url target = url;
    int redirectsLeft = maxRedirects;
    for (;;) {
        // Whether restricted headers are sent depends on the origin of the URL the caller asked
        // for, not the previous hop.
        if (!startTransfer(target, post, contentType, target.sameOrigin(url))) {
            return false;
        }
        // Only the head is awaited; the body keeps streaming in the easy handle for the fetch
        // calls.
        if (!driveUntil([this] { return headComplete; })) {
            endTransfer();
            return false;
        }
        const int statusCode = incomingHead.statusLine.statusCode;
        const auto location = incomingHead.headers.getHeaderValue("Location");
        // A redirect without Location, or one after the budget is spent, is the final response:
        // with maxRedirects 0, a 302 is returned to the caller.
        if (!isRedirect(statusCode) || redirectsLeft <= 0 || !location) {
            break;
        }
        Url next = target.resolved(*location);
        if (!next.isValid()) {
            break;
        }
        --redirectsLeft;
        // As browsers do: only 307 and 308 repeat a POST; the others continue with a GET.
        if (post && statusCode != 307 && statusCode != 308) {
            post = false;
            // Cleared so that later GET hops send no body.
            requestBody.clear();
        }
        target = std::move(next);
    }
    // The easy handle stays alive after the head is copied, because its body is still to be read.
    head = incomingHead;
    return true;
}

bool HttpClient::Impl::startTransfer(const Url& target, bool post, const std::string& contentType,
                                     bool toOriginalServer) {
    endTransfer();
    easy.reset(curl_easy_init());
    if (!easy) {
        return false;
    }
    curl_slist* list = nullptr;
    const auto append = [&list](const std::string& line) {
        if (curl_slist* extended = curl_slist_append(list, line.c_str())) {
            list = extended;
            return true;
        }
        return false;
    };
    // If any append fails, the transfer fails rather than send a request missing a header.
    bool listComplete = true;
    for (const auto& header : additionalHeaders) {
        const bool restricted =
            header.scope == HeaderScope::originalServerOnly || carriesCredentials(header.name);
        // On a POST, a caller-added Content-Type is dropped so only the contentType argument is
        // sent.
        if ((restricted && !toOriginalServer) || (post && equalsIgnoringCase(header.name, "Content-Type"))) {
            continue;
        }
        // curl sends "Name;" as a header with an empty value, whereas "Name:" would suppress it.
        listComplete &= append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (post) {
        listComplete &= append("Content-Type: " + contentType);
    }
    // Bodies are small or already known to the server; waiting for "100 Continue" only adds latency.
    listComplete &= append("Expect:");
    // The list is owned before the check so that it is freed on failure too.
    requestHeaders.reset(list);
    if (!listComplete) {
        return false;
    }

    CURL* handle = easy.get();
    // curl copies string options, so the temporary from toString() may die after this call.
    curl_easy_setopt(handle, CURLOPT_URL, target.toString().c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Stops curl from using signals, which would disturb other threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Requests go straight to the server, whatever proxy the process environment names.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Redirects are followed here, hop by hop, so that each hop gets only the headers it may see.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // With verification on, the peer chain is checked and level 2 also requires the host name to
    // match; with it off, both checks are skipped.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, adapter.verifyCertificate ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, adapter.verifyCertificate ? 2L : 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, requestHeaders.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    // The callbacks receive this Impl, which sits behind unique_ptr and so does not move.
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    // Enables onProgress, which keeps the idle clock and the stop flag working during slow
    // uploads.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the body. The explicit size sends bodies containing NUL bytes
        // whole.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestBody.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    // Per-hop state is reset here, so nothing from a redirect response leaks into the next hop.
    incomingHead = Response{};
    headComplete = false;
    buffered.clear();
    paused = false;
    finished = false;
    completed = false;
    downloaded = 0;
    uploaded = 0;
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
        easy.reset();
        return false;
    }
    return true;
}

void HttpClient::Impl::endTransfer() {
    if (easy) {
        curl_multi_remove_handle(multi.get(), easy.get());
        easy.reset();
    }
    requestHeaders.reset();
    buffered.clear();
    paused = false;
    // finished is set so that eof() holds and the fetch calls do not try to drive a missing
    // transfer.
    finished = true;
    completed = false;
}

void HttpClient::Impl::abortTransfer() {
    // Removing the handle closes its connection; what was buffered is no longer a valid prefix to
    // hand out after a failure was reported.
    if (easy) {
        curl_multi_remove_handle(multi.get(), easy.get());
        easy.reset();
    }
    buffered.clear();
    finished = true;
    completed = false;
}

void HttpClient::Impl::collectResult() {
    int queued = 0;
    // All queued messages are drained; only the current easy handle's result counts.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
            finished = true;
            // A connection dropped mid-body sets finished but leaves completed false.
            completed = message->data.result == CURLE_OK;
            certificateRejected = certificateRejected ||
                                  message->data.result == CURLE_PEER_FAILED_VERIFICATION ||
                                  message->data.result == CURLE_SSL_CACERT_BADFILE;
        }
    }
}

void HttpClient::Impl::resume() {
    // Acts only when onBody paused the transfer. Unpausing may let curl deliver its held data
    // through onBody at once.
    if (paused && easy && !finished) {
        paused = false;
        curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
}

// Runs perform, collects results, tests the condition, then waits for socket activity. Returns
// false on stop, error, idle timeout, or an ending without done().
template <class Done>
bool HttpClient::Impl::driveUntil(Done done) {
    lastActivity = Clock::now();
    for (;;) {
        if (stopRequested.load()) {
            abortTransfer();
            return false;
        }
        int running = 0;
        if (!easy || curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            abortTransfer();
            return false;
        }
        collectResult();
        // done() is checked before finished, so a transfer that ends just as its condition holds
        // still counts as success.
        if (done()) {
            return true;
        }
        if (finished) {
            return false;
        }
        auto wait = kLongestPoll;
        if (timeout.count() > 0) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
            if (idle >= timeout) {
                abortTransfer();
                return false;
            }
            // For example, a 300 ms timeout after 120 ms idle waits at most 180 ms.
            wait = std::min(wait, timeout - idle);
        }
        // curl_multi_poll returns early on socket activity or on the wakeup sent by pleaseStop().
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)),
                        nullptr);
    }
}

// curl calls this once per header line, including those of interim and redirect heads.
size_t HttpClient::Impl::onHeader(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t length = size * count;
    impl.lastActivity = Clock::now();
    if (impl.headComplete) {
        return length;  // trailers after a chunked body
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    // An interim "HTTP/1.1 100 Continue" then a blank line leaves headComplete false; the
    // following "HTTP/1.1 200 OK" head then completes at its blank line.
    if (auto status = parseStatusLine(line)) {
        impl.incomingHead = Response{std::move(*status), {}};
    } else if (line.empty()) {
        // An interim "1xx" head is followed by the real one.
        impl.headComplete = impl.incomingHead.statusLine.statusCode >= 200;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        impl.incomingHead.headers.add(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    // Any return value other than the full length would make curl abort the transfer.
    return length;
}

size_t HttpClient::Impl::onBody(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    impl.lastActivity = Clock::now();
    // The limit is checked before appending, so buffered can overshoot by one delivery: 250 KiB
    // plus a 16 KiB chunk gives 266 KiB, and the next call pauses. curl keeps the paused data and
    // delivers it again after unpausing.
    if (impl.buffered.size() >= kBodyBufferLimit) {
        impl.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    impl.buffered.append(data, size * count);
    return size * count;
}

int HttpClient::Impl::onProgress(void* self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto& impl = *static_cast<Impl*>(self);
    if (downNow != impl.downloaded || upNow != impl.uploaded) {
        impl.downloaded = downNow;
        impl.uploaded = upNow;
        impl.lastActivity = Clock::now();
    }
    // A nonzero return makes curl abort the transfer with an error.
    return impl.stopRequested.load() ? 1 : 0;
}

HttpClient::HttpClient(ssl::Adapter adapter) : impl(std::make_unique<Impl>(adapter)) {}

HttpClient::~HttpClient() = default;

// Read on every pass of driveUntil(), so it also affects a transfer already under way.
void HttpClient::setAllTimeouts(std::chrono::milliseconds timeout) {
    impl->timeout = timeout;
}

// Returns false and leaves the list unchanged for an invalid header; otherwise replaces any header
// of the same name, ignoring case.
bool HttpClient::addAdditionalHeader(std::string name, std::string value, HeaderScope scope) {
    if (!isValidHeader(name, value)) {
        return false;
    }
    removeAdditionalHeader(name);
    impl->additionalHeaders.push_back({std::move(name), std::move(value), scope});
    return true;
}

void HttpClient::removeAdditionalHeader(std::string_view name) {
    std::erase_if(impl->additionalHeaders, [&](const Impl::AdditionalHeader& header) {
        return equalsIgnoringCase(header.name, name);
    });
}

// A negative count is clamped to 0, meaning no redirect is followed.
void HttpClient::setMaxNumberOfRedirects(int count) {
    impl->maxRedirects = std::max(count, 0);
}

bool HttpClient::doGet(const Url& url) {
    return impl->request(url, false, {}, {});
}

bool HttpClient::doPost(const Url& url, std::string contentType, std::string body) {
    return impl->request(url, true, contentType, std::move(body));
}

// Empty until a request has returned true.
const std::optional<Response>& HttpClient::response() const {
    return impl->head;
}

// Returns nullopt when there is no head or the transfer did not end with CURLE_OK, so a truncated
// body is never returned.
std::optional<std::string> HttpClient::fetchEntireMessageBody() {
    if (!impl->head) {
        return std::nullopt;
    }
    std::string body;
    while (!eof()) {
        body += fetchMessageBodyBuffer();
    }
    if (!impl->completed) {
        return std::nullopt;
    }
    return body;
}

std::string HttpClient::fetchMessageBodyBuffer() {
    if (!impl->head) {
        return {};
    }
    // The transfer is driven only when nothing is buffered. After it ends, the result may be an
    // empty string.
    if (impl->buffered.empty() && !impl->finished) {
        impl->resume();
        impl->driveUntil([this] { return !impl->buffered.empty() || impl->finished; });
    }
    std::string chunk;
    // The swap hands out everything buffered and leaves the buffer empty; resuming then lets curl
    // deliver data it held back.
    chunk.swap(impl->buffered);
    impl->resume();
    return chunk;
}

bool HttpClient::eof() const {
    // Also true after an abort or timeout, since both set finished and clear buffered.
    return !impl->head || (impl->finished && impl->buffered.empty());
}

bool HttpClient::hasRequestSucceeded() const {
    return impl->head.has_value() && impl->finished && impl->completed;
}

bool HttpClient::certificateRejected() const {
    return impl->certificateRejected;
}

// The flag is never cleared, so every later request() returns false at once. The wakeup cuts short
// a wait already in progress.
void HttpClient::pleaseStop() {
    impl->stopRequested.store(true);
    if (impl->multi) {
        curl_multi_wakeup(impl->multi.get());
    }
}

}  // namespace vek::network::http
