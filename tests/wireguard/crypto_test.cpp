// The primitives against their published test vectors.
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::wg {
namespace {

// Reads two digits per byte, so "0b10" becomes 0x0b, 0x10. The bound i + 1 < size drops a trailing
// odd digit, and std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The key is zeroed first, so a short string leaves the remaining bytes zero. The copy is
// unchecked: the string must not decode to more bytes than a Key holds.
Key KeyHex(std::string_view h) {
  Key k{};
  auto v = Hex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Copies keys, hashes and MACs into the type Hex returns, so that EXPECT_EQ can compare the two
// directly.
std::vector<uint8_t> Vec(Bytes b) { return {b.begin(), b.end()}; }

// 114 characters. The tests turn it into a std::string, which stops at the terminating NUL, so
// that byte is never sealed.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, X25519Rfc7748) {
  // Section 5.2, first vector.
  Key out;
  ASSERT_TRUE(X25519(out, KeyHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     KeyHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(Vec(out), Hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  // Section 6.1: key pairs and the shared secret.
  Key alice = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alice_pub, bob_pub, s1, s2;
  ASSERT_TRUE(X25519Public(alice_pub, alice));
  ASSERT_TRUE(X25519Public(bob_pub, bob));
  EXPECT_EQ(Vec(alice_pub), Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Vec(bob_pub), Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own private key with the other's public key. One result is checked
  // against the published secret and then both against each other, so an error common to both
  // directions would still show.
  ASSERT_TRUE(X25519(s1, alice, bob_pub));
  ASSERT_TRUE(X25519(s2, bob, alice_pub));
  EXPECT_EQ(Vec(s1), Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(s1, s2);
  // A low-order point gives an all-zero secret, which is refused.
  Key zero{};
  EXPECT_FALSE(X25519(out, alice, zero));
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  // Section 2.8.2.
  Key key = KeyHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  // The ciphertext followed by the tag: the last 32 digits are the 16 tag bytes, so the whole is
  // 114 + 16 = 130 bytes.
  auto expect = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  ChaChaPoly aead;
  std::vector<uint8_t> ct(pt.size() + kTagLen);
  ASSERT_TRUE(aead.SealNonce(ct.data(), key, nonce.data(), Bytes(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()), ad));
  EXPECT_EQ(ct, expect);
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(aead.OpenNonce(back.data(), key, nonce.data(), ct, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
  // Any flipped bit fails authentication; the context stays usable.
  ct[5] ^= 1;
  EXPECT_FALSE(aead.OpenNonce(back.data(), key, nonce.data(), ct, ad));
  // Flipping the same bit again restores the original ciphertext, so the same context must now
  // open it after having just failed.
  ct[5] ^= 1;
  EXPECT_TRUE(aead.OpenNonce(back.data(), key, nonce.data(), ct, ad));
  // The counter form: 32 zero bits then the little-endian counter, in place.
  std::vector<uint8_t> buf(pt.begin(), pt.end());
  // Sealing in place needs room for the tag behind the text. The input span below still covers
  // only the first pt.size() bytes.
  buf.resize(pt.size() + kTagLen);
  // The lowest byte of the counter, 0x40, comes first in the nonce, giving 40 41 .. 47 after the
  // four zero bytes, as spelled out in n2.
  ASSERT_TRUE(aead.Seal(buf.data(), key, 0x4746454443424140ULL, Bytes(buf.data(), pt.size()), {}));
  auto n2 = Hex("000000004041424344454647");
  std::vector<uint8_t> ref(pt.size() + kTagLen);
  ASSERT_TRUE(aead.SealNonce(ref.data(), key, n2.data(), Bytes(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()), {}));
  EXPECT_EQ(buf, ref);
}

TEST(Crypto, Blake2sRfc7693) {
  // Appendix B: BLAKE2s-256("abc").
  Hash h;
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(Blake2s(h, {Bytes(abc, 3)}));
  EXPECT_EQ(Vec(h), Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Split input gives the same hash.
  ASSERT_TRUE(Blake2s(h, {Bytes(abc, 1), Bytes(abc + 1, 2)}));
  EXPECT_EQ(Vec(h), Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Keyed: the reference known-answer test, key 00..1f and empty input.
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> mac{};
  // This is BLAKE2s's own keyed mode, not the HMAC construction that the next test checks.
  ASSERT_TRUE(Blake2sMacN(mac, key, {}));
  EXPECT_EQ(Vec(mac), Hex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
}

TEST(Crypto, HmacAndKdf) {
  // HMAC over BLAKE2s follows the generic construction with a 64-byte block:
  // check it against a hand-built one.
  std::vector<uint8_t> key(32, 0x0b), data = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  // The key's 32 bytes fill half a block. HMAC pads it with zeros, so bytes 32 to 63 keep the
  // plain 0x36 and 0x5c, while the first half becomes 0x0b ^ 0x36 = 0x3d and 0x0b ^ 0x5c = 0x57.
  std::vector<uint8_t> ipad(64, 0x36), opad(64, 0x5c);
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  Hash inner, outer, got;
  ASSERT_TRUE(Blake2s(inner, {ipad, data}));
  ASSERT_TRUE(Blake2s(outer, {opad, inner}));
  ASSERT_TRUE(HmacBlake2s(got, key, {data}));
  EXPECT_EQ(got, outer);
  // KDF: t0 = HMAC(ck, in), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2).
  Key ck{}, a, b;
  ck.fill(7);
  ASSERT_TRUE(Kdf2(a, b, ck, data));
  Hash t0, t1, t2;
  // The KDF labels are single raw bytes with the values 1 and 2, not the digits '1' and '2'.
  uint8_t one = 1, two = 2;
  HmacBlake2s(t0, ck, {data});
  HmacBlake2s(t1, t0, {Bytes(&one, 1)});
  HmacBlake2s(t2, t0, {t1, Bytes(&two, 1)});
  // Kdf2 hands out t1 and t2 in that order; t0 only serves as the key for deriving them.
  EXPECT_EQ(Vec(a), Vec(t1));
  EXPECT_EQ(Vec(b), Vec(t2));
}

TEST(Crypto, XChaCha20Poly1305Draft) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  Key key = KeyHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // 24 bytes, twice the length of the nonce in the ChaCha20-Poly1305 test; key, text and
  // associated data are the same as there.
  auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt = kSunscreen;
  auto expect = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> ct(pt.size() + kTagLen);
  ASSERT_TRUE(XSeal(ct.data(), key, nonce.data(), Bytes(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()), ad));
  EXPECT_EQ(ct, expect);
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(XOpen(back.data(), key, nonce.data(), ct, ad));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);
  // The last byte belongs to the tag, so this covers a damaged tag, where the earlier test damaged
  // the ciphertext.
  ct.back() ^= 0x80;
  EXPECT_FALSE(XOpen(back.data(), key, nonce.data(), ct, ad));
}

}  // namespace
}  // namespace tw::wg
