norvex_bench(p2p_bench p2p_engine p2p_node p2p_auth share_model net_quic mintrel)
