/*
 * Checks the probes that recognise transport streams, program streams, MPEG audio, ASF and
 * RealMedia in a byte buffer and report bit rates, stream IDs and packet positions. Hand-built
 * buffers pin down length limits, return codes and field decoding, while short clips made with
 * ffmpeg are compared with ffprobe's view or with values that follow from the encoding options.
 * The transport stream tests lay out filler packets, overwrite some with clock values or program
 * tables, and run them through one helper that probes and then decodes the stored header. The clip
 * tests are guarded by a skip macro and work on a copy of the file in memory, which some calls
 * change in place.
 */
#include "engine/media/stream_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/media/ts_packet.h"
#include "support/media_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace mf = media_fixture;

// Each byte is widened before its shift: b[3] << 24 on a plain int would reach the sign bit for
// values from 0x80 up.
uint32_t le32(const uint8_t* b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24); }

// n packets of PID 0x100 (adaptation field of 7 bytes, no PCR) at `spacing` bytes.
Bytes ts_packets(size_t n, size_t spacing = 188) {
    // With spacing above 188 the extra bytes behind each packet stay 0xFF, so they cannot pass for
    // a 0x47 sync byte.
    Bytes b(n * spacing, 0xFF);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = b.data() + i * spacing;
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = 0x30;
        // Length 7 covers the flags byte and the six bytes of a PCR, so set_pcr can fill one in
        // later without moving the payload.
        p[4] = 7;
        p[5] = 0;
    }
    return b;
}

// Sets a PCR (27 MHz value) on packet i.
void set_pcr(Bytes& b, size_t i, uint64_t pcr27, size_t spacing = 188) {
    // The spacing must be the one the buffer was built with, or the clock lands inside another
    // packet.
    uint8_t* p = b.data() + i * spacing;
    // A PCR counts 90 kHz units (base, 33 bits) and a 27 MHz remainder from 0 to 299 (ext).
    // 27,000,000 gives base 90,000 and ext 0, stored as 00 00 AF C8 7E 00.
    const uint64_t base = pcr27 / 300, ext = pcr27 % 300;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    // This byte is shared: bit 7 is the lowest bit of the base, 0x7E sets the six reserved bits,
    // and bit 0 is the ninth bit of ext, needed because ext can exceed 255.
    p[10] = uint8_t(((base & 1) << 7) | 0x7E | (ext >> 8));
    p[11] = uint8_t(ext);
}

// Probes b and returns the decoded header, with the probe's result in rc. Callers look at the
// header only after an rc of 0; in the failure cases rc alone is checked.
PTSHEADER probe_ts(const Bytes& b, int* rc) {
    uint8_t hdr[TS_HEADER_LENGTH];
    // Starts at a value no header length can have, so a successful probe that forgot to set it
    // would fail the check below.
    int len = -1;
    *rc = encap_ts_probe(b.data(), b.size(), hdr, &len);
    PTSHEADER h;
    ts_header_load(hdr, sizeof hdr, &h);
    if (*rc == 0) {
        EXPECT_EQ(len, TS_HEADER_LENGTH);
    }
    return h;
}

TEST(TsProbe, LengthAndPacketSize) {
    int rc;
    Bytes b = ts_packets(4);
    // Four packets are 752 bytes; one byte fewer must be refused as too short (-1), while the full
    // 752 are accepted below.
    probe_ts(Bytes(b.begin(), b.end() - 1), &rc);
    EXPECT_EQ(rc, -1);
    PTSHEADER h = probe_ts(b, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h.packet_size, 188u);
    // No packet carries a PCR here, and a stream without a usable clock pair reports rate 0
    // instead of failing.
    EXPECT_EQ(h.bitrate, 0u);

    Bytes w = ts_packets(4, 204);
    w.resize(4 * 204 > 752 ? 4 * 204 : 752);
    h = probe_ts(w, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h.packet_size, 204u);

    Bytes bad = ts_packets(5);
    // Only the second sync byte is broken and 940 bytes are long enough, so -2 shows that one good
    // sync byte at the front is not sufficient.
    bad[188] = 0;
    probe_ts(bad, &rc);
    EXPECT_EQ(rc, -2);
    bad[0] = 0x46;
    probe_ts(bad, &rc);
    EXPECT_EQ(rc, -2);
}

