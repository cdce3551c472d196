#pragma once

// PDF metadata in a separate process, so that a PDF that crashes or hangs the PDF library cannot
// take the application with it. The worker is our command-line executable run as
// "<worker> pdf-meta <file>", answering `Extracted` as JSON on standard output.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/pdf/extracted.hpp"

namespace norvex::core {

struct PdfWorkerLimits {
    // From the start of the worker to its kill.
    std::chrono::milliseconds deadline{20'000};
    std::chrono::milliseconds poll_interval{25};
    // Bytes kept of each output stream.
    std::size_t output_cap = 1'000'000;
};

// $NORVEX_PDF_WORKER when set (its only candidate), else "norvex-cli" then "norvex" in the
// application's folder (application_dir); the first that is a regular file (symlinks followed).
std::optional<std::filesystem::path> locate_pdf_worker();

// What one extraction read, and why it read nothing when it could not run: no worker and no
// library, a worker that could not start, failed, overran its deadline or answered nonsense.
// A PDF that opens and shows nothing, or that the library cannot open, is no failure: its
// record is simply empty.
struct PdfExtraction {
    Extracted fields;
    std::optional<std::string> failure;

    PdfExtraction() = default;
    // An extraction that ran (extractors that cannot fail return their record as it is).
    PdfExtraction(Extracted read) : fields(std::move(read)) {}
    static PdfExtraction failed(std::string why);
};

// Runs the worker on a private temporary copy of the bytes; the temporary file is gone
// afterwards and a worker past its deadline is killed with its whole process group.
PdfExtraction run_pdf_worker_reporting(const std::filesystem::path& worker, std::string_view pdf_bytes,
                                       const PdfWorkerLimits& limits = {});
// The same, every failure as the empty record.
Extracted run_pdf_worker(const std::filesystem::path& worker, std::string_view pdf_bytes,
                         const PdfWorkerLimits& limits = {});

// The folder this process writes its worker files into: made once, 0700, under $TMPDIR (else
// /tmp) with an unpredictable name, so that no other user can place or read a file there.
// None when it cannot be made.
std::optional<std::filesystem::path> pdfmeta_temp_dir();

// Deletes worker files ("norvex-pdfmeta-*.pdf") more than an hour old that earlier processes
// left in `tmp_dir` or in their private folders there, and those folders once empty. Only
// entries owned by this user are touched; errors are ignored.
void cleanup_stale_pdfmeta_temp(const std::filesystem::path& tmp_dir);

// Writes `bytes` to a new file created exclusively (mode 0600, never through a symlink) and
// fsynced; removes it again and throws std::system_error when that fails.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// The variable through which the application tells the worker its process id.
inline constexpr const char* kPdfWorkerParentVariable = "NORVEX_PDF_WORKER_PARENT";

// Makes the calling process end (SIGKILL) when its parent does: set, then checked, since the
// parent may have gone before the setting took hold, in which case the answer is false and
// the caller ends at once. `expected_parent` is the process that started this one. Linux
// sends the signal when the parent's thread that started the process ends; the application
// waits for the worker on that thread.
bool die_with_parent(pid_t expected_parent);

// $TMPDIR, else /tmp.
std::filesystem::path system_temp_dir();

// The worker when one is found, else the extraction in this process through the PDF library;
// without either, a failure.
PdfExtraction pdf_metadata_extract_reporting(std::string_view pdf_bytes);
// The same, every failure as the empty record. Never fails.
Extracted pdf_metadata_extract(std::string_view pdf_bytes);

}  // namespace norvex::core
