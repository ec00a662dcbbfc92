// Broker messages: URLs and bodies of the request kinds, the statistics
// object, body sealing, and the application of broker replies.

#include "engine/services/broker_msg.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#pragma GCC diagnostic pop

#include "base/clock.h"
#include "base/des_seal.h"
#include "base/list.h"
#include "base/text.h"
#include "engine/window/block_ring.h"
#include "engine/peer/block_serve.h"
#include "engine/services/broker.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/services/cdn_fetch.h"
#include "engine/peer/peer_msg.h"

// Key names as the broker is served with them: "app_name", "app_name_1",
// "app_name_2", "app_version", "app_hash", "api_level", "device_brand",
// "device_model"; "broker_address" with the prefix "http://".
const char* const broker_identity_keys_b58[8] = {
    "HJHP8N6BvrQ",     "6UWaxxwNdZRnwa",    "6UWaxxwNdZRnwb",    "RARav2CcKRjpVRP",
    "HJHP8MwJ1cs",     "2EwH3H8mZNbAK",     "2ttKSP8bELovRxVdM", "2ttKSP8bELqALNf7Z"};
const char* const broker_report_key_b58 = "dCATwkoEbKu9SCLNTn2";
const char* const broker_report_prefix_b58 = "4xaxzywoq8";

// i must be 0 to 7, since it indexes the table directly without a check.
std::string broker_identity_key(int i) { return b58_decode_string(broker_identity_keys_b58[i]); }
std::string broker_report_key() { return b58_decode_string(broker_report_key_b58); }
std::string broker_report_prefix() { return b58_decode_string(broker_report_prefix_b58); }

