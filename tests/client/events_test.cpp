// The listener event texts: compact JSON, fixed member order, string values.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "client/events.h"

namespace {

// Member names in order, and every value a string.
std::vector<std::string> member_order(const std::string& text) {
    // rapidjson keeps members in the order of the text, which is what lets this check the order.
    // Failures come back as a one-entry list that matches no expected names, so the caller's
    // comparison fails and prints the reason.
    rapidjson::Document d;
    d.Parse(text.c_str());
    std::vector<std::string> names;
    if (d.HasParseError() || !d.IsObject()) return {"<not an object>"};
    for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it) {
        if (!it->value.IsString()) return {"<not a string>"};
        names.emplace_back(it->name.GetString());
    }
    return names;
}

TEST(Events, ExactTexts) {
    // The rules behind the figures: extra_errno is left out when it is 0, a buffer of 137 is
    // capped at 100, and the totals are whole units of 1048576 bytes rounded down, so 3 * 1048576
    // + 1048575 gives "3" and 1048575 alone gives "0".
    struct Case {
        std::string got, want;
    } cases[] = {
        {event_inited_text(0, 0, 0, 0), R"({"auth":"0","qvcache":"0","veskocore":"0"})"},
        {event_inited_text(-203, -183, 0, 100503),
         R"({"auth":"-203","qvcache":"-183","veskocore":"0","extra_errno":"100503"})"},
        {event_inited_text(0, 0, -302, 0), R"({"auth":"0","qvcache":"0","veskocore":"-302"})"},
        {event_start_text("vesko://abc", "10.0.0.5:3903:17", 3),
         R"({"address":"vesko://abc","qvcache":"10.0.0.5:3903:17","peers":"3"})"},
        {event_start_text("vskp://a/1", "", 0), R"({"address":"vskp://a/1","qvcache":"","peers":"0"})"},
        {event_prepared_http_text("http://127.0.0.1:8903/mpegts_live"), R"({"http":"http://127.0.0.1:8903/mpegts_live"})"},
        {event_prepared_hls_text(8902, 1234), R"({"hls":"http://127.0.0.1:8902/1234/index.m3u8"})"},
        {event_info_text(137, 125000, 0, 3u * 1048576u + 1048575u, 1048575u, 12),
         R"({"buffer":"100","download_rate":"125000","upload_rate":"0","download_total":"3","upload_total":"0","hls_last_conn":"12"})"},
        {event_stop_text(-104, 0), R"({"errno":"-104"})"},
        {event_stop_text(-113, 110000), R"({"errno":"-113","extra_errno":"110000"})"},
        {event_quit_text(0), R"({"errno":"0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Events, ValuesAreEscapedAndOrderHolds) {
    // The value holds a quote, a backslash and a real line feed; each must come out as a
    // two-character escape.
    std::string t = event_start_text("a\"b\\c\n", "x", 1);
    EXPECT_EQ(t, R"({"address":"a\"b\\c\n","qvcache":"x","peers":"1"})");
    EXPECT_EQ(member_order(t), (std::vector<std::string>{"address", "qvcache", "peers"}));
    EXPECT_EQ(member_order(event_info_text(1, 2, 3, 4, 5, 6)),
              (std::vector<std::string>{"buffer", "download_rate", "upload_rate", "download_total",
                                        "upload_total", "hls_last_conn"}));
    // None of the inputs has a space, so one found here could only come from the formatting.
    EXPECT_EQ(t.find(' '), std::string::npos);
}

}  // namespace
