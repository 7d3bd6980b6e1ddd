/*
 * Keeps the route table and picks the route for a request. Adding a route splits its path into
 * segments once; matching splits the request's path the same way, scores each route against it and
 * takes the best one whose method fits. The same scan gathers the methods of the routes that fit
 * the path, so a request that misses on its method alone gets MethodNotAllowed with an Allow text,
 * not NotFound.
 */
#include "api/router.h"

#include <algorithm>
#include <set>

namespace kiv::api {
namespace {

// The views point into path, which must outlive them. Empty segments are kept: "/a/" gives "a" and
// "", so it does not match "/a". The list is empty only for a path without a leading slash.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// How well a route's segments fit the path: -1 for no match, otherwise more
// for more literal segments, so "/v1/notes/trash" wins over "/v1/notes/{x}".
int fit(const Route& r, const std::vector<std::string_view>& segs,
        std::vector<std::pair<std::string, std::string>>* params) {
  if (r.segments.size() != segs.size()) return -1;
  int score = 0;
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = r.segments[i];
    if (is_param(want)) {
      std::string value;
      // Decoding comes after the split, so an encoded slash cannot add a segment. A value that
      // fails to decode makes this route a non-match, not an error.
      if (segs[i].empty() || !percent_decode(segs[i], value, false)) return -1;
      got.emplace_back(want.substr(1, want.size() - 2), std::move(value));
    } else {
      if (want != segs[i]) return -1;
      ++score;
    }
  }
  if (params) *params = std::move(got);
  return score;
}

}  // namespace

void Router::add(std::string_view pattern, RouteOptions opts, Handler handler) {
  size_t blank = pattern.find(' ');
  Route r;
  r.method = std::string(pattern.substr(0, blank));
  r.pattern = std::string(pattern.substr(blank + 1));
  for (auto s : split_path(r.pattern)) r.segments.emplace_back(s);
  r.opts = opts;
  r.handler = std::move(handler);
  auto route = std::make_shared<Route>(std::move(r));
  // Replacing in place keeps the route's position, which decides ties in match().
  for (auto& old : routes_)
    if (old->method == route->method && old->pattern == route->pattern) {
      old = std::move(route);
      return;
    }
  routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = split_path(path);
  if (segs.empty()) return m;
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;

  std::shared_ptr<const Route> best;
  int best_fit = -1;
  std::set<std::string> allowed;
  for (const auto& rp : routes_) {
    const Route& r = *rp;
    int f = fit(r, segs, nullptr);
    if (f < 0) continue;
    if (r.method == want || (method == "HEAD" && r.method == "HEAD")) {
      // Strictly greater, so of two routes with equal scores the one registered first wins.
      if (f > best_fit) {
        best = rp;
        best_fit = f;
      }
    }
    // The Allow header lists every method that some pattern serves this
    // path with, a less specific one included.
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (best) {
    m.kind = Match::Found;
    m.route = best;
    // Scored without params above; only the winner's are collected.
    fit(*best, segs, &m.params);
    return m;
  }
  if (allowed.empty()) return m;
  m.kind = Match::MethodNotAllowed;
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->method + " " + r->pattern);
  return out;
}

}  // namespace kiv::api
