/*
 * Tests the milter protocol layer without sockets. Framer and PacketReader cut raw bytes into
 * packets; the codec decodes and encodes payloads. Protocol is driven through Wire, which hands it
 * decoded packets and collects what it writes. Recorder logs every handler callback as text, so
 * each test compares the exact call order; its Eom hook scripts the change requests made at end of
 * message.
 */
#include <gtest/gtest.h>

#include "base/release.hpp"
#include "fakes.hpp"
#include "milter/codec.hpp"
#include "milter/protocol.hpp"

using namespace quorvane;
using namespace quorvane::milter;
using namespace quorvane::milter::testing;

namespace {

// Three 4-byte big-endian fields, twelve bytes in all: version, actions and protocol flags.
std::string Optneg(uint32_t version, uint32_t actions, uint32_t proto = 0x1fffff) {
  return U32(version) + U32(actions) + U32(proto);
}

// Records every call; EndOfMessage runs a scripted set of changes.
class Recorder final : public Handler {
 public:
  std::vector<std::string> Calls;
  std::function<Response(Modifier&)> Eom = [](Modifier&) { return Response::Accept; };

  void NewConnection() override { Calls.push_back("new"); }
  Response Connect(std::string_view host, Family f, uint16_t port, std::string_view addr) override {
    Calls.push_back("connect " + std::string(host) + " " + std::to_string(int(f)) + " " + std::to_string(port) + " " +
                    std::string(addr));
    return Response::Continue;
  }
  Response Helo(std::string_view n) override { return Note("helo " + std::string(n)); }
  Response MailFrom(std::string_view s, const std::vector<std::string>& a) override {
    // Only the first ESMTP argument is recorded, after a "+".
    return Note("mail " + std::string(s) + (a.empty() ? "" : " +" + a[0]));
  }
  Response RcptTo(std::string_view r, const std::vector<std::string>&) override {
    Calls.push_back("rcpt " + std::string(r));
    // Recipient "bad" is rejected so the flow test sees a per-recipient 'r' answer.
    return r == "bad" ? Response::Reject : Response::Continue;
  }
  Response Data() override { return Note("data"); }
  Response Header(std::string_view n, std::string_view v) override {
    return Note("header " + std::string(n) + "=" + std::string(v));
  }
  Response Headers() override { return Note("eoh"); }
  Response BodyChunk(std::string_view b) override { return Note("body " + std::to_string(b.size())); }
  Response EndOfMessage(Modifier& m) override {
    // Shows which macros Protocol still holds at end of message; a macro that is not set reads as
    // an empty string.
    Calls.push_back("eom i=" + m.Macro("i") + " mail_addr=" + m.Macro("{mail_addr}"));
    return Eom(m);
  }
  void Abort() override { Calls.push_back("abort"); }
  Response Unknown(std::string_view c) override { return Note("unknown " + std::string(c)); }
  void Cleanup() override { Calls.push_back("cleanup"); }

 private:
  Response Note(std::string s) {
    Calls.push_back(std::move(s));
    return Response::Continue;
  }
};

struct Wire {
  Recorder H;
  std::string Out;
  bool FailWrites = false;
  // Protocol writes through this lambda. H is declared before P, so it exists when P is built with
  // a reference to it. FailWrites makes every write fail from then on.
  Protocol P{H, [this](std::string_view b) -> base::Status {
               if (FailWrites) return base::Fail("broken pipe");
               Out.append(b);
               return {};
             }};
  // Skips framing and passes one decoded Packet straight to Handle.
  base::Status Send(char c, std::string data = {}) { return P.Handle(Packet{c, std::move(data)}); }
  // The packets written since the last call, decoded.
  std::vector<Packet> Take() {
    // A fresh Framer decodes only what was written since the last Take. An error from Next fails
    // the EXPECT, and an empty inner result (no whole packet left) ends the loop.
    Framer f;
    f.Feed(Out);
    Out.clear();
    std::vector<Packet> ps;
    while (true) {
      auto n = f.Next();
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
  // Two frames are fed one byte at a time. Encode('c') is the length 1 followed by 'c', so both
  // frames must be put back together across feeds.
  std::string two = Encode('c') + Encode('L', Cstrs({"Subject", "x"}));
  for (char c : two) {
    f.Feed(std::string_view(&c, 1));
  }
  auto a = f.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->Command, 'c');
  EXPECT_TRUE((*a)->Data.empty());
  auto b = f.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->Data, Cstrs({"Subject", "x"}));
  // With the buffer used up, Next still succeeds but holds no packet.
  EXPECT_FALSE(*f.Next());

