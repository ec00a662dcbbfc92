// Test-side: a program stream map (the 0xBC packet of an MPEG-2 program
// stream, which names each elementary stream's type) written into a program
// stream that has none, such as the DVD form ffmpeg writes. A real source
// (a DVB or DVD recorder) sends the map with its system headers; the
// station's program-stream capture needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ps_map {

// The CRC-32 of MPEG-2 sections and maps: polynomial 0x04C11DB7, the
// register preset to all ones, bits taken most significant first, no final
// inversion. A whole section with its CRC appended gives 0.
inline uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

struct Entry {
  uint8_t stream_type;  // as in a PMT: 0x02 MPEG-2 video, 0x03 MPEG-1 audio...
  uint8_t stream_id;    // the PES stream id: 0xE0.. video, 0xC0.. audio
};

// The map packet: current, of the version given, with no descriptors, and
// its CRC over the whole packet from the start code on.
inline std::vector<uint8_t> stream_map(const std::vector<Entry>& entries, uint8_t version = 0) {
  std::vector<uint8_t> m = {0x00, 0x00, 0x01, 0xBC,
                            0x00, 0x00,                                  // program_stream_map_length
                            uint8_t(0x80 | 0x60 | (version & 0x1F)),     // current_next, reserved, version
                            0xFF,                                        // reserved, marker bit
                            0x00, 0x00,                                  // program_stream_info_length
                            0x00, uint8_t(4 * entries.size())};          // elementary_stream_map_length
  for (const Entry& e : entries) {
    m.push_back(e.stream_type);
    m.push_back(e.stream_id);
    m.push_back(0x00);  // elementary_stream_info_length
    m.push_back(0x00);
  }
  const size_t length = m.size() - 6 + 4;
  m[4] = uint8_t(length >> 8);
  m[5] = uint8_t(length);
  const uint32_t crc = crc32_mpeg(m.data(), m.size());
  for (int shift = 24; shift >= 0; shift -= 8) m.push_back(uint8_t(crc >> shift));
  return m;
}

// The program stream with the map put behind the pack header (and system
// header) of every pack that carries a system header. Empty when the bytes
// are not a sequence of MPEG-2 packs and packets.
inline std::vector<uint8_t> with_stream_map(const std::vector<uint8_t>& ps, const std::vector<Entry>& entries) {
  const std::vector<uint8_t> map = stream_map(entries);
  std::vector<uint8_t> out;
  out.reserve(ps.size() + ps.size() / 64);
  size_t at = 0;
  while (at + 4 <= ps.size()) {
    const uint8_t* p = ps.data() + at;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return {};
    size_t n;
    if (p[3] == 0xB9) {
      n = 4;  // program end code
    } else if (p[3] == 0xBA) {
      if (at + 14 > ps.size() || (p[4] & 0xC0) != 0x40) return {};  // MPEG-2 packs only
      n = 14 + (p[13] & 7);
    } else {
      if (at + 6 > ps.size()) return {};
      n = 6 + ((size_t(p[4]) << 8) | p[5]);
    }
    if (at + n > ps.size()) return {};
    out.insert(out.end(), p, p + n);
    if (p[3] == 0xBB) out.insert(out.end(), map.begin(), map.end());
    at += n;
  }
  return at == ps.size() ? out : std::vector<uint8_t>{};
}

}  // namespace ps_map
