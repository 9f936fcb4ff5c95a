#pragma once
// The protocol state of one milter connection, free of any socket: packets go
// in, answers and modification requests come out through the writer. The
// server drives it from the connection's thread; tests and the fuzzer drive it
// directly.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "milter/codec.hpp"
#include "milter/handler.hpp"

namespace quorvane::milter {

class Protocol final : private Modifier {
 public:
  using Writer = std::function<base::Status(std::string_view)>;

  Protocol(Handler& handler, Writer writer) : h_(handler), write_(std::move(writer)) {}

  // Handles one whole packet. An error ends the connection: a malformed or
  // unexpected packet, a refused negotiation or a failed write.
  base::Status Handle(const Packet& p) { return Handle(p.Command, p.Data); }
  // The same for a packet that is still in the reader's buffer.
  base::Status Handle(char command, std::string_view data);
  // A leading piece of a body packet whose last piece follows through Handle;
  // lets a large body packet reach the handler without being held whole.
  base::Status BodyPiece(std::string_view bytes);

  bool Negotiated() const { return negotiated_; }
  // The mail server said quit; the connection ends.
  bool Finished() const { return finished_; }
  uint32_t Version() const { return version_; }

  // Called once when the connection ends, however it ends.
  void Close();

 private:
  std::string Macro(std::string_view name) const override;
  base::Status AddHeader(std::string_view name, std::string_view value) override;
  base::Status ChangeHeader(uint32_t index, std::string_view name, std::string_view value) override;
  base::Status InsertHeader(uint32_t index, std::string_view name, std::string_view value) override;
  base::Status Quarantine(std::string_view reason) override;

  base::Status Negotiate(std::string_view data);
  base::Status Answer(Response r);
  base::Status SendMod(const std::string& packet);
  // A stage that opens a new transaction while one is in progress aborts it.
  void AbortOpenTransaction();
  void ClearMessageMacros();

  Handler& h_;
  Writer write_;
  bool negotiated_ = false;
  bool finished_ = false;
  bool closed_ = false;
  bool in_txn_ = false;
  bool in_eom_ = false;
  uint32_t version_ = 0;
  // Macros by the stage they were sent for, most recent stage searched first.
  std::vector<std::pair<char, std::vector<std::pair<std::string, std::string>>>> macros_;
};

}  // namespace quorvane::milter
