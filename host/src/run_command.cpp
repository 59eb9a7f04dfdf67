/*
 * Runs a set of simulated cameras through a plugin host and reports what came back. runCameras
 * builds a Run. Run opens one frame source per camera and creates the metadata recorder, an
 * optional frame annotator and a console monitor. It obtains the engine and adds each camera with
 * its own CameraFeeder, and may serve a run page. It then starts the feeders and polls for a stop
 * condition, printing status each second. Afterwards it stops the feeders, waits for outstanding
 * answers, releases the host and prints a summary. Per-camera figures come from CameraLine
 * snapshots that join feeder and recorder statistics, while rates come from the monitor. Any setup
 * failure goes through fail, which stops whatever has started and releases the host. The summary
 * turns refused frames, source errors, broken lock step or a recorder write failure into a failed
 * status.
 */
#include <vekhost/run_command.h>

#include <vekhost/camera_feeder.h>
#include <vekhost/console/console_monitor.h>
#include <vekhost/host_log.h>
#include <vekhost/pattern_source.h>
#include <vekhost/run_page.h>
#include <vekhost/stable_ids.h>
#include <vekhost/video_file_source.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace vekhost {
namespace {

using Clock = std::chrono::steady_clock;

// How often watch and drain check their stop conditions, which also bounds how late a stop is
// noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Minimum gap between status lines; the actual gap is the elapsed time, rounded up to the next
// poll.
constexpr auto kStatusInterval = std::chrono::seconds(1);

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Text longer than the 63 characters the buffer holds is truncated by snprintf.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Example: 12345 µs becomes "12.3" (milliseconds).
std::string milliseconds(int64_t microseconds) {
    return fixed(static_cast<double>(microseconds) / 1000.0, 1);
}

// A frame rate of zero or less means as fast as possible, and a positive rate means that fixed
// rate. Without a rate, synthetic patterns use fixed rate at Pace's default and video files keep
// their own pace.
Pace paceFor(const RunOptions& options) {
    Pace pace;
    if (options.framesPerSecond && *options.framesPerSecond <= 0) {
        pace.mode = Pace::Mode::asFastAsPossible;
    } else if (options.framesPerSecond) {
        pace.mode = Pace::Mode::fixedRate;
        pace.framesPerSecond = *options.framesPerSecond;
    } else {
        pace.mode = options.videos.empty() ? Pace::Mode::fixedRate : Pace::Mode::filePace;
    }
    return pace;
}

// Videos are reused round-robin: 3 cameras and 2 videos give videos[0], videos[1], videos[0]. The
// first file that fails to open aborts with its error, and sources already opened are discarded.
Outcome<std::vector<std::unique_ptr<FrameSource>>> openSources(const RunOptions& options) {
    std::vector<std::unique_ptr<FrameSource>> sources;
    for (int camera = 0; camera < options.cameras; ++camera) {
        if (options.videos.empty()) {
            sources.push_back(
                std::make_unique<PatternSource>(options.syntheticWidth, options.syntheticHeight));
            continue;
        }
        const auto& path = options.videos[static_cast<size_t>(camera) % options.videos.size()];
        auto source = VideoFileSource::open(path, options.loop);
        if (!source)
            return Failure{source.error()};
        sources.push_back(std::move(source.value()));
    }
    return sources;
}

// One camera's counters at one moment; watch keeps the previous one to compute per-interval packet
// rates.
struct CameraLine {
    std::string name;
    std::string id;
    FeederStatistics feeder;
    CameraStatistics metadata;
};

// Only the packet rate comes from the two snapshots; every other rate comes from the monitor.
// seconds is at least kStatusInterval, so it is never zero here.
void printStatus(std::ostream& out, const CameraLine& now, const CameraLine& before, double seconds,
                 const std::string& source, const RateFigures& rates) {
    const double packetsPerSecond =
        static_cast<double>(now.metadata.packets - before.metadata.packets) / seconds;
    out << now.name << " [" << source << "]: pushed " << fixed(rates.pushedPerSecond, 1) << "/s, inferred "
        << fixed(rates.inferredPerSecond, 1) << "/s";
    if (rates.pluginInferredPerSecond)
        out << " (plugin says " << fixed(*rates.pluginInferredPerSecond, 0) << "/s)";
    out << ", refused " << fixed(rates.refusedPerSecond, 1) << "/s, out " << fixed(packetsPerSecond, 1)
        << " pkt/s | frames pushed " << rates.pushed << ", inferred " << rates.inferred << ", refused "
        << rates.refused << ", unanswered " << rates.unanswered << " | objects " << now.metadata.objects
        << ", events " << now.metadata.events << ", best shots " << now.metadata.bestShots
        << (rates.starved ? " | under 1 inference/s" : "") << "\n";
    out.flush();
}

void printRates(std::ostream& out, const std::string& label, const RateFigures& rates, double seconds) {
    out << "  " << label << ": frames pushed " << rates.pushed << ", inferred " << rates.inferred
        << ", refused " << rates.refused << ", unanswered " << rates.unanswered << ", inferred per second "
        << fixed(seconds > 0 ? static_cast<double>(rates.inferred) / seconds : 0, 1) << "\n";
}

void printCounts(std::ostream& out, const std::string& label, const FeederStatistics& feeder,
                 const CameraStatistics& metadata) {
    // Clamped at zero, so extra object packets never show as a negative count of unanswered
    // frames.
    const int64_t unanswered = std::max<int64_t>(0, feeder.framesPushed - metadata.objectPackets);
    out << "  " << label << ": frames in " << feeder.framesPushed << ", object packets "
        << metadata.objectPackets << ", objects " << metadata.objects << ", event packets "
        << metadata.eventPackets << ", events " << metadata.events << ", best shots " << metadata.bestShots
        << ", other packets " << metadata.otherPackets << ", frames without an object packet " << unanswered
        << ", push errors " << feeder.pushErrors << ", diagnostic events " << metadata.diagnosticEvents
        << "\n";
}

// Holds everything one run creates. host, options and out are references, so they must outlive it;
// runCameras keeps Run on its stack for the call.
class Run {
public:
    Run(PluginHost& host, const RunOptions& options, std::ostream& out, const std::atomic<bool>* interrupt)
        : host(host), options(options), out(out), interrupt(interrupt) {}

