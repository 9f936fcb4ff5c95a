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
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent, e.g. "/a%20b?x=1"
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after '?', not decoded; empty when none
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  // Ends when the server is closed hard (or its shutdown limit passes);
  // long handlers should watch it.
  base::Context context;

  // Path parameters a router filled in ("{id}" -> "id").
  std::vector<std::pair<std::string, std::string>> params;
  // Values that middleware hands on to the handlers after it, by key.
  std::map<std::string, std::any, std::less<>> values;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // The named path parameter, empty when absent.
  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent (found tells).
  std::string query(std::string_view name, bool* found = nullptr) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void set_header(std::string_view name, std::string_view value) { headers.set(name, value); }
  // Status and body in one go; the content type is set when given.
  void write(int st, std::string_view text, std::string_view content_type = {});
  // Back to the state of a fresh response.
  void reset();
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view status_text(int status);

// Percent-decoding of a path (plus signs kept) or a query part (plus -> blank).
// False on a malformed escape.
bool percent_decode(std::string_view in, std::string& out, bool plus_as_space);

// Plain-text answers shared by routers and servers.
void plain_not_found(Request&, Response&);           // 404 "404 page not found\n"
void plain_method_not_allowed(Request&, Response&);  // 405 "Method Not Allowed\n"

}  // namespace quorvane::http
