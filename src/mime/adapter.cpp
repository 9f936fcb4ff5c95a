#include "mime/adapter.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"

namespace quorvane::mime {

namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct OptionsFree {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};

std::string TakeGchar(char* p) {
  if (!p) return {};
  std::string s(p);
  g_free(p);
  return s;
}

// The decoded bytes of a leaf part's content (transfer encoding removed).
std::string DecodedBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!arr || arr->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

int64_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, null.get());
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

int64_t MessageSize(GMimeMessagePart* part) {
  GMimeMessage* inner = g_mime_message_part_get_message(part);
  if (!inner) return 0;
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null.get());
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

bool Ieq(const char* a, const char* b) {
  return a && b && g_ascii_strcasecmp(a, b) == 0;
}

// Text in the part's declared character set turned into UTF-8; undeclared or
// unknown sets fall back to UTF-8, then Latin-1, and bad bytes become U+FFFD.
std::string ToUtf8(const std::string& bytes, const char* charset, GMimeParserOptions* opts) {
  if (bytes.empty()) return {};
  if (charset && *charset && !Ieq(charset, "utf-8") && !Ieq(charset, "us-ascii") && !Ieq(charset, "utf8")) {
    iconv_t cd = g_mime_iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv's failure value
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      char* out = g_mime_iconv_strndup(cd, bytes.data(), bytes.size());
      g_mime_iconv_close(cd);
      if (out) return base::ValidUtf8(TakeGchar(out));
    }
  }
  if (base::IsValidUtf8(bytes)) return bytes;
  char* out = g_mime_utils_decode_8bit(opts, bytes.data(), bytes.size());
  if (out) return base::ValidUtf8(TakeGchar(out));
  return base::ValidUtf8(bytes);
}

void AppendBody(std::string& dst, const std::string& piece) {
  if (piece.empty()) return;
  if (!dst.empty()) dst.push_back('\n');
  dst += piece;
}

struct Walker {
  GMimeParserOptions* Opts;
  MimeMessage& Out;
  bool HasHtml = false;

  void AddAttachment(GMimeObject* obj, const char* filename, int64_t size) {
    AttachmentPart a;
    a.Filename = filename ? base::ValidUtf8(filename) : std::string();
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (ct) a.ContentType = base::LowerAscii(TakeGchar(g_mime_content_type_get_mime_type(ct)));
    a.Size = size;
    Out.Attachments.push_back(std::move(a));
  }

  void Leaf(GMimePart* part, bool in_related, bool is_root) {
    GMimeObject* obj = GMIME_OBJECT(part);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
    const char* dv = disp ? g_mime_content_disposition_get_disposition(disp) : nullptr;
    const bool attach = Ieq(dv, "attachment");
    const bool inline_disp = Ieq(dv, "inline");
    const char* filename = g_mime_part_get_filename(part);
    const bool has_name = filename && *filename;

    const bool plain = ct && g_mime_content_type_is_type(ct, "text", "plain");
    const bool html = ct && g_mime_content_type_is_type(ct, "text", "html");
    // A message that is one text part is its body, whatever name it carries.
    if ((plain || html) && !attach && (!has_name || is_root)) {
      const char* charset = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
      std::string text = ToUtf8(DecodedBytes(part), charset, Opts);
      if (plain) {
        Out.HasTextPart = true;
        AppendBody(Out.Text, text);
      } else {
        HasHtml = true;
        AppendBody(Out.Html, text);
      }
      return;
    }
    if (attach) {
      AddAttachment(obj, filename, DecodedSize(part));
      return;
    }
    if (inline_disp || in_related) return;  // shown in the body, not an attachment
    AddAttachment(obj, filename, DecodedSize(part));
  }

