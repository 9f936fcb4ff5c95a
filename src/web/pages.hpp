#pragma once
// The web daemon's HTML face: the landing page at "/", an HTML error page for
// every other path outside the API, and the style sheet under "/assets/",
// all built into the executable.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "ports/ports.hpp"
#include "web/embedded.hpp"
#include "web/template.hpp"

namespace quorvane::web {

// What every page shows.
struct Page {
  std::string Title;
  std::string Identity;  // the signed-in identity; empty shows "anonymous"
  std::string Flash;
  std::string FlashTone;
  std::string CSRFToken;
};

struct IndexPage {
  web::Page Page;
};

struct ErrorPage {
  std::string Title;
  int Status = 0;
  std::string Message;
};

Value ToValue(const Page& p);
Value ToValue(const IndexPage& p);  // the page under "Page"
Value ToValue(const ErrorPage& p);

// The functions the templates may call.
std::string FmtTime(const base::Time& t);  // "2006-01-02 15:04:05 UTC"; the zero time gives an em dash
std::string VerdictTone(std::string_view verdict);
std::string ActionTone(std::string_view action);
std::string Pct(double x);    // 0.256 -> "26%"
std::string Score(double x);  // 7.26 -> "7.3"
FuncMap TemplateFuncs();

class Renderer {
 public:
  Renderer(TemplateSet set, std::shared_ptr<ports::Logger> log) : tmpl_(std::move(set)), log_(std::move(log)) {}

  // A 200 text/html answer, or a plain-text 500 when the template is missing
  // or fails; nothing of a failed rendering is sent.
  void RenderPage(http::Response& res, std::string_view name, const Value& data) const;
  void RenderError(http::Response& res, int status, const ErrorPage& page) const;

 private:
  TemplateSet tmpl_;
  std::shared_ptr<ports::Logger> log_;  // may be null
};

// Parses every embedded "templates/*.tmpl" file.
base::Result<std::shared_ptr<Renderer>> NewRenderer(std::shared_ptr<ports::Logger> log);
// The same over the given files.
base::Result<std::shared_ptr<Renderer>> NewRendererFrom(std::span<const EmbeddedFile> files,
                                                        std::shared_ptr<ports::Logger> log);

class Server {
 public:
  explicit Server(std::shared_ptr<const Renderer> r) : r_(std::move(r)) {}
  http::Handler Handler() const;

 private:
  std::shared_ptr<const Renderer> r_;
};

// The page server over the embedded files; fails when a template does not parse.
base::Result<std::shared_ptr<Server>> New();

// Serves the embedded "assets" folder: a file by name with its content type,
// the folder's listing for the empty name, the plain 404 otherwise.
http::Handler AssetHandler(std::span<const EmbeddedFile> files, std::string_view prefix);

}  // namespace quorvane::web
