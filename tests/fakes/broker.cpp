// fake-broker: a test broker for stations and clients on 127.0.0.1.
//
// It serves POST /v1/new_channel, new_peer, peer_status, del_peer and
// del_channel with sealed JSON bodies (DES-ECB through OpenSSL, the key
// derived from the sender's seed header or registered for it), optionally
// deflated replies (zlib format), a registry of channels and peers that lets
// one station and several clients find each other, and a sink for cache
// reports (any other POST path with Content-Type application/vnd.qvbrk).
//
// In conformance mode every request body is checked member by member: order,
// keys, value forms, compact layout (pretty layout for cache reports). The
// failures are printed on standard error, counted at GET /_conformance, and
// make the exit code 3 when the broker is stopped (SIGTERM / SIGINT).
//
// usage: fake-broker [--port=N] [--tls-cert=PEM --tls-key=PEM] [--SWITCH=VALUE ...]
//   --port=N            listen on 127.0.0.1:N (0 or absent: pick a free port);
//                       the first line on standard output is "PORT <n>"
//   --listen=IP         listen on this address instead of 127.0.0.1 (a lab's
//                       network namespace); the channel address it hands out
//                       names it too
//   --tls-cert, --tls-key  serve HTTPS with this certificate and key
//   --conformance=1     check every body
//   --deflate=1         deflate replies ("Content-Encoding: deflate")
//   --seal=tail|pad     seal the reply's last L mod 8 bytes with the tail mask
//                       (default) or zero-pad the reply to whole blocks
//   --status=M:CODE     answer method M with HTTP status CODE (404, 500, ...)
//   --result=M:CODE     answer method M with this "result_code" ("-104", ...)
//   --redirect=URL      "redirect_url" of a "-111" answer ("-" omits it)
//   --delay=M:MS        answer method M only after MS milliseconds
//   --short=M:N         answer method M with a body of N bytes (N <= 9)
//   --garbage=M:1       answer method M with a sealed text that is not JSON
//   --trailer=M:TEXT    append TEXT after the reply's JSON object
//   --extra=M:JSON      append raw members (`"cdn_feed":{...}`) to M's reply
//   --peers=all|station|clients|none   which peers requesters are told about
//   --tell=PEERHEX:P1,P2  the exact peers that one requester is told about
//   --peer-limit=N      at most N peers per reply (40)
//   --users=N --qc=N    audience values in replies
//   --deleted-status=CODE  "result_code" for peer_status of a deleted
//                       channel ("-104"; "0" answers normally)
//   --auth-key=PEERHEX:KEYHEX  session key of a peer that sends X-Message-Seed-1
//   --internal-from-source=1  replace an announced internal_ip 0.0.0.0 with
//                       the connection's source address (=2: every announced
//                       internal_ip, so that peers on one host meet on loopback)
//   --relay=IP:PORT     add "sn_ip"/"sn_port" (a relay) to every peer entry
//   --first-id=N        first channel id issued to stations that register with 0
// The same switches (without "--") can be posted, one per line, to /_control;
// "reset=1" there sets every switch back to its default.
// GET /_requests lists every opened body ("<method>\t<json>\t<Host>" per
// line; line breaks of a cache report written as "\n");
// GET /_conformance gives "checked N failures M" and the failure lines;
// GET /_channels dumps the registry.

#include "httplib_setup.h"

#include "base/settings.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs an HTTP or HTTPS server whose handlers open sealed JSON bodies, check them, update an
// in-memory registry and seal a reply. handle_method finds the key, decrypts, parses with JReader,
// checks through check_body and a Walker, and lets reply_for change the registry and build the
// answer; handle_cache_report has a shorter path for unsealed reports. The switches, registry,
// request log and failure list are shared by the handlers and guarded by g_mutex once the server
// runs. main applies the command-line switches first, then serves from a second thread until a
// signal sets g_stop.
std::atomic<bool> g_stop{false};

// ---------------------------------------------------------------- crypto --

// Single DES in ECB mode over whole blocks: DES-EDE3 with the key three times.
bool des_ecb(const uint8_t key[8], uint8_t* data, size_t len, bool encrypt) {
    // Nothing here pads, so a partial block is refused and the data stays untouched.
    if (len % 8 != 0) return false;
    if (len == 0) return true;
    uint8_t k3[24];
    // With three equal keys the middle decryption undoes the first encryption, which leaves a
    // single DES pass.
    for (int i = 0; i < 3; ++i) memcpy(k3 + 8 * i, key, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k3, nullptr, encrypt ? 1 : 0) == 1;
    // With padding on, encryption would add a block and decryption would reject bodies that do not
    // end in the library's own padding.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(len + 16);
    int n = 0, m = 0;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, data, static_cast<int>(len)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The result is copied back only after full success, so a failed call leaves the caller's
    // buffer as it was.
    if (!ok || static_cast<size_t>(n + m) != len) return false;
    memcpy(data, out.data(), len);
    return true;
}

void md5(const uint8_t* data, size_t len, uint8_t out[16]) {
    unsigned int n = 16;
    EVP_Digest(data, len, out, &n, EVP_md5(), nullptr);
}

// Sealing of a reply: whole blocks through DES, the tail XORed with the mask.
std::string seal_reply(std::string data, const uint8_t key[8], bool tail_mask) {
    // The outer % 8 keeps whole blocks unchanged: 13 bytes get 3 zeros, while 16 bytes get none
    // instead of 8.
    if (!tail_mask) data.append((8 - data.size() % 8) % 8, '\0');
    // Rounds down to whole blocks. With the tail mask, 13 bytes give 8 for DES and 5 for the XOR
    // below; after padding, whole equals the size and the XOR loop does not run.
    size_t whole = data.size() / 8 * 8;
    des_ecb(key, reinterpret_cast<uint8_t*>(data.data()), whole, true);
    for (size_t i = whole; i < data.size(); ++i)
        data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ SETTINGS_SEAL_TAIL_MASK);
    return data;
}