    Status execute() {
        auto sources = openSources(options);
        if (!sources)
            return fail(sources.error());
        auto created = MetadataRecorder::create(options.metadataOut);
        if (!created)
            return fail(created.error());
        // recorder is set from here on, so line() and summarise can rely on it.
        recorder = created.value();
        if (options.framesOut) {
            annotator = std::make_shared<FrameAnnotator>(
                *options.framesOut,
                std::chrono::milliseconds(static_cast<int64_t>(options.frameIntervalSeconds * 1000)));
            recorder->annotateInto(annotator);
            // Needs annotator already set; clips exist only when frames are written out.
            recordClips();
        }
        monitor = std::make_shared<ConsoleMonitor>(options.webPort.has_value());
        recorder->observeInto(monitor);
        // The engine is obtained before any camera is added. A failure here still goes through
        // fail, which releases the host.
        if (Status engine = host.obtainEngine(); !engine)
            return fail(engine.error());

        const std::string serverId = host.utilityProvider().settings().serverId;
        for (int camera = 0; camera < options.cameras; ++camera) {
            const CameraDescription description = cameraDescription(serverId, camera);
            auto added = host.addCamera(description, recorder);
            if (!added)
                return fail(added.error());
            // openSources made exactly options.cameras sources, so indexing by camera is in range;
            // each source is moved into its feeder.
            feeders.push_back(std::make_unique<CameraFeeder>(
                host, added.value(), std::move(sources.value()[static_cast<size_t>(camera)]),
                paceFor(options), options.frames));
            // annotator is null when no frames directory was given; it is passed on regardless.
            feeders.back()->annotateInto(annotator);
            feeders.back()->observeInto(monitor);
            if (options.lockStep)
                feeders.back()->lockStepWith(LockStep{
                    // The answer limit is rounded to milliseconds: 2.5 s becomes 2500 ms.
                    recorder, std::chrono::milliseconds(std::llround(options.answerLimitSeconds * 1000))});
            auto page = host.deviceSettings(added.value());
            // With no settings page there is no crossing line, and the monitor is told so
            // explicitly.
            const auto line = page ? crossingLineOf(page->values) : std::nullopt;
            monitor->setCrossingLine(description.id, line);
            if (annotator && line)
                annotator->setCrossingLine(description.id, *line);
            logInfo("camera " + description.name + " (" + description.id + ") fed from " +
                    feeders.back()->source().description());
        }

        // The counters callback captures this, so the page is stopped in both execute and fail
        // before Run goes away.
        runPage = std::make_unique<RunPage>(host, annotator, monitor, [this] { return counters(); });
        if (options.webPort)
            if (Status served = runPage->serve(*options.webPort, options.webAddressFile, out); !served)
                return fail(served.error());

        // Both the run-length limit in watch and the first status interval are measured from here.
        started = Clock::now();
        for (auto& feeder : feeders)
            feeder->start();
        watch();
        for (auto& feeder : feeders)
            feeder->stop();
        // Splits pushing time from the time spent waiting for answers, and both go into the
        // summary.
        const auto pushingEnded = Clock::now();
        drain();
        const double pushing = secondsBetween(started, pushingEnded);
        const double waiting = secondsBetween(pushingEnded, Clock::now());
        runPage->stop();
        // Packets delivered while the plugin shuts down are counted too.
        host.release();
        // Clips are closed only after release, so frames annotated during shutdown can still reach
        // them.
        if (annotator)
            clips = annotator->finishClips();
        return summarise(pushing, waiting);
    }

private:
    // Stops only what exists so far: feeders created before the failure, the page if it was built.
    // The host is released either way.
    Status fail(const std::string& message) {
        for (auto& feeder : feeders)
            feeder->stop();
        if (runPage)
            runPage->stop();
        host.release();
        return Failure{message};
    }

