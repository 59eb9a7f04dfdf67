// A camera's counter history and events as CSV for a spreadsheet. Names and captions come from
// external programs, so a cell that a spreadsheet would run as a formula is defused.
#pragma once

#include <vekhost/console/counter_history.h>
#include <vekhost/console/event_log.h>
#include <string>
#include <string_view>
#include <vector>

namespace vekhost {

// One CSV cell: text beginning with =, +, -, @ (or a tab or carriage return, which some spreadsheets
// skip before looking) gets a leading ', and text with a comma, quote or line break is quoted.
std::string csvCell(std::string_view text);

// "kind,sequence,timestampUs,time,type,caption,description,track,counter,value": a "counter" row per
// sample and counter, then an "event" or "bestShot" row per event, oldest first; times in UTC.
std::string cameraCsv(const std::vector<CounterSample>& samples, const std::vector<LoggedEvent>& events);

}  // namespace vekhost
