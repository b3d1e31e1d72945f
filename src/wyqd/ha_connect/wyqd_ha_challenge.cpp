// wyqd_ha_challenge.cpp: the cluster key's challenge for remote peers.
#include "wyqd_ha_challenge.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

#include "qdgl_exc.h"
#include "qdkey.h"
#include "qdwin/peer.h"
#include "wyqd_trace.h"

namespace {

// Hashed ahead of the challenge, so both ends must hold the same bytes. The uses take sizeof less
// 1, which drops the closing NUL and leaves 12 bytes.
constexpr char kLabel[] = "WYQD-CONNECT";

using clock_type = std::chrono::steady_clock;

// Reads exactly n bytes before the deadline; false on a close, an error
// or the deadline.
bool read_exact(int fd, uint8_t* out, size_t n, clock_type::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Worked out anew on each pass, so a peer that sends byte by byte cannot stretch the wait. The
    // cast truncates: less than 1 ms left counts as 0 and ends the read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // 0 means that the peer closed the connection before all n bytes came.
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// Loops because send may take only part of the data. With MSG_NOSIGNAL a closed peer gives an
// error return instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, const uint8_t* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t k = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}


}  // namespace

bool wyqd_challenge_answer(const uint8_t key[32], const uint8_t challenge[WYQD_CHALLENGE_SIZE],
                           uint8_t out[WYQD_CHALLENGE_SIZE]) {
  // 12 label bytes and 32 challenge bytes, 44 in all.
  uint8_t text[sizeof(kLabel) - 1 + WYQD_CHALLENGE_SIZE];
  std::memcpy(text, kLabel, sizeof(kLabel) - 1);
  std::memcpy(text + sizeof(kLabel) - 1, challenge, WYQD_CHALLENGE_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(qdkey::kKeySize), text, sizeof text, out, &len) == nullptr ||
      len != WYQD_CHALLENGE_SIZE) {
    // On failure out holds zeros, not a partial result; callers must still go by the return value.
    std::memset(out, 0, WYQD_CHALLENGE_SIZE);
    return false;
  }
  return true;
}

// Only the kind of owner counts here; the uid is fetched because the call wants a place for it.
bool wyqd_peer_needs_challenge(qdgl_socket& s) {
  uid_t uid = 0;
  return qdwin::socket_peer_owner(s.native_handle(), &uid) == qdwin::peer_owner::unknown;
}

// The expected answer is computed before the challenge is sent, so the key can be wiped before the
// wait on the network.
bool wyqd_challenge_peer(qdgl_socket& s, int wait_seconds) {
  qdkey::cluster_key key{};
  std::string error;
  if (!qdkey::load_key(&key, &error)) {
    wyqd_trace("Connection refused: the client is not known to be of this machine and %s\n", error.c_str());
    return false;
  }
  uint8_t challenge[WYQD_CHALLENGE_SIZE], want[WYQD_CHALLENGE_SIZE], got[WYQD_CHALLENGE_SIZE];
  bool ok = RAND_bytes(challenge, sizeof challenge) == 1 && wyqd_challenge_answer(key.bytes, challenge, want);
  // Stands ahead of the test of ok so that both outcomes wipe the key. Unlike a plain memset, this
  // call is not optimised away.
  OPENSSL_cleanse(key.bytes, sizeof key.bytes);
  if (!ok) {
    wyqd_trace("Connection refused: no challenge could be made\n");
    return false;
  }
  const int fd = s.native_handle();
  // A wait of 0 or less becomes 1 second.
  auto deadline = clock_type::now() + std::chrono::seconds(wait_seconds > 0 ? wait_seconds : 1);
  // got is compared only after all 32 bytes were read. CRYPTO_memcmp takes the same time wherever
  // the first difference lies.
  if (!write_all(fd, challenge, sizeof challenge) || !read_exact(fd, got, sizeof got, deadline) ||
      CRYPTO_memcmp(got, want, sizeof want) != 0) {
    wyqd_trace("Connection refused: the client is not known to be of this machine and did not prove the cluster key\n");
    return false;
  }
  return true;
}

// Must run before any RPC traffic on the connection, since the raw challenge bytes come first. A
// throw here fails the client's constructor, or one try of its resend().
void wyqd_answer_challenge(qdgl_socket& s, int wait_seconds) {
  if (qdwin::socket_peer_on_machine(s.native_handle())) return;
  qdkey::cluster_key key{};
  std::string error;
  if (!qdkey::load_key(&key, &error)) {
    wyqd_trace("The cluster service is not on this machine and %s\n", error.c_str());
    throw exc_invalid_protocol_t(__FILE__, __LINE__, "exc_invalid_protocol");
  }
  uint8_t challenge[WYQD_CHALLENGE_SIZE], answer[WYQD_CHALLENGE_SIZE];
  const int fd = s.native_handle();
  auto deadline = clock_type::now() + std::chrono::seconds(wait_seconds > 0 ? wait_seconds : 1);
  bool ok = read_exact(fd, challenge, sizeof challenge, deadline) &&
            wyqd_challenge_answer(key.bytes, challenge, answer) && write_all(fd, answer, sizeof answer);
  OPENSSL_cleanse(key.bytes, sizeof key.bytes);
  if (!ok) {
    wyqd_trace("No challenge of the cluster service was answered\n");
    throw exc_invalid_protocol_t(__FILE__, __LINE__, "exc_invalid_protocol");
  }
}
