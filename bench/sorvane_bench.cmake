norvex_bench(sorvane_bench sorvane)
