// The client against a scripted server: what goes on the wire, and how it
// copes with servers that lie, stall or send too much.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "fake_imap.hpp"
#include "support/capture.hpp"
#include "imapx/imapx.hpp"
#include "imapx/protocol.hpp"

namespace quorvane::imapx {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeImapConn;
using qvtest::FakeImapServer;
using ::testing::HasSubstr;

// Every captured line, one per line of text.
std::string AllLines(const qvtest::CaptureLogger& log) {
  std::string s;
  // The level of each line is dropped, so a substring match over the result cannot tell a warning
  // from any other level.
  for (const auto& [level, msg] : log.Lines()) s += msg + "\n";
  return s;
}

// Only the host, port and user are set here; the password goes to New on its own, and the Name
// "fake" is what CommandsOnTheWireAndUidFilter later expects as each message's envelope QueueID.
config::IMAPAccount Account(int port) {
  config::IMAPAccount a;
  a.Name = "fake";
  a.Host = "127.0.0.1";
  a.Port = port;
  a.Username = "user";
  return a;
}

// The body text is what the tests compare against, for example "body of small\r\n".
std::string Msg(const std::string& subject) {
  return "Subject: " + subject + "\r\n\r\nbody of " + subject + "\r\n";
}

// The body goes as an IMAP literal whose brace count is its byte size: seq 1, uid 7 and body "ab"
// give "* 1 FETCH (UID 7 BODY[] {2}\r\nab)\r\n".
std::string FetchResp(int seq, int uid, const std::string& body) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(body.size()) +
         "}\r\n" + body + ")\r\n";
}

// EXAMINE then UID FETCH answered by send_fetch; the tagged OK follows.
FakeImapServer::Script Folder(std::function<void(FakeImapConn&)> send_fetch) {
  return [send_fetch](FakeImapConn& c) {
    qvtest::GreetAndLogin(c);
    // The second Ok check after ReadLine keeps a read that ended the connection from being
    // answered.
    while (c.Ok()) {
      std::string l = c.ReadLine();
      if (!c.Ok()) return;
      std::string tag = FakeImapConn::Tag(l);
      // Commands are told apart only by a substring of the line, so any command that is neither
      // UID FETCH nor LOGOUT, EXAMINE included, gets the READ-ONLY OK.
      if (l.find(" UID FETCH ") != std::string::npos) {
        send_fetch(c);
        c.Send(tag + " OK fetch done\r\n");
      } else if (l.find(" LOGOUT") != std::string::npos) {
        // The untagged BYE comes before the tagged OK, the order a server uses when it logs out.
        c.Send("* BYE bye\r\n" + tag + " OK logout\r\n");
        return;
      } else {
        c.Send(tag + " OK [READ-ONLY] done\r\n");
      }
    }
  };
}

TEST(ClientFake, NotConnectedAndCloseTwice) {
  // Port 1 is never dialled: every call before Dial fails with the same text, and Close on a
  // client that never connected succeeds, twice in a row.
  auto c = New("pw", Account(1));
  auto ctx = base::Context::Background();
  auto f = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "imapx: not connected (call Dial first)");
  auto l = c->ListFolders(ctx);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "imapx: not connected (call Dial first)");
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Close().has_value());
}

