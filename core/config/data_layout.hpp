#pragma once

// The names of what the application keeps in its data directory (data_dir()). Every reader and
// writer of these files spells them through this header, so the layout is written down once.

namespace norvex::core::data_layout {

// The library database, and beside it the lock its set-up runs under ("papers.db.init.lock").
inline constexpr const char* kDatabaseFile = "papers.db";
inline constexpr const char* kInitLockSuffix = ".init.lock";
// Copies of the database taken before a migration: "backups/papers-pre-<version>-<stamp>.db".
inline constexpr const char* kBackupFolder = "backups";
inline constexpr const char* kMigrationBackupPrefix = "papers-pre-";
// The extension the live database takes while a restore replaces it ("papers.pre-restore").
inline constexpr const char* kRestoreSnapshotExtension = "pre-restore";

inline constexpr const char* kPdfFolder = "pdfs";
inline constexpr const char* kVaultFolder = "vaults";
inline constexpr const char* kSettingsFile = "user_settings.json";
// The identifier of this device's changes in the change history.
inline constexpr const char* kDeviceActorFile = "device_actor";
// The change history of the library ("library.automerge") and of each project ("p<id>.automerge").
inline constexpr const char* kJournalFolder = "journal";
// Display names for the authors of changes; only read.
inline constexpr const char* kRelayAllowlistFile = "relay_allowlist.json";

// The markers of the arXiv request pacing.
inline constexpr const char* kArxivLastRequestMarker = ".arxiv_last_request";
inline constexpr const char* kArxivRatelimitMarker = ".arxiv_ratelimit";
inline constexpr const char* kArxivUaBlockMarker = ".arxiv_ua_block";

}  // namespace norvex::core::data_layout
