#include "milter/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::milter {

using base::fail;
using base::Status;

char response_code(Response r) {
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
int stage_rank(char stage) {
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
    default: return -1;
  }
}

std::string_view bare_macro_name(std::string_view n) {
  if (n.size() >= 2 && n.front() == '{' && n.back() == '}') return n.substr(1, n.size() - 2);
  return n;
}

}  // namespace

Status Protocol::answer(Response r) {
  char code = response_code(r);
  return write_(std::string_view(encode(code)));
}

Status Protocol::negotiate(std::string_view data) {
  auto on = decode_optneg(data);
  if (!on) return std::unexpected(on.error());
  if (on->version < kMinVersion || on->version > kMaxVersion)
    return fail(fmt::format("unsupported protocol version {}", on->version));
  if ((on->actions & kRequestedActions) != kRequestedActions)
    return fail(fmt::format("mail server offers actions 0x{:x}, need 0x{:x}", on->actions, kRequestedActions));
  version_ = on->version;
  if (auto st = write_(encode_optneg(version_, kRequestedActions, kRequestedProtocol)); !st) return st;
  negotiated_ = true;
  h_.NewConnection();
  return {};
}

void Protocol::abort_open_transaction() {
  if (!in_txn_) return;
  in_txn_ = false;
  h_.Abort();
}

void Protocol::clear_message_macros() {
  std::erase_if(macros_, [](const auto& m) { return stage_rank(m.first) >= stage_rank(cmd::Mail); });
}

Status Protocol::BodyPiece(std::string_view bytes) {
  if (!negotiated_) return fail("body before negotiation");
  h_.BodyChunk(bytes);
  return {};
}

Status Protocol::Handle(const Packet& p) {
  if (finished_) return fail("packet after quit");
  if (!negotiated_) {
    if (p.command != cmd::OptNeg)
      return fail(fmt::format("expected negotiation, got command 0x{:02x}", uint8_t(p.command)));
    return negotiate(p.data);
  }
  switch (p.command) {
    case cmd::OptNeg: return fail("repeated negotiation");
    case cmd::Macro: {
      auto m = decode_macros(p.data);
      if (!m) return std::unexpected(m.error());
      if (stage_rank(m->stage) < 0) return {};  // macros for a stage we never look at
      auto it = std::find_if(macros_.begin(), macros_.end(), [&](const auto& e) { return e.first == m->stage; });
      if (it == macros_.end()) {
        macros_.emplace_back(m->stage, std::move(m->pairs));
      } else {
        it->second = std::move(m->pairs);
      }
      std::sort(macros_.begin(), macros_.end(),
                [](const auto& a, const auto& b) { return stage_rank(a.first) > stage_rank(b.first); });
      return {};
    }
    case cmd::Connect: {
      auto ci = decode_connect(p.data);
      if (!ci) return std::unexpected(ci.error());
      abort_open_transaction();
      return answer(h_.Connect(ci->host, ci->family, ci->port, ci->address));
    }
    case cmd::Helo: {
      auto parts = split_cstrings(p.data);
      abort_open_transaction();
      return answer(h_.Helo(parts.empty() ? std::string_view{} : std::string_view(parts[0])));
    }
    case cmd::Mail: {
      auto a = decode_address(p.data);
      if (!a) return std::unexpected(a.error());
      abort_open_transaction();
      in_txn_ = true;
      return answer(h_.MailFrom(a->addr, a->args));
    }
    case cmd::Rcpt: {
      auto a = decode_address(p.data);
      if (!a) return std::unexpected(a.error());
      return answer(h_.RcptTo(a->addr, a->args));
    }
    case cmd::Data: return answer(h_.Data());
    case cmd::Header: {
      auto hv = decode_header(p.data);
      if (!hv) return std::unexpected(hv.error());
      return answer(h_.Header(hv->first, hv->second));
    }
    case cmd::EndHeaders: return answer(h_.Headers());
    case cmd::Body: return answer(h_.BodyChunk(p.data));
    case cmd::BodyEnd: {
      if (!p.data.empty()) h_.BodyChunk(p.data);
      in_eom_ = true;
      Response r = h_.EndOfMessage(*this);
      in_eom_ = false;
      in_txn_ = false;
      clear_message_macros();
      return answer(r);
    }
    case cmd::Abort:
      in_txn_ = false;
      h_.Abort();
      clear_message_macros();
      return {};
    case cmd::Unknown: {
      auto parts = split_cstrings(p.data);
      return answer(h_.Unknown(parts.empty() ? std::string_view{} : std::string_view(parts[0])));
    }
    case cmd::Quit: finished_ = true; return {};
    case cmd::QuitNewConn:
      in_txn_ = false;
      macros_.clear();
      h_.NewConnection();
      return {};
    default: return fail(fmt::format("unknown command 0x{:02x}", uint8_t(p.command)));
  }
}

void Protocol::Close() {
  if (closed_) return;
  closed_ = true;
  if (negotiated_) h_.Cleanup();
}

std::string Protocol::Macro(std::string_view name) const {
  std::string_view want = bare_macro_name(name);
  for (const auto& [stage, pairs] : macros_)
    for (const auto& [k, v] : pairs)
      if (bare_macro_name(k) == want) return v;
  return {};
}

Status Protocol::send_mod(const std::string& packet) {
  if (!in_eom_) return fail("message changes are only possible at end of message");
  return write_(packet);
}

Status Protocol::AddHeader(std::string_view name, std::string_view value) {
  return send_mod(encode_add_header(name, value));
}

Status Protocol::ChangeHeader(uint32_t index, std::string_view name, std::string_view value) {
  return send_mod(encode_change_header(index, name, value));
}

Status Protocol::InsertHeader(uint32_t index, std::string_view name, std::string_view value) {
  return send_mod(encode_insert_header(index, name, value));
}

Status Protocol::Quarantine(std::string_view reason) {
  return send_mod(encode_quarantine(reason));
}

}  // namespace quorvane::milter
