/*
 * Keeps the membership engine and the project map in step with state.bin. Loading reads and, if
 * needed, unseals the file on the worker pool, rebuilds the engine and fills the map; saving goes
 * the other way, from an engine snapshot and a copy of the map through encoding and sealing to a
 * retried write. Engine access goes through run_engine, which runs one job at a time on the pool,
 * while the map has its own mutex and can be read without waiting for the engine. The digest in
 * saved_content links the two directions: it lets a save that would change nothing skip the write.
 */
#include "p2p/auth/membership.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/codec/record.hpp"
#include "base/files.hpp"
#include "mintrel/archive.hpp"
#include "mintrel/engine.hpp"
#include "p2p/node/blocking.hpp"
#include "p2p/node/error.hpp"

namespace norvex::p2p {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

// The length is checked first, since the copy into the fixed array would overrun it with longer
// input: 33 bytes fail here, before anything is copied. Group and document ids pass through here
// too, so the errors say "member id" for them as well.
MemberId parse_member_id(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) throw P2pError("member id is not a valid Ed25519 key: not 32 bytes");
    MemberId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    if (!crypto::ed25519_point_is_valid(id)) {
        throw P2pError("member id is not a valid Ed25519 key: not a point on the curve");
    }
    return id;
}

// Both paths lie in the same folder, so the rename stays within one file system. The temporary
// name is fixed, so two writes at once would share that file; save_membership_state prevents this
// by keeping save_lock with each running write.
void write_state_file(const fs::path& dir, std::span<const std::uint8_t> content) {
    base::write_file_atomic_via(dir / kStateFileName, dir / kStateTempName,
                                std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                                0600);
}

// The engine must not be null, because the member id is read from it here. This also relies on
// engine_ being declared before member_id_ in the class: members are initialised in declaration
// order, whatever the order of this list.
MembershipAuth::MembershipAuth(const asio::any_io_executor& ex, std::shared_ptr<base::rt::WorkerPool> pool,
                               std::optional<fs::path> d, std::optional<StoreKey> key,
                               std::unique_ptr<mintrel::Mintrel> engine, MembershipOptions o)
    : dir(std::move(d)),
      store_key(std::move(key)),
      options(std::move(o)),
      op_lock(ex),
      save_lock(ex),
      ex_(ex),
      pool_(std::move(pool)),
      engine_lock_(ex),
      engine_(std::move(engine)),
      member_id_(engine_->id().bytes) {}

// Defined here because the header only forward-declares the engine, and the unique_ptr needs the
// complete type to delete it.
MembershipAuth::~MembershipAuth() = default;

// Without a folder, save_membership_state returns at once, so callers use the same code paths as
// for a stored state. Engine jobs still run on the given pool.
std::shared_ptr<MembershipAuth> MembershipAuth::in_memory(const asio::any_io_executor& ex,
                                                          std::shared_ptr<base::rt::WorkerPool> pool,
                                                          const crypto::Ed25519SigningKey& member_key) {
    return std::make_shared<MembershipAuth>(ex, std::move(pool), std::nullopt, std::nullopt,
                                            std::make_unique<mintrel::Mintrel>(mintrel::Mintrel::generate(member_key)),
                                            MembershipOptions{});
}

// The guard is shared with the pool job, so cancelling the waiting coroutine does not free the
// engine while the job still uses it. shared_from_this requires the object to be owned by a shared
// pointer already and throws std::bad_weak_ptr otherwise.
asio::awaitable<void> MembershipAuth::run_engine(std::function<void(mintrel::Mintrel&)> f) {
    auto guard = std::make_shared<net::AsyncMutex::Guard>(co_await engine_lock_.lock());
    // The job keeps the state and the lock until it has run, whoever still waits for it.
    auto job_on_pool = [self = shared_from_this(), job = std::move(f)] { job(*self->engine_); };
    co_await run_blocking(*pool_, std::move(job_on_pool), guard);
}

// Returns a copy, so the caller holds nothing that a later put_project or remove_project could
// change or invalidate once the mutex is released.
std::optional<ProjectAuth> MembershipAuth::find_project(const std::string& id) const {
    std::lock_guard lock(projects_mutex_);
    auto it = project_auth_.find(id);
    if (it == project_auth_.end()) return std::nullopt;
    return it->second;
}

// The entries come out sorted by id, because the map is ordered. An unchanged map therefore gives
// the same list each time, which the digest comparison in save_membership_state depends on.
std::vector<std::pair<std::string, ProjectAuth>> MembershipAuth::project_entries() const {
    std::lock_guard lock(projects_mutex_);
    return {project_auth_.begin(), project_auth_.end()};
}

