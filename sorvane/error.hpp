#pragma once

#include <stdexcept>
#include <string>

namespace norvex::sorvane {

// A step of engine work that cannot go on (a refused or mistyped answer, a bad fetched blob).
// It never crosses the entry point: stories, request handlers and notification handlers turn
// it into their result.
class SorvaneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kIncorrectResponseType = "Incorrect response type";

}  // namespace norvex::sorvane
