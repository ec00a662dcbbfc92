// Cache-list fetcher (see cache_fetcher.h).
#include "client/cache_fetcher.h"

#include <rapidjson/document.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/clock.h"
#include "base/des_seal.h"
#include "base/md5.h"
#include "base/text.h"
#include "engine/services/broker.h"
#include "engine/services/service_request.h"

namespace {

// Keeps a map from channel key to cache entry fresh by polling a broker over HTTP from one
// background thread. start() launches the loop, which builds and seals a JSON request, posts it,
// unseals and if need be inflates the reply, then parses it into a new map and sets the time of
// the next poll. Callers read the map through find_cache() or caches_copy(), and caches_mutex_
// covers the map, the broker URL and the start flag. Request and reply buffers are members used by
// the polling thread without a lock, so post_request(), decode_reply() and parse_reply() must run
// there in that order.
constexpr const char kRequestTemplate[] =
    "{\n  \"appname\": \"__QVFETCHER_POST_DATA_APPNAME__\",\n  \"stime\": "
    "__QVFETCHER_POST_DATA_TIME__,\n  \"coreversion\": __QVFETCHER_CORE_VERSION__\n}";

// Continues after the inserted text, so a replacement that contains the pattern is not expanded
// again. The pattern must not be empty, since an empty one matches at every position.
void replace_all(std::string* s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s->find(from, pos)) != std::string::npos) {
        s->replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The key is the first 8 of the 16 MD5 bytes of seed plus constant. Requests and replies both use
// it, each with its own seed, so the side that receives a message can derive the key from the seed
// header.
void seal_key(const std::string& seed, uint8_t key[8]) {
    const std::string text = seed + kCacheSealConstant;
    uint8_t d[16];
    md5_digest(d, text.data(), static_cast<uint32_t>(text.size()));
    memcpy(key, d, 8);
}

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

// Header name match at the start of the line, without regard to case (HTTP/2
// delivers names in lower case).
bool header_is(const std::string& line, const char* name, std::string* value) {
    const size_t n = strlen(name);
    // The length test comes first so that line[n] exists; the colon test stops a longer header
    // name with the same beginning from matching.
    if (line.size() < n + 1 || strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':') return false;
    size_t v = n + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
    *value = line.substr(v);
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
    return true;
}

// Streaming inflate of a zlib stream, capped; false on any error.
bool inflate_capped(const std::string& in, std::string* out) {
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    out->clear();
    char buf[16384];
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) break;
        const size_t got = sizeof buf - z.avail_out;
        // Checked before appending, so the output never grows past the cap; a stream that would
        // exceed it fails as a whole.
        if (out->size() + got > kCacheInflateMax) {
            r = Z_MEM_ERROR;
            break;
        }
        out->append(buf, got);
        // Without this exit, input that ends before the stream's end marker could keep the loop
        // turning with no progress.
        if (r == Z_OK && got == 0 && z.avail_in == 0) {
            r = Z_BUF_ERROR;  // truncated stream
            break;
        }
    }
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// Gives null for a member that is missing or not a string, so a bare number counts as absent. The
// pointer belongs to the document and dies with it.
const char* string_member(const rapidjson::Value& o, const char* name) {
    auto it = o.FindMember(name);
    if (it == o.MemberEnd() || !it->value.IsString()) return nullptr;
    return it->value.GetString();
}

}  // namespace

CCacheFetcher* CCacheFetcher::instance() {
    // Allocated once and never freed: the thread may still be inside a
    // transfer while static destructors run at exit.
    static CCacheFetcher* fetcher = new CCacheFetcher();
    return fetcher;
}

CCacheFetcher::CCacheFetcher() { next_fetch = now_s(); }

void CCacheFetcher::set_broker_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(caches_mutex_);
    cache_broker_url_ = url;
}

std::string CCacheFetcher::broker_url() {
    std::lock_guard<std::mutex> lock(caches_mutex_);
    return cache_broker_url_;
}

