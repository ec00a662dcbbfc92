// The HTTP source's response side on arbitrary bytes: the head's end, the
// head parser and the chunked-body decoder, fed in pieces whose sizes the
// input chooses. The station library is not linked into the fuzz build (it
// pulls in FFmpeg), so the self-contained parser is compiled in here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "station/http_response.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the piece size for the chunk decoder (1..256).
  const size_t step = size_t(data[0]) + 1;
  data++;
  size--;
  const int end = src_find_head_end(data, int(size > kHttpHeadMax ? kHttpHeadMax : size));
  if (end > 0 && size_t(end) > size) abort();
  PHTTPHEAD head;
  const size_t head_len = end > 0 ? size_t(end) : (size > kHttpHeadMax ? kHttpHeadMax : size);
  http_parse_head(reinterpret_cast<const char*>(data), head_len, &head);
  if (head.location.size() > kHttpLocationMax) abort();

  PCHUNKDECODER chunks;
  std::vector<uint8_t> out;
  const uint8_t* body = data + (end > 0 ? size_t(end) : 0);
  size_t left = size - size_t(body - data);
  while (left > 0) {
    const size_t n = left < step ? left : step;
    const size_t before = out.size();
    const int r = chunks.feed(body, n, &out);
    if (out.size() - before > n) abort();  // never more payload than bytes fed
    body += n;
    left -= n;
    if (r != 0) break;
  }
  return 0;
}
