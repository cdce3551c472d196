#pragma once

#include <thread>

namespace norvex::app::shell {

// The web view's first use of the graphics driver (loading it and, with Mesa's software
// renderer, its code generator: a fifth of a second or more) otherwise falls on the main
// thread after GTK's start, before the page is even asked for. This loads the driver on a
// thread of its own meanwhile, through a display that needs no window system, and keeps that
// display until stopped, so the web view finds the driver already in the process. Where the
// driver or that kind of display is missing, the thread ends without doing anything.
std::jthread warm_graphics_driver();

}  // namespace norvex::app::shell