  void Walk(GMimeObject* root) {
    struct Item {
      GMimeObject* Obj;
      bool InRelated;
    };
    std::vector<Item> stack{{root, false}};
    const GMimeObject* top = root;
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      if (!it.Obj) continue;
      if (GMIME_IS_MULTIPART(it.Obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(it.Obj);
        GMimeContentType* ct = g_mime_object_get_content_type(it.Obj);
        bool related = ct && g_mime_content_type_is_type(ct, "multipart", "related");
        int n = g_mime_multipart_get_count(mp);
        for (int i = n - 1; i >= 0; --i) stack.push_back({g_mime_multipart_get_part(mp, i), related});
      } else if (GMIME_IS_MESSAGE_PART(it.Obj)) {
        GMimeContentDisposition* disp = g_mime_object_get_content_disposition(it.Obj);
        const char* dv = disp ? g_mime_content_disposition_get_disposition(disp) : nullptr;
        if (Ieq(dv, "inline")) continue;
        const char* name = g_mime_object_get_content_disposition_parameter(it.Obj, "filename");
        if (!name) name = g_mime_object_get_content_type_parameter(it.Obj, "name");
        AddAttachment(it.Obj, name, MessageSize(GMIME_MESSAGE_PART(it.Obj)));
      } else if (GMIME_IS_PART(it.Obj)) {
        Leaf(GMIME_PART(it.Obj), it.InRelated, it.Obj == top);
      }
    }
  }
};

