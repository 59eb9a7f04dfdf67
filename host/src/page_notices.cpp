/*
 * Pulls the visible, non-empty "Banner" texts out of a settings-page model. NoticeReporter logs
 * each one only if it was absent from the same camera's previous page, keeping the last notice
 * list of each camera in a map.
 */
#include <vekhost/page_notices.h>

#include <rapidjson/document.h>

#include "json_members.h"

#include <vekhost/host_log.h>

#include <algorithm>

namespace vekhost {

std::vector<std::string> pageNotices(const std::string& model) {
    std::vector<std::string> notices;
    forEachObjectIn(model, "items", [&notices](const rapidjson::Value& item) {
        const auto type = item.FindMember("type");
        const auto text = item.FindMember("text");
        const auto visible = item.FindMember("visible");
        if (type == item.MemberEnd() || !type->value.IsString() ||
            std::string(type->value.GetString()) != "Banner" || text == item.MemberEnd() ||
            !text->value.IsString() || text->value.GetStringLength() == 0)
            return;
        // A missing "visible" member counts as visible; only an explicit false hides the banner.
        if (visible != item.MemberEnd() && visible->value.IsFalse())
            return;
        notices.emplace_back(text->value.GetString(), text->value.GetStringLength());
    });
    return notices;
}

std::vector<std::string> NoticeReporter::fresh(const std::string& camera,
                                               const std::vector<std::string>& notices) {
    // operator[] creates an empty list for a camera seen for the first time, so all of its notices
    // count as new.
    std::vector<std::string>& before = previous[camera];
    std::vector<std::string> news;
    for (const auto& notice : notices)
        if (std::find(before.begin(), before.end(), notice) == before.end())
            news.push_back(notice);
    // The list is replaced whole, so a notice that vanishes and later returns is logged again.
    before = notices;
    return news;
}

void NoticeReporter::report(const std::string& camera, const std::string& model) {
    for (const auto& notice : fresh(camera, pageNotices(model)))
        logInfo(camera + ": " + notice.substr(0, notice.find('\n')));
}

}  // namespace vekhost
