#include "app/shell/graphics_warmup.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <condition_variable>
#include <mutex>

namespace norvex::app::shell {

std::jthread warm_graphics_driver() {
    return std::jthread([](std::stop_token stop) {
        if (stop.stop_requested()) return;
        EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY) return;
        if (!eglInitialize(display, nullptr, nullptr)) return;
        // Ending the display at once could unload the driver again before the web view has a
        // display of its own that holds it.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        eglTerminate(display);
    });
}

}  // namespace norvex::app::shell
