// bench_etcd.h: the etcd 3.4 reference of the cluster service benchmarks
// (/usr/bin/etcd, Debian's etcd-server): a cluster of members on loopback
// addresses of the benchmark's own, and the v3 HTTP gateway spoken over
// keep-alive connections.
//
// Used from a benchmark's main thread (start, stop) and its client threads
// (connect, exchange, request: each on its own connection).
//
//   bench_etcd etcd;
//   if (!etcd.start(addresses, data_dir_of, &why)) ... the reference is not measured
//   int fd = bench_etcd_connect(etcd.address(1), etcd.client_port(1));
//   bench_etcd_exchange(fd, "POST", "/v3/kv/put", body, &answer, &pending);
//   bench_etcd_watch w;  w.start(etcd.address(3), etcd.client_port(3), key); w.next(&event);
//   etcd.stop();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "gsd_cluster.h"
#include "qdtest.h"

// A TCP connection to address:port with Nagle off and a 10 s read wait;
// -1 when it cannot be made.
inline int bench_etcd_connect(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// Sends all of request on fd; false when the connection fails.
inline bool bench_etcd_send(int fd, const std::string& request) {
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t k = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}

// One HTTP/1.1 exchange on a keep-alive connection: true for a 200 answer,
// its body in *answer.  *pending carries bytes read past the answer to the
// next exchange on the same connection.  Answers with a Content-Length and
// chunked ones (read to their last chunk, the chunk framing left in) are
// both taken.
inline bool bench_etcd_exchange(int fd, const std::string& method, const std::string& path,
                                const std::string& body, std::string* answer, std::string* pending) {
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: etcd\r\nConnection: keep-alive\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!bench_etcd_send(fd, request)) return false;
  std::string& in = *pending;
  char buffer[4096];
  auto more = [&] {
    const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return false;
    in.append(buffer, static_cast<size_t>(k));
    return true;
  };
  size_t head_end;
  for (int rounds = 0; (head_end = in.find("\r\n\r\n")) == std::string::npos; ++rounds)
    if (rounds > 10000 || !more()) return false;
  const std::string head = in.substr(0, head_end);
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) at = head.find("content-length: ");
  size_t end;
  if (at != std::string::npos) {
    end = head_end + 4 + std::stoul(head.substr(at + 16));
    for (int rounds = 0; in.size() < end; ++rounds)
      if (rounds > 100000 || !more()) return false;
  } else {
    size_t last;
    for (int rounds = 0; (last = in.find("\r\n0\r\n\r\n", head_end)) == std::string::npos; ++rounds)
      if (rounds > 100000 || !more()) return false;
    end = last + 7;
  }
  *answer = in.substr(head_end + 4, end - head_end - 4);
  in.erase(0, end);
  return head.rfind("HTTP/1.1 200", 0) == 0;
}

// Base64 of in (etcd's v3 gateway carries keys and values so).
inline std::string bench_etcd_b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A watch of one key on a connection of its own: POST /v3/watch, whose
// answer is a chunked stream of JSON messages, one a line.  start sends the
// create request and reads to its "created" message; next reads to the
// next message carrying events.  One thread uses a watch; each read waits
// 10 s at most.
class bench_etcd_watch {
 public:
  bench_etcd_watch() = default;
  bench_etcd_watch(const bench_etcd_watch&) = delete;
  bench_etcd_watch& operator=(const bench_etcd_watch&) = delete;
  ~bench_etcd_watch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // key as it stands (not base64); false when the watch was not created.
  bool start(const std::string& address, uint16_t port, const std::string& key) {
    fd_ = bench_etcd_connect(address, port);
    if (fd_ < 0) return false;
    const std::string body = "{\"create_request\":{\"key\":\"" + bench_etcd_b64(key) + "\"}}";
    const std::string request = "POST /v3/watch HTTP/1.1\r\nHost: etcd\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string m;
    return bench_etcd_send(fd_, request) && message(&m) && m.find("\"created\":true") != std::string::npos;
  }

