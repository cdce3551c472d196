# PDF text and document information come from Poppler, behind our own PDFium-compatible shim.
# cairo's PDF surface makes the test and benchmark fixtures.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
if(NORVEX_BUILD_TESTS OR NORVEX_BUILD_BENCH)
  pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
endif()

# The application's executables (norvex, norvex-cli) are built into one folder, so that each
# finds the other and the PDF library in pdfium/ beside it as an installed copy would.
include(GNUInstallDirs)
set(NORVEX_EXE_DIR ${CMAKE_BINARY_DIR}/app)