  // A length of 0 (not even a command byte), MaxPacket + 1, or 0xffffffff is refused from the four
  // length bytes and one more alone.
  for (uint32_t bad : {0u, MaxPacket + 1, 0xffffffffu}) {
    Framer g;
    g.Feed(U32(bad) + "B");
    auto r = g.Next();
    ASSERT_FALSE(r.has_value()) << bad;
  }
  Framer ok;
  ok.Feed(U32(MaxPacket) + "B");
  auto r = ok.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);  // waits for the bytes; nothing was reserved for them
  // Four length bytes plus the command byte.
  EXPECT_EQ(ok.Buffered(), 5u);
}

// What the daemon takes from a mail server: every frame judged by its command
// and length before the rest of it is read, body packets in pieces.
TEST(PacketReader, JudgesEachFrameBeforeReadingIt) {
  // Negotiated is passed to Next. Before negotiation only 'O' up to MaxNegotiationPacket passes.
  // After it, 'L' and 'D' are held to MaxCommandPacket, 'B' to MaxPacket, and a zero length is
  // refused.
  struct Case {
    const char* Name;
    bool Negotiated;
    std::string Head;
    bool Refused;
  } cases[] = {
      {"negotiation", false, U32(13) + "O", false},
      {"negotiation at its limit", false, U32(MaxNegotiationPacket) + "O", false},
      {"oversized negotiation", false, U32(MaxNegotiationPacket + 1) + "O", true},
      {"300 MiB negotiation", false, U32(300u << 20) + "O", true},
      {"anything else first", false, U32(10) + "M", true},
      {"header at the limit", true, U32(MaxCommandPacket) + "L", false},
      {"oversized header", true, U32(MaxCommandPacket + 1) + "L", true},
      {"oversized macro", true, U32(MaxCommandPacket + 1) + "D", true},
      {"large body", true, U32(MaxPacket) + "B", false},
      {"oversized body", true, U32(MaxPacket + 1) + "B", true},
      {"empty frame", true, U32(0) + "B", true},
  };
  for (const auto& c : cases) {
    PacketReader r;
    r.Feed(c.Head);
    auto item = r.Next(c.Negotiated);
    EXPECT_EQ(!item.has_value(), c.Refused) << c.Name;
    // Nothing more is asked for than the packet itself.
    if (item) {
      // The announced length counts the command byte, so the payload still wanted is the length
      // minus one; 13 + "O" wants 12.
      EXPECT_EQ(r.Want(), GetU32(c.Head) - 1) << c.Name;
    }
  }

  PacketReader r;
  // The frame is 4 + 1 + 10 = 15 bytes. Its first 7 are the header and 2 payload bytes, so 8 of
  // the 10 are still wanted.
  r.Feed(Encode('L', Cstrs({"Subject", "x"})).substr(0, 7));
  auto none = r.Next(true);
  ASSERT_TRUE(none && !*none);
  EXPECT_EQ(r.Want(), 10u - 2u);
  r.Feed(Encode('L', Cstrs({"Subject", "x"})).substr(7));
  auto whole = r.Next(true);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->IsPiece);
  EXPECT_EQ((*whole)->Data, Cstrs({"Subject", "x"}));
  EXPECT_TRUE(r.AtPacketStart());

  // A body packet goes on as its bytes come; its last part is the packet.
  std::string body = Encode('B', "abcdefgh");
  // The frame is 4 + 1 + 8 = 13 bytes. Its first 8 give the header and "abc", which is returned as
  // a piece, with 5 bytes left.
  r.Feed(body.substr(0, 8));
  auto first = r.Next(true);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->IsPiece);
  EXPECT_EQ((*first)->Data, "abc");
  EXPECT_EQ(r.Want(), 5u);
  r.Feed(body.substr(8));
  auto last = r.Next(true);
  ASSERT_TRUE(last && *last);
  EXPECT_FALSE((*last)->IsPiece);
  EXPECT_EQ((*last)->Command, 'B');
  EXPECT_EQ((*last)->Data, "defgh");
  EXPECT_TRUE(r.AtPacketStart());
}