// Lookup and insertion happen under one hold of the mutex, so of two callers racing with the same
// id just one gets true.
bool MembershipAuth::insert_project_if_absent(const std::string& id, ProjectAuth auth) {
    std::lock_guard lock(projects_mutex_);
    return project_auth_.emplace(id, std::move(auth)).second;
}

void MembershipAuth::put_project(const std::string& id, ProjectAuth auth) {
    std::lock_guard lock(projects_mutex_);
    project_auth_.insert_or_assign(id, std::move(auth));
}

void MembershipAuth::remove_project(const std::string& id) {
    std::lock_guard lock(projects_mutex_);
    project_auth_.erase(id);
}

Bytes encode_state_content(const mintrel::Archive& archive,
                           const std::vector<std::pair<std::string, ProjectAuth>>& projects) {
    std::vector<mintrel::NodeBinding> bindings;
    bindings.reserve(projects.size());
    for (const auto& [id, auth] : projects) bindings.push_back({id, auth.group_id, auth.membership_doc_id});
    return mintrel::encode_membership_state(archive, bindings);
}

// Puts the version byte in front: 2 and the sealed bytes with a key, 1 and the bare payload
// without. load_membership_state chooses how to read the file by that byte. The payload is taken
// by value, so callers that want their only copy wiped have to move it in.
Bytes seal_state_content(Bytes payload, const std::optional<StoreKey>& store_key) {
    Bytes out;
    if (store_key) {
        auto sealed = seal_xchacha(store_key->span(), payload);
        out.reserve(1 + sealed.size());
        out.push_back(2);
        out.insert(out.end(), sealed.begin(), sealed.end());
    } else {
        out.reserve(1 + payload.size());
        out.push_back(1);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // The payload holds the engine's secrets.
    crypto::secure_wipe(payload.data(), payload.size());
    return out;
}

// Builds the file without looking at saved_content or the disk. The temporary content is moved
// straight into the sealing step, which wipes it.
Bytes encode_state_file(const mintrel::Archive& archive, const std::vector<std::pair<std::string, ProjectAuth>>& projects,
                        const std::optional<StoreKey>& store_key) {
    return seal_state_content(encode_state_content(archive, projects), store_key);
}

namespace {

// Suspends the coroutine instead of blocking its thread. Cancelling it makes the wait throw
// operation_aborted.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

bool is_abort(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

// Runs in three stages: an engine job takes the snapshot, a pool job encodes it and compares
// digests, and further pool jobs try the write. save_lock is held throughout and the engine lock
// only for the first stage, so the engine is free for others during the slow file work. A caller
// may hold op_lock but not save_lock, which is taken here.
asio::awaitable<void> save_membership_state(std::shared_ptr<MembershipAuth> auth) {
    if (!auth->dir) co_return;
    // Shared with every write job: a write that is running keeps the lock, so the next save
    // waits for it even when this caller has walked away.
    auto guard = std::make_shared<net::AsyncMutex::Guard>(co_await auth->save_lock.lock());

    auto archive = co_await auth->with_engine(
        [](mintrel::Mintrel& m) { return std::make_shared<const mintrel::Archive>(m.into_archive()); });
    // The project list as it is after the snapshot.
    auto projects = auth->project_entries();
    struct Encoded {
        MembershipAuth::SavedContent saved;
        std::shared_ptr<const Bytes> file;  // none: the file holds this content already
    };
    // Captures copies only, because the job can outlive the waiting coroutine. saved_content is
    // read here, while save_lock is held.
    auto encode = [archive, entries = std::move(projects), key = auth->store_key, known = auth->saved_content,
                   path = *auth->dir / kStateFileName] {
        auto plain = encode_state_content(*archive, entries);
        Encoded e;
        // Taken over the content before sealing, so the comparison does not depend on what sealing
        // adds.
        e.saved.digest = crypto::blake3(plain);
        if (known && known->digest == e.saved.digest) {
            // The file is looked at too: one that went away, or was replaced, is written again.
            struct stat st {};
            // The match holds only for a regular file of the noted size; a missing file, or one
            // that was truncated, falls through to a new write.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) == known->file_size) {
                crypto::secure_wipe(plain.data(), plain.size());
                return e;
            }
        }
        e.file = std::make_shared<const Bytes>(seal_state_content(std::move(plain), key));
        // The size of the whole file, version byte included: 500 bytes of content in a plain file
        // are noted as 501, which is what stat reports for it.
        e.saved.file_size = e.file->size();
        return e;
    };
    auto encoded = co_await run_blocking(auth->pool(), std::move(encode));
    if (!encoded.file) co_return;
    auto content = std::move(encoded.file);

    std::string last_error;
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        try {
            // Each attempt shares the same encoded bytes, so a retry writes the same snapshot even
            // if the engine or map has changed since. Later changes wait for the next save.
            auto write = [where = *auth->dir, content, writer = auth->options.write_state] { writer(where, *content); };
            co_await run_blocking(auth->pool(), std::move(write), guard);
            // Only a save that saw its write land notes it: one whose caller walked away leaves
            // the next save to write again, which costs a write and never loses one.
            auth->saved_content = encoded.saved;
            co_return;
        } catch (const std::system_error& e) {
            // A cancelled wait is not a failed write, so it ends the save instead of using up an
            // attempt.
            if (is_abort(e)) throw;
            last_error = std::string("writing state.bin: ") + e.what();
        } catch (const P2pError& e) {
            if (e.find<share::model::TaskFailure>()) {
                last_error = std::string("persist task panicked: ") + e.what();
            } else {
                last_error = std::string("writing state.bin: ") + e.what();
            }
        }
        // Attempt 1 uses pause 0 and attempt 2 pause 1, by default 50 and 100 ms; the third
        // failure goes straight to the throw. The index must stay below the two entries of
        // retry_pauses. An abort during the pause leaves the function, since this line is outside
        // the try block.
        if (attempt < 3) co_await pause(auth->options.retry_pauses[attempt - 1]);
    }
    throw P2pError(std::move(last_error));
}

// File access, decoding and the engine's restoration run in one pool job that owns copies of its
// inputs. The object is built only after that job has succeeded, so a failure leaves no
// half-loaded state behind.
asio::awaitable<std::shared_ptr<MembershipAuth>> load_membership_state(asio::any_io_executor ex,
                                                                      std::shared_ptr<base::rt::WorkerPool> pool,
                                                                      fs::path dir, std::optional<StoreKey> store_key,
                                                                      const crypto::Ed25519SigningKey& member_key,
                                                                      MembershipOptions options) {
    const fs::path path = dir / kStateFileName;
    struct Loaded {
        std::unique_ptr<mintrel::Mintrel> engine;
        std::vector<mintrel::NodeBinding> bindings;
        bool was_plain = false;
        std::optional<MembershipAuth::SavedContent> content;
    };
    auto load = [dir, path, store_key, member_key]() -> Loaded {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Saved at once, since later library calls may overwrite errno.
            const int err = errno;
            if (err != ENOENT) {
                throw P2pError("reading mintrel state: " + std::generic_category().message(err),
                               std::error_code(err, std::generic_category()));
            }
            try {
                base::create_private_dir(dir);
            } catch (const std::system_error& e) {
                throw P2pError("creating " + dir.string() + ": " + e.code().message(), e.code());
            }
            try {
                // No SavedContent is given, so the first save finds no digest to match and writes
                // the file.
                return Loaded{std::make_unique<mintrel::Mintrel>(mintrel::Mintrel::generate(member_key)), {}, false, std::nullopt};
            } catch (const std::exception& e) {
                throw P2pError(std::string("generating mintrel instance: ") + e.what());
            }
        }
        std::string bytes;
        try {
            bytes = base::read_file(path);
        } catch (const std::system_error& e) {
            throw P2pError(std::string("reading mintrel state: ") + e.what(), e.code());
        }
        // Declared after bytes, so it is destroyed first and wipes the buffer while it still
        // exists, on a normal return as well as on an exception. The payload of a plain file
        // points into that buffer and must not leave this lambda.
        struct Wipe {
            std::string& s;
            ~Wipe() { crypto::secure_wipe(s.data(), s.size()); }
        } wipe{bytes};
        // Has to come before the version byte is read, as an empty file has no first byte.
        if (bytes.empty()) throw P2pError("unknown state.bin format version");
        const auto all = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        std::optional<crypto::SecretBuffer> opened;
        std::span<const std::uint8_t> payload;
        const std::uint8_t version = all[0];
        if (version == 1) {
            payload = all.subspan(1);
        } else if (version == 2) {
            // A sealed file without a key is reported as Locked, and one that the given key does
            // not open as WrongDek, so callers can tell the two apart.
            if (!store_key) throw P2pError::of(KeyStoreError{KeyStoreError::Kind::Locked});
            opened = open_xchacha(store_key->span(), all.subspan(1));
            if (!opened) throw P2pError::of(KeyStoreError{KeyStoreError::Kind::WrongDek});
            payload = opened->span();
        } else {
            throw P2pError("unknown state.bin format version");
        }
        mintrel::MembershipState state;
        try {
            state = mintrel::decode_membership_archive(payload);
        } catch (const std::exception& e) {
            throw P2pError(std::string("malformed mintrel state: ") + e.what());
        }
        try {
            auto engine = std::make_unique<mintrel::Mintrel>(mintrel::Mintrel::try_from_archive(state.archive, member_key));
            // The digest covers the payload without the version byte, the same range that a save
            // hashes, so the two can be compared.
            return Loaded{std::move(engine), std::move(state.node_bindings), version == 1,
                          MembershipAuth::SavedContent{crypto::blake3(payload), bytes.size()}};
        } catch (const std::exception& e) {
            throw P2pError(std::string("restoring mintrel archive: ") + e.what());
        }
    };
    auto loaded = co_await run_blocking(*pool, std::move(load));

    auto auth = std::make_shared<MembershipAuth>(ex, std::move(pool), dir, std::move(store_key),
                                                 std::move(loaded.engine), std::move(options));
    for (const auto& b : loaded.bindings) {
        ProjectAuth entry;
        // Ids from the file are checked like any others, so one malformed binding fails the whole
        // load. A missing group id stays empty, and managed_entry later refuses such a project.
        if (b.group_id) entry.group_id = parse_member_id(*b.group_id);
        entry.membership_doc_id = parse_member_id(b.doc_id);
        auth->put_project(b.project_id, std::move(entry));
    }
    // A plain file meets a key-store key: it is sealed before anything else runs, so what it
    // holds does not count as saved.
    if (!(loaded.was_plain && auth->store_key)) auth->saved_content = loaded.content;
    if (loaded.was_plain && auth->store_key) co_await save_membership_state(auth);
    co_return auth;
}

