#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "platform/env.hpp"

// The files the engines read because the server, a process's arguments or a
// configuration named them: database server logs and configuration files.
// Both go through the Env's one reader for such files, which refuses FIFOs,
// devices, sockets and kernel pseudo files without blocking.
namespace nodewarden::engine {

// Opens a server log to stream through. A symbolic link is refused: a log
// directory belongs to the database's user, and a link planted there would
// hand any file of the host to the analysis and its answer. Reads fail once
// `stop` closes. Errors read "open PATH: TEXT" (kNotFound for a missing file).
Expected<std::unique_ptr<platform::InputFile>> OpenLogFile(platform::Env& env,
                                                           const std::string& path,
                                                           const StopSignal* stop = nullptr);

// The whole of a database server's configuration file, at most 1 MiB like
// agent.yml. A link is followed: configuration files are often links, and
// only known keys are taken from them.
Expected<std::string> ReadServerConfigFile(platform::Env& env, const std::string& path,
                                           const StopSignal* stop = nullptr);

}  // namespace nodewarden::engine
