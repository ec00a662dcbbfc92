// The HTTP pull readers against a small server on 127.0.0.1: the bytes each
// reader appends to the input queue are compared with the file served; the
// response parser on its own; malformed answers close the connection cleanly.
#include "station/http_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "station/cutter_harness.h"
#include "station/http_response.h"
#include "station/source_server.h"
#include "support/media_fixture.h"

namespace {

using cutter_harness::Station;
using source_server::Server;
namespace mf = media_fixture;
using namespace std::chrono_literals;

// Scripted after a good answer, it gives the reader's next connection a reply that adds nothing to
// the queue, so the queue can still be compared with a single copy of the file. Content-Length 9
// is the length of "not found".
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";

std::string file_text(const std::string& path) {
  const auto b = mf::read_file(path);
  // Built from the iterator range, so zero bytes in the media data stay in the string.
  return std::string(b.begin(), b.end());
}

// Equal byte strings, told apart without printing them.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, i stops at the shorter length, and that is the offset
  // reported.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected; they differ from byte " << i;
}

// The tests call this after run_reader has joined the reader thread, so the queue no longer
// changes while it is copied.
std::string queued_text(Station& s) {
  const auto b = s.queue_bytes();
  return std::string(b.begin(), b.end());
}

using ReaderFn = int (*)(PCHANNEL*, const char*, const char*, const char*);

// Runs a reader on its own thread until `done` holds (at most 20 s), then
// sets quit and returns the reader's result.
template <typename Done>
int run_reader(Station& s, ReaderFn fn, const Server& server, const std::string& path, Done done) {
  int result = 99;
  // Ends the wait early when the reader returns by itself, as it does for a refused path. It is
  // atomic because both threads use it; result is a plain int and is read only after the join.
  std::atomic<bool> finished{false};
  // Held in a local because the reader thread keeps the pointer from c_str() until the join.
  const std::string port = server.port_text();
  std::thread t([&] {
    result = fn(s.ch, "127.0.0.1", port.c_str(), path.c_str());
    finished = true;
  });
  // 2,000 sleeps of 10 ms make the 20 s. Running out of time is not reported here: the reader is
  // stopped as usual, and the caller has to check the queue and the connection count again.
  for (int i = 0; i < 2000 && !done() && !finished; ++i) std::this_thread::sleep_for(10ms);
  // A reader that keeps connecting again returns only on this flag, so it must be set before the
  // join. It stays 1 afterwards; a test that runs another reader on the same station has to clear
  // it first.
  s.ch->quit = 1;
  t.join();
  return result;
}

// The caller owns the station; the tests put it in a unique_ptr.
Station* new_station(uint32_t encapsulation) {
  auto* s = new Station(encapsulation);
  s->ch->source_idle_ms = 20000;
  return s;
}

