// Broker client: transport, completion and result codes of broker requests,
// and the process-wide HTTP client settings.

#include "engine/services/broker.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/des_seal.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/services/broker_msg.h"
#include "engine/window/channel.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"

// Runs broker requests as non-blocking libcurl transfers and turns their outcome into channel
// state. broker_send starts a request on its own easy and multi handle, broker_request_due tells
// the event loop when to look again, and broker_poll drives the transfer, completes it and then
// releases it. Completion maps transfer, time-out and HTTP failures to stop codes and hands a
// usable body to broker_handle_reply, which unseals, inflates, parses and applies it. The override
// map, DNS over HTTPS address and certificate path are process-wide and read or changed under
// service_settings_mutex.
std::map<std::string, std::string> host_overrides;
// Empty means that libcurl resolves names in its usual way.
std::string doh_url;
// Empty leaves libcurl's own default certificate store in use.
std::string ca_bundle;
std::mutex service_settings_mutex;

namespace {

// The deflate mark the header callback appends to the request's header list.
constexpr const char kDeflateMark[] = "Content-Encoding: deflate";

void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    // Equal sizes are required before the loop indexes both views with one counter. The casts
    // matter because tolower is undefined for negative char values.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // libcurl hands over header lines with their line ending, so carriage return and newline are
    // stripped at the back too; without that "deflate" would not compare equal.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool ends_with_invalid_tld(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // The leading dot makes the match stop at a label border: "a.INVALID." matches once its final
    // dot is gone, while "notinvalid" does not.
    constexpr std::string_view tld = ".invalid";
    return iequals(host, "invalid") ||
           (host.size() > tld.size() && iequals(host.substr(host.size() - tld.size()), tld));
}

bool kind_is(int32_t kind, std::initializer_list<int32_t> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The "[Start]" address as printed: control characters dropped.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

bool timed_out(const PREQUEST* req) {
    // Unsigned 32-bit subtraction stays right when the clock wraps: a start of 4294967000 and a
    // current value of 200 give 496 ms elapsed. A request is still in time when exactly timeout_ms
    // have passed.
    return static_cast<uint32_t>(static_cast<uint32_t>(clock_mono_ms()) - req->start_ms) > req->timeout_ms;
}

// The completion, with the time-out decided by the caller.
int broker_complete(PCHANNEL* ch, PREQUEST* req, bool expired) {
    // 1. The transfer's own result. A request that timed out has none.
    bool have_result = false;
    int32_t transfer_code = 0;
    // A refused request was not added to the multi handle, so no message would arrive for it; its
    // stored code stands in for the transfer result.
    if (req->local_failure) {
        have_result = true;
        transfer_code = req->local_failure;
    } else if (req->multi) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(req->multi, &left)) {
            if (m->msg == CURLMSG_DONE) {
                have_result = true;
                transfer_code = static_cast<int32_t>(m->data.result);
            }
        }
    }
    // Written for success as well, so a 0 here replaces the detail of an earlier request. The
    // steps below may overwrite it with a more specific value.
    if (have_result) ch->stop_detail = transfer_code;
    // 2. HTTP status.
    long status = 0;
    if (req->easy) curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &status);
    const int32_t kind = req->kind;
    // 3. Cache reports: nothing is read.
    if (kind == BROKER_CACHE_REPORT) return 0;
    // 4. Transfer failure. The decision uses this transfer's own code, never a
    // code an earlier request left in stop_detail.
    if (have_result && transfer_code != 0) {
        // Peer status failures are ignored at this and the later checks, so one lost report does
        // not stop the channel; broker_peer_status_tick sends another after its interval.
        if (kind == BROKER_PEER_STATUS) return 0;
        ch->stopped = 1;
        ch->stop_code = broker_stop_request_failed;
        return -1;
    }
    // 5. Time-out.
    if (expired) {
        if (kind == BROKER_PEER_STATUS) return 0;
        ch->stopped = 1;
        ch->stop_code = broker_stop_request_failed;
        ch->stop_detail = broker_detail_timeout;
        return -1;
    }
    // 6. HTTP status.
    if (status != 200) {
        if (kind == BROKER_NEW_CHANNEL) {
            // A refused new channel sets quit instead of stopped, and stop_detail keeps the
            // transfer code rather than the HTTP status.
            ch->quit = 1;
            ch->stop_code = broker_stop_request_failed;
            return -1;
        }
        if (kind == BROKER_NEW_PEER) {
            ch->stop_detail = broker_detail_http_base + static_cast<int32_t>(status);
            ch->stopped = 1;
            ch->stop_code = broker_stop_request_failed;
            return -1;
        }
        if (kind == BROKER_PEER_STATUS) return 0;
        // del_peer and del_channel: the reply is read on.
    }
    // 7. Too short to be a reply.
    if (req->response.size() <= 9) {
        if (kind == BROKER_PEER_STATUS) return 0;
        ch->stopped = 1;
        ch->stop_code = broker_stop_request_failed;
        ch->stop_detail = broker_detail_empty;
        return -1;
    }
    // 8 to 12: open, read and apply the reply.
    curl_slist* last = req->headers;
    while (last && last->next) last = last->next;
    const bool deflated = last && last->data && strstr(last->data, kDeflateMark);
    return broker_handle_reply(ch, kind, &req->response, deflated);
}

}  // namespace