TEST(TsProbe, BitRateFromPcrPair) {
    // Index `second` is the packet that gets the later PCR. The buffer holds second + 2 packets,
    // which keeps that PCR off the last packet, one the reference loop in RealStreamsMatchFfprobe
    // does not visit either.
    struct Case {
        const char* name;
        size_t packets, second;
        uint64_t delta;
        uint32_t rate;
    } cases[] = {
        // 4 x 188 x 8 bits over 2 s truncate to 0 and become 15,000.
        {"exactly 54,000,000 ticks", 6, 4, 54000000, 15000},
        {"53,999,999 ticks are too close", 6, 4, 53999999, 0},
        // 999 x 188 x 8 x 27e6 / 54e6 = 751,248, truncated to 700,000.
        {"a long pair", 1001, 999, 54000000, 700000},
        // Span of 15,000 packets (2.8 MB): needs 64-bit arithmetic.
        {"a wide span", 15002, 15000, 60000000, 10100000},
    };
    // The last row works out as 15,000 x 188 x 8 = 22,560,000 bits over 60,000,000 ticks (2.22 s),
    // which is 10,152,000 bit/s, truncated to 10,100,000. The product with 27,000,000 is about 6 x
    // 10^14, far beyond 32 bits.
    for (const auto& c : cases) {
        Bytes b = ts_packets(c.packets);
        // The first clock is one second and not 0, since a PCR of 0 counts as absent in the rate
        // rule worked out in RealStreamsMatchFfprobe.
        set_pcr(b, 0, 27000000);
        set_pcr(b, c.second, 27000000 + c.delta);
        int rc;
        PTSHEADER h = probe_ts(b, &rc);
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(h.bitrate, c.rate) << c.name;
    }
}

// PAT and PMT packets for the program tests.
Bytes psi_stream(std::vector<std::pair<uint8_t, uint16_t>> streams, size_t es_info, bool network_first) {
    // Packet 0 becomes the PAT and packet 2 the PMT; the others stay as PID 0x100 filler, so the
    // probe has to search past packet 1 for the PMT.
    Bytes b = ts_packets(6);
    uint8_t* pat = b.data();
    // Wipes the adaptation field left by ts_packets, because the packet is switched to payload
    // only (0x10 in byte 3) and the section starts right at byte 4.
    std::memset(pat + 4, 0xFF, 184);
    pat[1] = 0x40;
    pat[2] = 0;
    pat[3] = 0x10;
    Bytes sec = {0x00, 0x00, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
    // Program 0 names the network PID (0x10), not a PMT. Taking the first entry blindly would lead
    // to a PID that no packet here has.
    if (network_first) sec.insert(sec.end(), {0x00, 0x00, 0xE0, 0x10});
    // Maps program 1 to PID 0x1000, the top three bits of 0xF0 being reserved. The closing 1, 2,
    // 3, 4 fill the CRC's place without being a computed one, so these cases pass only if the CRC
    // is not verified.
    sec.insert(sec.end(), {0x00, 0x01, 0xF0, 0x00, 1, 2, 3, 4});
    // The section length counts what follows the length field, so the pointer byte, table ID and
    // two length bytes are taken off: 17 - 4 = 13 with one program.
    sec[3] = uint8_t(sec.size() - 4);
    std::memcpy(pat + 4, sec.data(), sec.size());

    uint8_t* pmt = b.data() + 2 * 188;
    std::memset(pmt + 4, 0xFF, 184);
    // 0x50 is the payload unit start bit (0x40) plus the high PID bits of 0x1000, matching the PAT
    // entry above.
    pmt[1] = 0x50;
    pmt[2] = 0x00;
    pmt[3] = 0x10;
    // The section names 0x100 as PCR PID and carries three bytes of program descriptors (9, 9, 9),
    // which a reader must step over to reach the first stream entry.
    Bytes s = {0x00, 0x02, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x03, 9, 9, 9};
    for (auto [type, pid] : streams) {
        // Only the low byte of the descriptor length is written, so es_info must stay below 256,
        // and the finished section must fit the 184 payload bytes. The largest case here has 53
        // bytes.
        s.insert(s.end(), {type, uint8_t(0xE0 | (pid >> 8)), uint8_t(pid), 0xF0, uint8_t(es_info)});
        s.insert(s.end(), es_info, 0x1B);  // descriptor bytes that look like a video type
    }
    s.insert(s.end(), {1, 2, 3, 4});
    s[3] = uint8_t(s.size() - 4);
    std::memcpy(pmt + 4, s.data(), s.size());
    return b;
}

// In the second row types 36 and 4 are passed over and only type 3 is reported. Were the 0x1B
// descriptor bytes taken for entries, a video type of 27 would show up instead of 0.
TEST(TsProbe, ProgramsFromPatAndPmt) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint16_t>> streams;
        size_t es_info;
        bool network_first;
        uint32_t vtype, vpid, atype, apid;
    } cases[] = {
        {"H.264 and AAC", {{27, 0x100}, {15, 0x101}}, 0, false, 27, 0x100, 15, 0x101},
        {"descriptors are skipped", {{36, 0x100}, {4, 0x101}, {3, 0x102}}, 6, true, 0, 0, 3, 0x102},
        {"first of each kind", {{2, 0x200}, {27, 0x201}, {129, 0x202}, {15, 0x203}}, 0, false, 2, 0x200, 129, 0x202},
    };
    for (const auto& c : cases) {
        int rc;
        PTSHEADER h = probe_ts(psi_stream(c.streams, c.es_info, c.network_first), &rc);
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(h.pcr_pid, 0x100u) << c.name;
        EXPECT_EQ(h.video_type, c.vtype) << c.name;
        EXPECT_EQ(h.video_pid, c.vpid) << c.name;
        EXPECT_EQ(h.audio_type, c.atype) << c.name;
        EXPECT_EQ(h.audio_pid, c.apid) << c.name;
    }
}