// The bytes each finished connection sent, once the server has seen it end.
std::vector<std::string> ReceivedWhenDone(FakeImapServer& srv, size_t n) {
  // Polls at most 500 times at 10 ms, about five seconds, then returns whatever has arrived, so
  // the caller's size assertion fails instead of hanging.
  for (int i = 0; i < 500 && srv.Received().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return srv.Received();
}

TEST(ClientFake, CommandsOnTheWireAndUidFilter) {
  FakeImapServer srv(Folder([](FakeImapConn& c) {
    // "42:*" also matches the highest UID when it is below 42.
    c.Send(FetchResp(1, 3, Msg("old")));
    // Only this response has both a UID of at least 42 and a body, so it is the first message
    // returned.
    c.Send(FetchResp(2, 42, Msg("new")));
    c.Send("* 2 FETCH (FLAGS (\\Seen))\r\n");           // unsolicited: no body
    c.Send("* 3 FETCH (UID 43 BODY[] NIL)\r\n");        // no body
    // The literal comes before the UID here, so the client cannot tie the body to uid 44 and logs
    // a parse failure for it instead of failing the fetch.
    c.Send("* 4 FETCH (BODY[] {2}\r\nxx UID 44)\r\n");  // body before UID, unparseable
    // A body sent as a quoted string is accepted as well as one sent as a literal, and it becomes
    // the second message.
    c.Send("* 5 FETCH (UID 45 RFC822.SIZE 10 BODY[] \"Subject: q\")\r\n");
  }));
  auto log = std::make_shared<qvtest::CaptureLogger>();
  // The password holds a quote and a backslash, so the expected LOGIN shows both escaped inside
  // the quoted string.
  auto c = New("p\"w\\", Account(srv.Port()), {WithLogger(log)});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  // The second Dial on a live connection leaves the wire untouched, which is why the expected
  // bytes hold a single LOGIN.
  ASSERT_TRUE(c->Dial(ctx).has_value());  // connected already: nothing is sent
  // The folder name holds an ampersand and quotes: on the wire it becomes "&-" and
  // backslash-escaped quotes, while log lines quote the name as given. Since uid 41 asks for 42:*.
  auto msgs = c->FetchMessages(ctx, "Tom & Jerry \"q\"", 41);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Subject, "new");
  EXPECT_EQ((*msgs)[0].Envelope.QueueID, "fake");
  EXPECT_EQ((*msgs)[1].Subject, "q");
  EXPECT_THAT(AllLines(*log), HasSubstr("imapx: parse uid 44 in \"Tom & Jerry \\\"q\\\"\": "));
  EXPECT_THAT(AllLines(*log), HasSubstr("imapx: fetched 2 messages from \"Tom & Jerry \\\"q\\\"\" (since uid 41)"));
  ASSERT_TRUE(c->Close().has_value());
  auto got = ReceivedWhenDone(srv, 1);
  ASSERT_EQ(got.size(), 1u);
  // Tags count up from A0001 across the connection, one per command, with LOGOUT sent by Close.
  EXPECT_EQ(got[0],
            "A0001 LOGIN \"user\" \"p\\\"w\\\\\"\r\n"
            "A0002 EXAMINE \"Tom &- Jerry \\\"q\\\"\"\r\n"
            "A0003 UID FETCH 42:* (UID BODY.PEEK[])\r\n"
            "A0004 LOGOUT\r\n");
}

// An IPv4 address of this machine outside the loopback network, or empty.
std::string LocalNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is empty and the caller skips the test.
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop ends at the first match, so at most one address is returned.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(ClientFake, PlainLoginOffLoopbackIsWarned) {
  const std::string ip = LocalNonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "no address outside the loopback network";
  for (const std::string& host : {std::string("127.0.0.1"), ip}) {
    FakeImapServer srv(
        [](FakeImapConn& c) {
          qvtest::GreetAndLogin(c);
          // The connection stays open until the client drops it or two seconds pass, so Dial
          // completes and any warning is logged.
          c.WaitClosed(2000);
        },
        host);
    auto log = std::make_shared<qvtest::CaptureLogger>();
    auto acct = Account(srv.Port());
    // The fake server listens on the same host the client dials, so one loop covers both the
    // loopback and the non-loopback case.
    acct.Host = host;
    auto c = New("pw", acct, {WithLogger(log)});
    ASSERT_TRUE(c->Dial(base::Context::Background()).has_value());
    auto warnings = log->Warnings();
    if (host == "127.0.0.1") {
      // On loopback the plain-text login raises no warning; off loopback it raises exactly one,
      // naming the address and the user.
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(warnings, ::testing::ElementsAre("imapx: logging in to " + c->Addr() +
                                                   " as user without TLS: the password crosses the network in "
                                                   "clear text"));
    }
  }
}

