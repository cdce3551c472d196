# The HTTP client (base/http), the XML reader of the metadata sources, and cpp-httplib for the
# loopback HTTPS servers of the tests and developer tools.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