// The error for an id that is not in the map is thrown here for the other lookups too. The result
// is a copy and does not follow later changes of the map.
ProjectAuth lookup_project_auth(const MembershipAuth& auth, const std::string& id) {
    auto entry = auth.find_project(id);
    if (!entry) throw P2pError("unknown project " + id);
    return *entry;
}

asio::awaitable<void> require_project_membership_doc(std::shared_ptr<MembershipAuth> auth, std::string id) {
    const auto entry = lookup_project_auth(*auth, id);
    // Hands back a bool instead of the document, because handles may not be used outside the
    // engine job.
    auto find = [doc = entry.membership_doc_id](mintrel::Mintrel& m) {
        return m.get_document(mintrel::DocumentId{doc}) != nullptr;
    };
    const bool present = co_await auth->with_engine(std::move(find));
    if (!present) throw P2pError("doc for project " + id + " vanished");
}

// The span is copied into an array before the first wait in the body. An asio awaitable starts
// only when it is awaited, so the bytes behind the span must still be alive at that point.
asio::awaitable<std::optional<mintrel::Access>> check_member_access(std::shared_ptr<MembershipAuth> auth, std::string id,
                                                                    std::span<const std::uint8_t> member_id) {
    const auto entry = lookup_project_auth(*auth, id);
    const MemberId member = parse_member_id(member_id);
    // Keeps two empty results apart: a missing document becomes an error, while a member not found
    // in an existing document returns no level.
    struct Answer {
        bool doc_found = false;
        std::optional<mintrel::Access> level;
    };
    auto lookup = [doc_id = entry.membership_doc_id, member](mintrel::Mintrel& m) {
        Answer a;
        auto doc = m.get_document(mintrel::DocumentId{doc_id});
        if (!doc) return a;
        a.doc_found = true;
        const auto members = doc->group().transitive_members();
        auto it = members.find(mintrel::Identifier{member});
        if (it != members.end()) a.level = it->second.access;
        return a;
    };
    auto answer = co_await auth->with_engine(std::move(lookup));
    if (!answer.doc_found) throw P2pError("doc for project " + id + " vanished");
    co_return answer.level;
}

// The entry goes into the map before the save, because the save copies the map to build the file.
// If another save runs meanwhile, it may include the entry as well.
asio::awaitable<void> add_project_auth(std::shared_ptr<MembershipAuth> auth, std::string id, ProjectAuth entry) {
    if (!auth->insert_project_if_absent(id, std::move(entry))) throw P2pError::of(ProjectExists{id});
    std::exception_ptr failure;
    try {
        co_await save_membership_state(auth);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Reached only when this call inserted the entry itself, as a present id was refused
        // above, so an older entry is not removed by this rollback.
        auth->remove_project(id);
        std::rethrow_exception(failure);
    }
}

}  // namespace norvex::p2p
