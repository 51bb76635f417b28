/*
 * Implements the HTTP message types, the Reply that answers a request once, and the router that
 * uses them. Groups are found or made by prefix; Handle and Upgrade store handlers under a group's
 * pattern, and Use adds middleware to the group. Dispatch matches the path against all the routes,
 * picks the most specific one that has the method or builds a fallback answer, then runs the
 * group's middleware around it. A middleware may wrap the Reply it passes on, so the answer
 * travels back through the wraps to the first sink.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>

#include "net/router_impl.h"
#include "net/server.h"
#include "net/upgrade.h"

namespace net::http {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "" -> {}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The parts point into `path`, whose text must outlive them. A trailing slash gives an empty
  // last part, so "/a/" is {"a", ""} and differs from "/a".
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// "", "/" -> ""; "/zavo/" -> "/zavo"; "zavo" -> "/zavo".
std::string NormalizePrefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  return prefix;
}

ServerResponse InternalError() { return ServerResponse::Text(500, "500 internal server error"); }

}  // namespace

// ---- Headers, request, response ----

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

// The first field of that name counts. The view points into the stored value and must not be used
// after that field is removed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (IEquals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::string_view ServerRequest::Param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

ServerResponse ServerResponse::Json(int status, std::string body) {
  return Bytes(status, kJsonContentType, std::move(body));
}

ServerResponse ServerResponse::Text(int status, std::string body) {
  return Bytes(status, kTextContentType, std::move(body));
}

ServerResponse ServerResponse::Bytes(int status, std::string_view contentType, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::Empty(int status) {
  ServerResponse r;
  r.status = status;
  return r;
}

// ---- Reply ----

struct Reply::State {
  std::function<void(ServerResponse)> sink;
  std::atomic<bool> sent{false};

  // Runs when the last copy of a Reply goes away, so a handler that drops it unanswered still
  // produces a 500. The exchange on `sent`, here and in Send, lets just one answer reach the sink,
  // also between threads.
  ~State() {
    if (sent.exchange(true) || !sink) return;
    try {
      sink(InternalError());
    } catch (...) {  // nothing may escape a destructor; the connection's own time-out ends it
    }
  }
};

Reply::Reply(std::function<void(ServerResponse)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Reply::Send(ServerResponse response) const {
  if (!state_ || state_->sent.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(response));
}

bool Reply::Sent() const { return state_ && state_->sent.load(); }

// The new Reply has its own `sent` flag and keeps this one alive in its sink. With nested wraps
// the latest transform runs first, and a wrapped reply dropped unanswered sends its 500 through
// the transform as well.
Reply Reply::Wrap(std::function<void(ServerResponse&)> transform) const {
  return Reply([inner = *this, transform = std::move(transform)](ServerResponse response) {
    try {
      transform(response);
    } catch (...) {
      response = InternalError();
    }
    inner.Send(std::move(response));
  });
}

// ---- Groups and routes ----

void RouteGroup::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void RouteGroup::Handle(std::string method, std::string_view path, Handler handler) {
  auto& route = router_->impl().RouteFor(this, path);
  // Registering a method again for the same pattern and group replaces the handler; a second entry
  // would never be reached, since Dispatch takes the first.
  for (auto& [m, h] : route.handlers) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  route.handlers.emplace_back(std::move(method), std::move(handler));
}

void RouteGroup::Upgrade(std::string_view path, UpgradeHandler handler) {
  auto& route = router_->impl().RouteFor(this, path);
  route.upgrade = std::make_shared<const UpgradeHandler>(std::move(handler));
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// "/api" and "api/" name the same group. Groups are held by pointer, so references returned
// earlier stay valid as the list grows.
RouteGroup& Router::Group(std::string prefix) {
  prefix = NormalizePrefix(std::move(prefix));
  for (auto& g : impl_->groups) {
    if (g->prefix_ == prefix) return *g;
  }
  impl_->groups.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(this, std::move(prefix))));
  return *impl_->groups.back();
}

// Group "/api" with path "users" gives "/api/users", and with "" just "/api"; the root group with
// "" gives "/". Equal patterns in different groups stay separate routes, since each runs its own
// group's middleware.
Router::Impl::Route& Router::Impl::RouteFor(RouteGroup* group, std::string_view path) {
  std::string pattern = group->Prefix();
  if (!path.empty() && path.front() != '/') pattern += '/';
  pattern += path;
  if (pattern.empty()) pattern = "/";
  for (auto& r : routes) {
    if (r.pattern == pattern && r.group == group) return r;
  }
  Route route;
  route.pattern = pattern;
  route.group = group;
  for (auto part : SplitPath(pattern)) {
    if (!part.empty() && part.front() == ':') {
      route.segments.push_back({Kind::kParam, std::string(part.substr(1))});
    } else if (!part.empty() && part.front() == '*') {
      route.segments.push_back({Kind::kWildcard, std::string(part.substr(1))});
      break;  // a wildcard takes the rest
    } else {
      route.segments.push_back({Kind::kStatic, std::string(part)});
    }
  }
  routes.push_back(std::move(route));
  return routes.back();
}

// Appends to `rank` 0 for a static segment, 1 for a parameter and 2 for a wildcard, which MatchAll
// sorts by. A false result can leave `rank` and `params` partly filled, so the caller has to
// discard them. `params` may be null when only the match matters.
bool Router::Impl::MatchOne(const Route& route, const std::vector<std::string_view>& parts,
                            std::vector<int>* rank,
                            std::map<std::string, std::string, std::less<>>* params) {
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const auto& seg = route.segments[i];
    if (seg.kind == Kind::kWildcard) {
      // The rest of the path, also nothing ("/swagger" and "/swagger/" both match "/swagger/*").
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      rank->push_back(2);
      if (params) (*params)[seg.text] = std::move(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Kind::kStatic) {
      if (parts[i] != seg.text) return false;
      rank->push_back(0);
    } else {
      // A parameter needs some text, so "/users/" does not match "/users/:id".
      if (parts[i].empty()) return false;
      rank->push_back(1);
      if (params) (*params)[seg.text] = std::string(parts[i]);
    }
  }
  return parts.size() == route.segments.size();
}

std::vector<Router::Impl::Match> Router::Impl::MatchAll(std::string_view path) const {
  const auto parts = SplitPath(path);
  std::vector<Match> matches;
  for (const auto& route : routes) {
    Match m;
    m.route = &route;
    if (MatchOne(route, parts, &m.rank, nullptr)) matches.push_back(std::move(m));
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.rank < b.rank; });
  return matches;
}

const RouteGroup* Router::Impl::Covering(std::string_view path) const {
  const RouteGroup* best = nullptr;
  for (const auto& g : groups) {
    const auto& p = g->Prefix();
    // The slash test keeps "/api" from covering "/apix". An empty prefix covers every path, and
    // the longest covering prefix wins.
    const bool covers = p.empty() || path == p ||
                        (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
    if (covers && (!best || p.size() > best->Prefix().size())) best = g.get();
  }
  return best;
}

std::shared_ptr<const UpgradeHandler> Router::Impl::FindUpgrade(std::string_view path) const {
  const auto matches = MatchAll(path);
  if (matches.empty()) return nullptr;
  // Only the most specific route counts: when it has no upgrade handler the result is null, even
  // if a wider pattern has one.
  return matches.front().route->upgrade;
}

namespace {

// Runs the middleware chain from `index` and then the handler.
void RunChain(const std::vector<Middleware>& chain, size_t index, const Handler& handler,
              ServerRequest& request, Reply reply) {
  if (index == chain.size()) return handler(request, std::move(reply));
  // `next` is a local that holds the chain and the handler by reference, so a middleware must call
  // it before returning. One that does not call it ends the chain there.
  const Handler next = [&chain, index, &handler](ServerRequest& req, Reply r) {
    RunChain(chain, index + 1, handler, req, std::move(r));
  };
  chain[index](request, std::move(reply), next);
}

Handler FixedAnswer(int status, std::string body, std::string allow = {}) {
  return [status, body = std::move(body), allow = std::move(allow)](ServerRequest&,
                                                                    const Reply& reply) {
    auto response = ServerResponse::Text(status, body);
    if (!allow.empty()) response.headers.Set("Allow", allow);
    reply(std::move(response));
  };
}

}  // namespace

void Router::Dispatch(ServerRequest& request, const Reply& reply) const {
  const Handler* handler = nullptr;
  Handler fallback;
  const RouteGroup* group = nullptr;

  auto matches = impl_->MatchAll(request.path);
  // A route without the method leaves the request to the next match: with GET on "/a/b" and POST
  // on "/a/:x", a POST to "/a/b" reaches the second.
  for (const auto& m : matches) {
    for (const auto& [method, h] : m.route->handlers) {
      if (method == request.method) {
        handler = &h;
        group = m.route->group;
        request.route = m.route->pattern;
        request.params.clear();
        std::vector<int> rank;
        Impl::MatchOne(*m.route, SplitPath(request.path), &rank, &request.params);
        break;
      }
    }
    if (handler) break;
  }
  if (!handler && !matches.empty()) {
    std::vector<std::string> methods;
    for (const auto& m : matches) {
      for (const auto& entry : m.route->handlers) methods.push_back(entry.first);
      if (m.route->upgrade) methods.push_back("GET");
    }
    std::string allow;
    for (auto it = methods.begin(); it != methods.end(); ++it) {
      if (std::find(methods.begin(), it, *it) != it) continue;  // named once
      allow += (allow.empty() ? "" : ", ") + *it;
    }
    // Reached for a GET only when no matching route has a GET handler; the best match must itself
    // take upgrades to give 426 instead of 405.
    const bool upgradeOnly = request.method == "GET" && matches.front().route->upgrade;
    fallback = upgradeOnly ? FixedAnswer(426, "426 upgrade required")
                           : FixedAnswer(405, "405 method not allowed", allow);
    group = matches.front().route->group;
    if (upgradeOnly) group = nullptr;  // upgrade routes run no middleware
  } else if (!handler) {
    fallback = FixedAnswer(404, "404 page not found");
    // With no route to name a group, the covering group's middleware still runs around the 404.
    group = impl_->Covering(request.path);
  }
  if (!handler) handler = &fallback;

  static const std::vector<Middleware> kNone;
  const auto& chain = group ? group->middleware_ : kNone;
  try {
    // RunChain gets a copy of `reply`, so this one can still answer if something throws; the
    // shared `sent` flag drops that 500 when an answer has already gone out.
    RunChain(chain, 0, *handler, request, reply);
  } catch (...) {
    reply(InternalError());
  }
}

}  // namespace net::http
