#pragma once
// A path multiplexer: exact paths and subtrees (patterns ending in "/"), the
// longest pattern winning. Unclean paths ("//", "." or ".." segments) are
// redirected to their clean form, and a subtree's root asked for without its
// final slash ("/api") is redirected to it ("/api/"), both with 301 and the
// query kept. Nothing matching answers the plain 404.

#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace quorvane::http {

class ServeMux {
 public:
  void Handle(std::string_view pattern, http::Handler h);
  // A snapshot of the patterns registered so far.
  http::Handler Handler() const;

 private:
  struct Entry {
    std::string Pattern;
    http::Handler H;
  };
  std::vector<Entry> entries_;
};

// The path with "//", "." and ".." resolved, rooted, keeping a final slash.
std::string CleanPath(std::string_view p);
// Escapes a decoded path for a Location header.
std::string EscapePath(std::string_view p);
// A redirect answer: Location, status and, for GET and HEAD, a short HTML body.
void Redirect(const Request& req, Response& res, std::string_view location, int status);

}  // namespace quorvane::http
