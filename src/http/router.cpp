/*
 * Turns each Router's recorded definitions into an immutable dispatch Table and routes requests
 * against it. Use, Handle, Mount, Route and Group only record definitions in Impl. Handler calls
 * Compile, which flattens this router's routes and its groups' routes into one Table, each wrapped
 * in the accumulated group middleware. Compile also builds each sub-router into its own handler
 * with inherited fallbacks, and wraps Dispatch in this router's middleware. Dispatch tries routes
 * first, then answers 405 if only the method failed, then tries mounts by longest prefix, then
 * falls back to the not-found handler.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace quorvane::http {

namespace {

// Removes one leading '/' and keeps empty segments: "/a//b/" gives [a, "", b, ""], and "/" gives
// [""]. Segment counts must match in Dispatch, so a final slash makes a different path.
std::vector<std::string> SplitPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> segs;
  while (true) {
    size_t slash = p.find('/');
    segs.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segs;
}

struct Segment {
  std::string Text;  // the literal, or the parameter's name
  bool Param = false;
};

struct CompiledRoute {
  std::string Method;  // empty: any
  std::vector<Segment> Segs;
  http::Handler H;
};

struct CompiledMount {
  std::string Prefix;  // without a trailing slash, except the root "/"
  http::Handler H;
};

struct Table {
  std::vector<CompiledRoute> Routes;
  std::vector<CompiledMount> Mounts;
  http::Handler NotFound;
  http::Handler MethodNotAllowed;
};

// Applies the chain in reverse so the first middleware ends up outermost: [m1, m2] gives
// m1(m2(h)), and m1 runs first.
http::Handler Wrap(const std::vector<Middleware>& chain, http::Handler h) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::vector<Segment> CompilePattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (auto& s : SplitPath(pattern)) {
    // Only a whole segment wrapped in braces becomes a parameter, named by its inside; "a{b}"
    // stays a literal, and "{}" is a parameter with an empty name.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
      out.push_back(Segment{s.substr(1, s.size() - 2), true});
    else
      out.push_back(Segment{std::move(s), false});
  }
  return out;
}

// Strips trailing slashes but keeps a lone root: "/api//" gives "/api", while "" and "///" give
// "/".
std::string NormalizePrefix(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  return p;
}

// Matches on segment boundaries: "/api" covers "/api" and "/api/x" but not "/apix", and the root
// covers every path.
bool Under(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// 2: the route's own method (or any), 1: GET standing in for HEAD, 0: no.
int MethodRank(const std::string& route_method, const std::string& req_method) {
  if (route_method.empty() || route_method == req_method) return 2;
  if (req_method == "HEAD" && route_method == "GET") return 1;
  return 0;
}

void Dispatch(const Table& t, Request& req, Response& res) {
  std::vector<std::string> segs = SplitPath(req.Path);
  const CompiledRoute* best = nullptr;
  int best_rank = 0;
  bool path_matched = false;
  for (const auto& r : t.Routes) {
    // Counts must be equal, so a route never matches only a prefix of the path.
    if (r.Segs.size() != segs.size()) continue;
    bool ok = true;
    // A parameter accepts any non-empty segment; literals compare case-sensitively.
    for (size_t i = 0; i < segs.size() && ok; ++i) ok = r.Segs[i].Param ? !segs[i].empty() : r.Segs[i].Text == segs[i];
    if (!ok) continue;
    // Set before the method check, so a path that matches only under another method ends in 405
    // and mounts are never tried.
    path_matched = true;
    int rank = MethodRank(r.Method, req.Method);
    if (rank == 0) continue;
    if (best) {
      // Literal segments beat parameters, left to right; then the better method match.
      int cmp = 0;
      for (size_t i = 0; i < segs.size() && cmp == 0; ++i)
        if (r.Segs[i].Param != best->Segs[i].Param) cmp = r.Segs[i].Param ? -1 : 1;
      // A candidate loses if its first differing segment is a parameter where the best has a
      // literal. With the same shape, it loses if its method rank is not higher, so the earlier
      // route keeps ties. For GET /users/me, the route /users/me beats /users/{id} whichever was
      // registered first.
      if (cmp < 0 || (cmp == 0 && rank <= best_rank)) continue;
    }
    best = &r;
    best_rank = rank;
  }
  if (best) {
    // Appended, so parameters that an outer router already filled in stay ahead of these.
    for (size_t i = 0; i < segs.size(); ++i)
      if (best->Segs[i].Param) req.Params.emplace_back(best->Segs[i].Text, segs[i]);
    best->H(req, res);
    return;
  }
  if (path_matched) {
    t.MethodNotAllowed(req, res);
    return;
  }
  // Compile sorted the mounts longest prefix first, so the first hit is the most specific one.
  for (const auto& m : t.Mounts) {
    if (Under(req.Path, m.Prefix)) {
      m.H(req, res);
      return;
    }
  }
  t.NotFound(req, res);
}

}  // namespace

// The recorded definitions, compiled only when Handler is called. Prefix is the absolute prefix
// already joined onto patterns at registration.
struct Router::Impl {
  std::string Prefix;
  bool Group = false;
  std::vector<Middleware> Mws;
  struct RouteDef {
    std::string Method;
    std::string Pattern;
    http::Handler H;
  };
  std::vector<RouteDef> Routes;
  struct MountDef {
    std::string Prefix;
    http::Handler H;              // a plain handler, or
    std::unique_ptr<Router> Sub;  // a sub-router
  };
  std::vector<MountDef> Mounts;
  std::vector<std::unique_ptr<Router>> Groups;
  http::Handler NotFound;
  http::Handler MethodNotAllowed;

  void Collect(const std::vector<Middleware>& chain, Table& t) const {
    for (const auto& r : Routes)
      t.Routes.push_back(CompiledRoute{r.Method, CompilePattern(r.Pattern), Wrap(chain, r.H)});
    for (const auto& m : Mounts) {
      // A sub-router is compiled here with this table's fallbacks as its defaults, so its own
      // fallbacks take precedence. Mounts get the enclosing groups' chain; this router's Mws wrap
      // the whole dispatch instead.
      http::Handler h = m.Sub ? m.Sub->impl_->Compile(t.NotFound, t.MethodNotAllowed) : m.H;
      t.Mounts.push_back(CompiledMount{m.Prefix, Wrap(chain, std::move(h))});
    }
    for (const auto& g : Groups) {
      // Each group extends a copy of the chain, so its middleware runs after the enclosing groups'
      // and never reaches sibling groups.
      std::vector<Middleware> inner = chain;
      inner.insert(inner.end(), g->impl_->Mws.begin(), g->impl_->Mws.end());
      g->impl_->Collect(inner, t);
    }
  }

  http::Handler Compile(const http::Handler& inherited_nf, const http::Handler& inherited_mna) const {
    auto t = std::make_shared<Table>();
    // Resolved before Collect because sub-routers read these from the table while they are
    // compiled.
    t->NotFound = NotFound ? NotFound : inherited_nf;
    t->MethodNotAllowed = MethodNotAllowed ? MethodNotAllowed : inherited_mna;
    Collect({}, *t);
    // The longest prefix wins among mounts.
    std::stable_sort(t->Mounts.begin(), t->Mounts.end(),
                     [](const CompiledMount& a, const CompiledMount& b) { return a.Prefix.size() > b.Prefix.size(); });
    // The stable sort keeps equal-length prefixes in registration order, so the first one
    // registered wins.
    std::shared_ptr<const Table> table = std::move(t);
    // This router's middleware wraps dispatch as a whole, so it also runs for 404 and 405 answers
    // and before mounted handlers.
    return Wrap(Mws, [table](Request& req, Response& res) { Dispatch(*table, req, res); });
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Middleware mw) {
  impl_->Mws.push_back(std::move(mw));
}

void Router::Handle(std::string_view method, std::string_view pattern, http::Handler h) {
  // Joined by plain concatenation: under the prefix "/api", "/users" becomes "/api/users". A "/"
  // prefix adds nothing, so the pattern does not become "//users".
  std::string full = impl_->Prefix == "/" ? std::string(pattern) : impl_->Prefix + std::string(pattern);
  // An empty pattern on a router with no prefix registers the root.
  if (full.empty()) full = "/";
  impl_->Routes.push_back(Impl::RouteDef{std::string(method), std::move(full), std::move(h)});
}

void Router::Mount(std::string_view prefix, http::Handler h) {
  // Stored absolute and normalized: Mount("/static/") under "/api" records "/api/static".
  std::string full = NormalizePrefix(impl_->Prefix + std::string(prefix));
  impl_->Mounts.push_back(Impl::MountDef{std::move(full), std::move(h), nullptr});
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
  auto sub = std::make_unique<Router>();
  sub->impl_->Prefix = NormalizePrefix(impl_->Prefix + std::string(prefix));
  // A root sub-router keeps an empty prefix so that its patterns are not joined onto a "/".
  if (sub->impl_->Prefix == "/") sub->impl_->Prefix.clear();
  build(*sub);
  std::string mount = sub->impl_->Prefix.empty() ? "/" : sub->impl_->Prefix;
  // The mount owns the sub-router, which is compiled only when the parent's Handler is built.
  impl_->Mounts.push_back(Impl::MountDef{std::move(mount), nullptr, std::move(sub)});
}

void Router::Group(const std::function<void(Router&)>& build) {
  auto g = std::make_unique<Router>();
  // A group shares the parent's prefix, and Collect merges its routes into the parent's table.
  g->impl_->Prefix = impl_->Prefix;
  g->impl_->Group = true;
  build(*g);
  impl_->Groups.push_back(std::move(g));
}

void Router::NotFound(http::Handler h) {
  impl_->NotFound = std::move(h);
}
void Router::MethodNotAllowed(http::Handler h) {
  impl_->MethodNotAllowed = std::move(h);
}

http::Handler Router::Handler() const {
  return impl_->Compile(PlainNotFound, PlainMethodNotAllowed);
}

namespace {

// The whole line goes to stderr in one fwrite.
void ReportFault(const Request& req, std::string_view what) {
  std::string line = fmt::format("http: panic serving {} {} {}: {}\n", req.RemoteAddr, req.Method, req.Path, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Middleware Recoverer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      try {
        next(req, res);
      } catch (const std::exception& e) {
        ReportFault(req, e.what());
        // Anything the handler wrote, headers included, is discarded before the empty 500.
        res.Reset();
        res.Status = 500;
      } catch (...) {
        // Exceptions not derived from std::exception carry no message, so fixed text is logged.
        ReportFault(req, "unknown exception");
        res.Reset();
        res.Status = 500;
      }
    };
  };
}

}  // namespace quorvane::http
