/*
 * Creates the PostgreSQL engine, handed out through the shared Engine interface.
 */
#pragma once

#include <memory>

#include "engine/engine.hpp"

namespace nodewarden::engine::postgres {

std::shared_ptr<Engine> NewEngine(const EngineContext& ctx);

}  // namespace nodewarden::engine::postgres
