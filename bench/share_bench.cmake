# The share routes' sync pass, lists and forced re-key on two devices over the in-memory network,
# each beside its baseline: bare document syncs, loading the documents, libsodium's AEAD.
norvex_bench(share_bench norvex_bench_support server_share p2p_transport share_model norvex_automerge core_service core_queries
             core_storage net_mem base_crypto PkgConfig::SODIUM)
