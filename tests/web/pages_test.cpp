// The page server as a browser meets it: the landing page, the HTML 404 for
// every other path, the style sheet, and the renderer's failure answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/handler.hpp"
#include "web/pages.hpp"

namespace quorvane::web {
namespace {

using qvtest::Call;

// Tests the page server as the HTTP handler and renderers answer it. Pages() builds a fresh server
// from New() and takes its handler, and each test drives it with Call for one method and path at a
// time. The checks cover the status, the Content-Type and fragments of the body: the landing page
// at "/", the HTML not-found page for other paths, and the "/assets/" tree with its plain-text
// 404s, listing and redirects. Renderers made with NewRenderer or NewRendererFrom are used
// directly to check escaping of hostile values, the template helper functions, and the plain-text
// answers and logged errors when rendering fails. Each test builds its own handler or renderer, so
// the tests share no state.
http::Handler Pages() {
  auto srv = New();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A failure is recorded, but execution still reaches the next line.
  EXPECT_TRUE(srv.has_value()) << srv.error().Text();
  return (*srv)->Handler();
}

// Returns the embedded style sheet's bytes, or an empty view when no entry has that name.
// AssetsFromTheExecutable asserts the result is non-empty, so a missing file cannot make the body
// comparison pass vacuously.
std::string_view AppCss() {
  for (const EmbeddedFile& f : EmbeddedFiles())
    if (f.Name == "assets/app.css") return f.Data;
  return {};
}

TEST(Pages, EveryEmbeddedTemplateParses) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : EmbeddedFiles())
    if (f.Name.starts_with("templates/")) names.emplace_back(f.Name.substr(10));
  EXPECT_EQ(names, (std::vector<std::string>{"decisions.tmpl", "error.tmpl", "index.tmpl", "lists.tmpl", "login.tmpl",
                                             "partials.tmpl", "review_queue.tmpl", "signatures.tmpl", "trace.tmpl",
                                             "training.tmpl"}));
  // Building the renderer parses the whole embedded set at once, and building fails on any
  // template that does not parse. A successful build is what shows every listed template parses.
  auto r = NewRenderer(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

TEST(Pages, LandingPageForAnyMethod) {
  const http::Handler h = Pages();
  // The body checks run for HEAD as well, so the handler is expected to write the full page
  // whatever the method.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    http::Response res = Call(h, method, "/");
    EXPECT_EQ(res.Status, 200) << method;
    EXPECT_EQ(res.Headers.Get("Content-Type"), "text/html; charset=utf-8") << method;
    // The title is the page title followed by " · quorvane". With no user, the identity span reads
    // "anonymous".
    for (const char* want : {"<!DOCTYPE html>", "<html lang=\"en\">", "<title>quorvane · quorvane</title>",
                             "<link rel=\"stylesheet\" href=\"/assets/app.css\">", "<h1>quorvane</h1>",
                             "Inbound spam control — greylisting, adaptive sender/domain lists, and a local content "
                             "classifier.",
                             "<h2>Operator console</h2>", "Review queue, lists, signatures, training, audit.",
                             "href=\"/ops/review\"", "<h2>Recipient portal</h2>", "Trace what happened to your mail.",
                             "href=\"/portal\"", "<span class=\"identity\">anonymous</span>", "quorvane control plane",
                             ">Audit</a>", "href=\"/ops/decisions\""})
      EXPECT_NE(res.Body.find(want), std::string::npos) << method << ": " << want;
    // No message bar without a message.
    EXPECT_EQ(res.Body.find("flash"), std::string::npos);
  }
}

TEST(Pages, EveryOtherPathIsTheHtmlNotFoundPage) {
  const http::Handler h = Pages();
  // Paths that the landing page links to, such as "/portal" and "/ops/review", still answer 404
  // from this handler. So do "/index.html" and deeper paths.
  for (const char* path : {"/portal", "/ops/review", "/ops/decisions", "/index.html", "/favicon.ico", "/a/b/c"}) {
    http::Response res = Call(h, "GET", path);
    EXPECT_EQ(res.Status, 404) << path;
    EXPECT_EQ(res.Headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
    // The not-found page still links the style sheet, but it is a standalone document, as the
    // "topbar" check below confirms.
    for (const char* want : {"<title>Not found · quorvane</title>", "<h1>404 — Not found</h1>",
                             "<p>Page not found.</p>", "<a href=\"/\">Back to start</a>", "/assets/app.css"})
      EXPECT_NE(res.Body.find(want), std::string::npos) << path << ": " << want;
    // A document of its own, without the top bar.
    EXPECT_EQ(res.Body.find("topbar"), std::string::npos) << path;
  }
}

TEST(Pages, AssetsFromTheExecutable) {
  const http::Handler h = Pages();
  http::Response css = Call(h, "GET", "/assets/app.css");
  EXPECT_EQ(css.Status, 200);
  EXPECT_EQ(css.Headers.Get("Content-Type"), "text/css; charset=utf-8");
  ASSERT_FALSE(AppCss().empty());
  // The served body must equal the embedded bytes exactly, with no transformation.
  EXPECT_EQ(css.Body, AppCss());
  for (const char* want : {"--bg:", "--ok:", "--warn:", "--bad:", ".badge-muted", ".cards", ".empty", ".topbar"})
    EXPECT_NE(css.Body.find(want), std::string::npos) << want;

  // The asset lookup is case-sensitive and treats a file name followed by a further segment as
  // missing. These misses get a plain-text 404, unlike the HTML not-found page for paths outside
  // "/assets".
  for (const char* path : {"/assets/missing.css", "/assets/app.css/x", "/assets/APP.CSS"}) {
    http::Response missing = Call(h, "GET", path);
    EXPECT_EQ(missing.Status, 404) << path;
    EXPECT_EQ(missing.Body, "404 page not found\n") << path;
    EXPECT_EQ(missing.Headers.Get("Content-Type"), "text/plain; charset=utf-8") << path;
  }

  http::Response listing = Call(h, "GET", "/assets/");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_EQ(listing.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The listing for the directory uses relative links, so "app.css" resolves under "/assets/".
  EXPECT_NE(listing.Body.find("<a href=\"app.css\">app.css</a>"), std::string::npos) << listing.Body;

  http::Response bare = Call(h, "GET", "/assets");
  // The bare directory path is redirected to its form with a trailing slash.
  EXPECT_EQ(bare.Status, 301);
  EXPECT_EQ(bare.Headers.Get("Location"), "/assets/");
  http::Response unclean = Call(h, "GET", "/assets/../assets/app.css");
  // A path with ".." is not served; it is redirected to its cleaned form.
  EXPECT_EQ(unclean.Status, 301);
  EXPECT_EQ(unclean.Headers.Get("Location"), "/assets/app.css");
}

// Renders index.tmpl directly with hostile page values, to show that each value is escaped for the
// place it lands.
TEST(Pages, HostileValuesOnTheLandingPageAreEscaped) {
  auto r = NewRenderer(nullptr);
  ASSERT_TRUE(r.has_value());
  IndexPage index;
  index.Page.Title = "</title><script>alert(1)</script>";
  index.Page.Identity = "<img src=x onerror=alert(1)>";
  index.Page.Flash = "<b>saved</b>";
  // FlashTone lands inside the class attribute of the flash div. Its quote must come out as &#34;,
  // so the value cannot close the attribute and add a handler.
  index.Page.FlashTone = "ok\" onmouseover=\"alert(1)";
  http::Response res;
  (*r)->RenderPage(res, "index.tmpl", ToValue(index));
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Body.find("<script>"), std::string::npos);
  EXPECT_EQ(res.Body.find("<img"), std::string::npos);
  EXPECT_EQ(res.Body.find("<b>saved"), std::string::npos);
  // Searches for a raw quote followed by the attribute name; this would only be present if the
  // attribute had been broken out of.
  EXPECT_EQ(res.Body.find("\" onmouseover"), std::string::npos);
  for (const char* want :
       {"<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; · quorvane</title>",
        "<span class=\"identity\">&lt;img src=x onerror=alert(1)&gt;</span>",
        "<div class=\"flash flash-ok&#34; onmouseover=&#34;alert(1)\">&lt;b&gt;saved&lt;/b&gt;</div>"})
    EXPECT_NE(res.Body.find(want), std::string::npos) << want << "\n" << res.Body;

  // A message without a tone gets the "ok" bar.
  index = IndexPage{};
  // The tone stays empty after the reset, and the renderer fills in "ok" for it.
  index.Page.Flash = "Saved.";
  (*r)->RenderPage(res, "index.tmpl", ToValue(index));
  EXPECT_NE(res.Body.find("<div class=\"flash flash-ok\">Saved.</div>"), std::string::npos) << res.Body;
}

TEST(Pages, RendererFailuresAnswerPlainText) {
  // Both templates reference fields the data will not have. Because error.tmpl is broken too,
  // RenderError cannot use it and has to fall back to plain text.
  const EmbeddedFile broken[] = {
      {"templates/error.tmpl", "<p>{{.Nope}}</p>"},
      {"templates/page.tmpl", "<p>{{.Missing}}</p>"},
  };
  auto log = std::make_shared<qvtest::CaptureLogger>();
  auto r = NewRendererFrom(broken, log);
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  http::Response res;
  (*r)->RenderPage(res, "nonesuch.tmpl", Value());
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, "template not found");
  EXPECT_EQ(res.Headers.Get("Content-Type"), "text/plain; charset=utf-8");

  res = http::Response{};
  (*r)->RenderPage(res, "page.tmpl", Value::Map{});
  EXPECT_EQ(res.Status, 500);
  // page.tmpl fails during execution. The body holds only the fixed message, so output is
  // assembled before anything reaches the response.
  EXPECT_EQ(res.Body, "internal error");  // nothing of the partial page

  res = http::Response{};
  (*r)->RenderError(res, 404, ErrorPage{"Not found", 404, "Page not found."});
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Body, "Page not found.\n");
  EXPECT_EQ(res.Headers.Get("Content-Type"), "text/plain; charset=utf-8");

