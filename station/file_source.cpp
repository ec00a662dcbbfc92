/*
 * Plays ASF, RealMedia and MPEG audio files, singly or from a playlist, into a channel's input
 * queue at about the speed their content lasts. load_paced reads a file, passes the bytes through
 * a feed, queues the result and sleeps for the stream time a Pacer finds in it. The ASF and
 * RealMedia feeds cut the bytes into packets and shift their time stamps by a clock that can
 * outlive one play, so a repeated file continues in time. Pacing starts once recapture_header is
 * no longer 1, because it needs the captured header.
 */
#include "station/file_source.h"
#include "engine/loop/due.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "engine/window/channel.h"
#include "engine/media/stream_probe.h"
#include "station/channel_list.h"
#include "station/input_queue.h"

namespace {

// The read buffer in load_paced has this size, so a pacer must not ask for a larger read_size.
constexpr size_t kReadMax = 65536;
constexpr size_t kRecaptureStep = 1024;
constexpr size_t kLineMax = 1024;  // 1,023 characters and the terminator

bool stop_asked(const PCHANNEL* ch) { return ch->quit || ch->stopped; }

// Sleeps in slices of at most 20 ms, so a stop flag is noticed within about one slice. If the
// clock passes end between the loop test and the subtraction, left wraps to a huge value and the
// slice is still 20 ms.
void sleep_unless_stopped(const PCHANNEL* ch, uint64_t ms) {
  const uint64_t end = clock_mono_ms() + ms;
  while (!stop_asked(ch) && clock_mono_ms() < end) {
    const uint64_t left = end - clock_mono_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 20 ? left : 20));
  }
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The kind-specific part of a loader.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // From the current header (input_mutex held). false: nothing to pace by.
  virtual bool start(const PSTREAMINFO& info, uint32_t* read_size) = 0;
  // The stream time in ms that n bytes on their way to the queue carry.
  virtual uint64_t duration(const uint8_t* bytes, size_t n) = 0;
  // The bytes read from the file as they go into the queue.
  virtual void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
    out->insert(out->end(), bytes, bytes + n);
  }
};

class AsfPacer : public Pacer {
 public:
  explicit AsfPacer(PASFCLOCK* clock) : feed_(clock) {}
  void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) override { feed_.feed(bytes, n, out); }
  // Runs on the header the channel has captured, not on the file's own bytes. It fails when there
  // is no header, no file properties in it, or a packet size or bit rate of 0.
  bool start(const PSTREAMINFO& info, uint32_t* read_size) override {
    if (!info.header || !encap_asf_find_file_props(info.header, info.header_length)) return false;
    const uint32_t p = encap_asf_packet_size(info.header, info.header_length);
    const uint32_t rate = encap_asf_max_bitrate(info.header, info.header_length);
    if (!src_packet_pace(p, rate, &d_, read_size)) {
      log_printf("V1", "ASF header gives no pace (packet size %u, bit rate %u)\n", p, rate);
      return false;
    }
    log_printf("V1", "PacketSize========%d, durationEstimated=%d\n", int(p), int(d_));
    return true;
  }
  // Adds up the 16-bit durations found at offset 4 of each place the search returns. A value of
  // four or more times the header's estimate is left out: with d_ at 100, 399 counts and 400 does
  // not.
  uint64_t duration(const uint8_t* bytes, size_t n) override {
    uint64_t sum = 0;
    const uint8_t* end = bytes + n;
    const uint8_t* from = bytes;
    while (from < end) {
      const uint8_t* t = encap_asf_first_payload(from, size_t(end - from));
      if (!t || t + 6 > end) break;
      const uint32_t d = uint32_t(t[4]) | uint32_t(t[5]) << 8;
      if (d < 4 * d_) sum += d;
      // The next search starts at t, so a result that does not move forward would repeat for ever.
      if (t <= from) break;
      from = t;
    }
    return sum;
  }

 private:
  PASFFEED feed_;
  uint32_t d_ = 1;
};

class RmPacer : public Pacer {
 public:
  explicit RmPacer(PRMCLOCK* clock) : feed_(clock) {}
  void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) override { feed_.feed(bytes, n, out); }
  bool start(const PSTREAMINFO& info, uint32_t* read_size) override {
    const uint8_t* prop = info.header ? encap_rm_find_prop(info.header, info.header_length) : nullptr;
    if (!prop) return false;
    const uint32_t p = encap_rm_prop_packet_size(prop);
    const uint32_t rate = encap_rm_prop_bitrate(prop);
    const uint32_t q = be32(prop + 22);
    uint32_t d = 0;
    if (!src_packet_pace(p, rate, &d, read_size)) {
      log_printf("V1", "RealMedia header gives no pace (packet size %u, bit rate %u)\n", p, rate);
      return false;
    }
    log_printf("V1", "PacketSize========%d:%d, durationEstimated=%d\n", int(p), int(q), int(d));
    // src_packet_pace never reports a duration below 1 on success, so this division cannot be by
    // zero.
    log_printf("V1", "\t\tnpacket=%d\n", int(500 / d));
    return true;
  }
  uint64_t duration(const uint8_t* bytes, size_t n) override { return src_rm_piece_time(&pace_, bytes, n); }

 private:
  PRMFEED feed_;
  PRMPACE pace_;
};