TEST(ClientFake, PasswordWithLineBreakGoesAsLiteral) {
  // The password holds non-ASCII bytes and a CR LF followed by text shaped like a command. As a
  // quoted string, the line break would end LOGIN and the rest would arrive as a second command.
  const std::string pw = "pässwörd\r\nA0009 DELETE INBOX";
  std::string literal_seen;
  FakeImapServer srv([&](FakeImapConn& c) {
    c.Send("* OK ready\r\n");
    std::string l = c.ReadLine();
    // The literal's length sits in the last brace pair on the LOGIN line.
    auto open = l.rfind('{');
    ASSERT_NE(open, std::string::npos) << l;
    // n counts bytes, not characters: each of ä and ö takes two bytes in UTF-8, and pw.size() in
    // the expected line counts them the same way.
    size_t n = std::stoul(l.substr(open + 1));
    // The client must wait for this continuation before sending the literal's bytes.
    c.Send("+ go ahead\r\n");
    literal_seen = c.ReadBytes(n);
    // After the literal, only the line ending of the LOGIN command is left, so the rest of the
    // line is empty.
    std::string rest = c.ReadLine();
    EXPECT_EQ(rest, "");
    c.Send(FakeImapConn::Tag(l) + " OK in\r\n");
    l = c.ReadLine();
    c.Send("* BYE\r\n" + FakeImapConn::Tag(l) + " OK\r\n");
  });
  auto c = New(pw, Account(srv.Port()));
  ASSERT_TRUE(c->Dial(base::Context::Background()).has_value());
  ASSERT_TRUE(c->Close().has_value());
  auto got = ReceivedWhenDone(srv, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(literal_seen, pw);
  EXPECT_EQ(got[0], "A0001 LOGIN \"user\" {" + std::to_string(pw.size()) + "}\r\n" + pw + "\r\nA0002 LOGOUT\r\n");
}

// Greets, then answers every command but LOGOUT with NO and the text.
FakeImapServer::Script RefuseAll(std::string text) {
  return [text = std::move(text)](FakeImapConn& c) {
    c.Send("* OK ready\r\n");
    while (c.Ok()) {
      std::string l = c.ReadLine();
      if (!c.Ok()) return;
      if (l.find(" LOGOUT") != std::string::npos) {
        c.Send("* BYE\r\n" + FakeImapConn::Tag(l) + " OK\r\n");
        return;
      }
      // LOGIN is refused the same way as every other command, with the tag echoed and the given
      // text after NO.
      c.Send(FakeImapConn::Tag(l) + " NO " + text + "\r\n");
    }
  };
}

TEST(ClientFake, LoginFailures) {
  FakeImapServer srv(RefuseAll("[AUTHENTICATIONFAILED] Authentication failed."));
  auto ctx = base::Context::Background();
  {
    auto c = New("wrong", Account(srv.Port()));
    auto st = c->Dial(ctx);
    ASSERT_FALSE(st.has_value());
    // The server's NO text is passed through behind the command name and user.
    EXPECT_EQ(st.error().Text(), "imapx: login user: NO [AUTHENTICATIONFAILED] Authentication failed.");
    // A failed login leaves the client unconnected, not half-connected.
    EXPECT_EQ(c->FetchMessages(ctx, "INBOX", 0).error().Text(), "imapx: not connected (call Dial first)");
  }
  {
    // A NUL cannot be sent at all: refused before the command leaves.
    auto c = New(std::string("a\0b", 3), Account(srv.Port()));
    auto st = c->Dial(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "imapx: login user: argument holds a NUL byte");
  }
  auto got = ReceivedWhenDone(srv, 2);
  ASSERT_EQ(got.size(), 2u);
  // After the refused LOGIN the client still sends LOGOUT on the same connection.
  EXPECT_EQ(got[0], "A0001 LOGIN \"user\" \"wrong\"\r\nA0002 LOGOUT\r\n");
  // The second connection carries only LOGOUT, so the password with the NUL never reached the
  // wire, and tags started again at A0001.
  EXPECT_EQ(got[1], "A0001 LOGOUT\r\n");
}

TEST(ClientFake, DialFailures) {
  auto ctx = base::Context::Background();
  {
    // The greeting itself is BYE, so Dial fails before any command is sent.
    FakeImapServer srv([](FakeImapConn& c) { c.Send("* BYE too busy\r\n"); });
    auto c = New("pw", Account(srv.Port()));
    auto st = c->Dial(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "imapx: dial 127.0.0.1:" + std::to_string(srv.Port()) + ": server refused the connection: BYE too busy");
  }
  int closed_port;
  {
    // The server is destroyed at the end of this scope, so its port has no listener when the
    // client dials it.
    FakeImapServer gone([](FakeImapConn&) {});
    closed_port = gone.Port();
  }
  auto c = New("pw", Account(closed_port));
  auto st = c->Dial(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "imapx: dial 127.0.0.1:" + std::to_string(closed_port) + ": connect: Connection refused");
  // A server that never greets ends at the context's deadline.
  FakeImapServer silent([](FakeImapConn& conn) { conn.WaitClosed(5000); });
  // The silent server would hold the connection for five seconds; the 200 ms context is what has
  // to end the wait for the greeting.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto st2 = New("pw", Account(silent.Port()))->Dial(short_ctx);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().Text(),
            "imapx: dial 127.0.0.1:" + std::to_string(silent.Port()) + ": context deadline exceeded");
  // The three-second bound shows the deadline, not the server's five-second wait, ended Dial.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel();
}

