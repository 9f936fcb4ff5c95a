/*
 * Turns a raw message into a MimeMessage with GMime: the headers of the message and of its
 * top-level part, one UTF-8 body text, and a list of attachments with name, type and decoded size.
 * ParseMime first lets ShapeWithinLimits trim the input to the parser's limits and reports any
 * limits met through LimitReport. It then parses what remains, collects headers and walks the part
 * tree with Walker, and appends any text left past the limits to the body as it stands. GMime is
 * set up once per process before the first parse.
 */
#include "mime/adapter.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "domain/reader_text.hpp"
#include "mime/limits.hpp"

namespace quorvane::mime {

namespace {

void InitOnce() {
  static std::once_flag once;
  // call_once runs g_mime_init a single time even when several threads parse at once, and every
  // later call waits until it has finished.
  std::call_once(once, [] { g_mime_init(); });
}

// GPtr holds one GObject reference and drops it at scope end; a null pointer is allowed and left
// alone.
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

// Copies a glib-allocated string and frees it; null gives an empty string.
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
  // Writing through the data wrapper removes the transfer encoding, so the memory stream holds the
  // decoded bytes.
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!arr || arr->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// A null stream only counts what is written, so the decoded size is known without keeping the
// bytes.
int64_t DecodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  g_mime_data_wrapper_write_to_stream(content, null.get());
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

// The embedded message's size as written back out, headers included; 0 when the part holds no
// message.
int64_t MessageSize(GMimeMessagePart* part) {
  GMimeMessage* inner = g_mime_message_part_get_message(part);
  if (!inner) return 0;
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null.get());
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

// Case-insensitive ASCII compare that is false when either side is null, so a missing disposition
// matches nothing.
bool Ieq(const char* a, const char* b) {
  return a && b && g_ascii_strcasecmp(a, b) == 0;
}

// Text in the part's declared character set turned into UTF-8; undeclared or
// unknown sets fall back to UTF-8, then Latin-1, and bad bytes become U+FFFD.
std::string ToUtf8(const std::string& bytes, const char* charset, GMimeParserOptions* opts) {
  if (bytes.empty()) return {};
  // UTF-8 and US-ASCII skip iconv; valid bytes then come back unchanged at the check below.
  if (charset && *charset && !Ieq(charset, "utf-8") && !Ieq(charset, "us-ascii") && !Ieq(charset, "utf8")) {
    iconv_t cd = g_mime_iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv's failure value
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      char* out = g_mime_iconv_strndup(cd, bytes.data(), bytes.size());
      g_mime_iconv_close(cd);
      // When iconv cannot open the set or the conversion gives nothing, the bytes fall through to
      // the UTF-8 and fallback readings.
      if (out) return base::ValidUtf8(TakeGchar(out));
    }
  }
  if (base::IsValidUtf8(bytes)) return bytes;
  // Uses the parser options' fallback sets, which ParseMime gives as UTF-8 and then iso-8859-1.
  char* out = g_mime_utils_decode_8bit(opts, bytes.data(), bytes.size());
  if (out) return base::ValidUtf8(TakeGchar(out));
  return base::ValidUtf8(bytes);
}

// Header text as written: unfolded and trimmed, 8-bit text read as UTF-8 or
// else Latin-1 (the fallback set the parser is given), encoded words decoded
// by our own decoder. The library joins adjacent encoded words before it
// decodes them, so a first word with Base64 padding hides the rest
// ("=?utf-8?B?aGVsZ2Euc3Y=?= =?utf-8?B?QGNvcnAuZXhhbXBsZQ==?=" read as
// "helga.sv").
std::string DecodedText(std::string_view raw) {
  std::string unfolded;
  unfolded.reserve(raw.size());
  for (char c : raw) {
    // CR and LF are dropped, not turned into blanks; the folding whitespace after them stays.
    if (c != '\r' && c != '\n') unfolded.push_back(c);
  }
  const std::string_view trimmed = base::TrimAsciiSpace(unfolded);
  if (base::IsValidUtf8(trimmed)) return domain::DecodeEncodedWords(trimmed);
  std::string latin1;
  // Each byte becomes the code point of the same value, so byte 0xE9 turns into U+00E9, written as
  // two UTF-8 bytes.
  for (char c : trimmed) base::AppendUtf8(latin1, static_cast<unsigned char>(c));
  return domain::DecodeEncodedWords(latin1);
}

std::string HeaderValue(GMimeHeader* h) {
  // The raw value is preferred so our own encoded-word decoder applies; the library's decoded
  // value is the fallback.
  if (const char* raw = g_mime_header_get_raw_value(h)) return DecodedText(raw);
  const char* value = g_mime_header_get_value(h);
  return value ? base::ValidUtf8(value) : std::string();
}

// The parameter's value as written in a header of obj ("filename" of
// Content-Disposition, "name" of Content-Type), when it holds encoded words;
// none otherwise, and the library's reading stands (it also reads the
// RFC 2231 forms).
std::optional<std::string> EncodedParameter(GMimeObject* obj, const char* header, std::string_view name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, header) : nullptr;
  const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
  if (!raw) return std::nullopt;
  const std::string_view v(raw);
  // i always sits on the ';' before a parameter; a segment with no '=' before the next ';' is
  // skipped.
  for (size_t i = v.find(';'); i != std::string_view::npos;) {
    const size_t eq = v.find_first_of(";=", i + 1);
    // No '=' or ';' left means no further parameter.
    if (eq == std::string_view::npos) break;
    if (v[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string_view key = base::TrimAsciiSpace(v.substr(i + 1, eq - i - 1));
    std::string value;
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t' || v[j] == '\r' || v[j] == '\n')) ++j;
    if (j < v.size() && v[j] == '"') {
      // Inside quotes a backslash takes the next character literally; an unclosed quote runs to
      // the end of the value.
      for (++j; j < v.size() && v[j] != '"'; ++j) {
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        value.push_back(v[j]);
      }
      if (j < v.size()) ++j;
    } else {
      const size_t end = std::min(v.find(';', j), v.size());
      value.assign(base::TrimAsciiSpace(v.substr(j, end - j)));
      j = end;
    }
    if (base::EqualFoldAscii(key, name)) {
      // Without encoded words the caller keeps the library's value.
      if (value.find("=?") == std::string::npos) return std::nullopt;
      return DecodedText(value);
    }
    i = v.find(';', j);
  }
  return std::nullopt;
}

// A Content-Disposition filename wins over a Content-Type name; failing both, the library's
// reading is used, made valid UTF-8.
std::string FileName(GMimeObject* obj, const char* read) {
  if (auto v = EncodedParameter(obj, "Content-Disposition", "filename")) return *v;
  if (auto v = EncodedParameter(obj, "Content-Type", "name")) return *v;
  return read ? base::ValidUtf8(read) : std::string();
}

// Pieces are joined by one newline; an empty piece adds nothing, so no blank lines appear between
// parts.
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
    a.Filename = FileName(obj, filename);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (ct) a.ContentType = base::LowerAscii(TakeGchar(g_mime_content_type_get_mime_type(ct)));
    a.Size = size;
    Out.Attachments.push_back(std::move(a));
  }