class Mp3Pacer : public Pacer {
 public:
  // Reads 250 ms of audio at a time: 128,000 bit/s gives 4,000 bytes, which duration() turns back
  // into 250 ms. A zero rate is refused here because duration() divides by bps_.
  bool start(const PSTREAMINFO& info, uint32_t* read_size) override {
    bps_ = info.bps;
    if (bps_ == 0) {
      log_printf("V1", "MPEG audio header gives no bit rate\n");
      return false;
    }
    *read_size = uint32_t(uint64_t(bps_) * 250 / 8000);
    if (*read_size > kReadMax) *read_size = kReadMax;
    return true;
  }
  uint64_t duration(const uint8_t*, size_t n) override { return uint64_t(n) * 8000 / bps_; }

 private:
  uint32_t bps_ = 0;
};

// The frame the three loaders share.
int load_paced(PCHANNEL* ch, const char* path, Pacer* pacer) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_printf("V1", "cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  // Wait for the previous file's bytes to be cut (at most 2 s).
  const uint64_t wait_start = clock_mono_ms();
  // Starting while old bytes are queued would mix the previous file's end into the new header
  // capture. After two seconds the queue is emptied by force.
  for (;;) {
    if (input_queue_length(ch) == 0) break;
    if (clock_mono_ms() - wait_start > 2000) {
      input_queue_clear(ch);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The channel keeps its name: no pending_channel_name is handed on.
  ch->recapture_header = 1;
  loop_wake();

  std::vector<uint8_t> buf(kReadMax);
  std::vector<uint8_t> out;
  out.reserve(kReadMax + 4096);
  int64_t total = 0;
  bool started = false;
  uint32_t read_size = 0;
  for (;;) {
    const uint64_t t = clock_mono_ms();
    // While the flag stays 1, the file goes out in 1,024-byte steps with a 100 ms pause after
    // each, about 10 KB a second. That gives the header capture its data without filling the
    // queue; no pace is known yet.
    if (ch->recapture_header == 1) {
      const ssize_t n = read(fd, buf.data(), kRecaptureStep);
      if (n <= 0 || stop_asked(ch)) break;
      total += n;
      out.clear();
      pacer->feed(buf.data(), size_t(n), &out);
      if (!out.empty()) input_queue_append(ch, out.data(), out.size());
      sleep_unless_stopped(ch, 100);
      if (stop_asked(ch)) break;
      continue;
    }
    // Done once per play. If the flag returns to 1 later, the slow steps resume, and afterwards
    // the pace found here is used again. The lock keeps the header still while the pacer reads it.
    if (!started) {
      bool ok;
      {
        PMUTEX_LOCK lock(&ch->input_mutex);
        const PSTREAMINFO* info = ch->stream_ptr ? ch->stream_ptr : &ch->stream;
        ok = pacer->start(*info, &read_size);
      }
      if (!ok) break;
      started = true;
    }
    // A read_size of 0 ends the play just as the end of the file does.
    const ssize_t n = read_size ? read(fd, buf.data(), read_size) : 0;
    if (n <= 0 || stop_asked(ch)) break;
    total += n;
    out.clear();
    pacer->feed(buf.data(), size_t(n), &out);
    if (!out.empty()) input_queue_append(ch, out.data(), out.size());
    // Measured on out, not on buf: a feed may hold back an incomplete packet or drop the index,
    // and bytes that were not queued must not cost any waiting.
    const uint64_t span = pacer->duration(out.data(), out.size());
    const uint64_t spent = clock_mono_ms() - t;
    // The time already spent reading and queueing counts towards the span: 480 ms of stream
    // handled in 30 ms leaves 450 ms to sleep.
    if (span > spent) sleep_unless_stopped(ch, span - spent);
    if (stop_asked(ch)) break;
  }
  log_printf("V1", "Load_file: Total len=%d\n", int(total));
  close(fd);
  // A failed pace, a read error and a stop also end here with 0. Only a file that cannot be opened
  // gives -1, which is what ends the repeat loop in load_file.
  return 0;
}

// Removes trailing line ends, blanks, tabs and double quotes.
void trim_line(char* line) {
  size_t n = strlen(line);
  while (n > 0 && strchr("\r\n\t \"", line[n - 1]) != nullptr) line[--n] = '\0';
}

}  // namespace

namespace {

constexpr int64_t kRmStepMax = 5000;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// A media packet head: version 0 or 1 and a length that covers the head.
bool rm_head_plausible(const uint8_t* h) { return be16(h) <= 1 && be16(h + 2) >= 12 + be16(h); }

// The first place in the piece where a packet head is followed by another
// at its length (or runs past the piece's end); n when there is none.
size_t rm_first_packet(const uint8_t* p, size_t n) {
  // Two heads in a row are asked for because a single one is easily matched by payload bytes. With
  // a head at 3 and a length of 100, the bytes at 103 must also look like a head; in a piece of
  // 105 bytes there is no room for that test and the first head is accepted.
  for (size_t i = 0; i + 10 <= n; ++i) {
    if (!rm_head_plausible(p + i)) continue;
    const size_t next = i + be16(p + i + 2);
    if (next + 4 > n || rm_head_plausible(p + next)) return i;
  }
  return n;
}

}  // namespace

// Walks the packets in a piece and returns the milliseconds by which their time stamps advance.
// Pieces may be cut anywhere: pace keeps the bytes still to skip, a partly collected head and the
// last time, so pieces must come in order and with the same pace object.
uint64_t src_rm_piece_time(PRMPACE* pace, const uint8_t* bytes, size_t n) {
  uint64_t sum = 0;
  size_t at = 0;
  while (at < n) {
    if (!pace->aligned) {
      at += rm_first_packet(bytes + at, n - at);
      if (at >= n) break;
      pace->aligned = true;
      pace->skip = 0;
      pace->head_length = 0;
    }
    if (pace->skip > 0) {
      const size_t k = std::min<size_t>(pace->skip, n - at);
      pace->skip -= uint32_t(k);
      at += k;
      continue;
    }
    // Collects a head that may be split between two pieces: the bytes at the end of one are kept,
    // and the next call adds the remainder.
    const size_t k = std::min<size_t>(sizeof pace->head - pace->head_length, n - at);
    std::memcpy(pace->head + pace->head_length, bytes + at, k);
    pace->head_length += uint32_t(k);
    at += k;
    if (pace->head_length < sizeof pace->head) break;
    const uint8_t* h = pace->head;
    pace->head_length = 0;
    if (!rm_head_plausible(h)) {
      pace->aligned = false;  // lost: look for the packets again from here
      continue;
    }
    // Counts stream number 0 alone, since interleaved streams cover the same time and would be
    // counted twice.
    if (be16(h + 4) == 0) {
      const int64_t ts = be32(h + 6);
      // A step back or one above 5,000 ms adds nothing but still becomes the new base. Times of
      // 1000, 1040, 9000 and 9040 give 40 + 0 + 40 = 80 ms.
      if (pace->last_time >= 0 && ts > pace->last_time && ts - pace->last_time <= kRmStepMax)
        sum += uint64_t(ts - pace->last_time);
      pace->last_time = ts;
    }
    // The packet's length includes its head, which has already been consumed.
    pace->skip = be16(h + 2) - uint32_t(sizeof pace->head);
  }
  return sum;
}

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(p + 4, uint32_t(v >> 32));
}

