#pragma once
// HTTP requests and responses as plain values, and the handler shape that the
// server, the router and every endpoint share. No Boost in here: the server's
// wire code stays in its .cpp.

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace quorvane::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string Method;    // as sent, e.g. "GET"
  std::string Target;    // the request target as sent, e.g. "/a%20b?x=1"
  std::string Path;      // the target's path, percent-decoded
  std::string RawQuery;  // after '?', not decoded; empty when none
  int Version = 11;      // 10 or 11
  http::Headers Headers;
  std::string Body;
  std::string RemoteAddr;  // "ip:port" of the peer
  // Ends when the server is closed hard (or its shutdown limit passes);
  // long handlers should watch it.
  base::Context Context;

  // Path parameters a router filled in ("{id}" -> "id").
  std::vector<std::pair<std::string, std::string>> Params;
  // Values that middleware hands on to the handlers after it, by key.
  std::map<std::string, std::any, std::less<>> Values;

  std::string_view Header(std::string_view name) const { return Headers.Get(name); }
  // The named path parameter, empty when absent.
  std::string_view Param(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent (found tells).
  std::string Query(std::string_view name, bool* found = nullptr) const;
};

struct Response {
  int Status = 200;
  http::Headers Headers;
  std::string Body;

  void SetHeader(std::string_view name, std::string_view value) { Headers.Set(name, value); }
  // Status and body in one go; the content type is set when given.
  void Write(int st, std::string_view text, std::string_view content_type = {});
  // Back to the state of a fresh response.
  void Reset();
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// Percent-decoding of a path (plus signs kept) or a query part (plus -> blank).
// False on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space);

// Plain-text answers shared by routers and servers.
void PlainNotFound(Request&, Response&);          // 404 "404 page not found\n"
void PlainMethodNotAllowed(Request&, Response&);  // 405 "Method Not Allowed\n"

}  // namespace quorvane::http
