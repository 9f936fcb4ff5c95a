/*
 * A small template language with HTML escaping that depends on context. Parse runs one FileParser
 * per file, turning text and {{...}} actions into node trees. These go into one shared map of
 * named templates: each file's top level under its file name, plus each {{define}}, with
 * duplicates rejected across all files. An Escaper then walks every template with an HTML state
 * machine over its literal text and fixes each action's escaping, rejecting actions placed where
 * no escaping helps. Execute walks the nodes against a Value, runs pipelines through the FuncMap,
 * and escapes each printed value with the context fixed at parse time.
 */
#include "web/template.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "web/escape.hpp"

namespace quorvane::web {

// A pointer into the shared list, or null when the value holds another kind.
const Value::List* Value::AsList() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Map* Value::AsMap() const {
  auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

// Nil, false, zero numbers and empty text, lists or maps are false; any other kind, such as a
// time, is true.
bool Value::Truth() const {
  if (IsNil()) return false;
  if (auto b = Bool()) return *b;
  if (auto i = Int()) return *i != 0;
  if (auto d = Real()) return *d != 0;
  if (auto s = Text()) return !s->empty();
  if (auto l = AsList()) return !l->empty();
  if (auto m = AsMap()) return !m->empty();
  return true;
}

namespace tmpl {

// ---- Where in the page a point of the template text stands ----

enum class State {
  Text,
  RcData,   // <title> or <textarea> content: text, but no tags inside
  RawText,  // <script> or <style> content
  // TagOpen follows a "<"; EndTagOpen follows "</". TagName reads the element name, and Tag sits
  // between attributes.
  TagOpen,
  EndTagOpen,
  TagName,
  Tag,
  AttrName,
  AfterAttrName,
  // BeforeValue follows "=". AttrValue is inside a quoted value, and Unquoted inside a value
  // without quotes.
  BeforeValue,
  AttrValue,
  Unquoted,
  Comment,
  Declaration,
};

// Plain attributes get attribute escaping and Url attributes get URL escaping; Unsafe ones refuse
// every action.
enum class AttrKind { Plain, Url, Unsafe };
// Start means nothing of the quoted value has been written yet. Path follows its first character,
// and Query follows a "?" or "#".
enum class UrlPart { Start, Path, Query };

struct HtmlContext {
  State St = State::Text;
  // The quote character of the value being read, 0 outside a quoted value.
  char Quote = 0;
  AttrKind Attr = AttrKind::Plain;
  UrlPart Url = UrlPart::Start;
  std::string Element;  // the tag being read, or the raw-text element
  // Set for an end tag, so that EndOfTag does not enter raw text on "</script>".
  bool Closing = false;
  std::string AttrName;

  // AttrName is left out, so two contexts that differ only in the raw attribute name read so far
  // compare equal.
  friend bool operator==(const HtmlContext& a, const HtmlContext& b) {
    return a.St == b.St && a.Quote == b.Quote && a.Attr == b.Attr && a.Url == b.Url && a.Element == b.Element &&
           a.Closing == b.Closing;
  }
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
}

// Case-insensitive. Every name starting with "on" is Unsafe, "onclick" and also "one". srcset is
// tested before the "src" substring rule, so it stays Unsafe, while a name such as "data-src" or
// "imgurl" counts as a URL.
AttrKind ClassifyAttr(std::string_view raw) {
  const std::string name = base::LowerAscii(raw);
  if (name.starts_with("on") || name == "style" || name == "srcset") return AttrKind::Unsafe;
  static constexpr std::string_view UrlAttrs[] = {"href",       "src",  "action",   "formaction", "cite",    "poster",
                                                  "background", "data", "codebase", "longdesc",   "usemap",  "manifest",
                                                  "icon",       "ping", "xmlns",    "profile",    "classid", "archive"};
  if (std::find(std::begin(UrlAttrs), std::end(UrlAttrs), name) != std::end(UrlAttrs)) return AttrKind::Url;
  if (name.find("url") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("src") != std::string::npos)
    return AttrKind::Url;
  return AttrKind::Plain;
}

// Everything is reset, even inside a tag. Only an opening script or style tag enters RawText, and
// only an opening title or textarea tag enters RcData, each remembering the element so that only
// its own end tag leaves.
void EndOfTag(HtmlContext& c) {
  const std::string element = c.Closing ? std::string() : c.Element;
  c = HtmlContext{};
  if (element == "script" || element == "style") {
    c.St = State::RawText;
    c.Element = element;
  } else if (element == "title" || element == "textarea") {
    c.St = State::RcData;
    c.Element = element;
  }
}

void EndOfAttrName(HtmlContext& c, State next) {
  c.Attr = ClassifyAttr(c.AttrName);
  c.St = next;
}

// Moves the context over a piece of literal template text.
HtmlContext Advance(HtmlContext c, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const std::string_view rest = text.substr(i);
    switch (c.St) {
      case State::Text:
        if (ch == '<') c.St = State::TagOpen;
        break;
      case State::RcData:
      case State::RawText:
        // The end tag must sit inside this one piece of text: "</" plus the element name, in any
        // case. The index then skips both, so the loop's increment lands on the character after
        // the name, which TagName reads. For example, "</SCRIPT>" ends the tag at ">" with Closing
        // set and returns to Text.
        if (rest.starts_with("</") && base::LowerAscii(rest.substr(2, c.Element.size())) == c.Element) {
          i += 1 + c.Element.size();
          c.St = State::TagName;
          c.Closing = true;
        }
        break;
      case State::TagOpen:
        // A letter starts a name, which is stored lowercased. "<!--" opens a comment, "<!" or "<?"
        // a declaration that ends at the next ">", and any other character after "<" is taken as
        // plain text.
        if (std::isalpha(static_cast<unsigned char>(ch))) {
          c.St = State::TagName;
          c.Element = std::string(1, base::LowerAscii(ch));
          c.Closing = false;
        } else if (ch == '/') {
          c.St = State::EndTagOpen;
        } else if (rest.starts_with("!--")) {
          c.St = State::Comment;
          // Skips "!-", so the loop's increment lands after "<!--".
          i += 2;
        } else if (ch == '!' || ch == '?') {
          c.St = State::Declaration;
        } else {
          c.St = State::Text;  // a lone "<" in text
        }
        break;
      case State::EndTagOpen:
        if (std::isalpha(static_cast<unsigned char>(ch))) {
          c.St = State::TagName;
          c.Element = std::string(1, base::LowerAscii(ch));
          c.Closing = true;
        } else {
          c.St = State::Text;
        }
        break;
      case State::TagName:
        if (IsNameChar(ch)) {
          c.Element += base::LowerAscii(ch);
        } else if (ch == '>') {
          EndOfTag(c);
        } else {
          // A space, "/" or any other character that is not part of a name ends the name;
          // attributes may follow.
          c.St = State::Tag;
        }
        break;
      case State::Tag:
        if (ch == '>') {
          EndOfTag(c);
        } else if (!IsSpace(ch) && ch != '/') {
          c.St = State::AttrName;
          c.AttrName.assign(1, ch);
        }
        break;
      case State::AttrName:
        if (ch == '=') {
          EndOfAttrName(c, State::BeforeValue);
        } else if (ch == '>') {
          EndOfTag(c);
        } else if (IsSpace(ch)) {
          EndOfAttrName(c, State::AfterAttrName);
        } else if (ch == '/') {
          c.St = State::Tag;
        } else {
          c.AttrName += ch;
        }
        break;
      case State::AfterAttrName:
        if (ch == '=') {
          c.St = State::BeforeValue;
        } else if (ch == '>') {
          EndOfTag(c);
        } else if (ch == '/') {
          c.St = State::Tag;
        } else if (!IsSpace(ch)) {
          // After a valueless attribute such as "disabled", a new name starts here.
          c.St = State::AttrName;
          c.AttrName.assign(1, ch);
        }
        break;
      case State::BeforeValue:
        // A quote opens the value and resets URL tracking. Any other non-blank character starts an
        // unquoted value, where actions are refused.
        if (ch == '"' || ch == '\'') {
          c.St = State::AttrValue;
          c.Quote = ch;
          c.Url = UrlPart::Start;
        } else if (ch == '>') {
          EndOfTag(c);
        } else if (!IsSpace(ch)) {
          c.St = State::Unquoted;
        }
        break;
      case State::AttrValue:
        // Only the matching quote ends the value, so a "'" inside "..." does not.
        if (ch == c.Quote) {
          c.St = State::Tag;
          c.Quote = 0;
          c.Attr = AttrKind::Plain;
          c.Url = UrlPart::Start;
        } else if (c.Attr == AttrKind::Url) {
          if (ch == '?' || ch == '#') {
            c.Url = UrlPart::Query;
          } else if (c.Url == UrlPart::Start) {
            c.Url = UrlPart::Path;
          }
        }
        break;
      case State::Unquoted:
        if (ch == '>') {
          EndOfTag(c);
        } else if (IsSpace(ch)) {
          c.St = State::Tag;
          c.Attr = AttrKind::Plain;
        }
        break;
      case State::Comment:
        // Skips "--", so the loop's increment lands after "-->".
        if (rest.starts_with("-->")) {
          c.St = State::Text;
          i += 2;
        }
        break;
      case State::Declaration:
        if (ch == '>') c.St = State::Text;
        break;
    }
  }
  return c;
}

// The escaping an action gets where it stands, or why it may not stand there.
base::Result<EscapeContext> EscapingFor(const HtmlContext& c) {
  switch (c.St) {
    case State::Text:
    case State::RcData: return EscapeContext::Text;
    case State::AttrValue:
      switch (c.Attr) {
        case AttrKind::Plain: return EscapeContext::Attribute;
        case AttrKind::Url:
          switch (c.Url) {
            // Start checks the scheme of the whole value. Path percent-encodes but keeps reserved
            // characters, and Query keeps only the unreserved ones.
            case UrlPart::Start: return EscapeContext::Url;
            case UrlPart::Path: return EscapeContext::UrlPart;
            case UrlPart::Query: return EscapeContext::UrlQuery;
          }
          break;
        case AttrKind::Unsafe: return base::Fail("action in an event handler, style or srcset attribute");
      }
      break;
    case State::RawText: return base::Fail("action inside a <" + c.Element + "> element");
    case State::BeforeValue:
    case State::Unquoted: return base::Fail("action in an unquoted attribute value");
    case State::Comment: return base::Fail("action inside an HTML comment");
    default: break;
  }
  return base::Fail("action inside a tag, outside a quoted attribute value");
}

// ---- Parsed templates ----

enum class TokKind { Field, Dot, String, Number, Ident, Pipe };

struct Token {
  TokKind Kind;
  // For a number token this is the raw text, checked later by ParseOperand.
  std::string Text;               // the identifier, the decoded string, the number's digits
  std::vector<std::string> Path;  // field names
  // Set for "$" and "$.a": the lookup starts at the data the running template was called with, not
  // the current dot.
  bool Root = false;              // "$": from the data the template was called with
};

enum class ArgKind { Field, Literal };

struct Arg {
  ArgKind Kind;
  // Arg copies a token's Path and Root; a literal carries its value in Literal.
  std::vector<std::string> Path;  // empty: the dot (or "$") itself
  Value Literal;
  bool Root = false;
};

struct Command {
  // A command without Func may only stand first in a pipeline and has exactly one Arg.
  std::string Func;  // empty: the command is its one operand
  std::vector<Arg> Args;
};

using Pipeline = std::vector<Command>;

enum class NodeKind { Text, Action, If, Range, Call };

}  // namespace tmpl

struct TemplateSet::Node {
  tmpl::NodeKind Kind = tmpl::NodeKind::Text;
  std::string Text;  // literal text, or the called template's name
  tmpl::Pipeline Pipe;
  std::vector<Node> Body, Else;
  // Set by the Escaper for actions only; other kinds keep the default.
  EscapeContext Escaping = EscapeContext::Text;
  // The line of the action, used in error messages at parse and run time.
  int Line = 0;
};

struct TemplateSet::Def {
  // A file's top level is named by its file name; a {{define}} is named by its quoted name. File
  // is kept for messages.
  std::string Name, File;
  int Line = 0;
  std::vector<Node> Body;
};

namespace tmpl {

using Node = TemplateSet::Node;
using Defs = std::map<std::string, std::shared_ptr<TemplateSet::Def>, std::less<>>;

// Each {{template}} call adds one level. The call that would run at depth 101 fails, which also
// bounds recursive templates.
constexpr int MaxDepth = 100;

// Keeps a stack of open blocks, with the file's top level always at the bottom. Text and action
// nodes are appended to the List of the innermost block, and Owner lets {{else}} switch that list
// to the owner's Else.
class FileParser {
 public:
  FileParser(TemplateFile file, const FuncMap& funcs, Defs& defs) : file_(file), funcs_(funcs), defs_(defs) {}

