#pragma once

// The PDF library, loaded at run time by path with the C interface of PDFium. Which library
// answers (PDFium itself, or our Poppler-backed library of the same interface) is decided by
// the file found, not by this code.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/pdf/extracted.hpp"

namespace norvex::core {

class PdfiumLibrary {
public:
    // Opens the library and binds every function the extraction uses; none when the file cannot
    // be loaded or lacks one of them. The library stays loaded for the life of the process:
    // unloading a library that has started threads of its own is not safe.
    static std::unique_ptr<PdfiumLibrary> open(const std::filesystem::path& library);

    // Title, authors, DOI, arXiv id and year of one PDF given as bytes; the empty record when the
    // PDF cannot be opened (damaged, or protected by a password). Calls are serialised: the
    // library's document functions are not safe to call from several threads at once.
    Extracted extract(std::string_view pdf_bytes);

    struct Api;
    ~PdfiumLibrary();

private:
    PdfiumLibrary(void* handle, std::unique_ptr<Api> api);
    void* handle_;
    std::unique_ptr<Api> api_;
    std::mutex mutex_;
};

// The library named by the configuration (NORVEX_PDFIUM_LIB, else the one beside the
// executable), else "libpdfium.so" through the system's search path. Opened on first use, once
// per process; none when it could not be opened.
PdfiumLibrary* process_pdfium_library();

// The extraction in this process through process_pdfium_library(); the empty record without a
// library.
Extracted extract_in_process(std::string_view pdf_bytes);

}  // namespace norvex::core
