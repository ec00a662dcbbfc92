// One HTTP request of a service client (broker, cache broker, and the other
// service clients that run on the engine thread), and the process-wide
// settings every HTTP client of the engine applies.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// One request record. The caller owns it: it sets `kind`, `start_ms` and
// `timeout_ms`, the sender fills the rest. While `easy` is null the request is
// idle; a request in flight is never sent again.
struct PREQUEST {
    CURL* easy = nullptr;          // made by the sender, released with the transfer
    CURLM* multi = nullptr;        // the multi handle driving this one transfer
    CURLSH* share = nullptr;       // only in PLOCAL.dns_share: the process-wide DNS cache
    curl_slist* headers = nullptr; // request headers; the header callback appends the deflate mark
    int32_t kind = 0;              // request kind (broker.h)
    int32_t running = 0;           // transfers still running on `multi`; 0 while idle
    uint32_t start_ms = 0;         // send time, CLOCK_MONOTONIC ms (low 32 bits), stamped by the sender
    uint32_t timeout_ms = 0;       // ms after start_ms at which the request counts as timed out
    std::string url;               // the request URL
    std::string body;              // the body as sent (sealed except for kind 80)
    std::string response;          // bytes received; after completion the opened reply
    curl_slist* connect_to = nullptr; // host-override entry (CURLOPT_CONNECT_TO), freed with the handles
    int32_t local_failure = 0;     // CURLcode of a request that was refused before it started
};

// Process-wide HTTP client settings. Read under `service_settings_mutex`;
// write them through the setters below (the client's configuration may run on
// another thread than the engine).
//   host_overrides: host name -> fixed IPv4 address text (byte-wise order)
//   doh_url:        DNS-over-HTTPS service URL, empty for none
//   ca_bundle:      file of trusted CAs for HTTPS, empty for the system bundle
extern std::map<std::string, std::string> host_overrides;
extern std::string doh_url;
extern std::string ca_bundle;
extern std::mutex service_settings_mutex;

void service_set_host_override(const std::string& host, const std::string& address);
void service_clear_host_overrides();
// Accepts only a value beginning with "https://"; anything else empties it.
void service_set_doh_url(const std::string& url);
void service_set_ca_bundle(const std::string& path);

// Applies the process-wide settings to an easy handle about to fetch `url`:
// certificate and host-name verification (with `ca_bundle` when set), the
// host override through CURLOPT_CONNECT_TO (the URL, the Host header, TLS SNI
// and the certificate check keep the real host name), and DNS over HTTPS for
// a host that is not a dotted address. Every HTTP client of the engine calls
// this once per transfer. `connect_to` must outlive the transfer; the helper
// stores its list there (free it with curl_slist_free_all). Returns 0, or
// CURLE_COULDNT_RESOLVE_HOST for a host under ".invalid" that no override
// names: such a name is never resolved (RFC 6761), and the caller must fail
// the request without starting its transfer.
int service_apply_settings(CURL* easy, const std::string& url, curl_slist** connect_to);