  base::Status Run() {
    auto top = std::make_shared<TemplateSet::Def>();
    top->Name = std::string(file_.Name);
    top->File = top->Name;
    top->Line = 1;
    open_.push_back(Open{Block::Top, &top->Body, nullptr});

    const std::string_view src = file_.Text;
    bool trim_next = false;
    while (pos_ < src.size()) {
      size_t open = src.find("{{", pos_);
      std::string_view text = src.substr(pos_, (open == std::string_view::npos ? src.size() : open) - pos_);
      // Trimming needs "{{-" followed by a space, so "{{-3}}" is the number -3, not a trimmed 3.
      const bool trim_before =
          open != std::string_view::npos && open + 3 < src.size() && src[open + 2] == '-' && IsSpace(src[open + 3]);
      if (trim_next) text = TrimLeft(text);
      if (trim_before) text = TrimRight(text);
      AddText(text);
      // Newlines are counted over the untrimmed source, so line numbers match the file.
      line_ += static_cast<int>(
          std::count(src.begin() + pos_, open == std::string_view::npos ? src.end() : src.begin() + open, '\n'));
      if (open == std::string_view::npos) break;
      // Skips "{{" and, when trimming, the "- " after it.
      pos_ = open + 2 + (trim_before ? 2 : 0);
      action_line_ = line_;
      auto toks = Lex(trim_next);
      if (!toks) return base::Fail(toks.error());
      if (auto st = Statement(*toks); !st) return st;
    }
    // Points at the line where the innermost unclosed block opened.
    if (open_.size() > 1) return Err("unexpected EOF: a block opened here is never closed", open_.back().Line);
    // The top level is installed after every {{define}} of the file, so a define named like a file
    // collides with it as a duplicate.
    return Install(std::move(top), /*top_level=*/true);
  }