// The readers answer 0 for a header they cannot read, whether it is too short (27 bytes for TS, 19
// for PS) or null.
TEST(TsProbe, HeaderReadersCheckLength) {
    uint8_t hdr[TS_HEADER_LENGTH] = {};
    PTSHEADER h{204, 1000000, 27, 15, 1, 2, 3};
    ts_header_store(h, hdr);
    EXPECT_EQ(encap_ts_header_packet_size(hdr, sizeof hdr), 204u);
    EXPECT_EQ(encap_ts_header_bitrate(hdr, sizeof hdr), 1000000u);
    EXPECT_EQ(encap_ts_header_packet_size(hdr, 27), 0u);
    EXPECT_EQ(encap_ts_header_bitrate(nullptr, 28), 0u);
    uint8_t ps[PS_HEADER_LENGTH] = {};
    ps_header_store(PPSHEADER{1200000, 2, 3, 0xE0, 0xC0}, ps);
    EXPECT_EQ(encap_ps_header_bitrate(ps, sizeof ps), 1200000u);
    EXPECT_EQ(encap_ps_header_bitrate(ps, 19), 0u);
}

// A field of ffprobe's compact output, e.g. "pmt_pid" in "program|pmt_pid=4096|...".
std::string probe_field(const std::string& out, const std::string& key) {
    // Finds the first place where the key is followed by "=", so a longer key with the same ending
    // would match too; the fields requested in this file avoid that. A missing key gives an empty
    // string, on which the std::stoul calls below would throw.
    size_t p = out.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    return out.substr(p, out.find_first_of("|\n", p) - p);
}

