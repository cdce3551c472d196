#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::appconfig {

// The installed package's name, which also names its resource folder.
inline constexpr const char* kPackageName = "norvex-app";

// The window record the shell creates at start-up. Only the fields the shell acts on are
// modelled; everything else takes the shell's defaults.
struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool javascript_disabled = false;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct BuildConfig {
    std::string frontend_dist;
    std::string dev_url;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

// Where releases come from: the code host's REST API (which describes the latest release), its
// web host and the two hosts it serves release files from. The page's connection policy, the
// native package update and the updater take them from here, and downloads are compared with
// them exactly.
struct ReleaseHosts {
    std::string api;
    std::string site;
    std::vector<std::string> downloads;  // the web host first, then the two file hosts
    std::string repository;              // "norvex-dev/norVex"

    // https://<api>/repos/<repository>/releases/latest
    std::string latest_release_url() const;
};
const ReleaseHosts& release_hosts();

struct PackageInfo {
    std::string name;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string description;
    std::string package_name;
    std::string authors;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    BuildConfig build;
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
    UpdaterConfig updater;
    PackageInfo package;

    // The window the shell opens; the configuration declares exactly one.
    const WindowConfig& main_window() const { return windows.front(); }
};

constexpr int kIconSize = 32;
using IconRgba = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The record is built from constants and never changes while the process runs.
AppConfig make_app_config();

// The default window icon: 32 x 32 RGBA, rows top to bottom.
const IconRgba& default_window_icon();

}  // namespace norvex::appconfig