// ------------------------------------------------------------- settings --

void service_set_host_override(const std::string& host, const std::string& address) {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    host_overrides[host] = address;
}

void service_clear_host_overrides() {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    host_overrides.clear();
}

void service_set_doh_url(const std::string& url) {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    doh_url = url.rfind("https://", 0) == 0 ? url : std::string();
}

void service_set_ca_bundle(const std::string& path) {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    ca_bundle = path;
}

int service_apply_settings(CURL* easy, const std::string& url, curl_slist** connect_to) {
    // The lock is held while the settings are handed over. libcurl copies string options, so later
    // changes to these strings do not affect a transfer that is already set up.
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
    PURL u{};
    if (url_parse(url.c_str(), &u) != 0) return 0;  // libcurl reports the bad URL
    std::string host = u.host ? u.host : "";
    url_free(&u);
    // Overrides are looked up before the ".invalid" test, so a mapped ".invalid" host can still be
    // connected to.
    auto it = host_overrides.find(host);
    if (it != host_overrides.end() && !host.empty()) {
        // Connect to the mapped address, keeping the URL: the Host header, TLS
        // SNI and the certificate's host-name check all see the real name.
        std::string entry = host + "::" + it->second + ":";
        curl_slist* l = curl_slist_append(nullptr, entry.c_str());
        if (l) {
            if (*connect_to) curl_slist_free_all(*connect_to);
            *connect_to = l;
            // libcurl does not copy this list. The caller owns it through connect_to and has to
            // keep it until the transfer is over, then free it.
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, l);
        }
        return 0;
    }
    if (ends_with_invalid_tld(host)) return CURLE_COULDNT_RESOLVE_HOST;
    if (!doh_url.empty() && !host.empty() && !std::isdigit(static_cast<unsigned char>(host.back())))
        curl_easy_setopt(easy, CURLOPT_DOH_URL, doh_url.c_str());
    return 0;
}

// --------------------------------------------------------------- client --

const char* broker_method_name(int32_t kind) {
    switch (kind) {
    case BROKER_NEW_CHANNEL: return "new_channel";
    case BROKER_NEW_PEER: return "new_peer";
    case BROKER_PEER_STATUS: return "peer_status";
    case BROKER_DEL_PEER: return "del_peer";
    case BROKER_DEL_CHANNEL: return "del_channel";
    default: return "";
    }
}

// Clears the overrides and the DNS over HTTPS address but keeps ca_bundle as it was set.
void broker_static_init() {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    host_overrides.clear();
    doh_url.clear();
}