    // Gives the run page the same snapshots the console shows, one tile per feeder in camera
    // order.
    std::vector<CameraTile> counters() const {
        std::vector<CameraTile> result;
        for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
            const CameraLine current = line(camera);
            CameraTile tile;
            tile.id = current.id;
            tile.name = current.name;
            tile.source = feeders[static_cast<size_t>(camera)]->source().description();
            tile.framesIn = current.feeder.framesPushed;
            tile.objectPackets = current.metadata.objectPackets;
            tile.objects = current.metadata.objects;
            tile.events = current.metadata.events;
            tile.pushErrors = current.feeder.pushErrors;
            tile.rates = monitor->rates(current.id);
            result.push_back(std::move(tile));
        }
        return result;
    }

    // Zero or fewer clip seconds turns clips off. Without a frame-rate option the clip rate passed
    // is 0.
    void recordClips() {
        if (options.clipSeconds <= 0)
            return;
        const auto format = availableClipFormat();
        if (!format) {
            logInfo("no video encoder in this FFmpeg: no annotated clips, only frames");
            return;
        }
        annotator->recordClips(*format,
                               std::chrono::milliseconds(static_cast<int64_t>(options.clipSeconds * 1000)),
                               options.framesPerSecond.value_or(0));
    }

    // A null interrupt pointer means the run cannot be interrupted.
    bool interrupted() const { return interrupt && interrupt->load(); }

    // The same index addresses host cameras, feeders and recorder statistics, which holds because
    // cameras and feeders are added together in one loop.
    CameraLine line(int camera) const {
        return CameraLine{host.camera(camera).name, host.camera(camera).id,
                          feeders[static_cast<size_t>(camera)]->statistics(), recorder->statistics(camera)};
    }

    // With no feeders this is true, so watch returns at its first poll.
    bool allFinished() const {
        for (const auto& feeder : feeders)
            if (!feeder->statistics().finished)
                return false;
        return true;
    }