// Accepts digits of either case, high digit first: "1a" becomes 1 * 16 + 10 = 26. On false, out
// may already be partly written, so callers must not use it.
bool hex_to_8(const std::string& hex, uint8_t out[8]) {
    if (hex.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        unsigned v = 0;
        for (int j = 0; j < 2; ++j) {
            char c = hex[2 * i + j];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return false;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The key of an unauthenticated sender: MD5 of its id (bit 0x80 of byte 2
// cleared: a station sets it after deriving its key) and the constant.
void derive_key(const uint8_t id[8], uint8_t key[8]) {
    uint8_t buf[16];
    memcpy(buf, id, 8);
    // Two ids that differ only in this bit give the same key: a byte of 0xFF or 0x7F is hashed as
    // 0x7F either way.
    buf[2] &= 0x7F;
    memcpy(buf + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
    uint8_t dig[16];
    md5(buf, 16, dig);
    // DES takes an 8-byte key, so only the first half of the 16-byte digest is used.
    memcpy(key, dig, 8);
}

// ------------------------------------------------------------------ JSON --
// A small order-keeping reader, independent of the engine's JSON library. It
// keeps each string's raw token so that layouts can be compared byte for byte.

struct JValue;
// The value sits behind a pointer because JValue is still incomplete here and the two types
// contain each other. raw_key keeps the quotes and escapes as they were sent.
struct JMember { std::string key, raw_key; std::shared_ptr<JValue> value; };
struct JValue {
    // The type decides which fields hold data: str and raw for a string, members for an object,
    // raw alone for other values.
    enum Type { String, Object, Other } type = Other;
    std::string str, raw;               // decoded text and raw token (strings, others)
    std::vector<JMember> members;       // objects
};

// A recursive reader with one cursor, i, which ends just past the last token read; the caller
// compares it with the text's size to find trailing bytes. It holds only a reference, so the text
// must outlive the reader.
struct JReader {
    const std::string& s;
    size_t i = 0;
    bool compact = true;
    std::string err;
    explicit JReader(const std::string& t) : s(t) {}
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) { ++i; compact = false; }
    }
    // Returns false so that a caller can report and leave in one statement. Only the first message
    // is kept, with the cursor's byte position.
    bool fail(const std::string& e) { if (err.empty()) err = e + " at byte " + std::to_string(i); return false; }
    // Takes code points up to 0xFFFF, all that four hex digits can give, and writes one to three
    // bytes. For example 0xE9 is above 0x7F, so it becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void put_utf8(std::string& o, unsigned cp) {
        if (cp < 0x80) o += static_cast<char>(cp);
        else if (cp < 0x800) { o += static_cast<char>(0xC0 | (cp >> 6)); o += static_cast<char>(0x80 | (cp & 63)); }
        else { o += static_cast<char>(0xE0 | (cp >> 12)); o += static_cast<char>(0x80 | ((cp >> 6) & 63)); o += static_cast<char>(0x80 | (cp & 63)); }
    }
    // Appends the decoded text to out, which must start empty, and sets raw to the whole token
    // with its quotes. The two differ as soon as the sender used an escape.
    bool string(std::string& out, std::string& raw) {
        size_t start = i;
        if (i >= s.size() || s[i] != '"') return fail("string expected");
        ++i;
        while (i < s.size() && s[i] != '"') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                if (++i >= s.size()) return fail("bad escape");
                char e = s[i];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // i stands on the 'u', so the digits are at i + 1 to i + 4 and the last of
                    // them must still lie inside the text.
                    if (i + 4 >= s.size()) return fail("bad \\u escape");
                    unsigned cp = 0;
                    for (int k = 1; k <= 4; ++k) {
                        char h = s[i + k];
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= h - '0';
                        else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
                        else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
                        else return fail("bad \\u escape");
                    }
                    put_utf8(out, cp);
                    // Moves onto the last hex digit; the shared increment after the switch then
                    // steps past it, as it does for one-letter escapes.
                    i += 4;
                    break;
                }
                default: return fail("bad escape");
                }
                ++i;
            } else {
                out += static_cast<char>(c);
                ++i;
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        raw = s.substr(start, i - start);
        return true;
    }
    // Reads one value of any kind at the cursor. Only objects recurse; the depth limit bounds that
    // recursion, so a deeply nested body ends in an error and not in stack exhaustion.
    bool value(JValue& v, int depth) {
        if (depth > 8) return fail("nesting too deep");
        ws();
        if (i >= s.size()) return fail("value expected");
        if (s[i] == '"') { v.type = JValue::String; return string(v.str, v.raw); }
        if (s[i] == '{') {
            v.type = JValue::Object;
            ++i;
            ws();
            // The empty object has to be caught before the loop, which demands a key on every
            // pass. For the same reason a comma just before the closing brace is an error.
            if (i < s.size() && s[i] == '}') { ++i; return true; }
            for (;;) {
                ws();
                JMember m;
                if (!string(m.key, m.raw_key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("':' expected");
                ++i;
                m.value = std::make_shared<JValue>();
                if (!value(*m.value, depth + 1)) return false;
                v.members.push_back(std::move(m));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') { ++i; return true; }
                return fail("',' or '}' expected");
            }
        }
        // Numbers, literals, arrays: kept as raw text (requests carry none).
        size_t start = i;
        // Counts open square brackets, so that commas and braces inside an array do not end the
        // value: in [1,2],"x" the scan stops at the second comma and raw is [1,2].
        int nest = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '[') ++nest;
            else if (c == ']') { if (nest == 0) break; --nest; }
            else if ((c == ',' || c == '}') && nest == 0) break;
            ++i;
        }
        v.type = JValue::Other;
        v.raw = s.substr(start, i - start);
        // An empty token means that a separator stood where a value belongs, as in {"a":,"b":"c"}.
        return !v.raw.empty() || fail("value expected");
    }
};

// Rebuilds the text from raw tokens with no space between them. Comparing the result with the
// received body shows extra whitespace, while the sender's choice of escapes makes no difference.
std::string compact_text(const JValue& v) {
    if (v.type != JValue::Object) return v.raw;
    std::string o = "{";
    for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) o += ',';
        o += v.members[k].raw_key + ":" + compact_text(*v.members[k].value);
    }
    return o + "}";
}

// Builds the layout expected of cache reports: one member per line, four spaces of indent, a space
// after the colon and no newline after the closing brace. It handles a flat object only, since an
// object value has no raw text.
std::string pretty_text(const JValue& v) {
    std::string o = "{\n";
    for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) o += ",\n";
        o += "    " + v.members[k].raw_key + ": " + v.members[k].value->raw;
    }
    return o + "\n}";
}

// Returns the text as a quoted JSON string. Looping over unsigned char matters: UTF-8 bytes of
// 0x80 and above would otherwise be negative where char is signed and be escaped as control
// characters.
std::string jesc(const std::string& t) {
    std::string o = "\"";
    for (unsigned char c : t) {
        if (c == '"') o += "\\\"";
        else if (c == '\\') o += "\\\\";
        else if (c < 0x20) { char b[8]; snprintf(b, sizeof b, "\\u%04x", c); o += b; }
        else o += static_cast<char>(c);
    }
    return o + "\"";
}

// ----------------------------------------------------------- conformance --

