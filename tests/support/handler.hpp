#pragma once
// Calling an HTTP handler in process, without a server in between.

#include <string>
#include <utility>

#include "http/http.hpp"

namespace qvtest {

// The answer of h to a request with the method, the path and the raw query
// given, and the target they make.
inline quorvane::http::Response Call(const quorvane::http::Handler& h, std::string method, std::string path,
                                     std::string query = {}) {
  quorvane::http::Request req;
  req.Method = std::move(method);
  req.Target = query.empty() ? path : path + "?" + query;
  req.Path = std::move(path);
  req.RawQuery = std::move(query);
  quorvane::http::Response res;
  h(req, res);
  return res;
}

}  // namespace qvtest
