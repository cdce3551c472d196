#pragma once

// The membership state of a node: this device's membership engine (its identity, every
// principal it knows and every project's key agreement), the map from project ids to their
// membership records, and the file state.bin that keeps both across restarts.
//
// Locks, always in this order: op_lock (an encryption or a member change with the save that
// follows it), save_lock (one whole save), the engine lock (every use of the engine), the
// plain mutex of the project map (one lookup, insertion or copy, never across a wait).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/crypto/blake3.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/rt.hpp"
#include "mintrel/access.hpp"
#include "net/core/async_mutex.hpp"
#include "p2p/node/key_files.hpp"

namespace norvex::mintrel {
class Mintrel;
struct Archive;
}  // namespace norvex::mintrel

namespace norvex::p2p {

using Bytes = std::vector<std::uint8_t>;

// A member, group or document id: 32 bytes that decode to an Ed25519 point.
using MemberId = std::array<std::uint8_t, 32>;
// Throws P2pError "member id is not a valid Ed25519 key: <reason>".
MemberId parse_member_id(std::span<const std::uint8_t> bytes);

// A project's membership records: its group (projects joined without one have none) and its
// membership document.
struct ProjectAuth {
    std::optional<MemberId> group_id;
    MemberId membership_doc_id{};
    bool operator==(const ProjectAuth&) const = default;
};

inline constexpr const char* kStateFileName = "state.bin";
inline constexpr const char* kStateTempName = "state.bin.tmp";

// Writes state.bin in `dir` through state.bin.tmp (0600, fsynced, renamed, folder fsynced).
// Throws std::system_error. Blocking.
void write_state_file(const std::filesystem::path& dir, std::span<const std::uint8_t> content);

struct MembershipOptions {
    // The pauses after the first and the second failed write of a save.
    std::array<std::chrono::milliseconds, 2> retry_pauses{std::chrono::milliseconds(50),
                                                         std::chrono::milliseconds(100)};
    // The writer of state.bin; tests put one in that fails or waits.
    std::function<void(const std::filesystem::path& dir, std::span<const std::uint8_t> content)> write_state =
        write_state_file;
};

class MembershipAuth : public std::enable_shared_from_this<MembershipAuth> {
public:
    // Made by load_membership_state or in_memory; held by shared pointer.
    MembershipAuth(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                   std::optional<std::filesystem::path> dir, std::optional<StoreKey> store_key,
                   std::unique_ptr<mintrel::Mintrel> engine, MembershipOptions options);
    ~MembershipAuth();

    // A state kept in memory only, with a fresh identity: saving it writes nothing.
    static std::shared_ptr<MembershipAuth> in_memory(const asio::any_io_executor& ex,
                                                     std::shared_ptr<base::rt::WorkerPool> pool,
                                                     const base::crypto::Ed25519SigningKey& member_key);

    // Where state.bin lives; none for a state kept in memory only.
    const std::optional<std::filesystem::path> dir;
    // Seals state.bin when present.
    const std::optional<StoreKey> store_key;
    const MembershipOptions options;
    net::AsyncMutex op_lock;
    net::AsyncMutex save_lock;
    // What state.bin holds, as this process last read or wrote it: the digest of its unsealed
    // content and the file's size; none when that is not known. A save whose content has this
    // digest leaves a file of that size as it is. Used under save_lock only.
    struct SavedContent {
        base::crypto::Blake3Digest digest{};
        std::uint64_t file_size = 0;
    };
    std::optional<SavedContent> saved_content;
    // What the engine took in from peers in this process, so that a session whose peer brings
    // nothing new neither applies its records again nor saves: the digests of the static events
    // applied, and of each contact card's bytes received (with the member it named). The engine
    // keeps what it applied, so taking any of these in again would change nothing. Used inside
    // with_engine only.
    std::set<std::array<std::uint8_t, 32>> applied_events;
    // The digests of whole events payloads every one of whose events is in applied_events, with
    // their event count: the same bytes again need not be decoded (each key in them checked as
    // a curve point) nor hashed event by event. A payload differing in any byte is not here.
    // Kept small: cleared when full. Used inside with_engine only.
    std::map<base::crypto::Blake3Digest, std::size_t> applied_payloads;
    static constexpr std::size_t kMaxAppliedPayloads = 256;
    std::map<base::crypto::Blake3Digest, MemberId> received_cards;

    // This device's member id (the public half of the member signing key).
    const MemberId& member_id() const noexcept { return member_id_; }
    base::rt::WorkerPool& pool() const noexcept { return *pool_; }
    const asio::any_io_executor& executor() const noexcept { return ex_; }