void CCacheFetcher::start() {
    // broker_url() takes caches_mutex_ itself, so it has to be called before the lock below; a
    // std::mutex locked twice by one thread can deadlock. With no broker there is nothing to wait
    // for, and the answer is set to 0 at once.
    if (broker_url().empty()) {
        first_answer = 0;
        return;
    }
    std::lock_guard<std::mutex> lock(caches_mutex_);
    if (started_) return;
    next_fetch = now_s();
    try {
        fetch_thread_ = std::thread([this] { thread_main(); });
        fetch_thread_.detach();
        // Set after the thread exists, so a failed launch leaves it false and a later start() can
        // try again.
        started_ = true;
    } catch (...) {
        first_answer = -182;
    }
}

std::string CCacheFetcher::channel_key(const std::string& address) {
    const std::string text = address + kCacheKeyConstant;
    uint8_t d[16];
    md5_digest(d, text.data(), static_cast<uint32_t>(text.size()));
    return hex_from_bytes(d, 16);
}

// The map is keyed by the reply's "prefix" strings, so an entry is found when its prefix equals
// channel_key() of the address. An empty string means no entry.
std::string CCacheFetcher::find_cache(const std::string& address) {
    const std::string k = channel_key(address);
    std::lock_guard<std::mutex> lock(caches_mutex_);
    auto it = caches_.find(k);
    return it == caches_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> CCacheFetcher::caches_copy() {
    std::lock_guard<std::mutex> lock(caches_mutex_);
    return caches_;
}

std::string CCacheFetcher::request_text(uint64_t wall_ms) {
    std::string body = kRequestTemplate;
    replace_all(&body, "__QVFETCHER_POST_DATA_APPNAME__", "com.vesko.app.linux");
    // Only the low 32 bits of the millisecond clock are sent, so the number wraps about every 49.7
    // days.
    replace_all(&body, "__QVFETCHER_POST_DATA_TIME__",
                std::to_string(static_cast<uint32_t>(wall_ms)));
    replace_all(&body, "__QVFETCHER_CORE_VERSION__", "655");
    return body;
}

void CCacheFetcher::build_request() {
    request_seed.clear();
    request_body.clear();
    const uint64_t wall = clock_wall_ms();
    const std::string seed_text =
        "seed" + std::to_string(rand()) + std::to_string(static_cast<uint32_t>(wall));
    uint8_t d[16];
    md5_digest(d, seed_text.data(), static_cast<uint32_t>(seed_text.size()));
    // Half of the hex digest, 16 characters, serves as the seed; post_request() sends the same
    // text in X-Message-Seed.
    request_seed = hex_from_bytes(d, 16).substr(0, 16);
    uint8_t key[8];
    seal_key(request_seed, key);
    request_body = request_text(wall);
    while (request_body.size() % 8 != 0) request_body.push_back('\0');
    // Encrypts in place over whole 8-byte blocks, hence the NUL padding above: a 100-byte body
    // becomes 104.
    seal_encrypt(reinterpret_cast<uint8_t*>(request_body.data()),
                 static_cast<uint32_t>(request_body.size()), key);
}

size_t CCacheFetcher::on_header(char* bytes, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    auto* self = static_cast<CCacheFetcher*>(userdata);
    // curl aborts the transfer if a header callback returns anything but the byte count, so
    // ignored lines also return n.
    if (n < 2 || !self) return n;
    // Drops the CR LF that ends a header line.
    const std::string line(bytes, n - 2);
    std::string value;
    if (header_is(line, "X-Message-Seed", &value)) {
        self->reply_seed = value;
    } else if (header_is(line, "Content-Encoding", &value) && strcasecmp(value.c_str(), "deflate") == 0) {
        self->reply_encoding = "deflate";
    }
    return n;
}

int CCacheFetcher::post_request() {
    if (!curl_handle_) {
        curl_handle_ = curl_easy_init();
        if (!curl_handle_) return -182;
    }
    CURL* e = curl_handle_;
    const std::string url = broker_url();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    build_request();
    // curl keeps this pointer without copying, so request_body must stay unchanged until the
    // transfer ends. The explicit size is needed because sealed bytes may contain NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
    curl_slist* h = nullptr;
    // Accept-Encoding is set by hand so that curl does not inflate the body itself: the compressed
    // data is still sealed on arrival and has to be decrypted first.
    for (const std::string& line : {std::string("Content-Type: application/vnd.qvbrk"),
                                    "X-Message-Seed: " + request_seed,
                                    std::string("Accept-Encoding: deflate")}) {
        // A failed append returns null and leaves the old list intact, so h keeps what was built
        // so far and can still be freed.
        if (curl_slist* l = curl_slist_append(h, line.c_str())) h = l;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    // Cleared for each post, because the write callback fills the body piece by piece and a reply
    // lacking a header would otherwise inherit the previous value.
    reply_body.clear();
    reply_seed.clear();
    reply_encoding.clear();
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, broker_write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply_body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CCacheFetcher::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_slist* connect_to = nullptr;
    int r = -182;
    if (service_apply_settings(e, url, &connect_to) == 0) {
        const CURLcode c = curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (c == CURLE_OK && status == 200 && !reply_body.empty()) r = 0;
    }
    // The handle is kept: drop the options that point at these lists.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(h);
    curl_slist_free_all(connect_to);
    return r;
}

void CCacheFetcher::decode_reply() {
    uint8_t key[8];
    seal_key(reply_seed, key);
    seal_decrypt(reinterpret_cast<uint8_t*>(reply_body.data()), static_cast<uint32_t>(reply_body.size()),
                 key);
    // Inflating follows decryption. On failure the body is emptied, which parse_reply() then
    // rejects as a parse error.
    if (reply_encoding == "deflate") {
        std::string out;
        if (inflate_capped(reply_body, &out))
            reply_body.swap(out);
        else
            reply_body.clear();
    }
}

int CCacheFetcher::parse_reply() {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(reply_body.data(), reply_body.size());  // no recursion: any depth is safe
    if (doc.HasParseError() || !doc.IsObject()) return -1;
    const char* iv = string_member(doc, "update_interval");
    // A missing interval counts as 61 seconds and unreadable text as 0. The limits then apply, so
    // "30" gives 60, and nothing exceeds 365 days.
    long interval = strtol(iv ? iv : "61", nullptr, 10);
    if (interval < 60) interval = 60;
    if (interval > 86400L * 365) interval = 86400L * 365;
    // Replaces the fallback time set in thread_main(), even when the result below is not
    // "success"; in that case the old map stays and the call still returns 0.
    next_fetch = now_s() + interval;
    const char* result = string_member(doc, "result");
    auto caches = doc.FindMember("caches");
    if (result && strcmp(result, "success") == 0 && caches != doc.MemberEnd() && caches->value.IsArray()) {
        std::map<std::string, std::string> list;
        for (const auto& e : caches->value.GetArray()) {
            if (!e.IsObject()) continue;
            const char* prefix = string_member(e, "prefix");
            const char* cache = string_member(e, "cache");
            if (!prefix || !cache) continue;
            const char* lt = string_member(e, "link_type");
            // Values have the form cache:link_type. emplace keeps the first entry when a prefix
            // repeats.
            list.emplace(prefix, std::string(cache) + ":" + (lt ? lt : std::to_string(kCacheListDefaultLinkType)));
        }
        std::lock_guard<std::mutex> lock(caches_mutex_);
        // The new list is built without the lock, so readers wait only for the swap. The old map,
        // now in list, is destroyed after the lock is released. A successful reply with an empty
        // array empties the map.
        caches_.swap(list);
    }
    return 0;
}

void CCacheFetcher::thread_main() {
    for (;;) {
        if (now_s() >= next_fetch.load()) {
            // Moved forward before the attempt, so a failed post or parse is retried 300 to 599
            // seconds later instead of on the next pass.
            next_fetch = now_s() + 300 + rand() % 300;
            int r = post_request();
            if (r == 0) {
                // A reply with no seed, or with seed "0", goes to the parser as received.
                if (!reply_seed.empty() && reply_seed != "0") decode_reply();
                r = parse_reply();
            }
            if (r == 0) {
                first_answer = 0;
            } else {
                int expected = 1;
                // A failure is stored only while the value is still 1, so it never overwrites an
                // earlier success or the first error. A success always stores 0, even after a
                // failure.
                first_answer.compare_exchange_strong(expected, r);
            }
        }
        sleep(1);
    }
}