TEST(Codec, DecodesConnectAddressesHeadersAndMacros) {
  // A connect payload is the host and a NUL, one family character, a 2-byte big-endian port and
  // the address with a NUL. "\x00\x19" is 25 and "\x01\x00" is 256; 'U' carries no port or
  // address.
  struct Case {
    std::string Data;
    bool Ok;
    milter::Family Family;
    uint16_t Port;
    std::string Addr;
  } cases[] = {
      {"mx.example" + std::string(1, '\0') + "4" + std::string("\x00\x19", 2) + Cstrs({"192.0.2.1"}), true,
       Family::Inet4, 25, "192.0.2.1"},
      {Cstrs({"h"}) + "6" + std::string("\x01\x00", 2) + Cstrs({"IPv6:::1"}), true, Family::Inet6, 256, "IPv6:::1"},
      {Cstrs({"localhost"}) + "L" + std::string("\x00\x00", 2) + Cstrs({"/run/sock"}), true, Family::Unix, 0,
       "/run/sock"},
      {Cstrs({"unknown"}) + "U", true, Family::Unknown, 0, ""},
      {Cstrs({"h"}) + "X" + std::string("\0\0", 2), false, {}, 0, ""},
      {Cstrs({"h"}) + "4" + "\x01", false, {}, 0, ""},
      {"no-terminator", false, {}, 0, ""},
      {"", false, {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeConnect(c.Data);
    ASSERT_EQ(r.has_value(), c.Ok) << c.Data;
    if (!c.Ok) continue;
    EXPECT_EQ(r->Family, c.Family);
    EXPECT_EQ(r->Port, c.Port);
    EXPECT_EQ(r->Address, c.Addr);
  }
  EXPECT_EQ(DecodeAddress(Cstrs({"<>"}))->Addr, "");
  // Only the outer brackets are removed: "<<a@b>>" gives "<a@b>", "<>" gives "", and a bare
  // address is kept as it is.
  EXPECT_EQ(DecodeAddress(Cstrs({"<<a@b>>", "SIZE=10"}))->Addr, "<a@b>");
  EXPECT_EQ(DecodeAddress(Cstrs({"<a@b>", "SIZE=10"}))->Args, std::vector<std::string>{"SIZE=10"});
  EXPECT_EQ(DecodeAddress(Cstrs({"a@b"}))->Addr, "a@b");
  EXPECT_FALSE(DecodeAddress("").has_value());
  auto h = DecodeHeader(Cstrs({"Subject", " hi"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->second, " hi");
  EXPECT_FALSE(DecodeHeader("Subject").has_value());
  // A stage letter, then name/value pairs. The trailing "dangling" has no value and is dropped,
  // which leaves two pairs.
  auto m = DecodeMacros("M" + Cstrs({"i", "Q1", "{mail_addr}", "a@b", "dangling"}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Stage, 'M');
  ASSERT_EQ(m->Pairs.size(), 2u);
  EXPECT_EQ(m->Pairs[1].first, "{mail_addr}");
  EXPECT_FALSE(DecodeOptneg("short").has_value());
}

TEST(Codec, EncodesRequests) {
  // The length counts the command byte and the payload: 'h' + "X-A\0" + "v\0" = 7. 'm' + 4-byte
  // index + "Subject\0s\0" = 15, and 'q' + "r\0" = 3.
  EXPECT_EQ(EncodeAddHeader("X-A", "v"), U32(7) + "hX-A" + std::string(1, '\0') + "v" + std::string(1, '\0'));
  EXPECT_EQ(EncodeChangeHeader(1, "Subject", "s"), U32(15) + "m" + U32(1) + Cstrs({"Subject", "s"}));
  EXPECT_EQ(EncodeInsertHeader(0, "Subject", "s"), U32(15) + "i" + U32(0) + Cstrs({"Subject", "s"}));
  EXPECT_EQ(EncodeQuarantine("r"), U32(3) + "qr" + std::string(1, '\0'));
  // A NUL inside a value cannot shift the fields.
  EXPECT_EQ(EncodeAddHeader("X", std::string("a\0b", 3)), EncodeAddHeader("X", "ab"));
}

TEST(Protocol, Negotiation) {
  // Versions 2, 4 and 6 are accepted, 1 and 7 refused. Each refused action mask lacks one bit of
  // 0x31, and the reply echoes the version while asking for exactly 0x31 with protocol flags 0.
  struct Case {
    uint32_t Version, Actions;
    bool Ok;
  } cases[] = {
      {6, 0x1ff, true},  {2, 0x31, true},  {4, 0x3f, true},  {1, 0x1ff, false},
      {7, 0x1ff, false}, {6, 0x11, false}, {6, 0x30, false}, {6, 0x21, false},
  };
  for (const auto& c : cases) {
    Wire w;
    auto st = w.Send('O', Optneg(c.Version, c.Actions));
    EXPECT_EQ(st.has_value(), c.Ok) << c.Version << " " << c.Actions;
    auto ps = w.Take();
    if (!c.Ok) {
      // A refused negotiation writes nothing, and NewConnection is not called.
      EXPECT_TRUE(ps.empty());
      EXPECT_TRUE(w.H.Calls.empty());
      continue;
    }
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].Command, 'O');
    EXPECT_EQ(ps[0].Data, Optneg(c.Version, 0x31, 0));
    EXPECT_EQ(w.H.Calls, std::vector<std::string>{"new"});
  }
}

TEST(Protocol, MalformedOrUnexpectedPacketsEndTheConnection) {
  struct Case {
    const char* Name;
    char Cmd;
    std::string Data;
    bool NegotiateFirst;
  } cases[] = {
      {"command before negotiation", 'M', Cstrs({"<a@b>"}), false},
      {"short negotiation", 'O', "abc", false},
      {"repeated negotiation", 'O', Optneg(6, 0x3f), true},
      {"unknown command", 'Z', "", true},
      {"bad connect", 'C', "x", true},
      {"empty mail", 'M', "", true},
      {"header without value", 'L', "Subject", true},
      {"empty macro", 'D', "", true},
  };
  // Each case makes Handle return an error, which is the signal to drop the connection.
  for (const auto& c : cases) {
    Wire w;
    if (c.NegotiateFirst) {
      ASSERT_TRUE(w.Send('O', Optneg(6, 0x3f)));
    }
    EXPECT_FALSE(w.Send(c.Cmd, c.Data).has_value()) << c.Name;
  }
}

TEST(Protocol, TransactionFlowAndAnswers) {
  Wire w;
  ASSERT_TRUE(w.Send('O', Optneg(6, 0x3f)));
  w.Take();
  // Macros get no answer; these belong to the connect stage.
  ASSERT_TRUE(w.Send('D', "C" + Cstrs({"j", "mx"})));
  ASSERT_TRUE(w.Send('C', Cstrs({"client"}) + "4" + std::string("\x00\x19", 2) + Cstrs({"192.0.2.77"})));
  ASSERT_TRUE(w.Send('H', Cstrs({"helo.example"})));
  ASSERT_TRUE(w.Send('D', "M" + Cstrs({"i", "QID1", "{mail_addr}", "a@b"})));
  ASSERT_TRUE(w.Send('M', Cstrs({"<a@b>", "BODY=8BITMIME"})));
  ASSERT_TRUE(w.Send('R', Cstrs({"<bad>"})));
  ASSERT_TRUE(w.Send('R', Cstrs({"<ok@x>"})));
  ASSERT_TRUE(w.Send('T'));
  ASSERT_TRUE(w.Send('L', Cstrs({"Subject", "hi"})));
  ASSERT_TRUE(w.Send('N'));
  ASSERT_TRUE(w.Send('B', "hello"));
  // A body piece reaches the handler as "body 4", but no answer is written until the packet ends.
  // This is why only ten 'c'/'r' answers come before the changes.
  ASSERT_TRUE(w.P.BodyPiece("lead"));
  ASSERT_TRUE(w.Send('B', "tail"));
  w.H.Eom = [](Modifier& m) {
    EXPECT_TRUE(m.AddHeader("X-Spam-Score", "1.00"));
    EXPECT_TRUE(m.ChangeHeader(1, "Subject", "[SPAM] hi"));
    EXPECT_TRUE(m.InsertHeader(0, "Subject", "[SPAM]"));
    EXPECT_TRUE(m.Quarantine("why"));
    return Response::Accept;
  };
  // The data sent with 'E' reaches the handler as a last three-byte body chunk before
  // EndOfMessage.
  ASSERT_TRUE(w.Send('E', "end"));
  ASSERT_TRUE(w.Send('U', Cstrs({"XYZZY"})));
  auto ps = w.Take();
  std::string codes;
  for (auto& p : ps) codes.push_back(p.Command);
  // connect helo mail rcpt(reject) rcpt data header eoh body body, then the changes and accept, then unknown.
  EXPECT_EQ(codes, "cccrcccccchmiqac");
  // Index 10 is the first packet after the ten answers, the add-header request.
  EXPECT_EQ(ps[10].Data, Cstrs({"X-Spam-Score", "1.00"}));
  EXPECT_EQ(ps[13].Data, Cstrs({"why"}));
  EXPECT_EQ(w.H.Calls, (std::vector<std::string>{"new", "connect client 3 25 192.0.2.77", "helo helo.example",
                                                 "mail a@b +BODY=8BITMIME", "rcpt bad", "rcpt ok@x", "data",
                                                 "header Subject=hi", "eoh", "body 5", "body 4", "body 4", "body 3",
                                                 "eom i=QID1 mail_addr=a@b", "unknown XYZZY"}));

  // Message macros end with the message; a new MAIL within a transaction aborts it first.
  w.H.Calls.clear();
  // A second MAIL with no end of message calls Abort first. The eom line below shows that the
  // message macros 'i' and {mail_addr} were cleared when the first message ended.
  ASSERT_TRUE(w.Send('M', Cstrs({"<c@d>"})));
  ASSERT_TRUE(w.Send('M', Cstrs({"<e@f>"})));
  ASSERT_TRUE(w.Send('A'));
  ASSERT_TRUE(w.Send('M', Cstrs({"<g@h>"})));
  ASSERT_TRUE(w.Send('E'));
  EXPECT_EQ(w.H.Calls,
            (std::vector<std::string>{"mail c@d", "abort", "mail e@f", "abort", "mail g@h", "eom i= mail_addr="}));
  w.H.Calls.clear();
  // After the quit, Finished is true and further packets are refused. The Calls end as new,
  // cleanup: Cleanup is recorded once, although Close runs twice.
  ASSERT_TRUE(w.Send('K'));
  ASSERT_TRUE(w.Send('Q'));
  EXPECT_TRUE(w.P.Finished());
  EXPECT_FALSE(w.Send('M', Cstrs({"<x@y>"})).has_value());
  w.P.Close();
  w.P.Close();
  EXPECT_EQ(w.H.Calls, (std::vector<std::string>{"new", "cleanup"}));
}

// What end of message lets go of through base::ReleaseLater (the scoring's
// large values, the body), and what an evaluation stopped by its deadline
// drops, is released once the answer is written rather than before it,
// since freeing it takes time in proportion to its size. Outside end of
// message nothing waits.
TEST(Protocol, EndOfMessageReleasesAfterItsAnswer) {
  // The destructor logs how many bytes had been written when it ran, which shows whether the
  // release came before or after the answer.
  struct Probe {
    const std::string& Out;
    std::vector<std::string>& Log;
    std::string Name;
    ~Probe() { Log.push_back(Name + " at " + std::to_string(Out.size())); }
  };
  Wire w;
  ASSERT_TRUE(w.Send('O', Optneg(6, 0x3f)));
  w.Take();
  std::vector<std::string> released;
  w.H.Eom = [&](Modifier&) {
    // ReleaseLater holds this until the five-byte answer is out. The ReleaseWhenStopped
    // temporaries die at the end of their statement: before MarkStopped at once (at 0), after it
    // deferred like ReleaseLater (at 5).
    base::ReleaseLater(std::make_shared<Probe>(w.Out, released, "kept"));
    std::shared_ptr<Probe>(new Probe{w.Out, released, "dropped"}, base::ReleaseWhenStopped<Probe>());
    base::MarkStopped();
    std::shared_ptr<Probe>(new Probe{w.Out, released, "dropped while stopped"}, base::ReleaseWhenStopped<Probe>());
    return Response::Accept;
  };
  ASSERT_TRUE(w.Send('E'));
  // The answer is one frame of five bytes.
  EXPECT_EQ(released, (std::vector<std::string>{"dropped at 0", "kept at 5", "dropped while stopped at 5"}));

  released.clear();
  // Outside end of message the release happens at once. Out is still 5 because Take was not
  // called.
  base::ReleaseLater(std::make_shared<Probe>(w.Out, released, "outside"));
  EXPECT_EQ(released, std::vector<std::string>{"outside at 5"});
}

TEST(Protocol, ChangesOutsideEndOfMessageAndWriteFailures) {
  Wire w;
  ASSERT_TRUE(w.Send('O', Optneg(6, 0x3f)));
  Modifier* saved = nullptr;
  // The Modifier is kept so it can be used after end of message has been answered.
  w.H.Eom = [&](Modifier& m) {
    saved = &m;
    return Response::TempFail;
  };
  ASSERT_TRUE(w.Send('E'));
  ASSERT_NE(saved, nullptr);
  // A change request made after the answer fails, and the TempFail answer 't' is the last packet
  // written.
  EXPECT_FALSE(saved->AddHeader("X", "y").has_value());
  EXPECT_EQ(w.Take().back().Command, 't');

  // With every write failing, both the AddHeader made inside end of message and the Handle call
  // for 'E' report failure.
  w.FailWrites = true;
  bool add_failed = false;
  w.H.Eom = [&](Modifier& m) {
    add_failed = !m.AddHeader("X", "y").has_value();
    return Response::Accept;
  };
  EXPECT_FALSE(w.Send('E').has_value());
  EXPECT_TRUE(add_failed);
}