  // Order of tests: body text, then explicit attachment, then inline or related parts dropped,
  // else attachment. A text/plain part named notes.txt with no disposition is an attachment inside
  // multipart/mixed but the body when it is the whole message.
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
      // ct cannot be null here, since plain or html required it.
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

  // A depth-first walk over an explicit stack, so deep nesting cannot exhaust the call stack.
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
        // Children are pushed last first so they pop in document order, keeping body text in
        // order; InRelated marks only direct children, since a nested multipart passes on its own
        // type.
        for (int i = n - 1; i >= 0; --i) stack.push_back({g_mime_multipart_get_part(mp, i), related});
      } else if (GMIME_IS_MESSAGE_PART(it.Obj)) {
        GMimeContentDisposition* disp = g_mime_object_get_content_disposition(it.Obj);
        const char* dv = disp ? g_mime_content_disposition_get_disposition(disp) : nullptr;
        // An embedded message is never walked into: inline it is skipped, otherwise it counts as
        // one attachment.
        if (Ieq(dv, "inline")) continue;
        const char* name = g_mime_object_get_content_disposition_parameter(it.Obj, "filename");
        if (!name) name = g_mime_object_get_content_type_parameter(it.Obj, "name");
        AddAttachment(it.Obj, name, MessageSize(GMIME_MESSAGE_PART(it.Obj)));
      } else if (GMIME_IS_PART(it.Obj)) {
        // Only a leaf that is the root itself gets is_root.
        Leaf(GMIME_PART(it.Obj), it.InRelated, it.Obj == top);
      }
    }
  }
};

