// A broker that answers 5 s late does not stall the engine loop: while a
// station's peer_status waits for its answer, the same loop links a client
// over loopback TCP and serves it every block it asks for, and no turn of
// the loop takes long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/services/broker.h"
#include "engine/links_harness.h"
#include "support/fake_broker_process.h"
#include "support/openssl_fixture.h"

using namespace links_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChannel = 0x00012345;

TEST(BrokerLateAnswer, EngineLoopKeepsServingBlocks) {
  FakeBroker fb({"--delay=peer_status:5000", "--deleted-status=0"});  // unregistered: answered normally
  ASSERT_TRUE(fb.ok());

  clock_set_unsynced(0);
  Peer station, client;
  init_peer(station, kRoleOrigin, 0x10, kChannel);
  init_peer(client, kRoleClient, 0x30, kChannel);
  ASSERT_TRUE(listen_peer(station, link_accept_serve));
  ASSERT_TRUE(listen_peer(client, link_accept_download));
  const uint32_t w0 = clock_now() / 500 - 40;
  station_ring(station, w0);
  for (uint32_t i = 0; i < 110; i++) {
    uint8_t* m = make_block(w0 + i, payload_for(w0 + i, 3000 + i));
    ASSERT_EQ(blk_store(nullptr, station.ch, m), 0);
  }
  test_support::openssl_session_key(station.local->peer_id, station.local->session_key);
  strcpy(station.ch->broker_host, "127.0.0.1");
  station.ch->broker_port = htons(static_cast<uint16_t>(fb.port()));
  peer_identity_fill(station.ch, nullptr, 0);

  // The report goes out first and is answered only after 5 s.
  PREQUEST req;
  req.kind = BROKER_PEER_STATUS;
  req.timeout_ms = broker_timeout_peer_status_ms;
  station.ch->broker_apply_result = 77;
  ASSERT_EQ(broker_send(station.ch, &req), 0);
  const auto sent = Clock::now();

  const PPEERINFO d = dial_info(station);
  PLINK* cl = link_connect_tcp(client.ch, &d, 1);
  ASSERT_NE(cl, nullptr);
  cl->handler = link_step_download;
  link_attach(client.ch, cl);

  std::vector<uint32_t> wanted;
  bool asked = false;
  Clock::duration longest{};
  Clock::time_point all_held{};
  while (req.easy && Clock::now() - sent < std::chrono::seconds(12)) {
    const auto t0 = Clock::now();
    broker_poll(station.ch, &req);
    turn(client);
    turn(station);
    if (!asked && client.ch->ring_length == 112 && link_is_joined(cl->state) && cl->peer_map_length == 112) {
      // Ask for the blocks both windows share, as the scheduler would.
      const uint32_t wc = client.ch->window_start;
      cl->request_map.assign(client.ch->ring_length, 0);
      for (uint32_t b = wc; b < w0 + 110 && wanted.size() < 45; b++) {
        cl->request_map[b - wc] = 0x80;
        const uint32_t slot = blk_slot(client.ch, b);
        client.ch->requester[slot] = cl;
        client.ch->status[slot] = 10;
        wanted.push_back(b);
      }
      cl->assign_base = wc;
      ASSERT_EQ(peer_send_request_map(cl, client.ch), 0);
      asked = true;
    }
    if (asked && all_held == Clock::time_point{}) {
      bool held = true;
      for (uint32_t b : wanted) held = held && (client.ch->status[blk_slot(client.ch, b)] & kBlkHeld);
      if (held) all_held = Clock::now();
    }
    longest = std::max(longest, Clock::now() - t0);
    ::poll(nullptr, 0, 1);
  }
  const auto answered = Clock::now();

  EXPECT_EQ(req.easy, nullptr) << "the late answer never completed";
  EXPECT_GE(answered - sent, std::chrono::milliseconds(4500));
  EXPECT_EQ(station.ch->broker_apply_result, 0);  // the late reply was applied
  EXPECT_FALSE(station.ch->stopped);
  ASSERT_FALSE(wanted.empty());
  ASSERT_NE(all_held, Clock::time_point{}) << "blocks stopped flowing";
  EXPECT_LT(all_held, answered);  // served while the broker was still silent
  EXPECT_GT(client.ch->fill, 0u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 100)
      << "longest loop turn";
  broker_request_release(station.ch, &req);
}

}  // namespace
