// Broker client: sends one PREQUEST by HTTP POST to "<broker>/v1/<method>"
// on a libcurl multi handle that the engine loop advances once per turn,
// opens the reply (unseal, inflate, parse) and turns its "result_code" into
// the channel's stop state or applies it (broker_msg.h).
#pragma once

#include "engine/services/service_request.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct PCHANNEL;
struct PDUE;
struct PREADSET;

// Request kinds (PREQUEST.kind).
enum : int32_t {
    BROKER_NEW_CHANNEL = 26,
    BROKER_NEW_PEER = 20,
    BROKER_PEER_STATUS = 43,
    BROKER_DEL_PEER = 7,
    BROKER_DEL_CHANNEL = 6,
    BROKER_CACHE_REPORT = 80,
};

// Time-outs the callers give each kind, ms.
constexpr uint32_t broker_timeout_new_channel_ms = 20000;
constexpr uint32_t broker_timeout_new_peer_ms = 20000;
constexpr uint32_t broker_timeout_peer_status_ms = 10000;
constexpr uint32_t broker_timeout_del_peer_ms = 10000;
constexpr uint32_t broker_timeout_del_peer_quitting_ms = 2000;
constexpr uint32_t broker_timeout_del_channel_ms = 10000;
constexpr uint32_t broker_timeout_cache_report_ms = 10000;

// Most bytes a reply may bring; a longer one fails the transfer.
constexpr size_t broker_response_limit = 1u << 20;
// Most bytes an inflated reply may take (besides the 20 x its length rule).
constexpr size_t broker_inflate_limit = 8u << 20;

// Stop codes and transfer details the broker client writes.
constexpr int32_t broker_stop_request_failed = -113;
constexpr int32_t broker_detail_http_base = 100000;  // + HTTP status
constexpr int32_t broker_detail_timeout = 110000;
constexpr int32_t broker_detail_empty = 110002;

// Method name of a kind ("new_channel" ...), "" for kind 80 or unknown.
const char* broker_method_name(int32_t kind);

// Builds URL and body, sets the transfer up and adds it to the request's
// multi handle; stamps `start_ms` on the monotonic clock. Returns 0, or -1
// when the request is still in flight (it is not sent twice) or libcurl
// could not make its handles.
int broker_send(PCHANNEL* ch, PREQUEST* req);
// Advances the transfer once: 0 while running and when it completed, -1 when
// its time-out ended it, -3 when curl_multi_perform failed (kept for the next
// call). An idle request returns 0 at once.
int broker_poll(PCHANNEL* ch, PREQUEST* req);
// When a multi handle next needs a call: its sockets join the wait set
// (with the events libcurl asks for) and its time-out is reported. Nothing
// for a null handle.
void curl_multi_due(CURLM* multi, PDUE* due, PREADSET* set, const char* who);
// The same for a request in flight, with its own time-out; a request just
// sent (not yet performed) or failed locally is due at once.
void broker_request_due(const PREQUEST* req, PDUE* due, PREADSET* set);
// Completion: writes the outcome into the channel (stopped, quit, stop_code,
// stop_detail, channel_id, redirect_url, broker_apply_result ...).
int broker_handle_response(PCHANNEL* ch, PREQUEST* req);
// Steps of the completion after the transport checks: unseal the reply with
// the session key, inflate it when `deflated`, read it as one JSON object up
// to its first zero byte, turn its "result_code" into the stop state and
// apply new_peer / peer_status replies. 0, or -1 (not JSON, or a stop).
int broker_handle_reply(PCHANNEL* ch, int32_t kind, std::string* response, bool deflated);
// Releases the transfer handles and header list; empties body and response.
int broker_request_release(PCHANNEL* ch, PREQUEST* req);
// Releases the texts of a request that goes away.
void broker_request_strings_free(PREQUEST* req);

// Host override of a URL: true when `host_overrides` names its host; then
// *out_url is the URL with its host part replaced by the mapped address and
// *out_header is "Host: <host>[:<port>]". Transfers of the engine use
// service_apply_settings instead, which keeps the URL (and so TLS checks).
bool broker_host_override(const std::string& url, std::string* out_url, std::string* out_header);

// libcurl callbacks: response body (userdata: std::string*, capped at
// broker_response_limit) and header lines (userdata: curl_slist** of the
// request; "Content-Encoding: deflate", matched without regard to case,
// appends the deflate mark).
size_t broker_write_cb(char* bytes, size_t size, size_t count, void* response);
size_t broker_header_cb(char* bytes, size_t size, size_t count, void* headers);

// Program start: empties host_overrides and doh_url.
void broker_static_init();

// Run-loop step: when the status interval (plus jitter) has passed since the
// last report and the request is idle, sends a peer_status.
int broker_peer_status_tick(PCHANNEL* ch, PREQUEST* req, uint32_t jitter);

// Parses a reply text up to its first zero byte; true when it is exactly one
// JSON object (whitespace around it allowed).
bool broker_reply_is_object(const std::string& reply);
