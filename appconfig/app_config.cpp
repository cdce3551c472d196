#include "appconfig/app_config.hpp"

#include <algorithm>
#include <cmath>

namespace norvex::appconfig {

AppConfig make_app_config() {
    AppConfig c;
    c.identity = {"norVex", "0.6.0", "com.norvex.app"};

    WindowConfig w;
    w.title = "norVex";
    w.width = 1020;
    w.height = 680;
    w.min_width = 900;
    w.min_height = 600;
    c.windows.push_back(w);

    c.build = {"../dist", "http://localhost:5180/"};
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    c.external_bins = {"binaries/norvex", "binaries/norvex-mcp"};

    c.updater.endpoints = {"https://" + release_hosts().site + "/" + release_hosts().repository +
                           "/releases/latest/download/latest.json"};
    // A minisign public key file, base64 encoded: the comment line names the key, the second
    // line carries the algorithm tag, key id and the Ed25519 public key.
    c.updater.pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDhBMjdCM0NGMjQ4MzU2MDkKUldRSlZvTWt6N01uaWdWOGpYdndRNzZDeDkybFlPSDFEcW5QcWpOOU5yKzQvVkJQU1p3WnVadG4K";
    c.updater.windows_install_mode = "passive";

    c.package = {"norVex", 0, 6, 0, "norVex desktop app", kPackageName, "norvex-dev"};
    return c;
}

const ReleaseHosts& release_hosts() {
    static const ReleaseHosts hosts = {
        "api.releases.norvex.app",
        "releases.norvex.app",
        {"releases.norvex.app", "dl.releases.norvex.app", "objects.releases.norvex.app"},
        "norvex-dev/norVex",
    };
    return hosts;
}

std::string ReleaseHosts::latest_release_url() const {
    return "https://" + api + "/repos/" + repository + "/releases/latest";
}

namespace {

// The product mark: an accent-blue rounded square with a lighter "N" stroke, drawn once from
// geometry so no binary artwork has to live in the source tree.
IconRgba draw_icon() {
    IconRgba px{};
    const double r = 7.0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const double dx = std::max({r - cx, 0.0, cx - (kIconSize - r)});
            const double dy = std::max({r - cy, 0.0, cy - (kIconSize - r)});
            const double outside = std::sqrt(dx * dx + dy * dy) - r;
            const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
            const bool left = cx >= 8 && cx < 12 && cy >= 8 && cy < 24;
            const bool right = cx >= 20 && cx < 24 && cy >= 8 && cy < 24;
            const double diag = std::abs((cx - 10) * 16.0 / 12.0 - (cy - 8));
            const bool stroke = left || right || (cx >= 10 && cx <= 22 && cy >= 8 && cy < 24 && diag < 2.6);
            auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            p[0] = stroke ? 0xf0 : 0x5b;
            p[1] = stroke ? 0xf4 : 0x8d;
            p[2] = stroke ? 0xff : 0xee;
            p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return px;
}

}  // namespace

const IconRgba& default_window_icon() {
    static const IconRgba icon = draw_icon();
    return icon;
}

}  // namespace norvex::appconfig
