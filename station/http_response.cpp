/*
 * Turns raw bytes of an HTTP or ICY answer into a parsed head and a plain body. src_find_head_end
 * gives the length that http_parse_head takes as n; the body starts at that offset and, when the
 * head says chunked, goes through PCHUNKDECODER::feed. The two functions keep nothing between
 * calls, while the decoder carries its state, so one object serves one body and its pieces must
 * arrive in order.
 */
#include "station/http_response.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal number of at most 18 digits, nothing else.
bool parse_decimal(std::string_view s, int64_t* v) {
  // 18 digits stay below 10^18, so the sum below cannot overflow int64_t. A sign fails as a
  // non-digit.
  if (s.empty() || s.size() > 18) return false;
  int64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int src_find_head_end(const uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return -1;
  const size_t n = size_t(count);
  // This pass covers the whole buffer before the bare form is tried, so "a\n\nb\r\n\r\n" gives 8,
  // not 3. Writing the bound as i + 4 <= n avoids the unsigned wrap of n - 4 on short input.
  for (size_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(bytes + i, "\r\n\r\n", 4) == 0) return int(i + 4);
  for (size_t i = 0; i + 2 <= n; ++i)
    if (bytes[i] == '\n' && bytes[i + 1] == '\n') return int(i + 2);
  return -1;
}

int http_parse_head(const char* text, size_t n, PHTTPHEAD* head) {
  *head = PHTTPHEAD{};
  if (text == nullptr || n == 0 || n > kHttpHeadMax) return -1;
  std::string_view all(text, n);
  size_t eol = all.find('\n');
  if (eol == std::string_view::npos) return -1;
  std::string_view status_line = trim(all.substr(0, eol));
  // "HTTP/1.x NNN reason" or the Shoutcast form "ICY NNN reason".
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return -1;
  std::string_view proto = status_line.substr(0, sp);
  if (!(proto.size() == 8 && proto.substr(0, 5) == "HTTP/") && proto != "ICY") return -1;
  std::string_view rest = status_line.substr(sp + 1);
  if (rest.size() < 3) return -1;
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[size_t(i)] < '0' || rest[size_t(i)] > '9') return -1;
    status = status * 10 + (rest[size_t(i)] - '0');
  }
  // "ICY 200" without a reason passes; a fourth digit, as in "HTTP/1.1 2000", fails.
  if (rest.size() > 3 && rest[3] != ' ') return -1;
  if (status < 100) return -1;
  // Set before the fields are read, so it stays filled in when a later field returns -1; go by the
  // result, not by status.
  head->status = status;

  size_t pos = eol + 1;
  while (pos < n) {
    size_t end = all.find('\n', pos);
    // A last line without a line end is still read; pos then becomes n + 1 and ends the loop.
    if (end == std::string_view::npos) end = n;
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the head's end
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a field: ignored
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      int64_t v = 0;
      if (!parse_decimal(value, &v)) return -1;
      // parse_decimal never yields a negative, so 0 or more means a length was already seen.
      // Repeats of the same value pass.
      if (head->content_length >= 0 && head->content_length != v) return -1;
      head->content_length = v;
    } else if (iequals(name, "Transfer-Encoding")) {
      // The last coding decides: only "chunked" is undone; others are taken
      // as they come (identity).
      size_t comma = value.rfind(',');
      std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      // "gzip, chunked" sets it, "chunked, gzip" does not; a later field of this name overwrites
      // the result.
      head->chunked = iequals(last, "chunked");
    } else if (iequals(name, "Location")) {
      if (value.size() > kHttpLocationMax) return -1;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and fail as
      // control bytes. Blanks inside the value fail too.
      for (char c : value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return -1;
      head->location.assign(value);
    }
  }
  // A chunked body ignores Content-Length.
  if (head->chunked) head->content_length = -1;
  return 0;
}

// Sets left_ only on success: "1a;x=y\r" loses its CR and extension and gives 26.
int PCHUNKDECODER::size_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t semi = line.find(';');
  std::string_view digits = trim(semi == std::string_view::npos ? line : line.substr(0, semi));
  // Eight hex digits fit easily in v, but leading zeros count, so "000000001" fails.
  if (digits.empty() || digits.size() > 8) return -1;
  uint64_t v = 0;
  for (char c : digits) {
    const int h = hex_value(c);
    if (h < 0) return -1;
    v = v * 16 + uint64_t(h);
  }
  if (v > kHttpChunkMax) return -1;
  left_ = v;
  return 0;
}

// Input may be cut at any byte, as state_, line_ and left_ persist. "4\r\nabcd\r\n0\r\n\r\n"
// appends "abcd" and returns 1 at the last byte. Payload appended before a failure stays in out.
int PCHUNKDECODER::feed(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case kFailed:
        return -1;
      case kDone:
        return 1;
      case kSize: {
        const uint8_t c = in[i++];
        if (c == '\n') {
          if (size_line(line_) < 0) {
            state_ = kFailed;
            return -1;
          }
          // The trailer collects its lines in the same buffer, so it must start empty.
          line_.clear();
          state_ = left_ == 0 ? kTrailer : kData;
          trailer_ = 0;
          break;
        }
        if (line_.size() >= kHttpChunkLineMax) {
          state_ = kFailed;
          return -1;
        }
        line_.push_back(char(c));
        break;
      }
      case kData: {
        // Bounded by both the chunk and the input, so a chunk split over several calls resumes
        // with the rest in left_.
        const size_t take = size_t(std::min<uint64_t>(left_, n - i));
        out->insert(out->end(), in + i, in + i + take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = kDataCr;
        break;
      }
      case kDataCr: {
        const uint8_t c = in[i++];
        if (c == '\r') {
          state_ = kDataLf;
        } else if (c == '\n') {
          // A bare LF after the payload is accepted as well as CR LF.
          state_ = kSize;
        } else {
          state_ = kFailed;
          return -1;
        }
        break;
      }
      case kDataLf:
        if (in[i++] != '\n') {
          state_ = kFailed;
          return -1;
        }
        state_ = kSize;
        break;
      case kTrailer: {
        // Trailer fields up to an empty line; their content is not used.
        const uint8_t c = in[i++];
        // Counts over all trailer lines, line ends included, since line_ stops growing at two
        // bytes.
        if (++trailer_ > kHttpHeadMax) {
          state_ = kFailed;
          return -1;
        }
        if (c == '\n') {
          const bool empty = line_.empty() || line_ == "\r";
          line_.clear();
          if (empty) {
            state_ = kDone;
            return 1;
          }
        } else if (line_.size() < 2) {
          line_.push_back(char(c));  // only "is it empty" matters
        }
        break;
      }
    }
  }
  return state_ == kDone ? 1 : 0;
}