  // The next message carrying events, its JSON in *event; false when the
  // stream ended, failed or stayed silent.
  bool next(std::string* event) {
    for (int skipped = 0; skipped < 1000; ++skipped) {
      if (!message(event)) return false;
      if (event->find("\"events\"") != std::string::npos) return true;
    }
    return false;
  }

 private:
  // The next line of the stream's body, without its end.
  bool message(std::string* out) {
    for (int rounds = 0; rounds < 100000; ++rounds) {
      const size_t line = body_.find('\n');
      if (line != std::string::npos) {
        *out = body_.substr(0, line);
        body_.erase(0, line + 1);
        if (!out->empty()) return true;
        continue;
      }
      if (!head_) {
        const size_t end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
          if (in_.rfind("HTTP/1.1 200", 0) != 0) return false;
          in_.erase(0, end + 4);
          head_ = true;
          continue;
        }
      } else {
        const size_t size_end = in_.find("\r\n");
        if (size_end != std::string::npos) {
          const size_t size = std::stoul(in_.substr(0, size_end), nullptr, 16);
          if (size == 0) return false;  // the stream's last chunk
          if (in_.size() >= size_end + 2 + size + 2) {
            body_.append(in_, size_end + 2, size);
            in_.erase(0, size_end + 2 + size + 2);
            continue;
          }
        }
      }
      char buffer[4096];
      const ssize_t k = ::recv(fd_, buffer, sizeof buffer, 0);
      if (k <= 0) return false;
      in_.append(buffer, static_cast<size_t>(k));
    }
    return false;
  }

  int fd_ = -1;
  bool head_ = false;  // the answer's head was read
  std::string in_;     // bytes read, not yet taken out of their chunks
  std::string body_;   // the stream's body, not yet taken as lines
};

class bench_etcd {
 public:
  // Starts a program as a member: program, arguments, the member's log
  // file; its process id, or <= 0.
  using spawner = std::function<pid_t(int member, const std::string& program,
                                      const std::vector<std::string>& args, const std::string& log)>;

  bench_etcd() = default;
  bench_etcd(const bench_etcd&) = delete;
  bench_etcd& operator=(const bench_etcd&) = delete;
  ~bench_etcd() { stop(); }

  // Starts one member on each address (member n on addresses[n - 1], data
  // in data_dir(n), its log in data_dir(n) + ".log"), through spawn if it
  // is given (a harness node's environment), else as a plain child; true
  // once a put through every member has succeeded (60 s at most).  False
  // with the reason in *why when there is no etcd or it does not serve.
  // The reason is also noted as why the ratios against etcd are not measured.
  bool start(const std::vector<std::string>& addresses, const std::function<std::string(int)>& data_dir,
             std::string* why, const spawner& spawn = nullptr) {
    const bool up = start_members(addresses, data_dir, why, spawn);
    if (!up) bench_note_missing("etcd reference: " + *why);
    return up;
  }