 private:
  enum class Block { Top, Define, If, Range };
  struct Open {
    Block Kind;
    std::vector<Node>* List;
    Node* Owner;  // the if or range node; null for the top and defines
    bool InElse = false;
    std::shared_ptr<TemplateSet::Def> Def = nullptr;
    int Line = 0;
  };

  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return s;
  }
  static std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  // A line of 0 means the line where the current action starts.
  std::unexpected<base::Error> Err(std::string_view what, int line = 0) const {
    return base::Fail(fmt::format("template: {}:{}: {}", file_.Name, line ? line : action_line_, what));
  }

  // Text trimmed to nothing leaves no node.
  void AddText(std::string_view text) {
    if (text.empty()) return;
    Node n;
    n.Kind = NodeKind::Text;
    n.Text = std::string(text);
    n.Line = line_;
    open_.back().List->push_back(std::move(n));
  }

  // Reads one action up to its "}}"; trim_after tells whether it ended in "-}}".
  base::Result<std::vector<Token>> Lex(bool& trim_after) {
    const std::string_view src = file_.Text;
    std::vector<Token> toks;
    trim_after = false;
    auto skip_space = [&] {
      while (pos_ < src.size() && IsSpace(src[pos_])) {
        if (src[pos_] == '\n') ++line_;
        ++pos_;
      }
    };
    skip_space();
    if (src.substr(pos_).starts_with("/*")) {
      size_t end = src.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return Err("unclosed comment");
      line_ += static_cast<int>(std::count(src.begin() + pos_, src.begin() + end, '\n'));
      pos_ = end + 2;
      skip_space();
      if (src.substr(pos_).starts_with("-}}")) {
        trim_after = true;
        pos_ += 3;
      } else if (src.substr(pos_).starts_with("}}")) {
        pos_ += 2;
      } else {
        return Err("comment ends before closing delimiter");
      }
      return toks;
    }
    while (true) {
      skip_space();
      if (pos_ >= src.size()) return Err("unclosed action");
      const std::string_view rest = src.substr(pos_);
      if (rest.starts_with("}}")) {
        pos_ += 2;
        return toks;
      }
      // pos_ is past at least "{{" here, so reading the previous character stays inside the text.
      if (rest.starts_with("-}}") && IsSpace(src[pos_ - 1])) {
        trim_after = true;
        pos_ += 3;
        return toks;
      }
      const char ch = rest.front();
      if (ch == '|') {
        toks.push_back(Token{TokKind::Pipe, "|", {}});
        ++pos_;
      } else if (ch == '"' || ch == '`') {
        auto s = LexString(ch);
        if (!s) return base::Fail(s.error());
        toks.push_back(Token{TokKind::String, std::move(*s), {}});
      } else if (ch == '.' || ch == '$') {
        Token t{TokKind::Dot, ".", {}};
        if (ch == '$') {
          t.Root = true;
          ++pos_;
        }
        while (pos_ < src.size() && src[pos_] == '.') {
          size_t start = ++pos_;
          while (pos_ < src.size() && (std::isalnum(static_cast<unsigned char>(src[pos_])) || src[pos_] == '_')) ++pos_;
          if (pos_ == start) {
            if (t.Path.empty() && (pos_ >= src.size() || IsSpace(src[pos_]) || src[pos_] == '}' || src[pos_] == '|'))
              break;  // the dot alone
            return Err("bad field name");
          }
          t.Kind = TokKind::Field;
          t.Path.emplace_back(src.substr(start, pos_ - start));
        }
        toks.push_back(std::move(t));
      } else if (std::isdigit(static_cast<unsigned char>(ch)) ||
                 (ch == '-' && rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1])))) {
        // An optional "-", then digits and dots. "1.2.3" becomes one token here and is rejected by
        // ParseOperand.
        size_t start = pos_++;
        while (pos_ < src.size() && (std::isdigit(static_cast<unsigned char>(src[pos_])) || src[pos_] == '.')) ++pos_;
        toks.push_back(Token{TokKind::Number, std::string(src.substr(start, pos_ - start)), {}});
      } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
        size_t start = pos_;
        while (pos_ < src.size() && (std::isalnum(static_cast<unsigned char>(src[pos_])) || src[pos_] == '_')) ++pos_;
        toks.push_back(Token{TokKind::Ident, std::string(src.substr(start, pos_ - start)), {}});
      } else {
        return Err(fmt::format("unexpected {} in action", base::Quote(std::string(1, ch))));
      }
    }
  }

  base::Result<std::string> LexString(char quote) {
    const std::string_view src = file_.Text;
    std::string out;
    ++pos_;
    while (pos_ < src.size() && src[pos_] != quote) {
      char c = src[pos_++];
      if (c == '\n') {
        if (quote == '"') return Err("unterminated quoted string");
        ++line_;
      }
      if (quote == '"' && c == '\\') {
        if (pos_ >= src.size()) break;
        char e = src[pos_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '\\':
          case '"': c = e; break;
          default: return Err("unknown escape in quoted string");
        }
      }
      out += c;
    }
    if (pos_ >= src.size()) return Err("unterminated quoted string");
    ++pos_;
    return out;
  }

  // The whole token must convert. An out-of-range value such as 99999999999999999999 makes stoll
  // throw, and that lands in the same syntax error. A function name as an argument is refused, so
  // calls never nest.
  base::Result<Arg> ParseOperand(const Token& t) {
    switch (t.Kind) {
      case TokKind::Dot:
      case TokKind::Field: return Arg{ArgKind::Field, t.Path, {}, t.Root};
      case TokKind::String: return Arg{ArgKind::Literal, {}, Value(t.Text)};
      case TokKind::Number: {
        try {
          size_t used = 0;
          if (t.Text.find('.') == std::string::npos) {
            long long i = std::stoll(t.Text, &used);
            if (used == t.Text.size()) return Arg{ArgKind::Literal, {}, Value(static_cast<int64_t>(i))};
          } else {
            double d = std::stod(t.Text, &used);
            if (used == t.Text.size()) return Arg{ArgKind::Literal, {}, Value(d)};
          }
        } catch (...) {
        }
        return Err(fmt::format("bad number syntax: {}", base::Quote(t.Text)));
      }
      case TokKind::Ident: return Err(fmt::format("function {} used as an argument", base::Quote(t.Text)));
      case TokKind::Pipe: break;
    }
    return Err("missing value for command");
  }

  // Splits on "|". From the second command on, the previous result is an extra last argument, so
  // in {{.X | score}} score is given one argument, matching its arity. "{{.A .B}}" and an empty
  // part such as "{{.A |}}" are refused.
  base::Result<Pipeline> ParsePipeline(std::span<const Token> toks) {
    Pipeline pipe;
    size_t i = 0;
    while (true) {
      size_t j = i;
      while (j < toks.size() && toks[j].Kind != TokKind::Pipe) ++j;
      std::span<const Token> words = toks.subspan(i, j - i);
      if (words.empty()) return Err("missing value for command");
      Command cmd;
      size_t first_arg = 0;
      if (words[0].Kind == TokKind::Ident) {
        auto f = funcs_.find(words[0].Text);
        if (f == funcs_.end()) return Err(fmt::format("function {} not defined", base::Quote(words[0].Text)));
        cmd.Func = words[0].Text;
        first_arg = 1;
        const size_t given = words.size() - 1 + (pipe.empty() ? 0 : 1);
        if (given != f->second.Arity)
          return Err(fmt::format("wrong number of args for {}: want {} got {}", cmd.Func, f->second.Arity, given));
      } else if (!pipe.empty()) {
        return Err("non-function in a pipeline after \"|\"");
      } else if (words.size() > 1) {
        return Err("can't give argument to non-function");
      }
      for (size_t k = first_arg; k < words.size(); ++k) {
        auto arg = ParseOperand(words[k]);
        if (!arg) return base::Fail(arg.error());
        cmd.Args.push_back(std::move(*arg));
      }
      pipe.push_back(std::move(cmd));
      if (j >= toks.size()) return pipe;
      i = j + 1;
    }
  }

  base::Status Statement(const std::vector<Token>& toks) {
    // A comment, or an action with no words at all.
    if (toks.empty()) return {};  // a comment
    const std::string& word = toks[0].Kind == TokKind::Ident ? toks[0].Text : std::string();
    std::span<const Token> rest = std::span<const Token>(toks).subspan(1);
    if (word == "define") {
      // Only the file's top level may be open, so defines never nest inside blocks or other
      // defines.
      if (open_.size() != 1) return Err("{{define}} inside another block");
      if (rest.size() != 1 || rest[0].Kind != TokKind::String) return Err("{{define}} needs one quoted name");
      auto def = std::make_shared<TemplateSet::Def>();
      def->Name = rest[0].Text;
      def->File = std::string(file_.Name);
      def->Line = action_line_;
      open_.push_back(Open{Block::Define, &def->Body, nullptr, false, def, action_line_});
      return {};
    }
    if (word == "template") {
      if (rest.empty() || rest[0].Kind != TokKind::String) return Err("{{template}} needs a quoted name");
      Node n;
      n.Kind = NodeKind::Call;
      n.Text = rest[0].Text;
      n.Line = action_line_;
      // The optional pipeline after the name becomes the called template's dot.
      if (rest.size() > 1) {
        auto pipe = ParsePipeline(rest.subspan(1));
        if (!pipe) return base::Fail(pipe.error());
        n.Pipe = std::move(*pipe);
      }
      open_.back().List->push_back(std::move(n));
      return {};
    }
    if (word == "if" || word == "range") {
      auto pipe = ParsePipeline(rest);
      if (!pipe) return base::Fail(pipe.error());
      Node n;
      n.Kind = word == "if" ? NodeKind::If : NodeKind::Range;
      n.Pipe = std::move(*pipe);
      n.Line = action_line_;
      auto& list = *open_.back().List;
      list.push_back(std::move(n));
      // The pointer stays valid while the block is open: until its {{end}}, new nodes go into the
      // owner's own Body or Else, never into the list that holds the owner.
      Node* owner = &list.back();
      open_.push_back(Open{word == "if" ? Block::If : Block::Range, &owner->Body, owner, false, nullptr, action_line_});
      return {};
    }
    if (word == "else") {
      Open& o = open_.back();
      // Only one {{else}} per block, and no "else if".
      if ((o.Kind != Block::If && o.Kind != Block::Range) || o.InElse) return Err("unexpected {{else}}");
      if (!rest.empty()) return Err("unexpected words after {{else}}");
      o.InElse = true;
      o.List = &o.Owner->Else;
      return {};
    }
    if (word == "end") {
      if (open_.size() == 1) return Err("unexpected {{end}}");
      if (!rest.empty()) return Err("unexpected words after {{end}}");
      Open o = std::move(open_.back());
      open_.pop_back();
      // A define is installed only at its {{end}}, so an unclosed define is never added.
      if (o.Kind == Block::Define) return Install(std::move(o.Def), /*top_level=*/false);
      return {};
    }
    static constexpr std::string_view Unsupported[] = {"with", "block", "break", "continue"};
    // The doubled braces in the format print as, for example, "{{with}} is not supported".
    if (std::find(std::begin(Unsupported), std::end(Unsupported), word) != std::end(Unsupported))
      return Err(fmt::format("{{{{{}}}}} is not supported", word));
    auto pipe = ParsePipeline(toks);
    if (!pipe) return base::Fail(pipe.error());
    Node n;
    n.Kind = NodeKind::Action;
    n.Pipe = std::move(*pipe);
    n.Line = action_line_;
    open_.back().List->push_back(std::move(n));
    return {};
  }

  // Adds a finished template to the set. A file's top level that holds only
  // blanks (a file of definitions) still names an empty template.
  base::Status Install(std::shared_ptr<TemplateSet::Def> def, bool top_level) {
    if (defs_.contains(def->Name))
      return Err(fmt::format("template {} is defined twice", base::Quote(def->Name)), top_level ? 1 : def->Line);
    if (top_level) {
      bool blank = std::all_of(def->Body.begin(), def->Body.end(),
                               [](const Node& n) { return n.Kind == NodeKind::Text && TrimLeft(n.Text).empty(); });
      if (blank) def->Body.clear();
    }
    defs_.emplace(def->Name, std::move(def));
    return {};
  }

  TemplateFile file_;
  const FuncMap& funcs_;
  Defs& defs_;
  // The read position in the file's text; Lex and LexString advance it.
  size_t pos_ = 0;
  int line_ = 1;
  // The line where the action being handled starts; errors point there.
  int action_line_ = 1;
  std::vector<Open> open_;
};

