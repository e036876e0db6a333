// The one place that knows every engine: each folder under src/engine
// defines its NewEngine, and one row of kEngines registers it.
#include <memory>

#include "engine/engine.hpp"
#include "engine/shared/shared_commands.hpp"

namespace nodewarden::engine {

namespace postgres {
// Declared here so that the table needs no engine's own header. A definition with other parameters
// would leave this name unresolved at link time.
std::shared_ptr<Engine> NewEngine(const EngineContext& ctx);
}
namespace mongo {
std::shared_ptr<Engine> NewEngine(const EngineContext& ctx);
}
namespace mssql {
std::shared_ptr<Engine> NewEngine(const EngineContext& ctx);
}

namespace {

struct Registered {
  Platform platform;
  std::shared_ptr<Engine> (*make)(const EngineContext&);
};

constexpr Registered kEngines[] = {
    {Platform::kPostgres, &postgres::NewEngine},
    {Platform::kMongo, &mongo::NewEngine},
    {Platform::kMssql, &mssql::NewEngine},
};

}  // namespace

// Builds a new engine on each call; a platform without a row in the table gives nullptr.
std::shared_ptr<Engine> NewEngine(Platform platform, const EngineContext& ctx) {
  for (const Registered& r : kEngines) {
    if (r.platform == platform) return r.make(ctx);
  }
  return nullptr;
}

// Every registered engine contributes routes, not just the one for this platform.
reporter::RouteTable BuildRouteTable(Platform platform, const EngineContext& ctx,
                                     const std::shared_ptr<Engine>& active) {
  reporter::RouteTable routes = SharedCommands(ctx.host);
  for (const Registered& r : kEngines) {
    // With a null active engine no row counts as own, so even the matching platform gets a new
    // instance and loses its own-platform routes.
    const bool own = r.platform == platform && active != nullptr;
    // An instance made here is released at the end of the iteration unless one of its handlers
    // shares ownership.
    const std::shared_ptr<Engine> engine = own ? active : r.make(ctx);
    for (reporter::CommandRoute& route : engine->Commands()) {
      if (route.own_platform_only && !own) continue;
      routes.push_back(std::move(route));
    }
  }
  return reporter::SortRoutes(std::move(routes));
}

}  // namespace nodewarden::engine
