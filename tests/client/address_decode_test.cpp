// Channel address decoding against addresses made by an independent issuer
// (OpenSSL DES, a Base58 encoder of the test's own).
#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "client/address_fixture.h"
#include "client/vesko_impl.h"
#include "engine/window/channel.h"

namespace {

const std::array<uint8_t, 4> kPos = SETTINGS_ADDRESS_KEY_POSITIONS;
// Good plaintext starts with this text, which is how a wrong key or a damaged first block is
// noticed.
const std::string kMarker = "vskp://";

struct Decoded {
    int r;
    std::string text;
    int use_items;
    int https;
};

Decoded decode(const std::string& address) {
    // The outputs start with values that no test expects, so one that decode_address leaves
    // unwritten shows up in the comparison.
    std::string out = "garbage";
    uint8_t u = 7, h = 7;
    int r = CVeskoImpl::decode_address(address, out, u, h);
    return {r, out, u, h};
}

TEST(AddressDecode, MarkerConstantIsTheBase58OfTheMarkerText) {
    EXPECT_EQ(fixture::b58_encode({kMarker.begin(), kMarker.end()}), SETTINGS_ADDRESS_MARKER_B58);
    // Known Bitcoin vectors keep the test's encoder honest.
    EXPECT_EQ(fixture::b58_encode({0x61}), "2g");
    EXPECT_EQ(fixture::b58_encode({0x62, 0x62, 0x62}), "a3gV");
    // Leading zero bytes add nothing to the number, so each is kept as a '1'; 0x39 is 57, the
    // highest digit, written 'z'.
    EXPECT_EQ(fixture::b58_encode({0x00, 0x00, 0x39}), "11z");
    EXPECT_EQ(fixture::b58_encode({0x51, 0x6b, 0x6f, 0xcd, 0x0f}), "ABnLTmg");
}

TEST(AddressDecode, GoodAddressesDecodeToBrokerPortChannelAndFlags) {
    struct Case {
        std::string plain;
        // -1 makes the fixture leave the flags byte out, and both outputs are then 0. Otherwise
        // bit 0 gives use_items and bit 1 gives https, so 0x03 sets both and 0xfc neither.
        int flags;
        int use_items, https;
    } cases[] = {
        {"vskp://127.0.0.1:3912/1234", -1, 0, 0},
        {"vskp://127.0.0.1:3912/1234", 0x00, 0, 0},
        {"vskp://127.0.0.1:3912/1234", 0x01, 1, 0},
        {"vskp://broker.vesko.invalid/77/token=00112233AABBccdd", 0x02, 0, 1},
        {"vskp://10.1.2.3:80/5", 0x03, 1, 1},
        {"vskp://10.1.2.3:80/5", 0xfc, 0, 0},  // other bits mean nothing
    };
    for (const auto& c : cases) {
        Decoded d = decode(fixture::make_address(c.plain, c.flags, kPos));
        EXPECT_EQ(d.r, 0) << c.plain;
        // The padding must not reach the text: the first plaintext has 26 characters and is
        // enciphered as 32 bytes.
        EXPECT_EQ(d.text, c.plain);
        EXPECT_EQ(d.use_items, c.use_items) << c.flags;
        EXPECT_EQ(d.https, c.https) << c.flags;
    }
}

TEST(AddressDecode, OtherSchemesPassUnchangedAndNoSchemeIsRefused) {
    Decoded d = decode("http://x/1");
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(d.text, "http://x/1");
    EXPECT_EQ(d.use_items, 0);
    EXPECT_EQ(d.https, 0);
    EXPECT_EQ(decode("vskp://127.0.0.1:3912/1").text, "vskp://127.0.0.1:3912/1");
    EXPECT_EQ(decode("VESKO://abc").r, 0);  // not exactly the product scheme
    EXPECT_EQ(decode("abc").r, -130);
    EXPECT_EQ(decode("").r, -130);
    // One slash does not make a scheme, so this is refused like "abc".
    EXPECT_EQ(decode("vesko:/x").r, -130);
}

TEST(AddressDecode, LengthRulesOfTheFlagsByteAndTheBlocks) {
    // B of 20 bytes: no flags byte, two blocks.
    fixture::AddressParts a;
    // Sixteen characters fill both blocks, so no zero byte ends the text and the decoder has to
    // stop at the block's end.
    a.plain_blocks = fixture::pad_blocks("vskp://a:1/23456");
    ASSERT_EQ(a.plain_blocks.size(), 16u);
    ASSERT_EQ(fixture::address_bytes(a, kPos).size(), 20u);
    EXPECT_EQ(decode(fixture::make_address(a, kPos)).text, "vskp://a:1/23456");
    // B of 21 bytes: a flags byte and the same D.
    a.flags = 0x02;
    // The fixture writes nothing that announces a flags byte; the two forms differ in length, 4
    // key bytes plus 16 against 1 + 4 + 16.
    ASSERT_EQ(fixture::address_bytes(a, kPos).size(), 21u);
    Decoded d = decode(fixture::make_address(a, kPos));
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(d.https, 1);
    // B of 14 bytes: flags, 13 bytes of D, one block and one ignored byte.
    fixture::AddressParts b;
    b.plain_blocks = fixture::pad_blocks("vskp://1");
    b.flags = 0x01;
    b.trailing = {0xee};
    ASSERT_EQ(fixture::address_bytes(b, kPos).size(), 14u);
    d = decode(fixture::make_address(b, kPos));
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(d.text, "vskp://1");
    EXPECT_EQ(d.use_items, 1);
}

TEST(AddressDecode, ShortAndMalformedTextsGive130) {
    const std::string base = "vesko://";
    EXPECT_EQ(decode(base).r, -130);
    // The first four are left out of the Base58 alphabet because they are easily misread.
    for (char bad : std::string("0OIl+/ ")) EXPECT_EQ(decode(base + "2g" + bad + "2g").r, -130) << bad;
    EXPECT_EQ(decode(base + std::string(257, '2')).r, -130);
    // 7 bytes decode but are too few.
    EXPECT_EQ(decode(base + fixture::b58_encode({1, 2, 3, 4, 5, 6, 7})).r, -130);
    // 8 bytes: a flags byte and a D of 7, which cannot hold the key and a block.
    EXPECT_EQ(decode(base + fixture::b58_encode({1, 2, 3, 4, 5, 6, 7, 8})).r, -130);
    // 11 bytes: a flags byte, a D of 10: no whole block after the key bytes.
    EXPECT_EQ(decode(base + fixture::b58_encode(std::vector<uint8_t>(11, 0x41))).r, -130);
    std::string with_nul = base + "2g";
    // Appended on its own, because a zero byte inside a literal would end the text there.
    with_nul.push_back('\0');
    with_nul += "2g";
    EXPECT_EQ(decode(with_nul).r, -130);
}

TEST(AddressDecode, DamagedKeyOrFirstBlockGive130) {
    fixture::AddressParts a;
    a.plain_blocks = fixture::pad_blocks("vskp://127.0.0.1:3912/1234");
    ASSERT_EQ(decode(fixture::make_address(a, kPos)).r, 0);
    for (size_t k = 0; k < 4; k++) {
        for (uint8_t x : {0x02, 0x10, 0x80}) {  // not 0x01: only a DES parity bit
            fixture::AddressParts bad = a;
            // The key is made of the hex characters of the stored bytes. 0xa1 ^ 0x01 is 0xa0,
            // which turns '1' (0x31) into '0' (0x30) and changes only the parity bit. 0xa1 ^ 0x02
            // is 0xa3, and '3' (0x33) makes a different key.
            bad.stored_key_xor[k] = x;
            Decoded d = decode(fixture::make_address(bad, kPos));
            EXPECT_EQ(d.r, -130) << "key byte " << k << " ^ " << int(x);
            EXPECT_EQ(d.use_items, 0);
        }
    }
    for (uint8_t x : {0x01, 0x40, 0xff}) {
        fixture::AddressParts bad = a;
        // One changed ciphertext bit scrambles the whole block on decryption, so even 0x01
        // destroys the marker held in its first 7 bytes.
        bad.first_block_xor = x;
        EXPECT_EQ(decode(fixture::make_address(bad, kPos)).r, -130) << int(x);
    }
    // A plaintext without the marker, well enciphered, is refused too.
    EXPECT_EQ(decode(fixture::make_address("http://127.0.0.1:3912/1234", -1, kPos)).r, -130);
}

TEST(AddressDecode, ZeroByteInsideABlockCutsOnlyThatBlock) {
    fixture::AddressParts a;
    // The length 24 keeps the inner zero bytes. The second block gives "ost" and loses its X's,
    // yet the third still adds ":1/2".
    std::string blocks("vskp://h" "ost\0XXXX" ":1/2\0\0\0\0", 24);
    a.plain_blocks.assign(blocks.begin(), blocks.end());
    Decoded d = decode(fixture::make_address(a, kPos));
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(d.text, "vskp://host:1/2");
}

TEST(AddressDecode, TruncatedLongAndCorruptedTextsNeverOverread) {
    std::string good = fixture::make_address("vskp://127.0.0.1:3912/1234/token=0011223344556677", 0x01, kPos);
    ASSERT_EQ(decode(good).r, 0);
    for (size_t n = 0; n <= good.size(); n++) {
        Decoded d = decode(good.substr(0, n));
        // Either code is accepted, because a cut address may still hold a whole first block; what
        // matters is that no other code appears.
        EXPECT_TRUE(d.r == 0 || d.r == -130);
    }
    std::string longer = good;
    while (longer.size() < 300) {
        longer += "z";
        EXPECT_TRUE(decode(longer).r == 0 || decode(longer).r == -130);
    }
    for (size_t i = 8; i < good.size(); i += 3) {
        for (size_t a = 0; a < 58; a += 7) {
            const char* c = fixture::kB58Alphabet + a;
            std::string bad = good;
            bad[i] = *c;
            Decoded d = decode(bad);
            EXPECT_TRUE(d.r == 0 || d.r == -130);
            if (d.r == 0) {
                // Damage behind the first block can go unnoticed, so the marker is the only part
                // of the text that can be relied on here.
                EXPECT_EQ(d.text.compare(0, kMarker.size(), kMarker), 0);
            }
        }
    }
}

}  // namespace

// Without the flag the scheme decides, in upper or lower case, and a port in the address selects
// kBrokerHttpsOnPort. The flag outweighs both: it gives kBrokerHttpsNoPort even for an http
// address or one that names port 8443.
TEST(AddressDecode, HttpsAddressesReachTheirBrokerOverHttps) {
    struct Case {
        const char* decoded;
        uint8_t flag;
        uint32_t want;
    } cases[] = {
        {"https://broker.example.invalid:8443/123", 0, kBrokerHttpsOnPort},
        {"HTTPS://broker.example.invalid/123", 0, kBrokerHttpsNoPort},
        {"http://broker.example.invalid:3912/123", 0, 0},
        {"http://broker.example.invalid:3912/123", 1, kBrokerHttpsNoPort},  // the flag: no port
        {"https://broker.example.invalid:8443/123", 1, kBrokerHttpsNoPort},
        {"broker.example.invalid", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVeskoImpl::broker_https_mode(c.decoded, c.flag), c.want) << c.decoded << " " << int(c.flag);
}