namespace {

// Sent as it stands by new_channel; new_peer appends two more fields to it.
constexpr const char kGitHash[] = "281f68e1";

// The f_ helpers turn a value into text, because Body takes strings only; numbers therefore reach
// the broker as quoted decimals.
std::string f_u32(uint32_t v) { return std::to_string(v); }
std::string f_i32(int32_t v) { return std::to_string(v); }
std::string f_u64(uint64_t v) { return std::to_string(v); }
std::string f_hex16(const uint8_t* b) { return hex_from_bytes(b, 8); }
std::string f_ip(uint32_t network_order) {
    const auto* b = reinterpret_cast<const uint8_t*>(&network_order);
    char s[16];
    snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return s;
}
// Ports are kept in network order, so the bytes 1F 90 give "8080".
std::string f_port(uint16_t network_order) { return std::to_string(ntohs(network_order)); }
// Milliseconds become seconds with three decimals: 1234 gives "1.234".
std::string f_sec3(uint32_t ms) {
    char s[32];
    snprintf(s, sizeof s, "%.3f", ms / 1000.0);
    return s;
}
// A field may be filled to its last byte without a terminator; strnlen stops at N, so the read
// stays inside the array.
template <size_t N>
std::string f_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The type flags sit in bits 8 to 15 of local->flags: 0x1234 passes 0x12 on to
// peer_type_from_flags.
std::string role_text(const PLOCAL* local) {
    return peer_role_text(peer_type_from_flags(static_cast<uint8_t>((local->flags >> 8) & 0xFF)));
}

// Members are appended in call order; every value a string.
struct Body {
    // Held by reference, so the document has to outlive the Body. Keys and values are copied into
    // the document's allocator, which lets callers pass temporaries.
    rapidjson::Document& doc;
    void add(const char* key, const std::string& value) { broker_json_add_root_member(doc, key, value.c_str()); }
    void add(const std::string& key, const std::string& value) { add(key.c_str(), value); }
};

// Opens every sealed body; the cache report does without it. Needs ch->local to be set.
void add_head(Body& b, const PCHANNEL* ch) {
    const PLOCAL* l = ch->local;
    b.add("protocol_version", f_i32(1));
    b.add("channel_id", f_u32(ch->channel_id));
    b.add("user_id", f_hex16(l->user_id));
    b.add("peer_id", f_hex16(l->peer_id));
    b.add("peer_version", f_i32(kLocalProtocolVersion));
}

// values and broker_identity_keys_b58 are matched by index, so their order must change together,
// and n may be at most 8. The sixth value is the constant 30, not something read from the channel.
void add_identity(Body& b, const PCHANNEL* ch, int n) {
    const std::string values[8] = {f_text(ch->app_name),     f_text(ch->app_name_1),
                                   f_text(ch->app_name_2),   f_text(ch->version_text),
                                   f_text(ch->hash_text),    f_i32(30),
                                   f_text(ch->device_brand), f_text(ch->device_model)};
    for (int i = 0; i < n; ++i) b.add(broker_identity_key(i), values[i]);
}

// Closes every body with the next rand() value, so two messages sent from the same state usually
// still differ in their text.
void add_tail(Body& b) { b.add("msg_rand", f_i32(rand())); }

// The form used for bodies that are sealed. The explicit size makes the copy independent of a
// terminator.
std::string write_compact(const rapidjson::Document& doc) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    doc.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

// The form used for the cache report, which goes out as readable text.
std::string write_pretty(const rapidjson::Document& doc) {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent(' ', 4);
    doc.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

void build_new_channel(Body& b, PCHANNEL* ch) {
    const PLOCAL* l = ch->local;
    const bool hidden = ch->role == kRoleOrigin && ch->no_outbound == 1;
    add_head(b, ch);
    b.add("role", role_text(l));
    b.add("external_ip", hidden ? std::string("240.240.240.240") : f_ip(l->public_ip));
    b.add("internal_ip", hidden ? f_ip(l->public_ip) : f_ip(l->local_ip));
    b.add("external_port", f_port(ch->public_port));
    b.add("internal_port", f_port(ch->internal_port));
    b.add("link_type", f_u32(l->nat_type));
    b.add("app_name", f_text(ch->app_name));
    b.add("app_name_1", f_text(ch->app_name_1));
    b.add("app_name_2", f_text(ch->app_name_2));
    b.add("device_brand", f_text(ch->device_brand));
    b.add("device_model", f_text(ch->device_model));
    b.add("device_id", f_text(ch->device_id));
    b.add("device_os_version", f_text(ch->device_os_version));
    // The name is a pointer that may be null; the member is sent as "" then, not left out.
    b.add("channel_name", std::string(ch->channel_name ? ch->channel_name : ""));
    b.add("git_hash", std::string(kGitHash));
    b.add("stream_info_type", f_u32(ch->stream.stream_info_type));
    b.add("stream_info_bps", f_u32(ch->stream.bps));
    b.add("stream_info_block_size", f_u32(ch->stream.block_size));
    b.add("stream_info_block_time", f_u32(ch->stream.block_time));
    b.add("stream_info_buffer_ratio", f_u32(ch->stream.buffer_ratio));
    b.add("stream_info_buffer_size", f_u32(ch->stream.buffer_size));
    b.add("stream_info_block_start", f_u32(ch->stream.block_start));
    b.add("stream_info_packet_size", f_i32(188));
    // Whole thousands, rounded down: 2500999 bps gives "2500".
    b.add("kbps", f_u32(ch->stream.bps / 1000));
    // private_channel equal to 1 wins over any tag. Otherwise an empty tag means "public", and a
    // tag of 1234 gives "acode:1234".
    std::string access = "private";
    if (ch->private_channel != 1) {
        std::string tag = f_text(ch->access_tag);
        access = tag.empty() ? "public" : "acode:" + tag;
    }
    b.add("channel_access", access);
    // "1" as long as the channel has no id yet, which is the case when channel_id is 0.
    b.add("quick_channel", std::string(ch->channel_id == 0 ? "1" : "0"));
    add_tail(b);
}

// Building this body can change state: it may use up the pending report about the previous
// channel, so it should run once per request.
void build_new_peer(Body& b, PCHANNEL* ch) {
    PLOCAL* l = ch->local;
    add_head(b, ch);
    b.add("role", role_text(l));
    b.add("external_ip", f_ip(l->public_ip));
    b.add("external_port", f_port(ch->public_port));
    b.add("internal_ip", f_ip(l->local_ip));
    b.add("internal_port", f_port(ch->internal_port));
    b.add("link_type", f_u32(l->nat_type));
    b.add("qv_cache", std::string(ch->cache_server_text ? ch->cache_server_text : ""));
    char gh[64];
    // With nat_detected 0x1f and three attempts the text is "281f68e1.l1f.a3"; the first number is
    // hexadecimal, the second decimal.
    snprintf(gh, sizeof gh, "%s.l%x.a%d", kGitHash, l->nat_detected, static_cast<int32_t>(l->auth_attempts));
    b.add("git_hash", std::string(gh));
    b.add("cdn_first", f_i32(ch->cdn_first));
    b.add("channel_started", f_i32(static_cast<int32_t>(l->channel_started)));
    add_identity(b, ch, 8);
    b.add("device_id", f_text(ch->device_id));
    b.add("device_os_version", f_text(ch->device_os_version));
    std::string code = f_text(ch->access_code);
    // An empty code leaves the member out altogether, unlike channel_name or qv_cache, which are
    // sent empty.
    if (!code.empty()) b.add("access_code", code);
    // The previous channel is stored inside PLOCAL itself, so its address can be compared with ch
    // to keep a channel from reporting itself as its own predecessor.
    PCHANNEL* prev = &l->previous_channel;
    // The farewell of the previous channel rides along only if the same broker, by host and port,
    // served it. memcmp also covers the bytes behind the host's terminator, so the unused rest of
    // both fields has to be equal too.
    if (l->previous_channel_pending == 1 && ch != prev &&
        memcmp(ch->broker_host, prev->broker_host, 127) == 0 && ch->broker_port == prev->broker_port) {
        // Cleared while the body is built, so the next new_peer does not repeat the statistics.
        l->previous_channel_pending = 0;
        rapidjson::Document::AllocatorType& a = b.doc.GetAllocator();
        // The nested object takes its memory from the same allocator as the root. AddMember moves
        // it into the document, so obj is null afterwards and must be filled before that call.
        rapidjson::Value obj(rapidjson::kObjectType);
        broker_json_add_member(obj, "channel_id", f_u32(prev->channel_id).c_str(), b.doc);
        broker_add_stats(prev, obj, b.doc);
        b.doc.AddMember(rapidjson::Value("del_peer", a), obj, a);
    }
    add_tail(b);
}

// Has a side effect: a pending get_peers request is used up when the body is written.
void build_peer_status(Body& b, PCHANNEL* ch) {
    const PLOCAL* l = ch->local;
    const bool station = ch->role == kRoleOrigin;
    add_head(b, ch);
    b.add("role", role_text(l));
    b.add("peers", f_i32(list_count(&ch->links)));
    // Rates, totals and bandwidths go out times 8, the step from bytes to bits: 125000 is reported
    // as 1000000.
    b.add("download_rate", f_u32(ch->download_rate * 8u));
    b.add("upload_rate", f_u32(ch->upload_rate * 8u));
    b.add("download_total", f_u64(ch->received_total * 8u));
    b.add("upload_total", f_u64(ch->sent_total * 8u));
    b.add("download_bandwidth", f_u32(l->download_bandwidth * 8u));
    b.add("upload_bandwidth", f_u32(l->upload_bandwidth * 8u));
    // The same member carries two measures: source_health for an origin, the fill of the buffer
    // for everyone else.
    b.add("buffer", station ? f_i32(ch->source_health) : f_u32(ch->fill));
    // The difference is reduced to 32 bits before the division, so it survives a wrap of the
    // clock: a start at 4294967000 and a present time of 704 give 1000 ms, reported as 1.
    b.add("lifetime", f_u32(static_cast<uint32_t>(clock_now() - ch->channel_start_time) / 1000));
    b.add("external_ip", f_ip(l->public_ip));
    b.add("external_port", f_port(ch->public_port));
    b.add("link_type", f_u32(l->nat_type));
    // Six of the eight names; brand and model are sent with new_peer and not repeated here.
    add_identity(b, ch, 6);
    b.add("qv_hls_prepared", f_sec3(ch->time_hls_prepared));
    b.add("qv_ts_prepared", f_sec3(ch->time_ts_prepared));
    b.add("qv_player_feed", f_text(ch->player_feed_text));
    b.add("block_requested", f_i32(ch->blocks_requested));
    b.add("block_retried", f_i32(ch->blocks_timed_out));
    if (station) {
        b.add("stream_info_bps", f_u32(ch->stream.bps));
        b.add("kbps", f_u32(ch->stream.bps / 1000));
        b.add("buffer_map", f_text(ch->bufmap_text));
    }
    // A one-shot flag: "1" goes out once, then the flag is cleared and later reports say "0" until
    // something sets it to 1 again.
    b.add("get_peers", std::string(ch->get_peers == 1 ? "1" : "0"));
    if (ch->get_peers == 1) ch->get_peers = 0;
    std::string code = f_text(ch->access_code);
    if (!code.empty()) b.add("access_code", code);
    add_tail(b);
}

void build_cache_report(Body& b, PCHANNEL* ch) {
    const PLOCAL* l = ch->local;
    // Keep this ahead of the members, which read rates from the channel.
    net_dev_rates(ch);
    b.add(broker_report_key(), broker_report_prefix() + f_text(ch->broker_host) + ":" +
                                   f_port(ch->broker_entry.external_port) + "/" + f_u32(ch->channel_id));
    b.add("peer_id", f_hex16(l->peer_id));
    // Capped at 100, so a fill of 130 is reported as "100".
    b.add("qc", f_u32(ch->fill > 100 ? 100 : ch->fill));
    b.add("external_ip", f_ip(l->public_ip));
    b.add("external_port", f_port(ch->public_port));
    b.add("internal_ip", f_ip(l->local_ip));
    b.add("internal_port", f_port(ch->internal_port));
    b.add("link_type", f_u32(l->nat_type));
    b.add("server_bandwidth", f_u32(ch->server_bandwidth));
    b.add("current_bandwidth", f_u32(ch->iface_tx_rate));
    b.add("total_connections", f_i32(static_cast<int32_t>(ch->max_links)));
    b.add("current_connections", f_i32(list_count(&ch->links)));
    add_tail(b);
}

// obj must be an object, which the callers check first. A missing key gives null.
const rapidjson::Value* member(const rapidjson::Value& obj, const char* key) {
    auto it = obj.FindMember(key);  // the first member with this key
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// Null also when the member exists but is not a string, so a bare number such as 8080 counts as
// absent. The pointer belongs to the document and is valid only as long as that is.
const char* string_member(const rapidjson::Value& obj, const char* key) {
    const rapidjson::Value* v = member(obj, key);
    return v && v->IsString() ? v->GetString() : nullptr;
}

// A decimal text that is nothing but an unsigned number up to `max`.
bool parse_decimal(const char* t, uint64_t max, uint64_t* out) {
    // Accepts null, so the result of string_member can be passed in unchecked.
    if (!t || !*t) return false;
    uint64_t v = 0;
    for (const char* p = t; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after every digit keeps v at or below max before the next multiplication, so
        // long digit strings cannot overflow with the small limits used here. With max 65535,
        // "65536" fails at its fifth digit. Nothing is written to out on failure.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// A dotted-decimal IPv4 address (network order); false for anything else.
bool parse_ip(const char* t, uint32_t* out) {
    in_addr a{};
    if (!t || inet_pton(AF_INET, t, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// One "peers" entry as a peer description; false when it is unusable.
bool peer_from_entry(const rapidjson::Value& e, PPEERINFO* p, uint32_t* ref_ip, uint16_t* ref_port) {
    if (!e.IsObject()) return false;
    const char* id = string_member(e, "peer_id");
    const char* eip = string_member(e, "external_ip");
    const char* ept = string_member(e, "external_port");
    const char* iip = string_member(e, "internal_ip");
    const char* ipt = string_member(e, "internal_port");
    const char* lt = string_member(e, "link_type");
    // These six members are required; the sn_ip and sn_port pair further down is optional.
    if (!id || !eip || !ept || !iip || !ipt || !lt) return false;
    // Has to come before the loop, which reads 16 characters. The length counts embedded zero
    // bytes, and the digit test then refuses those.
    if (member(e, "peer_id")->GetStringLength() != 16) return false;
    for (int i = 0; i < 16; ++i)
        if (!isxdigit(static_cast<unsigned char>(id[i]))) return false;
    uint64_t ep = 0, ip_ = 0, ltv = 0;
    // Entries whose addresses or numbers do not parse are skipped rather than
    // queued with a broadcast address or a truncated port.
    uint32_t ext = 0, in = 0;  // the record is packed: no pointers to its members
    if (!parse_ip(eip, &ext) || !parse_ip(iip, &in)) return false;
    if (!parse_decimal(ept, 65535, &ep) || !parse_decimal(ipt, 65535, &ip_) || !parse_decimal(lt, 65535, &ltv))
        return false;
    // The record is written only from here on, after the last check that can refuse the entry.
    hex_to_bytes(id, 16, p->peer_id, 8);
    p->external_ip = ext;
    p->internal_ip = in;
    // Ports and link type are stored in network order, as f_port expects them for ports: "8080" is
    // stored as the bytes 1F 90.
    p->external_port = htons(static_cast<uint16_t>(ep));
    p->internal_port = htons(static_cast<uint16_t>(ip_));
    p->link_type = htons(static_cast<uint16_t>(ltv));
    p->relay_ip = 0;
    p->relay_port = 0;
    *ref_ip = 0;
    *ref_port = 0;
    const char* sip = string_member(e, "sn_ip");
    const char* spt = string_member(e, "sn_port");
    uint32_t rip = 0;
    uint64_t rpt = 0;
    // Both values must parse or neither is used. Without them the reference stays 0 and 0, and the
    // entry still counts as usable.
    if (sip && spt && parse_ip(sip, &rip) && parse_decimal(spt, 65535, &rpt)) {
        *ref_ip = rip;
        *ref_port = htons(static_cast<uint16_t>(rpt));
    }
    return true;
}

void apply_cdn_feed(PCHANNEL* ch, const rapidjson::Value& feed) {
    if (!feed.IsObject()) return;
    const char* url = string_member(feed, "url");
    const char* threshold = string_member(feed, "threshold");
    const char* deadline = string_member(feed, "deadline");
    // Returns before the present fetcher is touched, so an incomplete feed leaves it running.
    if (!url || !threshold || !deadline) return;
    // Elapsed milliseconds before CDN fetching starts. Text that is not a number reads as 0 and is
    // raised to 1000, as is "250".
    uint32_t th = static_cast<uint32_t>(strtoul(threshold, nullptr, 10));
    if (th < 1000) th = 1000;
    // In seconds, unlike the threshold; 0 means no deadline (cdn_fetch_due).
    uint32_t dl = static_cast<uint32_t>(strtoul(deadline, nullptr, 10));
    // A new feed replaces the fetcher whole: queue, history and a running transfer go with it. If
    // the allocation below fails, the channel is left without a fetcher.
    if (ch->cdn) cdn_fetcher_destroy(ch);
    auto* f = new (std::nothrow) PCDNFETCH();
    if (!f) return;
    f->url_template = url;
    f->threshold = th;
    f->deadline = dl;
    // Without this member the channel keeps the cdn_first it already has.
    if (const char* first = string_member(feed, "cdn_first")) {
        f->cdn_first = static_cast<int32_t>(strtol(first, nullptr, 10));
        ch->cdn_first = f->cdn_first;
    }
    ch->cdn = f;
}

void apply_stream_info(PCHANNEL* ch, const rapidjson::Value& si) {
    if (!si.IsObject()) return;
    // Only a channel whose stream is still unknown takes a CDN-only stream: a
    // live ring is never set up again under the links that use it.
    if (ch->stream.header != nullptr || ch->ring_length != 0) return;
    const char* bt_text = string_member(si, "block_time");
    uint64_t bt = 0;
    // The block times a stream from a peer may have (the derived timings
    // multiply it): anything else sets up no stream.
    if (!parse_decimal(bt_text, kBlockTimeMaxMs, &bt) || bt < kBlockTimeMinMs) return;
    // Allocated before any stream field changes, so running out of memory leaves the stream still
    // unknown. It comes from calloc because the stream releases its header with free.
    auto* header = static_cast<uint8_t*>(calloc(1, 28));
    if (!header) return;
    header[3] = 0xBC;  // packet size 188, big-endian
    ch->stream.stream_info_type = kStreamTs;
    // Only the block time comes from the reply; the rate, sizes and ratio are fixed starting
    // figures.
    ch->stream.bps = 200000;
    ch->stream.block_size = 100000;
    ch->stream.block_time = static_cast<uint32_t>(bt);
    ch->stream.buffer_ratio = 100;
    ch->stream.buffer_size = 112;
    // Block numbers follow the engine clock: at 600000 ms with blocks of 2000 ms the stream starts
    // at block 300.
    ch->stream.block_start = ch->now / static_cast<uint32_t>(bt);
    free(ch->stream.header);
    ch->stream.header = header;
    ch->stream.header_length = 28;
    // These two calls come last, when all stream fields are in place.
    blk_ring_setup(ch);
    sched_set_block_time(ch);
}

}  // namespace

// AddMember does not look for an existing key, so adding one twice puts it into the text twice.
// The document must already be an object.
void broker_json_add_root_member(rapidjson::Document& doc, const char* key, const char* value) {
    rapidjson::Document::AllocatorType& a = doc.GetAllocator();
    doc.AddMember(rapidjson::Value(key, a), rapidjson::Value(value, a), a);
}

// obj must take its memory from doc's allocator, either as a nested object or as the root itself.
void broker_json_add_member(rapidjson::Value& obj, const char* key, const char* value, rapidjson::Document& doc) {
    rapidjson::Document::AllocatorType& a = doc.GetAllocator();
    obj.AddMember(rapidjson::Value(key, a), rapidjson::Value(value, a), a);
}

// Serves both farewell forms: the root of a del_peer body and the nested "del_peer" object of
// new_peer. The channel's local may be null here, in which case the values taken from it are sent
// as 0.
void broker_add_stats(PCHANNEL* ch, rapidjson::Value& obj, rapidjson::Document& doc) {
    const PLOCAL* l = ch->local;
    const uint32_t down_bw = l ? l->download_bandwidth : 0, up_bw = l ? l->upload_bandwidth : 0;
    const int32_t diff = l ? l->tsync_local_diff : 0;
    auto add = [&](const char* k, const std::string& v) { broker_json_add_member(obj, k, v.c_str(), doc); };
    add("qv_hls_prepared", f_sec3(ch->time_hls_prepared));
    add("qv_ts_prepared", f_sec3(ch->time_ts_prepared));
    add("time_init", f_sec3(l ? l->time_init : 0));
    add("time_peer_got", f_sec3(ch->time_peer_got));
    add("time_eighty_blocks", f_sec3(ch->time_eighty_blocks));
    add("qv_player_feed", f_text(ch->player_feed_text));
    add("buffer", f_u32(ch->fill));
    add("download_total", f_u64(ch->received_total * 8u));
    add("upload_total", f_u64(ch->sent_total * 8u));
    add("download_bandwidth", f_u32(down_bw * 8u));
    add("upload_bandwidth", f_u32(up_bw * 8u));
    add("cdn_feed", f_i32(ch->cdn_feed));
    add("block_start", f_u32(ch->window_start));
    add("block_requested", f_i32(ch->blocks_requested));
    add("block_retried", f_i32(ch->blocks_timed_out));
    add("block_done", f_i32(ch->blocks_done));
    add("block_from_cdn", f_i32(ch->blocks_from_cdn));
    add("cdn_download_rate", f_u32(ch->cdn_rate * 8u));
    // Added in 64 bits, so a negative difference simply moves the time back.
    add("time_unix", std::to_string(static_cast<int64_t>(time(nullptr)) + diff));
    add("time_unix_diff", f_i32(diff));
    add("time_now", f_u32(clock_now()));
    add("stop_code", f_i32(ch->stop_code_copy));
}

std::string broker_seal_body(const std::string& text, const uint8_t key[8]) {
    std::string body = text;
    // Fills up to the next multiple of 8: 13 bytes get 3 zeros, 16 get none thanks to the outer
    // remainder, and an empty text stays empty. The JSON writer escapes control characters, so the
    // first raw zero byte marks the end of the text.
    body.append((8 - body.size() % 8) % 8, '\0');
    seal_encrypt(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), key);
    return body;
}

int broker_build_request(PCHANNEL* ch, PREQUEST* req) {
    if (req->kind == BROKER_CACHE_REPORT) {
        // Host and path are joined with nothing in between, so the path has to bring its own
        // slash.
        req->url = "http://" + f_text(ch->cache_broker_host) + f_text(ch->cache_broker_path);
    } else if (ch->broker_https == kBrokerHttpsNoPort) {
        req->url = "https://" + f_text(ch->broker_host) + "/v1/" + broker_method_name(req->kind);
    } else if (ch->broker_https == kBrokerHttpsOnPort) {
        req->url = "https://" + f_text(ch->broker_host) + ":" + f_port(ch->broker_port) + "/v1/" +
                   broker_method_name(req->kind);
    } else {
        req->url = "http://" + f_text(ch->broker_host) + ":" + f_port(ch->broker_port) + "/v1/" +
                   broker_method_name(req->kind);
    }
    rapidjson::Document doc;
    doc.SetObject();
    Body b{doc};
    switch (req->kind) {
    case BROKER_NEW_CHANNEL: build_new_channel(b, ch); break;
    case BROKER_NEW_PEER: build_new_peer(b, ch); break;
    case BROKER_PEER_STATUS: build_peer_status(b, ch); break;
    case BROKER_DEL_PEER: {
        add_head(b, ch);
        // The document is passed as both target and allocator owner, which puts the statistics
        // straight into the root between head and tail.
        broker_add_stats(ch, doc, doc);
        add_tail(b);
        break;
    }
    case BROKER_DEL_CHANNEL:
        add_head(b, ch);
        add_tail(b);
        break;
    case BROKER_CACHE_REPORT:
        build_cache_report(b, ch);
        // Returns before the sealing step, so this body leaves as plain indented JSON.
        req->body = write_pretty(doc);
        return 0;
    default:
        // An unknown kind still gets a valid body of head and tail; its URL then ends in "/v1/",
        // as its method name is empty.
        add_head(b, ch);
        add_tail(b);
        break;
    }
    req->body = broker_seal_body(write_compact(doc), ch->local->session_key);
    return 0;
}

int broker_apply_document(PCHANNEL* ch, const rapidjson::Value& reply) {
    if (!reply.IsObject()) return -1;
    // Here a real JSON integer is wanted; a quoted number is ignored and the old value stays.
    if (const rapidjson::Value* v = member(reply, "users"); v && v->IsInt()) ch->users = v->GetInt();
    if (const rapidjson::Value* v = member(reply, "qc"); v && v->IsInt()) ch->qc = v->GetInt();
    // The feed and the stream are applied before the peers are looked at, so they take effect even
    // when the call returns -1 for want of a "peers" array.
    if (const rapidjson::Value* v = member(reply, "cdn_feed")) apply_cdn_feed(ch, *v);
    if (const rapidjson::Value* v = member(reply, "stream_info")) apply_stream_info(ch, *v);
    const rapidjson::Value* peers = member(reply, "peers");
    if (!peers || !peers->IsArray()) return -1;
    const rapidjson::SizeType n = peers->Size();
    // An empty list leaves the existing candidates alone; they are not even checked for expiry.
    if (n == 0) return 0;
    chan_expire_candidates(ch);
    // With a candidate_limit of 10, entries are taken until the list holds 20. The count is read
    // again on each pass because appending makes the list grow.
    const uint32_t limit = 2 * ch->candidate_limit;
    for (rapidjson::SizeType i = 0; i < n; ++i) {
        if (static_cast<uint32_t>(list_count(&ch->candidates)) >= limit) break;
        PPEERINFO p{};
        uint32_t ref_ip = 0;
        uint16_t ref_port = 0;
        if (!peer_from_entry((*peers)[i], &p, &ref_ip, &ref_port)) continue;
        // A peer already in the list is refreshed and not appended a second time.
        if (chan_refresh_candidate(ch, &p, nullptr)) continue;
        chan_append_candidate(ch, &p, ref_ip, ref_port);
    }
    // Counts the entries of the reply, not the candidates gained: five entries of which two are
    // malformed still return 5.
    return static_cast<int>(n);
}

int broker_apply_response(PCHANNEL* ch, std::string_view reply) {
    if (reply.empty()) return -1;
    // Stops at the first zero byte, which drops the padding of an unsealed reply; the copy also
    // gives the parser a terminated text.
    std::string text(reply.data(), strnlen(reply.data(), reply.size()));
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());  // no recursion: any depth is safe
    if (doc.HasParseError() || !doc.IsObject()) return -1;
    return broker_apply_document(ch, doc);
}
