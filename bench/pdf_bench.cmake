norvex_bench(pdf_bench core_pdf pdf_testing)
if(TARGET pdf_bench)
  add_dependencies(pdf_bench norvex-cli pdfium_shim)
  target_compile_definitions(pdf_bench PRIVATE NORVEX_CLI="$<TARGET_FILE:norvex-cli>"
                             NORVEX_PDFIUM="$<TARGET_FILE:pdfium_shim>")
endif()