void Collect(GMimeHeaderList* list, std::vector<HeaderField>& out) {
  if (!list) return;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_value(h);
    if (!name) continue;
    out.push_back({std::string(name), value ? base::ValidUtf8(value) : std::string()});
  }
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsLwsp(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimLwspRight(std::string_view s) {
  while (!s.empty() && IsLwsp(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a header line opens a Content-Type field. The MIME library allows
// blanks between a field name and its colon.
bool IsContentTypeField(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return base::EqualFoldAscii(name, "content-type");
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
    GPtr<GMimeContentType> ct(g_mime_content_type_parse(opts, v.c_str()));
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

// The multipart boundaries met so far, by their text without trailing blanks;
// true for those of a multipart/digest, whose parts are attached messages
// unless they say otherwise. Kept for the whole message, never forgotten, so
// that a line the library could take for a boundary is one here as well.
class Boundaries {
 public:
  enum class Line { None, Open, Close };

  void Learn(const BlockType& t) {
    if (!t.Multipart) return;
    for (const auto& b : t.Boundaries) {
      auto [it, added] = known_.try_emplace(std::string(TrimLwspRight(b)), t.Digest);
      if (!added) it->second = it->second || t.Digest;
    }
  }

  // The library takes a line for a boundary when it is "--", the boundary and
  // optionally "--", followed by blanks only.
  Line Match(std::string_view text, bool& digest) const {
    if (known_.empty() || !text.starts_with("--")) return Line::None;
    std::string_view s = TrimLwspRight(text.substr(2));
    if (auto it = known_.find(std::string(s)); it != known_.end()) {
      digest = it->second;
      return Line::Open;
    }
    if (s.ends_with("--") && known_.contains(std::string(TrimLwspRight(s.substr(0, s.size() - 2))))) {
      return Line::Close;
    }
    return Line::None;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

// Lines of the message's header blocks (its own, each part's and each
// attached message's): the fields kept within MaxHeaderFields and
// MaxHeaderBytes, and the parts within MaxParts. The MIME library holds
// several hundred bytes per field and a few kilobytes per part whatever
// their size, so a message of nothing but short fields or empty parts would
// cost a hundred times its size. Past the limits a block still keeps a few
// short Content- fields, so that the parts after it keep their structure.
// The structure is read as the library reads it (its own Content-Type
// parser, boundaries recognised inside header blocks too), and where the
// two could differ this scan takes more for a header or a part, never less,
// so no spelling of a boundary hides lines from the limits. Returns the
// message without what is past the limits, or nothing when it is within
// them, as every real message is.
std::optional<std::string> WithinLimits(std::string_view raw, GMimeParserOptions* opts) {
  constexpr size_t MaxStructuralFields = 8;  // per block, past the limits
  constexpr size_t MaxStructuralBytes = 1024;
  enum class Field { Kept, Structural, Dropped };
  std::optional<std::string> out;
  Boundaries boundaries;
  std::vector<std::string> types;  // the Content-Type values of the header block being read, as kept
  bool in_type = false, in_header = true, digest_part = false;
  Field field = Field::Kept;
  size_t fields = 0, header_bytes = 0, parts = 0, structural = 0, field_bytes = 0;
  for (size_t pos = 0; pos < raw.size();) {
    size_t nl = raw.find('\n', pos);
    size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, end - pos);
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    bool keep = true;
    bool digest = false;
    const Boundaries::Line boundary = boundaries.Match(text, digest);
    if (boundary == Boundaries::Line::Open) {
      // A part begins, even inside a header block; the block's fields read so
      // far still decide what follows it.
      if (++parts > MaxParts) {
        if (!out) out.emplace(raw.substr(0, pos));
        return out;
      }
      in_header = true;
      in_type = false;
      structural = 0;
      digest_part = digest_part || digest;
    } else if (boundary == Boundaries::Line::Close) {
      in_type = false;
    } else if (in_header) {
      if (text.empty()) {
        // The header block ends: a multipart's boundary opens parts, and an
        // attached message's body (or a digest's part without a type of its
        // own) begins with a header block of its own.
        const BlockType t = ReadBlockType(types, opts);
        boundaries.Learn(t);
        in_header = t.Message || (digest_part && !t.Typed);
        types.clear();
        in_type = false;
        digest_part = false;
        structural = 0;
      } else if (text[0] == ' ' || text[0] == '\t') {
        if (field == Field::Kept) {
          keep = header_bytes + line.size() <= MaxHeaderBytes;
          if (keep) header_bytes += line.size();
        } else {
          field_bytes += line.size();
          keep = field == Field::Structural && field_bytes <= MaxStructuralBytes;
        }
        if (keep && in_type) types.back().append(line);
      } else {
        if (fields < MaxHeaderFields && header_bytes + line.size() <= MaxHeaderBytes) {
          field = Field::Kept;
          ++fields;
          header_bytes += line.size();
        } else if (StartsWithFold(text, "content-") && structural < MaxStructuralFields &&
                   line.size() <= MaxStructuralBytes) {
          field = Field::Structural;
          ++structural;
          field_bytes = line.size();
        } else {
          field = Field::Dropped;
        }
        keep = field != Field::Dropped;
        in_type = keep && IsContentTypeField(text);
        if (in_type) types.emplace_back(line.substr(line.find(':') + 1));
      }
    }
    if (!keep && !out) out.emplace(raw.substr(0, pos));
    if (keep && out) out->append(line);
    pos = end;
  }
  return out;
}

}  // namespace

base::Result<MimeMessage> ParseMime(std::string_view raw) {
  InitOnce();
  std::unique_ptr<GMimeParserOptions, OptionsFree> opts(g_mime_parser_options_new());
  static const char* fallback[] = {"UTF-8", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(opts.get(), fallback);

  const std::optional<std::string> bounded = WithinLimits(raw, opts.get());
  if (bounded) raw = *bounded;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts.get()));
  if (!msg) return base::Fail("mime: no message header found");

  MimeMessage out;
  // The message keeps its Content-* fields on its top-level part.
  Collect(g_mime_object_get_header_list(GMIME_OBJECT(msg.get())), out.Headers);
  GMimeObject* root = g_mime_message_get_mime_part(msg.get());
  if (root) Collect(g_mime_object_get_header_list(root), out.Headers);
  if (out.Headers.empty()) return base::Fail("mime: no message header found");

  Walker w{opts.get(), out};
  if (root) w.Walk(root);
  if (!out.HasTextPart && !out.Html.empty()) out.Text = HtmlToText(out.Html);
  return out;
}

}  // namespace quorvane::mime
