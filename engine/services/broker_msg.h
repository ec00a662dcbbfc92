// Broker messages: the URL and JSON body of every broker request kind, the
// statistics object of a finished channel, the sealing of bodies, and the
// application of a new_peer or peer_status reply to the channel.
#pragma once

#include "engine/services/service_request.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <rapidjson/document.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <string>
#include <string_view>

struct PCHANNEL;

// Base58 texts of the identity member keys (new_peer sends all eight,
// peer_status the first six) and of the cache report's first member key and
// its value prefix. They decode to the names the broker is served with.
extern const char* const broker_identity_keys_b58[8];
extern const char* const broker_report_key_b58;
extern const char* const broker_report_prefix_b58;

// The same names decoded ("app_name", ..., "broker_address", "http://").
std::string broker_identity_key(int i);
std::string broker_report_key();
std::string broker_report_prefix();

// Writes req->url and req->body for req->kind (sealed except kind 80).
int broker_build_request(PCHANNEL* ch, PREQUEST* req);
// Applies a new_peer / peer_status reply: users, qc, cdn_feed, stream_info,
// peers -> candidates. Returns the number of "peers" entries, or -1 when the
// reply is not a JSON object or has no "peers" array.
int broker_apply_response(PCHANNEL* ch, std::string_view reply);
// Same, on an already parsed reply.
int broker_apply_document(PCHANNEL* ch, const rapidjson::Value& reply);

void broker_add_stats(PCHANNEL* ch, rapidjson::Value& obj, rapidjson::Document& doc);
void broker_json_add_root_member(rapidjson::Document& doc, const char* key, const char* value);
void broker_json_add_member(rapidjson::Value& obj, const char* key, const char* value,
                            rapidjson::Document& doc);

// Zero-pads `text` to a multiple of 8 and seals it with `key` (8 bytes).
std::string broker_seal_body(const std::string& text, const uint8_t key[8]);
