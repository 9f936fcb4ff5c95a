#include <gtest/gtest.h>

#include "fakes.hpp"
#include "milter/codec.hpp"
#include "milter/protocol.hpp"

using namespace quorvane;
using namespace quorvane::milter;

namespace {

std::string u32(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}

std::string optneg(uint32_t version, uint32_t actions, uint32_t proto = 0x1fffff) {
  return u32(version) + u32(actions) + u32(proto);
}

std::string cstrs(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p + '\0';
  return s;
}

// Records every call; EndOfMessage runs a scripted set of changes.
class Recorder final : public Handler {
 public:
  std::vector<std::string> calls;
  std::function<Response(Modifier&)> eom = [](Modifier&) { return Response::Accept; };

  void NewConnection() override { calls.push_back("new"); }
  Response Connect(std::string_view host, Family f, uint16_t port, std::string_view addr) override {
    calls.push_back("connect " + std::string(host) + " " + std::to_string(int(f)) + " " + std::to_string(port) + " " +
                    std::string(addr));
    return Response::Continue;
  }
  Response Helo(std::string_view n) override { return note("helo " + std::string(n)); }
  Response MailFrom(std::string_view s, const std::vector<std::string>& a) override {
    return note("mail " + std::string(s) + (a.empty() ? "" : " +" + a[0]));
  }
  Response RcptTo(std::string_view r, const std::vector<std::string>&) override {
    calls.push_back("rcpt " + std::string(r));
    return r == "bad" ? Response::Reject : Response::Continue;
  }
  Response Data() override { return note("data"); }
  Response Header(std::string_view n, std::string_view v) override {
    return note("header " + std::string(n) + "=" + std::string(v));
  }
  Response Headers() override { return note("eoh"); }
  Response BodyChunk(std::string_view b) override { return note("body " + std::to_string(b.size())); }
  Response EndOfMessage(Modifier& m) override {
    calls.push_back("eom i=" + m.Macro("i") + " mail_addr=" + m.Macro("{mail_addr}"));
    return eom(m);
  }
  void Abort() override { calls.push_back("abort"); }
  Response Unknown(std::string_view c) override { return note("unknown " + std::string(c)); }
  void Cleanup() override { calls.push_back("cleanup"); }

 private:
  Response note(std::string s) {
    calls.push_back(std::move(s));
    return Response::Continue;
  }
};

struct Wire {
  Recorder h;
  std::string out;
  bool fail_writes = false;
  Protocol p{h, [this](std::string_view b) -> base::Status {
               if (fail_writes) return base::fail("broken pipe");
               out.append(b);
               return {};
             }};
  base::Status send(char c, std::string data = {}) { return p.Handle(Packet{c, std::move(data)}); }
  // The packets written since the last call, decoded.
  std::vector<Packet> take() {
    Framer f;
    f.feed(out);
    out.clear();
    std::vector<Packet> ps;
    while (true) {
      auto n = f.next();
      EXPECT_TRUE(n.has_value());
      if (!n || !*n) break;
      ps.push_back(**n);
    }
    return ps;
  }
};

}  // namespace

TEST(Framer, SplitsFramesAcrossFeedsAndRefusesBadLengths) {
  Framer f;
  std::string two = encode('c') + encode('L', cstrs({"Subject", "x"}));
  for (char c : two) {
    f.feed(std::string_view(&c, 1));
  }
  auto a = f.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->command, 'c');
  EXPECT_TRUE((*a)->data.empty());
  auto b = f.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->data, cstrs({"Subject", "x"}));
  EXPECT_FALSE(*f.next());

  for (uint32_t bad : {0u, kMaxPacket + 1, 0xffffffffu}) {
    Framer g;
    g.feed(u32(bad) + "B");
    auto r = g.next();
    ASSERT_FALSE(r.has_value()) << bad;
  }
  Framer ok;
  ok.feed(u32(kMaxPacket) + "B");
  auto r = ok.next();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);  // waits for the bytes; nothing was reserved for them
  EXPECT_EQ(ok.buffered(), 5u);
}

