// The texts of the listener events: compact JSON objects (no blanks, no line
// breaks) whose members come in a fixed order and whose values are all
// strings, numbers written as decimal text.
#ifndef VESKO_CLIENT_EVENTS_H
#define VESKO_CLIENT_EVENTS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One object of string members in the given order, written compactly.
std::string event_json(const std::vector<std::pair<std::string, std::string>>& members);

std::string event_inited_text(int auth, int qvcache, int core, int auth_detail);
std::string event_start_text(const std::string& address, const std::string& qvcache, int peers);
std::string event_prepared_http_text(const std::string& address);
std::string event_prepared_hls_text(int play_port, uint32_t channel_id);
std::string event_info_text(int buffer, uint32_t download_rate, uint32_t upload_rate,
                            uint64_t received_total, uint64_t sent_total, uint32_t hls_last_conn_s);
std::string event_stop_text(int code, int detail);
std::string event_quit_text(int code);

#endif