// Decides the escaping of every action of a template and checks that it
// starts and ends in element text, as every template is used.
class Escaper {
 public:
  explicit Escaper(const Defs& defs) : defs_(defs) {}

  // Every template starts in element text, matching the rule that {{template}} may only stand in
  // element text.
  base::Status Run(TemplateSet::Def& def) {
    def_ = &def;
    auto end = Walk(def.Body, HtmlContext{});
    if (!end) return base::Fail(end.error());
    if (end->St != State::Text) return Err("ends inside a tag, attribute or raw-text element", def.Line);
    return {};
  }

 private:
  std::unexpected<base::Error> Err(std::string_view what, int line) const {
    return base::Fail(fmt::format("template: {}:{}: {}: {}", def_->File, line, base::Quote(def_->Name), what));
  }

  // Fills in Escaping on the actions of the nodes it walks and returns the context after them.
  base::Result<HtmlContext> Walk(std::vector<Node>& nodes, HtmlContext c) {
    for (Node& n : nodes) {
      switch (n.Kind) {
        case NodeKind::Text: c = Advance(std::move(c), n.Text); break;
        case NodeKind::Action: {
          auto esc = EscapingFor(c);
          if (!esc) return Err(esc.error().Text(), n.Line);
          n.Escaping = *esc;
          // After an action at the very start of a URL, the next action gets path escaping. The
          // action's output is never scanned, so a "?" in its value does not move tracking to
          // Query.
          if (c.St == State::AttrValue && c.Attr == AttrKind::Url && c.Url == UrlPart::Start) c.Url = UrlPart::Path;
          break;
        }
        case NodeKind::If:
        case NodeKind::Range: {
          // Both branches start from the same context. A missing else is an empty list that ends
          // where it started, so an if body must also end there.
          auto body = Walk(n.Body, c);
          if (!body) return body;
          auto alt = Walk(n.Else, c);
          if (!alt) return alt;
          if (!(*body == *alt)) return Err("the branches of this block end in different places of the page", n.Line);
          // A range body may repeat, so it must end where it began; "{{range .L}}<a href="{{end}}"
          // is refused.
          if (n.Kind == NodeKind::Range && !(*body == c))
            return Err("the body of this range ends in another place of the page than it starts", n.Line);
          c = std::move(*body);
          break;
        }
        case NodeKind::Call:
          // Resolved against every template of the set, because parsing of all files ends before
          // any escaping starts.
          if (!defs_.contains(n.Text)) return Err(fmt::format("no such template {}", base::Quote(n.Text)), n.Line);
          if (c.St != State::Text) return Err("{{template}} outside element text", n.Line);
          break;
      }
    }
    return c;
  }

