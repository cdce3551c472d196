#pragma once

// Owning handles over libzip for the archive code of this folder.

#include <zip.h>

#include <string>

#include "core/error/service_error.hpp"

namespace norvex::core {

// An open archive; one that was not closed is discarded, so a failed write never replaces the
// file it was meant to become.
class ZipArchive {
public:
    explicit ZipArchive(zip_t* za) : za_(za) {}
    ~ZipArchive() {
        if (za_ != nullptr) zip_discard(za_);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    zip_t* get() const { return za_; }
    explicit operator bool() const { return za_ != nullptr; }
    // Writes the archive (for a new one: to a temporary file renamed over the target).
    void close();

private:
    zip_t* za_;
};

class ZipFile {
public:
    explicit ZipFile(zip_file_t* f) : f_(f) {}
    ~ZipFile() {
        if (f_ != nullptr) zip_fclose(f_);
    }
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    zip_file_t* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

private:
    zip_file_t* f_;
};

// Internal with the archive's last error text.
ServiceError zip_failure(zip_t* za);
// The text of a zip_open error code.
std::string zip_open_message(int code);

}  // namespace norvex::core