// The result is the offset just past the terminator: "HTTP/1.0 200 OK" is 15 bytes, so "\n\n" ends
// the head at 17. In the third row "\n\n" would end it at 22, but the later "\r\n\r\n" gives 26.
TEST(HttpResponse, HeadEndTable) {
  struct Case {
    std::string bytes;
    int end;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nbody", 19},
      {"HTTP/1.0 200 OK\n\nbody", 17},
      {"HTTP/1.0 200 OK\nA: b\n\n\r\n\r\n", 26},  // "\r\n\r\n" wins wherever it is
      {"HTTP/1.1 200 OK\r\nno end", -1},
      {"", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(src_find_head_end(reinterpret_cast<const uint8_t*>(c.bytes.data()), int(c.bytes.size())), c.end)
        << c.bytes;
  // The buffer does hold a terminator, but the length given is 0: the search must go by the length
  // alone.
  EXPECT_EQ(src_find_head_end(reinterpret_cast<const uint8_t*>("\n\n"), 0), -1);
}

// A length of -1 means none is known. A chunked answer gives -1 even with a Content-Length of 5
// beside it, and header names and the word Chunked match in any letter case. A negative length, or
// two lengths that differ, refuses the whole head.
TEST(HttpResponse, HeadTable) {
  struct Case {
    std::string head;
    int result, status;
    bool chunked;
    int64_t length;
    std::string location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 0, 200, false, 12, ""},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Length: 5\r\n\r\n", 0, 200, true, -1, ""},
      {"ICY 200 OK\r\nicy-name: radio\r\n\r\n", 0, 200, false, -1, ""},
      {"HTTP/1.0 302 Found\nLocation: http://127.0.0.1:81/x\n\n", 0, 302, false, -1, "http://127.0.0.1:81/x"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 0, 404, false, -1, ""},
      {"HELLO\r\n\r\n", -1, 0, false, -1, ""},
      {"HTTP/1.1 20x OK\r\n\r\n", -1, 0, false, -1, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, 0, false, -1, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", -1, 0, false, -1, ""},
      {"HTTP/1.1 301 Moved\r\nLocation: /a b\r\n\r\n", 0, 301, false, -1, ""},
  };
  // A blank inside a Location is trimmed at neither end: the value holds one.
  cases[9].result = -1;
  for (const auto& c : cases) {
    PHTTPHEAD h;
    EXPECT_EQ(http_parse_head(c.head.data(), c.head.size(), &h), c.result) << c.head;
    // The fields of a refused head are not compared; callers get no promise about them.
    if (c.result != 0) continue;
    EXPECT_EQ(h.status, c.status) << c.head;
    EXPECT_EQ(h.chunked, c.chunked) << c.head;
    EXPECT_EQ(h.content_length, c.length) << c.head;
    EXPECT_EQ(h.location, c.location) << c.head;
  }
  // Well formed but for its size: 20 bytes before the filler and 4 after it put the head 24 bytes
  // above kHttpHeadMax.
  std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpHeadMax, 'a') + "\r\n\r\n";
  PHTTPHEAD h;
  EXPECT_EQ(http_parse_head(big.data(), big.size(), &h), -1);
}

TEST(HttpResponse, ChunkDecoderInAnyPieces) {
  const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Chunks of 5 and 0x1f = 31 bytes make the 36 of the body. The extension after ";", the trailer
  // line and "after" must not reach the output.
  const std::string coded = "5;name=v\r\n01234\r\n1f\r\n56789abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\nafter";
  // Pieces of one byte split sizes, line ends and data alike, so the decoder has to keep its state
  // between calls. The full-size piece instead brings "after" in the same call as the end of the
  // body.
  for (size_t piece : {size_t(1), size_t(2), size_t(7), coded.size()}) {
    PCHUNKDECODER d;
    std::vector<uint8_t> out;
    // feed returns 0 while it wants more, 1 at the end of the body and -1 on a bad coding; the
    // loop stops at the first result that is not 0.
    int r = 0;
    for (size_t at = 0; at < coded.size() && r == 0; at += piece)
      r = d.feed(reinterpret_cast<const uint8_t*>(coded.data()) + at, std::min(piece, coded.size() - at), &out);
    EXPECT_EQ(r, 1) << piece;
    EXPECT_EQ(std::string(out.begin(), out.end()), body) << piece;
  }
  // In turn: no hex digit, data not followed by a line end, a size of 1 GiB plus one, a size line
  // of 300 digits, and a size that does not fit in 32 bits.
  const std::vector<std::string> bad_codings = {"zz\r\n", "5\r\nhelloXX", "40000001\r\n",
                                                std::string(300, '1') + "\r\n", "123456789\r\n"};
  for (const std::string& bad : bad_codings) {
    PCHUNKDECODER d;
    std::vector<uint8_t> out;
    EXPECT_EQ(d.feed(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &out), -1) << bad;
    EXPECT_TRUE(d.failed());
    // Only the second coding carries data, so at most its "hello" may have come out before the
    // failure.
    EXPECT_LE(out.size(), 5u);
  }
}

TEST(HttpSource, TsReaderAppendsTheStreamOfAChunkedAnswer) {
  SKIP_WITHOUT_FFMPEG();
  const std::string path = mf::h264_aac_ts("http-src.ts", 2);
  ASSERT_FALSE(path.empty());
  const std::string file = file_text(path);
  // Also keeps the unsigned subtraction below from wrapping.
  ASSERT_GT(file.size(), 752u + 376u);
  // Chunks of 1,000 bytes: the chunk boundaries fall inside packets.
  Server server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + source_server::chunked(file, 1000),
                 kNotFound});
  std::unique_ptr<Station> s(new_station(kEncapTs));
  // The reader appends 752 bytes (4 packets of 188) and then steps of 376 (2 packets); a rest
  // shorter than a step is not expected. A file of 11 packets, 2,068 bytes, gives 752 + 3 * 376 =
  // 1,880, leaving one packet out.
  const size_t expected = 752 + (file.size() - 752) / 376 * 376;
  // The second connection shows that the reader is done with the first answer, so bytes appended
  // in excess would be seen too.
  const int r = run_reader(*s, zqso_connect_read_stream_ts, server, "live/a.ts", [&] {
    return size_t(s->queued()) >= expected && server.connections() >= 2;
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(same_bytes(queued_text(*s), file.substr(0, expected)));
  EXPECT_EQ(s->ch->cut_period_ms, 2 * s->ch->block_time_ms);
  EXPECT_EQ(s->ch->source_timeout_s, 30u);
  const auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 1u);
  // rfind with position 0 tests only the start of the string. The path was passed without its
  // leading slash; the reader adds it.
  EXPECT_EQ(reqs[0].rfind("GET /live/a.ts HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:" + server.port_text() + "\r\n"), std::string::npos) << reqs[0];
  // Asking for this metadata would let a server mix it into the body, between the bytes of the
  // stream.
  EXPECT_EQ(reqs[0].find("Icy-MetaData"), std::string::npos);
}

