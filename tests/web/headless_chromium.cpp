/*
 * Drives a headless Chromium child process over the DevTools remote-debugging pipe. Commands are
 * NUL-terminated JSON written to the child's descriptor 3, and answers are read from its
 * descriptor 4. call numbers each command, writes it whole, and keeps taking messages from
 * readMessage until the answer with its own id arrives; readMessage keeps partial reads in pending
 * between calls. open creates the page target and stores the session id that in-page calls
 * (evaluate, screenshot) carry, so it has to succeed first. Failing steps leave their reason in
 * failure for error() to report.
 */
#include "headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace webtest {
namespace {

// Quotes and escapes text as a JSON string literal, so method names, URLs and scripts can be
// spliced into the hand-built command text.
std::string jsonString(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

// Serialises a parsed value back to compact JSON text, the form in which results and errors are
// handed on.
std::string jsonOf(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Base64 decoding: each character adds six bits, and a byte is emitted whenever eight or more are
// held; for example "TQ" gives T = 19 and Q = 16, twelve bits 1232, so one byte (1232 >> 4) & 0xff
// = 77 with four bits left over.
std::string base64Decoded(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        // Padding, line breaks and any other character outside the alphabet are skipped rather
        // than treated as an error.
        if (value < 0)
            continue;
        // Only the low bits matter: at most twelve bits are pending at once, and the mask on
        // output drops the bits already emitted.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    return out;
}

}  // namespace

// Gives the browser path only when this process can execute it; an empty VEK_CHROMIUM counts as
// unset.
std::optional<std::filesystem::path> HeadlessChromium::program() {
    const char* chosen = std::getenv("VEK_CHROMIUM");
    const std::filesystem::path path = chosen && *chosen ? chosen : "/usr/bin/chromium";
    if (access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path;
}

// Pipe or fork failure leaves pid at or below zero, so running() is false and failure says why; a
// failed exec still leaves a child, which exits with 127 and surfaces later as a closed pipe.
HeadlessChromium::HeadlessChromium(const std::filesystem::path& program,
                                   const std::filesystem::path& profileDir) {
    int toBrowser[2];
    int fromBrowser[2];
    // Close-on-exec keeps these pipe ends out of the browser; only the copies on 3 and 4, which
    // dup2 makes without that flag, survive execv.
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
        failure = "no pipes";
        return;
    }
    const std::string profile = "--user-data-dir=" + profileDir.string();
    std::vector<std::string> arguments = {program.string(),
                                          "--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-extensions",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--remote-debugging-pipe",
                                          profile,
                                          "about:blank"};
    pid = fork();
    if (pid == 0) {
        // The protocol's pipe: commands on descriptor 3, answers on 4.
        dup2(toBrowser[0], 3);
        dup2(fromBrowser[1], 4);
        // The browser's stdout and stderr go to /dev/null so they do not mix with the test's own
        // output.
        const int quiet = ::open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the atexit handlers and stream buffers the
        // child inherited through fork.
        _exit(127);
    }
    // The parent closes the child's ends, so a read on answers sees end of file once the browser
    // exits.
    close(toBrowser[0]);
    close(fromBrowser[1]);
    commands = toBrowser[1];
    answers = fromBrowser[0];
    if (pid < 0)
        failure = "cannot start " + program.string();
}

// Closing commands gives the browser end of input; it is then sent SIGTERM and reaped so no zombie
// remains.
HeadlessChromium::~HeadlessChromium() {
    if (commands >= 0)
        close(commands);
    if (answers >= 0)
        close(answers);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Returns one NUL-terminated message, reading more from the pipe as needed; bytes past the
// terminator stay in pending for the next call.
std::optional<std::string> HeadlessChromium::readMessage(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const size_t end = pending.find('\0');
        if (end != std::string::npos) {
            std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            return message;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each round, so repeated polls still end at the one
        // deadline.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{answers, POLLIN, 0};
        // A timeout or interrupted poll just loops; the deadline check above then ends the wait.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = read(answers, buffer, sizeof(buffer));
        // End of file or a read error means the browser has gone away.
        if (got <= 0) {
            failure = "the browser closed its pipe";
            return std::nullopt;
        }
        pending.append(buffer, static_cast<size_t>(got));
    }
}

// Answers are matched by id; an error member becomes the failure text, and an answer with no
// result gives an empty object.
std::optional<std::string> HeadlessChromium::call(const std::string& method, const std::string& params,
                                                  std::chrono::milliseconds limit, bool inPage) {
    const int id = nextId++;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonString(method) + ",\"params\":" + params;
    if (inPage)
        message += ",\"sessionId\":" + jsonString(session);
    message += "}";
    // The pipe protocol separates messages with a NUL byte.
    message.push_back('\0');
    // write may take only part of the message, so it loops until every byte is sent.
    for (size_t sent = 0; sent < message.size();) {
        const ssize_t wrote = write(commands, message.data() + sent, message.size() - sent);
        if (wrote <= 0) {
            failure = "cannot write to the browser";
            return std::nullopt;
        }
        sent += static_cast<size_t>(wrote);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto text = readMessage(deadline);
        if (!text) {
            // A reason already set, such as the browser closing its pipe, is kept instead of the
            // timeout text.
            if (failure.empty())
                failure = method + " had no answer in time";
            return std::nullopt;
        }
        rapidjson::Document answer;
        // Messages without an integer id, such as protocol events, or carrying another command's
        // id, are skipped while waiting.
        if (answer.Parse(text->c_str()).HasParseError() || !answer.IsObject() || !answer.HasMember("id") ||
            !answer["id"].IsInt() || answer["id"].GetInt() != id)
            continue;
        if (answer.HasMember("error")) {
            failure = method + ": " + jsonOf(answer["error"]);
            return std::nullopt;
        }
        return answer.HasMember("result") ? jsonOf(answer["result"]) : std::string("{}");
    }
}

// Creates a target at the URL, attaches to it in flattened mode to get a session id, then polls
// every 100 ms for up to thirty seconds until the page reports that URL with readyState complete.
bool HeadlessChromium::open(const std::string& url) {
    using namespace std::chrono_literals;
    const auto created = call("Target.createTarget", "{\"url\":" + jsonString(url) + "}", 30s, false);
    if (!created)
        return false;
    rapidjson::Document target;
    target.Parse(created->c_str());
    const auto attached = call(
        "Target.attachToTarget",
        "{\"targetId\":" + jsonString(target["targetId"].GetString()) + ",\"flatten\":true}", 30s, false);
    if (!attached)
        return false;
    rapidjson::Document attachment;
    attachment.Parse(attached->c_str());
    // Kept for every later in-page call, which sends it as sessionId.
    session = attachment["sessionId"].GetString();
    // Until the page has loaded, evaluations may meet the blank page's context going away.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto loaded = evaluate("location.href + ' ' + document.readyState", 5s);
        // evaluate returns JSON text, so the string is compared with its quotes: for URL u the
        // answer must be the quoted text "u complete".
        if (loaded && *loaded == "\"" + url + " complete\"")
            return true;
        std::this_thread::sleep_for(100ms);
    }
    // The last evaluation's failure, if any, is appended to explain why the page never counted as
    // loaded.
    failure = "the page " + url + " did not load: " + failure;
    return false;
}

// awaitPromise lets the expression return a promise and waits for it; returnByValue makes the
// answer carry the value itself.
std::optional<std::string> HeadlessChromium::evaluate(const std::string& expression,
                                                      std::chrono::milliseconds limit) {
    const auto result =
        call("Runtime.evaluate",
             "{\"expression\":" + jsonString(expression) + ",\"awaitPromise\":true,\"returnByValue\":true}",
             limit, true);
    if (!result)
        return std::nullopt;
    rapidjson::Document answer;
    answer.Parse(result->c_str());
    if (answer.HasMember("exceptionDetails")) {
        failure = "the script threw: " + jsonOf(answer["exceptionDetails"]);
        return std::nullopt;
    }
    const auto& value = answer["result"];
    // An undefined result carries no value member and is reported as the text null.
    return value.HasMember("value") ? jsonOf(value["value"]) : std::string("null");
}

// Sizes the viewport to the page's scroll height before capturing, so the PNG shows the whole page
// at the given width.
bool HeadlessChromium::screenshot(const std::filesystem::path& path, int width) {
    using namespace std::chrono_literals;
    const auto height = evaluate("document.documentElement.scrollHeight", 10s);
    if (!height)
        return false;
    // atoi reads the JSON number text, and the height is clamped: 150 becomes 200 and 12000
    // becomes 8000.
    const int pageHeight = std::clamp(std::atoi(height->c_str()), 200, 8000);
    if (!call("Emulation.setDeviceMetricsOverride",
              "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(pageHeight) +
                  ",\"deviceScaleFactor\":1,\"mobile\":false}",
              10s, true))
        return false;
    // The page lays itself out again at the new size before the picture is taken.
    evaluate("new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)))", 10s);
    // The capture comes back as base64 text in data, which is decoded before it is written.
    const auto captured = call("Page.captureScreenshot", "{\"format\":\"png\"}", 30s, true);
    if (!captured)
        return false;
    rapidjson::Document answer;
    answer.Parse(captured->c_str());
    if (!answer.IsObject() || !answer.HasMember("data") || !answer["data"].IsString()) {
        failure = "the screenshot had no data";
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << base64Decoded(answer["data"].GetString());
    // A failed open or write leaves the stream in a failed state, which flush reports here.
    if (!file.flush()) {
        failure = "cannot write " + path.string();
        return false;
    }
    return true;
}

}  // namespace webtest