// Real streams against ffprobe's view of their programs and streams.
TEST(TsProbe, RealStreamsMatchFfprobe) {
    SKIP_WITHOUT_FFMPEG();
    // The two flags say whether the probe is expected to report the stream. For an unlisted type
    // both PID and type must be 0, even though ffprobe shows the stream.
    struct Case {
        std::string name, args;
        bool video_listed, audio_listed;
    } cases[] = {
        {"h264_aac.ts", mf::video_src(3) + mf::audio_src(3) +
                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac -f mpegts",
         true, true},
        {"hevc_mp2.ts", mf::video_src(3) + mf::audio_src(3, 22050) +
                            "-c:v libx265 -preset ultrafast -x265-params log-level=none -pix_fmt yuv420p "
                            "-c:a mp2 -f mpegts",
         false, false},  // HEVC (36) and MPEG-2 audio (4) are not in the lists
        {"aac_only.ts", mf::audio_src(3) + "-c:a aac -f mpegts", false, true},
    };
    for (const auto& c : cases) {
        const std::string path = mf::make(c.name, c.args);
        ASSERT_FALSE(path.empty()) << c.name;
        Bytes b = mf::read_file(path);
        int rc;
        PTSHEADER h = probe_ts(b, &rc);
        ASSERT_EQ(rc, 0) << c.name;
        EXPECT_EQ(h.packet_size, 188u);
        const std::string prog = mf::capture("ffprobe -v error -show_entries program=pmt_pid,pcr_pid -of compact '" +
                                             path + "'");
        // ffprobe prints this PID in decimal, so the strings compare directly, while the stream
        // IDs and codec tags below are hexadecimal and are parsed with base 16.
        EXPECT_EQ(std::to_string(h.pcr_pid), probe_field(prog, "pcr_pid")) << c.name;
        const std::string streams = mf::capture(
            "ffprobe -v error -show_entries stream=id,codec_tag,codec_type -of compact=p=0 '" + path + "'");
        for (size_t pos = 0; pos < streams.size();) {
            size_t nl = streams.find('\n', pos);
            std::string line = streams.substr(pos, nl - pos);
            pos = nl == std::string::npos ? streams.size() : nl + 1;
            if (line.empty()) continue;
            const bool video = probe_field(line, "codec_type") == "video";
            const unsigned id = unsigned(std::stoul(probe_field(line, "id"), nullptr, 16));
            // For transport streams ffprobe's codec tag is the stream type from the PMT, for
            // example 0x001b for H.264, so it can be held against the header's type fields.
            const unsigned tag = unsigned(std::stoul(probe_field(line, "codec_tag"), nullptr, 16));
            if (video) {
                EXPECT_EQ(h.video_pid, c.video_listed ? id : 0u) << c.name;
                EXPECT_EQ(h.video_type, c.video_listed ? tag : 0u) << c.name;
            } else {
                EXPECT_EQ(h.audio_pid, c.audio_listed ? id : 0u) << c.name;
                EXPECT_EQ(h.audio_type, c.audio_listed ? tag : 0u) << c.name;
            }
        }
        // The rate rule computed here from the first PCR pair more than 2 s apart.
        uint64_t ref = 0, ref_off = 0, want = 0;
        for (size_t off = 0; off + 188 < b.size(); off += 188) {
            PTSPACKET pk;
            // A set PCR flag is not enough: a field shorter than 7 bytes has no room for the flags
            // byte and the six clock bytes.
            if (ts_parse_packet(b.data() + off, &pk) < 0 || !pk.pcr_flag || pk.adaptation_length < 7) continue;
            const uint64_t pcr = pk.pcr_base * 300 + pk.pcr_ext;
            // Zero is skipped because ref uses 0 to mean that no reference has been found yet.
            if (!pcr) continue;
            // The reference stays on the first nonzero PCR. Later clocks that are too close are
            // passed over without replacing it, so the gap keeps growing until it reaches
            // 54,000,000 ticks.
            if (!ref) {
                ref = pcr;
                ref_off = off;
            } else if (pcr > ref + 53999999) {
                // Multiplying before dividing keeps the precision; the rate is then cut to whole
                // 100,000s, and a result of 0 becomes 15,000 so that a slow stream still has a
                // rate.
                want = (off - ref_off) * 8 * 27000000 / (pcr - ref);
                want = want / 100000 * 100000;
                if (!want) want = 15000;
                break;
            }
        }
        EXPECT_EQ(h.bitrate, want) << c.name;
        // Without this, a clip lacking a usable clock pair would pass the comparison above with 0
        // on both sides.
        EXPECT_GT(want, 0u) << c.name;
    }
}

TEST(TsProbe, ConstantRateStreamAndM2ts) {
    SKIP_WITHOUT_FFMPEG();
    const std::string cbr = mf::make("cbr.ts", mf::video_src(3) + mf::audio_src(3) +
                                                   "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 400k "
                                                   "-c:a aac -muxrate 1050000 -f mpegts");
    ASSERT_FALSE(cbr.empty());
    int rc;
    PTSHEADER h = probe_ts(mf::read_file(cbr), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(h.bitrate, 1000000u);  // 1,050,000 bit/s truncated to 100,000s

    const std::string m2ts = mf::make("m2ts.ts", mf::video_src(1) + "-c:v libx264 -preset ultrafast "
                                                                    "-pix_fmt yuv420p -mpegts_m2ts_mode 1 -f mpegts");
    ASSERT_FALSE(m2ts.empty());
    // M2TS mode puts a four-byte time code before each packet, so the sync bytes sit at offset 4
    // and then every 192 bytes instead of at the start of the buffer. The probe must refuse this
    // layout.
    probe_ts(mf::read_file(m2ts), &rc);
    EXPECT_EQ(rc, -2);
}

// ---------------------------------------------------------------------------
// Program stream

// A PSM naming MPEG-2 video 0xE0 and MPEG-1 audio 0xC0 (with its CRC).
const Bytes kPsm = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0x80, 0x01, 0x00, 0x00, 0x00, 0x08,
                    0x02, 0xE0, 0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0x0D, 0xE8, 0xD7, 0x9E};

