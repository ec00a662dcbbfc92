// File and playlist sources: the playlist line parser, the kind test, the
// pace table, and a playlist of two ffmpeg-made ASF files played through the
// real header capture, cutter and block ring: the blocks carry the first
// file's data packets whole, then the second's, and the second file's
// header ends the run when it becomes current.
#include "station/file_source.h"
#include "station/channel_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/media/stream_probe.h"
#include "engine/window/block_ring.h"
#include "station/cutter_harness.h"
#include "support/media_fixture.h"

namespace {

using cutter_harness::Station;
namespace mf = media_fixture;
using namespace std::chrono_literals;

TEST(FileSource, PlaylistLineTable) {
  struct Case {
    const char* line;
    const char* label;  // nullptr: none
    const char* path;
  } cases[] = {
      {"\"News 1\" /media/a.asf", "News 1", "/media/a.asf"},
      {"news /media/a.asf", "news", "/media/a.asf"},
      {"  news   /media/b.asf", "news", "/media/b.asf"},
      {"news \"/my media/c.asf", "news", "/my media/c.asf"},
      {"\"Two words\"   \"/x y/d.asf", "Two words", "/x y/d.asf"},
      {"single", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    char line[256];
    snprintf(line, sizeof line, "%s", c.line);
    char* path = src_playlist_line_rest(line);
    if (!c.path) {
      EXPECT_EQ(path, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(path, nullptr) << c.line;
    char* label = src_playlist_line_path(line);
    EXPECT_STREQ(path, c.path) << c.line;
    if (c.label)
      EXPECT_STREQ(label, c.label) << c.line;
    else
      EXPECT_EQ(label, nullptr) << c.line;
  }
}

TEST(FileSource, KindTable) {
  const std::string dir = mf::work_dir();
  const std::string asf = dir + "/kind.asf", rm = dir + "/kind.rm", other = dir + "/kind.bin", small = dir + "/kind.small";
  std::vector<uint8_t> bytes(64, 0);
  const uint8_t guid[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
  memcpy(bytes.data(), guid, 6);
  mf::write_file(asf, bytes);
  memcpy(bytes.data(), ".RMF", 4);
  mf::write_file(rm, bytes);
  bytes[0] = 'x';
  mf::write_file(other, bytes);
  mf::write_file(small, std::vector<uint8_t>(guid, guid + 6));
  EXPECT_EQ(src_file_type(asf.c_str()), kFileAsf);
  EXPECT_EQ(src_file_type(rm.c_str()), kFileRm);
  EXPECT_EQ(src_file_type(other.c_str()), -1);
  EXPECT_EQ(src_file_type(small.c_str()), -1);
  EXPECT_EQ(src_file_type("/nonexistent/x.MP3"), kFileMp3);  // by the name alone
  EXPECT_EQ(src_file_type("/nonexistent/x.asf"), -1);
  EXPECT_EQ(src_file_type("mp3"), -1);
}

TEST(FileSource, PaceTable) {
  struct Case {
    uint32_t packet, rate;
    bool ok;
    uint32_t duration, read;
  } cases[] = {
      {1000, 64000, true, 125, 4000},
      {64000, 2048000, true, 250, 64000},    // k = 2, one packet fits
      {100000, 1600000, true, 500, 65536},   // one packet above 65,536
      {100, 1000000, true, 1, 50000},        // under a millisecond: 1 ms
      {3200, 364000, true, 70, 22400},
      {3200, 40000, true, 640, 0},           // k = 0: nothing more is read
      {3200, 0, false, 0, 0},
      {0, 64000, false, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t d = 0, r = 0;
    EXPECT_EQ(src_packet_pace(c.packet, c.rate, &d, &r), c.ok) << c.packet << "/" << c.rate;
    if (!c.ok) continue;
    EXPECT_EQ(d, c.duration) << c.packet << "/" << c.rate;
    EXPECT_EQ(r, c.read) << c.packet << "/" << c.rate;
  }
}

// A RealMedia file read in pieces that begin anywhere (the loader reads on
// from where the header capture stopped): the pace follows the packets
// across the pieces and counts the file's own length. Each piece looked at
// on its own (the first two zero bytes taken for a packet) read a time stamp
// out of a payload and slept for 38 hours of a 90-s file, so the station ran
// dry and stopped with -110.
TEST(FileSource, RealMediaPaceFollowsThePacketsAcrossPieces) {
    SKIP_WITHOUT_FFMPEG();
    const std::string rm = mf::make("pace90.rm", mf::video_src(90) + mf::audio_src(90) + "-c:v rv20 -g 50 -c:a ac3 -f rm");
    ASSERT_FALSE(rm.empty());
    const std::vector<uint8_t> file = mf::read_file(rm);
    for (const size_t piece : {size_t(11804), size_t(4096), size_t(65536), size_t(1000)}) {
        for (const size_t from : {size_t(1024), size_t(3000)}) {  // inside the header, inside a packet
            PRMPACE pace;
            uint64_t ms = 0;
            for (size_t at = from; at < file.size(); at += piece)
                ms += src_rm_piece_time(&pace, file.data() + at, std::min(piece, file.size() - at));
            EXPECT_NEAR(double(ms), 90000.0, 1000.0) << "pieces of " << piece << " from " << from;
        }
    }
}

TEST(FileSource, UnknownOrMissingSourcesEnd) {
  Station s(kEncapZ288);
  EXPECT_EQ(src_load_file(s.ch, "/nonexistent/file.asf", nullptr, 1), -1);
  EXPECT_EQ(src_load_playlist(s.ch, "/nonexistent/list.zql", 1), -1);
  // A playlist of nothing playable returns even with repeat.
  const std::string list = mf::work_dir() + "/empty.zql";
  const std::string text = "# comment\nonefield\nlabel /nonexistent/a.asf\n";
  mf::write_file(list, std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(src_load_playlist(s.ch, list.c_str(), 1), 0);
  EXPECT_EQ(s.ch->recapture_header, 0);
}

// The ASF data packets of a file: from the data object's 50-byte header to
// the object's end (read by the ASF layout, not by the station's probes).
std::vector<uint8_t> asf_packets(const std::vector<uint8_t>& f) {
  static const uint8_t kData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  for (size_t i = 0; i + 50 <= f.size(); ++i) {
    if (memcmp(f.data() + i, kData, 16) != 0) continue;
    uint64_t size = 0;
    for (int b = 7; b >= 0; --b) size = size << 8 | f[i + 16 + size_t(b)];
    if (i + size > f.size() || size < 50) return {};
    return std::vector<uint8_t>(f.begin() + long(i) + 50, f.begin() + long(i + size));
  }
  return {};
}

TEST(FileSource, PlaylistOfTwoHeadersEndsAtTheSwitch) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("play-a.asf", mf::video_src(2) + "-c:v wmv2 -b:v 200k -an -f asf");
  const std::string b = mf::make("play-b.asf", "-f lavfi -i testsrc=size=160x120:rate=25:duration=8 -c:v wmv2 -b:v 100k -an -f asf");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const auto pa = asf_packets(mf::read_file(a)), pb = asf_packets(mf::read_file(b));
  ASSERT_GT(pa.size(), 3200u);
  ASSERT_GT(pb.size(), 3200u);
  const std::string list = mf::work_dir() + "/two.zql";
  const std::string text = "# two files\n\"First one\" " + a + "\nsecond " + b + "\n";
  mf::write_file(list, std::vector<uint8_t>(text.begin(), text.end()));

  // A 50 ms block time: the switch comes about 5 s after the re-capture.
  Station s(kEncapZ288, 50);
  s.ch->source_timeout_s = 10;
  std::atomic<bool> loader_done{false};
  std::thread loader([&] {
    src_load_source_file(s.ch, list.c_str(), 0);
    loader_done = true;
  });
  ASSERT_EQ(s.capture(), 0);
  const uint32_t first_type = s.ch->stream.stream_info_type;
  s.ch->recapture_header = 0;
  bool switched = false, recaptured = false;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (!switched && std::chrono::steady_clock::now() < deadline) {
    if (s.ch->recapture_header) {
      s.ch->stream_ptr = &s.ch->pending_stream;
      ASSERT_EQ(station_capture_header(s.ch, &s.ch->pending_stream, 0), 0);
      s.ch->pending_stream.block_start = s.ch->next_cut_block;
      s.ch->recapture_header = 0;
      recaptured = true;
    }
    const uint32_t before = s.ch->next_cut_block;
    ASSERT_EQ(zqso_block_segment(s.ch), 0);
    for (uint32_t n = before; n != s.ch->next_cut_block; ++n) {
      const uint32_t slot = blk_slot(s.ch, n);
      const PBLOCK& blk = s.ch->blocks[slot];
      if (blk.stored && blk.payload_length)
        s.blocks.push_back({n, false, std::vector<uint8_t>(blk.stored + kBlockHeaderLen,
                                                           blk.stored + kBlockHeaderLen + blk.payload_length)});
    }
    s.ch->now = clock_now();
    switched = blk_window_advance(s.ch) == kBlkHeaderSwitched;
    std::this_thread::sleep_for(2ms);
  }
  // The switch seen, the test sets stopped: the loader returns.
  s.ch->stopped = 1;
  loader.join();
  EXPECT_TRUE(recaptured);
  EXPECT_TRUE(switched);
  EXPECT_EQ(first_type, s.ch->stream.stream_info_type);

  const auto got = s.concatenated();
  ASSERT_GT(got.size(), pa.size());
  const size_t whole_a = pa.size() / s.ch->stream.packet_size * s.ch->stream.packet_size;
  EXPECT_TRUE(std::equal(pa.begin(), pa.begin() + long(whole_a), got.begin())) << "the first file's packets";
  const size_t rest = got.size() - whole_a;
  ASSERT_LE(rest, pb.size());
  const auto diff = std::mismatch(got.begin() + long(whole_a), got.end(), pb.begin());
  EXPECT_TRUE(diff.first == got.end()) << "the second file's packets differ from byte "
                                       << (diff.first - got.begin() - long(whole_a)) << " of " << rest
                                       << " (first file: " << whole_a << " of " << pa.size() << ")";
}


uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One play of a file through the feed, in pieces of `piece` bytes.
template <class Clock, class Feed = std::conditional_t<std::is_same_v<Clock, PASFCLOCK>, PASFFEED, PRMFEED>>
std::vector<uint8_t> feed_play(Clock* clock, const std::vector<uint8_t>& file, size_t piece) {
  Feed feed(clock);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < file.size(); at += piece)
    feed.feed(file.data() + at, std::min(piece, file.size() - at), &out);
  return out;
}

// The pts of one stream of a file, by ffprobe.
std::vector<double> stream_pts(const std::string& path, const char* stream) {
  const std::string out = mf::capture(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
  std::vector<double> pts;
  for (size_t p = 0; p < out.size();) {
    const size_t nl = out.find('\n', p);
    const std::string line = out.substr(p, nl - p);
    if (!line.empty()) pts.push_back(std::stod(line));
    p = nl == std::string::npos ? out.size() : nl + 1;
  }
  return pts;
}

// A file played three times through one clock: the header leaves the same
// each time, marked as a broadcast; the packets of each play are the file's
// whole packets (not its index); and the three plays under that header make
// one stream whose video and audio times rise at every loop point without a
// gap, which ffmpeg decodes strictly to three times the file's frames.
// Without the shift, the times go back at each loop point.
TEST(FileSource, LoopedAsfPlaysGoOnUnderOneClock) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("loop-a.asf", mf::video_src(4) + mf::audio_src(4) +
                                                   "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf");
  const std::string b = mf::make("loop-b.asf", mf::video_src(2) + "-c:v wmv2 -b:v 100k -an -f asf");
  ASSERT_FALSE(a.empty() || b.empty());
  const std::vector<uint8_t> file = mf::read_file(a);
  const std::vector<uint8_t> packets = asf_packets(file);
  ASSERT_GT(packets.size(), 0u);
  const size_t head = size_t(std::search(file.begin(), file.end(), packets.begin(), packets.begin() + 64) - file.begin());
  PASFCLOCK clock;
  std::vector<std::vector<uint8_t>> plays;
  for (size_t piece : {size_t(1024), size_t(3201), size_t(65536)}) plays.push_back(feed_play(&clock, file, piece));
  std::vector<uint8_t> joined(plays[0].begin(), plays[0].begin() + long(head));
  for (const auto& play : plays) {
    ASSERT_EQ(play.size(), head + packets.size()) << "the header and the whole packets, without the index";
    EXPECT_TRUE(std::equal(play.begin(), play.begin() + long(head), plays[0].begin())) << "one header";
    joined.insert(joined.end(), play.begin() + long(head), play.end());
  }
  // The header: broadcast, not seekable; a Data object of its own 50 bytes
  // and no packet count. The first play's packets are the file's own.
  const uint8_t* props = encap_asf_find_file_props(plays[0].data(), head);
  ASSERT_NE(props, nullptr);
  const uint32_t flags = le32_at(plays[0], size_t(props - plays[0].data()) + 88);
  EXPECT_EQ(flags & 3u, 1u) << flags;
  EXPECT_EQ(le32_at(plays[0], head - 34), 50u);
  EXPECT_EQ(le32_at(plays[0], head - 10), 0u);
  EXPECT_TRUE(std::equal(packets.begin(), packets.end(), plays[0].begin() + long(head)));

  const std::string once = mf::work_dir() + "/loop-once.asf";
  const std::string looped = mf::work_dir() + "/loop-three.asf";
  mf::write_file(once, plays[0]);
  mf::write_file(looped, joined);
  for (const char* stream : {"v", "a"}) {
    SCOPED_TRACE(stream);
    const std::vector<double> one = stream_pts(once, stream), three = stream_pts(looped, stream);
    ASSERT_GT(one.size(), 20u);
    ASSERT_EQ(three.size(), 3 * one.size());
    double widest = 0;
    for (size_t i = 1; i < three.size(); ++i) {
      ASSERT_GT(three[i], three[i - 1]) << "packet " << i << " of " << three.size();
      widest = std::max(widest, three[i] - three[i - 1]);
    }
    EXPECT_LT(widest, 0.5) << "a gap at a loop point";
  }
  const std::string frames = mf::capture("ffmpeg -nostdin -v error -xerror -i '" + looped +
                                         "' -map 0:v -f framecrc - 2>&1 | grep -c '^0,'");
  EXPECT_EQ(std::stoi(frames), 3 * 4 * 25);

  // Another file follows: a header switch, and its packets keep their times.
  const std::vector<uint8_t> other = mf::read_file(b);
  const std::vector<uint8_t> other_packets = asf_packets(other);
  const std::vector<uint8_t> next = feed_play(&clock, other, 4096);
  ASSERT_GE(next.size(), other_packets.size());
  EXPECT_TRUE(std::equal(other_packets.begin(), other_packets.end(), next.end() - long(other_packets.size())));
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// Where a RealMedia file's PROP and DATA chunks begin, and its media
// packets as the file has them (up to the end marker or the index).
struct RmFile {
  size_t prop = 0, data = 0;
  std::vector<uint8_t> packets;
};
RmFile rm_file(const std::vector<uint8_t>& b) {
  RmFile f;
  size_t at = 0;
  while (at + 8 <= b.size() && std::memcmp(&b[at], "DATA", 4) != 0) {
    if (std::memcmp(&b[at], "PROP", 4) == 0) f.prop = at;
    at += be32_at(b, at + 4);
  }
  f.data = at;
  size_t p = at + 18;
  while (p + 12 <= b.size() && (b[p] << 8 | b[p + 1]) <= 1 && (b[p + 2] << 8 | b[p + 3]) >= 12) p += b[p + 2] << 8 | b[p + 3];
  if (p <= b.size() && p > at + 18) f.packets.assign(b.begin() + long(at + 18), b.begin() + long(p));
  return f;
}

// A RealMedia file played three times through one clock, as the ASF one:
// one header each time, marked as a live broadcast with no packet count,
// duration or index; the file's packets without its end marker; and the
// three plays make one stream whose video and audio times rise at every
// loop point without a gap, which ffmpeg decodes strictly to three times the
// file's frames. Without the shift, the time stamps go back at each loop
// point and ffmpeg stops after the first play.
TEST(FileSource, LoopedRealMediaPlaysGoOnUnderOneClock) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("loop-a.rm", mf::video_src(4) + mf::audio_src(4) + "-c:v rv20 -g 50 -c:a ac3 -f rm");
  const std::string b = mf::make("loop-b.rm", mf::video_src(2) + "-c:v rv20 -b:v 100k -an -f rm");
  ASSERT_FALSE(a.empty() || b.empty());
  const std::vector<uint8_t> file = mf::read_file(a);
  const RmFile f = rm_file(file);
  ASSERT_GT(f.prop, 0u);
  ASSERT_GT(f.packets.size(), 10000u);
  ASSERT_LT(f.data + 18 + f.packets.size(), file.size()) << "the file ends in more than its packets";
  const size_t head = f.data + 18;
  PRMCLOCK clock;
  std::vector<std::vector<uint8_t>> plays;
  for (size_t piece : {size_t(1024), size_t(3201), size_t(65536)}) plays.push_back(feed_play(&clock, file, piece));
  std::vector<uint8_t> joined(plays[0].begin(), plays[0].begin() + long(head));
  for (const auto& play : plays) {
    ASSERT_EQ(play.size(), head + f.packets.size()) << "the header and the packets, without what follows";
    EXPECT_TRUE(std::equal(play.begin(), play.begin() + long(head), plays[0].begin())) << "one header";
    joined.insert(joined.end(), play.begin() + long(head), play.end());
  }
  // Live (flag 4), no packet count, duration or index offset; the DATA
  // chunk counts no packets; the rest of the header as the file has it.
  const std::vector<uint8_t>& h = plays[0];
  EXPECT_EQ(h[f.prop + 49] & 4, 4) << int(h[f.prop + 49]);
  EXPECT_EQ(h[f.prop + 49] & ~4, file[f.prop + 49] & ~4);
  EXPECT_NE(be32_at(file, f.prop + 30), 0u);
  for (size_t at : {f.prop + 26, f.prop + 30, f.prop + 38, f.data + 10}) EXPECT_EQ(be32_at(h, at), 0u) << at;
  EXPECT_EQ(be32_at(h, f.prop + 42), be32_at(file, f.prop + 42)) << "the data offset";
  EXPECT_TRUE(std::equal(f.packets.begin(), f.packets.end(), h.begin() + long(head))) << "the first play's own";

  const std::string once = mf::work_dir() + "/loop-once.rm";
  const std::string looped = mf::work_dir() + "/loop-three.rm";
  mf::write_file(once, plays[0]);
  mf::write_file(looped, joined);
  for (const char* stream : {"v", "a"}) {
    SCOPED_TRACE(stream);
    const std::vector<double> one = stream_pts(once, stream), three = stream_pts(looped, stream);
    ASSERT_GT(one.size(), 20u);
    ASSERT_EQ(three.size(), 3 * one.size());
    double widest = 0;
    for (size_t i = 1; i < three.size(); ++i) {
      ASSERT_GT(three[i], three[i - 1]) << "packet " << i << " of " << three.size();
      widest = std::max(widest, three[i] - three[i - 1]);
    }
    EXPECT_LT(widest, 0.5) << "a gap at a loop point";
  }
  const std::string frames = mf::capture("cat '" + looped + "' | ffmpeg -nostdin -v error -xerror -f rm -i - "
                                         "-map 0:v -f framecrc - 2>&1 | grep -c '^0,'");
  EXPECT_EQ(std::stoi(frames), 3 * 4 * 25);

  // Another file follows: a header switch, and its packets keep their times.
  const std::vector<uint8_t> other = mf::read_file(b);
  const RmFile g = rm_file(other);
  ASSERT_GT(g.packets.size(), 0u);
  const std::vector<uint8_t> next = feed_play(&clock, other, 4096);
  ASSERT_EQ(next.size(), g.data + 18 + g.packets.size());
  EXPECT_TRUE(std::equal(g.packets.begin(), g.packets.end(), next.begin() + long(g.data + 18)));
}

// Where the second play of a RealMedia file goes on, by the duration its
// properties give: at that duration when it lies at most 5 s past the last
// time stamp, else just past the last time stamp (a duration of an hour in
// a 4-s file would leave players waiting an hour at the loop point).
TEST(FileSource, RealMediaPlayGoesOnAtTheDurationInReason) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("loop-a.rm", mf::video_src(4) + mf::audio_src(4) + "-c:v rv20 -g 50 -c:a ac3 -f rm");
  ASSERT_FALSE(a.empty());
  const std::vector<uint8_t> file = mf::read_file(a);
  const RmFile f = rm_file(file);
  uint32_t last = 0;
  for (size_t p = 0; p + 10 <= f.packets.size(); p += (f.packets[p + 2] << 8 | f.packets[p + 3]))
    last = std::max(last, be32_at(f.packets, p + 6));
  const uint32_t own = be32_at(file, f.prop + 30);
  ASSERT_GT(own, last);
  struct Case {
    uint32_t duration;
    uint32_t second_play_at;
  } cases[] = {{own, own}, {last + 5000, last + 5000}, {0, last + 1}, {last + 5001, last + 1}, {3600000, last + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    std::vector<uint8_t> bytes = file;
    for (int i = 0; i < 4; ++i) bytes[f.prop + 30 + size_t(i)] = uint8_t(c.duration >> (24 - 8 * i));
    PRMCLOCK clock;
    feed_play(&clock, bytes, 4096);
    const std::vector<uint8_t> second = feed_play(&clock, bytes, 4096);
    ASSERT_GT(second.size(), f.data + 28);
    EXPECT_EQ(be32_at(second, f.data + 18 + 6), c.second_play_at);
  }
}

// A packet head that makes no sense in a later play: the packets before it
// leave shifted, and the rest of the file from it leaves as it is.
TEST(FileSource, RealMediaFeedPassesTheRestFromABadPacketHead) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("loop-a.rm", mf::video_src(4) + mf::audio_src(4) + "-c:v rv20 -g 50 -c:a ac3 -f rm");
  ASSERT_FALSE(a.empty());
  std::vector<uint8_t> file = mf::read_file(a);
  const RmFile f = rm_file(file);
  const size_t head = f.data + 18;
  size_t bad = head;
  for (int k = 0; k < 5; ++k) bad += file[bad + 2] << 8 | file[bad + 3];
  file[bad] = 7;  // a version no packet has
  PRMCLOCK clock;
  for (size_t piece : {size_t(1000), size_t(65536)}) {
    SCOPED_TRACE(piece);
    const std::vector<uint8_t> play = feed_play(&clock, file, piece);
    ASSERT_EQ(play.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin() + long(bad), file.end(), play.begin() + long(bad)));
    EXPECT_EQ(be32_at(play, head + 6), clock.offset + be32_at(file, head + 6));
  }
  EXPECT_GT(clock.offset, 0u);
}

// Bytes that are no ASF file pass unchanged, in any pieces.
TEST(FileSource, AsfFeedPassesOtherBytesUnchanged) {
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
  PASFCLOCK clock;
  EXPECT_EQ(feed_play(&clock, bytes, 700), bytes);
  // An ASF header object whose size is out of reason.
  static const uint8_t kHeader[6] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66};
  std::copy(kHeader, kHeader + 6, bytes.begin());
  for (int i = 16; i < 24; ++i) bytes[size_t(i)] = 0xFF;
  EXPECT_EQ(feed_play(&clock, bytes, 999), bytes);
}

// What the RealMedia feed passes as it is: bytes that are no RealMedia
// file, a header whose chunks make no sense, and the rest of a file from a
// packet head that makes no sense (its packets before it still shifted).
TEST(FileSource, RealMediaFeedPassesOtherBytesUnchanged) {
  std::vector<uint8_t> noise(10000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 131 + 7);
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>*);
  } cases[] = {
      {"no file head", [](std::vector<uint8_t>*) {}},
      {"a chunk shorter than its head",
       [](std::vector<uint8_t>* b) {
         std::memcpy(b->data(), ".RMF\0\0\0\x04", 8);
       }},
      {"a chunk reaching past 1 MiB",
       [](std::vector<uint8_t>* b) {
         std::memcpy(b->data(), ".RMF\0\0\0\x12", 8);
         std::memcpy(b->data() + 18, "PROP\x7F\0\0\0", 8);
       }},
      {"no PROP chunk",
       [](std::vector<uint8_t>* b) {
         std::memcpy(b->data(), ".RMF\0\0\0\x12", 8);
         std::memcpy(b->data() + 18, "DATA\0\0\0\x12", 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = noise;
    c.change(&bytes);
    for (size_t piece : {size_t(7), size_t(700), size_t(20000)}) {
      PRMCLOCK clock;
      EXPECT_EQ(feed_play(&clock, bytes, piece), bytes) << piece;
    }
  }
}

// The packet parser on a real packet and on packets cut or damaged: a
// packet that does not parse is left as it was.
TEST(FileSource, AsfPacketShiftTable) {
  SKIP_WITHOUT_FFMPEG();
  const std::string a = mf::make("loop-a.asf", mf::video_src(4) + mf::audio_src(4) +
                                                   "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -f asf");
  ASSERT_FALSE(a.empty());
  const std::vector<uint8_t> packets = asf_packets(mf::read_file(a));
  const size_t size = 3200;
  ASSERT_GE(packets.size(), 10 * size);
  // A packet with several payloads (no error correction data beyond the
  // usual two bytes).
  std::vector<uint8_t> real;
  for (size_t k = 1; k < 10 && real.empty(); ++k)
    if (packets[k * size] == 0x82 && (packets[k * size + 3] & 1))
      real.assign(packets.begin() + long(k * size), packets.begin() + long((k + 1) * size));
  ASSERT_FALSE(real.empty());
  PASFTIMES t;
  ASSERT_TRUE(src_asf_packet_shift(real.data(), size, 0, &t));
  ASSERT_NE(t.pres_min, 0xFFFFFFFFu);
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>*);
    size_t length;
    bool parses;
  } cases[] = {
      {"whole", [](std::vector<uint8_t>*) {}, size, true},
      {"cut after its flags", [](std::vector<uint8_t>*) {}, 5, false},
      {"cut inside the first payload", [](std::vector<uint8_t>*) {}, 20, false},
      {"error correction length type 01", [](std::vector<uint8_t>* p) { (*p)[0] |= 0x20; }, size, false},
      {"more payloads than the packet holds",
       [](std::vector<uint8_t>* p) {
         static constexpr size_t kWidth[4] = {0, 1, 2, 4};
         const uint8_t lt = (*p)[3];
         (*p)[5 + kWidth[(lt >> 5) & 3] + kWidth[(lt >> 1) & 3] + kWidth[(lt >> 3) & 3] + 6] |= 0x3F;
       },
       size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> p = real;
    c.change(&p);
    const std::vector<uint8_t> before = p;
    PASFTIMES got;
    EXPECT_EQ(src_asf_packet_shift(p.data(), c.length, 5000, &got), c.parses);
    if (!c.parses) {
      EXPECT_EQ(p, before);
      continue;
    }
    EXPECT_EQ(got.send, t.send);
    EXPECT_EQ(got.pres_min, t.pres_min);
    PASFTIMES after;
    ASSERT_TRUE(src_asf_packet_shift(p.data(), size, 0, &after));
    EXPECT_EQ(after.send, t.send + 5000);
    EXPECT_EQ(after.duration, t.duration);
    EXPECT_EQ(after.pres_min, t.pres_min + 5000);
    EXPECT_EQ(after.pres_max, t.pres_max + 5000);
  }
}

}  // namespace

namespace {

TEST(ChannelListThread, AsksAtOnceAndEndsOnTheFlags) {
  cutter_harness::Station s(kEncapZ288);
  {
    PCHANNELLIST list(s.ch);
    for (int i = 0; i < 200 && list.asks() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(list.asks(), 1);
    s.ch->quit = 1;
  }
  // Gone with the reader even while no flag is set.
  s.ch->quit = 0;
  { PCHANNELLIST list(s.ch); }
}

}  // namespace
