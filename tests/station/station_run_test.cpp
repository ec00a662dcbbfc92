// The small functions of the station's run loop: the status line, the
// resident-memory reader, the outbound peer manager with an empty queue,
// the peers-in-window count and the duplicate pruning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/list.h"
#include "engine/peer/candidates.h"
#include "engine/window/channel.h"
#include "engine/peer/link.h"
#include "station/station_run.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

namespace {

std::string stats(uint32_t fill, uint32_t now, uint32_t start, uint32_t fed) {
  PCHANNEL ch;
  ch.fill = fill;
  ch.qc = 3;
  ch.download_rate = 1000;
  ch.upload_rate = 2000;
  ch.users = 7;
  ch.start_time = start;
  ch.player_active_time = fed;
  char out[256];
  station_format_stats(out, sizeof out, &ch, now);
  return out;
}

// The loop looks at the wall clock's second, prints when it changed, then
// reads the clock again for its wait: an edge between the two readings
// (the wait ends right at it) leaves a second not yet printed, whose lines
// are due at once and not a whole second later (the loop check counted
// such a turn as work 998 ms before its due time).
TEST(StationStatusLine, WaitRunsToTheNextEdgeUnlessASecondIsUnprinted) {
  struct Case {
    time_t sec;
    long nsec;
    time_t printed;
    int want;
  } cases[] = {
      {1000, 500000000, 1000, 500}, {1000, 0, 1000, 1000},        {1000, 999999999, 1000, 1},
      {1000, 999000001, 1000, 1},   {1001, 100000, 1000, 0},      {1001, 999999999, 1000, 0},
      {1000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    timespec wall{};
    wall.tv_sec = c.sec;
    wall.tv_nsec = c.nsec;
    EXPECT_EQ(station_status_wait_ms(wall, c.printed), c.want) << c.sec << "." << c.nsec << " after " << c.printed;
  }
}

TEST(StationStatusLine, FillIsCappedAndUptimeIsSplit) {
  EXPECT_EQ(stats(112, 3723000 + 500, 500, 3720000), "[Stats]: 100 3 1000 2000 3 7 1H:02M03S\n");
  EXPECT_EQ(stats(57, 10000, 10000, 10000), "[Stats]: 57 3 1000 2000 0 7 0H:00M00S\n");
  // Engine times wrap: only differences count.
  EXPECT_EQ(stats(1, 999, 0xFFFFFFFFu - 1000, 0xFFFFFFFFu - 1000), "[Stats]: 1 3 1000 2000 2 7 0H:00M02S\n");
}

// The "[FPS]" line takes the stamp of the second it is printed in; other
// texts pass as they are.
TEST(StationStatusLine, FpsTextTakesTheStampOfItsPrint) {
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t when = 1797500000;  // 2026-12-17T09:33:20 UTC
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"[FPS]: 2026-12-17T09:33:18 21.697 - 10 11 [10]", "[FPS]: 2026-12-17T09:33:20 21.697 - 10 11 [10]"},
      {"[FPS]: 1999-01-01T00:00:00", "[FPS]: 2026-12-17T09:33:20"},
      {"", ""},
      {"[FPS]: 2026-12-17", "[FPS]: 2026-12-17"},
      {"[FPS]: no stamp at all here", "[FPS]: no stamp at all here"},
      {"[ffm] [2026-12-17T08:53:18] open: -5 - ", "[ffm] [2026-12-17T08:53:18] open: -5 - "},
  };
  for (const Case& c : cases) EXPECT_EQ(station_stamp_fps_text(c.text, when), c.printed) << c.text;
  EXPECT_EQ(station_stamp_fps_text(nullptr, when), "");
  unsetenv("TZ");
  tzset();
}

TEST(StationMemory, ReadsVmRssFromTheStatusFile) {
  struct Case {
    std::string text;
    int kb;
  } cases[] = {
      {"Name:\tvesko\nVmPeak:\t 999 kB\nVmRSS:\t  307201 kB\nThreads: 3\n", 307201},
      {"Name: x\nThreads: 3\n", 0},
      {"VmRSS:", 0},
      {"", 0},
  };
  std::string path = "/tmp/vesko_status_" + std::to_string(getpid());
  for (const auto& c : cases) {
    FILE* f = fopen(path.c_str(), "w");
    fwrite(c.text.data(), 1, c.text.size(), f);
    fclose(f);
    EXPECT_EQ(station_vmrss_kb_from(path.c_str()), c.kb) << c.text;
  }
  unlink(path.c_str());
  EXPECT_EQ(station_vmrss_kb_from("/nonexistent/status"), 0);
  EXPECT_GT(station_vmrss_kb(), 0);
  EXPECT_LT(station_vmrss_kb(), kStationMemoryLimitKb * 4);
}