// A field of length type t (0 none, 1 byte, 2 word, 3 dword) at *at; its
// place in `where` (nullptr: none). false past the packet's end.
bool asf_field(const uint8_t* p, size_t size, size_t* at, unsigned t, uint32_t* value, size_t* where = nullptr) {
  // Callers shift the flags byte without masking it, so the mask here picks out the two bits of
  // the type. Type 0 takes no bytes and yields 0.
  static constexpr size_t kWidth[4] = {0, 1, 2, 4};
  const size_t w = kWidth[t & 3];
  if (*at + w > size) return false;
  if (where) *where = *at;
  uint32_t v = 0;
  for (size_t i = 0; i < w; i++) v |= uint32_t(p[*at + i]) << (8 * i);
  *value = v;
  *at += w;
  return true;
}

constexpr uint8_t kAsfDataObjectGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr size_t kAsfDataHead = 50;          // the Data object's own bytes
constexpr uint64_t kAsfHeadMax = 1 << 20;    // a header object larger than this is no header
constexpr uint32_t kAsfBroadcast = 0x1;      // File Properties flags
constexpr uint32_t kAsfSeekable = 0x2;

// A play whose header differs from the last one's starts its clock anew,
// keeping that header to compare the next play's with.
template <class Clock>
void clock_take_header(Clock* clock, const uint8_t* header, size_t n) {
  // An equal header leaves the clock running, which is how a repeated file continues in time. Both
  // feeds pass the header after patching it, so like is compared with like.
  if (clock->header.size() != n || !std::equal(header, header + n, clock->header.begin())) {
    *clock = Clock{};
    clock->header.assign(header, header + n);
  }
}

