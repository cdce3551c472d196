#include <string_view>

#include "app/startup/startup.hpp"
#include "core/pdf/pdf_meta_command.hpp"

int main(int argc, char** argv) {
    // The application's own executable is a PDF metadata worker too, for installs that ship no
    // norvex-cli beside it.
    if (argc >= 2 && std::string_view(argv[1]) == "pdf-meta") return norvex::core::pdf_meta_main(argc, argv);
    return norvex::app::app_main(argc, argv);
}
