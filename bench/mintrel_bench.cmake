norvex_bench(mintrel_bench mintrel)
