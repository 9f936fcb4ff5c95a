/*
 * Drives one milter connection: each decoded packet goes to Handle, which checks the connection
 * state, calls the matching Handler method and writes the answer through write_. Negotiation must
 * come first, and after Quit every packet is refused. Macro sets are kept in macros_ sorted from
 * the latest stage to the earliest, so that Macro finds the most recent value first. While
 * EndOfMessage runs, the Protocol serves as the handler's Modifier, and its header and quarantine
 * requests go out only in that window. Close runs the handler's Cleanup at most once, and only if
 * negotiation succeeded.
 */
#include "milter/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/release.hpp"

namespace quorvane::milter {

using base::Fail;
using base::Status;

char ResponseCode(Response r) {
  // Continue and any value not listed map to the continue code.
  switch (r) {
    case Response::Accept: return reply::Accept;
    case Response::Reject: return reply::Reject;
    case Response::TempFail: return reply::TempFail;
    case Response::Continue: break;
  }
  return reply::Continue;
}

namespace {

// Order of the stages a macro set can belong to; later stages are searched first.
int StageRank(char stage) {
  switch (stage) {
    case cmd::Connect: return 0;
    case cmd::Helo: return 1;
    case cmd::Mail: return 2;
    case cmd::Rcpt: return 3;
    case cmd::Data: return 4;
    case cmd::Header: return 5;
    case cmd::EndHeaders: return 6;
    case cmd::Body: return 7;
    case cmd::BodyEnd: return 8;
    // A stage with rank -1 has its macro set dropped in Handle.
    default: return -1;
  }
}

std::string_view BareMacroName(std::string_view n) {
  // Stripping the braces lets "{name}" and "name" match each other in either form.
  if (n.size() >= 2 && n.front() == '{' && n.back() == '}') return n.substr(1, n.size() - 2);
  return n;
}

}  // namespace

Status Protocol::Answer(Response r) {
  char code = ResponseCode(r);
  // The bare code is sent with empty data, so every answer is a five-byte frame.
  return write_(std::string_view(Encode(code)));
}

Status Protocol::Negotiate(std::string_view data) {
  auto on = DecodeOptneg(data);
  if (!on) return std::unexpected(on.error());
  if (on->Version < MinVersion || on->Version > MaxVersion)
    return Fail(fmt::format("unsupported protocol version {}", on->Version));
  // Every requested action bit must be offered; extra bits in the offer are ignored.
  if ((on->Actions & RequestedActions) != RequestedActions)
    return Fail(fmt::format("mail server offers actions 0x{:x}, need 0x{:x}", on->Actions, RequestedActions));
  version_ = on->Version;
  // If the reply cannot be written, negotiated_ stays false and NewConnection is never called.
  if (auto st = write_(EncodeOptneg(version_, RequestedActions, RequestedProtocol)); !st) return st;
  negotiated_ = true;
  h_.NewConnection();
  return {};
}

void Protocol::AbortOpenTransaction() {
  if (!in_txn_) return;
  in_txn_ = false;
  h_.Abort();
}

void Protocol::ClearMessageMacros() {
  // Sets for Mail and every later stage are removed, and the Connect and Helo sets stay for the
  // next message on the connection.
  std::erase_if(macros_, [](const auto& m) { return StageRank(m.first) >= StageRank(cmd::Mail); });
}

Status Protocol::BodyPiece(std::string_view bytes) {
  if (!negotiated_) return Fail("body before negotiation");
  // The handler's response to a piece is not sent, because the mail server gets one answer for
  // each packet, and that answer follows the packet's last part, which arrives through Handle.
  h_.BodyChunk(bytes);
  return {};
}

Status Protocol::Handle(char command, std::string_view data) {
  if (finished_) return Fail("packet after quit");
  if (!negotiated_) {
    if (command != cmd::OptNeg)
      return Fail(fmt::format("expected negotiation, got command 0x{:02x}", uint8_t(command)));
    return Negotiate(data);
  }
  switch (command) {
    case cmd::OptNeg: return Fail("repeated negotiation");
    case cmd::Macro: {
      auto m = DecodeMacros(data);
      if (!m) return std::unexpected(m.error());
      if (StageRank(m->Stage) < 0) return {};  // macros for a stage we never look at
      // A new set for a stage already stored replaces that stage's pairs rather than merging with
      // them.
      auto it = std::find_if(macros_.begin(), macros_.end(), [&](const auto& e) { return e.first == m->Stage; });
      if (it == macros_.end()) {
        macros_.emplace_back(m->Stage, std::move(m->Pairs));
      } else {
        it->second = std::move(m->Pairs);
      }
      std::sort(macros_.begin(), macros_.end(),
                [](const auto& a, const auto& b) { return StageRank(a.first) > StageRank(b.first); });
      return {};
    }
    case cmd::Connect: {
      auto ci = DecodeConnect(data);
      if (!ci) return std::unexpected(ci.error());
      // A Connect, a Helo or a new Mail ends any open transaction, so the handler sees Abort
      // before the new stage begins.
      AbortOpenTransaction();
      return Answer(h_.Connect(ci->Host, ci->Family, ci->Port, ci->Address));
    }
    case cmd::Helo: {
      auto parts = SplitCstrings(data);
      AbortOpenTransaction();
      return Answer(h_.Helo(parts.empty() ? std::string_view{} : std::string_view(parts[0])));
    }
    case cmd::Mail: {
      auto a = DecodeAddress(data);
      if (!a) return std::unexpected(a.error());
      AbortOpenTransaction();
      in_txn_ = true;
      return Answer(h_.MailFrom(a->Addr, a->Args));
    }
    case cmd::Rcpt: {
      auto a = DecodeAddress(data);
      if (!a) return std::unexpected(a.error());
      return Answer(h_.RcptTo(a->Addr, a->Args));
    }
    case cmd::Data: return Answer(h_.Data());
    case cmd::Header: {
      auto hv = DecodeHeader(data);
      if (!hv) return std::unexpected(hv.error());
      return Answer(h_.Header(hv->first, hv->second));
    }
    case cmd::EndHeaders: return Answer(h_.Headers());
    case cmd::Body: return Answer(h_.BodyChunk(data));
    case cmd::BodyEnd: {
      // The large values of the message's scoring are freed after its
      // answer (and the decision rows before it), not before.
      const base::ReleaseScope release_after_answer;
      // The trailing data is passed on as a final chunk, and the handler's response to it is
      // ignored in favour of the end-of-message answer.
      if (!data.empty()) h_.BodyChunk(data);
      // in_eom_ is true only while EndOfMessage runs, which is when SendMod accepts changes.
      in_eom_ = true;
      Response r = h_.EndOfMessage(*this);
      in_eom_ = false;
      in_txn_ = false;
      ClearMessageMacros();
      return Answer(r);
    }
    case cmd::Abort:
      // Abort gets no answer; the handler is called even when no transaction is open.
      in_txn_ = false;
      h_.Abort();
      ClearMessageMacros();
      return {};
    case cmd::Unknown: {
      auto parts = SplitCstrings(data);
      return Answer(h_.Unknown(parts.empty() ? std::string_view{} : std::string_view(parts[0])));
    }
    case cmd::Quit: finished_ = true; return {};
    case cmd::QuitNewConn:
      // A reset for a new connection clears every macro set, including Connect and Helo, and does
      // not call Abort.
      in_txn_ = false;
      macros_.clear();
      h_.NewConnection();
      return {};
    default: return Fail(fmt::format("unknown command 0x{:02x}", uint8_t(command)));
  }
}

void Protocol::Close() {
  // Repeated calls do nothing.
  if (closed_) return;
  closed_ = true;
  if (negotiated_) h_.Cleanup();
}

std::string Protocol::Macro(std::string_view name) const {
  std::string_view want = BareMacroName(name);
  // The first match wins, and because the list is sorted by stage rank in descending order, a
  // later stage's value shadows an earlier one.
  for (const auto& [stage, pairs] : macros_)
    for (const auto& [k, v] : pairs)
      if (BareMacroName(k) == want) return v;
  return {};
}

Status Protocol::SendMod(const std::string& packet) {
  if (!in_eom_) return Fail("message changes are only possible at end of message");
  return write_(packet);
}

Status Protocol::AddHeader(std::string_view name, std::string_view value) {
  return SendMod(EncodeAddHeader(name, value));
}

Status Protocol::ChangeHeader(uint32_t index, std::string_view name, std::string_view value) {
  return SendMod(EncodeChangeHeader(index, name, value));
}

Status Protocol::InsertHeader(uint32_t index, std::string_view name, std::string_view value) {
  return SendMod(EncodeInsertHeader(index, name, value));
}

Status Protocol::Quarantine(std::string_view reason) {
  return SendMod(EncodeQuarantine(reason));
}

}  // namespace quorvane::milter