TEST(PsProbe, RealVobWithAndWithoutStreamMap) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = mf::make("a.vob", mf::video_src(6) + mf::audio_src(6) +
                                                   "-c:v mpeg2video -b:v 800k -c:a mp2 -b:a 128k "
                                                   "-muxrate 1200000 -f vob");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    ASSERT_GT(b.size(), 100000u);
    uint8_t hdr[PS_HEADER_LENGTH];
    int len = 0;
    EXPECT_EQ(encap_ps_probe(b.data(), b.size(), hdr, &len), -1);  // ffmpeg writes no PSM

    // Insert the map after the first pack header and the system header.
    const uint8_t* pack = encap_ps_find_pack(b.data(), b.size());
    ASSERT_EQ(pack, b.data());
    // An MPEG-2 pack header has 14 bytes plus as many stuffing bytes as the low three bits of its
    // last byte say.
    size_t at = 14 + (b[13] & 7);
    ASSERT_EQ(b[at + 3], 0xBB);
    // Steps over the system header: six bytes of start code and length field, then the big-endian
    // length itself.
    at += 6 + ((size_t(b[at + 4]) << 8) | b[at + 5]);
    // Inserting may move the buffer, after which the pack pointer is no longer valid; the code
    // below takes b.data() afresh.
    b.insert(b.begin() + long(at), kPsm.begin(), kPsm.end());
    const std::string with_psm = mf::work_dir() + "/psm.vob";
    mf::write_file(with_psm, b);
    // ffprobe still finding the video shows that the map went in between two units and left a
    // readable stream.
    EXPECT_NE(mf::capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + with_psm + "'")
                  .find("mpeg2video"),
              std::string::npos);

    ASSERT_EQ(encap_ps_probe(b.data(), b.size(), hdr, &len), 0);
    EXPECT_EQ(len, PS_HEADER_LENGTH);
    PPSHEADER h;
    ASSERT_EQ(ps_header_load(hdr, sizeof hdr, &h), 0);
    EXPECT_EQ(h.bitrate, 1200000u);  // mux rate 3000 x 50 x 8
    EXPECT_EQ(h.video_type, 2u);
    EXPECT_EQ(h.video_id, 0xE0u);
    EXPECT_EQ(h.audio_type, 3u);
    EXPECT_EQ(h.audio_id, 0xC0u);

    // The map sits near the front and is still inside these 49,999 bytes, so the refusal comes
    // from the length alone. The pack search likewise gives up below its own minimum.
    EXPECT_EQ(encap_ps_probe(b.data(), 49999, hdr, &len), -1);
    EXPECT_EQ(encap_ps_find_pack(b.data(), 999), nullptr);
}

TEST(PsProbe, Mpeg1PacksAreNotFound) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = mf::make("a.mpg", mf::video_src(3) + "-c:v mpeg1video -f mpeg");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    // MPEG-1 packs share the start code 00 00 01 BA but have other marker bits behind it, so the
    // search must look beyond the start code.
    EXPECT_EQ(encap_ps_find_pack(b.data(), b.size()), nullptr);
}

// ---------------------------------------------------------------------------
// MPEG audio