// Refusals with endless texts: the error quotes only their start.
TEST(ClientFake, ServerTextsInErrorsAreShort) {
  // Half a million characters without a line break make up the refusal text.
  const std::string blob(500'000, 'x');
  auto ctx = base::Context::Background();
  {
    FakeImapServer srv([&](FakeImapConn& c) { c.Send("* BYE " + blob + "\r\n"); });
    auto st = New("pw", Account(srv.Port()))->Dial(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), HasSubstr(": server refused the connection: BYE xxx"));
    // Whatever the server sends, the error stays under 500 characters.
    EXPECT_LT(st.error().Text().size(), 500u);
  }
  FakeImapServer srv(RefuseAll(blob));
  auto st = New("pw", Account(srv.Port()))->Dial(ctx);
  ASSERT_FALSE(st.has_value());
  // The login refusal is cut the same way as the greeting refusal, and only the first 300
  // characters are printed when the check fails.
  EXPECT_TRUE(st.error().Text().starts_with("imapx: login user: NO xxx")) << st.error().Text().substr(0, 300);
  EXPECT_LT(st.error().Text().size(), 500u);
}

TEST(ClientFake, FolderAndFetchErrors) {
  FakeImapServer srv([](FakeImapConn& c) {
    qvtest::GreetAndLogin(c);
    std::string l = c.ReadLine();  // EXAMINE Nope
    // The folder's NO is reported as an examine error, and the connection is still usable
    // afterwards.
    c.Send(FakeImapConn::Tag(l) + " NO Mailbox doesn't exist: Nope\r\n");
    l = c.ReadLine();  // EXAMINE INBOX
    c.Send(FakeImapConn::Tag(l) + " OK\r\n");
    l = c.ReadLine();  // UID FETCH
    // A message arrives before the tagged NO, but the fetch is still reported only as a failure.
    c.Send(FetchResp(1, 1, Msg("kept?")));
    c.Send(FakeImapConn::Tag(l) + " NO fetch failed\r\n");
    l = c.ReadLine();  // EXAMINE INBOX
    c.Send(FakeImapConn::Tag(l) + " OK\r\n");
    l = c.ReadLine();  // UID FETCH: the connection drops in the middle
    // The literal announces 100 bytes and only five follow before the script returns and the
    // connection closes, so the client reads EOF in the middle of a message.
    c.Send("* 1 FETCH (UID 1 BODY[] {100}\r\nshort");
  });
  auto c = New("pw", Account(srv.Port()));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto r = c->FetchMessages(ctx, "Nope", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "imapx: examine \"Nope\": NO Mailbox doesn't exist: Nope");
  r = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "imapx: fetch \"INBOX\": NO fetch failed");
  r = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "imapx: fetch \"INBOX\": EOF");
  // The broken connection is not reopened on its own.
  r = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(r.has_value());
  // After EOF the client marks the connection unusable and fails later commands at once, without
  // reaching the server.
  EXPECT_THAT(r.error().Text(), HasSubstr("imapx: examine \"INBOX\": connection unusable after an earlier failure"));
  auto st = c->Close();
  ASSERT_FALSE(st.has_value());
  // Close reports that the logout could not be sent, and a second Close then succeeds.
  EXPECT_THAT(st.error().Text(), HasSubstr("imapx: logout: "));
  EXPECT_TRUE(c->Close().has_value());
}