  const auto errors = log->At(ports::LogLevel::Error);
  // Exactly two Error-level entries, one per failed RenderPage; the RenderError fallback adds none
  // at this level.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "web: render page: web: unknown template: \"nonesuch.tmpl\"");
  // Only the prefix is checked, since the rest is the executor's message after the template name
  // and line.
  EXPECT_TRUE(errors[1].starts_with("web: render page \"page.tmpl\": template: page.tmpl:1: ")) << errors[1];

  // A template that does not parse stops the renderer from being built.
  const EmbeddedFile unparsable[] = {{"templates/bad.tmpl", "{{if .X}}"}};
  // The unclosed {{if}} makes building fail, and the parse error is returned rather than logged.
  auto bad = NewRendererFrom(unparsable, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "template: bad.tmpl:1: unexpected EOF: a block opened here is never closed");
}

TEST(Pages, TemplateFunctions) {
  // 2026-03-05 14:07:09 at +02:00 is 12:07:09 UTC.
  const base::Time t = base::Time::FromUnix(1772712429, 0, 2 * 3600);
  EXPECT_EQ(FmtTime(t), "2026-03-05 12:07:09 UTC");
  // The zero time prints as an em dash instead of a date.
  EXPECT_EQ(FmtTime(base::Time{}), "\u2014");
  // One second before the epoch, with a -5h offset, still prints in UTC.
  EXPECT_EQ(FmtTime(base::Time::FromUnix(-1, 0, -5 * 3600)), "1969-12-31 23:59:59 UTC");

  struct Tone {
    const char* In;
    const char* Verdict;
    const char* Action;
  };
  // VerdictTone maps deny, allow and watch, and ActionTone maps tag, accept, reject and
  // quarantine. Every other input tried here, including tempfail and the empty string, gets
  // "muted" from each.
  for (const Tone& c : {Tone{"deny", "bad", "muted"}, Tone{"allow", "ok", "muted"}, Tone{"watch", "warn", "muted"},
                        Tone{"unknown", "muted", "muted"}, Tone{"tag", "muted", "warn"}, Tone{"accept", "muted", "ok"},
                        Tone{"reject", "muted", "bad"}, Tone{"quarantine", "muted", "warn"},
                        Tone{"tempfail", "muted", "muted"}, Tone{"", "muted", "muted"}}) {
    EXPECT_EQ(VerdictTone(c.In), c.Verdict) << c.In;
    EXPECT_EQ(ActionTone(c.In), c.Action) << c.In;
  }
  // Pct scales by 100 and rounds to a whole percent: 0.256 becomes 25.6, which prints as "26%".
  EXPECT_EQ(Pct(0.256), "26%");
  EXPECT_EQ(Pct(0), "0%");
  EXPECT_EQ(Pct(1), "100%");
  // Score prints one decimal, so 7.26 gives "7.3" and 10 gives "10.0". An exact half rounds to
  // even: 6.25 gives "6.2" below.
  EXPECT_EQ(Score(7.26), "7.3");
  EXPECT_EQ(Score(0), "0.0");
  EXPECT_EQ(Score(10), "10.0");

  // Through a template, with the argument types checked.
  const EmbeddedFile files[] = {
      {"templates/f.tmpl", "{{fmtTime .T}}|{{verdictTone .V}}|{{actionTone .A}}|{{pct .P}}|{{score .S}}|{{score 3}}"},
      {"templates/wrong.tmpl", "{{fmtTime .V}}"}};
  auto r = NewRendererFrom(files, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  http::Response res;
  Value data = Value::Map{{"T", t}, {"V", "deny"}, {"A", "tag"}, {"P", 0.5}, {"S", 6.25}};
  (*r)->RenderPage(res, "f.tmpl", data);
  EXPECT_EQ(res.Body, "2026-03-05 12:07:09 UTC|bad|warn|50%|6.2|3.0");
  (*r)->RenderPage(res, "wrong.tmpl", data);
  // wrong.tmpl passes a text to fmtTime. The argument type is checked during execution, not at
  // parse time, so the render fails with 500.
  EXPECT_EQ(res.Status, 500);
}

// The pages no route serves yet still render safely from their data.
TEST(Pages, UnroutedPagesRenderWithHostileRows) {
  auto r = NewRenderer(nullptr);
  ASSERT_TRUE(r.has_value());
  const std::string evil = "<script>alert(1)</script>";
  const base::Time t = base::Time::FromUnix(1772712429);
  // The Page fields the templates read. The token contains a quote so that its escaping inside the
  // csrf form field can be checked.
  Value page =
      Value::Map{{"Title", evil}, {"Identity", "op"}, {"Flash", ""}, {"FlashTone", ""}, {"CSRFToken", "tok\"en"}};
  // One row carries every field that any of the listed templates reads. Executing a template fails
  // on a missing field, so one data value has to satisfy all seven templates.
  Value row = Value::Map{{"ID", 7},
                         {"CreatedAt", t},
                         {"UpdatedAt", t},
                         {"StartedAt", t},
                         {"FinishedAt", base::Time{}},
                         {"Stage", "eom"},
                         {"Sender", evil},
                         {"Recipient", evil},
                         {"Subject", evil},
                         {"ClientIP", "192.0.2.1"},
                         {"Verdict", evil},
                         {"Action", "quarantine"},
                         {"Score", 7.26},
                         {"ReasonText", evil},
                         {"Reason", evil},
                         {"SubjectType", "domain"},
                         {"SubjectValue", evil},
                         {"ScopeKind", "global"},
                         {"ScopeValue", ""},
                         {"Confidence", 0.9},
                         {"Source", "human"},
                         {"HitCount", 3},
                         {"Label", "spam"},
                         {"Quarantined", true},
                         {"Name", evil},
                         {"Expr", evil},
                         {"Weight", 1.0},
                         {"Enabled", true},
                         {"MessageID", 9},
                         {"Provider", "claude"},
                         {"Scanned", 1},
                         {"Reinforced", 1},
                         {"Escalated", 0},
                         {"NewEntries", 0},
                         {"NewSignatures", 0},
                         {"Errors", 0},
                         {"Duration", "1.5s"}};
  // Top-level fields read outside the rows. The empty Action and false Sent give the templates
  // that use them their blank state.
  Value data =
      Value::Map{{"Page", page}, {"Rows", Value::List{row}}, {"Sender", evil}, {"Recipient", evil}, {"Action", ""},
                 {"Sent", false}};
  for (const char* name : {"decisions.tmpl", "lists.tmpl", "login.tmpl", "review_queue.tmpl", "signatures.tmpl",
                           "trace.tmpl", "training.tmpl"}) {
    http::Response res;
    (*r)->RenderPage(res, name, data);
    ASSERT_EQ(res.Status, 200) << name << ": " << res.Body;
    EXPECT_EQ(res.Body.find("<script>"), std::string::npos) << name;
    // Requires the escaped form somewhere, so the hostile value was really rendered and not just
    // left out.
    EXPECT_NE(res.Body.find("&lt;script&gt;"), std::string::npos) << name;
    // decisions.tmpl has no csrf form field, so it is the one template excluded from the token
    // check.
    if (std::string_view(name) != "decisions.tmpl") {
      EXPECT_NE(res.Body.find("name=\"csrf\" value=\"tok&#34;en\""), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace quorvane::web
