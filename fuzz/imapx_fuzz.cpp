// Feeds arbitrary server bytes to the IMAP response reader: a greeting, then
// the answers to a fetch and a listing. It must end every command with a
// result or an error, never crash, hang or hold more than its limits allow.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "imapx/conn.hpp"
#include "imapx/imapx.hpp"
#include "imapx/protocol.hpp"

using namespace quorvane::imapx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The server's side: the input, then the end of the stream; what the
  // client writes is drained so its commands never block.
  std::thread server([fd = fds[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  {
    auto session = std::make_shared<Session>(std::shared_ptr<Conn>(Conn::Adopt(fds[0])), std::chrono::seconds(5));
    auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
    if (session->Greeting(deadline())) {
      (void)session->UidFetch(
          "1:*", "(UID BODY.PEEK[])",
          [](FetchItem item) {
            if (item.Body) {
              if (item.Body->size() > MaxMessageBytes) std::abort();
              (void)ParseRawMessage(*item.Body, {});
            }
          },
          deadline());
      (void)session->List(
          "", "*", [](ListItem item) { (void)DecodeMailbox(item.Name); }, deadline());
    }
    session->Conn()->Abort();
  }
  server.join();
  return 0;
}