TEST(ClientFake, ListSkipsNoselectAndDecodesNames) {
  FakeImapServer srv([](FakeImapConn& c) {
    qvtest::GreetAndLogin(c);
    std::string l = c.ReadLine();
    // The exact bytes of LIST with an empty reference and "*" pattern are checked here.
    EXPECT_EQ(l, "A0002 LIST \"\" \"*\"");
    // Archive is dropped for Noselect, and the name sent as a 16-byte literal is decoded from
    // modified UTF-7. A NIL delimiter with a quoted, escaped name is accepted, and the empty name
    // is left out of the expected list.
    c.Send(
        "* LIST (\\Noselect \\HasChildren) \".\" Archive\r\n"
        "* LIST (\\HasNoChildren) \".\" Archive.Spam\r\n"
        "* LIST (\\HasNoChildren) \".\" {16}\r\nSpam-Gepr&APw-ft\r\n"
        "* LIST () NIL \"with \\\"quote\\\"\"\r\n"
        "* LIST (\\HasNoChildren) \".\" \"\"\r\n"
        "* LIST (\\Marked) \"/\" INBOX\r\n");
    c.Send(FakeImapConn::Tag(l) + " OK List completed\r\n");
  });
  auto c = New("pw", Account(srv.Port()));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto names = c->ListFolders(ctx);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Archive.Spam", "Spam-Geprüft", "with \"quote\"", "INBOX"}));
}

TEST(ClientFake, OversizedMessageIsSkippedAndOthersArrive) {
  FakeImapServer srv(Folder([](FakeImapConn& c) {
    // One byte over MaxMessageBytes; the log line shows the limit as 67108864.
    const uint64_t big = MaxMessageBytes + 1;
    c.Send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(big) + "}\r\n");
    // The oversized body is sent in full, in 1 MiB chunks with the last one trimmed, so the client
    // must read past it to reach the second message.
    std::string chunk(1 << 20, 'x');
    for (uint64_t sent = 0; sent < big; sent += chunk.size())
      c.Send(chunk.substr(0, std::min<uint64_t>(chunk.size(), big - sent)));
    c.Send(")\r\n");
    c.Send(FetchResp(2, 2, Msg("small")));
  }));
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto c = New("pw", Account(srv.Port()), {WithLogger(log)});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Subject, "small");
  EXPECT_THAT(
      AllLines(*log),
      HasSubstr("imapx: uid 1 in \"INBOX\": message of 67108865 bytes is over the 67108864-byte limit, skipped"));
}

// A folder comes back as what a pass keeps: no raw bytes, bodies within the
// body cap.
TEST(ClientFake, FetchedMessagesKeepNoRawBytes) {
  // The body runs 1 MiB past BodyCap, so the cut is visible in its size.
  const std::string big = "Subject: big\r\n\r\n" + std::string(domain::BodyCap + (1 << 20), 'x');
  FakeImapServer srv(Folder([&](FakeImapConn& c) {
    c.Send(FetchResp(1, 1, big));
    c.Send(FetchResp(2, 2, Msg("small")));
    c.Send(FetchResp(3, 3, big));
  }));
  auto c = New("pw", Account(srv.Port()));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 3u);
  for (const auto& m : *msgs) {
    // Raw is emptied for every message, small or big.
    EXPECT_TRUE(m.Raw.empty()) << m.Subject;
    EXPECT_LE(m.BodyText.size(), domain::BodyCap) << m.Subject;
  }
  // A body over the cap is cut to exactly BodyCap bytes.
  EXPECT_EQ((*msgs)[0].BodyText.size(), domain::BodyCap);
  EXPECT_EQ((*msgs)[1].BodyText, "body of small\r\n");
}

// A training sample keeps what lies past the parser's limits: the payload
// behind 2,001 lines of a closed boundary stays in its HTML part, and behind
// 2,001 lines of the open one it is the text of the part past the limit.
// The message that met a limit is reported.
TEST(ClientFake, FetchedMessagesKeepWhatLiesPastTheParserLimits) {
  auto message = [](const std::string& line) {
    // Outer boundary A holds an alternative part closed by "--B--", then an HTML part that opens a
    // hidden div; the repeated lines follow, then the payload and the final "--A--".
    std::string s =
        "Subject: offer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=A\r\n\r\n"
        "--A\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
        "hello\r\n--B--\r\n--A\r\nContent-Type: text/html\r\n\r\n<div style=\"display:none\">\r\n";
    for (int i = 0; i < 2001; ++i) s += line;
    return s + "</div><p>SPAM PAYLOAD <a href=\"http://spam.example/x\">here</a></p>\r\n--A--\r\n";
  };
  FakeImapServer srv(Folder([&](FakeImapConn& c) {
    // "--B" lines come after B has already been closed, so the payload stays inside the HTML part.
    c.Send(FetchResp(1, 1, message("--B\r\n")));
    // Each "--A" line opens another part of the outer multipart, 2,001 of them, until a parser
    // limit is met and the rest is read as text.
    c.Send(FetchResp(2, 2, message("--A\r\n")));
  }));
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto c = New("pw", Account(srv.Port()), {WithLogger(log)});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto msgs = c->FetchMessages(ctx, "Junk", 0);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_THAT((*msgs)[0].BodyHTML, HasSubstr("--B\r\n</div><p>SPAM PAYLOAD <a href="));
  EXPECT_THAT((*msgs)[1].BodyText, HasSubstr("</div><p>SPAM PAYLOAD <a href="));
  for (const auto& m : *msgs) EXPECT_THAT(m.URLs, ::testing::Contains("http://spam.example/x"));
  // Across both messages exactly one warning is logged, and it names the parts limit.
  EXPECT_THAT(log->Warnings(),
              ::testing::ElementsAre("mime: a message met the parser's limits (parts); what lies past them is read "
                                     "as text"));
}