// The shift that moves a play's first time to where the last play ended.
uint32_t play_offset(bool running, uint32_t end, uint32_t first) { return running && end > first ? end - first : 0; }

}  // namespace

// Parses one ASF packet, notes where its send time and presentation times lie, and adds offset to
// them in place. With offset 0 it only measures. When it returns false the packet is unchanged.
// The values in times are those from before the shift, so callers add the offset themselves.
bool src_asf_packet_shift(uint8_t* p, size_t size, uint32_t offset, PASFTIMES* times) {
  PASFTIMES t;
  size_t at = 0;
  if (size < 1) return false;
  const uint8_t ec = p[0];
  // The top bit announces error correction data, whose length is the low four bits: 0x82 puts the
  // flags at byte 3. Without that bit the first byte is already the length type flags.
  if (ec & 0x80) {
    if (ec & 0x60) return false;  // an error correction length type other than 00
    at = 1 + (ec & 0x0F);
  }
  if (at + 2 > size) return false;
  const uint8_t lt = p[at];
  const uint8_t pr = p[at + 1];
  at += 2;
  uint32_t v = 0;
  uint32_t padding = 0;
  // The fields come in a fixed order: packet length, sequence, padding length. The first two are
  // read just to step over them.
  if (!asf_field(p, size, &at, lt >> 5, &v) || !asf_field(p, size, &at, lt >> 1, &v) ||
      !asf_field(p, size, &at, lt >> 3, &padding))
    return false;
  if (at + 6 > size) return false;
  const size_t send_at = at;
  t.send = le32(p + at);
  t.duration = uint32_t(p[at + 4]) | uint32_t(p[at + 5]) << 8;
  at += 6;
  // Where each presentation time lies; shifted only once the whole packet
  // has parsed.
  size_t pres_at[64];
  // The payload count comes from six bits, so at most 63 places are noted.
  size_t pres_count = 0;
  unsigned payloads = 1;
  unsigned length_type = 0;
  const bool multiple = (lt & 0x01) != 0;
  if (multiple) {
    if (at + 1 > size) return false;
    // The low six bits are the number of payloads and the top two the width of their length
    // fields: 0x82 means two payloads with 16-bit lengths.
    payloads = p[at] & 0x3F;
    length_type = p[at] >> 6;
    at += 1;
  }
  for (unsigned i = 0; i < payloads; i++) {
    if (at + 1 > size) return false;
    at += 1;  // stream number
    uint32_t object = 0, object_offset = 0, replicated = 0;
    size_t offset_at = 0;
    if (!asf_field(p, size, &at, pr >> 4, &object) || !asf_field(p, size, &at, pr >> 2, &object_offset, &offset_at) ||
        !asf_field(p, size, &at, pr, &replicated))
      return false;
    if (at + replicated > size) return false;
    // Replicated data starts with the object's size in four bytes, followed by the presentation
    // time in four more, so at least eight bytes are needed.
    if (replicated >= 8) {
      pres_at[pres_count++] = at + 4;
    } else if (replicated == 1 && ((pr >> 2) & 3) == 3) {
      pres_at[pres_count++] = offset_at;  // a compressed payload: the offset field is the time
    }
    at += replicated;
    uint32_t length = 0;
    if (multiple) {
      if (!asf_field(p, size, &at, length_type, &length) || at + length > size) return false;
      at += length;
    }
    if (pres_count == sizeof pres_at / sizeof pres_at[0]) return false;
  }
  // A single payload has no length field of its own and runs up to the padding, so the padding
  // must fit in what is left.
  if (!multiple && at + padding > size) return false;
  for (size_t i = 0; i < pres_count; i++) {
    const uint32_t pres = le32(p + pres_at[i]);
    t.pres_min = std::min(t.pres_min, pres);
    t.pres_max = std::max(t.pres_max, pres);
  }
  if (offset > 0) {
    put_le32(p + send_at, t.send + offset);
    for (size_t i = 0; i < pres_count; i++) put_le32(p + pres_at[i], le32(p + pres_at[i]) + offset);
  }
  if (times) *times = t;
  return true;
}

// A feed serves one play, while the clock may be shared by several. The mark makes the first
// readable packet work out this play's offset.
PASFFEED::PASFFEED(PASFCLOCK* clock) : clock_(clock) { clock_->new_play = true; }

