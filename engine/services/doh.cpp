// DNS over HTTPS resolver of the service host table.
#include "engine/services/doh.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/services/netenv.h"
#include "engine/services/service_request.h"

namespace {

constexpr int kBatchSeconds = 8;

// One query and its transfer. The easy handle holds raw pointers to this struct and to its query
// bytes, so it is heap-allocated and must outlive the handle.
struct PDOHQUERY {
  CURL* easy = nullptr;
  uint32_t type = 1;
  uint32_t index = 0;
  uint8_t query[kDohQueryMax] = {};
  int query_length = 0;
  std::string response;
  bool overflow = false;
  curl_slist* connect_to = nullptr;
};

uint16_t read_u16(const uint8_t* m, size_t p) {
  return static_cast<uint16_t>((m[p] << 8) | m[p + 1]);
}

size_t doh_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* q = static_cast<PDOHQUERY*>(user);
  const size_t n = size * count;
  // The limit is checked before appending, so the buffer never grows past the largest DNS message.
  // A return value other than n makes libcurl end the transfer with a write error.
  if (q->response.size() + n > kDohResponseMax) {
    q->overflow = true;
    return 0;  // aborts the transfer
  }
  // An allocation failure must not unwind through libcurl's C frames, so it too becomes a short
  // count.
  try {
    q->response.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// A CNAME's data must hold a valid name: labels within the message,
// compression pointers to existing bytes, at most 127 labels and pointers.
bool valid_name_at(const uint8_t* m, size_t length, size_t p) {
  // The step limit also ends pointer loops: a pointer C0 0C stored at offset 12 leads back to
  // itself and gives false after 128 rounds.
  for (int steps = 0; steps < 128; ++steps) {
    if (p >= length) return false;
    const uint8_t b = m[p];
    if (b >= 0xC0) {
      if (p + 1 >= length) return false;
      // The low six bits and the next byte form an offset from the message start: C0 0C gives 12,
      // the first byte after the header.
      p = (static_cast<size_t>(b & 0x3F) << 8) | m[p + 1];
      continue;
    }
    if (b >= 0x40) return false;
    if (b == 0) return true;
    if (p + 1 + b > length) return false;
    p += 1 + b;
  }
  return false;
}

// Pass null for multi when the handle was never added to it. The handle leaves the multi handle
// before its cleanup, and connect_to is freed only once no transfer can use it.
void free_query(CURLM* multi, PDOHQUERY* q) {
  if (!q) return;
  if (q->easy) {
    if (multi) curl_multi_remove_handle(multi, q->easy);
    curl_easy_cleanup(q->easy);
  }
  if (q->connect_to) curl_slist_free_all(q->connect_to);
  delete q;
}

}  // namespace

bool doh_name_is_reserved(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  while (n > 0 && name[n - 1] == '.') --n;
  // The dot is part of the comparison, so "x.invalid" matches and "notinvalid" does not. The bare
  // name "invalid" is one character shorter and is tested separately.
  static const char kTld[] = ".invalid";
  const size_t t = sizeof kTld - 1;
  if (n == t - 1) return strncasecmp(name, kTld + 1, t - 1) == 0;
  return n >= t && strncasecmp(name + n - t, kTld, t) == 0;
}

int doh_encode_query(const char* name, uint8_t* out) {
  if (!name) return 0;
  size_t n = strlen(name);
  // The message takes 12 header bytes, n + 2 for the name (a first length byte and the closing
  // zero) and 4 for type and class. "a.bc" gives 12 + 6 + 4 = 22 = 4 + 18.
  if (n == 0 || n + 18 > kDohQueryMax) return 0;
  if (name[n - 1] == '.') --n;  // one trailing dot: the root
  if (n == 0) return 0;
  uint8_t* p = out;
  // ID 0, recursion desired, one question. The decoder accepts only a response whose ID is 0 as
  // well.
  const uint8_t head[12] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(p, head, 12);
  p += 12;
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && name[j] != '.') ++j;
    const size_t label = j - i;
    if (label == 0 || label > 63) return 0;  // an empty label would end the name early
    *p++ = static_cast<uint8_t>(label);
    memcpy(p, name + i, label);
    p += label;
    i = j + 1;
    if (j == n) break;
  }
  *p++ = 0;
  // Type 1 (A) and class 1 (IN), both big-endian.
  const uint8_t tail[4] = {0, 1, 0, 1};
  memcpy(p, tail, 4);
  p += 4;
  return static_cast<int>(p - out);
}

