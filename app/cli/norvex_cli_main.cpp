// norvex-cli pdf-meta <file>: prints the file's `Extracted` record as one JSON object and exits
// 0; a usage error or an unreadable file exits 1 (the caller then takes nothing as extracted).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/pdf/pdfium_library.hpp"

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

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "pdf-meta") {
        std::fputs("usage: norvex-cli pdf-meta <file.pdf>\n", stderr);
        return 1;
    }
    MappedFile file(argv[2]);
    if (!file.ok()) {
        std::fprintf(stderr, "norvex-cli: cannot read %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::string json = norvex::core::extract_in_process(file.bytes()).to_json().dump();
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
