#include "http/router.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace quorvane::http {

namespace {

std::vector<std::string> split_path(std::string_view p) {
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
  std::string text;  // the literal, or the parameter's name
  bool param = false;
};

struct CompiledRoute {
  std::string method;  // empty: any
  std::vector<Segment> segs;
  Handler h;
};

struct CompiledMount {
  std::string prefix;  // without a trailing slash, except the root "/"
  Handler h;
};

struct Table {
  std::vector<CompiledRoute> routes;
  std::vector<CompiledMount> mounts;
  Handler not_found;
  Handler method_not_allowed;
};

Handler wrap(const std::vector<Middleware>& chain, Handler h) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::vector<Segment> compile_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (auto& s : split_path(pattern)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
      out.push_back(Segment{s.substr(1, s.size() - 2), true});
    else
      out.push_back(Segment{std::move(s), false});
  }
  return out;
}

std::string normalize_prefix(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/";
  return p;
}

bool under(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// 2: the route's own method (or any), 1: GET standing in for HEAD, 0: no.
int method_rank(const std::string& route_method, const std::string& req_method) {
  if (route_method.empty() || route_method == req_method) return 2;
  if (req_method == "HEAD" && route_method == "GET") return 1;
  return 0;
}

void dispatch(const Table& t, Request& req, Response& res) {
  std::vector<std::string> segs = split_path(req.path);
  const CompiledRoute* best = nullptr;
  int best_rank = 0;
  bool path_matched = false;
  for (const auto& r : t.routes) {
    if (r.segs.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) ok = r.segs[i].param ? !segs[i].empty() : r.segs[i].text == segs[i];
    if (!ok) continue;
    path_matched = true;
    int rank = method_rank(r.method, req.method);
    if (rank == 0) continue;
    if (best) {
      // Literal segments beat parameters, left to right; then the better method match.
      int cmp = 0;
      for (size_t i = 0; i < segs.size() && cmp == 0; ++i)
        if (r.segs[i].param != best->segs[i].param) cmp = r.segs[i].param ? -1 : 1;
      if (cmp < 0 || (cmp == 0 && rank <= best_rank)) continue;
    }
    best = &r;
    best_rank = rank;
  }
  if (best) {
    for (size_t i = 0; i < segs.size(); ++i)
      if (best->segs[i].param) req.params.emplace_back(best->segs[i].text, segs[i]);
    best->h(req, res);
    return;
  }
  if (path_matched) {
    t.method_not_allowed(req, res);
    return;
  }
  for (const auto& m : t.mounts) {
    if (under(req.path, m.prefix)) {
      m.h(req, res);
      return;
    }
  }
  t.not_found(req, res);
}

}  // namespace

struct Router::Impl {
  std::string prefix;
  bool group = false;
  std::vector<Middleware> mws;
  struct RouteDef {
    std::string method;
    std::string pattern;
    Handler h;
  };
  std::vector<RouteDef> routes;
  struct MountDef {
    std::string prefix;
    Handler h;                    // a plain handler, or
    std::unique_ptr<Router> sub;  // a sub-router
  };
  std::vector<MountDef> mounts;
  std::vector<std::unique_ptr<Router>> groups;
  Handler not_found;
  Handler method_not_allowed;

  void collect(const std::vector<Middleware>& chain, Table& t) const {
    for (const auto& r : routes)
      t.routes.push_back(CompiledRoute{r.method, compile_pattern(r.pattern), wrap(chain, r.h)});
    for (const auto& m : mounts) {
      Handler h = m.sub ? m.sub->impl_->compile(t.not_found, t.method_not_allowed) : m.h;
      t.mounts.push_back(CompiledMount{m.prefix, wrap(chain, std::move(h))});
    }
    for (const auto& g : groups) {
      std::vector<Middleware> inner = chain;
      inner.insert(inner.end(), g->impl_->mws.begin(), g->impl_->mws.end());
      g->impl_->collect(inner, t);
    }
  }

  Handler compile(const Handler& inherited_nf, const Handler& inherited_mna) const {
    auto t = std::make_shared<Table>();
    t->not_found = not_found ? not_found : inherited_nf;
    t->method_not_allowed = method_not_allowed ? method_not_allowed : inherited_mna;
    collect({}, *t);
    // The longest prefix wins among mounts.
    std::stable_sort(t->mounts.begin(), t->mounts.end(),
                     [](const CompiledMount& a, const CompiledMount& b) { return a.prefix.size() > b.prefix.size(); });
    std::shared_ptr<const Table> table = std::move(t);
    return wrap(mws, [table](Request& req, Response& res) { dispatch(*table, req, res); });
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Use(Middleware mw) {
  impl_->mws.push_back(std::move(mw));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  std::string full = impl_->prefix == "/" ? std::string(pattern) : impl_->prefix + std::string(pattern);
  if (full.empty()) full = "/";
  impl_->routes.push_back(Impl::RouteDef{std::string(method), std::move(full), std::move(h)});
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string full = normalize_prefix(impl_->prefix + std::string(prefix));
  impl_->mounts.push_back(Impl::MountDef{std::move(full), std::move(h), nullptr});
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
  auto sub = std::make_unique<Router>();
  sub->impl_->prefix = normalize_prefix(impl_->prefix + std::string(prefix));
  if (sub->impl_->prefix == "/") sub->impl_->prefix.clear();
  build(*sub);
  std::string mount = sub->impl_->prefix.empty() ? "/" : sub->impl_->prefix;
  impl_->mounts.push_back(Impl::MountDef{std::move(mount), nullptr, std::move(sub)});
}

void Router::Group(const std::function<void(Router&)>& build) {
  auto g = std::make_unique<Router>();
  g->impl_->prefix = impl_->prefix;
  g->impl_->group = true;
  build(*g);
  impl_->groups.push_back(std::move(g));
}

void Router::NotFound(Handler h) {
  impl_->not_found = std::move(h);
}
void Router::MethodNotAllowed(Handler h) {
  impl_->method_not_allowed = std::move(h);
}

Handler Router::handler() const {
  return impl_->compile(plain_not_found, plain_method_not_allowed);
}

namespace {

void report_fault(const Request& req, std::string_view what) {
  std::string line = fmt::format("http: panic serving {} {} {}: {}\n", req.remote_addr, req.method, req.path, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      try {
        next(req, res);
      } catch (const std::exception& e) {
        report_fault(req, e.what());
        res.reset();
        res.status = 500;
      } catch (...) {
        report_fault(req, "unknown exception");
        res.reset();
        res.status = 500;
      }
    };
  };
}

}  // namespace quorvane::http