// A fetch keeps messages up to its byte limit; the ones past it are read
// and dropped, with one warning, and a smaller one after them still fits.
TEST(ClientFake, FetchKeepsMessagesWithinItsByteLimit) {
  // Each big message is about 40 kB, so two fit within 100000 bytes and a third would pass the
  // limit, while the small message of a few dozen bytes still fits after them.
  const std::string big = "Subject: big\r\n\r\n" + std::string(40000, 'x');
  FakeImapServer srv(Folder([&](FakeImapConn& c) {
    c.Send(FetchResp(1, 1, big));
    c.Send(FetchResp(2, 2, big));
    c.Send(FetchResp(3, 3, big));
    c.Send(FetchResp(4, 4, Msg("small")));
  }));
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto c = New("pw", Account(srv.Port()), {WithLogger(log), WithMaxFetchBytes(100000)});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Text();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[2].Subject, "small");
  EXPECT_THAT(AllLines(*log),
              HasSubstr("imapx: fetch \"INBOX\": 1 messages past the 100000-byte limit dropped, 3 kept"));
}

TEST(ClientFake, EndlessLineIsRefused) {
  FakeImapServer srv(
      Folder([](FakeImapConn& c) { c.Send("* 1 FETCH (UID 1 X-JUNK " + std::string((1 << 20) + 16, 'a')); }));
  auto c = New("pw", Account(srv.Port()));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c->Dial(ctx).has_value());
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(msgs.has_value());
  EXPECT_EQ(msgs.error().Text(), "imapx: fetch \"INBOX\": response line longer than 1048576 bytes");
}