  const Defs& defs_;
  TemplateSet::Def* def_ = nullptr;
};

// Checks kinds in this order; anything left, which includes maps, is called a "record".
std::string TypeName(const Value& v) {
  if (v.IsNil()) return "nothing";
  if (v.Bool()) return "bool";
  if (v.Int()) return "int";
  if (v.Real()) return "real";
  if (v.Text()) return "text";
  if (v.TimePoint()) return "time";
  if (v.AsList()) return "list";
  return "record";
}

class Executor {
 public:
  // Writes straight into out, so a failed run leaves whatever it wrote before the error.
  Executor(const Defs& defs, const FuncMap& funcs, std::string& out) : defs_(defs), funcs_(funcs), out_(out) {}

  base::Status Run(const TemplateSet::Def& def, const Value& dot, int depth) {
    // The check runs before anything is written for this template.
    if (depth > MaxDepth) return base::Fail(fmt::format("template: exceeded maximum template depth ({})", MaxDepth));
    const TemplateSet::Def* saved = def_;
    // Restored afterwards, so an error after a nested call still names the calling template.
    def_ = &def;
    // Dot and "$" both start as the argument, so a called template's "$" is its own argument.
    auto st = Exec(def.Body, Scope{dot, dot}, depth);
    def_ = saved;
    return st;
  }

