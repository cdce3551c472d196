norvex_bench(crypto_bench base_crypto quorrim)