// What the daemon takes from a mail server: every frame judged by its command
// and length before the rest of it is read, body packets in pieces.
TEST(PacketReader, JudgesEachFrameBeforeReadingIt) {
  struct Case {
    const char* name;
    bool negotiated;
    std::string head;
    bool refused;
  } cases[] = {
      {"negotiation", false, u32(13) + "O", false},
      {"negotiation at its limit", false, u32(kMaxNegotiationPacket) + "O", false},
      {"oversized negotiation", false, u32(kMaxNegotiationPacket + 1) + "O", true},
      {"300 MiB negotiation", false, u32(300u << 20) + "O", true},
      {"anything else first", false, u32(10) + "M", true},
      {"header at the limit", true, u32(kMaxCommandPacket) + "L", false},
      {"oversized header", true, u32(kMaxCommandPacket + 1) + "L", true},
      {"oversized macro", true, u32(kMaxCommandPacket + 1) + "D", true},
      {"large body", true, u32(kMaxPacket) + "B", false},
      {"oversized body", true, u32(kMaxPacket + 1) + "B", true},
      {"empty frame", true, u32(0) + "B", true},
  };
  for (const auto& c : cases) {
    PacketReader r;
    r.Feed(c.head);
    auto item = r.Next(c.negotiated);
    EXPECT_EQ(!item.has_value(), c.refused) << c.name;
    // Nothing more is asked for than the packet itself.
    if (item) {
      EXPECT_EQ(r.Want(), get_u32(c.head) - 1) << c.name;
    }
  }

  PacketReader r;
  r.Feed(encode('L', cstrs({"Subject", "x"})).substr(0, 7));
  auto none = r.Next(true);
  ASSERT_TRUE(none && !*none);
  EXPECT_EQ(r.Want(), 10u - 2u);
  r.Feed(encode('L', cstrs({"Subject", "x"})).substr(7));
  auto whole = r.Next(true);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->is_piece);
  EXPECT_EQ((*whole)->packet.data, cstrs({"Subject", "x"}));
  EXPECT_TRUE(r.AtPacketStart());

  // A body packet goes on as its bytes come; its last part is the packet.
  std::string body = encode('B', "abcdefgh");
  r.Feed(body.substr(0, 8));
  auto first = r.Next(true);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_piece);
  EXPECT_EQ((*first)->piece, "abc");
  EXPECT_EQ(r.Want(), 5u);
  r.Feed(body.substr(8));
  auto last = r.Next(true);
  ASSERT_TRUE(last && *last);
  EXPECT_FALSE((*last)->is_piece);
  EXPECT_EQ((*last)->packet.command, 'B');
  EXPECT_EQ((*last)->packet.data, "defgh");
  EXPECT_TRUE(r.AtPacketStart());
}

