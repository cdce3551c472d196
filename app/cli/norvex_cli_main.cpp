// norvex-cli pdf-meta <file>: prints the file's `Extracted` record as one JSON object and exits
// 0; a usage error or an unreadable file exits 1 (the caller then takes nothing as extracted).

#include <fcntl.h>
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

// Sized once from the file's length: PDFs run to hundreds of megabytes, and growing a buffer
// step by step would copy and fault in several times the file.
bool read_whole(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok) {
        if (done == out.size()) out.resize(out.size() + 65536);  // grew since fstat
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "pdf-meta") {
        std::fputs("usage: norvex-cli pdf-meta <file.pdf>\n", stderr);
        return 1;
    }
    std::string bytes;
    if (!read_whole(argv[2], bytes)) {
        std::fprintf(stderr, "norvex-cli: cannot read %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::string json = norvex::core::extract_in_process(bytes).to_json().dump();
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
