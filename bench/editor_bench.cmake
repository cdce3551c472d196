norvex_bench(editor_bench plugin_quindral quindral_testing PkgConfig::LIBZIP)
