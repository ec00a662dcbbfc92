// Values of this system that must be equal on every peer of a deployment and
// on the services it talks to. Change them only together with every peer and
// service of the deployment. The constexpr defaults are header-only so that
// the test services can use them without linking the engine.
//
// Sealing is obfuscation, not secrecy: anyone holding a binary can read these
// values. Never log keys or the values derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Fixed 8 bytes appended to the 8 id bytes before MD5 when a session key is
// derived (station and client alike).
inline constexpr std::array<uint8_t, 8> SETTINGS_SESSION_KEY_CONSTANT = {
    0x5a, 0x1c, 0x93, 0x4e, 0xd7, 0x26, 0xb1, 0x68};

// XOR mask for the tail bytes (length mod 8) of a sealed buffer.
inline constexpr uint8_t SETTINGS_SEAL_TAIL_MASK = 0x5c;

// Scrambling mask of a peer link in mode 1, derived from the receiver's
// internal port.
inline constexpr uint8_t settings_scramble_mask(uint16_t port) {
  return static_cast<uint8_t>((port & 0xff) ^ (port >> 8) ^ 0x6b);
}

// The 16-byte value at offset 38 of the join message (receivers do not check it).
inline constexpr std::array<uint8_t, 16> SETTINGS_JOIN_VALUE = {
    0x76, 0x65, 0x73, 0x6b, 0x6f, 0x2d, 0x6a, 0x6f,
    0x69, 0x6e, 0x2d, 0x30, 0x30, 0x30, 0x31, 0x00};

// Built-in 8-byte key that seals time-sync requests; the time servers use the
// same. A run-time setting: see settings_time_sync_key below.
inline constexpr std::array<uint8_t, 8> SETTINGS_TIME_SYNC_KEY_DEFAULT = {
    0x3e, 0x91, 0x0c, 0x57, 0xa2, 0x6d, 0xf4, 0x18};

// The two 4-byte answers of the access servers to the UDP reachability probe.
inline constexpr std::array<uint8_t, 4> SETTINGS_PROBE_ACK = {'v', 'k', 'a', 'k'};
inline constexpr std::array<uint8_t, 4> SETTINGS_PROBE_SECOND = {'v', 'k', 'n', 'o'};

// Base58 form of the text that begins every deciphered channel address
// ("vskp://"); it is also the first accepted start prefix of control commands.
inline constexpr const char* SETTINGS_ADDRESS_MARKER_B58 = "5VMBHdegAa";
// Base58 form of the second accepted start prefix of control commands
// ("vesko://", the product scheme, so that a start command takes the addresses
// the station prints).
inline constexpr const char* SETTINGS_START_PREFIX2_B58 = "LobMek5Krr2";
// Positions of the four key bytes taken out of an enciphered channel address,
// each counted after the previous byte was taken out.
inline constexpr std::array<uint8_t, 4> SETTINGS_ADDRESS_KEY_POSITIONS = {2, 5, 0, 3};

// Built-in access word that opens the console on the player port. A run-time
// setting: see settings_console_word below. While it is in use the console
// opens only for peers in 127.0.0.0/8.
inline constexpr const char* SETTINGS_CONSOLE_WORD_DEFAULT = "quandor";
// Environment variable that sets the console access word of both programs
// (read once, at first use; unset or empty keeps the built-in word).
inline constexpr const char* SETTINGS_CONSOLE_WORD_ENV = "VESKO_CONSOLE_WORD";

// Built-in service-domain suffix (names the time and access servers). Under
// .invalid, so nothing is resolved unless a deployment names its own.
inline constexpr const char* SETTINGS_SERVICE_DOMAIN_DEFAULT = ".vesko.invalid";
// Built-in DNS-over-HTTPS endpoint for the word "default".
inline constexpr const char* SETTINGS_DOH_DEFAULT_URL = "https://doh.vesko.invalid/dns-query";
// The provider's web address in the start banner.
inline constexpr const char* SETTINGS_PROVIDER_ADDRESS = "http://www.vesko.invalid/";
// Address that a UDP socket is connected to (nothing is sent) only to learn
// the local address that routes outwards; port 62384. A documentation address
// (RFC 5737): any address reached through the default route serves.
inline constexpr const char* SETTINGS_LOCAL_PROBE_ADDRESS = "192.0.2.1";

// Largest block payload (bytes) a peer stores or a station cuts: 8 MiB, within
// the 24-bit payload offset of continuation pieces (134 Mbit/s at 498 ms).
inline constexpr uint32_t SETTINGS_BLOCK_PAYLOAD_MAX = 8u * 1024u * 1024u;

// Hard cap (bytes) of the station's input byte queue: at the cap the channel
// stops rather than drop stream bytes. 64 MiB holds about 4 s of the highest
// bit rate a block carries (SETTINGS_BLOCK_PAYLOAD_MAX per 498 ms), enough for
// the header capture's 2-s PCR span plus the cutter's backlog.
inline constexpr int32_t SETTINGS_INPUT_QUEUE_CAP = 64 * 1024 * 1024;

// ---- KCP transport: values every peer of a deployment must share ----
// Tags of the 16-byte rendezvous frames (stored little-endian at offsets 0
// and 12): a request names a target, a reply names the requester.
inline constexpr uint32_t SETTINGS_KCP_RENDEZVOUS_REQUEST = 0x97F33923u;
inline constexpr uint32_t SETTINGS_KCP_RENDEZVOUS_REPLY = 0x98F33923u;
// MTU of every KCP conversation: the largest KCP datagram behind the 4-byte
// CRC-32 prefix (MSS 1,326).
inline constexpr int SETTINGS_KCP_MTU = 1350;
// Send and receive window of every KCP conversation, in segments.
inline constexpr int SETTINGS_KCP_WINDOW = 512;
// ---- end of the KCP block ----

// Run-time settings; thread-safe. Their built-in values are the defaults above.
std::array<uint8_t, 8> settings_time_sync_key();
void settings_set_time_sync_key(const std::array<uint8_t, 8>& key);
std::string settings_console_word();
void settings_set_console_word(std::string_view word);
// True while the console access word is the built-in one.
bool settings_console_word_is_default();