// Moves from kHead to kPackets and then to kTail, or from kHead to kRaw when the input is not ASF
// that can be split. Raw bytes pass unchanged and tail bytes are dropped. Input may be cut
// anywhere; carry_ holds what is not yet complete.
void PASFFEED::feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (phase_ == kRaw) {
    out->insert(out->end(), bytes, bytes + n);
    return;
  }
  if (phase_ == kTail) return;
  carry_.insert(carry_.end(), bytes, bytes + n);
  if (phase_ == kHead) {
    if (carry_.size() < 30) return;
    const uint64_t head = le64(carry_.data() + 16);
    static constexpr uint8_t kAsfHeaderGuid[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
    if (std::memcmp(carry_.data(), kAsfHeaderGuid, 6) != 0 || head < 30 || head > kAsfHeadMax) {
      phase_ = kRaw;
      out->insert(out->end(), carry_.begin(), carry_.end());
      carry_.clear();
      return;
    }
    // Nothing goes out until the whole header object and the Data object's first 50 bytes are
    // here, because both are patched before they are queued.
    if (carry_.size() < head + kAsfDataHead) return;
    uint8_t* h = carry_.data();
    uint8_t* props = const_cast<uint8_t*>(encap_asf_find_file_props(h, size_t(head)));
    packet_size_ = encap_asf_packet_size(h, size_t(head));
    uint8_t* data = h + head;
    // Packets of one fixed size only: they can be told apart by counting.
    if (!props || packet_size_ < 32 || le32(props + 96) != packet_size_ ||
        std::memcmp(data, kAsfDataObjectGuid, sizeof kAsfDataObjectGuid) != 0) {
      phase_ = kRaw;
      out->insert(out->end(), carry_.begin(), carry_.end());
      carry_.clear();
      return;
    }
    // A size of 50 or less gives no usable end, and data_end_ 0 then means packets until the input
    // stops. Otherwise it is a file position: a header of 5,000 and a data size of 100,050 end at
    // 105,050.
    const uint64_t data_size = le64(data + 16);
    data_end_ = data_size > kAsfDataHead ? head + data_size : 0;
    // Marks the stream as a broadcast that cannot be sought, and below removes the data size and
    // packet count, since the output may go on past this one file's packets.
    put_le32(props + 88, (le32(props + 88) | kAsfBroadcast) & ~kAsfSeekable);
    put_le64(data + 16, kAsfDataHead);
    put_le64(data + 40, 0);
    const size_t taken = size_t(head + kAsfDataHead);
    // This has to come before the first packet is handled, because a different header resets the
    // clock that packets() takes its offset from.
    clock_take_header(clock_, carry_.data(), taken);
    out->insert(out->end(), carry_.begin(), carry_.begin() + ptrdiff_t(taken));
    carry_.erase(carry_.begin(), carry_.begin() + ptrdiff_t(taken));
    // pos_ is the file position of the first byte left in carry_, so that it can be compared with
    // data_end_.
    pos_ = taken;
    phase_ = kPackets;
  }
  packets(out);
}

// Sends out whole packets and leaves an incomplete one in carry_ for the next call.
void PASFFEED::packets(std::vector<uint8_t>* out) {
  size_t used = 0;
  while (carry_.size() - used >= packet_size_) {
    // A packet that would cross the end of the Data object is not sent either.
    if (data_end_ != 0 && pos_ + packet_size_ > data_end_) {
      phase_ = kTail;  // the index and whatever follows the packets
      break;
    }
    uint8_t* pk = carry_.data() + used;
    PASFTIMES t;
    // The first pass only reads the times, as the offset depends on them. A packet that does not
    // parse is queued unchanged, and new_play stays set for the next one.
    if (src_asf_packet_shift(pk, packet_size_, 0, &t)) {
      if (clock_->new_play) {
        // The first packet of a play goes on from where the last one ended.
        clock_->new_play = false;
        // If the last play ended at 60,000 and this one starts at 3,000, the offset is 57,000. A
        // first time at or after the end needs none.
        uint32_t off = play_offset(clock_->running, clock_->send_end, t.send);
        // Presentation times must also pass the last one sent. With pres_end 61,000, an offset of
        // 57,000 and a first time of 3,500, 60,500 would be too early, so the offset becomes
        // 61,001 - 3,500 = 57,501.
        if (clock_->running && t.pres_min != 0xFFFFFFFFu && t.pres_min + off <= clock_->pres_end)
          off = clock_->pres_end + 1 - t.pres_min;
        clock_->offset = off;
      }
      if (clock_->offset > 0) src_asf_packet_shift(pk, packet_size_, clock_->offset, nullptr);
      clock_->running = true;
      // The maximum keeps a packet with an earlier time from pulling the end back.
      clock_->send_end = std::max(clock_->send_end, t.send + t.duration + clock_->offset);
      if (t.pres_min != 0xFFFFFFFFu) clock_->pres_end = std::max(clock_->pres_end, t.pres_max + clock_->offset);
    }
    out->insert(out->end(), pk, pk + packet_size_);
    used += packet_size_;
    pos_ += packet_size_;
  }
  if (phase_ == kTail) {
    carry_.clear();
  } else {
    carry_.erase(carry_.begin(), carry_.begin() + ptrdiff_t(used));
  }
}

