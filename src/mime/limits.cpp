#include "mime/limits.hpp"

#include <glib.h>

#include <array>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "mime/adapter.hpp"

namespace quorvane::mime {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// The longest structural field a header block keeps past the field limits.
constexpr size_t MaxStructuralBytes = 1024;

bool Ieq(const char* a, const char* b) {
  return a && b && g_ascii_strcasecmp(a, b) == 0;
}

bool IsLwsp(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool AllLwsp(std::string_view s) {
  for (char c : s) {
    if (!IsLwsp(c)) return false;
  }
  return true;
}

std::string_view TrimLwspRight(std::string_view s) {
  while (!s.empty() && IsLwsp(s.back())) s.remove_suffix(1);
  return s;
}

// The name of the field a header line opens, empty without a colon. The
// MIME library allows blanks between a field name and its colon.
std::string_view FieldName(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = text.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

bool IsContentTypeField(std::string_view text) {
  return base::EqualFoldAscii(FieldName(text), "content-type");
}

// What the MIME library makes of the Content-Type fields of one header block,
// read by its own parser from the bytes it will be given. Where a block has
// several fields, or the library could take one reading or another, every
// reading counts.
struct BlockType {
  bool Multipart = false;
  bool Digest = false;
  bool Message = false;  // the body is an attached message: a header block
  bool Typed = false;    // every field names a type that is not an attached message
  std::vector<std::string> Boundaries;
};

bool IsMessageType(GMimeContentType* ct) {
  if (!Ieq(g_mime_content_type_get_media_type(ct), "message")) return false;
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  return Ieq(sub, "rfc822") || Ieq(sub, "rfc2822") || Ieq(sub, "global") || Ieq(sub, "news");
}

BlockType ReadBlockType(const std::vector<std::string>& values, GMimeParserOptions* opts) {
  BlockType t;
  t.Typed = !values.empty();
  for (const auto& v : values) {
    std::unique_ptr<GMimeContentType, GObjectUnref> ct(g_mime_content_type_parse(opts, v.c_str()));
    if (!ct) {
      t.Typed = false;
      continue;
    }
    t.Multipart = t.Multipart || g_mime_content_type_is_type(ct.get(), "multipart", "*");
    t.Digest = t.Digest || g_mime_content_type_is_type(ct.get(), "multipart", "digest");
    const bool message = IsMessageType(ct.get());
    t.Message = t.Message || message;
    // A value the library cannot read comes back as application/octet-stream.
    if (message || g_mime_content_type_is_type(ct.get(), "application", "octet-stream")) t.Typed = false;
    if (const char* b = g_mime_content_type_get_parameter(ct.get(), "boundary")) t.Boundaries.emplace_back(b);
  }
  return t;
}

// Boundaries by their text without trailing blanks. A line the library takes
// for one of them, opening a part ("--", the boundary, blanks) or closing its
// multipart (the same with "--" after the boundary), matches here too; so do
// a few lines the library would not take, which only ever makes the scan
// count more.
class BoundarySet {
 public:
  void Add(std::string_view b) { keys_.emplace(TrimLwspRight(b)); }

  bool Matches(std::string_view text) const {
    if (keys_.empty() || !text.starts_with("--")) return false;
    const std::string_view s = TrimLwspRight(text.substr(2));
    if (keys_.contains(std::string(s))) return true;
    return s.ends_with("--") && keys_.contains(std::string(TrimLwspRight(s.substr(0, s.size() - 2))));
  }

 private:
  std::unordered_set<std::string> keys_;
};

// One multipart the library has open. Sure: its header block had one
// Content-Type field naming one boundary, so the library reads its lines
// exactly as the scan does; otherwise any of its readings may be the one.
struct Level {
  std::string Boundary;  // the one the library takes, when Sure
  BoundarySet Readings;
  bool Sure = false;
  bool Digest = false;
};

// The library takes a line for a boundary b when it is "--", b, optionally
// "--" (the end of the multipart), then blanks only.
bool Opens(std::string_view text, std::string_view b) {
  if (!text.starts_with("--") || !text.substr(2).starts_with(b)) return false;
  return AllLwsp(text.substr(2 + b.size()));
}

bool Closes(std::string_view text, std::string_view b) {
  if (!text.starts_with("--") || !text.substr(2).starts_with(b) || !text.substr(2 + b.size()).starts_with("--")) {
    return false;
  }
  return AllLwsp(text.substr(4 + b.size()));
}

// The Content- fields the library reads for the structure of a part: past
// the field limits a header block still keeps the last of each, so that its
// part keeps its type, its file name and its encoding.
constexpr std::string_view StructuralNames[] = {"content-type", "content-disposition", "content-transfer-encoding"};
constexpr size_t NoSlot = std::size(StructuralNames);

size_t StructuralSlot(std::string_view text) {
  const std::string_view name = FieldName(text);
  for (size_t i = 0; i < NoSlot; ++i) {
    if (base::EqualFoldAscii(name, StructuralNames[i])) return i;
  }
  return NoSlot;
}

class Scan {
 public:
  Scan(std::string_view raw, GMimeParserOptions* opts) : raw_(raw), opts_(opts) {}

  Shaped Run() {
    for (pos_ = 0; pos_ < raw_.size() && !cut_;) {
      const size_t nl = raw_.find('\n', pos_);
      const size_t end = nl == std::string_view::npos ? raw_.size() : nl + 1;
      const std::string_view line = raw_.substr(pos_, end - pos_);
      std::string_view text = line;
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      Line(line, text);
      if (!cut_) pos_ = end;
    }
    if (in_header_ && !cut_) FlushBlock();
    Shaped s{std::move(out_), std::move(top_carried_), {}, met_};
    if (cut_) s.Rest = raw_.substr(pos_);
    return s;
  }

 private:
  // The header block being read. Top: the message's own; Sure: one the
  // library surely reads as a header; Unsure: one it may read as text.
  enum class Block { Top, Sure, Unsure };
  enum class Field { Kept, Pending, Carried };

  // How the library takes a line against the multiparts open: walked from
  // the innermost outwards, at each the end of the multipart before the start
  // of a part, as the library does.
  struct Hit {
    enum Kind { None, Open, Close, Unsure } K = None;
    size_t Level = 0;
    bool Digest = false;
  };

  Hit Match(std::string_view text) const {
    if (!text.starts_with("--")) return {};
    for (size_t i = stack_.size(); i-- > 0;) {
      const Level& l = stack_[i];
      if (!l.Sure) {
        if (!l.Readings.Matches(text)) continue;
        // The library may take it here or further out: a part of any of them.
        bool digest = false;
        for (size_t j = 0; j <= i; ++j) digest = digest || stack_[j].Digest;
        return {Hit::Unsure, i, digest};
      }
      if (Closes(text, l.Boundary)) return {Hit::Close, i, l.Digest};
      if (Opens(text, l.Boundary)) return {Hit::Open, i, l.Digest};
    }
    return {};
  }

  void Line(std::string_view line, std::string_view text) {
    const Hit hit = Match(text);
    if (hit.K != Hit::None) {
      Boundary(hit, line);
    } else if (!in_header_) {
      Keep(line);
    } else if (text.empty()) {
      EndBlock(line);
    } else if (text[0] == ' ' || text[0] == '\t') {
      Continuation(line);
    } else {
      FieldStart(line, text);
    }
  }

  // A boundary line ends a header block it stands in. The library reads
  // nothing more from that block, but the scan lets its Content-Type fields
  // count for the part that follows as well, and reads that part less surely.
  void Boundary(const Hit& hit, std::string_view line) {
    if (in_header_) FlushBlock();
    if (hit.K == Hit::Close) {
      stack_.resize(hit.Level);
      in_header_ = in_type_ = false;
      Keep(line);
      return;
    }
    if (hit.K == Hit::Open) stack_.resize(hit.Level + 1);
    if (++parts_ > MaxParts) {
      met_ |= PartsMet;
      Cut();
      return;
    }
    StartBlock(hit.K == Hit::Open && types_.empty() ? Block::Sure : Block::Unsure);
    digest_part_ = digest_part_ || hit.Digest;
    Keep(line);
  }

  // The header block ends: a multipart's boundary opens parts, and an
  // attached message's body (or a digest's part without a type of its own)
  // begins with a header block of its own.
  void EndBlock(std::string_view line) {
    FlushBlock();
    const BlockType t = ReadBlockType(types_, opts_);
    const bool sure = block_ != Block::Unsure && types_.size() <= 1;
    const bool header_follows = t.Message || (digest_part_ && !t.Typed);
    types_.clear();
    in_type_ = digest_part_ = false;
    if (header_follows) {
      StartBlock(sure ? Block::Sure : Block::Unsure);
    } else {
      in_header_ = false;
    }
    if (!t.Multipart || t.Boundaries.empty()) {
      Keep(line);
      return;
    }
    if (stack_.size() >= MaxNesting) {
      // The multipart stays empty: what follows its header is the rest.
      met_ |= NestingMet;
      Keep(line);
      pos_ += line.size();
      Cut();
      return;
    }
    Level level;
    level.Boundary = t.Boundaries.front();
    for (const auto& b : t.Boundaries) level.Readings.Add(b);
    level.Sure = sure && t.Boundaries.size() == 1;
    level.Digest = t.Digest;
    stack_.push_back(std::move(level));
    Keep(line);
  }

  void StartBlock(Block b) {
    in_header_ = true;
    in_type_ = false;
    block_ = b;
    field_ = Field::Kept;
  }

  void FieldStart(std::string_view line, std::string_view text) {
    if (fields_ < MaxHeaderFields && header_bytes_ + line.size() <= MaxHeaderBytes) {
      field_ = Field::Kept;
      ++fields_;
      header_bytes_ += line.size();
      in_type_ = IsContentTypeField(text);
      if (in_type_) types_.emplace_back(line.substr(line.find(':') + 1));
      Keep(line);
      return;
    }
    met_ |= fields_ >= MaxHeaderFields ? HeaderFieldsMet : HeaderBytesMet;
    in_type_ = false;
    slot_ = StructuralSlot(text);
    if (slot_ != NoSlot && line.size() <= MaxStructuralBytes) {
      // The last of its name wins, as in the library.
      field_ = Field::Pending;
      pending_[slot_].assign(line);
      Changed();
      return;
    }
    field_ = Field::Carried;
    Carry(line);
  }

  void Continuation(std::string_view line) {
    if (field_ == Field::Kept) {
      if (header_bytes_ + line.size() <= MaxHeaderBytes) {
        header_bytes_ += line.size();
        if (in_type_) types_.back().append(line);
        Keep(line);
        return;
      }
      met_ |= HeaderBytesMet;
      in_type_ = false;
      field_ = Field::Carried;
    } else if (field_ == Field::Pending) {
      if (pending_[slot_].size() + line.size() <= MaxStructuralBytes) {
        pending_[slot_].append(line);
        return;
      }
      // Too long to keep as structure: the field is text like the others.
      field_ = Field::Carried;
      std::string lines = std::move(pending_[slot_]);
      pending_[slot_].clear();
      Carry(lines);
    }
    Carry(line);
  }

  // Header lines past the limits, a field start with the continuation lines
  // after it or continuation lines alone, go where the block's text is kept.
  void Carry(std::string_view lines) {
    Changed();
    switch (block_) {
      case Block::Top:
        // The value of the message's carrier field, unfolded.
        for (size_t at = 0; at < lines.size();) {
          size_t nl = lines.find('\n', at);
          const size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
          std::string_view l = lines.substr(at, end - at);
          while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
          if (!top_carried_.empty() && !l.empty() && l[0] != ' ' && l[0] != '\t') top_carried_.push_back(' ');
          top_carried_.append(l);
          at = end;
        }
        break;
      case Block::Sure:
        // Fields of a part or an attached message that the library surely
        // reads as a header: nobody reads them but the library.
        break;
      case Block::Unsure:
        // The library may read them as a header or as text: kept as the
        // continuation lines of the block's carrier field.
        if (lines[0] != ' ' && lines[0] != '\t') carried_.push_back(' ');
        carried_.append(lines);
        break;
    }
  }

  // Writes what the header block keeps past the limits at its end: the last
  // of each structural field, and the carrier field.
  void FlushBlock() {
    for (auto& p : pending_) {
      if (p.empty()) continue;
      std::string& out = Changed();
      if (!out.empty() && out.back() != '\n') out.append("\r\n");
      out.append(p);
      if (&p == &pending_[0]) types_.emplace_back(p.substr(p.find(':') + 1));
      p.clear();
    }
    if (!carried_.empty()) {
      std::string& out = Changed();
      if (!out.empty() && out.back() != '\n') out.append("\r\n");
      out.append(CarrierField).append(":\r\n").append(carried_);
      carried_.clear();
    }
    field_ = Field::Kept;
  }

  // The library reads the message up to the line being read; the rest of
  // it is text.
  void Cut() {
    Changed();
    cut_ = true;
  }

  void Keep(std::string_view line) {
    if (out_) out_->append(line);
  }

  // The message as the library is to read it, from the line being read on.
  std::string& Changed() {
    if (!out_) out_.emplace(raw_.substr(0, pos_));
    return *out_;
  }

  std::string_view raw_;
  GMimeParserOptions* opts_;
  std::optional<std::string> out_;
  std::string top_carried_;
  size_t pos_ = 0;  // where the line being read starts
  unsigned met_ = 0;
  bool cut_ = false;  // the library reads no further than pos_

  std::vector<Level> stack_;  // the multiparts open, outermost first

  bool in_header_ = true, in_type_ = false, digest_part_ = false;
  Block block_ = Block::Top;
  Field field_ = Field::Kept;
  size_t slot_ = NoSlot;                     // of the Pending field
  std::array<std::string, NoSlot> pending_;  // past the limits, the last field of each structural name
  std::vector<std::string> types_;           // its Content-Type values, as kept
  std::string carried_;                      // Unsure: its lines past the limits, as continuation lines

  size_t fields_ = 0, header_bytes_ = 0, parts_ = 0;
};

}  // namespace

Shaped ShapeWithinLimits(std::string_view raw, GMimeParserOptions* opts) {
  return Scan(raw, opts).Run();
}

}  // namespace quorvane::mime
