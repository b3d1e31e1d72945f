// The cluster key file's checks, the MAC and the replay window.
#include "qdkey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qdwin/node.h"

namespace {

// Removes a key left by an earlier run, so that a test can rely on there being none.
std::string fresh_dir(const char* name) {
  const std::string d = qdwin::instance_dir() + "/" + name;
  qdwin::make_dirs(d);
  ::unlink(qdkey::key_path(d).c_str());
  return d;
}

TEST(ClusterKey, WrittenKeyLoadsBackWithModeOwnerOnly) {
  const std::string d = fresh_dir("k1");
  qdkey::cluster_key k{}, back{};
  ASSERT_TRUE(qdkey::new_key(&k));
  std::string error;
  ASSERT_TRUE(qdkey::write_key(d, k, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(qdkey::key_path(d).c_str(), &st), 0);
  // The mode must be exact, because load_key_file refuses a key with any group or other bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(qdkey::load_key_file(qdkey::key_path(d), &back, &error)) << error;
  EXPECT_EQ(std::memcmp(k.bytes, back.bytes, qdkey::kKeySize), 0);
  qdkey::cluster_key other{};
  ASSERT_TRUE(qdkey::new_key(&other));
  // Two random keys of 32 bytes are equal only with a vanishing chance, so a match means the
  // generator did not fill them.
  EXPECT_NE(std::memcmp(k.bytes, other.bytes, qdkey::kKeySize), 0);
}

// Each case breaks one condition and keeps the others right, so the message can come only from the
// check meant. The wrong sizes lie one byte either side of 32, and the open modes go with a
// correct size.
TEST(ClusterKey, BadFilesAreRefusedNamingPathAndWhy) {
  const std::string d = fresh_dir("k2");
  const std::string path = qdkey::key_path(d);
  qdkey::cluster_key k{};
  std::string error;
  EXPECT_FALSE(qdkey::load_key_file(path, &k, &error));
  EXPECT_EQ(error, "no cluster key: " + path);
  struct {
    const char* what;
    std::string bytes;
    mode_t mode;
    const char* why;
  } cases[] = {
      {"short", std::string(31, 'x'), 0600, "is not 32 bytes"},
      {"long", std::string(33, 'x'), 0600, "is not 32 bytes"},
      {"group readable", std::string(32, 'x'), 0640, "open to other users"},
      {"world readable", std::string(32, 'x'), 0604, "open to other users"},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    { std::ofstream(path) << c.bytes; }
    ::chmod(path.c_str(), c.mode);
    error.clear();
    EXPECT_FALSE(qdkey::load_key_file(path, &k, &error)) << c.what;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
  }
  ::unlink(path.c_str());
  // O_NOFOLLOW refuses the link at the open, whatever it points to.
  ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
  EXPECT_FALSE(qdkey::load_key_file(path, &k, &error));
  ::unlink(path.c_str());
  // A directory can be opened for reading, so here it is the file type check that refuses.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(qdkey::load_key_file(path, &k, &error));
  ::rmdir(path.c_str());
}

// Compares compute with libcrypto's one-call HMAC over the same bytes laid end to end, which pins
// both the field order and the little-endian layout for other implementations of the datagram
// format.
TEST(NodeTrafficMac, IsHmacSha256OfLabelReceiverDataEpochAndCounterCutTo16Bytes) {
  qdkey::cluster_key k{};
  ASSERT_TRUE(qdkey::new_key(&k));
  qdkey::mac_key m(k);
  // Size 0 takes the path that skips the data, and the larger sizes run over several SHA-256
  // blocks.
  for (size_t size : {0ul, 1ul, 55ul, 56ul, 64ul, 200ul, 10296ul}) {
    std::string data(size, 'd');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    uint8_t ours[qdkey::kMacSize];
    ASSERT_TRUE(m.compute(0x01020304, 0x0a0b0c0d, data.data(), size, 0x1122334455667788ull, 9,
                          ours));
    // The lengths are given explicitly because the counter's bytes contain zeros, which would
    // otherwise end the string early.
    std::string input = std::string("\x04\x03\x02\x01\x0d\x0c\x0b\x0a", 8) + data +
                        std::string("\x88\x77\x66\x55\x44\x33\x22\x11\x09\0\0\0\0\0\0\0", 16);
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_NE(HMAC(EVP_sha256(), k.bytes, static_cast<int>(qdkey::kKeySize),
                   reinterpret_cast<const uint8_t*>(input.data()), input.size(), full, &length),
              nullptr);
    EXPECT_EQ(std::memcmp(ours, full, qdkey::kMacSize), 0) << size;
  }
}

TEST(NodeTrafficMac, SealedDataVerifiesAndAnyChangeFails) {
  qdkey::cluster_key k{}, other{};
  ASSERT_TRUE(qdkey::new_key(&k));
  ASSERT_TRUE(qdkey::new_key(&other));
  qdkey::sealer s(k, qdkey::kLabelMessaging);
  ASSERT_TRUE(s.ok());
  qdkey::mac_key v(k), wrong(other);
  std::string data = "a datagram's header and data";
  qdkey::trailer t{};
  s.seal(7, data.data(), data.size(), &t);
  EXPECT_EQ(t.epoch, s.epoch());
  EXPECT_EQ(t.counter, 1u);
  EXPECT_TRUE(v.verify(qdkey::kLabelMessaging, 7, data.data(), data.size(), t));
  // From here each check changes one input alone: the key, the label, the receiver, then the
  // length.
  EXPECT_FALSE(wrong.verify(qdkey::kLabelMessaging, 7, data.data(), data.size(), t));
  EXPECT_FALSE(v.verify(qdkey::kLabelHeartbeat, 7, data.data(), data.size(), t));
  EXPECT_FALSE(v.verify(qdkey::kLabelMessaging, 8, data.data(), data.size(), t));
  EXPECT_FALSE(v.verify(qdkey::kLabelMessaging, 7, data.data(), data.size() - 1, t));
  for (size_t i = 0; i < data.size(); ++i) {
    std::string m = data;
    m[i] ^= 1;
    EXPECT_FALSE(v.verify(qdkey::kLabelMessaging, 7, m.data(), m.size(), t)) << i;
  }
  // Flips one bit in each byte of the trailer in turn. Epoch and counter are part of the MAC
  // input, and the MAC itself is compared whole, so every byte must matter; a padding byte in the
  // struct would make this fail.
  for (size_t i = 0; i < sizeof t; ++i) {
    qdkey::trailer m = t;
    reinterpret_cast<uint8_t*>(&m)[i] ^= 0x80;
    EXPECT_FALSE(v.verify(qdkey::kLabelMessaging, 7, data.data(), data.size(), m)) << i;
  }
  qdkey::trailer t2{};
  s.seal(7, data.data(), data.size(), &t2);
  EXPECT_EQ(t2.counter, 2u);
  EXPECT_TRUE(v.verify(qdkey::kLabelMessaging, 7, data.data(), data.size(), t2));
}

TEST(NodeTrafficMac, EachSenderOfTheNodeHasAHigherEpochEvenWhenTheClockWentBack) {
  qdkey::cluster_key k{};
  ASSERT_TRUE(qdkey::new_key(&k));
  qdkey::sealer first(k, qdkey::kLabelMessaging);
  qdkey::sealer second(k, qdkey::kLabelHeartbeat);
  // Holds even if both were made at the same clock reading, since the second finds the first one's
  // epoch in the file.
  EXPECT_GT(second.epoch(), first.epoch());
  // The last incarnation's epoch lies an hour ahead of the clock now.
  const uint64_t ahead = second.epoch() + 3600ull * 1000000000ull;
  uint8_t bytes[8];
  // Lowest byte first, the layout in which next_epoch reads the file.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(ahead >> (8 * i));
  {
    // The enclosing block closes the stream, so the bytes are in the file before the next sealer
    // reads it.
    std::ofstream f(qdwin::instance_dir() + "/cluster.epoch", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  qdkey::sealer restarted(k, qdkey::kLabelMessaging);
  EXPECT_EQ(restarted.epoch(), ahead + 1);
  qdkey::replay_guard guard;
  EXPECT_EQ(guard.admit(ahead, 9), qdkey::replay_guard::fresh);
  // A restarted sender begins again at counter 1, and is accepted after counter 9 because its
  // epoch is higher.
  EXPECT_EQ(guard.admit(restarted.epoch(), 1), qdkey::replay_guard::new_epoch);
}

// The steps share one guard, so their order matters. After 5 and 6, counter 4 is late but new and
// is taken once. The jump to 200 moves the window: 137 is 63 behind and still fits, 136 is 64
// behind and does not.
TEST(NodeTrafficMac, ReplayGuardTakesEachCounterOnceAndNewerEpochs) {
  using g = qdkey::replay_guard;
  g guard;
  struct step {
    uint64_t epoch, counter;
    g::verdict want;
  } steps[] = {
      {100, 5, g::fresh},    {100, 5, g::replayed},    {100, 6, g::fresh},
      {100, 4, g::fresh},    {100, 4, g::replayed},    {100, 200, g::fresh},
      {100, 137, g::fresh},  {100, 136, g::replayed},  // 64 behind the highest
      {100, 6, g::replayed}, {99, 1000, g::old_epoch}, {101, 1, g::new_epoch},
      {101, 1, g::replayed}, {100, 201, g::old_epoch}, {101, 2, g::fresh},
  };
  for (const auto& s : steps)
    EXPECT_EQ(guard.admit(s.epoch, s.counter), s.want) << s.epoch << " " << s.counter;
}

// Sender 1 is noted at 1000, so 60999 is still 59999 ms later and silent, while 61000 is a full
// 60000 and reports 3: the two held back and itself. Sender 2 has its own period and is noted at
// once.
TEST(NodeTrafficMac, DropNotesOncePerSenderPerMinute) {
  qdkey::drop_notes notes;
  unsigned long n = 0;
  EXPECT_TRUE(notes.count(1, 1000, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(notes.count(1, 2000, &n));
  EXPECT_FALSE(notes.count(1, 60999, &n));
  EXPECT_TRUE(notes.count(2, 3000, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(notes.count(1, 61000, &n));
  EXPECT_EQ(n, 3u);
}

}  // namespace
