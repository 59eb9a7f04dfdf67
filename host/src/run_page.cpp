/*
 * Runs the local web page for a plugin host. serve builds a backend whose tile source is this
 * object's tiles(), starts the server, prints its address and can also write it to a file.
 * lookAtPages reports each camera's settings model and stores its notices under noticesMutex.
 * tiles adds those notices and the annotator's crossings to the counters' tiles. The destructor
 * stops the server.
 */
#include <vekhost/run_page.h>

#include <fstream>

namespace vekhost {

RunPage::RunPage(PluginHost& host, std::shared_ptr<FrameAnnotator> annotator,
                 std::shared_ptr<ConsoleMonitor> monitor, HostWebBackend::Tiles counters)
    : host(host),
      annotator(std::move(annotator)),
      monitor(std::move(monitor)),
      counters(std::move(counters)) {}

RunPage::~RunPage() {
    stop();
}

Status RunPage::serve(int port, const std::optional<std::filesystem::path>& addressFile, std::ostream& out) {
    // The backend's tile source captures this, so the server must be reset, as stop does in the
    // destructor, before this object goes.
    backend = std::make_unique<HostWebBackend>(host, annotator, monitor, [this] { return tiles(); });
    auto served = WebServer::start(*backend, port);
    if (!served)
        return Failure{served.error()};
    server = std::move(served.value());
    out << "Web page: " << server->address() << "\n";
    out.flush();
    if (addressFile) {
        // Truncates any earlier address. A file that cannot be opened leaves the stream failed, so
        // the flush check below reports it too.
        std::ofstream file(*addressFile, std::ios::trunc);
        file << server->address() << "\n";
        if (!file.flush())
            return Failure{"cannot write the web page's address to " + addressFile->string()};
    }
    return success();
}

void RunPage::lookAtPages() {
    for (int camera = 0; camera < host.cameraCount(); ++camera) {
        auto page = host.deviceSettings(camera);
        if (!page)
            continue;
        reporter.report(host.camera(camera).name, page->model);
        std::lock_guard lock(noticesMutex);
        // Notices are kept by camera index, and a later call replaces a camera's earlier entry.
        notices[camera] = pageNotices(page->model);
    }
}

void RunPage::stop() {
    server.reset();
}

std::vector<CameraTile> RunPage::tiles() const {
    std::vector<CameraTile> result = counters();
    std::lock_guard lock(noticesMutex);
    for (size_t camera = 0; camera < result.size(); ++camera) {
        if (annotator)
            result[camera].crossings = annotator->crossings(result[camera].id);
        // Tiles are matched to notices by position, so the counter list must come in camera-index
        // order.
        const auto found = notices.find(static_cast<int>(camera));
        if (found != notices.end())
            result[camera].notices = found->second;
    }
    return result;
}

}  // namespace vekhost
