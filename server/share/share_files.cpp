/*
 * Maps a share id to the paths of its documents and sidecars, and reads, replaces, parks and
 * stamps those files. The id goes into each file name as it stands, and the folder a document lies
 * in tells its kind and role. Sidecars and settings are written through a temporary file in the
 * target's own folder, while the sidecar readers answer a missing file with an empty result.
 * Counting members joins the members sidecar with the roster sidecar and changes neither. The
 * touch functions keep a document's time current, and touch_and_stamp learns, in one mutex-guarded
 * set for the whole process, which devices need no reading back.
 */
#include "server/share/share_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/service/files.hpp"
#include "share/model/doc_files.hpp"
#include "share/model/share_json.hpp"

namespace norvex::server {

namespace {

constexpr const char* kSettingsDir = "settings";
constexpr const char* kMembersDir = "members";

// The id "ab12" gives "<dir>/ab12.automerge". share_doc_ids strips the same suffix, and
// unpublished_doc_path and save_applied_baseline spell it out themselves, so a new extension has
// to change in all of them together.
fs::path doc_in(const fs::path& dir, const std::string& id) { return dir / (id + ".automerge"); }

const std::string* text_member(const base::Json& o, const char* key) { return base::json_text_member(o, key); }

std::optional<std::string> optional_text(const base::Json& o, const char* key) {
    if (const auto* t = text_member(o, key)) return *t;
    return std::nullopt;
}

std::string require_text(const base::Json& o, const char* key) {
    const auto* t = text_member(o, key);
    if (t == nullptr) throw base::JsonError(fmt::format("missing field `{}`", key));
    return *t;
}

// All or nothing: one bad entry throws and the good ones before it are dropped. The callers decide
// what that means: read_members_sidecar moves the file aside, share_member_count goes on without
// it.
std::vector<share::model::MemberSidecarEntry> parse_members(const std::string& text) {
    const base::Json v = base::parse_json(text);
    if (!v.is_array()) throw base::JsonError("expected an array of member entries");
    std::vector<share::model::MemberSidecarEntry> out;
    for (const auto& o : v) {
        if (!o.is_object()) throw base::JsonError("expected a member entry object");
        share::model::MemberSidecarEntry e;
        e.member_id_hex = require_text(o, "member_id_hex");
        e.role = require_text(o, "role");
        e.invited_at = require_text(o, "invited_at");
        e.name = optional_text(o, "name");
        e.invite = optional_text(o, "invite");
        // An entry without the key keeps the struct's default. A value of another type refuses the
        // whole file, because skipping it would lose a revoked mark without a trace.
        if (const auto* r = base::json_member(o, "revoked")) {
            if (!r->is_boolean()) throw base::JsonError("`revoked` must be a boolean");
            e.revoked = r->get<bool>();
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Creates only the target's folder, so `tmp` has to lie in that same folder, as it does for each
// caller here. The mode goes in with the write, so no separate chmod has to follow.
void write_private(const fs::path& path, const fs::path& tmp, const std::string& bytes) {
    base::create_private_dir(path.parent_path());
    base::write_file_atomic_via(path, tmp, bytes, 0600);
}

}  // namespace

// The error_code overload does not throw: a path that cannot be examined, say for want of
// permission, answers false just like a missing one.
bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

fs::path plain_hosted_doc(const fs::path& share_dir, const std::string& id) { return doc_in(share_dir, id); }
fs::path plain_received_doc(const fs::path& share_dir, const std::string& id) {
    return doc_in(share_dir / share::model::kReceivedDirName, id);
}
fs::path e2ee_hosted_doc(const fs::path& share_dir, const std::string& id) {
    return doc_in(share_dir / share::model::kE2eeDirName, id);
}
fs::path e2ee_received_doc(const fs::path& share_dir, const std::string& id) {
    return doc_in(share::model::e2ee_received_dir(share_dir), id);
}

// Goes by names alone, with no stat and in the order readdir gives, so the result is unsorted. A
// folder that cannot be opened is an empty list. "ab12.automerge" yields "ab12";
// "ab12.automerge.unpublished" does not end in the suffix, so parked documents stay out.
std::vector<std::string> share_doc_ids(const fs::path& dir) {
    // Read with readdir itself: every pass lists these folders, and a path object per entry
    // costs more than the listing.
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    constexpr std::string_view suffix = ".automerge";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        // A name that is only the suffix has no extension at all (a dot file).
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        // `name` points into the entry readdir returned, which the next call may overwrite, so the
        // stem is copied out before the loop goes on.
        std::string stem(name.substr(0, name.size() - suffix.size()));
        if (core::validate_file_name(stem)) out.push_back(std::move(stem));
    }
    ::closedir(d);
    return out;
}

// A parked copy does not count: a share whose document is only there under its .unpublished name
// is answered as absent.
bool share_doc_exists(const fs::path& share_dir, const std::string& id) {
    return regular_file_exists(plain_hosted_doc(share_dir, id)) || regular_file_exists(plain_received_doc(share_dir, id)) ||
           regular_file_exists(e2ee_hosted_doc(share_dir, id)) || regular_file_exists(e2ee_received_doc(share_dir, id));
}

// Only the parent of the final path is created, while the temporary path is built from
// kSettingsDir. The two must name the same folder, or the temporary file may have nowhere to go.
void write_share_settings(const fs::path& share_dir, const std::string& id, const wire::ShareSettings& s) {
    const fs::path path = wire::share_settings_path(share_dir, id);
    base::create_dirs(path.parent_path(), 0777);
    base::Json o = base::Json::object();
    o["paused"] = s.paused;
    o["direction"] = share::model::sync_direction_name(s.direction);
    base::write_file_atomic_via(path, share_dir / kSettingsDir / (id + ".json.tmp"), base::to_compact(o), 0644);
}

fs::path ticket_sidecar_path(const fs::path& share_dir, const std::string& id) {
    return share_dir / share::model::kReceivedDirName / (id + ".ticket");
}

// The received folder also holds the documents of joined plain shares, so making it private here
// covers them as well as the ticket.
void write_ticket_sidecar(const fs::path& share_dir, const std::string& id, const std::string& ticket) {
    const fs::path dir = share_dir / share::model::kReceivedDirName;
    write_private(ticket_sidecar_path(share_dir, id), dir / (id + ".tmp"), ticket);
}

// Only a missing file gives none. There is no catch, so an exception from the read reaches the
// caller, unlike in the members and roster readers.
std::optional<std::string> read_ticket_sidecar(const fs::path& share_dir, const std::string& id) {
    const fs::path p = ticket_sidecar_path(share_dir, id);
    if (!regular_file_exists(p)) return std::nullopt;
    return base::read_file(p);
}

fs::path unpublished_doc_path(const fs::path& dir, const std::string& id) {
    return dir / (id + ".automerge.unpublished");
}

void restore_unpublished_doc(const fs::path& dir, const std::string& id) {
    const fs::path doc = doc_in(dir, id);
    const fs::path parked = unpublished_doc_path(dir, id);
    // A document in place wins and the parked copy is left untouched, so a restore never
    // overwrites newer state. Calling it again after a successful rename does nothing.
    if (regular_file_exists(doc) || !regular_file_exists(parked)) return;
    std::error_code ec;
    fs::rename(parked, doc, ec);  // a failed restore only costs the earlier history
}

fs::path members_sidecar_path(const fs::path& share_dir, const std::string& id) {
    return share_dir / kMembersDir / (id + ".json");
}
fs::path roster_sidecar_path(const fs::path& share_dir, const std::string& id) {
    return share_dir / kMembersDir / (id + ".roster.json");
}

std::vector<share::model::MemberSidecarEntry> read_members_sidecar(const fs::path& share_dir, const std::string& id) {
    const fs::path p = members_sidecar_path(share_dir, id);
    std::string text;
    // Reading and parsing have separate handlers. A failed read says nothing about the content, so
    // the file stays where it is for a later try; only content that does not parse is moved aside.
    try {
        if (!regular_file_exists(p)) return {};
        text = base::read_file(p);
    } catch (const std::exception&) {
        return {};
    }
    try {
        return parse_members(text);
    } catch (const std::exception& e) {
        // The stamp keeps an earlier set-aside file from being replaced by the next one: "ab12"
        // becomes "ab12.json.invalid-<stamp>" in the same folder.
        const fs::path aside =
            p.parent_path() / fmt::format("{}.json.invalid-{}", id, base::format_file_stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
        std::error_code ec;
        // A failed rename does not throw. The log line then says "nowhere" with the reason, and
        // since the file is still in place the next read comes through here again.
        fs::rename(p, aside, ec);
        base::logf("share {}: members sidecar unreadable ({}); moved aside to {}", id, e.what(),
                   ec ? std::string("nowhere: ") + ec.message() : aside.filename().string());
        return {};
    }
}

// Writes the keys parse_members reads back; a key renamed here alone would make each existing
// reader reject the file. An absent name or invite is written as null, not left out.
std::string members_sidecar_text(const std::vector<share::model::MemberSidecarEntry>& entries) {
    base::Json a = base::Json::array();
    for (const auto& e : entries) {
        base::Json o = base::Json::object();
        o["member_id_hex"] = e.member_id_hex;
        o["name"] = base::json_or_null(e.name);
        o["role"] = e.role;
        o["invited_at"] = e.invited_at;
        o["revoked"] = e.revoked;
        o["invite"] = base::json_or_null(e.invite);
        a.push_back(std::move(o));
    }
    return base::to_compact(a);
}

// Replaces the whole list, so a caller that changes one member has to pass the others along too,
// or their invites and revoked marks are gone.
void write_members_sidecar(const fs::path& share_dir, const std::string& id,
                           const std::vector<share::model::MemberSidecarEntry>& entries) {
    const fs::path p = members_sidecar_path(share_dir, id);
    write_private(p, p.parent_path() / (id + ".json.tmp"), members_sidecar_text(entries));
}

// write_roster_sidecar compares this text byte for byte with the file. The same members in another
// order, or a changed key, therefore count as a change and cause a write.
std::string roster_sidecar_text(const std::vector<share::model::MemberMeta>& roster) {
    base::Json a = base::Json::array();
    for (const auto& m : roster) {
        base::Json o = base::Json::object();
        o["member_id"] = m.member_id;
        o["name"] = base::json_or_null(m.name);
        o["invited_at"] = m.invited_at;
        o["invited_by"] = base::json_or_null(m.invited_by);
        a.push_back(std::move(o));
    }
    return base::to_compact(a);
}

std::vector<share::model::MemberMeta> read_roster_sidecar(const fs::path& share_dir, const std::string& id) {
    try {
        const fs::path p = roster_sidecar_path(share_dir, id);
        if (!regular_file_exists(p)) return {};
        const base::Json v = base::parse_json(base::read_file(p));
        if (!v.is_array()) return {};
        std::vector<share::model::MemberMeta> out;
        for (const auto& o : v) {
            // One entry that is no object empties the whole answer, as does a missing id or
            // invitation time through the catch below. The file is not set aside, since the roster
            // can be copied from the document again.
            if (!o.is_object()) return {};
            share::model::MemberMeta m;
            m.member_id = require_text(o, "member_id");
            m.invited_at = require_text(o, "invited_at");
            m.name = optional_text(o, "name");
            m.invited_by = optional_text(o, "invited_by");
            out.push_back(std::move(m));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

void write_roster_sidecar(const fs::path& share_dir, const std::string& id,
                          const std::vector<share::model::MemberMeta>& roster) {
    try {
        const fs::path p = roster_sidecar_path(share_dir, id);
        auto text = roster_sidecar_text(roster);
        // Every pass settles the roster; one that finds it as it was leaves the file (and the
        // disk) alone.
        if (regular_file_exists(p) && base::read_file(p) == text) return;
        write_private(p, p.parent_path() / (id + ".roster.json.tmp"), text);
    } catch (const std::exception&) {
        // The older roster copy stays; the document is the truth.
    }
}

// With a sidecar of A revoked, B a live editor and H the hoster, and a roster of A, B, C and H
// where A, B and C were invited, A and H are excluded, B is counted from the sidecar and C from
// the roster: the answer is 2.
std::size_t share_member_count(const fs::path& share_dir, const std::string& id) {
    std::set<std::string> excluded;
    std::set<std::string> counted;
    // Parses the file itself instead of calling read_members_sidecar, so that merely counting
    // never moves a bad file aside or logs. Such a file adds no entries, and the roster is counted
    // alone.
    const auto members = [&] {
        try {
            const fs::path p = members_sidecar_path(share_dir, id);
            return regular_file_exists(p) ? parse_members(base::read_file(p))
                                          : std::vector<share::model::MemberSidecarEntry>{};
        } catch (const std::exception&) {
            return std::vector<share::model::MemberSidecarEntry>{};
        }
    }();
    for (const auto& e : members) {
        if (e.revoked || e.role == "hoster") {
            excluded.insert(e.member_id_hex);
        } else {
            counted.insert(e.member_id_hex);
        }
    }
    for (const auto& m : read_roster_sidecar(share_dir, id)) {
        // A roster entry without an inviter is not counted. Both sources feed one set, so a member
        // listed in each is counted once.
        if (m.invited_by && !excluded.count(m.member_id)) counted.insert(m.member_id);
    }
    return counted.size();
}

// Without O_CREAT a missing file stays missing, and the content is not touched. The null times
// argument means now for both access and modification time.
void touch_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    (void)::futimens(fd, nullptr);
    ::close(fd);
}

namespace {

// The devices whose file system was seen to keep a modification time set on it to the
// nanosecond (the granularity is the file system's, the same for every file on it).
std::mutex exact_times_mutex;
// Returns a reference to the shared set, so a caller has to hold exact_times_mutex for as long as
// it uses it.
std::set<uint64_t>& exact_time_devices() {
    static std::set<uint64_t> devices;
    return devices;
}
bool exact_times_on(uint64_t device) {
    std::lock_guard lock(exact_times_mutex);
    return exact_time_devices().count(device) != 0;
}
// Entries are never taken out, so a device noted once is believed until the process ends. Note one
// only after a read-back has proved it.
void note_exact_times_on(uint64_t device) {
    std::lock_guard lock(exact_times_mutex);
    exact_time_devices().insert(device);
}

}  // namespace

std::optional<FileStamp> touch_and_stamp(const fs::path& p, const std::optional<FileStamp>& was) {
    if (!was) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return stamp_of(p);
        (void)::futimens(fd, nullptr);
        // Asks the open descriptor, not the name, so the stamp belongs to the file just touched
        // even if another was renamed over it meanwhile.
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!known) return stamp_of(p);
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        // Seconds and nanoseconds go into one number: 5 s and 250 ns become 5000000250. The
        // touched stamp below must use the same formula, or equal times would compare as
        // different.
        return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<int64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    // Set by name to a time of our own, without opening the file: an idle pass does this for
    // every share. Where the file system is known to keep such a time to the nanosecond, the
    // stamp is the one the caller took with that time, and nothing needs reading back; a file
    // another hand put there instead keeps its own device, inode and size, which differ.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {now, now};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) {
        // Setting a chosen time needs ownership of the file, where write permission is enough for
        // setting it to now. As nothing was set, the answer carries the time found on disk, and
        // none if device, inode or size differ from `was`.
        const auto left = stamp_of(p);
        if (!left || left->device != was->device || left->inode != was->inode || left->size != was->size) {
            return std::nullopt;
        }
        return left;
    }
    FileStamp touched = *was;
    touched.mtime_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (exact_times_on(was->device)) return touched;
    // On a device not yet noted the disk has the last word. If 123456789 ns comes back as
    // 123456000, the times differ, the device is not noted and the coarser time is returned, so
    // the next comparison matches. A time ending in 000 would come back equal even there, so it
    // proves nothing.
    const auto read_back = stamp_of(p);
    if (!read_back || read_back->device != was->device || read_back->inode != was->inode ||
        read_back->size != was->size) {
        return std::nullopt;
    }
    // A time whose last digits are not all zero shows whether the file system kept them.
    if (read_back->mtime_ns == touched.mtime_ns && now.tv_nsec % 1000 != 0) note_exact_times_on(was->device);
    return read_back;
}

// The document is read before the folder is made, so a missing document leaves nothing behind.
// Listing the received folder does not descend, so the copy in applied/ is not taken for another
// share.
void save_applied_baseline(const fs::path& received_dir, const std::string& id) {
    try {
        const auto bytes = base::read_file(received_dir / (id + ".automerge"));
        base::create_dirs(received_dir / "applied", 0777);
        base::write_file_atomic(received_dir / "applied" / (id + ".automerge"), bytes, 0644);
    } catch (const std::exception& e) {
        base::logf("share sync {}: applied-baseline copy failed: {}", id, e.what());
    }
}

}  // namespace norvex::server
