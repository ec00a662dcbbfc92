#include "base/text.h"

#include "base/base58.h"

namespace {

template <typename U>
std::string unsigned_text(U v, bool negative = false) {
  char digits[24];
  int i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) digits[--i] = '-';
  return std::string(digits + i, sizeof digits - i);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_string_u32(uint32_t v) { return unsigned_text(v); }
std::string to_string_u16(uint16_t v) { return unsigned_text(static_cast<uint32_t>(v)); }
std::string to_string_u64(uint64_t v) { return unsigned_text(v); }

std::string to_string_i32(int32_t v) {
  if (v >= 0) return unsigned_text(static_cast<uint32_t>(v));
  // The magnitude in unsigned arithmetic: right for INT32_MIN too.
  return unsigned_text(0u - static_cast<uint32_t>(v), true);
}

std::string hex_from_bytes(const void* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string text(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    text[2 * i] = digits[p[i] >> 4];
    text[2 * i + 1] = digits[p[i] & 15];
  }
  return text;
}

int hex_to_bytes(const char* text, size_t n, uint8_t* out, size_t out_size) {
  size_t count = n / 2 + (n & 1);
  if (count > out_size || count > static_cast<size_t>(INT32_MAX)) return -1;
  size_t i = 0, o = 0;
  if (n & 1) {
    int v = hex_value(text[0]);
    out[o++] = static_cast<uint8_t>(v < 0 ? 0 : v);
    i = 1;
  }
  for (; i < n; i += 2) {
    int hi = hex_value(text[i]);
    uint8_t byte = 0;
    if (hi >= 0) {
      int lo = hex_value(text[i + 1]);
      byte = static_cast<uint8_t>(lo < 0 ? hi : hi * 16 + lo);
    }
    out[o++] = byte;
  }
  return static_cast<int>(count);
}

bool text_to_decimal(std::string_view text, long lo, long hi, long* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 18) return false;
  long value = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

int text_replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return 0;
  size_t pos = text.find(from);
  if (pos == std::string::npos) return 0;
  std::string result;
  result.reserve(text.size());
  size_t start = 0;
  while (pos != std::string::npos) {
    result.append(text, start, pos - start);
    result.append(to);
    start = pos + from.size();
    pos = text.find(from, start);
  }
  result.append(text, start, std::string::npos);
  text.swap(result);
  return 1;
}

void text_tokenize(std::string_view text, char separator, std::vector<std::string>& fields) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string b58_decode_string(const char* text) {
  uint8_t bytes[256];
  uint32_t n = b58_decode_bytes(text, bytes, sizeof bytes, 1);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}
