// What the host reads from its web page and writes about it: JSON nested without bound, text that
// would forge log lines, figure values that are no figures.
#include <gtest/gtest.h>

#include <vekhost/bounded_json.h>
#include <vekhost/figure_values.h>
#include <vekhost/host_log.h>
#include <string>

namespace {

// Builds `levels` opening brackets, then `inner`, then as many closing brackets; nested(2, "1")
// gives "[[1]]", which is two levels deep.
std::string nested(int levels, const std::string& inner = "") {
    return std::string(static_cast<size_t>(levels), '[') + inner +
           std::string(static_cast<size_t>(levels), ']');
}

// The cases set the limit at 256 levels. An object counts as one level, so wrapping 255 arrays in
// it makes 256 and passes, while wrapping 256 makes 257 and is refused. Brackets inside a string
// are not counted, and neither are those after an escaped quote. Closing brackets that come before
// any opening one do not hide the depth of what follows.
TEST(BoundedJson, RefusesNestingBeyondTheLimitBeforeParsing) {
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {nested(256), true},
        {nested(257), false},
        {"{\"a\":" + nested(255) + "}", true},
        {"{\"a\":" + nested(256) + "}", false},
        {"\"" + std::string(1000, '[') + "\"", true},  // brackets in a string are text
        {"[\"\\\"[[[[\"]", true},                      // an escaped quote does not end the string
        {std::string(1'000'000, '['), false},          // unclosed and deep: refused, not parsed
        {"]]]]" + nested(3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(vekhost::jsonNestsWithin(c.text), c.within);
    }
    // parseBoundedJson returns an error text, which is empty on success. A million unclosed
    // brackets fail on depth, and the message names the 256 limit. An object wrapping 200 levels
    // parses and leaves an object in `document`. A cut-off object passes the depth check but still
    // gives a parse error.
    rapidjson::Document document;
    EXPECT_NE(vekhost::parseBoundedJson(document, std::string(1'000'000, '[')).find("deeper than 256"),
              std::string::npos);
    EXPECT_EQ(vekhost::parseBoundedJson(document, "{\"a\":" + nested(200, "1") + "}"), "");
    EXPECT_TRUE(document.IsObject());
    EXPECT_NE(vekhost::parseBoundedJson(document, "{\"a\":"), "");
}

// Text is wrapped in double quotes. Newline, carriage return and escape bytes are written as \x
// and two hex digits, so outside text cannot start a log line of its own. Quotes and backslashes
// get a backslash in front. With a limit of 10, ten characters are kept and "..." follows the
// closing quote.
TEST(HostLog, TextFromOutsideIsQuotedWithControlBytesEscapedAndCut) {
    EXPECT_EQ(vekhost::quotedForLog("Reset"), "\"Reset\"");
    EXPECT_EQ(vekhost::quotedForLog("a\nvekhost: forged\r\x1b[2J"), "\"a\\x0avekhost: forged\\x0d\\x1b[2J\"");
    EXPECT_EQ(vekhost::quotedForLog("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\"");
    EXPECT_EQ(vekhost::quotedForLog(std::string(500, 'x'), 10), "\"xxxxxxxxxx\"...");
}

// figureValueProblem takes the item type, the smallest and largest polygon point count (3 and 5
// here) and the value text. An empty value is accepted. A line takes exactly 2 points, coordinates
// must lie from 0 to 1, and a numeric direction is refused. Each expected problem is matched as a
// substring of the returned text.
TEST(FigureValues, TextThatIsNoFigureIsRefusedWithItsReason) {
    struct Case {
        const char* type;
        const char* text;
        const char* problem;  // empty: accepted
    };
    const Case cases[] = {
        {"LineFigure", R"({"figure":{"points":[[0.5,0.05],[0.5,0.95]]}})", ""},
        {"LineFigure", R"({"figure":{"points":[[0,0.5],[1,0.5]]},"direction":"left"})", ""},
        {"LineFigure", "", ""},
        {"LineFigure", "garbage", "not JSON"},
        {"LineFigure", "[]", "not a JSON object"},
        {"LineFigure", R"({"points":[[0,0],[1,1]]})", "no \"figure\""},
        {"LineFigure", R"({"figure":{}})", "no \"points\""},
        {"LineFigure", R"({"figure":{"points":[[0,0]]}})", "1 point(s), and a LineFigure takes 2"},
        {"LineFigure", R"({"figure":{"points":[[0,0],["a",1]]}})", "not a pair of numbers"},
        {"LineFigure", R"({"figure":{"points":[[0,0],[1.5,1]]}})", "outside the picture"},
        {"LineFigure", R"({"figure":{"points":[[0,0],[1,1]]},"direction":7})", "direction"},
        {"BoxFigure", R"({"figure":{"points":[[0.1,0.2],[0.6,0.7]]}})", ""},
        {"PolygonFigure", R"({"figure":{"points":[[0,0],[1,0],[1,1]]}})", ""},
        {"PolygonFigure", R"({"figure":{"points":[[0,0],[1,0]]}})", "takes 3 to 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        const std::string problem = vekhost::figureValueProblem(c.type, 3, 5, c.text);
        if (std::string(c.problem).empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }

    // The model has a text field at the top and, in a section, one line figure and a Repeater of
    // count 2. The Repeater's PolygonFigure template has maxPoints 4 and a # in its name.
    const std::string model = R"({"type":"Settings","items":[{"type":"TextField","name":"note"}],
        "sections":[{"type":"Section","items":[
            {"type":"LineFigure","name":"line_a","caption":"Crossing line"},
            {"type":"Repeater","count":2,"template":{"type":"PolygonFigure","name":"mask#_b","maxPoints":4}}]}]})";
    // Only values of figure items are judged, so garbage in the text field passes. A refused value
    // is reported under its item's caption.
    EXPECT_TRUE(vekhost::checkFigureValues(model, {{"note", "garbage"}})) << "not a figure item";
    EXPECT_TRUE(vekhost::checkFigureValues(model, {{"line_a", R"({"figure":{"points":[[0,0],[1,1]]}})"}}));
    const auto line = vekhost::checkFigureValues(model, {{"line_a", "garbage"}});
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().find("\"Crossing line\" is not a figure: it is not JSON"), std::string::npos)
        << line.error();
    // "mask2_b" matches the template with 2 for #. The error reads "takes 3 to 4", so the
    // template's maxPoints sets the upper bound.
    const auto mask = vekhost::checkFigureValues(model, {{"mask2_b", R"({"figure":{"points":[[0,0]]}})"}});
    ASSERT_FALSE(mask) << "a repeated item, its number in place of #";
    EXPECT_NE(mask.error().find("takes 3 to 4"), std::string::npos) << mask.error();
    EXPECT_TRUE(vekhost::checkFigureValues(model, {{"maskx_b", "garbage"}})) << "no number: another name";
    EXPECT_TRUE(vekhost::checkFigureValues("not json", {{"line_a", "garbage"}}))
        << "without a model to read, the plugin judges";
}

}  // namespace
