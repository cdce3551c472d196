norvex_bench(remote_bench norvex_bench_support norvex_library_fixture app_remote server_routes core_service net_quic)
# B is the p2p harness's lane server; its PDF is stored by norvex-dev.
add_dependencies(remote_bench norvex-p2p-harness norvex-dev)
target_compile_definitions(remote_bench PRIVATE NORVEX_P2P_HARNESS="$<TARGET_FILE:norvex-p2p-harness>"
                                                NORVEX_DEV_TOOL="$<TARGET_FILE:norvex-dev>")