TEST(Mp3, FrameHeaderTable) {
    struct Case {
        std::array<uint8_t, 4> h;
        bool frame;
        uint32_t rate;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0xC4}, true, 128000},  // MPEG-1 Layer III, index 9
        {{0xFF, 0xF3, 0x50, 0xC4}, true, 40000},   // MPEG-2 Layer III, index 5
        {{0xFF, 0xFB, 0xF0, 0xC4}, false, 0},      // index 15
        {{0xFF, 0xFB, 0x9C, 0xC4}, false, 0},      // sample-rate index 3
        {{0xFF, 0xFB, 0x00, 0xC4}, false, 0},      // free format: no bit rate
        {{0xFF, 0xFD, 0x90, 0xC4}, false, 0},      // Layer II
        {{0xFF, 0xE3, 0x90, 0xC4}, false, 0},      // MPEG-2.5 sync
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encap_mp3_is_frame(c.h.data()), c.frame) << int(c.h[1]) << " " << int(c.h[2]);
        // The rate column of the refused rows is never compared, as the bit rate is only asked of
        // headers that passed the frame test.
        if (c.frame) {
            EXPECT_EQ(encap_mp3_bitrate(c.h.data()), c.rate);
        }
    }
    // The lone 0xFF at index 1 must not end the search; the real header starts at index 3. Cut to
    // 7 bytes, the buffer still holds the whole four-byte header, yet the search wants more data
    // behind its start.
    const Bytes stray = {0x00, 0xFF, 0x00, 0xFF, 0xFB, 0x90, 0xC4, 0, 0, 0};
    const uint8_t* f = nullptr;
    size_t off = 0;
    ASSERT_EQ(encap_mp3_find_frame(stray.data(), stray.size(), &f, &off), 0);
    EXPECT_EQ(off, 3u);
    EXPECT_EQ(f, stray.data() + 3);
    EXPECT_EQ(encap_mp3_find_frame(stray.data(), 7, &f, &off), -1);  // fewer than 5 bytes follow
}

TEST(Mp3, RealFilesMatchFfprobe) {
    SKIP_WITHOUT_FFMPEG();
    struct Case {
        std::string name, args;
    } cases[] = {
        {"a.mp3", mf::audio_src(2, 44100) + "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"},
        {"b.mp3", mf::audio_src(2, 22050) + "-c:a libmp3lame -b:a 40k -id3v2_version 0 -write_xing 0"},
        {"tagged.mp3", mf::audio_src(2, 44100) + "-c:a libmp3lame -b:a 96k"},  // ID3 tag first
    };
    for (const auto& c : cases) {
        const std::string path = mf::make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        Bytes b = mf::read_file(path);
        const uint8_t* f = nullptr;
        size_t off = 0;
        ASSERT_EQ(encap_mp3_find_frame(b.data(), b.size(), &f, &off), 0) << c.name;
        const std::string rate =
            mf::capture("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + path + "'");
        // The first frame's rate stands for the whole file because the clips are encoded at a
        // constant rate. In the tagged file the search has to get past the ID3 tag first.
        EXPECT_EQ(std::to_string(encap_mp3_bitrate(f)), rate.substr(0, rate.find('\n'))) << c.name;
    }
}

// ---------------------------------------------------------------------------
// ASF

TEST(Asf, RealFileHeaderPacketsAndSendTimes) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path =
        mf::make("a.asf", mf::video_src(3) + mf::audio_src(3) +
                              "-c:v wmv2 -b:v 300k -c:a wmav2 -b:a 64k -metadata title=HelloTitleText "
                              "-metadata author=SomeAuthorName -f asf");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    // Starts at 1 so that the expected 0 proves the call wrote the offset.
    size_t start = 1, poff = 0;
    ASSERT_EQ(encap_asf_find_header(b.data(), b.size(), &start, &poff), 0);
    EXPECT_EQ(start, 0u);
    // The data object header (50 bytes) ends where the first packet starts.
    const uint8_t data_guid[6] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66};
    const uint8_t* d = mem_find(b.data(), b.size(), data_guid, 6);
    ASSERT_NE(d, nullptr);
    // The 50 bytes are the object's GUID (16), size (8), file ID (16), packet count (8) and two
    // reserved bytes.
    EXPECT_EQ(poff, size_t(d - b.data()) + 50);

    const uint32_t psize = encap_asf_packet_size(b.data(), poff);
    EXPECT_EQ(psize, 3200u);
    // The maximum bit rate is the last field of the file properties object, 100 bytes in.
    EXPECT_EQ(encap_asf_max_bitrate(b.data(), poff), le32(encap_asf_find_file_props(b.data(), poff) + 100));
    EXPECT_GT(encap_asf_max_bitrate(b.data(), poff), 300000u);
    EXPECT_EQ(encap_asf_has_video(b.data(), poff), 1);

    // The content description's text is blanked from its offset 40 on.
    const uint8_t cd_guid[6] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66};
    const uint8_t* cd = mem_find(b.data(), poff, cd_guid, 6);
    ASSERT_NE(cd, nullptr);
    const uint32_t cd_size = le32(cd + 16);
    ASSERT_GT(cd_size, 40u);
    // The copy in b has been changed in place by now, so the original text is read from the file
    // again. The offset cd - b.data() is the same in both buffers.
    Bytes orig = mf::read_file(path);
    // Shows that the file did hold text there; otherwise the zeros checked next would prove
    // nothing.
    EXPECT_NE(std::memcmp(orig.data() + (cd - b.data()) + 40, cd + 40, cd_size - 40), 0);
    for (uint32_t i = 40; i < cd_size; ++i) EXPECT_EQ(cd[i], 0) << i;
    // The object's GUID and size lie in these first 40 bytes and must survive, or the header could
    // no longer be walked object by object.
    EXPECT_EQ(std::memcmp(orig.data() + (cd - b.data()), cd, 40), 0);

    // Every data packet passes the packet tests.
    const uint8_t* pk = b.data() + poff;
    // Rounds down to whole packets, since an index may follow the data and leave a remainder.
    const size_t data_len = ((b.size() - poff) / psize) * psize;
    size_t packets = 0;
    for (size_t o = 0; o + psize <= data_len; o += psize, ++packets) {
        EXPECT_TRUE(encap_asf_packet_start(pk + o, data_len - o)) << o;
        EXPECT_EQ(encap_asf_find_packet(pk + o, data_len - o), pk + o);
    }
    EXPECT_GT(packets, 10u);
    EXPECT_EQ(encap_asf_is_packets(pk, data_len, psize), 1);
    EXPECT_EQ(encap_asf_is_packets(pk, data_len + 100 <= b.size() - poff ? data_len + 100 : data_len, psize), 1);
    // One byte off the packet grid the test must fail. The length is a packet shorter so that the
    // shifted range stays inside the data.
    EXPECT_EQ(encap_asf_is_packets(pk + 1, data_len - psize, psize), 0);
    EXPECT_EQ(encap_asf_is_packets(pk, data_len, 0), 0);

    // Send times rise through the file: first 0, last near the duration.
    const uint8_t* first = encap_asf_first_payload(pk, data_len);
    const uint8_t* last = encap_asf_last_payload(pk, data_len);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_LT(le32(first), 100u);
    EXPECT_GT(le32(last), 2000u);
    EXPECT_LT(le32(last), 4000u);
    uint32_t prev = 0;
    for (size_t o = 0; o + psize <= data_len; o += psize) {
        const int st = encap_asf_send_time_offset(pk + o, psize);
        ASSERT_GE(st, 5);
        // A send time may fall back by up to 200 ms from the previous packet: after 1000, anything
        // from 800 on is accepted.
        EXPECT_GE(le32(pk + o + st) + 200, prev);  // audio and video interleave closely
        prev = le32(pk + o + st);
    }
}

