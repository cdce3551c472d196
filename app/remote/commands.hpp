#pragma once

// The remote-backend commands the page invokes. All of them run on the worker pool: the
// registry reads and writes the settings file and the rest wait on the network.

#include "app/commands/dispatcher.hpp"
#include "app/remote/remote_calls.hpp"

namespace norvex::app::remote {

// `connections` outlives the dispatcher.
void add_remote_commands(CommandDispatcher& dispatcher, RemoteConnections& connections);

}  // namespace norvex::app::remote