bool broker_host_override(const std::string& url, std::string* out_url, std::string* out_header) {
    std::lock_guard<std::mutex> lk(service_settings_mutex);
    if (host_overrides.empty()) return false;
    PURL u{};
    if (url_parse(url.c_str(), &u) != 0) return false;
    std::string host = u.host ? u.host : "";
    int32_t port = u.port;
    url_free(&u);
    auto it = host_overrides.find(host);
    if (it == host_overrides.end() || host.empty()) return false;
    // Only the host part is replaced; the same text elsewhere (in the path)
    // stays as it is.
    size_t at = url.find("://");
    // The host has to follow "://" directly; if something else stands there, such as a user name,
    // the URL is not rewritten.
    if (at == std::string::npos || url.compare(at + 3, host.size(), host) != 0) return false;
    *out_url = url.substr(0, at + 3) + it->second + url.substr(at + 3 + host.size());
    *out_header = "Host: " + host;
    if (port != 0) {
        *out_header += ':';
        *out_header += std::to_string(port);
    }
    return true;
}

size_t broker_write_cb(char* bytes, size_t size, size_t count, void* response) {
    auto* r = static_cast<std::string*>(response);
    size_t n = size * count;
    // Testing n first keeps the subtraction from wrapping below zero, and comparing against the
    // remainder avoids overflow in a sum.
    if (n > broker_response_limit || r->size() > broker_response_limit - n) return 0;  // fails the transfer
    r->append(bytes, n);
    return n;
}

size_t broker_header_cb(char* bytes, size_t size, size_t count, void* headers) {
    size_t n = size * count;
    // The bytes carry no terminating zero, so the view takes its length from n.
    std::string_view line(bytes, n);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Encoding") &&
        iequals(trim(line.substr(colon + 1)), "deflate")) {
        auto** list = static_cast<curl_slist**>(headers);
        // Appending to a non-empty list keeps its head, so the pointer libcurl already holds as
        // the request headers stays valid. When the append fails, the old list is kept.
        if (curl_slist* l = curl_slist_append(*list, kDeflateMark)) *list = l;
    }
    // libcurl treats a count other than n as an error, so lines of no interest are reported as
    // consumed too.
    return n;
}

int broker_send(PCHANNEL* ch, PREQUEST* req) {
    if (req->easy || !ch->local) return -1;  // in flight: never sent twice
    curl_global_once();
    req->easy = curl_easy_init();
    req->multi = curl_multi_init();
    // Both handles are needed. Resetting them to null after a partial failure matters because a
    // non-null easy marks the request as in flight and would block later sends.
    if (!req->easy || !req->multi) {
        if (req->easy) curl_easy_cleanup(req->easy);
        if (req->multi) curl_multi_cleanup(req->multi);
        req->easy = nullptr;
        req->multi = nullptr;
        return -1;
    }
    // Starts at 1 so that the request does not look finished before the first curl_multi_perform
    // has reported a real count.
    req->running = 1;
    req->headers = nullptr;
    req->local_failure = 0;
    req->response.clear();
    // Time-outs run on the monotonic clock from this moment.
    req->start_ms = static_cast<uint32_t>(clock_mono_ms());

    broker_build_request(ch, req);

    CURL* e = req->easy;
    curl_easy_setopt(e, CURLOPT_URL, req->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl reads the body from this memory during the transfer, so req->body must not change
    // until broker_request_release has run.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req->body.size()));
    PREQUEST* dns = ch->local->dns_share;
    // The shared handle is used by this transfer until its easy handle is cleaned up, so it has to
    // outlive the request.
    if (dns && dns->share) curl_easy_setopt(e, CURLOPT_SHARE, dns->share);
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 3600L);

    curl_slist* h = nullptr;
    auto add = [&h](const std::string& line) {
        // A failed append returns null; keeping h then loses that one header instead of leaking
        // the whole list.
        if (curl_slist* l = curl_slist_append(h, line.c_str())) h = l;
    };
    if (req->kind == BROKER_CACHE_REPORT) {
        add("Content-Type: application/vnd.qvbrk");
        add("X-Message-Seed: 0");
    } else {
        add("Content-Type: application/vnd.brk");
        std::string id = hex_from_bytes(ch->local->peer_id, 8);
        add((ch->authenticated == 1 ? "X-Message-Seed-1: " : "X-Message-Seed: ") + id);
    }
    add("Accept-Encoding: deflate");
    req->headers = h;

    // strnlen bounds the read if the proxy text fills its array without a terminator. The
    // temporary string may go away at once because libcurl copies it.
    size_t proxy_len = strnlen(ch->proxy, sizeof ch->proxy);
    if (proxy_len > 0) curl_easy_setopt(e, CURLOPT_PROXY, std::string(ch->proxy, proxy_len).c_str());

    int refused = service_apply_settings(e, req->url, &req->connect_to);

    curl_easy_setopt(e, CURLOPT_HTTPHEADER, req->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, broker_write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &req->response);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, broker_header_cb);
    // The callback gets the address of req->headers, so the mark it appends is visible to
    // completion and the extended list is freed on release.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &req->headers);

    if (refused) {
        // Not started: the next poll completes it as a failed transfer.
        req->local_failure = refused;
        return 0;
    }
    // Adding the handle moves no data yet; broker_poll drives the transfer with
    // curl_multi_perform.
    curl_multi_add_handle(req->multi, e);
    return 0;
}

