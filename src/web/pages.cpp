/*
 * Turns page structs into template values, supplies the formatting functions templates may call,
 * and serves the rendered pages and embedded assets over HTTP. New builds a Renderer through
 * NewRendererFrom, which parses the top-level embedded templates together with TemplateFuncs.
 * Server::Handler sends "/assets/" to AssetHandler and every other path to a closure holding the
 * shared Renderer. That closure renders "index.tmpl" for "/" and "error.tmpl" with a 404 for any
 * other path. A wrapper around the mux adds the frame and content-sniffing headers to every
 * answer, assets and error pages included.
 */
#include "web/pages.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "domain/domain.hpp"
#include "http/mux.hpp"
#include "web/escape.hpp"

namespace quorvane::web {

Value ToValue(const Page& p) {
  // The keys match the field names, so a template reads these as .Title, .Flash and so on.
  return Value::Map{{"Title", p.Title},
                    {"Identity", p.Identity},
                    {"Flash", p.Flash},
                    {"FlashTone", p.FlashTone},
                    {"CSRFToken", p.CSRFToken}};
}

Value ToValue(const IndexPage& p) {
  // The shared fields sit one level down, so the index template reads them as .Page.Title rather
  // than .Title.
  return Value::Map{{"Page", ToValue(p.Page)}};
}

Value ToValue(const ErrorPage& p) {
  return Value::Map{{"Title", p.Title}, {"Status", p.Status}, {"Message", p.Message}};
}

// Non-zero times are shown in UTC with every field zero-padded, so month 3 prints as "03" and
// second 7 as "07".
std::string FmtTime(const base::Time& t) {
  if (t.IsZero()) return "\u2014";
  const base::CivilTime c = base::CivilTimeOf(t.Utc());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.Date.Year, c.Date.Month, c.Date.Day, c.Hour, c.Minute,
                     c.Second);
}

// Both an unparsable verdict and Verdict::Unknown end up as "muted".
std::string VerdictTone(std::string_view verdict) {
  using domain::Verdict;
  const auto v = domain::Parse<Verdict>(verdict);
  if (!v) return "muted";
  switch (*v) {
    case Verdict::Deny: return "bad";
    case Verdict::Allow: return "ok";
    case Verdict::Watch: return "warn";
    case Verdict::Unknown: break;
  }
  return "muted";
}

// Tag and Quarantine share "warn". Tempfail and unparsable text fall through to "muted".
std::string ActionTone(std::string_view action) {
  using domain::Action;
  const auto a = domain::Parse<Action>(action);
  if (!a) return "muted";
  switch (*a) {
    case Action::Tag:
    case Action::Quarantine: return "warn";
    case Action::Accept: return "ok";
    case Action::Reject: return "bad";
    case Action::Tempfail: break;
  }
  return "muted";
}

// Rounds to a whole percent: 1.0 gives "100%" and 0.004 gives "0%".
std::string Pct(double x) {
  return fmt::format("{:.0f}%", x * 100);
}

// Always one decimal, so 5 gives "5.0".
std::string Score(double x) {
  return fmt::format("{:.1f}", x);
}

namespace {

// Accepts only text values; a number passed to verdictTone or actionTone is an error, not
// converted.
base::Result<std::string> TextArg(const Value& v) {
  if (auto s = v.Text()) return *s;
  return base::Fail("wrong type for value; expected text");
}

// Integers are accepted and widened, so a literal such as {{score 5}} prints "5.0" instead of
// failing.
base::Result<double> RealArg(const Value& v) {
  if (auto d = v.Real()) return *d;
  if (auto i = v.Int()) return static_cast<double>(*i);
  return base::Fail("wrong type for value; expected a real");
}

}  // namespace

// Each function has arity 1. Reading a[0] relies on the parser having matched every call's
// argument count, including a piped value, to that arity. on_text and on_real adapt a plain
// formatter and turn a wrong argument type into a call error, which the executor reports with the
// template and line.
FuncMap TemplateFuncs() {
  using Args = std::span<const Value>;
  auto on_text = [](std::string (*f)(std::string_view)) {
    return TemplateFunc{1, [f](Args a) -> base::Result<Value> {
                          auto s = TextArg(a[0]);
                          if (!s) return base::Fail(s.error());
                          return Value(f(*s));
                        }};
  };
  auto on_real = [](std::string (*f)(double)) {
    return TemplateFunc{1, [f](Args a) -> base::Result<Value> {
                          auto d = RealArg(a[0]);
                          if (!d) return base::Fail(d.error());
                          return Value(f(*d));
                        }};
  };
  FuncMap m;
  // Only time values are accepted; a time held as text is rejected.
  m["fmtTime"] = {1, [](Args a) -> base::Result<Value> {
                    if (auto t = a[0].TimePoint()) return Value(FmtTime(*t));
                    return base::Fail("wrong type for value; expected a point in time");
                  }};
  m["verdictTone"] = on_text(VerdictTone);
  m["actionTone"] = on_text(ActionTone);
  m["pct"] = on_real(Pct);
  m["score"] = on_real(Score);
  return m;
}