int doh_skip_name(const uint8_t* m, size_t length, size_t* position) {
  size_t p = *position;
  for (;;) {
    if (p >= length) return 2;
    const uint8_t b = m[p];
    // A pointer ends the name where it stands, so it is stepped over and not followed: the next
    // field starts two bytes on. *position changes only on success.
    if (b >= 0xC0) {
      if (p + 2 > length) return 2;
      *position = p + 2;
      return 0;
    }
    if (b >= 0x40) return 1;
    if (b == 0) {
      *position = p + 1;
      return 0;
    }
    if (p + 1 + b > length) return 2;
    p += 1 + b;
  }
}

uint32_t doh_read_u32(const uint8_t* m, size_t p) {
  return (static_cast<uint32_t>(m[p]) << 24) | (static_cast<uint32_t>(m[p + 1]) << 16) |
         (static_cast<uint32_t>(m[p + 2]) << 8) | m[p + 3];
}

int doh_decode_response(const uint8_t* m, size_t length, PDOHRESULT* result) {
  // Addresses collect in a local copy, so a message that fails halfway leaves *result as it was.
  PDOHRESULT r;
  if (!m || length < 12) return -1;
  // The ID must be 0, the response bit set and the response code 0; a name error therefore counts
  // as a failure.
  if (read_u16(m, 0) != 0 || !(m[2] & 0x80) || (m[3] & 0x0F) != 0) return -1;
  const uint16_t qd = read_u16(m, 4), an = read_u16(m, 6), ns = read_u16(m, 8), ar = read_u16(m, 10);
  size_t p = 12;
  for (int i = 0; i < qd; ++i) {
    if (doh_skip_name(m, length, &p) != 0 || p + 4 > length) return -1;
    p += 4;
  }
  int answers = 0;
  for (int i = 0; i < an; ++i) {
    // The ten bytes after the name are type, class, TTL and data length; the TTL is not used.
    if (doh_skip_name(m, length, &p) != 0 || p + 10 > length) return -1;
    const uint16_t type = read_u16(m, p), cls = read_u16(m, p + 2), rdlen = read_u16(m, p + 8);
    p += 10;
    // One answer of another type or class rejects the whole message, not just that record.
    if ((type != 5 && type != 1) || cls != 1) return -1;
    if (p + rdlen > length) return -1;
    if (type == 1) {
      if (rdlen != 4) return -1;
      // Addresses beyond kDohAddressMax are dropped, but their records are still checked and
      // counted as answers.
      if (r.count < kDohAddressMax) r.ip[r.count++] = doh_read_u32(m, p);
    } else {
      // The record's end is passed as the length, so the alias must end inside its own data;
      // pointers can still reach earlier bytes.
      if (rdlen == 0 || !valid_name_at(m, p + rdlen, p)) return -1;
    }
    ++answers;
    p += rdlen;
  }
  for (int i = 0; i < ns + ar; ++i) {
    if (doh_skip_name(m, length, &p) != 0 || p + 10 > length) return -1;
    const uint16_t rdlen = read_u16(m, p + 8);
    p += 10;
    if (p + rdlen > length) return -1;
    p += rdlen;
  }
  // Bytes left over after the last record make the message invalid. An answer section with only
  // CNAMEs passes with a count of 0, which leaves the host entry unchanged.
  if (p != length || answers == 0) return -1;
  *result = r;
  return 0;
}

