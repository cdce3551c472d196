/*
 * Turns what escapes a pool job into the errors callers expect. rethrow_job_failure sorts the
 * exception by type and builds a failed-task error for the kinds it does not pass on, with
 * task_failure_error writing the text.
 */
#include "p2p/node/blocking.hpp"

#include <fmt/format.h>

#include "net/core/error.hpp"

namespace norvex::p2p {

P2pError task_failure_error(const share::model::TaskFailure& failure) {
    std::string text = fmt::format("task {}", failure.task_id);
    if (failure.how == share::model::TaskFailure::How::Cancelled) {
        text += " was cancelled";
    } else if (failure.message) {
        text += " panicked with message " + *failure.message;
    } else {
        text += " panicked";
    }
    return P2pError(std::move(text), failure);
}

void detail::rethrow_job_failure(std::uint64_t task_id) {
    try {
        // Needs an exception being handled: a bare throw outside a catch block ends the program.
        // The typed handlers stand before std::exception, which would otherwise take
        // std::system_error too.
        throw;
    } catch (const P2pError&) {
        throw;
    } catch (const share::model::ShareError&) {
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (const net::NetError& e) {
        // The wait itself was cancelled: the job goes on, but nobody awaits it any more.
        if (e.kind() == net::NetError::Kind::Cancelled) throw;
        throw task_failure_error({task_id, share::model::TaskFailure::How::Panicked, std::string(e.what())});
    } catch (const std::exception& e) {
        throw task_failure_error({task_id, share::model::TaskFailure::How::Panicked, std::string(e.what())});
    } catch (...) {
        throw task_failure_error({task_id, share::model::TaskFailure::How::Panicked, std::nullopt});
    }
}

}  // namespace norvex::p2p