void Renderer::RenderPage(http::Response& res, std::string_view name, const Value& data) const {
  // A missing template is checked first so that it is logged as unknown, separately from a
  // template that exists but fails to execute.
  if (!tmpl_.Has(name)) {
    res.Write(500, "template not found", "text/plain; charset=utf-8");
    // log_ may be null, as it is for the server built by New, and then nothing is logged.
    if (log_) log_->Errorf("web: render page: {}: {}", "web: unknown template", base::Quote(name));
    return;
  }
  std::string buf;
  if (auto st = tmpl_.Execute(name, data, buf); !st) {
    res.Write(500, "internal error", "text/plain; charset=utf-8");
    if (log_) log_->Errorf("web: render page {}: {}", base::Quote(name), st.error().Text());
    return;
  }
  res.Write(200, buf, "text/html; charset=utf-8");
}

// When "error.tmpl" is missing or fails, the answer falls back to the plain message with the same
// status, so the status code is never lost.
void Renderer::RenderError(http::Response& res, int status, const ErrorPage& page) const {
  std::string buf;
  if (auto st = tmpl_.Execute("error.tmpl", ToValue(page), buf); !st) {
    res.Write(status, page.Message + "\n", "text/plain; charset=utf-8");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    return;
  }
  res.Write(status, buf, "text/html; charset=utf-8");
}

// Only files directly under "templates/" with the ".tmpl" suffix are taken, and they are named
// without that folder: "templates/index.tmpl" becomes "index.tmpl", the name RenderPage is called
// with, while "templates/parts/x.tmpl" is skipped. Any parse or escaping error in any template
// fails the whole renderer.
base::Result<std::shared_ptr<Renderer>> NewRendererFrom(std::span<const EmbeddedFile> files,
                                                        std::shared_ptr<ports::Logger> log) {
  constexpr std::string_view DirPrefix = "templates/", TemplateExtension = ".tmpl";
  std::vector<TemplateFile> tmpl_files;
  for (const EmbeddedFile& f : files) {
    if (!f.Name.starts_with(DirPrefix) || !f.Name.ends_with(TemplateExtension)) continue;
    std::string_view base = f.Name.substr(DirPrefix.size());
    if (base.find('/') != std::string_view::npos) continue;
    tmpl_files.push_back(TemplateFile{base, f.Data});
  }
  auto set = TemplateSet::Parse(tmpl_files, TemplateFuncs());
  if (!set) return base::Fail(set.error());
  return std::make_shared<Renderer>(std::move(*set), std::move(log));
}

base::Result<std::shared_ptr<Renderer>> NewRenderer(std::shared_ptr<ports::Logger> log) {
  return NewRendererFrom(EmbeddedFiles(), std::move(log));
}

namespace {

// Chosen by suffix, the first match in table order: "app.css" gives text/css, and an unknown
// suffix gives application/octet-stream.
std::string_view ContentTypeOf(std::string_view name) {
  struct Type {
    std::string_view Ext, Type;
  };
  static constexpr Type Types[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : Types)
    if (name.ends_with(t.Ext)) return t.Type;
  return "application/octet-stream";
}

}  // namespace

// Names lose their "assets/" folder but keep deeper folders, so "assets/fonts/a.woff2" is served
// at prefix + "fonts/a.woff2". A request path equal to the prefix lists every asset in the order
// of files. Its links are relative names, so they resolve under the prefix, which ends in "/".
http::Handler AssetHandler(std::span<const EmbeddedFile> files, std::string_view prefix) {
  constexpr std::string_view DirPrefix = "assets/";
  std::vector<EmbeddedFile> assets;
  for (const EmbeddedFile& f : files)
    if (f.Name.starts_with(DirPrefix)) assets.push_back(EmbeddedFile{f.Name.substr(DirPrefix.size()), f.Data});
  return [assets = std::move(assets), prefix = std::string(prefix)](http::Request& req, http::Response& res) {
    if (!req.Path.starts_with(prefix)) return http::PlainNotFound(req, res);
    const std::string_view name = std::string_view(req.Path).substr(prefix.size());
    if (name.empty()) {
      std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const EmbeddedFile& f : assets)
        body += "<a href=\"" + Escape(EscapeContext::UrlPart, f.Name) + "\">" + Escape(EscapeContext::Text, f.Name) +
                "</a>\n";
      body += "</pre>\n";
      return res.Write(200, body, "text/html; charset=utf-8");
    }
    // Exact, case-sensitive match by linear search over the assets.
    auto it = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedFile& f) { return f.Name == name; });
    if (it == assets.end()) return http::PlainNotFound(req, res);
    res.Write(200, it->Data, ContentTypeOf(it->Name));
  };
}

// The closure keeps its own reference to the Renderer, so the handler stays usable after the
// Server is gone. Any path that reaches it other than "/" gets the HTML 404 page.
http::Handler Server::Handler() const {
  http::ServeMux mux;
  mux.Handle("/assets/", AssetHandler(EmbeddedFiles(), "/assets/"));
  mux.Handle("/", [r = r_](http::Request& req, http::Response& res) {
    if (req.Path == "/") {
      IndexPage index;
      index.Page.Title = "quorvane";
      return r->RenderPage(res, "index.tmpl", ToValue(index));
    }
    r->RenderError(res, 404, ErrorPage{"Not found", 404, "Page not found."});
  });
  // No page is meant to be framed by another site, and none is to be read
  // as another type than the one it is sent as.
  return [h = mux.Handler()](http::Request& req, http::Response& res) {
    h(req, res);
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("X-Content-Type-Options", "nosniff");
  };
}

// The renderer gets no logger, so template failures show up only as 500 answers.
base::Result<std::shared_ptr<Server>> New() {
  auto r = NewRenderer(nullptr);
  if (!r) return base::Fail(r.error());
  return std::make_shared<Server>(std::move(*r));
}

}  // namespace quorvane::web
