#include "base/testing/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace norvex::testing {

bool ran_in_child(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        int rc = 1;
        try {
            body();
            rc = 0;
        } catch (...) {
        }
        _exit(rc);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace norvex::testing