TEST(Asf, AudioOnlyAndSendTimeOffsets) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path = mf::make("audio.asf", mf::audio_src(2) + "-c:a wmav2 -b:a 64k -f asf");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    size_t start = 0, poff = 0;
    ASSERT_EQ(encap_asf_find_header(b.data(), b.size(), &start, &poff), 0);
    EXPECT_EQ(encap_asf_has_video(b.data(), poff), 2);

    // Length-type flags: packet length, sequence and padding sizes come first.
    struct Case {
        uint8_t flags;
        int offset;
    } cases[] = {{0x00, 5}, {0x01, 5}, {0x08, 6}, {0x11, 7}, {0x40, 7}, {0x48, 8}, {0x60, 9}, {0x7E, 17}};
    // Five fixed bytes come first, then the optional fields, each taking 0, 1, 2 or 4 bytes for
    // its two-bit code 0 to 3. For 0x48 the packet length takes 2 and the padding 1, giving 5 + 3
    // = 8; for 0x7E all three take 4, giving 17.
    for (const auto& c : cases) {
        // 21 bytes are just enough for the largest offset, 17, plus the four-byte send time.
        uint8_t pk[21] = {0x82, 0, 0, c.flags, 0x5D};
        EXPECT_EQ(encap_asf_send_time_offset(pk, sizeof pk), c.offset) << int(c.flags);
    }
    // Flags 0x60 put the send time at offset 9, beyond these 8 bytes.
    uint8_t short_pk[8] = {0x82, 0, 0, 0x60, 0x5D};
    EXPECT_EQ(encap_asf_send_time_offset(short_pk, sizeof short_pk), -1);
}

