/*
 * Encodes IMAP command arguments and mailbox names and runs one tagged command at a time over a
 * Conn. Run checks and writes the command, sending non-printable arguments as synchronizing
 * literals, then ReadUntilTagged reads responses until the matching tag, handing each untagged one
 * to a callback that parses it with ReadValue, as List and UidFetch do. All reading goes through
 * buf_ and pos_, filled by Fill under the current command's deadline, with per-response caps on
 * line length, text, items and literal bytes. Transport and parse failures pass through Fail,
 * which records broken_ and aborts the connection so later commands are refused.
 */
#include "imapx/protocol.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvane::imapx {

namespace {

// Bytes requested per Fill, and also the consumed prefix length past which Fill compacts the
// buffer.
constexpr size_t ReadChunk = size_t{64} * 1024;
// Deepest list nesting ReadValue accepts; each level is one recursive call.
constexpr int MaxDepth = 32;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most 10 digits, summed in 64 bits, so "4294967296" is rejected instead of wrapping; leading
// zeros are accepted.
std::optional<uint32_t> ParseU32(std::string_view s) {
  if (!AllDigits(s) || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Fetch attribute names whose section part "[...]" may hold blanks and parentheses.
bool TakesSection(std::string_view atom) {
  // Called with the atom text read so far, before its '[', so "BODY.PEEK[HEADER.FIELDS (FROM)]"
  // stays one atom.
  std::string u = Upper(atom);
  return u == "BODY" || u == "BODY.PEEK" || u == "BINARY" || u == "BINARY.PEEK" || u == "BINARY.SIZE";
}

// The modified base64 alphabet of IMAP mailbox names, with ',' where standard base64 has '/'; a
// character's index is its 6-bit value.
constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int B64Value(char c) {
  auto p = B64.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

}  // namespace

base::Result<ArgForm> FormOf(std::string_view s) {
  // Any byte outside printable ASCII, UTF-8 included, forces a literal; NUL is refused since
  // neither form can carry it. "Inbox" is Quoted, a password holding "é" is Literal.
  bool printable = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0) return base::Fail("argument holds a NUL byte", base::ErrorKind::Validation);
    if (u < 0x20 || u > 0x7e) printable = false;
  }
  return printable ? ArgForm::Quoted : ArgForm::Literal;
}

std::string QuoteArg(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    // Only quote and backslash need escaping inside a quoted string: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string EncodeMailbox(std::string_view utf8) {
  std::string out;
  std::u16string pending;
  // Emits pending UTF-16 units as &...-, 16 bits in per unit and 6 bits out per character, the
  // last 1 to 5 bits zero-padded. One unit 0x00E9 gives "AO" from 12 bits and "k" from the 4 left,
  // so é becomes "&AOk-".
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int nbits = 0;
    for (char16_t u : pending) {
      // Only the low nbits of bits matter; nbits is below 6 before each unit, so at most 21 bits
      // are live and the bits shifted out at the top are never read.
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out += B64[(bits >> nbits) & 0x3f];
      }
    }
    if (nbits > 0) out += B64[(bits << (6 - nbits)) & 0x3f];
    out += '-';
    pending.clear();
  };
  while (!utf8.empty()) {
    auto [r, width] = base::DecodeRune(utf8);
    utf8.remove_prefix(width);
    // Printable ASCII is written as itself after flushing any pending run; '&' alone is escaped as
    // "&-".
    if (r >= 0x20 && r <= 0x7e) {
      flush();
      if (r == '&')
        out += "&-";
      else
        out += static_cast<char>(r);
      continue;
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 gives v 0xF600 and units 0xD83D,
    // 0xDE00.
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      pending += static_cast<char16_t>(0xD800 + (v >> 10));
      pending += static_cast<char16_t>(0xDC00 + (v & 0x3ff));
    } else {
      pending += static_cast<char16_t>(r);
    }
  }
  flush();
  return out;
}

