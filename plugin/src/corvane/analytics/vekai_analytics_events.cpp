/*
 * Builds the host's event metadata objects. vekai_make_event sets the type, active flag, caption
 * and description, and each specialised maker formats its own description text and passes it
 * there. wholeRate turns throughput rates into whole-number strings, so that no rate, however odd,
 * reaches an integer cast it cannot fit.
 */
#include "corvane/analytics/vekai_analytics_events.h"

#include <cmath>
#include <limits>

#include "corvane/analytics/vekai_event_types.h"

namespace vekai {

namespace {

// Rates come from timing arithmetic; a non-finite or huge value must not reach an integer conversion.
std::string wholeRate(double rate) {
    // NaN or infinity prints as "0".
    if (!std::isfinite(rate))
        return "0";
    constexpr double kLargest = static_cast<double>(std::numeric_limits<int64_t>::max());
    // kLargest is 2^63, since int64 max rounds up when converted to double, so this catches every
    // magnitude the cast cannot hold; e.g. 1e19 prints 9223372036854775807.
    if (std::fabs(rate) >= kLargest)
        return std::to_string(rate < 0 ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max());
    // The cast truncates toward zero: 29.97 prints "29" and -0.5 prints "0".
    return std::to_string(static_cast<int64_t>(rate));
}

}  // namespace

EventPtr vekai_make_event(const char* typeId, bool active, const char* caption, std::string description) {
    EventPtr event(new vek::sdk::analytics::EventMetadata());
    event->setTypeId(typeId);
    event->setIsActive(active);
    event->setCaption(caption);
    event->setDescription(std::move(description));
    return event;
}

EventPtr vekai_make_category_event(const std::string& className) {
    return vekai_make_event(EventTypes::Category, true, kCategoryEventCaption, "\n" + className + "\n");
}

EventPtr vekai_make_throughput_event(const ThroughputRates& rates) {
    // Each line shows output over input; e.g. deviceOutputFps 4.9 and deviceInputFps 25.0 give
    // "Device throughput: 4 / 25 Inferences/s".
    std::string description = "\nDevice throughput: " + wholeRate(rates.deviceOutputFps) + " / " +
                              wholeRate(rates.deviceInputFps) +
                              " Inferences/s\nServer throughput: " + wholeRate(rates.engineOutputFps) +
                              " / " + wholeRate(rates.engineInputFps) + " Inferences/s\n";
    // Only this event is made inactive; the category, line crossing and counting events pass true.
    return vekai_make_event(EventTypes::Fps, false, kFpsEventCaption, std::move(description));
}

EventPtr vekai_make_line_crossing_event(uint64_t leftCrossings, uint64_t rightCrossings) {
    return vekai_make_event(
        EventTypes::LineCrossing, true, kLineCrossingEventCaption,
        "Left: " + std::to_string(leftCrossings) + "\nRight: " + std::to_string(rightCrossings));
}

EventPtr vekai_make_counting_event(const std::string& countLines) {
    return vekai_make_event(EventTypes::Counted, true, kCountedEventCaption, "\n" + countLines);
}

}  // namespace vekai
