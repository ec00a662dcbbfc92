#include "engine/media/ts_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/media/stream_probe.h"
#include "support/media_fixture.h"

namespace {

using Packet = std::array<uint8_t, 188>;

// A packet with the given header and `body` from byte 4 on; the rest 0xFF.
Packet make_packet(uint32_t pid, bool pusi, uint32_t afc, std::vector<uint8_t> body) {
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = uint8_t((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = uint8_t(pid);
    p[3] = uint8_t((afc << 4) | 0x07);
    std::memcpy(p.data() + 4, body.data(), std::min(body.size(), size_t(184)));
    return p;
}

// PAT payload: pointer 0, table 0, one section with the given entries.
std::vector<uint8_t> pat_body(std::vector<std::pair<uint16_t, uint16_t>> programs, uint8_t pointer = 0) {
    std::vector<uint8_t> b(1 + pointer, 0);
    b[0] = pointer;
    const size_t section_length = 5 + 4 * programs.size() + 4;
    b.insert(b.end(), {0x00, uint8_t(0xB0 | (section_length >> 8)), uint8_t(section_length), 0x00, 0x01, 0xC1,
                       0x00, 0x00});
    for (auto [num, pid] : programs)
        b.insert(b.end(), {uint8_t(num >> 8), uint8_t(num), uint8_t(0xE0 | (pid >> 8)), uint8_t(pid)});
    b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // CRC (not checked)
    return b;
}

// PMT payload naming the PCR PID and (type, pid) streams, with an optional
// program descriptor of `info` bytes and ES descriptors of `es_info` bytes.
std::vector<uint8_t> pmt_body(uint16_t pcr_pid, std::vector<std::pair<uint8_t, uint16_t>> streams,
                              size_t info = 0, size_t es_info = 0, uint8_t table_id = 2) {
    std::vector<uint8_t> b = {0x00, table_id};
    const size_t section_length = 9 + info + streams.size() * (5 + es_info) + 4;
    b.insert(b.end(), {uint8_t(0xB0 | (section_length >> 8)), uint8_t(section_length), 0x00, 0x01, 0xC1, 0x00,
                       0x00, uint8_t(0xE0 | (pcr_pid >> 8)), uint8_t(pcr_pid), uint8_t(0xF0 | (info >> 8)),
                       uint8_t(info)});
    b.insert(b.end(), info, 0x05);
    for (auto [type, pid] : streams) {
        b.insert(b.end(), {type, uint8_t(0xE0 | (pid >> 8)), uint8_t(pid), uint8_t(0xF0 | (es_info >> 8)),
                           uint8_t(es_info)});
        b.insert(b.end(), es_info, 0x0A);
    }
    b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    return b;
}

struct ParseCase {
    const char* name;
    Packet packet;
    int result;
};

TEST(TsParsePacket, ResultTable) {
    Packet bad = make_packet(0, true, 1, pat_body({{1, 0x1000}}));
    bad[0] = 0x46;
    Packet pmt_no_pusi = make_packet(0x1000, false, 1, pmt_body(0x100, {{27, 0x100}}));
    std::vector<uint8_t> ptr1 = pmt_body(0x100, {{27, 0x100}});
    ptr1.insert(ptr1.begin() + 1, 0x07);  // pointer 1: skips one byte, then table id 2
    ptr1[0] = 1;
    std::vector<uint8_t> ptr1_not_pmt = ptr1;
    ptr1_not_pmt[2] = 0x42;  // the table behind the pointed-to byte is not a PMT
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00};
    std::vector<uint8_t> af183(184, 0xFF);
    af183[0] = 183;
    af183[1] = 0x00;

    const ParseCase cases[] = {
        {"not a sync byte", bad, -1},
        {"PAT with program 1 on 0x1000", make_packet(0, true, 1, pat_body({{1, 0x1000}})), 0x1000},
        {"PAT: network entry first is skipped", make_packet(0, true, 1, pat_body({{0, 0x10}, {1, 0x1000}})), 0x1000},
        {"PAT with only the network entry", make_packet(0, true, 1, pat_body({{0, 0x10}})), 0},
        {"PAT with a pointer field", make_packet(0, true, 1, pat_body({{3, 0x0ABC}}, 5)), 0x0ABC},
        {"PMT on 0x1000, PCR PID 0x100", make_packet(0x1000, true, 1, pmt_body(0x100, {{27, 0x100}})), 0x100},
        {"PMT without payload unit start", pmt_no_pusi, 0},
        {"PMT behind pointer 1", make_packet(0x1000, true, 1, ptr1), 0x100},
        {"pointer 1, no PMT behind it", make_packet(0x1000, true, 1, ptr1_not_pmt), 0},
        {"PES start on a video PID", make_packet(0x100, true, 1, pes), 0},
        {"SDT", make_packet(17, true, 1, pmt_body(0x100, {})), 0},
        {"other table", make_packet(0x1000, true, 1, pmt_body(0x100, {}, 0, 0, 0x42)), 0},
        {"adaptation 183: no payload left", make_packet(0x1000, true, 3, af183), 0},
        {"adaptation only", make_packet(0x1000, true, 2, af183), 0},
    };
    for (const auto& c : cases) {
        PTSPACKET rec;
        EXPECT_EQ(ts_parse_packet(c.packet.data(), &rec), c.result) << c.name;
    }
}

TEST(TsParsePacket, HeaderAndAdaptationFields) {
    // Random access, PCR 00 00 00 01 80 05 (base 3, ext 5), OPCR, countdown.
    std::vector<uint8_t> af = {20, 0x40 | 0x10 | 0x08 | 0x04, 0x00, 0x00, 0x00, 0x01, 0x80, 0x05,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x2A};
    af.resize(21, 0xFF);
    af.insert(af.end(), {0x00, 0x00, 0x01, 0xE0});
    Packet p = make_packet(0x100, true, 3, af);
    p[1] |= 0x80 | 0x20;  // transport error, priority
    p[3] |= 0x80;         // scrambling 2
    PTSPACKET r;
    EXPECT_EQ(ts_parse_packet(p.data(), &r), 0);
    EXPECT_EQ(r.transport_error, 1u);
    EXPECT_EQ(r.payload_unit_start, 1u);
    EXPECT_EQ(r.priority, 1u);
    EXPECT_EQ(r.pid, 0x100u);
    EXPECT_EQ(r.scrambling, 2u);
    EXPECT_EQ(r.adaptation_control, 3u);
    EXPECT_EQ(r.continuity_counter, 7u);
    EXPECT_EQ(r.adaptation_length, 20u);
    EXPECT_EQ(r.random_access, 1u);
    EXPECT_EQ(r.discontinuity, 0u);
    EXPECT_EQ(r.pcr_flag, 1u);
    EXPECT_EQ(r.pcr_base, 3u);
    EXPECT_EQ(r.pcr_ext, 5u);
    EXPECT_EQ(r.opcr_flag, 1u);
    EXPECT_EQ(r.opcr_base, 8589934591ull);  // all 33 bits set: the shifts are 64-bit
    EXPECT_EQ(r.opcr_ext, 255u);
    EXPECT_EQ(r.countdown_flag, 1u);
    EXPECT_EQ(r.countdown, 0x2Au);
}

TEST(TsParsePacket, NoAdaptationField) {
    Packet p = make_packet(0x100, false, 1, {0x50, 0x50, 0x50});
    PTSPACKET r;
    EXPECT_EQ(ts_parse_packet(p.data(), &r), 0);
    EXPECT_EQ(r.adaptation_length, 0u);
    EXPECT_EQ(r.random_access, 0u);
    EXPECT_EQ(r.pcr_flag, 0u);
}

TEST(TsParsePacket, EmptyAdaptationFieldReadsNoFlags) {
    // Length 0 (one stuffing byte): the next byte is payload, not flags.
    Packet p = make_packet(0x100, false, 3, {0x00, 0x50, 0x12, 0x34});
    PTSPACKET r;
    EXPECT_EQ(ts_parse_packet(p.data(), &r), 0);
    EXPECT_EQ(r.random_access, 0u);
    EXPECT_EQ(r.pcr_flag, 0u);
    EXPECT_EQ(r.pcr_base, 0u);
}

TEST(TsParsePacket, ShortAdaptationFieldHoldsNoPcr) {
    // The PCR flag is set but the field is too short to hold one.
    Packet p = make_packet(0x100, false, 3, {0x03, 0x50, 0x12, 0x34, 0x56});
    PTSPACKET r;
    EXPECT_EQ(ts_parse_packet(p.data(), &r), 0);
    EXPECT_EQ(r.pcr_flag, 1u);
    EXPECT_EQ(r.random_access, 1u);
    EXPECT_EQ(r.pcr_base, 0u);
}

TEST(TsParsePacket, OversizedLengthsStayInsidePacket) {
    // Adaptation length 200 and a pointer field pointing past the end: the
    // sanitizers would report any read beyond byte 187 of the heap copy.
    std::vector<uint8_t> heap(188);
    Packet p = make_packet(0x1000, true, 3, {200, 0xFF});
    std::memcpy(heap.data(), p.data(), 188);
    PTSPACKET r;
    EXPECT_EQ(ts_parse_packet(heap.data(), &r), 0);
    Packet q = make_packet(0, true, 1, {183});
    std::memcpy(heap.data(), q.data(), 188);
    EXPECT_EQ(ts_parse_packet(heap.data(), &r), 0);
    // A section claiming a length past the packet end reads only what fits.
    std::vector<uint8_t> body = {0x00, 0x00, 0xBF, 0xFF, 0x00, 0x01, 0xC1, 0x00, 0x00};
    body.resize(184, 0x00);  // every entry program 0
    Packet s = make_packet(0, true, 1, body);
    std::memcpy(heap.data(), s.data(), 188);
    EXPECT_EQ(ts_parse_packet(heap.data(), &r), 0);
}

// Segment points of an ffmpeg-made stream: a PAT, its PMT and a random-access
// packet with a PCR on the PCR PID, back to back, once per keyframe.
TEST(TsParsePacket, FindsOneSegmentPointPerKeyframeOfRealStream) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = media_fixture::h264_aac_ts("seg4.ts", 4, 25);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> ts = media_fixture::read_file(path);
    ASSERT_EQ(ts.size() % 188, 0u);

    std::vector<double> points;
    for (size_t b = 0; b + 3 * 188 <= ts.size(); b += 188) {
        PTSPACKET a, m, k;
        const int pmt = ts_parse_packet(ts.data() + b, &a);
        if (a.pid != 0 || pmt <= 0) continue;
        const int pcr_pid = ts_parse_packet(ts.data() + b + 188, &m);
        if (int(m.pid) != pmt || pcr_pid <= 0) continue;
        ts_parse_packet(ts.data() + b + 376, &k);
        if (int(k.pid) == pcr_pid && k.random_access && k.pcr_base) points.push_back(double(k.pcr_base) / 90000.0);
    }
    // ffprobe's keyframes, and their decoding times.
    const std::string out = media_fixture::capture(
        "ffprobe -v error -select_streams v -show_entries packet=flags,dts_time -of csv=p=0 '" + path + "'");
    std::vector<double> keys;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (line.find(",K") != std::string::npos) keys.push_back(std::stod(line));
    }
    ASSERT_EQ(keys.size(), 4u);
    ASSERT_EQ(points.size(), keys.size());
    // The PCR runs ahead of the DTS by the muxer's constant delay.
    const double delay = keys[0] - points[0];
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(keys[i] - points[i], delay, 0.05) << i;
}

}  // namespace