// Appends headers in list order, skipping nameless ones; a null list adds nothing.
void Collect(GMimeHeaderList* list, std::vector<HeaderField>& out) {
  if (!list) return;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    if (!name) continue;
    out.push_back({std::string(name), HeaderValue(h)});
  }
}

}  // namespace

// Names each set bit in a fixed order, e.g. HeaderFieldsMet|NestingMet gives "header fields,
// nesting"; 0 or unknown bits give an empty string.
std::string LimitNames(unsigned met) {
  static constexpr std::pair<unsigned, std::string_view> Names[] = {{HeaderFieldsMet, "header fields"},
                                                                    {HeaderBytesMet, "header bytes"},
                                                                    {PartsMet, "parts"},
                                                                    {NestingMet, "nesting"}};
  std::string out;
  for (const auto& [bit, name] : Names) {
    if ((met & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

LimitReport::LimitReport(std::shared_ptr<ports::Logger> log) : log_(std::move(log)) {}

void LimitReport::Met(unsigned met) {
  if (met == 0 || !log_) return;
  // When every_.Allow() gives no value the warning is dropped; its value is the number of such
  // messages folded into this one note.
  const auto skipped = every_.Allow();
  if (!skipped) return;
  std::string more;
  if (*skipped > 0) more = fmt::format(" ({} more such messages since the last warning)", *skipped);
  log_->Warnf("mime: a message met the parser's limits ({}); what lies past them is read as text{}", LimitNames(met),
              more);
}

base::Result<MimeMessage> ParseMime(std::string_view raw, LimitReport* limits) {
  InitOnce();
  std::unique_ptr<GMimeParserOptions, OptionsFree> opts(g_mime_parser_options_new());
  // UTF-8 is tried before iso-8859-1 for undeclared 8-bit text.
  static const char* fallback[] = {"UTF-8", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(opts.get(), fallback);

  Shaped shaped = ShapeWithinLimits(raw, opts.get());
  // raw may now view shaped's text, so shaped stays alive until the function returns.
  if (shaped.Text) raw = *shaped.Text;
  if (limits) limits->Met(shaped.Met);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts.get()));
  if (!msg) return base::Fail("mime: no message header found");

  MimeMessage out;
  out.LimitsMet = shaped.Met;
  // The message keeps its Content-* fields on its top-level part.
  Collect(g_mime_object_get_header_list(GMIME_OBJECT(msg.get())), out.Headers);
  GMimeObject* root = g_mime_message_get_mime_part(msg.get());
  if (root) Collect(g_mime_object_get_header_list(root), out.Headers);
  // Text the shaping carried out of the headers is kept under CarrierField, forced to valid UTF-8
  // first.
  if (!shaped.Carried.empty()) {
    if (!base::IsValidUtf8(shaped.Carried)) shaped.Carried = base::ValidUtf8(shaped.Carried);
    out.Headers.push_back({std::string(CarrierField), std::move(shaped.Carried)});
  }
  // Fails also when parsing gave no header at all and nothing was carried.
  if (out.Headers.empty()) return base::Fail("mime: no message header found");

  Walker w{opts.get(), out};
  if (root) w.Walk(root);
  // HTML is converted only when no text/plain body part exists; an empty plain part still sets
  // HasTextPart and blocks it.
  if (!out.HasTextPart && !out.Html.empty()) out.Text = HtmlToText(out.Html);
  // What lies past the part or nesting limit is read as it stands.
  if (!shaped.Rest.empty()) AppendBody(out.Text, ToUtf8(std::string(shaped.Rest), nullptr, opts.get()));
  return out;
}

}  // namespace quorvane::mime
