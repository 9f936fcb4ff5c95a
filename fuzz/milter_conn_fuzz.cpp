// libFuzzer target: a mail server's bytes through the daemon's own
// connection loop over a socket pair: the reads of up to 64 KiB, the
// blocking read at a packet's start and the read for its rest, the
// per-packet deadline and the answers' writes (changes held back with
// MSG_MORE). The bytes are written in pieces whose sizes the input chooses,
// from one byte to more than one read, each piece read before the next is
// written. Any crash, hang or sanitizer report is a bug; refused input must
// only end the connection.
//
// Input: one flag byte (bit 0: start from a completed negotiation), four
// bytes that choose the pieces' sizes in turn (below 128: 1 to 128 bytes;
// from 128: 2 KiB steps up to 256 KiB), then the stream.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.hpp"
#include "milter/codec.hpp"
#include "milter/server.hpp"
#include "milter_policy.hpp"

using namespace quorvane;

namespace {

size_t PieceSize(uint8_t b) {
  return b < 128 ? size_t(b) + 1 : size_t(b - 127) * 2048;
}

// Writes the stream in its pieces, waiting before each until the daemon has
// read everything before it, so each piece reaches it as reads of its own.
void WritePieces(int fd, int daemon_fd, std::string_view stream, const uint8_t plan[4],
                 const std::atomic<bool>& served) {
  for (size_t i = 0; !stream.empty(); ++i) {
    const size_t n = std::min(stream.size(), PieceSize(plan[i % 4]));
    std::string_view piece = stream.substr(0, n);
    stream.remove_prefix(n);
    while (!piece.empty()) {
      ssize_t w = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // the daemon has closed its end
      }
      piece.remove_prefix(size_t(w));
    }
    int unread = 0;
    while (!served && ::ioctl(daemon_fd, FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
    if (served) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static auto policy = std::make_shared<qvfuzz::ByteDrivenPolicy>();
  milter::Settings settings;
  settings.Network = "unix";
  // Far beyond what a run takes: the limits are part of the loop, not of the
  // input, so a run never depends on how fast the machine is.
  settings.ReadTimeout = std::chrono::seconds(20);
  settings.WriteTimeout = std::chrono::seconds(20);
  settings.NegotiationTimeout = std::chrono::seconds(20);
  static milter::Server* server = new milter::Server(policy, settings, nullptr);

  const bool negotiated = data[0] & 1;
  const uint8_t plan[4] = {data[1], data[2], data[3], data[4]};
  std::string stream;
  if (negotiated) {
    std::string neg;
    milter::PutU32(neg, 6);
    milter::PutU32(neg, 0x3f);
    milter::PutU32(neg, 0);
    stream = milter::Encode(milter::cmd::OptNeg, neg);
  }
  stream.append(reinterpret_cast<const char*>(data) + 5, size - 5);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  base::UniqueFd daemon_end(sv[0]), client_end(sv[1]);

  std::atomic<bool> served{false};
  // The answers are read as they come, so the daemon's writes never wait on
  // a full socket.
  std::thread answers([fd = client_end.Get()] {
    char buf[65536];
    while (true) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      return;
    }
  });
  std::thread writer([&] {
    WritePieces(client_end.Get(), daemon_end.Get(), stream, plan, served);
    ::shutdown(client_end.Get(), SHUT_WR);
  });

  (void)server->ServeConnection(base::Context::Background(), daemon_end.Get());
  served = true;
  ::shutdown(daemon_end.Get(), SHUT_RDWR);
  writer.join();
  answers.join();
  return 0;
}