namespace {

constexpr size_t kRmDataHead = 18;          // the DATA chunk's own bytes
constexpr size_t kRmPropSize = 50;
constexpr size_t kRmHeadMax = 1 << 20;      // chunks before DATA beyond this are no header
constexpr uint32_t kRmLive = 0x4;           // properties flags: a live broadcast

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

PRMFEED::PRMFEED(PRMCLOCK* clock) : clock_(clock) { clock_->new_play = true; }

void PRMFEED::feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (phase_ == kRaw) {
    out->insert(out->end(), bytes, bytes + n);
    return;
  }
  if (phase_ == kTail) return;
  carry_.insert(carry_.end(), bytes, bytes + n);
  // false means either that more bytes are needed or that head() has already passed everything on
  // as raw; both leave nothing to do in this call.
  if (phase_ == kHead && !head(out)) return;
  // The input that completes the head can already contain packets, so they are handled in the same
  // call.
  if (phase_ == kPackets) packets(out);
}

// The chunks up to the DATA chunk's head, once all have come. false while
// they have not.
bool PRMFEED::head(std::vector<uint8_t>* out) {
  const auto raw = [&] {
    phase_ = kRaw;
    out->insert(out->end(), carry_.begin(), carry_.end());
    carry_.clear();
    return false;
  };
  size_t at = 0;
  size_t prop = 0;  // 0: none seen
  // Steps from chunk to chunk by the big-endian size after each four-letter name. The walk starts
  // again from the beginning on each call, as nothing leaves carry_ before the DATA chunk is
  // found.
  for (;;) {
    if (carry_.size() < at + 8) return at + 8 > kRmHeadMax ? raw() : false;
    const uint8_t* c = carry_.data() + at;
    if (at == 0 && std::memcmp(c, ".RMF", 4) != 0) return raw();
    if (std::memcmp(c, "DATA", 4) == 0) break;
    const uint32_t size = be32(c + 4);
    // A size below 8 would not cover the chunk's own name and size, and 0 would keep the loop on
    // the same spot.
    if (size < 8 || at + size > kRmHeadMax) return raw();
    // The fields patched below reach up to byte 50, so a shorter PROP chunk is not accepted.
    if (std::memcmp(c, "PROP", 4) == 0 && size >= kRmPropSize) prop = at;
    at += size;
  }
  if (carry_.size() < at + kRmDataHead) return false;
  if (prop == 0) return raw();
  uint8_t* h = carry_.data();
  uint8_t* props = h + prop;
  uint8_t* data = h + at;
  // Read before the field is set to zero below; packets() needs it to know where the play should
  // end.
  duration_ = be32(props + 30);
  const uint32_t data_size = be32(data + 4);
  data_end_ = data_size > kRmDataHead ? at + uint64_t(data_size) : 0;
  put_be32(props + 26, 0);  // packets
  put_be32(props + 30, 0);  // duration
  put_be32(props + 38, 0);  // index offset
  put_be16(props + 48, be16(props + 48) | kRmLive);
  put_be32(data + 10, 0);   // packets
  const size_t taken = at + kRmDataHead;
  clock_take_header(clock_, h, taken);
  out->insert(out->end(), carry_.begin(), carry_.begin() + ptrdiff_t(taken));
  carry_.erase(carry_.begin(), carry_.begin() + ptrdiff_t(taken));
  pos_ = taken;
  phase_ = kPackets;
  return true;
}

// Sends out whole packets with shifted times until the data ends or a head makes no sense. The
// state it leaves decides whether the remaining bytes are dropped, passed on or kept.
void PRMFEED::packets(std::vector<uint8_t>* out) {
  size_t used = 0;
  // Ten bytes reach to the end of the time stamp, the last head field used here.
  while (carry_.size() - used >= 10) {
    uint8_t* pk = carry_.data() + used;
    if ((data_end_ != 0 && pos_ >= data_end_) || std::memcmp(pk, "INDX", 4) == 0 || be32(pk) == 0) {
      phase_ = kTail;  // the index, the end marker, whatever follows the packets
      break;
    }
    if (!rm_head_plausible(pk)) {
      phase_ = kRaw;  // lost: the rest passes as it is
      break;
    }
    const uint32_t length = be16(pk + 2);
    if (carry_.size() - used < length) break;
    const uint32_t ts = be32(pk + 6);
    if (clock_->new_play) {
      // The first packet of a play goes on from where the last one ended.
      clock_->new_play = false;
      uint32_t end = clock_->end;
      // The header's duration is preferred when it ends less than 5,000 ms after the last packet.
      // With an end of 59,961 and a duration end of 60,000, the next play starts at 60,000; a
      // larger gap is ignored.
      if (clock_->duration_end > end && clock_->duration_end - end < kRmStepMax) end = clock_->duration_end;
      clock_->offset = play_offset(clock_->running, end, ts);
      // Where this play should end on the output's timeline, kept for the play that follows.
      clock_->duration_end = clock_->offset + duration_;
    }
    if (clock_->offset > 0) put_be32(pk + 6, ts + clock_->offset);
    clock_->running = true;
    // The added 1 puts the next play's first packet after this one, never at the same time.
    clock_->end = std::max(clock_->end, ts + clock_->offset + 1);
    out->insert(out->end(), pk, pk + length);
    used += length;
    pos_ += length;
  }
  if (phase_ == kTail) {
    carry_.clear();
  } else if (phase_ == kRaw) {
    out->insert(out->end(), carry_.begin() + ptrdiff_t(used), carry_.end());
    carry_.clear();
  } else {
    carry_.erase(carry_.begin(), carry_.begin() + ptrdiff_t(used));
  }
}

