/*
 * Checks csvCell, which turns a text into one CSV cell, and cameraCsv, which writes a camera's
 * counter samples and events as rows under a single header.
 */
#include <gtest/gtest.h>

#include <vekhost/console/csv_export.h>

namespace {

// Names and captions come from external programs: a spreadsheet must never run one as a formula.
TEST(CsvExport, CellsThatASpreadsheetWouldRunAreDefusedAndOthersQuotedAsNeeded) {
    struct Case {
        const char* text;
        const char* cell;
    };
    // Texts starting with =, +, -, @ or a tab get a leading apostrophe. Texts with a comma, quote
    // or line break are wrapped in quotes with inner quotes doubled, and the hyperlink case gets
    // both treatments. An "=" elsewhere in the text and the empty text pass unchanged.
    const Case cases[] = {
        {"Person", "Person"},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tcmd", "'\tcmd"},
        {"a,b", "\"a,b\""},
        {"Left: 1\nRight: 2", "\"Left: 1\nRight: 2\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vekhost::csvCell(c.text), c.cell) << c.text;
}

TEST(CsvExport, HoldsEachCounterSampleAndEachEventOldestFirst) {
    vekhost::CounterSample sample;
    sample.timeUs = 1'700'000'000'123'456;
    sample.values = {{"count person", 2}, {"crossings left", 5}};
    vekhost::LoggedEvent event;
    event.sequence = 7;
    event.timestampUs = 1'700'000'001'000'000;
    event.kind = "event";
    event.typeId = "vek.vekai.linecrossing";
    event.caption = "=cmd|' /C calc'!A0";
    event.description = "Left: 1\nRight: 0";
    event.trackId = "t1";
    // Lines end in CR LF. Each counter of a sample gets its own row with the event columns left
    // empty, and the event row leaves counter and value empty. The time column writes the
    // microseconds as UTC with milliseconds and drops the rest, so 123,456 µs gives .123.
    EXPECT_EQ(vekhost::cameraCsv({sample}, {event}),
              "kind,sequence,timestampUs,time,type,caption,description,track,counter,value\r\n"
              "counter,,1700000000123456,2023-11-14T22:13:20.123Z,,,,,count person,2\r\n"
              "counter,,1700000000123456,2023-11-14T22:13:20.123Z,,,,,crossings left,5\r\n"
              "event,7,1700000001000000,2023-11-14T22:13:21.000Z,vek.vekai.linecrossing,'=cmd|' /C "
              "calc'!A0,\"Left: 1\nRight: 0\",t1,,\r\n");
}

}  // namespace