int doh_resolve(const char* endpoint, PSVCHOST* hosts, int count) {
  if (!endpoint || !hosts || count <= 0) return 0;
  const std::string url = strcmp(endpoint, "default") == 0 ? SETTINGS_DOH_DEFAULT_URL : endpoint;
  CURLM* multi = curl_multi_init();
  if (!multi) return -101;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  // A failed curl_slist_append returns null and leaves the old list alone, so `headers` is kept
  // until the second append has worked.
  curl_slist* h2 = headers ? curl_slist_append(headers, "Accept: application/dns-message") : nullptr;
  if (!h2) {
    if (headers) curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    return -101;
  }
  headers = h2;
  std::vector<PDOHQUERY*> queries;
  // Only a response that decoded completely gives addresses: the decoder
  // writes its result only then.
  std::vector<PDOHRESULT> results(static_cast<size_t>(count));
  // The transfers share `headers`, so the list is freed after their handles, and the multi handle
  // goes last.
  auto release_all = [&]() {
    for (PDOHQUERY* q : queries) free_query(multi, q);
    queries.clear();
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
  };
  for (int i = 0; i < count; ++i) {
    if (doh_name_is_reserved(hosts[i].name)) continue;  // never asked (RFC 6761)
    uint8_t query[kDohQueryMax];
    const int qlen = doh_encode_query(hosts[i].name, query);
    if (qlen <= 0) continue;
    PDOHQUERY* q = new (std::nothrow) PDOHQUERY();
    if (!q) {
      release_all();
      return -101;
    }
    // Skipped hosts make positions in `queries` differ from the table, so each query remembers its
    // table index.
    q->index = static_cast<uint32_t>(i);
    memcpy(q->query, query, static_cast<size_t>(qlen));
    q->query_length = qlen;
    q->easy = curl_easy_init();
    if (!q->easy) {
      delete q;
      release_all();
      return -101;
    }
    CURL* e = q->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, doh_write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, q);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "curl-doh/1.0");
    // libcurl does not copy POSTFIELDS, which is why the bytes were moved from the stack buffer
    // into q.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(q->query));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(q->query_length));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, q);
    // Verification and host overrides as for every HTTPS request; an endpoint
    // under ".invalid" is not contacted. The DoH transfer resolves its own
    // host with the system resolver.
    if (service_apply_settings(e, url, &q->connect_to) != 0) {
      free_query(nullptr, q);
      continue;
    }
    curl_easy_setopt(e, CURLOPT_DOH_URL, nullptr);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      free_query(nullptr, q);
      release_all();
      return -101;
    }
    queries.push_back(q);
  }
  if (!queries.empty()) {
    // Whole seconds are compared, so the limit falls between 8 and 9 s: a start at 1,999 ms stops
    // at 10,000 ms, and so does one at 1,000 ms.
    const uint64_t start_s = clock_mono_ms() / 1000;
    int running = 0;
    curl_multi_perform(multi, &running);
    int idle = 0;
    for (;;) {
      int activity = 0;
      if (curl_multi_wait(multi, nullptr, 0, 10, &activity) != CURLM_OK) break;
      if (clock_mono_ms() / 1000 - start_s > kBatchSeconds) break;
      // curl_multi_wait can return at once when it has no socket to watch. From the second idle
      // round on, the sleep keeps this loop from spinning.
      idle = activity == 0 ? idle + 1 : 0;
      if (idle >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        PDOHQUERY* q = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&q));
        if (!q) continue;
        long status = 0;
        curl_easy_getinfo(q->easy, CURLINFO_RESPONSE_CODE, &status);
        if (msg->data.result == CURLE_OK && status >= 200 && status <= 299 && !q->overflow) {
          doh_decode_response(reinterpret_cast<const uint8_t*>(q->response.data()), q->response.size(),
                              &results[q->index]);
        }
        // The query leaves the vector before it is freed, otherwise release_all would free it
        // again.
        for (auto it = queries.begin(); it != queries.end(); ++it)
          if (*it == q) {
            queries.erase(it);
            break;
          }
        free_query(multi, q);
      }
      // This test follows the message loop, so transfers that finished in the last step are still
      // read.
      if (running == 0) break;
    }
  }
  release_all();
  // Failed, late and skipped queries have a count of 0 and keep their old address. Results are in
  // host order, the table in network order.
  for (int i = 0; i < count; ++i)
    if (results[static_cast<size_t>(i)].count > 0) hosts[i].ip = htonl(results[static_cast<size_t>(i)].ip[0]);
  return 0;
}
