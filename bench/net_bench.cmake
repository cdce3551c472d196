norvex_bench(net_bench net_quic net_relay net_blobs)
