/*
 * Implements ServeMux and the path helpers it relies on. Handle records a pattern or replaces its
 * handler. Handler copies the entries into a shared immutable vector that the returned closure
 * captures, so registrations made later do not reach closures already taken. For each request the
 * closure redirects unclean paths and bare subtree roots, then runs the longest matching pattern's
 * handler or answers the plain 404.
 */
#include "http/mux.hpp"

#include <algorithm>
#include <memory>

#include "base/text.hpp"

namespace quorvane::http {

// Keeps a stack of segments: ".." pops one, while empty and "." segments are dropped. For example,
// "/a/./b/../c/" gives [a, c] and then "/a/c/". A ".." above the root is discarded, so "/../x"
// becomes "/x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Uses <= so the text after the last slash, or the whole input when there is none, is handled as
  // a final segment; i then passes the size and the loop ends.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Each kept segment gets a leading '/', so the relative "a" becomes "/a", and an input whose
  // segments all drop, such as "/./", becomes "/".
  if (out.empty()) out = "/";
  // Restores a final slash that splitting removed, without doubling the root.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view p) {
  return base::PercentEncode(p, "-_.~/$&+,:;=@");
}

void Redirect(const Request& req, Response& res, std::string_view location, int status) {
  res.Status = status;
  res.SetHeader("Location", location);
  if (req.Method == "GET" || req.Method == "HEAD") {
    if (!res.Headers.Has("Content-Type")) res.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The location is HTML-escaped before it goes into the href. Methods other than GET and HEAD
    // keep whatever body they had.
    res.Body = "<a href=\"" + base::HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
}

// Patterns are not cleaned, so "/a" and "/a/" are separate entries. Registering the same string
// again replaces its handler in place.
void ServeMux::Handle(std::string_view pattern, http::Handler h) {
  std::string p(pattern);
  for (auto& e : entries_) {
    if (e.Pattern == p) {
      e.H = std::move(h);
      return;
    }
  }
  entries_.push_back(Entry{std::move(p), std::move(h)});
}

http::Handler ServeMux::Handler() const {
  auto entries = std::make_shared<const std::vector<Entry>>(entries_);
  return [entries](Request& req, Response& res) {
    auto with_query = [&](const std::string& path) {
      std::string loc = EscapePath(path);
      if (!req.RawQuery.empty()) loc += "?" + req.RawQuery;
      return loc;
    };
    auto registered = [&](std::string_view p) {
      return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.Pattern == p; });
    };
    // The "*" target skips both redirects and can only match a pattern equal to "*".
    if (req.Path != "*") {
      std::string clean = CleanPath(req.Path);
      if (clean != req.Path) return Redirect(req, res, with_query(clean), 301);
      // With only "/api/" registered, "/api?x=1" redirects to "/api/?x=1". An exact "/api" entry
      // prevents this redirect.
      if (!req.Path.ends_with('/') && !registered(req.Path) && registered(req.Path + "/"))
        return Redirect(req, res, with_query(req.Path + "/"), 301);
    }
    const Entry* best = nullptr;
    for (const auto& e : *entries) {
      // Patterns ending in '/' match by prefix and others match exactly; the longest matching
      // pattern wins.
      bool match = e.Pattern.ends_with('/') ? req.Path.starts_with(e.Pattern) : req.Path == e.Pattern;
      if (match && (!best || e.Pattern.size() > best->Pattern.size())) best = &e;
    }
    if (!best) return PlainNotFound(req, res);
    best->H(req, res);
  };
}

}  // namespace quorvane::http