// Turns packet size and bit rate into one packet's duration and a read of about half a second. For
// 1,500 bytes at 300,000 bit/s a packet lasts 40 ms, 12 of them fit in 500 ms, and read_size is
// 18,000. The outputs are not touched when it returns false.
bool src_packet_pace(uint32_t p, uint32_t rate, uint32_t* duration_ms, uint32_t* read_size) {
  if (p == 0 || rate == 0) return false;
  uint64_t d = uint64_t(p) * 8000 / rate;
  if (d == 0) d = 1;  // packets shorter than a millisecond
  if (d > 0xFFFFFFFFull) d = 0xFFFFFFFFull;
  *duration_ms = uint32_t(d);
  // Zero when one packet lasts more than 500 ms; read_size is then 0 as well.
  const uint64_t k = 500 / d;
  if (k == 0) {
    *read_size = 0;
  } else if (p > kReadMax) {
    *read_size = uint32_t(kReadMax);
  } else {
    // Rounds down to whole packets, at least one, so that a read does not exceed 64 KB.
    uint64_t m = kReadMax / p;
    if (m > k) m = k;
    *read_size = uint32_t(p * m);
  }
  return true;
}

// Returns the first field of a playlist line, which load_playlist uses as the label, or nullptr
// when nothing ends that field. It writes a terminator into the line, so src_playlist_line_rest
// must be called first.
char* src_playlist_line_path(char* line) {
  char* s = line;
  while (is_blank(*s)) ++s;
  char* label = nullptr;
  char* end = nullptr;
  // A quote may be the first or the second character; in the second case the character before it
  // is skipped.
  if (s[0] == '"' || (s[0] != '\0' && s[1] == '"')) {
    label = s[0] == '"' ? s + 1 : s + 2;
    end = strchr(label, '"');
    if (!end) end = strpbrk(label, " \t");
    if (!end) return nullptr;
  } else {
    label = s;
    end = strpbrk(s, " \t");
    if (!end) return nullptr;
  }
  *end = '\0';
  size_t n = strlen(label);
  while (n > 0 && (is_blank(label[n - 1]) || label[n - 1] == '"')) label[--n] = '\0';
  return label;
}

// Returns what follows the first field, without changing the line; nullptr when nothing does. Both
// News /a/b.rm and "News" /a/b.rm give /a/b.rm.
char* src_playlist_line_rest(char* line) {
  char* s = line;
  while (is_blank(*s)) ++s;
  char* quote = strchr(s, '"');
  char* p = nullptr;
  if (!quote) {
    p = strpbrk(s, " \t");
    if (!p) return nullptr;
    while (is_blank(*p)) ++p;
  } else if (quote == s || quote == s + 1) {
    char* close = strchr(quote + 1, '"');
    if (close) {
      p = close + 1;
    } else {
      // The closing quote can be missing because trim_line strips quotes at the line's end; the
      // label then ends at the first blank.
      p = strpbrk(quote + 1, " \t");
      if (!p) return nullptr;
    }
    while (is_blank(*p) || *p == '"') ++p;
  } else {
    // The quote opens the second field, so blanks inside that path survive. Its closing quote has
    // already gone in trim_line.
    p = quote + 1;
    while (is_blank(*p) || *p == '"') ++p;
  }
  return *p ? p : nullptr;
}

