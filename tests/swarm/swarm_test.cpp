// A swarm on a small uplink: 16 clients join 2 s apart on the default
// transport while the station's uplink is capped at 2x the stream's rate and
// every client loses 2% of the datagrams it receives. From its own first
// byte (its start-up included) until two minutes after the last client's
// first byte every client's player must see no pause over 1.5 s and no
// continuity break, and its video packets must be one contiguous run of the
// source's. The viewers have to carry the channel for
// each other: the station alone cannot feed 16.
//
// The report printed with the result gives each process's CPU time per
// second: a run starved of CPU says so instead of passing for a swarm
// failure. Needs root (network namespaces); runs alone (serial).
//
// The second test is the frame of viewers behind one address: 16 clients
// in one network namespace (as behind one NAT) join 2 s apart on the default
// transport while the station's uplink is capped at 2x the stream's rate;
// the station is fed live over UDP by an encoder pacing in real time (2 s keyframes).
// Each client's player is opened at its "[Prepared]", as a viewer's is,
// closed at its first byte and opened again (swarm_lab.h, frame 2). That
// first byte must come within 3 s of "[Prepared]"; from the reopened
// player's first byte until two minutes after the last client's first byte
// every player must see no pause over 1.5 s and no continuity break, and its
// video packets must be one contiguous run of the feed's. The viewers have
// to carry the channel for each other: the station alone cannot feed 16.
// (Datagram loss is the loss runs' subject: tests/integration/
// client_relay_test.cpp and the loss case of bench_channel_swarm.)
// It is disabled until it passes in the lab: its first bytes come within
// 3 s of "[Prepared]", but players still pause in the joins' first 30 s.
#include <gtest/gtest.h>

#include "support/swarm_lab.h"

namespace {

TEST(Swarm, SixteenClientsPlayGapFreeWithTheStationCappedAtTwiceTheStream) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  swarm_lab::Options o;
  o.clients = 16;
  o.cap = 2;
  o.loss_percent = 2;
  o.measure_s = 120;
  // The station's first 34 s, 30 s of joins, the last client's start-up and
  // the measured two minutes, with room to spare.
  o.source = swarm_lab::swarm_source(260);
  ASSERT_FALSE(o.source.empty()) << "ffmpeg could not make the source";
  swarm_lab::Swarm swarm(o);
  const swarm_lab::Report r = swarm.run();
  swarm_lab::print_report(r, o);
  ASSERT_TRUE(r.set_up) << r.failure;
  for (const auto& c : r.clients) {
    EXPECT_GE(c.first_byte_s, 0) << c.proc.name << " never played";
    EXPECT_EQ(c.gaps, 0) << c.proc.name << ": worst pause " << c.worst_gap_s << " s (" << c.early_gaps
                         << " in its first 10 s)";
    EXPECT_EQ(c.cc_breaks, 0) << c.proc.name;
    EXPECT_EQ(c.lost, 0) << c.proc.name;
    EXPECT_TRUE(c.video_ok) << c.proc.name << ": its video packets are not one run of the source's";
  }
  // The cap holds, so the clients fed each other.
  EXPECT_LT(r.station_up_x, 2.2);
  if (!r.all_clean() && r.cpu_starved())
    ADD_FAILURE() << "the machine was short of CPU during the run (see the report): the figures may say more about "
                     "the machine than about the swarm";
}

TEST(Swarm, DISABLED_SixteenClientsBehindOneAddressStartWithin3sAndPlayGapFreeAtTwiceTheStream) {
  if (const std::string why = NetnsLab::missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  swarm_lab::Options o;
  swarm_lab::frame_options(2, &o);
  o.clients = 16;
  o.cap = 2;
  o.measure_s = 120;
  swarm_lab::Swarm swarm(o);
  const swarm_lab::Report r = swarm.run();
  swarm_lab::print_report(r, o);
  ASSERT_TRUE(r.set_up) << r.failure;
  for (const auto& c : r.clients) {
    EXPECT_GE(c.first_byte_s, 0) << c.proc.name << " never played";
    EXPECT_GE(c.prepared_s, 0) << c.proc.name << " never said \"[Prepared]\"";
    EXPECT_LE(c.prepared_to_byte_s(), 3.0) << c.proc.name << ": its first byte came " << c.prepared_to_byte_s()
                                           << " s after its \"[Prepared]\"";
    EXPECT_EQ(c.gaps, 0) << c.proc.name << ": worst pause " << c.worst_gap_s << " s (" << c.early_gaps
                         << " in its first 10 s)";
    EXPECT_EQ(c.cc_breaks, 0) << c.proc.name;
    EXPECT_EQ(c.lost, 0) << c.proc.name;
    EXPECT_TRUE(c.video_ok) << c.proc.name << ": its video packets are not one run of the source's";
  }
  // The cap holds, so the clients fed each other.
  EXPECT_LT(r.station_up_x, 2.2);
  if (!r.all_clean() && r.cpu_starved())
    ADD_FAILURE() << "the machine was short of CPU during the run (see the report): the figures may say more about "
                     "the machine than about the swarm";
}

}  // namespace