// Peak resident size of this process in bytes, reset by ResetPeak.
int64_t PeakBytes() {
  // VmHWM is given in kB; the result is -1 when the line is missing, as on a system without /proc.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
void ResetPeak() {
  // Writing 5 to clear_refs resets the kernel's peak resident size for this process, so PeakBytes
  // then measures from here.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Tiny atoms cost far more to hold than to send, and empty literals split
// them into lines that each stay under the line limit: the whole response
// is bounded instead, in bytes and in items.
TEST(ClientFake, ResponseOfTinyItemsIsRefusedWithoutGrowing) {
  // 16 MiB of items are sent per case whatever the client does with them.
  constexpr size_t Sent = 16u << 20;
  // Lines of about 60 kB, each ended by an empty literal.
  auto lines_of = [](const std::string& item) {
    std::string line;
    while (line.size() < 60000) line += item + " ";
    // Each line reaches at least 60000 bytes and ends in an empty literal, which starts a new line
    // well under the 1 MiB line limit.
    return line + "{0}\r\n";
  };
  struct Case {
    std::string What;
    std::string Unit;  // repeated until Sent bytes have gone
    std::string Want;
  } cases[] = {
      {"tiny atoms split by empty literals", lines_of("a"), "response holds more than 4096 items"},
      {"long atoms split by empty literals", lines_of(std::string(1000, 'a')),
       "response longer than 1048576 bytes outside its literals"},
      {"empty literals", "{0}\r\n ", "response holds more than 4096 items"},
      {"one-byte literals", "{1}\r\na ", "response holds more than 4096 items"},
  };
  for (const auto& c : cases) {
    FakeImapServer srv(Folder([&](FakeImapConn& conn) {
      conn.Send("* 1 FETCH (UID 1 X-JUNK (");
      // Sending stops once the connection fails, since the client gives up long before 16 MiB
      // arrive.
      for (size_t sent = 0; sent < Sent && conn.Ok(); sent += c.Unit.size()) conn.Send(c.Unit);
      conn.Send("))\r\n");
    }));
    auto cl = New("pw", Account(srv.Port()));
    auto ctx = base::Context::Background();
    ASSERT_TRUE(cl->Dial(ctx).has_value());
    // The peak is reset right before the fetch, so the growth measured covers only how the
    // response is handled.
    ResetPeak();
    const int64_t before = PeakBytes();
    auto msgs = cl->FetchMessages(ctx, "INBOX", 0);
    const int64_t grown = PeakBytes() - before;
    ASSERT_FALSE(msgs.has_value()) << c.What;
    EXPECT_EQ(msgs.error().Text(), "imapx: fetch \"INBOX\": " + c.Want) << c.What;
    // Held all at once, 16 MiB of such items take several hundred MiB.
    EXPECT_LT(grown, int64_t{64} << 20) << c.What;
  }
}

TEST(ClientFake, StalledServerEndsAtDeadline) {
  FakeImapServer srv(Folder([](FakeImapConn& c) {
    c.Send(FetchResp(1, 1, Msg("first")));
    // One message arrives, then the server goes quiet for ten seconds while the client waits for
    // the tagged OK.
    c.WaitClosed(10000);  // then nothing more
  }));
  auto c = New("pw", Account(srv.Port()));
  auto bg = base::Context::Background();
  ASSERT_TRUE(c->Dial(bg).has_value());
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  ASSERT_FALSE(msgs.has_value());
  // A context deadline comes back as the context's own error, with no imapx prefix, and with the
  // DeadlineExceeded kind.
  EXPECT_EQ(msgs.error().Text(), "context deadline exceeded");
  EXPECT_EQ(msgs.error().Kind(), base::ErrorKind::DeadlineExceeded);
  // The abandoned feeder does not hold Close up for the command limit.
  (void)c->Close();
  // Fetch and Close together finish within three seconds, although the server would wait ten.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel();

  // Without a context deadline the command limit ends it.
  FakeImapServer srv2(Folder([](FakeImapConn& conn) { conn.WaitClosed(10000); }));
  // With no deadline on the context, the 300 ms command timeout ends the wait, and the error
  // carries the fetch prefix.
  auto c2 = New("pw", Account(srv2.Port()), {WithCommandTimeout(300ms)});
  ASSERT_TRUE(c2->Dial(bg).has_value());
  auto r2 = c2->FetchMessages(bg, "INBOX", 0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "imapx: fetch \"INBOX\": i/o timeout");
}

TEST(ClientFake, CancelledFetchDrainsAndConnectionStaysUsable) {
  std::atomic<bool> release{false};
  std::atomic<int> fetches{0};
  FakeImapServer srv(Folder([&](FakeImapConn& c) {
    // Only the first fetch gets the 40 messages and the held completion; any later fetch gets one
    // message with uid 7.
    if (fetches++ == 0) {
      // More than the queue holds, then the completion only once released.
      for (int i = 1; i <= 40; ++i) c.Send(FetchResp(i, i, Msg("m" + std::to_string(i))));
      while (!release) std::this_thread::sleep_for(5ms);
    } else {
      c.Send(FetchResp(1, 7, Msg("second pass")));
    }
  }));
  auto c = New("pw", Account(srv.Port()));
  auto bg = base::Context::Background();
  ASSERT_TRUE(c->Dial(bg).has_value());
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // Cancelling after 150 ms falls while the first fetch is still waiting for its completion.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto msgs = c->FetchMessages(ctx, "INBOX", 0);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(msgs.has_value());
  // Cancellation returns the context's text, and within two seconds, though the server still holds
  // back the tagged OK.
  EXPECT_EQ(msgs.error().Text(), "context canceled");
  EXPECT_LT(took, 2s);
  // Releasing lets the server finish the first fetch, and the client reads that tagged OK before
  // it sends the next command.
  release = true;
  // The next command waits for the drained feeder and finds the connection in step.
  auto again = c->FetchMessages(bg, "INBOX", 0);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_EQ(again->size(), 1u);
  // Only the second pass's message is returned, so none of the first fetch's 40 messages spilled
  // into it.
  EXPECT_EQ((*again)[0].Subject, "second pass");
  EXPECT_TRUE(c->Close().has_value());
}

}  // namespace
}  // namespace quorvane::imapx