TEST(HttpSource, TsReaderRefusesABodyThatIsNoTransportStream) {
  // 'x' is not the 0x47 that starts a transport packet, and 2,000 bytes are more than the first
  // 752, so the body is not refused for being short.
  Server server({"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')});
  std::unique_ptr<Station> s(new_station(kEncapTs));
  const int r = run_reader(*s, zqso_connect_read_stream_ts, server, "", [&] { return server.connections() >= 2; });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(s->queued(), 0);
}

TEST(HttpSource, PsReaderAppendsWholePacks) {
  SKIP_WITHOUT_FFMPEG();
  const std::string path = mf::make("http-src.vob", mf::video_src(2) + "-c:v mpeg2video -b:v 800k -f vob");
  ASSERT_FALSE(path.empty());
  const std::string file = file_text(path);
  // The length 4 is needed because the start code begins with zero bytes, which would end a plain
  // C string. The last pack is left out of the expected bytes, since no later pack start shows
  // where it ends.
  const size_t last_pack = file.rfind(std::string("\x00\x00\x01\xba", 4));
  ASSERT_NE(last_pack, std::string::npos);
  ASSERT_GT(last_pack, 10000u);
  // Some junk before the first pack: the reader aligns to the pack start.
  Server server({"HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n" + std::string(700, '\x01') + file, kNotFound});
  std::unique_ptr<Station> s(new_station(kEncapPs));
  // In spite of its name, zqso_read_stream_ts is the reader for program streams here.
  const int r = run_reader(*s, zqso_read_stream_ts, server, "ps",
                           [&] { return size_t(s->queued()) >= last_pack && server.connections() >= 2; });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(same_bytes(queued_text(*s), file.substr(0, last_pack))) << server.connections();
  // One block time, where the transport stream reader sets two.
  EXPECT_EQ(s->ch->cut_period_ms, s->ch->block_time_ms);
}

TEST(HttpSource, GenericReaderAnswerForms) {
  SKIP_WITHOUT_FFMPEG();
  const std::string path = mf::make("http-src.asf", mf::video_src(2) + "-c:v wmv2 -b:v 300k -an -f asf");
  ASSERT_FALSE(path.empty());
  const std::string file = file_text(path);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string second_request;  // "" when not checked
  } cases[] = {
      {"head ending in \\n\\n, no length", {"HTTP/1.0 200 OK\nContent-Type: video/x-ms-asf\n\n" + file, kNotFound}, ""},
      {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file + "extra", kNotFound}, ""},
      {"Shoutcast status line", {"ICY 200 OK\r\nicy-name: x\r\n\r\n" + file, kNotFound}, ""},
      {"redirect, then chunked",
       {"HTTP/1.1 302 Found\r\nLocation: /moved/here\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + source_server::chunked(file, 777), kNotFound},
       "GET /moved/here HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    Server server(c.answers);
    std::unique_ptr<Station> s(new_station(kEncapZ288));
    // One connection for each scripted answer, the closing 404 included: three for the redirect
    // row, two for the others.
    const size_t want_connections = c.answers.size();
    const int r = run_reader(*s, load_http_stream, server, "feed.asf", [&] {
      return size_t(s->queued()) >= file.size() && size_t(server.connections()) >= want_connections;
    });
    EXPECT_EQ(r, 0) << c.name;
    EXPECT_TRUE(same_bytes(queued_text(*s), file)) << c.name;
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 1u) << c.name;
    EXPECT_NE(reqs[0].find("\r\nRange: bytes=0-\r\n"), std::string::npos) << c.name;
    if (*c.second_request.c_str()) {
      ASSERT_GE(reqs.size(), 2u) << c.name;
      EXPECT_EQ(reqs[1].rfind(c.second_request, 0), 0u) << c.name << ": " << reqs[1];
    }
  }
}

// A head that ends in "\n\n" ends there, though the body bytes that come
// with it hold a "\r\n\r\n".
TEST(HttpSource, HeadEndsAtItsFirstTerminator) {
  // Were the head taken to end at the later "\r\n\r\n", as src_find_head_end would choose, the
  // queue would begin at "second".
  const std::string body = "first\r\n\r\nsecond" + std::string(3000, 'z');
  Server server({"HTTP/1.0 200 OK\nContent-Type: audio/mpeg\n\n" + body, kNotFound});
  std::unique_ptr<Station> s(new_station(kEncapZ288));
  const int r = run_reader(*s, load_http_stream, server, "feed.mp3", [&] {
    return size_t(s->queued()) >= body.size() && server.connections() >= 2;
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(same_bytes(queued_text(*s), body));
}

TEST(HttpSource, MalformedAnswersAreClosedAndTriedAgain) {
  struct Case {
    const char* name;
    std::string answer;
    std::string appended;  // what each connection appends
    // The redirect loop takes the first request and kHttpRedirectMax followed ones; one more
    // connection proves that the reader gave up and started over.
    int connections;
  } cases[] = {
      {"no status line", "HELLO\r\n\r\nbody", "", 2},
      {"error status", kNotFound, "", 2},
      {"head without end beyond the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), "", 2},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello", "", 2},
      {"chunk size beyond the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nhello", "", 2},
      {"good chunk, then garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXYZ", "hello", 2},
      {"redirect loop", "HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n", "", kHttpRedirectMax + 2},
      {"redirect elsewhere than http", "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\n\r\n", "", 2},
  };
  for (const auto& c : cases) {
    Server server({c.answer});
    std::unique_ptr<Station> s(new_station(kEncapZ288));
    const int r = run_reader(*s, load_http_stream, server, "x", [&] { return server.connections() >= c.connections; });
    EXPECT_EQ(r, 0) << c.name;
    // Checked again because run_reader also returns when its time runs out.
    EXPECT_GE(server.connections(), c.connections) << c.name;
    const std::string q = queued_text(*s);
    if (c.appended.empty()) {
      EXPECT_EQ(q, "") << c.name;
    } else {
      // An empty queue would pass the modulo test below.
      ASSERT_FALSE(q.empty()) << c.name;
      // The reader may have connected more often than asked before quit stopped it, so the count
      // of copies is open: three connections leave 15 bytes, three times "hello".
      ASSERT_EQ(q.size() % c.appended.size(), 0u) << c.name;
      for (size_t at = 0; at < q.size(); at += c.appended.size())
        EXPECT_EQ(q.substr(at, c.appended.size()), c.appended) << c.name;
    }
  }
}

TEST(HttpSource, FatalStarts) {
  {
    // The ts and ps readers end when the first head is cut short.
    Server server({"HTTP/1.1 200 OK\r\nContent-"});
    std::unique_ptr<Station> s(new_station(kEncapTs));
    // The condition never holds, so the reader has to return by itself; stopped by quit after 20 s
    // it would give 0 instead of -1.
    EXPECT_EQ(run_reader(*s, zqso_connect_read_stream_ts, server, "", [] { return false; }), -1);
  }
  {
    Server server({kNotFound});
    std::unique_ptr<Station> s(new_station(kEncapTs));
    // 1,025 characters is one above the longest path accepted; the 1,024 below pass. A blank or a
    // line end is refused as well, as it would break the request line or add a header. From the
    // second call on quit is still 1, so the path check has to come before any look at quit.
    EXPECT_EQ(run_reader(*s, zqso_read_stream_ts, server, std::string(1025, 'a'), [] { return true; }), -1);
    EXPECT_EQ(run_reader(*s, load_http_stream, server, "a b", [] { return true; }), -1);
    EXPECT_EQ(run_reader(*s, load_http_stream, server, "a\r\nX: y", [] { return true; }), -1);
    // The refusals come before a connection is opened.
    EXPECT_EQ(server.connections(), 0);
    std::string ok(1024, 'a');
    // With quit left at 1 the reader could end before it connects.
    s->ch->quit = 0;
    EXPECT_EQ(run_reader(*s, load_http_stream, server, ok, [&] { return server.connections() >= 1; }), 0);
  }
  {
    std::unique_ptr<Station> s(new_station(kEncapZ288));
    int r = 99;
    // Names under .invalid are reserved and never resolve. Nothing sets quit here, so the join
    // returns only if the reader gives up on the failed lookup.
    std::thread t([&] { r = load_http_stream(s->ch, "host.invalid", "80", ""); });
    t.join();
    EXPECT_EQ(r, -1);
  }
}

TEST(HttpSource, QuitEndsAReaderWaitingToConnectAgain) {
  // A port where nothing listens: the reader waits source_idle_ms between
  // tries, and notices quit during the wait.
  int port = 0;
  {
    // Takes a port that was free a moment ago, then closes it at the end of the scope.
    Server gone({kNotFound});
    port = gone.port();
  }
  std::unique_ptr<Station> s(new_station(kEncapZ288));
  int r = 99;
  const std::string port_text = std::to_string(port);
  std::thread t([&] { r = zqso_connect_read_stream_ts(s->ch, "127.0.0.1", port_text.c_str(), ""); });
  // Time for the first try to fail and the wait to begin.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  s->ch->quit = 1;
  t.join();
  EXPECT_EQ(r, 0);
  // new_station sets source_idle_ms to 20,000, so a reader that slept out its wait would need well
  // over 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
