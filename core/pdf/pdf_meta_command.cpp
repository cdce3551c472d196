#include "core/pdf/pdf_meta_command.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/pdf/pdf_worker.hpp"
#include "core/pdf/pdfium_library.hpp"

namespace norvex::core {

namespace {

// The file mapped rather than read: the PDF library touches only the parts it needs (the
// cross-reference table, the document information, the first page), so a large scan costs a
// few pages of memory instead of its whole size.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
            if (size_ == 0) {
                ok_ = true;
            } else {
                void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    data_ = p;
                    ok_ = true;
                }
            }
        }
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    std::string_view bytes() const { return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_); }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

int pdf_meta_main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "pdf-meta") {
        std::fputs("usage: pdf-meta <file.pdf>\n", stderr);
        return 1;
    }
    // Started by the application: end with it. Run by hand, the variable is not set.
    if (const char* parent = std::getenv(kPdfWorkerParentVariable); parent != nullptr) {
        char* end = nullptr;
        const long pid = std::strtol(parent, &end, 10);
        if (end == parent || *end != '\0' || pid <= 0 || !die_with_parent(static_cast<pid_t>(pid))) {
            std::fputs("pdf-meta: the process that started this worker is gone\n", stderr);
            return 1;
        }
    }
    MappedFile file(argv[2]);
    if (!file.ok()) {
        std::fprintf(stderr, "pdf-meta: cannot read %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Without its PDF library the worker has read nothing; answering an empty record would
    // pass that off as a PDF that holds no metadata.
    if (process_pdfium_library() == nullptr) {
        std::fputs("pdf-meta: the PDF library could not be loaded\n", stderr);
        return 1;
    }
    std::string json = norvex::core::extract_in_process(file.bytes()).to_json().dump();
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace norvex::core
