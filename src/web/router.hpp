// Exact routing on method and raw path, with every handler already wrapped in the layers.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/handler.hpp"

namespace web {

class Router {
 public:
  // A later route for the same method and path replaces the earlier one.
  void add(std::string method, std::string path, Handler handler);

  // Wraps every handler, the not-found and method-not-allowed ones included, in `layers`
  // (the first is the outermost). Call again after adding routes or layers.
  void compose(const std::vector<Layer>& layers);

  // The composed chain for a request. Valid until the next compose().
  const Handler& find(std::string_view method, std::string_view path) const;

 private:
  struct MethodRoute {
    std::string method;
    Handler handler;
    Handler chain;
  };
  struct PathRoutes {
    std::vector<MethodRoute> methods;  // in order of registration
    Handler methodNotAllowed;          // composed, answers with this path's Allow header
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, PathRoutes, StringHash, std::equal_to<>> paths_;
  Handler notFound_;
};

}  // namespace web