  // Ends every member (SIGTERM, then waits up to 10 s each).
  void stop() {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      qdtest::wait_child(p, 10000);
    }
    pids_.clear();
  }

  int members() const { return static_cast<int>(addresses_.size()); }
  const std::string& address(int n) const { return addresses_[static_cast<size_t>(n - 1)]; }
  uint16_t client_port(int) const { return client_port_; }
  // Every member's peer port (a member added later takes it too).
  uint16_t peer_port() const { return peer_port_; }

  // One POST to member n on a connection of its own; true for a 200 answer.
  bool request(int n, const std::string& path, const std::string& body, std::string* answer) const {
    const int fd = bench_etcd_connect(address(n), client_port(n));
    if (fd < 0) return false;
    std::string pending;
    const bool ok = bench_etcd_exchange(fd, "POST", path, body, answer, &pending);
    ::close(fd);
    return ok;
  }

 private:
  // Starts the members (start()).
  bool start_members(const std::vector<std::string>& addresses,
                     const std::function<std::string(int)>& data_dir, std::string* why,
                     const spawner& spawn) {
    if (access("/usr/bin/etcd", X_OK) != 0) {
      *why = "no /usr/bin/etcd (apt-get install etcd-server)";
      return false;
    }
    addresses_ = addresses;
    const int members = static_cast<int>(addresses.size());
    const std::vector<uint16_t> ports = qdtest::free_ports(2, SOCK_STREAM, addresses);
    client_port_ = ports[0];
    peer_port_ = ports[1];
    std::string initial;
    for (int n = 1; n <= members; ++n)
      initial += (n > 1 ? "," : "") + std::string("m") + std::to_string(n) + "=http://" + addresses[n - 1] + ":" +
                 std::to_string(ports[1]);
    for (int n = 1; n <= members; ++n) {
      const std::string client = "http://" + addresses[n - 1] + ":" + std::to_string(ports[0]);
      const std::string peer = "http://" + addresses[n - 1] + ":" + std::to_string(ports[1]);
      const std::string data = data_dir(n);
      const std::vector<std::string> args = {
          "--name", "m" + std::to_string(n), "--data-dir", data, "--listen-client-urls", client,
          "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
          "--initial-cluster", initial, "--initial-cluster-state", "new", "--initial-cluster-token",
          "wyqd-bench", "--log-level", "error"};
      const pid_t p = spawn ? spawn(n, "/usr/bin/etcd", args, data + ".log")
                            : gsd_cluster::spawn("/usr/bin/etcd", args, {"PATH=/usr/bin:/bin", "HOME=" + data},
                                                 "", data + ".log");
      if (p <= 0) {
        *why = "etcd member " + std::to_string(n) + " did not start";
        return false;
      }
      pids_.push_back(p);
    }
    const bool up = qdtest::wait_until(
        [&] {
          for (int n = 1; n <= members; ++n) {
            std::string answer;
            if (!request(n, "/v3/kv/put", "{\"key\":\"dXA=\",\"value\":\"dXA=\"}", &answer)) return false;
          }
          return true;
        },
        60000);
    if (!up) *why = "the etcd members did not serve";
    return up;
  }

  std::vector<std::string> addresses_;
  uint16_t client_port_ = 0;
  uint16_t peer_port_ = 0;
  std::vector<pid_t> pids_;
};

// A benchmark's load on the members: clients threads at once, client c on
// member c % members + 1, each sending each POSTs of path (body(i) for its
// i-th) one after the other on one keep-alive connection.  The seconds to
// the last answer, or -1 when a connection or an answer failed.
inline double bench_etcd_load(const bench_etcd& etcd, int clients, int each, const std::string& path,
                              const std::function<std::string(int)>& body) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      const int member = c % etcd.members() + 1;
      const int fd = bench_etcd_connect(etcd.address(member), etcd.client_port(member));
      if (fd < 0) {
        ok = false;
        return;
      }
      std::string answer, pending;
      for (int i = 0; i < each && ok; ++i)
        if (!bench_etcd_exchange(fd, "POST", path, body(i), &answer, &pending)) ok = false;
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
}

// Starts etcd's members on the first members nodes of a harness cluster
// (member n on node n's address, in its environment, the data beside its
// hives, the log in its log directory): etcd.start's answer.
inline bool bench_etcd_start_on_nodes(bench_etcd& etcd, gsd_cluster::cluster& c, int members, std::string* why) {
  std::vector<std::string> addresses;
  for (int n = 1; n <= members; ++n) addresses.push_back(c.address(n));
  return etcd.start(
      addresses, [&](int n) { return c.node_dir(n) + "/etcd"; }, why,
      [&](int n, const std::string& program, const std::vector<std::string>& args, const std::string&) {
        return c.start_client(n, program, args, c.log_dir(n) + "/etcd.log");
      });
}
