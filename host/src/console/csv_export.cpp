/*
 * Builds one camera's CSV export, made of a fixed header, a row per counter value of each sample,
 * then a row per event. Rows end in CRLF. Each cell goes through csvCell, which quotes and escapes
 * it, and times are also given in UTC with milliseconds.
 */
#include <vekhost/console/csv_export.h>

#include <cstdio>
#include <ctime>

namespace vekhost {
namespace {

std::string utcTime(int64_t timestampUs) {
    // Example: 1'234'567 µs gives 1 s and 234 ms, which is "1970-01-01T00:00:01.234Z".
    const std::time_t seconds = static_cast<std::time_t>(timestampUs / 1'000'000);
    std::tm parts{};
    // Negative timestamps, and times gmtime_r cannot convert, leave the time cell empty.
    if (timestampUs < 0 || !gmtime_r(&seconds, &parts))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(timestampUs / 1000 % 1000));
    return text;
}

void appendRow(std::string& out, std::initializer_list<std::string_view> cells) {
    bool first = true;
    for (const auto cell : cells) {
        if (!first)
            out += ',';
        out += csvCell(cell);
        first = false;
    }
    out += "\r\n";
}

}  // namespace

std::string csvCell(std::string_view text) {
    std::string cell;
    // Text starting with = + - @ tab or CR gets a leading apostrophe, so spreadsheets show it as
    // text rather than run it as a formula. "-5" becomes "'-5".
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        cell += '\'';
    cell += text;
    // Only cells containing a comma, quote, CR or LF are quoted, with inner quotes doubled: a"b
    // becomes "a""b".
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string cameraCsv(const std::vector<CounterSample>& samples, const std::vector<LoggedEvent>& events) {
    std::string out;
    appendRow(out, {"kind", "sequence", "timestampUs", "time", "type", "caption", "description", "track",
                    "counter", "value"});
    for (const auto& sample : samples) {
        const std::string timestamp = std::to_string(sample.timeUs);
        const std::string time = utcTime(sample.timeUs);
        // Counter rows fill only the time columns and the counter and value columns. Event rows
        // leave the last two columns empty.
        for (const auto& [name, value] : sample.values)
            appendRow(out, {"counter", "", timestamp, time, "", "", "", "", name, std::to_string(value)});
    }
    // Events follow all counter rows, and the two are not merged by time.
    for (const auto& event : events)
        appendRow(out, {event.kind, std::to_string(event.sequence), std::to_string(event.timestampUs),
                        utcTime(event.timestampUs), event.typeId, event.caption, event.description,
                        event.trackId, "", ""});
    return out;
}

}  // namespace vekhost
