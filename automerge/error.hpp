#pragma once

#include <stdexcept>
#include <string>

namespace norvex::automerge {

// Every failure of the library. The text is stable: callers above wrap it into their own
// messages and peers' bad input surfaces through it.
class Error : public std::runtime_error {
public:
    enum class Kind { Decode, UnknownHash, InvalidActor, InvalidObject, OutOfBounds, Conflict };

    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace norvex::automerge