std::string DecodeMailbox(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    auto u = static_cast<unsigned char>(c);
    // Any failure returns the name unchanged, so a name that is not in modified UTF-7, or is
    // malformed, still shows as its raw bytes.
    if (u < 0x20 || u > 0x7e) return std::string(in);
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = in.find('-', i + 1);
    if (end == std::string_view::npos) return std::string(in);
    // "&-" is a literal '&'.
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::u16string units;
    uint32_t bits = 0;
    int nbits = 0;
    for (size_t j = i + 1; j < end; ++j) {
      int v = B64Value(in[j]);
      if (v < 0) return std::string(in);
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      // Every 16 bits collected make one UTF-16 unit; fewer than 16 bits left at the '-' are
      // padding and dropped. "AOk" gives 18 bits: unit 0x00E9 and 2 zero bits.
      if (nbits >= 16) {
        nbits -= 16;
        units += static_cast<char16_t>((bits >> nbits) & 0xffff);
      }
    }
    if (units.empty()) return std::string(in);
    for (size_t k = 0; k < units.size(); ++k) {
      char32_t r = units[k];
      // A high surrogate must be followed by a low one, and 0x10000 + (high - 0xD800) * 1024 +
      // (low - 0xDC00) rebuilds the code point; a lone surrogate of either kind returns the name
      // raw.
      if (r >= 0xD800 && r <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::string(in);
        r = 0x10000 + ((r - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        return std::string(in);
      }
      base::AppendUtf8(out, r);
    }
    i = end + 1;
  }
  return out;
}

std::string UidRange(uint32_t since) {
  // Adds one in 64 bits: since 41 gives "42:*", and since 4294967295 gives "4294967296:*" instead
  // of wrapping to "0:*".
  return fmt::format("{}:*", static_cast<uint64_t>(since) + 1);
}

Session::Session(std::shared_ptr<imapx::Conn> conn, std::chrono::nanoseconds cmd_timeout)
    : conn_(std::move(conn)), cmd_timeout_(cmd_timeout) {}

base::Status Session::Acquire(const base::Context& ctx) {
  return turn_.Lock(ctx);
}

void Session::Release() {
  turn_.Unlock();
}

void Session::WaitIdle() {
  turn_.WaitUnlocked();
}

base::Status Session::Fail(base::Error e) {
  // Keeps only the first failure; aborting the connection also ends any I/O blocked on it, and Run
  // refuses every later command.
  if (!broken_) broken_ = e;
  conn_->Abort();
  return base::Fail(std::move(e));
}

base::Status Session::Fill() {
  // With everything consumed the buffer starts over; otherwise the consumed prefix is dropped only
  // once it passes ReadChunk, so unread bytes move at most once per 64 KiB consumed.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > ReadChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  // Grows by a whole chunk for the read, then shrinks to what arrived; a failed read restores the
  // old size.
  buf_.resize(old + ReadChunk);
  auto n = conn_->ReadSome(buf_.data() + old, ReadChunk, deadline_);
  if (!n) {
    buf_.resize(old);
    // An EOF after an untagged BYE carries the server's stated reason.
    if (!bye_.empty() && n.error().Text() == "EOF") return base::Fail("server closed the connection: " + bye_);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  return {};
}

base::Result<char> Session::Peek() {
  if (pos_ >= buf_.size()) {
    if (auto st = Fill(); !st) return std::unexpected(st.error());
  }
  return buf_[pos_];
}

base::Result<char> Session::Get() {
  auto c = Peek();
  if (!c) return c;
  ++pos_;
  // Every byte read through Get counts against the current line and the whole response; literal
  // bodies are copied straight from buf_ and count against neither.
  if (++line_len_ > MaxLineBytes) return base::Fail(fmt::format("response line longer than {} bytes", MaxLineBytes));
  if (++response_text_ > MaxResponseTextBytes)
    return base::Fail(fmt::format("response longer than {} bytes outside its literals", MaxResponseTextBytes));
  return c;
}

base::Status Session::Expect(char want) {
  auto c = Get();
  if (!c) return std::unexpected(c.error());
  if (*c != want) return base::Fail(fmt::format("malformed response: expected {:?}, got {:?}", want, *c));
  return {};
}

base::Status Session::ExpectCrlf() {
  auto c = Get();
  if (!c) return std::unexpected(c.error());
  // A bare LF is also accepted as a line end.
  if (*c == '\r') {
    c = Get();
    if (!c) return std::unexpected(c.error());
  }
  if (*c != '\n') return base::Fail("malformed response: expected end of line");
  line_len_ = 0;
  return {};
}

base::Result<std::string> Session::ReadToken() {
  std::string out;
  while (true) {
    auto c = Peek();
    if (!c) return std::unexpected(c.error());
    // Stops before a space or line end without consuming it, so the caller can Expect the
    // separator; an empty token is possible.
    if (*c == ' ' || *c == '\r' || *c == '\n') return out;
    if (auto g = Get(); !g) return std::unexpected(g.error());
    out += *c;
  }
}

base::Result<std::string> Session::ReadText() {
  std::string out;
  while (true) {
    auto c = Get();
    if (!c) return std::unexpected(c.error());
    if (*c == '\n') break;
    out += *c;
  }
  // Reads through the LF, drops one CR before it and starts a new line count.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  line_len_ = 0;
  return out;
}

base::Status Session::SkipRest() {
  while (true) {
    auto line = ReadText();
    if (!line) return std::unexpected(line.error());
    // A line that ends in "{n}" announces a literal: skip it and its continuation.
    std::string_view l = *line;
    if (l.empty() || l.back() != '}') return {};
    auto open = l.rfind('{');
    if (open == std::string_view::npos) return {};
    // The digits between '{' and the closing '}', with a trailing '+' removed; "* 3 FETCH (BODY[]
    // {120}" gives 120, and after those bytes the loop reads the continuation line, such as ")".
    std::string_view num = l.substr(open + 1, l.size() - open - 2);
    if (!num.empty() && num.back() == '+') num.remove_suffix(1);
    // 19 digits always fit in 64 bits; anything else is treated as ordinary text that happens to
    // end in '}'.
    if (!AllDigits(num) || num.size() > 19) return {};
    uint64_t n = 0;
    for (char c : num) n = n * 10 + static_cast<uint64_t>(c - '0');
    bool oversized = false;
    literal_budget_ = 0;  // nothing of a skipped response is kept
    if (auto r = ReadLiteralBody(n, &oversized); !r) return std::unexpected(r.error());
  }
}

base::Result<uint64_t> Session::ReadLiteralSize() {
  auto c = Get();
  if (!c) return std::unexpected(c.error());
  if (*c == '~') {  // literal8
    c = Get();
    if (!c) return std::unexpected(c.error());
  }
  if (*c != '{') return base::Fail("malformed literal");
  uint64_t n = 0;
  int digits = 0;
  while (true) {
    c = Get();
    if (!c) return std::unexpected(c.error());
    if (*c >= '0' && *c <= '9') {
      // Capped at 19 digits so n cannot overflow; "{}" with no digits is malformed.
      if (++digits > 19) return base::Fail("malformed literal: size too large");
      n = n * 10 + static_cast<uint64_t>(*c - '0');
      continue;
    }
    break;
  }
  if (digits == 0) return base::Fail("malformed literal");
  if (*c == '+') {
    c = Get();
    if (!c) return std::unexpected(c.error());
  }
  if (*c != '}') return base::Fail("malformed literal");
  // The size must end the line; the literal's bytes start on the next one.
  if (auto st = ExpectCrlf(); !st) return std::unexpected(st.error());
  return n;
}

base::Result<std::string> Session::ReadLiteralBody(uint64_t n, bool* oversized) {
  std::string out;
  *oversized = n > literal_budget_;
  if (!*oversized) literal_budget_ -= n;
  // The announced size is only a claim: memory grows with the bytes that
  // actually arrive, a slice at a time.
  constexpr uint64_t slice = 1 << 20;
  uint64_t got = 0;
  while (got < n) {
    // Bytes already buffered are taken first; beyond them a kept literal is read straight into out
    // rather than through buf_.
    if (pos_ < buf_.size()) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n - got, buf_.size() - pos_));
      if (!*oversized) out.append(buf_.data() + pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    // Dropped bytes pass through buf_ a chunk at a time and are discarded as they are consumed.
    if (*oversized) {
      if (auto st = Fill(); !st) return std::unexpected(st.error());
      continue;
    }
    size_t want = static_cast<size_t>(std::min(n - got, slice));
    if (out.capacity() < got + want) {
      // Grown by doubling, but never past the announced size: a string's own
      // growth would hold up to twice a message just over a power of two.
      std::string bigger;
      // For n = 3 MiB in 1 MiB slices the capacity goes 1, 2, then 3 MiB, never 4.
      bigger.reserve(static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(2 * out.capacity(), got + want))));
      bigger.assign(out);
      out.swap(bigger);
    }
    out.resize(static_cast<size_t>(got) + want);
    auto r = conn_->ReadSome(out.data() + got, want, deadline_);
    if (!r) return std::unexpected(r.error());
    // ReadSome may return fewer bytes than asked; out is trimmed to what arrived and the loop asks
    // again.
    got += *r;
    out.resize(static_cast<size_t>(got));
  }
  // A literal ends mid-line, but its bytes do not count toward that line's length.
  line_len_ = 0;
  return out;
}

