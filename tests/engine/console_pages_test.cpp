// Console field writers, pages and interpreters on a channel built in the
// test (fake links, a ring with chosen status bytes); the console's socket
// is one end of a socket pair.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/list.h"
#include "engine/window/block_ring.h"
#include "engine/window/channel.h"
#include "engine/play/console.h"
#include "engine/peer/link.h"
#include "engine/play/player.h"

namespace {

// Checks what the console writes at two levels. Field writers run on a bare page through field(),
// which returns the text they appended. Commands and status letters run on a channel that make()
// fills with blocks, with peers from add_link(), and their output is read by answer() from the
// other end of the player's socket. So make() has to come before the other helpers in a test, and
// TearDown() takes links, players and ring apart before it deletes the channel they hang on.
std::string field(void (*f)(PCONSOLEPAGE*)) {
  PCONSOLEPAGE p;
  f(&p);
  return p.text;
}

TEST(ConsoleFields, WritersPadCutAndPrintUnsigned) {
  // Numbers go into columns of fixed width: 57 in 6 becomes two digits and four spaces, and
  // 4294967295 keeps its first six digits, 429496, where a signed print would show -1. The rate
  // 1941 comes out as 2.0, not the 1.9 that rounding to the nearest tenth would give.
  struct Case {
    std::string got, want;
  } cases[] = {
      {field([](PCONSOLEPAGE* p) { console_put_number(p, 57, 6, 10); }), "57    "},
      {field([](PCONSOLEPAGE* p) { console_put_number(p, 0xFFFFFFFFu, 6, 10); }), "429496"},
      {field([](PCONSOLEPAGE* p) { console_put_number(p, 0x51, 4, 16); }), "51  "},
      {field([](PCONSOLEPAGE* p) { console_put_text(p, "abcdef", 3); }), "abc"},
      {field([](PCONSOLEPAGE* p) { console_put_text(p, "a\x01\x1b" "b", 5); }), "a..b "},
      {field([](PCONSOLEPAGE* p) { console_put_text(p, "x", 500); }), "x" + std::string(119, ' ')},
      {field([](PCONSOLEPAGE* p) { console_put_ipv4(p, htonl(0x0A000001)); }), "10.0.0.1        "},
      {field([](PCONSOLEPAGE* p) { console_put_port(p, htons(8902)); }), "8902  "},
      {field([](PCONSOLEPAGE* p) { console_put_rate(p, 1000000, 8); }), "1000.0  "},
      {field([](PCONSOLEPAGE* p) { console_put_rate(p, 1941, 6); }), "2.0   "},
      {field([](PCONSOLEPAGE* p) {
         const uint8_t b[3] = {0x01, 0xab, 0xff};
         console_put_hex(p, b, 3);
       }),
       "01abff"},
      {field([](PCONSOLEPAGE* p) { console_put_role(p, 1); }), "O "},
      {field([](PCONSOLEPAGE* p) { console_put_role(p, 2); }), "P "},
      {field([](PCONSOLEPAGE* p) { console_put_role(p, 5); }), "M "},
      {field([](PCONSOLEPAGE* p) { console_put_role(p, 6); }), "C "},
      {field([](PCONSOLEPAGE* p) { console_put_role(p, 9); }), "N "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ConsoleFields, PageIsBounded) {
  PCONSOLEPAGE p;
  // Offers 1,000,000 characters. The page must end at exactly kConsolePageMax, so writers have to
  // drop what no longer fits instead of growing the text or stopping short of the limit.
  for (int i = 0; i < 100000; i++) console_put_text(&p, "0123456789", 10);
  EXPECT_EQ(p.text.size(), kConsolePageMax);
}

// A channel with a ring of `ring` slots, `held` blocks of `len` bytes held
// from window offset 0, and a console player on a socket pair.
class ConsoleChannel : public ::testing::Test {
 protected:
  void SetUp() override { clock_init(); }
  void make(uint32_t ring, uint32_t held, uint32_t len, uint32_t role = kRoleClient) {
    ch_ = new PCHANNEL();
    list_init(&ch_->links);
    list_init(&ch_->players);
    list_init(&ch_->parked);
    ch_->role = role;
    ch_->now = clock_now();
    ch_->stream.stream_info_type = kStreamTs;
    ch_->stream.block_time = 500;
    ch_->stream.block_size = len;
    ch_->stream.buffer_size = static_cast<uint16_t>(ring);
    ch_->stream.block_start = 5000;
    // The ring setup receives nothing but the channel, so the stream fields above have to be
    // filled in first.
    ASSERT_EQ(blk_ring_init(ch_), 0);
    for (uint32_t k = 0; k < held; k++) {
      uint32_t b = 5000 + k;
      // A stored message is a 13-byte head and then the payload. The total length at offset 0 is
      // 16 bits in host order (1013 for a 1000-byte block), while the block number at 4 and the
      // payload length at 8 are 32 bits in network order. The 16-bit field limits len to 65522.
      auto* msg = static_cast<uint8_t*>(malloc(13 + len));
      uint16_t l16 = static_cast<uint16_t>(13 + len);
      memcpy(msg, &l16, 2);
      msg[2] = 1;
      msg[3] = 61;
      uint32_t nb = htonl(b), lb = htonl(len);
      memcpy(msg + 4, &nb, 4);
      memcpy(msg + 8, &lb, 4);
      msg[12] = 0;
      memset(msg + 13, 0x47, len);
      blk_store(nullptr, ch_, msg);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The player writes to sv[0] and the test keeps sv[1], so bytes sent into peer_ are what a
    // command finds waiting as its input.
    player_ = player_new(sv[0], ch_, "098");
    peer_ = sv[1];
    list_push(&ch_->players, player_, sizeof(PPLAYER), LIST_BACK);
  }
  void TearDown() override {
    if (ch_ == nullptr) return;
    // The head is read again on each turn because link_detach takes it off the list; the loop ends
    // when the list is empty. A link is freed only after it is detached, so the list does not
    // point at freed memory.
    while (PLINK* l = ch_->links.first ? static_cast<PLINK*>(ch_->links.first->data) : nullptr) {
      link_detach(ch_, l);
      link_free(l);
    }
    player_free_all(ch_);
    blk_ring_free(ch_);
    delete ch_;
    close(peer_);
  }
  PLINK* add_link(uint8_t first_id_byte) {
    auto* l = new PLINK();
    // The id counts up from the given byte: 1 gives 0102030405060708 and 0x11 gives
    // 1112131415161718, the digits the kill test types.
    for (int i = 0; i < 8; i++) l->peer.peer_id[i] = static_cast<uint8_t>(first_id_byte + i);
    l->peer.external_ip = htonl(0x0A000001);
    l->peer.external_port = htons(4000);
    l->peer.internal_ip = htonl(0xC0A80102);
    l->peer.internal_port = htons(4001);
    peerinfo_set_link_type(l->peer, 0x0051);
    l->peer_version = 655;
    l->kind = kLinkOutgoing;
    l->active = 1;
    l->recv_rate = 1234;
    l->send_rate = 99;
    l->peer_role = 2;
    // Seven seconds before the channel's clock, which the peer list prints as an age of 7.
    l->created = ch_->now - 7000;
    l->channel = ch_;
    link_attach(ch_, l);
    return l;
  }
  std::string answer() {
    std::string out;
    char b[65536];
    for (;;) {
      // Takes only what is already there and never waits, so a command that wrote nothing gives an
      // empty string instead of a hang. Each call drains the socket, which keeps the output of one
      // command out of the next comparison.
      ssize_t n = recv(peer_, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  PCHANNEL* ch_ = nullptr;
  PPLAYER* player_ = nullptr;
  int peer_ = -1;
};

TEST_F(ConsoleChannel, QualityBelowTenFillIsMinusOne) {
  make(112, 9, 1000);
  EXPECT_EQ(ch_->fill, 9u);
  EXPECT_EQ(console_status_letter(player_, ch_, 'Q'), 0);
  // The fill of 9 is padded to six characters. Both quality figures are -1, printed unsigned as
  // 4294967295 and cut to 429496, with no space between the two columns.
  EXPECT_EQ(answer(), "9     429496429496\n");
}

TEST_F(ConsoleChannel, QualityOfAFullFront) {
  make(112, 40, 1000);
  int32_t full = 0, dens = 0;
  EXPECT_EQ(chan_fill_quality(ch_, &full, &dens), 0);
  EXPECT_EQ(full, 100);
  EXPECT_EQ(dens, 100);
  // A block size of 0 (a peer's stream parameters) gives fullness 0, not a
  // division by zero.
  ch_->stream.block_size = 0;
  EXPECT_EQ(chan_fill_quality(ch_, &full, &dens), 0);
  EXPECT_EQ(full, 0);
}

TEST_F(ConsoleChannel, StatusLetters) {
  make(112, 57, 100);
  ch_->upload_rate = 1200;
  ch_->download_rate = 3400;
  // Totals are shown in units of 2^20 bytes, so these print as 5 and 7. The two rates and two
  // totals all differ, so swapped columns in the 's' line would fail the comparison.
  ch_->sent_total = 5ull << 20;
  ch_->received_total = 7ull << 20;
  add_link(1);
  struct Case {
    char letter;
    std::string want;
    int result;
  } cases[] = {
      {'S', "57", 0},   {'p', "1", 0},  {'P', "1", 0},       {'a', "0", 0},
      {'g', "0\n", 0},  {'n', "55", 0}, {'x', "", 0},        {'q', "", -13},
      {'s', "57    1200    3400    5         7         1     \n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_status_letter(player_, ch_, static_cast<uint8_t>(c.letter)), c.result) << c.letter;
    // Reading after every letter also proves that 'x' and 'q' write nothing; they differ only in
    // the result, 0 against -13.
    EXPECT_EQ(answer(), c.want) << c.letter;
  }
  // K on a socket that is not bound to 127.0.0.1 changes nothing.
  EXPECT_EQ(console_status_letter(player_, ch_, 'K'), 0);
  EXPECT_EQ(static_cast<int>(ch_->stopped), 0);
}

TEST_F(ConsoleChannel, PeerListLine) {
  make(112, 10, 100);
  add_link(1);
  EXPECT_EQ(console_command(player_, ch_, 'p'), 0);
  // The columns follow the values from add_link: id, version, external address and port, then
  // internal address and port. The third address was never set and prints as 0.0.0.0. Link type
  // 0x0051 appears in hexadecimal as 51, and peer role 2 as P.
  std::string want = std::string("0102030405060708 ") + "655 " + "10.0.0.1        " + "4000  " +
                     "192.168.1.2     " + "4001  " + "0.0.0.0         " + "51" + "T" + "o" + "d" +
                     "0         " + "1234   " + "99     " + " " + "P " + "7   " + "\n\n";
  EXPECT_EQ(answer(), want);
}

TEST_F(ConsoleChannel, BufferMapsAlignPeerMaps) {
  make(112, 20, 100);
  ch_->status[blk_slot(ch_, 5000)] |= kBlkSegmentStart;
  PLINK* l = add_link(1);
  // The peer's window starts 3 blocks later; it holds its first 5 slots.
  l->peer_window_start = ch_->window_start + 3;
  l->peer_map.assign(112, 0);
  // Bit 0x80 marks a held slot and 0x40 a segment start, so slot 0 becomes 0xC0 and prints as '#',
  // while slots 1 to 4 print as '1'.
  for (int i = 0; i < 5; i++) l->peer_map[i] = 0x80;
  l->peer_map[0] |= 0x40;
  l->peer_map_length = 112;
  l->peer_held = 5;
  EXPECT_EQ(console_command(player_, ch_, 'b'), 0);
  std::string page = answer();
  size_t eol = page.find('\n');
  ASSERT_NE(eol, std::string::npos);
  std::string own = page.substr(0, eol);
  // "0" [3], 112 slots with a blank before offset 100, " ", fill, window
  // start, version, role and "self".
  std::string slots = "#" + std::string(19, '1') + std::string(80, '0') + " " + std::string(12, '0');
  char tail[64];
  // The window start is shown by its last three digits only, so 5000 would print as 0.
  snprintf(tail, sizeof tail, " %-4u%-4u%-4uP %-8s", 20u, ch_->window_start % 1000, 655u, "self");
  EXPECT_EQ(own, "0  " + slots + tail);
  std::string second = page.substr(eol + 1, page.find('\n', eol + 1) - eol - 1);
  // Numbered 1, three spaces, the peer's slots, a '-' under offset 100.
  ASSERT_GT(second.size(), 3u + 3 + 110);
  EXPECT_EQ(second.substr(0, 3 + 3 + 5), "1     #1111");
  // The own row has its blank at this same index, 103, so the separators of both rows line up.
  EXPECT_EQ(second[3 + 100], '-');
  EXPECT_EQ(page.substr(page.size() - 2), "\n\n");
}

TEST_F(ConsoleChannel, StatsPageRows) {
  make(112, 30, 100, kRoleOrigin);
  snprintf(ch_->broker_host, sizeof ch_->broker_host, "broker.vesko.invalid");
  ch_->broker_port = htons(3912);
  ch_->channel_id = 123;
  EXPECT_EQ(console_command(player_, ch_, 's'), 0);
  std::string page = answer();
  // rfind with position 0 tests for a prefix: the page has to begin with this text, not merely
  // contain it. The port is stored in network order and must print as 3912.
  EXPECT_EQ(page.rfind("Channel: zeq://broker.vesko.invalid:3912/123", 0), 0u) << page;
  EXPECT_NE(page.find("\nTime:      "), std::string::npos);
  EXPECT_NE(page.find("\nBlocks:    112   "), std::string::npos);
  EXPECT_NE(page.find("Enet:[  0  0  0  0  0  0  0 ] KCP:0  fftime:"), std::string::npos) << page;
  EXPECT_NE(page.find("\nQC:0      QR:0    DS:0      DD:30     DC:0      OR:0    DP:0    UA:0    ND:0    ING:0    \n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(" 655.281f68e1 1  \n"), std::string::npos) << page;
}

TEST_F(ConsoleChannel, SenderHistogramIsBoundedAndOrdered) {
  make(112, 10, 100);
  std::map<uint32_t, std::string> senders;
  // 30 of 40 blocks come from one sender and 10 from the other, which gives 75% and 25%. The
  // search for the smaller share starts at the larger one, so the order is checked too.
  for (uint32_t b = 0; b < 30; b++) senders[b] = "10.0.0.1";
  for (uint32_t b = 30; b < 40; b++) senders[b] = std::string(300, 'z');  // a long text
  ch_->senders = &senders;
  PCONSOLEPAGE page;
  console_build_stats_page(ch_, &page);
  // The map is a local of this test and is gone before TearDown() runs, so the channel must not
  // keep a pointer to it.
  ch_->senders = nullptr;
  size_t at = page.text.find("ip: 75% 10.0.0.1");
  ASSERT_NE(at, std::string::npos) << page.text;
  size_t eol = page.text.find('\n', at);
  EXPECT_LE(eol - at, 115u);
  EXPECT_NE(page.text.find("ip: 25% zzzz", at), std::string::npos);
}

TEST_F(ConsoleChannel, KillByPeerId) {
  make(112, 10, 100);
  add_link(1);
  add_link(0x11);
  struct Case {
    std::string digits;
    int result;
    std::string want;
    int links_after;
  } cases[] = {
      {"1112131415161718", 0, "[1112131415161718] killed!\n", 1},
      {"a1a2a3a4a5a6a7a8", 0, "a1a2a3a4a5a6a7a8", 1},  // no such link: the digits alone
      {"01020304050607zz", -17, "", 1},                  // not hexadecimal
      {"0102", -17, "", 1},                              // the digits have not all arrived
  };
  for (const auto& c : cases) {
    // The digits go in before the command is called, because 'k' reads the id from the player's
    // socket and does not wait for missing digits.
    ASSERT_EQ(send(peer_, c.digits.data(), c.digits.size(), 0), static_cast<ssize_t>(c.digits.size()));
    EXPECT_EQ(console_command(player_, ch_, 'k'), c.result) << c.digits;
    EXPECT_EQ(answer(), c.want) << c.digits;
    EXPECT_EQ(list_count(&ch_->links), c.links_after) << c.digits;
    char sink[64];
    // A refused id can leave bytes unread, and the next case would take them for the start of its
    // own id.
    while (recv(player_->descriptor, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  // The byte after the 16 digits stays for the next command.
  std::string s = "0102030405060708h";
  send(peer_, s.data(), s.size(), 0);
  EXPECT_EQ(console_command(player_, ch_, 'k'), 0);
  EXPECT_EQ(answer(), "[0102030405060708] killed!\n");
  EXPECT_EQ(list_count(&ch_->links), 0);
  // The step reads the leftover 'h' from the socket and answers with two newlines. Had the kill
  // taken more than 16 bytes, nothing would be left to answer.
  EXPECT_EQ(console_step(player_, ch_, nullptr), 0);
  EXPECT_EQ(answer(), "\n\n");
}

TEST_F(ConsoleChannel, PlayerThatDoesNotReadIsClosed) {
  make(112, 10, 100);
  int small = 4096;
  setsockopt(player_->descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int r = 0;
  // Nothing reads peer_ here, so pages pile up until the small send buffer is full. The write must
  // then fail with -17 rather than block, and the limit of 10000 turns ends the loop if it never
  // does.
  for (int i = 0; i < 10000 && r == 0; i++) r = console_command(player_, ch_, 's');
  EXPECT_EQ(r, -17);
}

}  // namespace
