// Local file and playlist sources: ASF, RealMedia and MPEG audio files read
// at the pace of their own bit rate into the channel's input queue, one
// after the other. At the start of every file the loader asks the run loop
// to capture the stream header again (recapture_header) and feeds 1,024-byte
// pieces every 100 ms until it has; the header switch of a later file ends
// the station's run loop, and with it the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PCHANNEL;

// File kinds of src_file_type.
inline constexpr int kFileAsf = 1;
inline constexpr int kFileRm = 3;
inline constexpr int kFileMp3 = 7;

// A playlist when the name is longer than four characters and ends in
// "zql", else one file. The result of the one it played: -1 when the source
// failed (no such file or playlist, a file of no known kind).
int src_load_source_file(PCHANNEL* channel, const char* name, int32_t repeat);
// Plays every entry of a playlist (lines "label path", either may be quoted;
// '#' starts a comment). 0, or -1 when the playlist cannot be opened.
int src_load_playlist(PCHANNEL* channel, const char* playlist, int32_t repeat);
// Plays one file, again while repeat is set. 0; -1 for a file of no known
// kind or one that cannot be opened.
int src_load_file(PCHANNEL* channel, const char* path, const char* label, int32_t repeat);
// kFileMp3 for a name ending in ".mp3" (any case), kFileAsf / kFileRm by the
// first 64 bytes, else -1.
int src_file_type(const char* path);
// The loaders. 0, or -1 when the file cannot be opened.
int src_load_file_asf(PCHANNEL* channel, const char* path, const char* name);
int src_load_file_rm(PCHANNEL* channel, const char* path, const char* name);
int src_load_file_mp3(PCHANNEL* channel, const char* path, const char* name);

// The label and the path of a playlist line (trailing blanks, tabs, line
// ends and quotes already removed); nullptr when there is none. Both point
// into the line; the label's end is terminated in place.
char* src_playlist_line_path(char* line);
char* src_playlist_line_rest(char* line);

// The paced read of a packet stream: the estimated packet duration in ms
// (packet_size x 8000 / bit rate, at least 1) and the bytes read per turn
// (whole packets covering about half a second, at most 65,536). false when
// the bit rate or the packet size is 0 (nothing to pace by).
bool src_packet_pace(uint32_t packet_size, uint32_t bitrate, uint32_t* duration_ms, uint32_t* read_size);

// The clock of an ASF source across the plays of its files (a file looped
// with -l, playlist entries that are the same file): each play's send and
// presentation times are shifted to go on from where the previous play
// ended, as if the file went on, so that a player that stays connected
// across the loop never sees its clock go back. A play whose header differs
// from the last one's is a header switch (its players connect again): its
// times are left as the file has them and the clock starts from them.
struct PASFCLOCK {
  uint32_t offset = 0;     // ms added to the times of the current play
  uint32_t send_end = 0;   // the highest shifted send time + duration so far
  uint32_t pres_end = 0;   // the highest shifted presentation time so far
  bool running = false;    // a packet has been shifted (a play went before)
  bool new_play = true;    // the next packet is the first of a play
  std::vector<uint8_t> header;  // the last play's header as it left: a file
                                // with another header starts the clock anew
};

// The times one data packet carries, as read (before a shift).
struct PASFTIMES {
  uint32_t send = 0;
  uint32_t duration = 0;
  uint32_t pres_min = 0xFFFFFFFFu;  // none: 0xFFFFFFFF
  uint32_t pres_max = 0;
};
// Reads the send time, duration and presentation times of one data packet
// of `size` bytes and, with `offset` above 0, adds offset to each of them in
// place. false (the packet left as it was) when the packet does not parse.
bool src_asf_packet_shift(uint8_t* packet, size_t size, uint32_t offset, PASFTIMES* times);

// One play of an ASF file on its way to the input queue. The header leaves
// marked as a broadcast (a live stream without a known size or end: the
// File Properties flags say broadcast and not seekable, the Data object's
// size is its own 50 bytes and its packet count 0), each data packet
// leaves whole with its times shifted by the clock, and what follows the
// data object (the index) is dropped. A file that does not parse as ASF
// passes unchanged.
class PASFFEED {
 public:
  explicit PASFFEED(PASFCLOCK* clock);
  // The next bytes read from the file; appends what goes on to `out`.
  void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);

 private:
  void packets(std::vector<uint8_t>* out);
  PASFCLOCK* clock_;
  enum { kHead, kPackets, kTail, kRaw } phase_ = kHead;
  std::vector<uint8_t> carry_;
  uint64_t pos_ = 0;        // file offset of the first byte of carry_
  uint64_t data_end_ = 0;   // file offset past the data object; 0: unknown
  uint32_t packet_size_ = 0;
};

// The clock of a RealMedia source across the plays of its files, as
// PASFCLOCK's: each play's media-packet time stamps go on from where the
// previous play ended: at its file's duration, or just past its last time
// stamp when that is later or the duration lies more than 5 s beyond it (a
// duration out of reason); a play whose header differs from the last one's
// starts the clock anew from its own times.
struct PRMCLOCK {
  uint32_t offset = 0;     // ms added to the time stamps of the current play
  uint32_t end = 0;        // just past the highest shifted time stamp so far
  uint32_t duration_end = 0;  // the current play's offset + its file's duration
  bool running = false;    // a packet has been shifted (a play went before)
  bool new_play = true;    // the next packet is the first of a play
  std::vector<uint8_t> header;  // the last play's header as it left
};

// One play of a RealMedia file on its way to the input queue. The header
// (every chunk up to and with the DATA chunk's head) leaves marked as a live
// broadcast, the same on every play: the properties' flags say live, their
// packet count, duration and index offset are 0, and so is the DATA chunk's
// packet count. Each media packet leaves whole with its time stamp shifted
// by the clock; what follows the packets (the index, the end marker) is
// dropped. A file that does not parse as RealMedia passes unchanged, and so
// does the rest of a file from a packet head that makes no sense.
class PRMFEED {
 public:
  explicit PRMFEED(PRMCLOCK* clock);
  // The next bytes read from the file; appends what goes on to `out`.
  void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);

 private:
  bool head(std::vector<uint8_t>* out);
  void packets(std::vector<uint8_t>* out);
  PRMCLOCK* clock_;
  enum { kHead, kPackets, kTail, kRaw } phase_ = kHead;
  std::vector<uint8_t> carry_;
  uint64_t pos_ = 0;        // file offset of the first byte of carry_
  uint64_t data_end_ = 0;   // file offset past the DATA chunk; 0: unknown
  uint32_t duration_ = 0;   // the file's duration by its properties, ms
};

// The stream time of a RealMedia file read piece by piece. A piece seldom
// begins at a media packet, so the packets are followed across the pieces:
// the pace first finds two packet heads that chain (or one that reaches the
// piece's end), then walks the lengths; a head that makes no sense loses the
// track, and it is found again in a later piece.
struct PRMPACE {
  bool aligned = false;      // the walk is at a packet boundary
  uint32_t skip = 0;         // bytes of the packet under way still to come
  uint8_t head[10] = {};     // a packet head cut by a piece's end
  uint32_t head_length = 0;
  int64_t last_time = -1;    // stream 0's last time stamp
};
// The ms of stream time the n bytes just read carry: the rises of stream 0's
// time stamps among their packets (a rise above 5 s, a misread or a seek, is
// not counted).
uint64_t src_rm_piece_time(PRMPACE* pace, const uint8_t* bytes, size_t n);