base::Result<Value> Session::ReadValue(int depth) {
  // response_items_ counts every value in the response, nested ones included, not just those at
  // the top level.
  if (depth > MaxDepth) return base::Fail("malformed response: lists nested too deeply");
  if (++response_items_ > MaxResponseItems)
    return base::Fail(fmt::format("response holds more than {} items", MaxResponseItems));
  auto c = Peek();
  if (!c) return std::unexpected(c.error());
  Value v;
  if (*c == '(') {
    if (auto g = Get(); !g) return std::unexpected(g.error());
    v.Kind = Value::Kind::List;
    while (true) {
      c = Peek();
      if (!c) return std::unexpected(c.error());
      // Spaces between items are skipped; their number is not checked.
      if (*c == ')' || *c == ' ') {
        if (auto g = Get(); !g) return std::unexpected(g.error());
        if (*c == ')') return v;
        continue;
      }
      // A list must close on the same line, apart from literals inside it, which span lines.
      if (*c == '\r' || *c == '\n') return base::Fail("malformed response: unterminated list");
      auto item = ReadValue(depth + 1);
      if (!item) return item;
      v.Items.push_back(std::move(*item));
    }
  }
  if (*c == '"') {
    if (auto g = Get(); !g) return std::unexpected(g.error());
    v.Kind = Value::Kind::String;
    while (true) {
      auto q = Get();
      if (!q) return std::unexpected(q.error());
      if (*q == '"') return v;
      if (*q == '\r' || *q == '\n') return base::Fail("malformed response: unterminated quoted string");
      // A backslash makes the next byte part of the text as it is.
      if (*q == '\\') {
        q = Get();
        if (!q) return std::unexpected(q.error());
      }
      v.Text += *q;
    }
  }
  if (*c == '{' || *c == '~') {
    auto n = ReadLiteralSize();
    if (!n) return std::unexpected(n.error());
    bool oversized = false;
    auto body = ReadLiteralBody(*n, &oversized);
    if (!body) return std::unexpected(body.error());
    // An oversized literal keeps only its announced size, with empty Text.
    if (oversized) {
      v.Kind = Value::Kind::Oversized;
      v.Size = *n;
    } else {
      v.Kind = Value::Kind::String;
      v.Text = std::move(*body);
    }
    return v;
  }
  v.Kind = Value::Kind::Atom;
  int brackets = 0;
  while (true) {
    c = Peek();
    if (!c) return std::unexpected(c.error());
    char ch = *c;
    if (ch == '\r' || ch == '\n') break;
    // Inside brackets, spaces and parentheses belong to the atom, as in BODY[HEADER.FIELDS
    // (FROM)]; a bracket opens only after a section-taking name or inside another bracket.
    if (brackets == 0 && (ch == ' ' || ch == '(' || ch == ')')) break;
    if (ch == '[' && (brackets > 0 || TakesSection(v.Text))) ++brackets;
    if (ch == ']' && brackets > 0) --brackets;
    if (auto g = Get(); !g) return std::unexpected(g.error());
    v.Text += ch;
  }
  // Nothing read, for example a value starting with ')' outside a list; the offending byte is
  // named.
  if (v.Text.empty()) return base::Fail(fmt::format("malformed response: unexpected {:?}", *c));
  // NIL in any case becomes the Nil kind with no text; a quoted "NIL" stays a String.
  if (Upper(v.Text) == "NIL") {
    v.Kind = Value::Kind::Nil;
    v.Text.clear();
  }
  return v;
}