 private:
  std::unexpected<base::Error> Err(const Node& n, std::string_view what) const {
    return base::Fail(
        fmt::format("template: {}:{}: executing {}: {}", def_->File, n.Line, base::Quote(def_->Name), what));
  }

  // The dot and "$", the data the running template was called with.
  struct Scope {
    // References only: in a range, each item lives in the list value held by the Range case for
    // the whole loop.
    const Value& Dot;
    const Value& Root;
  };

  base::Status Exec(const std::vector<Node>& nodes, const Scope& dot, int depth) {
    for (const Node& n : nodes) {
      switch (n.Kind) {
        case NodeKind::Text: out_ += n.Text; break;
        case NodeKind::Action: {
          auto v = Eval(n, n.Pipe, dot);
          if (!v) return base::Fail(v.error());
          auto text = Print(n, *v);
          if (!text) return base::Fail(text.error());
          // The printed text is escaped with the context fixed by the Escaper, never by looking at
          // the output.
          out_ += Escape(n.Escaping, *text);
          break;
        }
        case NodeKind::If: {
          auto v = Eval(n, n.Pipe, dot);
          if (!v) return base::Fail(v.error());
          if (auto st = Exec(v->Truth() ? n.Body : n.Else, dot, depth); !st) return st;
          break;
        }
        case NodeKind::Range: {
          auto v = Eval(n, n.Pipe, dot);
          if (!v) return base::Fail(v.error());
          const Value::List* list = v->AsList();
          // A nil value runs the else branch like an empty list does. A map or any other non-list
          // is an error.
          if (!list && !v->IsNil()) return Err(n, fmt::format("range can't iterate over a {}", TypeName(*v)));
          if (!list || list->empty()) {
            if (auto st = Exec(n.Else, dot, depth); !st) return st;
            break;
          }
          for (const Value& item : *list)
            if (auto st = Exec(n.Body, Scope{item, dot.Root}, depth); !st) return st;
          break;
        }
        case NodeKind::Call: {
          // With no pipeline, the called template gets a default-constructed Value, not the
          // caller's dot.
          Value arg;
          if (!n.Pipe.empty()) {
            auto v = Eval(n, n.Pipe, dot);
            if (!v) return base::Fail(v.error());
            arg = std::move(*v);
          }
          auto def = defs_.find(n.Text);
          if (def == defs_.end()) return Err(n, fmt::format("no such template {}", base::Quote(n.Text)));
          if (auto st = Run(*def->second, arg, depth + 1); !st) return st;
          break;
        }
      }
    }
    return {};
  }

