#pragma once

// The blob store's jobs are the endpoint layer's pool jobs (net/core/pool_job.hpp).
#include "net/core/pool_job.hpp"

namespace norvex::net::blobs::detail {

template <typename T>
using PoolJob = net::PoolJob<T>;
using net::on_pool;

}  // namespace norvex::net::blobs::detail