base::Result<std::string> Session::ReadAString() {
  auto v = ReadValue();
  if (!v) return std::unexpected(v.error());
  // Nil, List and Oversized values are not accepted as strings.
  if (v->Kind == Value::Kind::Atom || v->Kind == Value::Kind::String) return std::move(v->Text);
  return base::Fail("malformed response: expected a string");
}

base::Result<bool> Session::ReadUntilTagged(const std::string& tag, const UntaggedFn& on_untagged,
                                            bool want_continuation, std::string* status, std::string* text) {
  while (true) {
    // Each response starts with a full literal budget and zeroed line, text and item counts, so
    // the limits apply per response, not per command.
    literal_budget_ = MaxMessageBytes;
    line_len_ = 0;
    response_text_ = 0;
    response_items_ = 0;
    auto tok = ReadToken();
    if (!tok) return std::unexpected(tok.error());
    // A continuation request ends the wait only while a literal is being sent; otherwise it is
    // read and ignored.
    if (*tok == "+") {
      auto rest = ReadText();
      if (!rest) return std::unexpected(rest.error());
      if (want_continuation) return false;
      continue;
    }
    if (*tok == "*") {
      if (auto st = Expect(' '); !st) return std::unexpected(st.error());
      auto name = ReadToken();
      if (!name) return std::unexpected(name.error());
      uint32_t number = 0;
      // A numeric first word, as in "* 12 FETCH", is the message number, and the name follows it.
      if (auto n = ParseU32(*name)) {
        number = *n;
        if (auto st = Expect(' '); !st) return std::unexpected(st.error());
        name = ReadToken();
        if (!name) return std::unexpected(name.error());
      }
      std::string upper = Upper(*name);
      // BYE does not end the loop: its text is kept for Fill, which adds it to a later EOF; an
      // empty text becomes "BYE".
      if (upper == "BYE") {
        auto rest = ReadText();
        if (!rest) return std::unexpected(rest.error());
        bye_ = std::string(base::ValidUtf8(*rest));
        if (bye_.size() > 1 && bye_[0] == ' ') bye_.erase(0, 1);
        if (bye_.empty()) bye_ = "BYE";
        continue;
      }
      if (on_untagged) {
        // The callback reads from just after the name; SkipRest then consumes whatever it left,
        // the line end included. A callback error ends the command.
        if (auto st = on_untagged(upper, number); !st) return std::unexpected(st.error());
      }
      if (auto st = SkipRest(); !st) return std::unexpected(st.error());
      continue;
    }
    // The tagged completion: the status uppercased, such as "OK", "NO" or "BAD", and the text
    // without its leading space, made valid UTF-8.
    if (*tok == tag) {
      if (auto st = Expect(' '); !st) return std::unexpected(st.error());
      auto st = ReadToken();
      if (!st) return std::unexpected(st.error());
      *status = Upper(*st);
      auto rest = ReadText();
      if (!rest) return std::unexpected(rest.error());
      std::string_view r = *rest;
      if (!r.empty() && r[0] == ' ') r.remove_prefix(1);
      *text = base::ValidUtf8(r);
      return true;
    }
    // A line starting with a space or a line end gives an empty first token.
    if (tok->empty()) return base::Fail("malformed response: empty line");
    // A completion for some other tag: not ours to act on.
    if (auto st = SkipRest(); !st) return std::unexpected(st.error());
  }
}