TEST(Codec, DecodesConnectAddressesHeadersAndMacros) {
  struct Case {
    std::string data;
    bool ok;
    Family family;
    uint16_t port;
    std::string addr;
  } cases[] = {
      {"mx.example" + std::string(1, '\0') + "4" + std::string("\x00\x19", 2) + cstrs({"192.0.2.1"}), true,
       Family::Inet4, 25, "192.0.2.1"},
      {cstrs({"h"}) + "6" + std::string("\x01\x00", 2) + cstrs({"IPv6:::1"}), true, Family::Inet6, 256, "IPv6:::1"},
      {cstrs({"localhost"}) + "L" + std::string("\x00\x00", 2) + cstrs({"/run/sock"}), true, Family::Unix, 0,
       "/run/sock"},
      {cstrs({"unknown"}) + "U", true, Family::Unknown, 0, ""},
      {cstrs({"h"}) + "X" + std::string("\0\0", 2), false, {}, 0, ""},
      {cstrs({"h"}) + "4" + "\x01", false, {}, 0, ""},
      {"no-terminator", false, {}, 0, ""},
      {"", false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_connect(c.data);
    ASSERT_EQ(r.has_value(), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(r->family, c.family);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->address, c.addr);
  }
  EXPECT_EQ(decode_address(cstrs({"<>"}))->addr, "");
  EXPECT_EQ(decode_address(cstrs({"<<a@b>>", "SIZE=10"}))->addr, "<a@b>");
  EXPECT_EQ(decode_address(cstrs({"<a@b>", "SIZE=10"}))->args, std::vector<std::string>{"SIZE=10"});
  EXPECT_EQ(decode_address(cstrs({"a@b"}))->addr, "a@b");
  EXPECT_FALSE(decode_address("").has_value());
  auto h = decode_header(cstrs({"Subject", " hi"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->second, " hi");
  EXPECT_FALSE(decode_header("Subject").has_value());
  auto m = decode_macros("M" + cstrs({"i", "Q1", "{mail_addr}", "a@b", "dangling"}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stage, 'M');
  ASSERT_EQ(m->pairs.size(), 2u);
  EXPECT_EQ(m->pairs[1].first, "{mail_addr}");
  EXPECT_FALSE(decode_optneg("short").has_value());
}

TEST(Codec, EncodesRequests) {
  EXPECT_EQ(encode_add_header("X-A", "v"), u32(7) + "hX-A" + std::string(1, '\0') + "v" + std::string(1, '\0'));
  EXPECT_EQ(encode_change_header(1, "Subject", "s"), u32(15) + "m" + u32(1) + cstrs({"Subject", "s"}));
  EXPECT_EQ(encode_insert_header(0, "Subject", "s"), u32(15) + "i" + u32(0) + cstrs({"Subject", "s"}));
  EXPECT_EQ(encode_quarantine("r"), u32(3) + "qr" + std::string(1, '\0'));
  // A NUL inside a value cannot shift the fields.
  EXPECT_EQ(encode_add_header("X", std::string("a\0b", 3)), encode_add_header("X", "ab"));
}

TEST(Protocol, Negotiation) {
  struct Case {
    uint32_t version, actions;
    bool ok;
  } cases[] = {
      {6, 0x1ff, true},  {2, 0x31, true},  {4, 0x3f, true},  {1, 0x1ff, false},
      {7, 0x1ff, false}, {6, 0x11, false}, {6, 0x30, false}, {6, 0x21, false},
  };
  for (const auto& c : cases) {
    Wire w;
    auto st = w.send('O', optneg(c.version, c.actions));
    EXPECT_EQ(st.has_value(), c.ok) << c.version << " " << c.actions;
    auto ps = w.take();
    if (!c.ok) {
      EXPECT_TRUE(ps.empty());
      EXPECT_TRUE(w.h.calls.empty());
      continue;
    }
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].command, 'O');
    EXPECT_EQ(ps[0].data, optneg(c.version, 0x31, 0));
    EXPECT_EQ(w.h.calls, std::vector<std::string>{"new"});
  }
}

TEST(Protocol, MalformedOrUnexpectedPacketsEndTheConnection) {
  struct Case {
    const char* name;
    char cmd;
    std::string data;
    bool negotiate_first;
  } cases[] = {
      {"command before negotiation", 'M', cstrs({"<a@b>"}), false},
      {"short negotiation", 'O', "abc", false},
      {"repeated negotiation", 'O', optneg(6, 0x3f), true},
      {"unknown command", 'Z', "", true},
      {"bad connect", 'C', "x", true},
      {"empty mail", 'M', "", true},
      {"header without value", 'L', "Subject", true},
      {"empty macro", 'D', "", true},
  };
  for (const auto& c : cases) {
    Wire w;
    if (c.negotiate_first) {
      ASSERT_TRUE(w.send('O', optneg(6, 0x3f)));
    }
    EXPECT_FALSE(w.send(c.cmd, c.data).has_value()) << c.name;
  }
}

TEST(Protocol, TransactionFlowAndAnswers) {
  Wire w;
  ASSERT_TRUE(w.send('O', optneg(6, 0x3f)));
  w.take();
  ASSERT_TRUE(w.send('D', "C" + cstrs({"j", "mx"})));
  ASSERT_TRUE(w.send('C', cstrs({"client"}) + "4" + std::string("\x00\x19", 2) + cstrs({"192.0.2.77"})));
  ASSERT_TRUE(w.send('H', cstrs({"helo.example"})));
  ASSERT_TRUE(w.send('D', "M" + cstrs({"i", "QID1", "{mail_addr}", "a@b"})));
  ASSERT_TRUE(w.send('M', cstrs({"<a@b>", "BODY=8BITMIME"})));
  ASSERT_TRUE(w.send('R', cstrs({"<bad>"})));
  ASSERT_TRUE(w.send('R', cstrs({"<ok@x>"})));
  ASSERT_TRUE(w.send('T'));
  ASSERT_TRUE(w.send('L', cstrs({"Subject", "hi"})));
  ASSERT_TRUE(w.send('N'));
  ASSERT_TRUE(w.send('B', "hello"));
  ASSERT_TRUE(w.p.BodyPiece("lead"));
  ASSERT_TRUE(w.send('B', "tail"));
  w.h.eom = [](Modifier& m) {
    EXPECT_TRUE(m.AddHeader("X-Spam-Score", "1.00"));
    EXPECT_TRUE(m.ChangeHeader(1, "Subject", "[SPAM] hi"));
    EXPECT_TRUE(m.InsertHeader(0, "Subject", "[SPAM]"));
    EXPECT_TRUE(m.Quarantine("why"));
    return Response::Accept;
  };
  ASSERT_TRUE(w.send('E', "end"));
  ASSERT_TRUE(w.send('U', cstrs({"XYZZY"})));
  auto ps = w.take();
  std::string codes;
  for (auto& p : ps) codes.push_back(p.command);
  // connect helo mail rcpt(reject) rcpt data header eoh body body, then the changes and accept, then unknown.
  EXPECT_EQ(codes, "cccrcccccchmiqac");
  EXPECT_EQ(ps[10].data, cstrs({"X-Spam-Score", "1.00"}));
  EXPECT_EQ(ps[13].data, cstrs({"why"}));
  EXPECT_EQ(w.h.calls, (std::vector<std::string>{"new", "connect client 3 25 192.0.2.77", "helo helo.example",
                                                 "mail a@b +BODY=8BITMIME", "rcpt bad", "rcpt ok@x", "data",
                                                 "header Subject=hi", "eoh", "body 5", "body 4", "body 4", "body 3",
                                                 "eom i=QID1 mail_addr=a@b", "unknown XYZZY"}));

  // Message macros end with the message; a new MAIL within a transaction aborts it first.
  w.h.calls.clear();
  ASSERT_TRUE(w.send('M', cstrs({"<c@d>"})));
  ASSERT_TRUE(w.send('M', cstrs({"<e@f>"})));
  ASSERT_TRUE(w.send('A'));
  ASSERT_TRUE(w.send('M', cstrs({"<g@h>"})));
  ASSERT_TRUE(w.send('E'));
  EXPECT_EQ(w.h.calls,
            (std::vector<std::string>{"mail c@d", "abort", "mail e@f", "abort", "mail g@h", "eom i= mail_addr="}));
  w.h.calls.clear();
  ASSERT_TRUE(w.send('K'));
  ASSERT_TRUE(w.send('Q'));
  EXPECT_TRUE(w.p.finished());
  EXPECT_FALSE(w.send('M', cstrs({"<x@y>"})).has_value());
  w.p.Close();
  w.p.Close();
  EXPECT_EQ(w.h.calls, (std::vector<std::string>{"new", "cleanup"}));
}

TEST(Protocol, ChangesOutsideEndOfMessageAndWriteFailures) {
  Wire w;
  ASSERT_TRUE(w.send('O', optneg(6, 0x3f)));
  Modifier* saved = nullptr;
  w.h.eom = [&](Modifier& m) {
    saved = &m;
    return Response::TempFail;
  };
  ASSERT_TRUE(w.send('E'));
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->AddHeader("X", "y").has_value());
  EXPECT_EQ(w.take().back().command, 't');

  w.fail_writes = true;
  bool add_failed = false;
  w.h.eom = [&](Modifier& m) {
    add_failed = !m.AddHeader("X", "y").has_value();
    return Response::Accept;
  };
  EXPECT_FALSE(w.send('E').has_value());
  EXPECT_TRUE(add_failed);
}