void curl_multi_due(CURLM* multi, PDUE* due, PREADSET* set, const char* who) {
    if (!multi) return;
    fd_set r, w, x;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&x);
    int maxfd = -1;
    if (curl_multi_fdset(multi, &r, &w, &x, &maxfd) != CURLM_OK) {
        due->soon(who);
        return;
    }
    for (int fd = 1; fd <= maxfd; fd++) {
        short ev = 0;
        if (FD_ISSET(fd, &r) || FD_ISSET(fd, &x)) ev |= POLLIN;
        if (FD_ISSET(fd, &w)) ev |= POLLOUT;
        if (ev) set->add(fd, ev);
    }
    long t = -1;
    // libcurl gives -1 when it has no timer set. With sockets to wait on, that adds no deadline
    // here; without one, the wait becomes 100 ms, while a shorter suggestion such as 20 ms is
    // kept.
    if (curl_multi_timeout(multi, &t) != CURLM_OK) t = 1;
    // No socket yet (a name being resolved on libcurl's thread): libcurl
    // itself suggests looking again shortly.
    if (maxfd < 0 && (t < 0 || t > 100)) t = 100;
    if (t >= 0) due->in_ms(t, who);
}

void broker_request_due(const PREQUEST* req, PDUE* due, PREADSET* set) {
    if (!req->multi) return;
    // A refused or finished request has no socket event to wait for, so the loop is asked to poll
    // it straight away.
    if (req->local_failure || req->running == 0) {
        due->now("broker request");
        return;
    }
    // The extra millisecond matches the strict comparison in timed_out: with start 1000 and
    // time-out 5000, a wake-up at 6000 would be too early and 6001 is expired.
    due->mono(req->start_ms + req->timeout_ms + 1, "broker time-out");
    curl_multi_due(req->multi, due, set, "broker transfer");
}

// Returns 0 while the transfer runs and also once it has completed, -1 on a time-out and -3 when
// libcurl's multi handle fails. The outcome itself has to be read from the channel, because the
// result of broker_complete is not passed on.
int broker_poll(PCHANNEL* ch, PREQUEST* req) {
    if (!req->multi) return 0;
    if (req->local_failure) {
        req->running = 0;
        broker_complete(ch, req, false);
        broker_request_release(ch, req);
        return 0;
    }
    // Tested before libcurl is driven, so a reply that is still waiting in the socket when the
    // time has passed is not read.
    if (timed_out(req)) {
        broker_complete(ch, req, true);
        broker_request_release(ch, req);
        return -1;
    }
    int running = req->running;
    if (curl_multi_perform(req->multi, &running) != CURLM_OK) return -3;
    req->running = running;
    if (running != 0) return 0;
    // Completion has to come before release, which destroys the multi handle holding the result
    // message and clears the response.
    broker_complete(ch, req, false);
    broker_request_release(ch, req);
    return 0;
}