base::Status Session::Run(std::string_view verb, const std::vector<Arg>& args, const UntaggedFn& on_untagged,
                          Clock::time_point deadline) {
  // A session that failed before, or logged out, sends nothing.
  if (broken_) return base::FailWrap(*broken_, "connection unusable after an earlier failure");
  // Every argument is checked before anything is sent, so a refused one
  // leaves no half-written command behind.
  std::vector<ArgForm> forms;
  for (const auto& a : args) {
    // Arguments not marked Astring are sent verbatim, like a UID set or a fetch item list; only
    // astrings are quoted or sent as literals.
    if (!a.Astring) {
      forms.push_back(ArgForm::Quoted);
      continue;
    }
    auto f = FormOf(a.Text);
    if (!f) return std::unexpected(f.error());
    forms.push_back(*f);
  }
  deadline_ = deadline;
  // Tags run A0000, A0001 and onward, and ReadUntilTagged matches them exactly.
  std::string tag = fmt::format("A{:04}", next_tag_++);
  std::string line = tag;
  line += ' ';
  line += verb;
  std::string status, text;
  for (size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    if (!args[i].Astring) {
      line += args[i].Text;
    } else if (forms[i] == ArgForm::Quoted) {
      line += QuoteArg(args[i].Text);
    } else {
      // A literal sends the line so far ending in "{size}", waits for the continuation, then sends
      // the raw bytes; the command line goes on after them.
      line += fmt::format("{{{}}}\r\n", args[i].Text.size());
      if (auto st = conn_->WriteAll(line, deadline_); !st) return Fail(st.error());
      line.clear();
      auto done = ReadUntilTagged(tag, on_untagged, true, &status, &text);
      if (!done) return Fail(done.error());
      // A tagged completion instead of a continuation means the server refused the command before
      // the literal; that refusal, like a NO or BAD below, leaves the session usable, while I/O
      // and parse errors go through Fail and break it.
      if (*done) return base::Fail(base::Excerpt(fmt::format("{} {}", status, text)));
      if (auto st = conn_->WriteAll(args[i].Text, deadline_); !st) return Fail(st.error());
    }
  }
  line += "\r\n";
  if (auto st = conn_->WriteAll(line, deadline_); !st) return Fail(st.error());
  auto done = ReadUntilTagged(tag, on_untagged, false, &status, &text);
  if (!done) return Fail(done.error());
  if (status != "OK") return base::Fail(base::Excerpt(fmt::format("{} {}", status, text)));
  return {};
}