bool is_uint(const std::string& t, uint64_t max) {
    // The largest 64-bit value has 20 digits, so longer text cannot fit.
    if (t.empty() || t.size() > 20) return false;
    // Leading zeros are refused, so each number has one spelling: "0" passes, "007" does not.
    if (t.size() > 1 && t[0] == '0') return false;
    // Twenty digits can exceed 64 bits; the wider type lets the comparison with max work without
    // wrapping.
    unsigned __int128 v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= max;
}
// Takes an optional minus before a number that is_uint accepts. "-0" and a leading plus are
// refused, again to leave one spelling per value.
bool is_int(const std::string& t, int64_t min, int64_t max) {
    if (t.empty()) return false;
    bool neg = t[0] == '-';
    std::string d = neg ? t.substr(1) : t;
    if (!is_uint(d, UINT64_MAX) || (neg && d == "0")) return false;
    unsigned __int128 v = 0;
    for (char c : d) v = v * 10 + static_cast<unsigned>(c - '0');
    // Computes the magnitude of min without negating it directly, which would overflow for
    // INT64_MIN. For INT32_MIN, -(min + 1) is 2147483647, and adding 1 gives 2147483648.
    if (neg) return v <= static_cast<unsigned __int128>(-(min + 1)) + 1;
    return v <= static_cast<unsigned __int128>(max);
}
// Upper-case digits fail here although hex_to_8 would convert them: this tests the written form,
// not the value.
bool is_hex16(const std::string& t) {
    return t.size() == 16 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool is_ip(const std::string& t) {
    int parts = 0;
    size_t p = 0;
    // The condition includes p equal to the size, so a trailing dot produces one more, empty part.
    // "1.2.3.4." therefore fails in is_uint and is not taken for four good parts.
    while (p <= t.size()) {
        size_t q = t.find('.', p);
        if (q == std::string::npos) q = t.size();
        if (!is_uint(t.substr(p, q - p), 255)) return false;
        ++parts;
        p = q + 1;
        if (q == t.size()) break;
    }
    return parts == 4;
}
// Wants whole seconds, a dot and exactly three decimals. In "12.345" the dot is at 2 and 2 + 4 is
// the length 6; "1.5" and "01.500" are refused.
bool is_sec3(const std::string& t) {
    size_t dot = t.find('.');
    return dot != std::string::npos && dot + 4 == t.size() && is_uint(t.substr(0, dot), UINT64_MAX) &&
           std::all_of(t.begin() + dot + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value forms a member can be held to. U16 and Port accept the same range and differ only in
// the name that an error message shows.
enum class Form { U32, U16, I32, U64, S64, Hex16, Ip, Port, Text, Sec3 };

// Tests spelling and range together. Text accepts every string, the empty one included, so a
// member with a narrower rule needs a check of its own after it.
bool form_ok(Form f, const std::string& t) {
    switch (f) {
    case Form::U32: return is_uint(t, UINT32_MAX);
    case Form::U16: case Form::Port: return is_uint(t, 65535);
    case Form::I32: return is_int(t, INT32_MIN, INT32_MAX);
    case Form::U64: return is_uint(t, UINT64_MAX);
    case Form::S64: return is_int(t, INT64_MIN, INT64_MAX);
    case Form::Hex16: return is_hex16(t);
    case Form::Ip: return is_ip(t);
    case Form::Text: return true;
    case Form::Sec3: return is_sec3(t);
    }
    return false;
}
const char* form_name(Form f) {
    switch (f) {
    case Form::U32: return "u32"; case Form::U16: return "u16"; case Form::I32: return "i32";
    case Form::U64: return "u64"; case Form::S64: return "signed 64"; case Form::Hex16: return "hex16";
    case Form::Ip: return "ip"; case Form::Port: return "port"; case Form::Text: return "text";
    case Form::Sec3: return "sec3";
    }
    return "?";
}

// Walks an object's members in order against the expected list.
struct Walker {
    const JValue& obj;
    std::vector<std::string>& errs;
    std::string where;
    // Index of the next member to be taken; it moves on only when the key matched.
    size_t i = 0;
    // Set at the first missing or misplaced key. From then on every position would be off, so
    // later calls do nothing and one slip yields one message, not a long trail.
    bool broken = false;
    Walker(const JValue& o, std::vector<std::string>& e, std::string w) : obj(o), errs(e), where(std::move(w)) {}
    void error(const std::string& m) { errs.push_back(where + ": " + m); }
    // Looks at the next key without taking it, which is how optional members are handled. False
    // once the walk is broken.
    bool at(const char* key) const { return !broken && i < obj.members.size() && obj.members[i].key == key; }
    // The next member must be `key`; returns its value (nullptr on failure).
    const JValue* take(const char* key) {
        if (broken) return nullptr;
        if (i >= obj.members.size()) { error(std::string("member \"") + key + "\" missing at the end"); broken = true; return nullptr; }
        if (obj.members[i].key != key) {
            error("member " + std::to_string(i) + " is \"" + obj.members[i].key + "\", expected \"" + key + "\"");
            broken = true;
            return nullptr;
        }
        // The cursor moves on before the value is looked at, so a bad value does not stop the walk
        // and several bad values can be reported for one body.
        return obj.members[i++].value.get();
    }
    // Takes the next member and checks its form. A string of the wrong form is reported but still
    // returned, so a caller that converts it to a number must ask form_ok again first. Empty only
    // when the key did not match or the value is not a string.
    std::optional<std::string> str(const char* key, Form f) {
        const JValue* v = take(key);
        if (!v) return std::nullopt;
        if (v->type != JValue::String) { error(std::string("\"") + key + "\" is not a string"); return std::nullopt; }
        if (!form_ok(f, v->str)) error(std::string("\"") + key + "\" = \"" + v->str + "\" is not " + form_name(f));
        return v->str;
    }
    void fixed(const char* key, const char* want) {
        auto v = str(key, Form::Text);
        if (v && *v != want) error(std::string("\"") + key + "\" = \"" + *v + "\", expected \"" + want + "\"");
    }
    // To be called last: members left over are an error. After a break nothing is reported, since
    // leftovers are then expected.
    void end() {
        if (!broken && i != obj.members.size()) error("unexpected member \"" + obj.members[i].key + "\" after the last one");
    }
};

// The order is part of the check. check_identity uses a prefix of this list: all 8 keys for
// new_peer, the first 6 for peer_status.
const char* const identity_keys[8] = {"app_name", "app_name_1", "app_name_2", "app_version",
                                      "app_hash", "api_level", "device_brand", "device_model"};

void check_identity(Walker& w, int n) {
    for (int k = 0; k < n; ++k) {
        // Index 5 is "api_level", the one identity member with a fixed value.
        if (k == 5) w.fixed(identity_keys[k], "30");
        else w.str(identity_keys[k], Form::Text);
    }
}

// Takes the five members that open the body of each method, so it must run before the method's own
// part. An empty seed_hex, from a request with no seed, skips the comparison with peer_id.
void check_head(Walker& w, const std::string& seed_hex) {
    w.fixed("protocol_version", "1");
    w.str("channel_id", Form::U32);
    w.str("user_id", Form::Hex16);
    auto pid = w.str("peer_id", Form::Hex16);
    if (pid && !seed_hex.empty() && *pid != seed_hex) w.error("\"peer_id\" " + *pid + " differs from the seed " + seed_hex);
    w.fixed("peer_version", "655");
}

// The statistics block that del_peer carries at top level and new_peer carries inside its nested
// "del_peer" object; a change of order here affects both.
void check_stats(Walker& w) {
    w.str("qv_hls_prepared", Form::Sec3);
    w.str("qv_ts_prepared", Form::Sec3);
    w.str("time_init", Form::Sec3);
    w.str("time_peer_got", Form::Sec3);
    w.str("time_eighty_blocks", Form::Sec3);
    w.str("qv_player_feed", Form::Text);
    w.str("buffer", Form::U32);
    w.str("download_total", Form::U64);
    w.str("upload_total", Form::U64);
    w.str("download_bandwidth", Form::U32);
    w.str("upload_bandwidth", Form::U32);
    w.str("cdn_feed", Form::I32);
    w.str("block_start", Form::U32);
    w.str("block_requested", Form::I32);
    w.str("block_retried", Form::I32);
    w.str("block_done", Form::I32);
    w.str("block_from_cdn", Form::I32);
    w.str("cdn_download_rate", Form::U32);
    w.str("time_unix", Form::S64);
    w.str("time_unix_diff", Form::I32);
    w.str("time_now", Form::U32);
    w.str("stop_code", Form::I32);
}

bool is_role(const std::string& r) { return r == "originator" || r == "peer" || r == "qvcache" || r == "cache"; }

// Takes the common head, the method's own members and the closing msg_rand, in the order the body
// must have them, so a new member has to be added at its exact place. Findings are appended to
// errs. A broken walk turns the remaining calls into no-ops, so presence need not be tested after
// each step.
void check_body(const std::string& method, const JValue& o, const std::string& seed_hex, std::vector<std::string>& errs) {
    Walker w(o, errs, method);
    check_head(w, seed_hex);
    if (method == "new_channel") {
        auto role = w.str("role", Form::Text);
        if (role && *role != "originator") w.error("\"role\" of a station is \"" + *role + "\"");
        w.str("external_ip", Form::Ip);
        w.str("internal_ip", Form::Ip);
        w.str("external_port", Form::Port);
        w.str("internal_port", Form::Port);
        w.str("link_type", Form::U32);
        for (const char* k : {"app_name", "app_name_1", "app_name_2", "device_brand", "device_model", "device_id",
                              "device_os_version", "channel_name"})
            w.str(k, Form::Text);
        w.fixed("git_hash", "281f68e1");
        w.str("stream_info_type", Form::U32);
        auto bps = w.str("stream_info_bps", Form::U32);
        w.str("stream_info_block_size", Form::U32);
        w.str("stream_info_block_time", Form::U32);
        w.str("stream_info_buffer_ratio", Form::U16);
        w.str("stream_info_buffer_size", Form::U16);
        w.str("stream_info_block_start", Form::U32);
        w.fixed("stream_info_packet_size", "188");
        auto kbps = w.str("kbps", Form::U32);
        // form_ok guards std::stoull, which would throw on text that is not a number. The division
        // drops the remainder: 2500999 must come with "2500".
        if (bps && kbps && form_ok(Form::U32, *bps) && std::to_string(std::stoull(*bps) / 1000) != *kbps)
            w.error("\"kbps\" " + *kbps + " is not stream_info_bps / 1000");
        auto acc = w.str("channel_access", Form::Text);
        // Besides the two words, "acode:" with 1 to 4 characters after it passes: the prefix has 6
        // and the whole may have 7 to 10.
        if (acc && *acc != "private" && *acc != "public" && !(acc->rfind("acode:", 0) == 0 && acc->size() > 6 && acc->size() <= 10))
            w.error("\"channel_access\" = \"" + *acc + "\"");
        auto quick = w.str("quick_channel", Form::Text);
        // Read by position: check_head has already asked for channel_id as the second member. The
        // walk has passed it, so the Walker cannot give it again.
        const JValue* cid = o.members.size() > 1 ? o.members[1].value.get() : nullptr;
        // A station that asks for a new id, "0", must say "1" here; one that brings its own id
        // must say "0".
        if (quick && cid && *quick != ((cid->str == "0") ? "1" : "0"))
            w.error("\"quick_channel\" = \"" + *quick + "\" with channel_id " + cid->str);
    } else if (method == "new_peer") {
        auto role = w.str("role", Form::Text);
        if (role && !is_role(*role)) w.error("\"role\" = \"" + *role + "\"");
        w.str("external_ip", Form::Ip);
        w.str("external_port", Form::Port);
        w.str("internal_ip", Form::Ip);
        w.str("internal_port", Form::Port);
        w.str("link_type", Form::U32);
        w.str("qv_cache", Form::Text);
        auto gh = w.str("git_hash", Form::Text);
        if (gh) {
            // The prefix is 10 characters long, hence the 10 in the search below.
            bool ok = gh->rfind("281f68e1.l", 0) == 0;
            size_t a = gh->find(".a", 10);
            ok = ok && a != std::string::npos && a > 10;
            if (ok) {
                // For "281f68e1.l3f.a-2" the ".a" is at 12, so l is "3f" and n is "-2". The cut is
                // made only when ok holds, as the position may otherwise be npos.
                std::string l = gh->substr(10, a - 10), n = gh->substr(a + 2);
                ok = std::all_of(l.begin(), l.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
                     is_int(n, INT32_MIN, INT32_MAX);
            }
            if (!ok) w.error("\"git_hash\" = \"" + *gh + "\"");
        }
        w.str("cdn_first", Form::I32);
        w.str("channel_started", Form::I32);
        check_identity(w, 8);
        w.str("device_id", Form::Text);
        w.str("device_os_version", Form::Text);
        // Optional: a peer without a code must leave the member out, so an empty one is reported.
        if (w.at("access_code")) {
            auto ac = w.str("access_code", Form::Text);
            if (ac && ac->empty()) w.error("empty \"access_code\" is sent");
        }
        if (w.at("del_peer")) {
            const JValue* d = w.take("del_peer");
            if (d && d->type != JValue::Object) w.error("\"del_peer\" is not an object");
            else if (d) {
                // The nested object gets its own Walker, so a break inside it leaves the outer
                // walk intact. Both write to the same list, told apart by the prefix.
                Walker dw(*d, errs, method + ".del_peer");
                dw.str("channel_id", Form::U32);
                check_stats(dw);
                dw.end();
            }
        }
    } else if (method == "peer_status") {
        auto role = w.str("role", Form::Text);
        if (role && !is_role(*role)) w.error("\"role\" = \"" + *role + "\"");
        // A missing role counts as not a station.
        bool station = role && *role == "originator";
        w.str("peers", Form::I32);
        w.str("download_rate", Form::U32);
        w.str("upload_rate", Form::U32);
        w.str("download_total", Form::U64);
        w.str("upload_total", Form::U64);
        w.str("download_bandwidth", Form::U32);
        w.str("upload_bandwidth", Form::U32);
        // Only a station may send a negative buffer value.
        w.str("buffer", station ? Form::I32 : Form::U32);
        w.str("lifetime", Form::U32);
        w.str("external_ip", Form::Ip);
        w.str("external_port", Form::Port);
        w.str("link_type", Form::U32);
        check_identity(w, 6);
        w.str("qv_hls_prepared", Form::Sec3);
        w.str("qv_ts_prepared", Form::Sec3);
        w.str("qv_player_feed", Form::Text);
        w.str("block_requested", Form::I32);
        w.str("block_retried", Form::I32);
        // These members sit between block_retried and get_peers for a station only; from another
        // peer they would break the walk.
        if (station) {
            auto bps = w.str("stream_info_bps", Form::U32);
            auto kbps = w.str("kbps", Form::U32);
            if (bps && kbps && form_ok(Form::U32, *bps) && std::to_string(std::stoull(*bps) / 1000) != *kbps)
                w.error("\"kbps\" " + *kbps + " is not stream_info_bps / 1000");
            w.str("buffer_map", Form::Text);
        }
        auto gp = w.str("get_peers", Form::Text);
        if (gp && *gp != "0" && *gp != "1") w.error("\"get_peers\" = \"" + *gp + "\"");
        if (w.at("access_code")) {
            auto ac = w.str("access_code", Form::Text);
            if (ac && ac->empty()) w.error("empty \"access_code\" is sent");
        }
    } else if (method == "del_peer") {
        check_stats(w);
    }
    // del_channel: the head alone.
    auto r = w.str("msg_rand", Form::I32);
    (void)r;
    w.end();
}

// Cache reports have their own member list without the common head, so check_body cannot be used
// for them. The list ends with msg_rand as well.
void check_cache_report(const JValue& o, std::vector<std::string>& errs) {
    Walker w(o, errs, "cache_report");
    auto addr = w.str("broker_address", Form::Text);
    if (addr && addr->rfind("http://", 0) != 0) w.error("\"broker_address\" = \"" + *addr + "\"");
    w.str("peer_id", Form::Hex16);
    auto qc = w.str("qc", Form::U32);
    // The form is tested before std::stoull, which would throw on anything but a number.
    if (qc && form_ok(Form::U32, *qc) && std::stoull(*qc) > 100) w.error("\"qc\" above 100");
    w.str("external_ip", Form::Ip);
    w.str("external_port", Form::Port);
    w.str("internal_ip", Form::Ip);
    w.str("internal_port", Form::Port);
    w.str("link_type", Form::U32);
    w.str("server_bandwidth", Form::U32);
    w.str("current_bandwidth", Form::U32);
    w.str("total_connections", Form::I32);
    w.str("current_connections", Form::I32);
    w.str("msg_rand", Form::I32);
    w.end();
}

// -------------------------------------------------------------- registry --

const char* const kMethods[] = {"new_channel", "new_peer", "peer_status", "del_peer", "del_channel"};
// A method's position in kMethods indexes the per-method arrays of Switches. A sixth method also
// needs its own defaults there: status and short_reply list theirs, and an element left out would
// start as 0.
constexpr int kMethodCount = 5;
int method_index(const std::string& m) {
    for (int i = 0; i < kMethodCount; ++i) if (m == kMethods[i]) return i;
    return -1;
}

using Clock = std::chrono::steady_clock;

// What the broker knows of one peer. Addresses and ports stay as the strings received and are
// handed on unconverted, so a badly formed value reaches other peers as it came.
struct PeerEntry {
    std::string peer_id, external_ip, external_port, internal_ip, internal_port, link_type, role;
    // Renewed by peer_status; peer_list leaves out clients not seen for 150 s.
    Clock::time_point last_seen;
    // Registration number from g_order, larger for later ones. A status report does not change it,
    // so only registering again moves a peer to the front.
    uint64_t order = 0;
};

struct Channel {
    uint32_t id = 0;
    std::string name, access;
    std::map<std::string, std::string> stream_info;
    std::optional<PeerEntry> station;
    std::map<std::string, PeerEntry> peers;  // peer id -> entry
    // A deleted channel stays in the map, which keeps its id from being issued again by the
    // counter; a new registration under the same id clears the mark.
    bool deleted = false;
    // Time of the station's last new_channel or peer_status; decides whether peers are still told
    // about the station.
    Clock::time_point last_report;
};

// Everything that can be scripted. The initialisers double as the defaults that "reset" restores,
// so a new switch needs a proper one.
struct Switches {
    int status[kMethodCount] = {200, 200, 200, 200, 200};
    std::string result[kMethodCount];
    int delay_ms[kMethodCount] = {};
    // -1 means a normal reply, because 0 is a valid length for a short one.
    int short_reply[kMethodCount] = {-1, -1, -1, -1, -1};
    bool garbage[kMethodCount] = {};
    std::string trailer[kMethodCount];
    std::string extra[kMethodCount];
    bool conformance = false;
    bool deflate = false;
    bool tail_mask = true;
    std::optional<std::string> redirect = std::string("http://127.0.0.1:3912/2");
    std::string peers_mode = "all";
    // Requester id to the ids it is told about, in that order.
    std::map<std::string, std::vector<std::string>> tell;
    size_t peer_limit = 40;
    int users = 1, qc = 0;
    std::string deleted_status = "-104";
    std::map<std::string, std::string> auth_keys;
    int internal_from_source = 0;
    std::string relay_ip, relay_port;  // "sn_ip" / "sn_port" of every peer entry, empty for none
    // First id tried for the next station that brings none.
    uint32_t next_id = 1;
};

std::mutex g_mutex;
Switches g_sw;
std::map<uint32_t, Channel> g_channels;
uint64_t g_order = 0;
// This and g_listen get their values in main before the server thread starts and do not change
// afterwards.
int g_port = 0;
std::string g_listen = "127.0.0.1";
std::vector<std::string> g_requests;
// Counts bodies whether or not conformance mode is on; failures are recorded only when it is.
size_t g_checked = 0;
std::vector<std::string> g_failures;

// Joins the line first and writes it with one call, so that lines from handlers running at once do
// not mix.
void log_line(const std::string& s) {
    std::string l = "fake-broker: " + s + "\n";
    fputs(l.c_str(), stderr);
}

// Applies one "key=value" switch; false with a message when it is unknown.
bool apply_switch(const std::string& line, std::string& err) {
    size_t eq = line.find('=');
    // A switch without "=" counts as "1", so "--deflate" and "--deflate=1" are the same.
    std::string key = line.substr(0, eq), val = eq == std::string::npos ? "1" : line.substr(eq + 1);
    // Splits METHOD:VALUE at the first colon only, so the value may hold colons itself, as raw
    // JSON members do. An unknown method or a missing colon sets err and leaves the switches
    // alone.
    auto per_method = [&](auto&& set) {
        size_t c = val.find(':');
        int m = method_index(val.substr(0, c));
        if (m < 0 || c == std::string::npos) { err = "bad method in " + line; return false; }
        set(m, val.substr(c + 1));
        return true;
    };
    // std::stoi and std::stoul throw on text that is no number or is out of range; the catch below
    // turns that into a message, so a bad line posted to a running broker does no harm.
    try {
        if (key == "port") return true;
        if (key == "reset") {  // every switch back to its default; the registry stays
            Switches fresh;
            // The channels survive a reset, so the id counter goes on from where it was.
            fresh.next_id = g_sw.next_id;
            g_sw = fresh;
            return true;
        }
        if (key == "conformance") { g_sw.conformance = val != "0"; return true; }
        if (key == "deflate") { g_sw.deflate = val != "0"; return true; }
        if (key == "seal") { g_sw.tail_mask = val != "pad"; return true; }
        if (key == "status") return per_method([](int m, const std::string& v) { g_sw.status[m] = std::stoi(v); });
        if (key == "result") return per_method([](int m, const std::string& v) { g_sw.result[m] = v; });
        if (key == "delay") return per_method([](int m, const std::string& v) { g_sw.delay_ms[m] = std::stoi(v); });
        // Capped at 9 bytes. A negative value switches the short reply off again.
        if (key == "short") return per_method([](int m, const std::string& v) { g_sw.short_reply[m] = std::min(9, std::stoi(v)); });
        if (key == "garbage") return per_method([](int m, const std::string& v) { g_sw.garbage[m] = v != "0"; });
        if (key == "trailer") return per_method([](int m, const std::string& v) { g_sw.trailer[m] = v; });
        if (key == "extra") return per_method([](int m, const std::string& v) { g_sw.extra[m] = v; });
        if (key == "redirect") { if (val == "-") g_sw.redirect.reset(); else g_sw.redirect = val; return true; }
        if (key == "peers") { g_sw.peers_mode = val; return val == "all" || val == "station" || val == "clients" || val == "none" || (err = "bad peers mode", false); }
        if (key == "tell") {
            size_t c = val.find(':');
            if (c == std::string::npos) { err = "tell needs PEERHEX:LIST"; return false; }
            std::vector<std::string> list;
            std::stringstream ss(val.substr(c + 1));
            std::string item;
            while (std::getline(ss, item, ',')) if (!item.empty()) list.push_back(item);
            // An empty list is stored too and means that this requester is told about nobody. That
            // differs from having no entry, where the general peers mode applies.
            g_sw.tell[val.substr(0, c)] = list;
            return true;
        }
        if (key == "peer-limit") { g_sw.peer_limit = std::stoul(val); return true; }
        if (key == "users") { g_sw.users = std::stoi(val); return true; }
        if (key == "qc") { g_sw.qc = std::stoi(val); return true; }
        if (key == "deleted-status") { g_sw.deleted_status = val; return true; }
        if (key == "auth-key") {
            size_t c = val.find(':');
            if (c == std::string::npos) { err = "auth-key needs PEERHEX:KEYHEX"; return false; }
            g_sw.auth_keys[val.substr(0, c)] = val.substr(c + 1);
            return true;
        }
        if (key == "internal-from-source") { g_sw.internal_from_source = std::stoi(val); return true; }
        if (key == "relay") {
            size_t c = val.rfind(':');
            // Both parts are checked here because peer_json copies them into every peer entry as
            // they are.
            if (c == std::string::npos || !is_ip(val.substr(0, c)) || !is_uint(val.substr(c + 1), 65535)) {
                err = "relay needs IP:PORT";
                return false;
            }
            g_sw.relay_ip = val.substr(0, c);
            g_sw.relay_port = val.substr(c + 1);
            return true;
        }
        if (key == "first-id") { g_sw.next_id = static_cast<uint32_t>(std::stoul(val)); return true; }
    } catch (const std::exception&) {
        err = "bad value in " + line;
        return false;
    }
    err = "unknown switch " + key;
    return false;
}

// A missing member and one that is not a string both give "", so callers need no test of their
// own. With duplicate keys the first string wins.
std::string member(const JValue& o, const char* key) {
    for (const auto& m : o.members) if (m.key == key && m.value->type == JValue::String) return m.value->str;
    return "";
}

// Writes one entry of a "peers" array. The relay members come from the switches and not from the
// peer, so the caller must hold the registry lock.
std::string peer_json(const PeerEntry& p) {
    std::string relay;
    if (!g_sw.relay_ip.empty())
        relay = ",\"sn_ip\":" + jesc(g_sw.relay_ip) + ",\"sn_port\":" + jesc(g_sw.relay_port);
    return "{\"peer_id\":" + jesc(p.peer_id) + ",\"external_ip\":" + jesc(p.external_ip) +
           ",\"external_port\":" + jesc(p.external_port) + ",\"internal_ip\":" + jesc(p.internal_ip) +
           ",\"internal_port\":" + jesc(p.internal_port) + ",\"link_type\":" + jesc(p.link_type) + relay + "}";
}

// The peers a requester is told about (the registry lock is held).
std::string peer_list(const Channel& ch, const std::string& requester, bool include_station) {
    // Points into the channel's own entries; valid because the lock is held until the text is
    // built.
    std::vector<const PeerEntry*> out;
    auto now = Clock::now();
    auto tell = g_sw.tell.find(requester);
    // A scripted list overrides the peers mode and both age limits, and may even name the
    // requester itself. Ids that are not in this channel are passed over.
    if (tell != g_sw.tell.end()) {
        for (const auto& id : tell->second) {
            if (ch.station && ch.station->peer_id == id) out.push_back(&*ch.station);
            auto it = ch.peers.find(id);
            if (it != ch.peers.end()) out.push_back(&it->second);
        }
    } else {
        const std::string& mode = g_sw.peers_mode;
        // The station is offered only if it reported within the last 70 s, and never to itself.
        if (include_station && ch.station && ch.station->peer_id != requester && (mode == "all" || mode == "station") &&
            now - ch.last_report < std::chrono::seconds(70))
            out.push_back(&*ch.station);
        if (mode == "all" || mode == "clients") {
            // Collected apart from the station so that the sort below leaves the station in first
            // place.
            std::vector<const PeerEntry*> clients;
            for (const auto& [id, p] : ch.peers)
                if (id != requester && now - p.last_seen < std::chrono::seconds(150)) clients.push_back(&p);
            // Latest registration first, so the limit below drops the longest registered clients.
            std::sort(clients.begin(), clients.end(), [](auto* a, auto* b) { return a->order > b->order; });
            out.insert(out.end(), clients.begin(), clients.end());
        }
    }
    // Cuts from the end: with a limit of 3, a live station and five clients, the station and the
    // two newest clients remain.
    if (out.size() > g_sw.peer_limit) out.resize(g_sw.peer_limit);
    std::string s = "[";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) s += ',';
        s += peer_json(*out[i]);
    }
    return s + "]";
}

// Builds a fresh registry entry from an opened body. It reads the switches and advances g_order,
// so the registry lock must be held.
PeerEntry entry_from(const JValue& o, const std::string& remote, bool has_internal) {
    PeerEntry p;
    p.peer_id = member(o, "peer_id");
    p.external_ip = member(o, "external_ip");
    p.external_port = member(o, "external_port");
    p.internal_ip = has_internal ? member(o, "internal_ip") : "";
    p.internal_port = has_internal ? member(o, "internal_port") : "";
    p.link_type = member(o, "link_type");
    p.role = member(o, "role");
    if ((g_sw.internal_from_source == 1 && p.internal_ip == "0.0.0.0") || g_sw.internal_from_source == 2) p.internal_ip = remote;
    p.last_seen = Clock::now();
    p.order = ++g_order;
    return p;
}

// Malformed text gives 0 and std::stoul never sees it. For new_channel 0 means a request for a new
// id, so a broken channel_id is served like one.
uint32_t to_u32(const std::string& t) { return is_uint(t, UINT32_MAX) ? static_cast<uint32_t>(std::stoul(t)) : 0; }

// Builds the reply JSON of one opened request (the registry lock is held).
std::string reply_for(int m, const JValue& o, const std::string& remote) {
    const std::string method = kMethods[m];
    // tail gathers the members that follow result_code, each with its leading comma, so the parts
    // can be joined in any number.
    std::string result = "0", tail;
    uint32_t cid = to_u32(member(o, "channel_id"));
    std::string pid = member(o, "peer_id");
    std::string users = ",\"users\":" + std::to_string(g_sw.users) + ",\"qc\":" + std::to_string(g_sw.qc);
    if (method == "new_channel") {
        // A station that brings no id gets the next one not in the map, deleted channels included;
        // the mask keeps it within 24 bits.
        if (cid == 0) {
            while (g_channels.count(g_sw.next_id)) ++g_sw.next_id;
            cid = g_sw.next_id++ & 0xFFFFFF;
        }
        // Creates the channel or takes the existing one. Registering again under a known id
        // replaces the station entry but keeps the peers already there.
        Channel& ch = g_channels[cid];
        if (ch.station && ch.station->peer_id != pid) log_line("channel " + std::to_string(cid) + " registered again by another station");
        ch.id = cid;
        ch.deleted = false;
        ch.name = member(o, "channel_name");
        ch.access = member(o, "channel_access");
        for (const auto& mem : o.members)
            if (mem.key.rfind("stream_info_", 0) == 0) ch.stream_info[mem.key] = mem.value->str;
        ch.station = entry_from(o, remote, true);
        ch.last_report = Clock::now();
        tail = ",\"channel_id\":" + jesc(std::to_string(cid)) + ",\"address\":" +
               jesc("http://" + g_listen + ":" + std::to_string(g_port) + "/" + std::to_string(cid));
    } else if (method == "new_peer") {
        // Leaves the old channel first. This must come before the check for peers still listed
        // elsewhere, or each orderly move between channels would be logged as a double membership.
        for (const auto& mem : o.members)
            if (mem.key == "del_peer" && mem.value->type == JValue::Object) {
                auto prev = g_channels.find(to_u32(member(*mem.value, "channel_id")));
                if (prev != g_channels.end()) prev->second.peers.erase(pid);
            }
        auto it = g_channels.find(cid);
        if (it == g_channels.end() || it->second.deleted) {
            // The peer is not registered in this case, and the reply carries no peer list.
            result = "-104";
        } else {
            Channel& ch = it->second;
            // Only a log line; the peer joins all the same and stays listed in the other channel
            // too.
            for (const auto& [c, other] : g_channels)
                if (c != cid && other.peers.count(pid)) log_line("peer " + pid + " joins channel " + std::to_string(cid) + " while still in " + std::to_string(c));
            if (ch.peers.count(pid)) log_line("peer id " + pid + " registered twice in channel " + std::to_string(cid));
            // A repeated registration replaces the entry and takes a new order number, so the peer
            // counts as the newest. peer_list leaves the requester out, so it does not see itself.
            ch.peers[pid] = entry_from(o, remote, true);
            tail = users + ",\"peers\":" + peer_list(ch, pid, true);
        }
    } else if (method == "peer_status") {
        auto it = g_channels.find(cid);
        bool station = member(o, "role") == "originator";
        bool want = member(o, "get_peers") == "1";
        if (it == g_channels.end() || it->second.deleted) {
            // By default the sender gets an error code. With "0" it gets a normal reply whose peer
            // list is empty.
            if (g_sw.deleted_status != "0") result = g_sw.deleted_status;
            else tail = users + ",\"peers\":[]";
        } else {
            Channel& ch = it->second;
            // peer_status does not carry the internal address, so only the external one and the
            // link type are refreshed; the internal one stays as registered.
            if (station) {
                ch.last_report = Clock::now();
                if (ch.station) {
                    ch.station->external_ip = member(o, "external_ip");
                    ch.station->external_port = member(o, "external_port");
                    ch.station->link_type = member(o, "link_type");
                }
            } else {
                auto p = ch.peers.find(pid);
                // A report from an unknown peer does not register it, yet it still gets a reply
                // and, if asked for, a peer list.
                if (p != ch.peers.end()) {
                    p->second.last_seen = Clock::now();
                    p->second.external_ip = member(o, "external_ip");
                    p->second.external_port = member(o, "external_port");
                    p->second.link_type = member(o, "link_type");
                }
            }
            // The "peers" member is present either way, as an empty array when none were asked
            // for. A station's list leaves out the station entry.
            tail = users + ",\"peers\":" + (want ? peer_list(ch, pid, !station) : std::string("[]"));
        }
    } else if (method == "del_peer") {
        // Removing an unknown peer, or one from an unknown channel, still answers "0".
        auto it = g_channels.find(cid);
        if (it != g_channels.end()) it->second.peers.erase(pid);
    } else if (method == "del_channel") {
        auto it = g_channels.find(cid);
        // Only marks the channel. From now on new_peer answers "-104" and peer_status the
        // deleted-status code, until a station registers the id again.
        if (it != g_channels.end()) it->second.deleted = true;
    }
    // The scripted code replaces the result after the registry has been changed: a new_peer
    // answered with a forced error is registered nonetheless, and the members gathered in tail are
    // still sent.
    if (!g_sw.result[m].empty()) result = g_sw.result[m];
    if (result == "-111" && g_sw.redirect) tail += ",\"redirect_url\":" + jesc(*g_sw.redirect);
    // Inserted as raw JSON without any check, so the text must be complete members without a
    // leading comma.
    if (!g_sw.extra[m].empty()) tail += "," + g_sw.extra[m];
    return "{\"result_code\":" + jesc(result) + tail + "}" + g_sw.trailer[m];
}

void wait_ms(int ms) {
    // Sleeps in steps of 10 ms so that a stop request cuts a long delay short; one long sleep
    // would hold up the server's shutdown.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The caller must hold g_mutex, which guards the failure list.
void record_failures(const std::vector<std::string>& errs) {
    for (const auto& e : errs) {
        g_failures.push_back(e);
        log_line("CONFORMANCE " + e);
    }
}

// Findings about headers and layout are collected but do not stop the request: as long as the body
// opens, it is answered as usual. Only a body that does not open ends in 400. The shared state is
// locked twice, briefly, and not during parsing or a scripted delay.
void handle_method(const httplib::Request& req, httplib::Response& res, const std::string& method) {
    res.set_header("Connection", "close");
    int m = method_index(method);
    if (m < 0) { res.status = 404; res.set_content("no such method", "text/plain"); return; }

    std::vector<std::string> errs;
    std::string seed = req.get_header_value("X-Message-Seed");
    std::string seed1 = req.get_header_value("X-Message-Seed-1");
    bool has_seed = req.has_header("X-Message-Seed"), has_seed1 = req.has_header("X-Message-Seed-1");
    if (req.get_header_value("Content-Type") != "application/vnd.brk")
        errs.push_back(method + ": Content-Type \"" + req.get_header_value("Content-Type") + "\"");
    if (req.get_header_value("Accept-Encoding") != "deflate")
        errs.push_back(method + ": Accept-Encoding \"" + req.get_header_value("Accept-Encoding") + "\"");
    if (has_seed == has_seed1) errs.push_back(method + ": needs exactly one of X-Message-Seed and X-Message-Seed-1");
    // If both headers are present, X-Message-Seed wins here; that case has just been recorded as
    // an error.
    std::string seed_hex = has_seed ? seed : seed1;
    if (!is_hex16(seed_hex)) errs.push_back(method + ": seed \"" + seed_hex + "\" is not 16 lowercase hex digits");

    uint8_t key[8] = {};
    bool key_ok = false;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        uint8_t id[8];
        if (has_seed && hex_to_8(seed_hex, id)) { derive_key(id, key); key_ok = true; }
        // Looks up a registered key. Bit 0x80 of byte 2 is cleared on both sides, so a station's
        // id matches in either form: a byte of 0x85 and one of 0x05 are equal here.
        if (has_seed1 && hex_to_8(seed_hex, id)) {
            id[2] &= 0x7F;
            for (const auto& [p, k] : g_sw.auth_keys) {
                uint8_t pid[8];
                if (hex_to_8(p, pid)) {
                    pid[2] &= 0x7F;
                    if (memcmp(pid, id, 8) == 0 && hex_to_8(k, key)) key_ok = true;
                }
            }
        }
    }
    // A copy, because decryption works in place and the request is const.
    std::string body = req.body;
    JValue obj;
    bool opened = false;
    std::string plain;
    if (!key_ok) {
        errs.push_back(method + ": no key for seed " + seed_hex);
    } else if (body.size() % 8 != 0) {
        errs.push_back(method + ": body of " + std::to_string(body.size()) + " bytes is not whole DES blocks");
    } else {
        des_ecb(key, reinterpret_cast<uint8_t*>(body.data()), body.size(), false);
        size_t n = body.size(), zeros = 0;
        // The sender fills its last block with zero bytes, and these have to go before parsing. A
        // text of 13 bytes has 3; more than 7 would be at least a whole block too many and is
        // reported.
        while (n > 0 && body[n - 1] == '\0') { --n; ++zeros; }
        plain = body.substr(0, n);
        if (zeros > 7) errs.push_back(method + ": " + std::to_string(zeros) + " padding bytes");
        JReader r(plain);
        if (!r.value(obj, 0) || obj.type != JValue::Object) {
            errs.push_back(method + ": body does not open to a JSON object (" + r.err + ")");
        } else {
            r.ws();
            if (r.i != plain.size()) errs.push_back(method + ": bytes after the JSON object");
            // From here the request is answered normally, whatever the checks below find.
            opened = true;
            if (compact_text(obj) != plain) errs.push_back(method + ": body is not written compactly");
            // All values must be strings, numbers included; the one exception is the nested object
            // in new_peer.
            for (const auto& mem : obj.members)
                if (mem.value->type != JValue::String && !(method == "new_peer" && mem.key == "del_peer" && mem.value->type == JValue::Object))
                    errs.push_back(method + ": \"" + mem.key + "\" is not a string");
            check_body(method, obj, seed_hex, errs);
        }
    }

    int status, delay, short_n;
    bool garbage, deflate, tail;
    std::string reply;
    {
        // One lock covers the log, the copies of the switches and the registry change, so a switch
        // posted at the same time applies to this reply fully or not at all. It is released before
        // the delay, so that other requests go on.
        std::lock_guard<std::mutex> lk(g_mutex);
        ++g_checked;
        g_requests.push_back(method + "\t" + plain + "\t" + req.get_header_value("Host"));
        if (g_sw.conformance) record_failures(errs);
        status = g_sw.status[m];
        delay = g_sw.delay_ms[m];
        short_n = g_sw.short_reply[m];
        garbage = g_sw.garbage[m];
        deflate = g_sw.deflate;
        tail = g_sw.tail_mask;
        if (opened) reply = reply_for(m, obj, req.remote_addr);
    }
    log_line(method + " from " + seed_hex + " -> " + std::to_string(status) + " " + reply);
    if (delay > 0) wait_ms(delay);
    // Sent in plain text and with 400 whatever status is scripted, since there may be no key to
    // seal with.
    if (!opened) { res.status = 400; res.set_content("cannot open the body", "text/plain"); return; }
    res.status = status;
    // These bytes go out unsealed and unpacked, as filler of the wanted length.
    if (short_n >= 0) { res.set_content(std::string(static_cast<size_t>(short_n), 'x'), "application/octet-stream"); return; }
    // Replaced before packing and sealing, so the receiver opens it without trouble and fails only
    // at the JSON.
    if (garbage) reply = "this is not json at all";
    // Deflated first and sealed afterwards, so the receiver has to open the seal before it
    // inflates.
    if (deflate) {
        // n is input and output: the worst-case size of the buffer going in, the real size coming
        // out, to which z is then cut.
        uLongf n = compressBound(reply.size());
        std::string z(n, '\0');
        if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(reply.data()), reply.size(), 6) == Z_OK) {
            z.resize(n);
            reply = z;
            res.set_header("Content-Encoding", "deflate");
        }
    }
    // The reply is sealed with the key that opened the request.
    res.set_content(seal_reply(reply, key, tail), "application/octet-stream");
}

