#include "app/startup/startup.hpp"

int main(int argc, char** argv) { return norvex::app::app_main(argc, argv); }
