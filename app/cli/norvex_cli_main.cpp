// norvex-cli: the application's command-line executable; "pdf-meta" is its one command.

#include "core/pdf/pdf_meta_command.hpp"

int main(int argc, char** argv) { return norvex::core::pdf_meta_main(argc, argv); }