// Reports arrive as plain JSON, so no key is needed. The sender gets "ok" even when checks fail;
// findings show only in the failure list and the log, and only in conformance mode.
void handle_cache_report(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    std::vector<std::string> errs;
    if (req.get_header_value("X-Message-Seed") != "0") errs.push_back("cache_report: X-Message-Seed is not \"0\"");
    if (req.get_header_value("Accept-Encoding") != "deflate") errs.push_back("cache_report: Accept-Encoding");
    JValue obj;
    JReader r(req.body);
    if (!r.value(obj, 0) || obj.type != JValue::Object) {
        errs.push_back("cache_report: not a JSON object (" + r.err + ")");
    } else {
        // The body must equal the rebuilt layout byte for byte, so a single extra space or newline
        // is reported.
        if (pretty_text(obj) != req.body) errs.push_back("cache_report: not in the pretty layout");
        check_cache_report(obj, errs);
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    ++g_checked;
    std::string flat;
    // Keeps each entry of /_requests on one line, although the report itself spans several.
    for (char c : req.body) flat += c == '\n' ? std::string("\\n") : std::string(1, c);
    g_requests.push_back("cache_report\t" + flat + "\t" + req.get_header_value("Host"));
    if (g_sw.conformance) record_failures(errs);
    res.set_content("ok", "text/plain");
}

// Only sets the flag. The server is stopped from main, because little else may be done inside a
// signal handler.
void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string tls_cert, tls_key;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) { fprintf(stderr, "fake-broker: unexpected argument %s\n", argv[i]); return 2; }
        a = a.substr(2);
        // These four are taken here and not by apply_switch: they are fixed once the server
        // listens, and "reset" does not touch them.
        if (a.rfind("port=", 0) == 0) { port = atoi(a.c_str() + 5); continue; }
        if (a.rfind("listen=", 0) == 0) { g_listen = a.substr(7); continue; }
        if (a.rfind("tls-cert=", 0) == 0) { tls_cert = a.substr(9); continue; }
        if (a.rfind("tls-key=", 0) == 0) { tls_key = a.substr(8); continue; }
        std::string err;
        // No lock is needed yet, as no handler can run before the server starts.
        if (!apply_switch(a, err)) { fprintf(stderr, "fake-broker: %s\n", err.c_str()); return 2; }
    }
    // Otherwise a write to a connection that the client has closed would end the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    std::unique_ptr<httplib::Server> server_ptr;
    if (!tls_cert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
        if (!tls->is_valid()) { fprintf(stderr, "fake-broker: cannot load the TLS certificate or key\n"); return 1; }
        server_ptr = std::move(tls);
    } else {
        server_ptr = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *server_ptr;
    svr.Post(R"(/v1/([^/]*))", [](const httplib::Request& req, httplib::Response& res) {
        handle_method(req, res, req.matches[1]);
    });
    svr.Post(R"(/_control)", [](const httplib::Request& req, httplib::Response& res) {
        std::stringstream ss(req.body);
        std::string line, out;
        // Held for the whole batch, so that no request sees only half of the posted switches.
        std::lock_guard<std::mutex> lk(g_mutex);
        while (std::getline(ss, line)) {
            if (line.empty()) continue;
            std::string err;
            // A bad line does not stop the others: the good ones take effect even when the answer
            // is 400 with the messages.
            if (!apply_switch(line, err)) out += err + "\n";
        }
        res.status = out.empty() ? 200 : 400;
        res.set_content(out.empty() ? "ok\n" : out, "text/plain");
    });
    // Matches every POST path. Handlers are tried in the order they were added, so this one has to
    // stay behind the two above.
    svr.Post(R"(.*)", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Content-Type") == "application/vnd.qvbrk") handle_cache_report(req, res);
        else { res.status = 404; res.set_content("not here", "text/plain"); }
    });
    svr.Get("/_requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(g_mutex);
        std::string out;
        for (const auto& r : g_requests) out += r + "\n";
        res.set_content(out, "text/plain");
    });
    svr.Get("/_conformance", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(g_mutex);
        std::string out = "checked " + std::to_string(g_checked) + " failures " + std::to_string(g_failures.size()) + "\n";
        for (const auto& f : g_failures) out += f + "\n";
        res.set_content(out, "text/plain");
    });
    svr.Get("/_channels", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(g_mutex);
        std::string out;
        for (const auto& [id, ch] : g_channels) {
            out += "channel " + std::to_string(id) + (ch.deleted ? " deleted" : "") + " name=" + ch.name +
                   " station=" + (ch.station ? ch.station->peer_id : "-") + " peers=";
            for (const auto& [pid, p] : ch.peers) out += pid + ",";
            out += "\n";
        }
        res.set_content(out, "text/plain");
    });

    if (port == 0) port = svr.bind_to_any_port(g_listen);
    else if (!svr.bind_to_port(g_listen, port)) port = -1;
    if (port <= 0) { fprintf(stderr, "fake-broker: cannot listen\n"); return 1; }
    // Must be set before the first request, since reply_for puts it into the channel address.
    g_port = port;
    printf("PORT %d\n", port);
    // Without the flush a parent reading through a pipe would not get the port while the broker
    // runs.
    fflush(stdout);

    // Serving blocks, so it has its own thread while main watches g_stop every 20 ms.
    std::thread server([&] { svr.listen_after_bind(); });
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    svr.stop();
    // Waits for the server to finish before the totals are read below.
    server.join();
    std::lock_guard<std::mutex> lk(g_mutex);
    // Depends on the mode at the end: if it was switched off or reset meanwhile, the exit code is
    // 0 even with failures recorded.
    if (g_sw.conformance && !g_failures.empty()) {
        fprintf(stderr, "fake-broker: %zu conformance failures in %zu requests\n", g_failures.size(), g_checked);
        return 3;
    }
    return 0;
}