base::Status Session::Greeting(Clock::time_point deadline) {
  deadline_ = deadline;
  auto tok = ReadToken();
  if (!tok) return Fail(tok.error());
  // The greeting is untagged; only OK and PREAUTH let the session go on, and any other status,
  // such as BYE, breaks it.
  if (*tok != "*") return Fail(base::Error("malformed greeting"));
  if (auto st = Expect(' '); !st) return Fail(st.error());
  auto status = ReadToken();
  if (!status) return Fail(status.error());
  auto text = ReadText();
  if (!text) return Fail(text.error());
  std::string s = Upper(*status);
  if (s == "OK" || s == "PREAUTH") return {};
  std::string_view t = *text;
  if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
  return Fail(base::Error("server refused the connection: " + base::Excerpt(s + " " + std::string(t))));
}

base::Status Session::Login(std::string_view user, std::string_view password, Clock::time_point deadline) {
  // Both are astrings, so a password outside printable ASCII goes as a literal and one with quotes
  // or backslashes is escaped.
  return Run("LOGIN", {{user, true}, {password, true}}, nullptr, deadline);
}

base::Status Session::Select(std::string_view mailbox, bool read_only, Clock::time_point deadline) {
  // Encoded to modified UTF-7 before FormOf sees it, so the name is normally sent quoted.
  std::string name = EncodeMailbox(mailbox);
  return Run(read_only ? "EXAMINE" : "SELECT", {{name, true}}, nullptr, deadline);
}