TEST(Asf, TruncatedHeaders) {
    // A header object GUID alone, or a file properties object cut short.
    Bytes h = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0, 0, 0, 0};
    size_t s = 0, p = 0;
    EXPECT_EQ(encap_asf_find_header(h.data(), h.size(), &s, &p), -1);
    Bytes fp = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
    // The maximum bit rate occupies bytes 100 to 103, so 104 is the shortest length that holds
    // every field read; 103 must be refused, and the packet size then reads as 0.
    fp.resize(103, 0x11);
    EXPECT_EQ(encap_asf_find_file_props(fp.data(), fp.size()), nullptr);
    EXPECT_EQ(encap_asf_packet_size(fp.data(), fp.size()), 0u);
    fp.resize(104, 0x11);
    EXPECT_NE(encap_asf_find_file_props(fp.data(), fp.size()), nullptr);
    // Packet sizes too small to hold the three bytes looked at (found by fuzzing).
    const Bytes two = {0x82, 0x00};
    EXPECT_EQ(encap_asf_is_packets(two.data(), two.size(), 1), 0);
    EXPECT_EQ(encap_asf_is_packets(two.data(), two.size(), 2), 0);
}

// ---------------------------------------------------------------------------
// RealMedia

TEST(Rm, RealFileHeaderAndTimes) {
    SKIP_WITHOUT_FFMPEG();
    const std::string path =
        mf::make("a.rm", mf::video_src(3) + mf::audio_src(3, 44100) + "-c:v rv20 -c:a ac3 -f rm");
    ASSERT_FALSE(path.empty());
    Bytes b = mf::read_file(path);
    size_t start = 9, hlen = 0;
    ASSERT_EQ(encap_rm_find_header(b.data(), b.size(), &start, &hlen), 0);
    EXPECT_EQ(start, 0u);
    const uint8_t* data = mem_find(b.data(), b.size(), "DATA", 4);
    ASSERT_NE(data, nullptr);
    // The DATA chunk header has 18 bytes: ID, size, version, packet count and the offset of the
    // next chunk.
    EXPECT_EQ(hlen, size_t(data - b.data()) + 18);
    // The first packet begins right behind the header: version 0, its length.
    EXPECT_EQ(b[hlen], 0);
    EXPECT_EQ(b[hlen + 1], 0);

    const uint8_t* prop = encap_rm_find_prop(b.data(), hlen);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(encap_rm_header_kind(prop), 3u);
    const std::string rate = mf::capture("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + path + "'");
    // The PROP average bit rate covers both streams (ffprobe lists each).
    uint32_t sum = 0;
    for (size_t pos = 0; pos < rate.size();) {
        size_t nl = rate.find('\n', pos);
        // Blank lines are skipped, as std::stoul would throw on them.
        if (nl > pos) sum += uint32_t(std::stoul(rate.substr(pos, nl - pos)));
        pos = nl == std::string::npos ? rate.size() : nl + 1;
    }
    EXPECT_EQ(encap_rm_prop_bitrate(prop), sum);
    EXPECT_GT(encap_rm_prop_packet_size(prop), 100u);
    EXPECT_LT(encap_rm_prop_packet_size(prop), 65536u);

    // Time stamps of each stream rise to about the duration, also when the
    // data arrives in two pieces.
    const uint8_t* pk = encap_rm_find_packet(b.data() + hlen, b.size() - hlen);
    ASSERT_EQ(pk, b.data() + hlen);
    for (uint32_t stream = 0; stream < 2; ++stream) {
        // Starts below any time stamp, so the check on it also proves that the call stored the
        // last time it saw.
        int64_t last = -1;
        const uint64_t whole = encap_rm_stream_time(pk, b.size() - hlen, &last, stream);
        EXPECT_GT(whole, 2500u) << stream;
        EXPECT_LT(whole, 3100u) << stream;
        EXPECT_GT(last, 2500) << stream;
    }
}

TEST(MemFind, Bounds) {
    const Bytes b = {1, 2, 3, 4, 5};
    EXPECT_EQ(mem_find(b.data(), b.size(), "\x04\x05", 2), b.data() + 3);
    // The match begins on the last byte and would need one more, so the search must not read past
    // the end.
    EXPECT_EQ(mem_find(b.data(), b.size(), "\x05\x06", 2), nullptr);
    // The bytes do match in memory, but only two of them belong to the given length.
    EXPECT_EQ(mem_find(b.data(), 2, "\x01\x02\x03", 3), nullptr);
    EXPECT_EQ(mem_find(b.data(), b.size(), "", 0), nullptr);
}

}  // namespace