    // Each poll checks, in order, for an interrupt, the time limit and all feeders finished. A
    // status line is printed only once a full interval has passed. before is then replaced so each
    // line covers just the last interval.
    void watch() {
        std::vector<CameraLine> before;
        for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera)
            before.push_back(line(camera));
        auto lastStatus = started;
        for (;;) {
            std::this_thread::sleep_for(kPollInterval);
            const auto now = Clock::now();
            if (interrupted()) {
                logInfo("interrupted; stopping the cameras");
                return;
            }
            // Example: with seconds = 10 the loop ends at the first poll at least 10 s after
            // start.
            if (options.seconds && secondsBetween(started, now) >= *options.seconds)
                return;
            if (allFinished())
                return;
            if (now - lastStatus >= kStatusInterval) {
                monitor->tick(wallClockUs());
                runPage->lookAtPages();
                const double seconds = secondsBetween(lastStatus, now);
                for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
                    CameraLine current = line(camera);
                    printStatus(out, current, before[static_cast<size_t>(camera)], seconds,
                                feeders[static_cast<size_t>(camera)]->source().description(),
                                monitor->rates(current.id));
                    before[static_cast<size_t>(camera)] = std::move(current);
                }
                lastStatus = now;
            }
        }
    }

    // A camera counts as answered once its object packets reach its frames pushed.
    bool everyFrameAnswered() const {
        for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
            const CameraLine current = line(camera);
            if (current.metadata.objectPackets < current.feeder.framesPushed)
                return false;
        }
        return true;
    }

    // The plugin answers asynchronously; frames pushed last still have their answers on the way.
    void drain() {
        // Waits at most drainSeconds, e.g. 5 s, and stops sooner once every frame is answered or
        // on an interrupt.
        const auto deadline = Clock::now() + std::chrono::duration<double>(options.drainSeconds);
        while (!everyFrameAnswered() && !interrupted() && Clock::now() < deadline)
            std::this_thread::sleep_for(kPollInterval);
    }

    Status summarise(double pushing, double waiting) {
        FeederStatistics totalFeeder;
        CameraStatistics total;
        std::vector<std::string> problems;
        out << "Summary after " << fixed(pushing, 1) << " s of pushing and " << fixed(waiting, 1)
            << " s waiting for answers, " << feeders.size() << " camera(s):\n";
        for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
            const CameraLine current = line(camera);
            printCounts(out, current.name + " (" + current.id + ")", current.feeder, current.metadata);
            totalFeeder.framesPushed += current.feeder.framesPushed;
            totalFeeder.pushErrors += current.feeder.pushErrors;
            total.objectPackets += current.metadata.objectPackets;
            total.objects += current.metadata.objects;
            total.eventPackets += current.metadata.eventPackets;
            total.events += current.metadata.events;
            total.bestShots += current.metadata.bestShots;
            total.otherPackets += current.metadata.otherPackets;
            total.diagnosticEvents += current.metadata.diagnosticEvents;
            if (current.feeder.pushErrors > 0)
                problems.push_back(current.name + ": " + std::to_string(current.feeder.pushErrors) +
                                   " frame(s) refused, first: " + current.feeder.firstPushError);
            if (!current.feeder.sourceError.empty())
                problems.push_back(current.name + ": " + current.feeder.sourceError);
            if (!current.feeder.lockStepFailure.empty())
                problems.push_back(current.name +
                                   ": lock step broken, the run is void: " + current.feeder.lockStepFailure);
        }
        printCounts(out, "Total", totalFeeder, total);
        // In lock step, answered frames are reported per camera, with the failure text when the
        // run became void.
        if (options.lockStep)
            for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
                const CameraLine current = line(camera);
                out << "  " << current.name << " in lock step: " << current.feeder.framesAnswered << " of "
                    << current.feeder.framesPushed << " frame(s) answered"
                    << (current.feeder.lockStepFailure.empty() ? ""
                                                               : "; void: " + current.feeder.lockStepFailure)
                    << "\n";
            }
        for (int camera = 0; camera < static_cast<int>(feeders.size()); ++camera) {
            const CameraLine current = line(camera);
            printRates(out, current.name, monitor->rates(current.id), pushing);
        }
        // With no pushing time the overall input rate is left out rather than divided by zero.
        if (pushing > 0)
            out << "  Frames in per second: "
                << fixed(static_cast<double>(totalFeeder.framesPushed) / pushing, 1) << "\n";
        const LatencySummary latency = recorder->latency();
        // In lock step frames carry their own times, not the time of their push.
        if (latency.samples > 0 && !options.lockStep)
            out << "  Latency from push to object packet: p50 " << milliseconds(latency.p50Us) << " ms, p90 "
                << milliseconds(latency.p90Us) << " ms, p99 " << milliseconds(latency.p99Us) << " ms, max "
                << milliseconds(latency.maxUs) << " ms over " << latency.samples << " packet(s)"
                << (latency.keptSamples < latency.samples
                        ? " (percentiles from a sample of " + std::to_string(latency.keptSamples) + ")"
                        : std::string())
                << "\n";
        if (options.metadataOut)
            out << "  Metadata written to " << options.metadataOut->string() << "\n";
        if (annotator)
            out << "  Annotated frames: " << annotator->imagesWritten() << " written to "
                << annotator->directory().string() << "\n";
        for (const auto& clip : clips)
            out << "  Annotated clip: " << clip.string() << "\n";
        out.flush();
        // The write failure is checked after everything has been printed, so the summary appears
        // even when the run fails.
        if (const auto failure = recorder->writeFailure())
            problems.push_back(*failure);
        if (problems.empty())
            return success();
        std::string message = "the run had failures:";
        for (const auto& problem : problems)
            message += "\n  " + problem;
        return Failure{message};
    }

    PluginHost& host;
    const RunOptions& options;
    std::ostream& out;
    const std::atomic<bool>* interrupt;
    std::shared_ptr<MetadataRecorder> recorder;
    std::shared_ptr<FrameAnnotator> annotator;
    std::shared_ptr<ConsoleMonitor> monitor;
    std::vector<std::filesystem::path> clips;
    std::unique_ptr<RunPage> runPage;
    std::vector<std::unique_ptr<CameraFeeder>> feeders;
    Clock::time_point started;
};

}  // namespace

// Cameras are numbered from 1. Camera 0 on server S is named "Camera 1" with its id from
// stableId("S/camera/1").
CameraDescription cameraDescription(const std::string& serverId, int camera) {
    const std::string number = std::to_string(camera + 1);
    return CameraDescription{stableId(serverId + "/camera/" + number), "Camera " + number};
}

Status runCameras(PluginHost& host, const RunOptions& options, std::ostream& out,
                  const std::atomic<bool>* interrupt) {
    Run run(host, options, out, interrupt);
    return run.execute();
}

}  // namespace vekhost
