#pragma once
// Internal to the HTTP server: the route table behind Router. Not for other users.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/server.h"

namespace net::http {

struct Router::Impl {
  enum class Kind { kStatic, kParam, kWildcard };
  struct Segment {
    Kind kind;
    std::string text;  // the static text or the parameter's name
  };
  struct Route {
    std::string pattern;  // with the group prefix
    std::vector<Segment> segments;
    RouteGroup* group;
    std::vector<std::pair<std::string, Handler>> handlers;  // by method
    std::shared_ptr<const UpgradeHandler> upgrade;
  };
  // A match of one route with the rank that orders competing matches (lower is better).
  struct Match {
    const Route* route = nullptr;
    std::vector<int> rank;
  };

  std::vector<std::unique_ptr<RouteGroup>> groups;
  std::vector<Route> routes;

  Route& RouteFor(RouteGroup* group, std::string_view path);
  // Matching routes for a path, best first; fills `params` for the best one.
  std::vector<Match> MatchAll(std::string_view path) const;
  static bool MatchOne(const Route& route, const std::vector<std::string_view>& parts,
                       std::vector<int>* rank,
                       std::map<std::string, std::string, std::less<>>* params);
  // The group with the longest prefix covering `path` (the root group when none).
  const RouteGroup* Covering(std::string_view path) const;
  // The upgrade handler of the best route for `path`, if that route has one.
  std::shared_ptr<const UpgradeHandler> FindUpgrade(std::string_view path) const;
};

}  // namespace net::http
