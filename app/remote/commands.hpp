#pragma once

// The remote-backend commands the page invokes. The registry's commands read and write the
// settings file on the shell's worker pool; the calls and downloads wait on a node, so they run
// on workers of their own.

#include "app/commands/dispatcher.hpp"
#include "app/remote/remote_calls.hpp"
#include "base/rt.hpp"

namespace norvex::app::remote {

// What waits on a node never holds the shell's command workers, which the window's own `api`
// calls need; and downloads have their own, so stalled ones never hold up remote calls.
struct RemoteWorkers {
    base::rt::WorkerPool calls{2};
    base::rt::WorkerPool downloads{2};
};

// `connections` and `workers` outlive the dispatcher.
void add_remote_commands(CommandDispatcher& dispatcher, RemoteConnections& connections, RemoteWorkers& workers);

}  // namespace norvex::app::remote