  // Walks map keys only. A missing key is an error, not an empty value, and so is a step through a
  // non-map. For example, .Page.Title on an IndexPage value goes through the "Page" map to its
  // "Title".
  base::Result<Value> Operand(const Node& n, const Arg& a, const Scope& dot) {
    if (a.Kind == ArgKind::Literal) return a.Literal;
    const Value* cur = a.Root ? &dot.Root : &dot.Dot;
    for (const std::string& name : a.Path) {
      const Value::Map* m = cur->AsMap();
      if (!m) return Err(n, fmt::format("can't evaluate field {} in a {}", name, TypeName(*cur)));
      auto it = m->find(name);
      if (it == m->end()) return Err(n, fmt::format("can't evaluate field {}", name));
      cur = &it->second;
    }
    return *cur;
  }

  // A bare operand becomes the running value. A function gets its own operands first, then the
  // running value last from the second command on. For {{.Score | score}} with 7.26, score
  // receives 7.26 and the result is "7.3". An empty pipeline yields a default Value.
  base::Result<Value> Eval(const Node& n, const Pipeline& pipe, const Scope& dot) {
    Value last;
    for (size_t i = 0; i < pipe.size(); ++i) {
      const Command& cmd = pipe[i];
      std::vector<Value> args;
      for (const Arg& a : cmd.Args) {
        auto v = Operand(n, a, dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      if (cmd.Func.empty()) {
        // The parser gives a bare command exactly one Arg, so front() has an element.
        last = std::move(args.front());
        continue;
      }
      if (i > 0) args.push_back(std::move(last));
      auto f = funcs_.find(cmd.Func);
      if (f == funcs_.end()) return Err(n, fmt::format("function {} not defined", base::Quote(cmd.Func)));
      auto r = f->second.Call(args);
      if (!r) return Err(n, fmt::format("error calling {}: {}", cmd.Func, r.error().Text()));
      last = std::move(*r);
    }
    return last;
  }

  // Nil prints nothing, reals print in fmt's shortest form (0.5 as "0.5"), and times print as RFC
  // 3339. Lists and maps cannot be printed.
  base::Result<std::string> Print(const Node& n, const Value& v) {
    if (v.IsNil()) return std::string();
    if (auto b = v.Bool()) return std::string(*b ? "true" : "false");
    if (auto i = v.Int()) return fmt::format("{}", *i);
    if (auto d = v.Real()) return fmt::format("{}", *d);
    if (auto s = v.Text()) return *s;
    if (auto t = v.TimePoint()) return base::FormatRfc3339(*t);
    return Err(n, fmt::format("can't print a {}", TypeName(v)));
  }

  const Defs& defs_;
  const FuncMap& funcs_;
  std::string& out_;
  const TemplateSet::Def* def_ = nullptr;
};

}  // namespace tmpl

// Any parse or escaping error in any file fails the whole set. The set shares the template map and
// FuncMap through shared pointers, so copies of a TemplateSet share them too.
base::Result<TemplateSet> TemplateSet::Parse(std::span<const TemplateFile> files, FuncMap funcs) {
  auto defs = std::make_shared<tmpl::Defs>();
  for (const TemplateFile& f : files) {
    tmpl::FileParser parser(f, funcs, *defs);
    if (auto st = parser.Run(); !st) return base::Fail(st.error());
  }
  tmpl::Escaper escaper(*defs);
  for (auto& [name, def] : *defs)
    if (auto st = escaper.Run(*def); !st) return base::Fail(st.error());
  TemplateSet set;
  set.defs_ = std::move(defs);
  set.funcs_ = std::make_shared<const FuncMap>(std::move(funcs));
  return set;
}

// A default-constructed set has no templates and holds none.
bool TemplateSet::Has(std::string_view name) const {
  return defs_ && defs_->contains(name);
}

// Execution starts at depth 0 with the data as both dot and "$".
base::Status TemplateSet::Execute(std::string_view name, const Value& data, std::string& out) const {
  auto it = defs_ ? defs_->find(name) : tmpl::Defs::const_iterator{};
  if (!defs_ || it == defs_->end()) return base::Fail(fmt::format("template: no template {}", base::Quote(name)));
  tmpl::Executor exec(*defs_, *funcs_, out);
  return exec.Run(*it->second, data, 0);
}

}  // namespace quorvane::web
