/*
 * Turns the values of the engine's events into the JSON text handed to a listener. Each event
 * function writes its numbers as decimal text, lists the members as name and value pairs, and
 * passes them to event_json, where the JSON itself is written. The pairs sit in a vector, not a
 * map, so the members come out in the order they are listed. Nothing is kept between calls.
 */
#include "client/events.h"

#include <algorithm>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

std::string event_json(const std::vector<std::pair<std::string, std::string>>& members) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    for (const auto& [key, value] : members) {
        // Passing the sizes lets a text hold a NUL without being cut there; the writer escapes
        // quotes, backslashes and control characters.
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    w.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

std::string event_inited_text(int auth, int qvcache, int core, int auth_detail) {
    std::vector<std::pair<std::string, std::string>> m = {
        {"auth", std::to_string(auth)},
        {"qvcache", std::to_string(qvcache)},
        {"veskocore", std::to_string(core)},
    };
    // A detail of 0 means there is nothing to add, so the member is left out instead of being sent
    // as "0".
    if (auth_detail != 0) m.emplace_back("extra_errno", std::to_string(auth_detail));
    return event_json(m);
}

std::string event_start_text(const std::string& address, const std::string& qvcache, int peers) {
    return event_json({{"address", address}, {"qvcache", qvcache}, {"peers", std::to_string(peers)}});
}

std::string event_prepared_http_text(const std::string& address) {
    return event_json({{"http", address}});
}

std::string event_prepared_hls_text(int play_port, uint32_t channel_id) {
    return event_json({{"hls", "http://127.0.0.1:" + std::to_string(play_port) + "/" +
                                   std::to_string(channel_id) + "/index.m3u8"}});
}

std::string event_info_text(int buffer, uint32_t download_rate, uint32_t upload_rate,
                            uint64_t received_total, uint64_t sent_total, uint32_t hls_last_conn_s) {
    // The buffer is capped at 100 but has no lower bound. Totals are bytes cut down to whole units
    // of 1048576, so 1572864 bytes are reported as "1".
    return event_json({
        {"buffer", std::to_string(std::min(buffer, 100))},
        {"download_rate", std::to_string(download_rate)},
        {"upload_rate", std::to_string(upload_rate)},
        {"download_total", std::to_string(received_total / 1048576u)},
        {"upload_total", std::to_string(sent_total / 1048576u)},
        {"hls_last_conn", std::to_string(hls_last_conn_s)},
    });
}

std::string event_stop_text(int code, int detail) {
    std::vector<std::pair<std::string, std::string>> m = {{"errno", std::to_string(code)}};
    if (detail != 0) m.emplace_back("extra_errno", std::to_string(detail));
    return event_json(m);
}

std::string event_quit_text(int code) { return event_json({{"errno", std::to_string(code)}}); }
