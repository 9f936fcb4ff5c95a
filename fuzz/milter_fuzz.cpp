// libFuzzer target: arbitrary bytes from a mail server through the milter
// frame decoder, the protocol state and a live session. Any crash, hang or
// sanitizer report is a bug; refused input must only end the connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "milter/codec.hpp"
#include "milter/protocol.hpp"
#include "milter/session.hpp"
#include "milter_policy.hpp"

using namespace quorvane;

using qvfuzz::ByteDrivenPolicy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto policy = std::make_shared<ByteDrivenPolicy>();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  milter::SessionConfig cfg;
  cfg.Policy = policy;
  milter::Session s(cfg);
  size_t written = 0;
  milter::Protocol proto(s, [&written](std::string_view b) -> base::Status {
    written += b.size();
    return {};
  });

  // The daemon's own packet reader. An odd first byte starts from a
  // completed negotiation so the fuzzer spends its time on the later stages.
  milter::PacketReader reader;
  if (!in.empty() && (uint8_t(in[0]) & 1)) {
    std::string neg;
    milter::PutU32(neg, 6);
    milter::PutU32(neg, 0x3f);
    milter::PutU32(neg, 0);
    reader.Feed(milter::Encode(milter::cmd::OptNeg, neg));
    in.remove_prefix(1);
  }
  // The input arrives in two reads, so body packets also come in pieces.
  std::string_view second = in.substr(in.size() / 2);
  reader.Feed(in.substr(0, in.size() / 2));
  bool fed = false;
  while (!proto.Finished()) {
    auto item = reader.Next(proto.Negotiated());
    if (!item) break;
    if (!*item) {
      if (fed) break;
      reader.Feed(second);
      fed = true;
      continue;
    }
    auto st = (*item)->IsPiece ? proto.BodyPiece((*item)->Data) : proto.Handle((*item)->Command, (*item)->Data);
    if (!st) break;
  }
  proto.Close();
  return 0;
}