    // Runs `f` with the engine on the pool while holding the engine lock; the lock stays held
    // until `f` has returned even when the caller stops waiting. Principal handles taken from
    // the engine are used only inside such a call.
    asio::awaitable<void> run_engine(std::function<void(mintrel::Mintrel&)> f);
    template <typename F>
    auto with_engine(F f) -> asio::awaitable<std::invoke_result_t<F&, mintrel::Mintrel&>> {
        using R = std::invoke_result_t<F&, mintrel::Mintrel&>;
        if constexpr (std::is_void_v<R>) {
            std::function<void(mintrel::Mintrel&)> job = std::move(f);
            co_await run_engine(std::move(job));
        } else {
            auto out = std::make_shared<std::optional<R>>();
            // Named: g++ 12 destroys a lambda passed inside a co_await expression twice.
            std::function<void(mintrel::Mintrel&)> job = [fn = std::move(f), out](mintrel::Mintrel& m) mutable {
                out->emplace(fn(m));
            };
            co_await run_engine(std::move(job));
            co_return std::move(**out);
        }
    }

    // The project map, `project_auth`.
    std::optional<ProjectAuth> find_project(const std::string& id) const;
    std::vector<std::pair<std::string, ProjectAuth>> project_entries() const;
    // False (and nothing changes) when the id is there already.
    bool insert_project_if_absent(const std::string& id, ProjectAuth auth);
    // Loading only: a later entry of the file replaces an earlier one.
    void put_project(const std::string& id, ProjectAuth auth);
    void remove_project(const std::string& id);

private:
    asio::any_io_executor ex_;
    std::shared_ptr<base::rt::WorkerPool> pool_;
    net::AsyncMutex engine_lock_;
    std::unique_ptr<mintrel::Mintrel> engine_;
    MemberId member_id_{};
    mutable std::mutex projects_mutex_;
    std::map<std::string, ProjectAuth> project_auth_;
};

// Loads `dir`/state.bin, or starts a fresh identity when there is none (writing nothing until
// the first save). Only a missing file counts as none: a file that is there and cannot be read
// fails the load, so it is never overwritten by a fresh identity. Throws P2pError: "creating
// <dir>: …", "reading mintrel state: …", "unknown state.bin format version", KeyStoreError
// (Locked, WrongDek), "malformed mintrel state: …", "restoring mintrel archive: …", a member id
// error; and a save's error when a plain file is sealed on the way (a key-store key and a
// version 1 file).
asio::awaitable<std::shared_ptr<MembershipAuth>> load_membership_state(
    asio::any_io_executor ex, std::shared_ptr<base::rt::WorkerPool> pool, std::filesystem::path dir,
    std::optional<StoreKey> store_key, const base::crypto::Ed25519SigningKey& member_key,
    MembershipOptions options = {});

// The whole file: the version byte (1 plain, 2 sealed under the key-store key), then the
// engine archive and the project list.
Bytes encode_state_file(const mintrel::Archive& archive,
                        const std::vector<std::pair<std::string, ProjectAuth>>& projects,
                        const std::optional<StoreKey>& store_key);
// The unsealed content alone, the part after the version byte of a plain file.
Bytes encode_state_content(const mintrel::Archive& archive,
                           const std::vector<std::pair<std::string, ProjectAuth>>& projects);
// The whole file from that content (which it wipes).
Bytes seal_state_content(Bytes content, const std::optional<StoreKey>& store_key);

// Writes the whole state: a snapshot of the engine and the project map, taken under save_lock,
// written with up to three attempts (pauses from the options). Nothing for a state without a
// folder, nor when the snapshot is the content state.bin already holds (`saved_content`, and
// the file is still there at its size): most sessions take in nothing new, and each would
// otherwise rewrite and flush the file twice. Throws P2pError "writing state.bin: …" or "persist task panicked: …" with the last
// attempt's error. A caller that stops waiting gives up its place; a write already running
// keeps save_lock until it ends, so two writes of the file never overlap.
asio::awaitable<void> save_membership_state(std::shared_ptr<MembershipAuth> auth);

// ---- lookups ----

// Throws P2pError "unknown project <id>".
ProjectAuth lookup_project_auth(const MembershipAuth& auth, const std::string& id);
// Whether the engine holds the project's membership document: "unknown project <id>" or "doc
// for project <id> vanished" otherwise.
asio::awaitable<void> require_project_membership_doc(std::shared_ptr<MembershipAuth> auth, std::string id);
// The member's access level in the project through the transitive membership of its
// membership document, none when it is not a member. Throws the lookups' errors and the member
// id's.
asio::awaitable<std::optional<mintrel::Access>> check_member_access(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                                 std::span<const std::uint8_t> member_id);
// The refusal of an entry for a project id that has one.
struct ProjectExists {
    std::string id;
    std::string text() const { return "project " + id + " already exists"; }
    std::string diagnostic() const { return "ProjectExists(" + id + ")"; }
};

// Adds a project's entry and saves; "project <id> already exists" (ProjectExists) for a present
// id (the entry stays as it was); when the save fails the entry is removed again and the save's
// error thrown.
asio::awaitable<void> add_project_auth(std::shared_ptr<MembershipAuth> auth, std::string id, ProjectAuth entry);

}  // namespace norvex::p2p