int src_file_type(const char* path) {
  if (path == nullptr) return -1;
  const size_t n = strlen(path);
  // The name alone decides here, in either letter case. A missing .mp3 file therefore gets a valid
  // type and fails later, when load_paced opens it.
  if (n >= 4 && strcasecmp(path + n - 4, ".mp3") == 0) return kFileMp3;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t head[64];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until 64 are here, the file
  // ends or an error other than an interruption occurs.
  while (got < sizeof head) {
    const ssize_t r = read(fd, head + got, sizeof head - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (got < sizeof head) return -1;
  static constexpr uint8_t kAsfGuid[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
  if (memcmp(head, kAsfGuid, sizeof kAsfGuid) == 0) return kFileAsf;
  if (memcmp(head, ".RMF", 4) == 0) return kFileRm;
  return -1;
}

namespace {

// The clocks of a source's plays, one for each kind that has one.
struct Clocks {
  PASFCLOCK asf;
  PRMCLOCK rm;
};

int load_asf(PCHANNEL* ch, const char* path, PASFCLOCK* clock) {
  AsfPacer pacer(clock);
  return load_paced(ch, path, &pacer);
}

int load_rm(PCHANNEL* ch, const char* path, PRMCLOCK* clock) {
  RmPacer pacer(clock);
  return load_paced(ch, path, &pacer);
}

}  // namespace

int src_load_file_asf(PCHANNEL* ch, const char* path, const char*) {
  // This clock lasts for one play, so the file keeps its own start time; continuing over several
  // plays needs the shared clocks of load_file.
  PASFCLOCK clock;
  return load_asf(ch, path, &clock);
}

int src_load_file_rm(PCHANNEL* ch, const char* path, const char*) {
  PRMCLOCK clock;
  return load_rm(ch, path, &clock);
}

int src_load_file_mp3(PCHANNEL* ch, const char* path, const char*) {
  Mp3Pacer pacer;
  return load_paced(ch, path, &pacer);
}

namespace {

// One clock for every ASF play and one for every RealMedia play of a
// source: src_load_source_file's.
int load_file(PCHANNEL* ch, const char* path, const char* label, int32_t repeat, Clocks* clocks) {
  // The type is determined once, before the first play, and is not checked again on repeats. A
  // null path gives -1 here.
  const int kind = src_file_type(path);
  if (kind < 0) {
    log_printf("V1", "%s is no ASF, RealMedia or MPEG audio file\n", path ? path : "");
    return -1;
  }
  log_printf("V1", "ftype=%d\n", kind);
  // Each pass builds a new feed on the same clocks, so a repeated ASF or RealMedia file continues
  // in time. MPEG audio has no clock.
  do {
    int r = -1;
    if (kind == kFileAsf) r = load_asf(ch, path, &clocks->asf);
    if (kind == kFileRm) r = load_rm(ch, path, &clocks->rm);
    if (kind == kFileMp3) r = src_load_file_mp3(ch, path, label);
    // A file that went away is not tried again and again.
    if (r < 0) return -1;
  } while (repeat && !stop_asked(ch));
  return 0;
}

// Opens the playlist again for each round, so a changed list takes effect at the next one. It
// returns -1 only when the list cannot be opened, even if that happens in a later round.
int load_playlist(PCHANNEL* ch, const char* playlist, int32_t repeat, Clocks* clocks) {
  log_printf("V1", "Load playlist:%s\n", playlist);
  for (;;) {
    // Read only: a playlist is never written.
    FILE* f = fopen(playlist, "rb");
    if (!f) return -1;
    char line[kLineMax];
    int played = 0;
    while (!stop_asked(ch) && fgets(line, sizeof line, f)) {
      // The last line may lack a line end without being too long, hence the test for the end of
      // the file.
      if (strchr(line, '\n') == nullptr && !feof(f)) {
        // A line longer than 1,023 characters: skipped whole.
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
        continue;
      }
      trim_line(line);
      const char* first = line;
      while (is_blank(*first)) ++first;
      if (*first == '#' || *first == '\0') continue;
      // Must come before src_playlist_line_path, which cuts the line after its first field.
      char* path = src_playlist_line_rest(line);
      if (!path) continue;
      char* label = src_playlist_line_path(line);
      log_printf("V1", "Load playlist_file========%s:%s\n", label ? label : "", path);
      // Repeat is 0 here, otherwise the first entry would never give way to the next. An entry
      // that fails is passed over.
      if (load_file(ch, path, label, 0, clocks) == 0) ++played;
    }
    fclose(f);
    if (stop_asked(ch) || !repeat) return 0;
    // Nothing playable: repeating would only spin.
    if (played == 0) return 0;
  }
}

}  // namespace

int src_load_file(PCHANNEL* ch, const char* path, const char* label, int32_t repeat) {
  Clocks clocks;
  return load_file(ch, path, label, repeat, &clocks);
}

int src_load_playlist(PCHANNEL* ch, const char* playlist, int32_t repeat) {
  Clocks clocks;
  return load_playlist(ch, playlist, repeat, &clocks);
}

int src_load_source_file(PCHANNEL* ch, const char* name, int32_t repeat) {
  PCHANNELLIST channel_list(ch);
  Clocks clocks;
  const size_t n = name ? strlen(name) : 0;
  // Compares the last three characters exactly, in lower case and without asking for a dot. A null
  // name has length 0 and goes on to load_file, which rejects it.
  if (n > 4 && strcmp(name + n - 3, "zql") == 0) return load_playlist(ch, name, repeat, &clocks);
  return load_file(ch, name, nullptr, repeat, &clocks);
}
