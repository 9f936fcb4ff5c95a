#include "http/mux.hpp"

#include <algorithm>
#include <memory>

namespace quorvane::http {

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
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
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escape_path(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void redirect(const Request& req, Response& res, std::string_view location, int status) {
  res.status = status;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    if (!res.headers.has("Content-Type")) res.set_header("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + html_escape(location) + "\">" + std::string(status_text(status)) + "</a>.\n\n";
  }
}

void ServeMux::Handle(std::string_view pattern, Handler h) {
  std::string p(pattern);
  for (auto& e : entries_) {
    if (e.pattern == p) {
      e.h = std::move(h);
      return;
    }
  }
  entries_.push_back(Entry{std::move(p), std::move(h)});
}

Handler ServeMux::handler() const {
  auto entries = std::make_shared<const std::vector<Entry>>(entries_);
  return [entries](Request& req, Response& res) {
    auto with_query = [&](std::string path) {
      std::string loc = escape_path(path);
      if (!req.raw_query.empty()) loc += "?" + req.raw_query;
      return loc;
    };
    auto registered = [&](std::string_view p) {
      return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.pattern == p; });
    };
    if (req.path != "*") {
      std::string clean = clean_path(req.path);
      if (clean != req.path) return redirect(req, res, with_query(clean), 301);
      if (!req.path.ends_with('/') && !registered(req.path) && registered(req.path + "/"))
        return redirect(req, res, with_query(req.path + "/"), 301);
    }
    const Entry* best = nullptr;
    for (const auto& e : *entries) {
      bool match = e.pattern.ends_with('/') ? req.path.starts_with(e.pattern) : req.path == e.pattern;
      if (match && (!best || e.pattern.size() > best->pattern.size())) best = &e;
    }
    if (!best) return plain_not_found(req, res);
    best->h(req, res);
  };
}

}  // namespace quorvane::http
