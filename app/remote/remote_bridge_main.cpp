// norvex-remote-bridge: the remote-backend commands of the window without the window, for
// browser tests that drive the page against another installation (the p2p harness's lane
// server). One QUIC endpoint on loopback; commands as JSON lines on standard input
// ({"id", "command", "args"}), each answered with {"id", "ok", "value"} on standard output.
//
//   norvex-remote-bridge --data DIR [--dial-timeout-ms N] [--answer-timeout-ms N]
//
// The two limits are shortened by tests that stop the other side.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "app/remote/commands.hpp"
#include "base/files.hpp"
#include "net/quic/quic_endpoint.hpp"

int main(int argc, char** argv) {
    using namespace norvex;
    std::optional<std::filesystem::path> data_arg;
    app::remote::RemoteOptions limits;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--data") {
            data_arg = argv[i + 1];
        } else if (flag == "--dial-timeout-ms") {
            limits.dial_timeout = std::chrono::milliseconds(std::stol(argv[i + 1]));
        } else if (flag == "--answer-timeout-ms") {
            limits.answer_timeout = std::chrono::milliseconds(std::stol(argv[i + 1]));
        } else {
            data_arg.reset();
            break;
        }
    }
    if (!data_arg || argc % 2 == 0) {
        std::cerr << "usage: norvex-remote-bridge --data DIR [--dial-timeout-ms N] [--answer-timeout-ms N]\n";
        return 2;
    }
    const std::filesystem::path data = std::filesystem::absolute(*data_arg);
    base::create_private_dir(data);
    ::setenv("NORVEX_DATA_DIR", data.c_str(), 1);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread net_thread([&] { io.run(); });
    net::quic::EndpointOptions options(net::SecretKey::generate());
    options.bind = {net::DirectAddr(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<net::Endpoint> endpoint;
    try {
        endpoint = asio::co_spawn(io, net::quic::bind_endpoint(io, std::move(options)), asio::use_future).get();
    } catch (const std::exception& e) {
        std::cerr << "norvex-remote-bridge: " << e.what() << "\n";
        std::_Exit(1);
    }

    app::remote::RemoteConnections connections([endpoint] { return endpoint; }, limits);
    base::rt::WorkerPool pool(2);
    app::CommandDispatcher dispatcher(pool, app::wakeups());
    app::remote::add_remote_commands(dispatcher, connections);

    std::mutex out_mutex;
    auto say = [&](const base::Json& j) {
        std::lock_guard lock(out_mutex);
        std::cout << base::to_compact(j) << std::endl;
    };
    say({{"event", "ready"}, {"member_code", endpoint->node_id().hex()}});
    std::string line;
    while (std::getline(std::cin, line)) {
        base::Json msg;
        try {
            msg = base::parse_json(line);
        } catch (const std::exception&) {
            continue;
        }
        const auto id = msg.value("id", base::Json(nullptr));
        const std::string command = msg.value("command", "");
        auto reply = [say, id](bool ok, base::Json value) { say({{"id", id}, {"ok", ok}, {"value", std::move(value)}}); };
        app::shell::Responder responder(reply);
        if (!dispatcher(command, msg.value("args", base::Json::object()), app::shell::Caller{}, responder)) {
            reply(false, "Command " + command + " not found");
        }
    }
    std::fflush(nullptr);
    std::_Exit(0);
}
