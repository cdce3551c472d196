/*
 * Wraps a flag in a fresh JSON object.
 */
#include "server/handlers/ok_answer.hpp"

namespace norvex::server {

base::Json ok_answer(bool value) {
    base::Json j = base::Json::object();
    j["ok"] = value;
    return j;
}

}  // namespace norvex::server
