#pragma once
// The milter wire format: frames of a 4-byte big-endian length (command byte
// included), one command byte and its data; the packets the mail server sends
// and the answers and modification requests we send back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvane::milter {

// Commands from the mail server.
namespace cmd {
inline constexpr char Abort = 'A';
inline constexpr char Body = 'B';
inline constexpr char Connect = 'C';
inline constexpr char Macro = 'D';
inline constexpr char BodyEnd = 'E';
inline constexpr char Helo = 'H';
inline constexpr char QuitNewConn = 'K';
inline constexpr char Header = 'L';
inline constexpr char Mail = 'M';
inline constexpr char EndHeaders = 'N';
inline constexpr char OptNeg = 'O';
inline constexpr char Quit = 'Q';
inline constexpr char Rcpt = 'R';
inline constexpr char Data = 'T';
inline constexpr char Unknown = 'U';
}  // namespace cmd

// Answers and modification requests.
namespace reply {
inline constexpr char AddHeader = 'h';
inline constexpr char Accept = 'a';
inline constexpr char Continue = 'c';
inline constexpr char Discard = 'd';
inline constexpr char InsertHeader = 'i';
inline constexpr char ChangeHeader = 'm';
inline constexpr char OptNeg = 'O';
inline constexpr char Quarantine = 'q';
inline constexpr char Reject = 'r';
inline constexpr char TempFail = 't';
}  // namespace reply

// Action bits granted at negotiation.
inline constexpr uint32_t ActAddHeaders = 0x01;
inline constexpr uint32_t ActChangeHeaders = 0x10;
inline constexpr uint32_t ActQuarantine = 0x20;
inline constexpr uint32_t RequestedActions = ActAddHeaders | ActChangeHeaders | ActQuarantine;  // 0x31
inline constexpr uint32_t RequestedProtocol = 0;  // no stage skipped, every stage answered
inline constexpr uint32_t MinVersion = 2;
inline constexpr uint32_t MaxVersion = 6;

// The largest packet accepted; a larger announcement ends the connection.
inline constexpr uint32_t MaxPacket = 536'870'912;
// The largest negotiation packet and the largest packet of any other kind but
// a body chunk the mail server may send. Its own are far smaller (a
// negotiation is 13 bytes; a header is limited long before 1 MiB), so a
// larger announcement is refused before any of it is read.
inline constexpr uint32_t MaxNegotiationPacket = 4096;
inline constexpr uint32_t MaxCommandPacket = 1 << 20;

struct Packet {
  char Command = 0;
  std::string Data;
};

// Splits frames off the front of a byte stream. It never reserves more than
// the bytes actually received, so a false length cannot force an allocation.
class Framer {
 public:
  explicit Framer(uint32_t max_packet = MaxPacket) : max_(max_packet) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet, nullopt when more bytes are needed, or an error
  // for a frame that is empty or announces more than the limit.
  base::Result<std::optional<Packet>> Next();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  uint32_t max_;
};

// Checks a frame header: the announced length (command byte included).
base::Status CheckLength(uint32_t len, uint32_t max_packet = MaxPacket);

// Reads the mail server's packets off a byte stream. Each frame is judged by
// its length and command before anything more of it is taken, and a body
// packet comes out in pieces as its bytes arrive (its last piece as the
// packet itself, which is answered), so a connection holds at most one
// command packet or one piece of body besides what one read brought in.
// Bytes can be read straight into its buffer (Space, Commit), and every
// whole packet a read brought is taken out before the next read. The
// daemon's connections and the fuzzer read through it alike.
class PacketReader {
 public:
  // A whole packet, or a leading part of a body packet (IsPiece). Data points
  // into the reader's buffer: valid until the next Feed or Space.
  struct Item {
    char Command = 0;
    std::string_view Data;
    bool IsPiece = false;
  };

  void Feed(std::string_view bytes);
  // Room for at least n more bytes at the end of the buffer; Commit says how
  // many were written there.
  char* Space(size_t n);
  void Commit(size_t n) { end_ += n; }
  // The next packet or body piece; nothing when more bytes are needed; an
  // error for a frame that is refused. Before negotiation only a negotiation
  // packet is taken.
  base::Result<std::optional<Item>> Next(bool negotiated);
  // How many bytes the current step still needs (the rest of a frame header
  // or of the packet in hand).
  size_t Want() const;
  // Between packets, with nothing buffered.
  bool AtPacketStart() const { return !in_packet_ && Buffered() == 0; }

 private:
  size_t Buffered() const { return end_ - pos_; }

  std::string buf_;  // storage: bytes [pos_, end_) are not taken yet
  size_t pos_ = 0;
  size_t end_ = 0;
  bool in_packet_ = false;
  char command_ = 0;
  size_t left_ = 0;  // payload bytes of the current packet not yet handed out
};
uint32_t GetU32(std::string_view four);
void PutU32(std::string& out, uint32_t v);

// ---- decoding the mail server's packets -----------------------------------

struct OptNeg {
  uint32_t Version = 0;
  uint32_t Actions = 0;
  uint32_t Protocol = 0;
};
base::Result<OptNeg> DecodeOptneg(std::string_view data);

enum class Family : uint8_t { None, Unknown, Unix, Inet4, Inet6 };

struct ConnectInfo {
  std::string Host;
  milter::Family Family = milter::Family::Unknown;
  uint16_t Port = 0;
  std::string Address;
};
base::Result<ConnectInfo> DecodeConnect(std::string_view data);

// NUL-terminated strings; a missing last terminator is tolerated.
std::vector<std::string> SplitCstrings(std::string_view data);

// First string of a MAIL or RCPT packet with one pair of enclosing angle
// brackets removed, and the ESMTP arguments after it.
struct Address {
  std::string Addr;
  std::vector<std::string> Args;
};
base::Result<Address> DecodeAddress(std::string_view data);
std::string StripAngle(std::string_view s);

base::Result<std::pair<std::string, std::string>> DecodeHeader(std::string_view data);

struct Macros {
  char Stage = 0;
  std::vector<std::pair<std::string, std::string>> Pairs;
};
base::Result<Macros> DecodeMacros(std::string_view data);

// ---- encoding our packets ---------------------------------------------------

std::string Encode(char command, std::string_view data = {});
std::string EncodeOptneg(uint32_t version, uint32_t actions, uint32_t protocol);
std::string EncodeAddHeader(std::string_view name, std::string_view value);
std::string EncodeChangeHeader(uint32_t index, std::string_view name, std::string_view value);
std::string EncodeInsertHeader(uint32_t index, std::string_view name, std::string_view value);
std::string EncodeQuarantine(std::string_view reason);

}  // namespace quorvane::milter
