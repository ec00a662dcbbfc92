// The HTTP response side of the station's own plain-socket stream readers:
// finding the end of a response head, reading its status line and the few
// fields the readers act on, and undoing chunked transfer coding.
//
// Everything here is bounded: a head longer than kHttpHeadMax, a chunk-size
// line longer than kHttpChunkLineMax, a chunk size above kHttpChunkMax or a
// trailer longer than kHttpHeadMax is malformed, never a larger allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kHttpHeadMax = 16384;      // response head, terminator included
inline constexpr size_t kHttpChunkLineMax = 256;   // one chunk-size line with extensions
inline constexpr uint64_t kHttpChunkMax = 1u << 30; // one chunk's declared size
inline constexpr size_t kHttpLocationMax = 1024;   // a redirect target

// The position just after the first "\r\n\r\n" of bytes[0 .. count), else
// just after the first "\n\n", else -1 (also for a count of 0 or less).
int src_find_head_end(const uint8_t* bytes, int count);

// The fields of a response head the readers use.
struct PHTTPHEAD {
  int status = 0;               // e.g. 200; "ICY 200 OK" counts as 200
  bool chunked = false;         // Transfer-Encoding ends in "chunked"
  int64_t content_length = -1;  // -1 when absent
  std::string location;         // Location, for 3xx answers ("" when absent)
};

// Parses a whole head (the bytes up to its end as src_find_head_end gives
// it). 0, or -1 when the status line or a field the readers act on is
// malformed (a Content-Length that is not a decimal number, conflicting
// lengths, a Location longer than kHttpLocationMax or holding control bytes).
int http_parse_head(const char* text, size_t n, PHTTPHEAD* head);

// Undoes chunked transfer coding as bytes arrive.
class PCHUNKDECODER {
 public:
  // Feeds n bytes and appends the payload they carry to out. 0 while more
  // is to come, 1 when the last chunk and its trailer have been read (bytes
  // after them are ignored), -1 when the coding is malformed (the decoder
  // then stays failed).
  int feed(const uint8_t* in, size_t n, std::vector<uint8_t>* out);
  bool failed() const { return state_ == kFailed; }

 private:
  enum State { kSize, kData, kDataCr, kDataLf, kTrailer, kDone, kFailed };
  State state_ = kSize;
  std::string line_;       // the chunk-size line or trailer line so far
  uint64_t left_ = 0;      // payload bytes left in the current chunk
  size_t trailer_ = 0;     // trailer bytes seen
  int size_line(std::string_view line);
};
