norvex_bench(net_bench net_quic)