int broker_handle_reply(PCHANNEL* ch, int32_t kind, std::string* response, bool deflated) {
    // 8. Unseal.
    std::string& reply = *response;
    // Decrypts in place, overwriting the received bytes. It has to precede inflating because the
    // deflated data lies inside the seal.
    if (ch->local)
        seal_decrypt(reinterpret_cast<uint8_t*>(reply.data()),
                     static_cast<uint32_t>(reply.size()), ch->local->session_key);
    // 9. Inflate when the server said the reply is deflated.
    if (deflated) {
        // The output buffer is 20 times the input, capped by the limit: 1000 bytes may grow to at
        // most 20000. A larger result makes uncompress fail, and the cleared reply is then refused
        // by the parser.
        size_t cap = std::min(reply.size() * 20, broker_inflate_limit);
        std::string out(cap, '\0');
        uLongf out_len = static_cast<uLongf>(cap);
        int z = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                           reinterpret_cast<const Bytef*>(reply.data()),
                           static_cast<uLong>(reply.size()));
        if (z == Z_OK) {
            out.resize(out_len);
            reply.swap(out);
        } else {
            reply.clear();  // not JSON
        }
    }
    // 10. One JSON object, read up to the first zero byte.
    size_t text_len = strnlen(reply.data(), reply.size());
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(reply.data(), text_len);  // no recursion: any depth is safe
    if (doc.HasParseError() || !doc.IsObject()) return -1;
    // 11. The result code.
    auto rc_it = doc.FindMember("result_code");
    // Only a string result is examined; a missing or numeric result_code goes on to step 12.
    if (rc_it != doc.MemberEnd() && rc_it->value.IsString()) {
        std::string_view rc(rc_it->value.GetString(), rc_it->value.GetStringLength());
        const uint32_t flags = ch->local ? ch->local->flags : 0;
        if ((rc == "-104" || rc == "-105" || rc == "-210" || rc == "-211" || rc == "-212") &&
            kind_is(kind, {BROKER_NEW_PEER, BROKER_NEW_CHANNEL, BROKER_PEER_STATUS})) {
            ch->stopped = 1;
            // The view is copied into a string because strtol needs a terminated text; "-210" is
            // stored as -210.
            ch->stop_code = static_cast<int32_t>(strtol(std::string(rc).c_str(), nullptr, 10));
            return -1;
        }
        if (rc == "-112" && kind == BROKER_PEER_STATUS && (flags & (kLocalQvCache | kLocalCacheKind))) {
            ch->stopped = 1;
            ch->stop_code = -112;
            return -1;
        }
        if (rc == "-500" && kind_is(kind, {BROKER_NEW_PEER, BROKER_PEER_STATUS})) {
            ch->stopped = 1;
            ch->stop_code = -500;
            return -1;
        }
        if (rc == "-111" && kind == BROKER_NEW_PEER) {
            // Emptied first, so a refused redirect does not leave the address of an earlier one
            // behind.
            ch->redirect_url[0] = '\0';
            ch->stopped = 1;
            auto ru = doc.FindMember("redirect_url");
            // A redirect address that does not fit is refused rather than cut
            // into a different address.
            if (ru != doc.MemberEnd() && ru->value.IsString() &&
                ru->value.GetStringLength() < sizeof ch->redirect_url &&
                strlen(ru->value.GetString()) == ru->value.GetStringLength()) {
                // The length test above is strict to leave room for the terminator, and the strlen
                // comparison refuses an address with a zero byte inside it.
                memcpy(ch->redirect_url, ru->value.GetString(), ru->value.GetStringLength());
                ch->redirect_url[ru->value.GetStringLength()] = '\0';
                ch->stop_code = -111;
            } else {
                // Without a usable address the redirect is reported as -104 instead of -111.
                ch->stop_code = -104;
            }
            return -1;
        }
        if (rc == "0" && kind == BROKER_NEW_CHANNEL && ch->channel_id == 0) {
            auto id = doc.FindMember("channel_id");
            uint32_t cid = 0;
            if (id != doc.MemberEnd() && id->value.IsString())
                cid = static_cast<uint32_t>(strtoul(id->value.GetString(), nullptr, 10));
            // strtoul gives 0 for text without a leading number, so such an id is not taken and
            // channel_id stays 0.
            if (cid != 0) {
                ch->channel_id = cid;
                auto ad = doc.FindMember("address");
                std::string address;
                if (ad != doc.MemberEnd() && ad->value.IsString())
                    address = printable(std::string_view(ad->value.GetString(), ad->value.GetStringLength()));
                // internal_port is held in network byte order, hence the conversion before
                // printing.
                log_printf("V1", "[Start]: %d %s\n", static_cast<int>(ntohs(ch->internal_port)), address.c_str());
            }
        }
    }
    // 12. Apply new_peer and peer_status replies.
    if (kind == BROKER_NEW_PEER || kind == BROKER_PEER_STATUS)
        ch->broker_apply_result = broker_apply_document(ch, doc);
    return 0;
}

