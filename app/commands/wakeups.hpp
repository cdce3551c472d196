#pragma once

#include "base/rt.hpp"

namespace norvex::app {

// The two process-wide wake-ups sent after a successful change: the share sync loop waits on
// the first, the change journal on the second. Each keeps at most one pending wake-up.
struct Wakeups {
    base::rt::Notifier library_changed;
    base::rt::Notifier journal_changed;
};

Wakeups& wakeups();

}  // namespace norvex::app