// A channel with links whose sockets are made but never connected.
struct Links {
  PCHANNEL ch;
  Links() {
    list_init(&ch.links);
    list_init(&ch.candidates);
    list_init(&ch.dropped_peers);
    ch.role = kRoleOrigin;
    ch.ring_length = 112;
    ch.window_start = 5000;
    ch.target_peers = 9;
    ch.max_links = 15;
    ch.prune_interval_ms = 1000;
    ch.dropped_hold_ms = 40000;
    ch.now = 100000;
  }
  ~Links() {
    for (;;) {
      int32_t size = 0;
      auto* l = static_cast<PLINK*>(list_pop(&ch.links, &size, LIST_FRONT));
      if (l == nullptr) break;
      link_free(l);
    }
    for (;;) {
      int32_t size = 0;
      void* e = list_pop(&ch.dropped_peers, &size, LIST_FRONT);
      if (e == nullptr) break;
      free(e);
    }
  }
  PLINK* add(uint8_t id, bool udp, uint32_t created, uint32_t peer_window = 0, bool map = false) {
    PSOCKET* s = udp ? static_cast<PSOCKET*>(new PSOCKET_UDP()) : new PSOCKET();
    PPEERINFO peer{};
    peer.peer_id[7] = id;
    PLINK* l = link_new(s, &peer, kLinkAccepted, 1, &ch);
    l->created = created;
    l->active = 1;
    l->send_rate = 1000;
    l->peer_window_start = peer_window;
    if (map) l->peer_map.assign(112, 0);
    link_attach(&ch, l);
    return l;
  }
  bool has(PLINK* l) {
    for (PLISTNODE* n = ch.links.first; n; n = n->next)
      if (n->data == l) return true;
    return false;
  }
};

TEST(StationOutbound, NoCandidateAsksTheBrokerForPeers) {
  Links t;
  EXPECT_EQ(station_manage_outbound_peers(&t.ch), -20);
  // An origin with -C opens no links at all.
  t.ch.no_outbound = 1;
  EXPECT_EQ(station_manage_outbound_peers(&t.ch), 0);
}

TEST(StationOutbound, PeersInWindowCountsMapsAtMostHalfARingBehind) {
  Links t;
  t.add(1, false, 0, 5000, true);        // same window
  t.add(2, false, 0, 5030, true);        // ahead
  t.add(3, false, 0, 5000 - 56, true);   // 56 behind: half the ring
  t.add(4, false, 0, 5000 - 57, true);   // too far behind
  t.add(5, false, 0, 5000, false);       // no map yet
  EXPECT_EQ(station_count_peers_in_window(&t.ch), 3);
}

TEST(StationPrune, TheLaterDuplicateGoesWhenItIsTcpElseTheEarlier) {
  {
    Links t;
    for (uint8_t i = 0; i < 10; i++) t.add(static_cast<uint8_t>(10 + i), false, 0);
    PLINK* first = t.add(1, true, 0);
    PLINK* later = t.add(1, false, 0);
    EXPECT_EQ(station_prune_duplicate_peers(&t.ch), 1);
    EXPECT_TRUE(t.has(first));
    EXPECT_FALSE(t.has(later));
  }
  {
    Links t;
    for (uint8_t i = 0; i < 10; i++) t.add(static_cast<uint8_t>(10 + i), false, 0);
    PLINK* first = t.add(1, false, 0);
    PLINK* later = t.add(1, true, 0);
    EXPECT_EQ(station_prune_duplicate_peers(&t.ch), 1);
    EXPECT_FALSE(t.has(first));
    EXPECT_TRUE(t.has(later));
  }
  {
    // Below max_links - 4 links no duplicate is looked for.
    Links t;
    t.add(1, true, 0);
    t.add(1, false, 0);
    EXPECT_EQ(station_prune_duplicate_peers(&t.ch), 0);
    EXPECT_EQ(list_count(&t.ch.links), 2);
  }
}

TEST(StationPrune, DropsAnInactiveLinkAndRemembersIt) {
  Links t;
  PLINK* idle = t.add(1, false, t.ch.now - 10000);
  idle->active = 0;
  PLINK* young = t.add(2, false, t.ch.now - 10);
  young->active = 0;
  EXPECT_EQ(station_prune_duplicate_peers(&t.ch), 1);
  EXPECT_FALSE(t.has(idle));
  EXPECT_TRUE(t.has(young));
  uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(chan_is_dropped_peer(&t.ch, id));
}

}  // namespace