// Completes without releasing, so the handles and the reply stay with the request until
// broker_request_release. A transfer that has finished is not counted as timed out, however late
// this is called.
int broker_handle_response(PCHANNEL* ch, PREQUEST* req) {
    return broker_complete(ch, req, req->running != 0 && timed_out(req));
}

int broker_request_release(PCHANNEL* ch, PREQUEST* req) {
    (void)ch;
    // A null easy means nothing is held, which makes a second release harmless.
    if (!req->easy) return 0;
    if (req->multi) {
        // libcurl wants the easy handle detached before either handle is destroyed. The lists are
        // freed after that because the easy handle refers to them.
        curl_multi_remove_handle(req->multi, req->easy);
        curl_multi_cleanup(req->multi);
    }
    curl_easy_cleanup(req->easy);
    curl_slist_free_all(req->headers);
    curl_slist_free_all(req->connect_to);
    req->easy = nullptr;
    req->multi = nullptr;
    req->headers = nullptr;
    req->connect_to = nullptr;
    req->running = 0;
    req->local_failure = 0;
    req->body.clear();
    req->response.clear();
    return 0;
}

void broker_request_strings_free(PREQUEST* req) {
    // Swapping with a temporary gives the memory back, which clear() need not do. The body must no
    // longer be in use by a transfer at this point.
    std::string().swap(req->url);
    std::string().swap(req->body);
    std::string().swap(req->response);
}

int broker_peer_status_tick(PCHANNEL* ch, PREQUEST* req, uint32_t jitter) {
    uint32_t t = clock_now();
    // The unsigned difference survives a clock wrap. With an interval of 60000 and a jitter of
    // 500, the report goes out once 60501 ms have passed, or later if an earlier request still
    // holds its handle.
    if (static_cast<uint32_t>(t - ch->last_status_report) > ch->status_interval_ms + jitter && !req->easy) {
        req->kind = BROKER_PEER_STATUS;
        req->start_ms = static_cast<uint32_t>(clock_wall_ms());
        req->timeout_ms = broker_timeout_peer_status_ms;
        broker_send(ch, req);
        // Updated even if broker_send fails, so the next attempt waits a full interval instead of
        // repeating on the next tick.
        ch->last_status_report = t;
    }
    return 0;
}

bool broker_reply_is_object(const std::string& reply) {
    rapidjson::Document doc;
    // Stops at the first zero byte, as broker_handle_reply does, so both judge the same text. The
    // reply has to be unsealed and inflated already.
    doc.Parse<rapidjson::kParseIterativeFlag>(reply.data(), strnlen(reply.data(), reply.size()));
    return !doc.HasParseError() && doc.IsObject();
}