base::Status Session::List(std::string_view reference, std::string_view pattern,
                           const std::function<void(ListItem)>& on_item, Clock::time_point deadline) {
  std::string ref = EncodeMailbox(reference);
  std::string pat = EncodeMailbox(pattern);
  return Run(
      "LIST", {{ref, true}, {pat, true}},
      [&](std::string_view name, uint32_t) -> base::Status {
        // Other untagged responses during LIST are left to SkipRest.
        if (name != "LIST") return {};
        if (auto st = Expect(' '); !st) return st;
        auto attrs = ReadValue();
        if (!attrs) return std::unexpected(attrs.error());
        if (attrs->Kind != Value::Kind::List) return base::Fail("malformed LIST response");
        ListItem item;
        // Flags such as \Noselect are read as atoms; their Text is taken as is.
        for (auto& a : attrs->Items) item.Attributes.push_back(std::move(a.Text));
        if (auto st = Expect(' '); !st) return st;
        // The hierarchy delimiter is read only to get past it.
        auto delim = ReadValue();
        if (!delim) return std::unexpected(delim.error());
        if (auto st = Expect(' '); !st) return st;
        auto mbox = ReadAString();
        if (!mbox) return std::unexpected(mbox.error());
        // The name stays in the server's encoding; it is not decoded here.
        item.Name = std::move(*mbox);
        on_item(std::move(item));
        return {};
      },
      deadline);
}

base::Status Session::UidFetch(std::string_view set, std::string_view items,
                               const std::function<void(FetchItem)>& on_item, Clock::time_point deadline) {
  return Run(
      "UID FETCH", {{set, false}, {items, false}},
      [&](std::string_view name, uint32_t seq) -> base::Status {
        if (name != "FETCH") return {};
        if (auto st = Expect(' '); !st) return st;
        auto atts = ReadValue();
        if (!atts) return std::unexpected(atts.error());
        if (atts->Kind != Value::Kind::List) return base::Fail("malformed FETCH response");
        FetchItem item;
        item.Seq = seq;
        auto& v = atts->Items;
        // Attributes come as name and value pairs; a non-atom name is skipped along with its
        // value, and an odd last item is ignored.
        for (size_t i = 0; i + 1 < v.size(); i += 2) {
          if (v[i].Kind != Value::Kind::Atom) continue;
          std::string key = Upper(v[i].Text);
          Value& val = v[i + 1];
          if (key == "UID") {
            // A UID that is not a valid 32-bit number leaves Uid empty.
            if (val.Kind == Value::Kind::Atom) item.Uid = ParseU32(val.Text);
          } else if (key == "BODY[]") {
            // BODY[] as a kept literal or quoted string fills Body; past the literal budget only
            // Oversized holds its size, and NIL leaves both unset.
            if (val.Kind == Value::Kind::String)
              item.Body = std::move(val.Text);
            else if (val.Kind == Value::Kind::Oversized)
              item.Oversized = val.Size;
          }
        }
        on_item(std::move(item));
        return {};
      },
      deadline);
}

base::Status Session::Logout(Clock::time_point deadline) {
  auto st = Run("LOGOUT", {}, nullptr, deadline);
  // Marks the session finished even when LOGOUT succeeded, keeping an earlier failure if there was
  // one.
  if (!broken_) broken_ = base::Error("logged out");
  return st;
}

}  // namespace quorvane::imapx
