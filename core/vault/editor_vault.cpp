/*
 * Keeps LaTeX projects as a database note plus a folder of files, and carries out the editor's
 * file operations on them. A caller's path is first split and checked by resolve_vault_path, then
 * given the project's folder as its first component by project_parts, and only then handed to a
 * Folder on the vault root. A list of one part therefore means the project folder itself, which
 * reading, writing and removing refuse. An OsError raised by a file operation leaves here as a
 * ServiceError. The note's front matter alone decides whether a note is a project; its folder may
 * be absent.
 */
#include "core/vault/editor_vault.hpp"

#include <algorithm>
#include <cerrno>
#include <array>

#include <fmt/format.h>

#include "base/beneath.hpp"
#include "base/codec/base64.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/error/service_error.hpp"
#include "core/storage/queries/notes.hpp"
#include "core/storage/queries/repair.hpp"

namespace norvex::core {

namespace fs = std::filesystem;
using base::beneath::Folder;
using base::beneath::Kind;
using base::beneath::OsError;
using base::beneath::Parts;
using base::sql::Connection;

// Becomes the content of the main file of each new project, whatever name that file is given.
const std::string_view kEditorMainTemplate =
    "\\documentclass{article}\n"
    "\n"
    "\\title{Untitled Document}\n"
    "\\author{Author}\n"
    "\\date{\\today}\n"
    "\n"
    "\\begin{document}\n"
    "\\maketitle\n"
    "\n"
    "\\section{Introduction}\n"
    "Hello, world!\n"
    "\n"
    "\\end{document}\n";

namespace {

// Entries are lower case and have no dot, because lower_extension returns words of that form. The
// array size must equal the number of entries: a spare slot would be an empty word, which a name
// ending in a dot would match.
constexpr std::array<std::string_view, 15> kTextExtensions = {"tex", "sty", "cls", "bib", "bst",
                                                              "def", "cfg", "fd",  "dtx", "ins",
                                                              "ltx", "txt", "bbx", "cbx", "lbx"};
// A listed extension wins over the content, so an svg goes out as base64 even though its bytes are
// readable text.
constexpr std::array<std::string_view, 15> kBinaryExtensions = {"png", "jpg", "jpeg", "pdf", "eps",
                                                                "svg", "gif", "bmp",  "tfm", "pfb",
                                                                "vf",  "map", "enc",  "otf", "ttf"};

[[noreturn]] void bad_request(std::string message) { throw ServiceError(ServiceError::BadRequest, std::move(message)); }
[[noreturn]] void internal(const OsError& e) { throw ServiceError(ServiceError::Internal, e.what()); }

// The vault root holds one folder per project; operations run below the root with the
// project's folder as their first component, so the folder itself is never followed either.
Folder vault_folder(const fs::path& vault_root) { return Folder(vault_root); }

// For note 7, {"a", "b.tex"} becomes {"note_7", "a", "b.tex"}, and an empty list becomes
// {"note_7"}, the project folder. `inside` must already have passed resolve_vault_path, since
// nothing is checked here.
Parts project_parts(int64_t note_id, const std::vector<std::string>& inside) {
    Parts p;
    p.reserve(inside.size() + 1);
    p.push_back(fmt::format("note_{}", note_id));
    p.insert(p.end(), inside.begin(), inside.end());
    return p;
}

// Both values go in unquoted, so each must be a single line: a line break inside one would start a
// further front-matter line. create_editor_project passes them through clean_single_line first.
std::string front_matter_block(std::string_view name, std::string_view main_file) {
    return fmt::format("---\n{}: true\nprojectName: {}\nmainFile: {}\n---\n", kEditorVaultMarker, name, main_file);
}

// ISO 8859-1: every byte becomes the character of the same number, so the editor saving the
// text back as it came writes bytes that still say what the file said (nothing turns into
// U+FFFD).
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    // A byte below 0x80 stays one byte and any other becomes two, so twice the input is always
    // enough.
    out.reserve(bytes.size() * 2);
    // The step through unsigned char matters where char is signed: 0xE9 would otherwise widen to a
    // huge number instead of U+00E9.
    for (const char ch : bytes) base::append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(ch)));
    return out;
}

std::string base64_of(std::string_view bytes) {
    return base::codec::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Only what follows the last dot counts: "fig.old.PNG" gives "png", and ".tex" gives "tex". A name
// without a dot, or with an extension that is not UTF-8, gives nothing, and read_op then judges
// the file by its bytes.
std::optional<std::string> lower_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!base::is_valid_utf8(ext)) return std::nullopt;
    return base::ascii_lower(ext);
}

bool contains(std::span<const std::string_view> list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

[[noreturn]] void not_found(std::string_view path) { throw ServiceError(ServiceError::NotFound, std::string(path)); }

// Only the two codes below pass for an absent entry. Other failures, such as denied permission,
// end as Internal, so they are not mistaken for a missing file.
Kind kind_or_missing(const Folder& f, const Parts& parts) {
    try {
        return f.kind(parts);
    } catch (const OsError& e) {
        // A link or file where a folder of the path should be: nothing of that name is there
        // for the editor.
        if (e.code() == ELOOP || e.code() == ENOTDIR) return Kind::Missing;
        // Never returns, which is why no return statement is needed after the catch block.
        internal(e);
    }
}

base::Json list_op(const Folder& f, const Parts& parts) {
    base::Json entries = base::Json::array();
    // A missing folder, or a path that names a file, gives an empty list rather than an error, so
    // a project whose folder does not exist yet can still be listed.
    if (kind_or_missing(f, parts) != Kind::Directory) return base::Json{{"kind", "list"}, {"entries", entries}};
    std::vector<base::beneath::Entry> list;
    try {
        list = f.list(parts);
    } catch (const OsError& e) {
        internal(e);
    }
    // Sorted by the raw bytes of the names, which puts "Z.tex" before "a.tex".
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : list) {
        // JSON text has to be UTF-8, while a file name may hold other bytes, hence the lossy
        // decoding. Whatever is not a directory is reported as "file".
        entries.push_back(base::Json{{"name", base::decode_utf8_lossy(e.name)},
                                     {"kind", e.kind == Kind::Directory ? "directory" : "file"}});
    }
    return base::Json{{"kind", "list"}, {"entries", std::move(entries)}};
}

base::Json read_op(const Folder& f, const Parts& parts, std::string_view caller_path) {
    // The size is tested first, so the project folder is refused without a look at the disk. The
    // error carries the path as the caller wrote it, not the one with the note folder in front.
    if (parts.size() < 2 || kind_or_missing(f, parts) != Kind::File) not_found(caller_path);
    std::string bytes;
    try {
        bytes = f.read_file(parts);
    } catch (const OsError& e) {
        internal(e);
    }
    const auto ext = lower_extension(parts.back());
    bool binary;
    // The extension is asked first and the bytes only when it is on neither list. An unlisted
    // "notes.md" is text if it is valid UTF-8 and binary if not.
    if (ext && contains(kTextExtensions, *ext)) {
        binary = false;
    } else if (ext && contains(kBinaryExtensions, *ext)) {
        binary = true;
    } else {
        binary = !base::is_valid_utf8(bytes);
    }
    if (binary) return base::Json{{"kind", "readFile"}, {"data", base64_of(bytes)}, {"binary", true}};
    // A file that is text by extension may still hold other bytes: a .tex with a lone 0xE9 takes
    // the Latin-1 way. The check runs before either branch, and only the first branch moves
    // `bytes`, so the second still sees them whole.
    std::string text = base::is_valid_utf8(bytes) ? std::move(bytes) : latin1_to_utf8(bytes);
    return base::Json{{"kind", "readFile"}, {"data", std::move(text)}, {"binary", false}};
}

void write_parts(const Folder& f, const Parts& parts, std::string_view data, bool base64) {
    if (parts.size() < 2) bad_request("cannot write the vault root as a file");
    std::string bytes;
    if (base64) {
        try {
            // Decoding is finished before the file is touched, so bad base64 leaves an existing
            // file as it was.
            const auto decoded = base::codec::base64_decode(data);
            bytes.assign(decoded.begin(), decoded.end());
        } catch (const base::codec::Base64Error&) {
            bad_request("invalid base64 data");
        }
    } else {
        bytes.assign(data);
    }
    try {
        f.write_file(parts, bytes, true, Folder::Existing::OwnRegularFile);
    } catch (const OsError& e) {
        // EINVAL and EMLINK tell of the target the caller chose, so they go back as BadRequest;
        // every other code is Internal.
        if (e.code() == EINVAL) bad_request("cannot write over something that is not a regular file");
        if (e.code() == EMLINK) bad_request("cannot write a file that has other hard links");
        internal(e);
    }
}

void remove_op(const Folder& f, const Parts& parts, bool recursive, std::string_view caller_path) {
    if (parts.size() < 2) bad_request("cannot remove the vault root");
    // Asked before removing, so that an absent path is answered with NotFound and the caller's own
    // path instead of Internal.
    if (kind_or_missing(f, parts) == Kind::Missing) not_found(caller_path);
    try {
        f.remove(parts, recursive);
    } catch (const OsError& e) {
        internal(e);
    }
}

}  // namespace

std::string clean_single_line(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    // Trimming comes last because breaks at the ends are spaces by now: "\nA\r\nB\n" ends as "A
    // B", with two spaces inside.
    return std::string(base::trim(s));
}

bool has_vault_marker(const FrontMatter& front_matter) { return is_vault_front_matter(front_matter); }

// Works on the text alone and never asks the disk: "a\b//./c.tex" gives {"a", "b", "c.tex"}. The
// checks run on the finished components, so a caller gets either a fully checked list or an
// exception.
std::vector<std::string> resolve_vault_path(std::string_view path) {
    std::string p(path);
    // Done before the test for a leading slash, so that "\x" is refused as absolute too.
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') bad_request("absolute paths are not allowed");
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is inclusive so that the text after a final slash gets its turn: "a/" yields "a"
    // and then an empty segment, which is dropped. For "ab" the end is 2, start becomes 3 and the
    // loop stops.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string seg = p.substr(start, end - start);
        if (!seg.empty() && seg != ".") parts.push_back(std::move(seg));
        start = end + 1;
    }
    for (const auto& seg : parts) {
        // Refused wherever it stands, even in "a/../b", which would stay inside the project.
        if (seg == "..") bad_request("path traversal is not allowed");
        // A NUL would end the name the system sees before the name the caller wrote.
        if (seg.find('\0') != std::string::npos) bad_request("path escapes the vault root");
        // The system refuses longer names; the caller hears it as a fault of its path.
        if (seg.size() > kMaxVaultNameBytes) {
            bad_request(fmt::format("file or folder name is too long (at most {} bytes)", kMaxVaultNameBytes));
        }
    }
    // Every folder of a project is made through a path like this one, so this bounds how deep a
    // project goes.
    if (parts.size() > kMaxVaultPathDepth) {
        bad_request(fmt::format("path is nested too deeply (at most {} levels)", kMaxVaultPathDepth));
    }
    return parts;
}

void write_vault_file(const fs::path& vault_root, int64_t note_id, std::string_view path, std::string_view data,
                      bool base64) {
    // Resolved first, so a bad path is refused before any file operation starts.
    const auto inside = resolve_vault_path(path);
    write_parts(vault_folder(vault_root), project_parts(note_id, inside), data, base64);
}

CreatedEditorProject create_editor_project(Connection& conn, const fs::path& vault_root, std::string_view project_name,
                                           const std::optional<std::string>& main_file,
                                           const std::optional<std::string>& source_id,
                                           std::optional<int64_t> project_id) {
    // Cleaning comes before the empty test, so a name of only spaces or line breaks also falls
    // back to the default.
    std::string name = clean_single_line(project_name);
    if (name.empty()) name = "Untitled";
    std::string main = main_file ? clean_single_line(*main_file) : std::string();
    if (main.empty()) main = "main.tex";
    // Checked before the note is inserted, so an unusable main file name leaves neither a note nor
    // a folder behind.
    const auto main_parts = resolve_vault_path(main);
    if (main_parts.empty()) bad_request("cannot write the vault root as a file");
    std::string source = source_id ? std::string(base::trim(*source_id)) : std::string();
    if (source.empty()) source = std::string(kEditorSourceDefault);

    // The note has to come first, because the project's folder is named after its id.
    const NoteRow note = service_call([&] {
        NewNote n;
        n.source_fk = ensure_paper_root(conn, source);
        n.project_fk = project_id;
        n.title = name;
        n.content = front_matter_block(name, main);
        return insert_note(conn, n);
    });
    try {
        write_vault_file(vault_root, note.id, main, kEditorMainTemplate, false);
    } catch (...) {
        // A project whose main file could not be written must not remain in the list, so its note
        // is taken back before the error goes on to the caller.
        delete_note(conn, note.id);
        throw;
    }
    return {note.id, name, main};
}

// An empty front-matter value counts like an absent one. The name falls back to the note's title
// and then to its id, as in "project 12", so the result is never empty. The caller checks the
// vault marker; this function does not.
EditorProjectEntry read_editor_manifest(const NoteRow& note, const FrontMatter& fm) {
    EditorProjectEntry e;
    e.note_id = note.id;
    const auto name = fm.find("projectName");
    if (name != fm.end() && !name->second.empty()) {
        e.project_name = name->second;
    } else if (!note.title.empty()) {
        e.project_name = note.title;
    } else {
        e.project_name = fmt::format("project {}", note.id);
    }
    const auto main = fm.find("mainFile");
    e.main_file = main != fm.end() && !main->second.empty() ? main->second : "main.tex";
    e.source_fk = note.source_fk;
    e.project_id = note.project_id;
    std::string t = base::format_utc_timestamp(note.updated_at);
    // Everything from the first dot on is dropped, so the time is kept to the second. Projects
    // changed within the same second therefore count as equal when list_editor_projects sorts
    // them.
    if (const size_t dot = t.find('.'); dot != std::string::npos) t.resize(dot);
    e.updated_at = std::move(t);
    return e;
}

std::vector<EditorProjectEntry> list_editor_projects(Connection& conn, std::optional<int64_t> project_id) {
    // Only a first sieve: instr also finds notes that merely mention the marker somewhere in their
    // text. A null ?2 turns the project filter off, and the creation order matters to the stable
    // sort below.
    static const std::string sql = fmt::format(
        "SELECT {} FROM NOTE WHERE instr(NOTE, ?1) > 0 AND (?2 IS NULL OR PROJECT_FK = ?2) ORDER BY CREATED_AT ASC",
        NOTE_COLUMNS);
    const auto rows = service_call([&] {
        auto st = conn.prepare(sql);
        st.bind_all(kEditorVaultMarker, project_id);
        return base::sql::all_rows(st, [](const base::sql::Row& r) { return NoteRow::from_row(r); });
    });
    std::vector<EditorProjectEntry> entries;
    for (const auto& n : rows) {
        const FrontMatter fm = parse_front_matter(n.content);
        // The parsed front matter has the last word, which drops notes that only mention the
        // marker.
        if (has_vault_marker(fm)) entries.push_back(read_editor_manifest(n, fm));
    }
    // Latest change first; the stable sort keeps creation order among equal times.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.updated_at.value_or("") > b.updated_at.value_or(""); });
    return entries;
}

std::vector<std::string> list_editor_project_files(const fs::path& vault_root, int64_t note_id) {
    std::vector<Parts> files;
    try {
        files = vault_folder(vault_root).walk_files(project_parts(note_id, {}));
    } catch (const OsError& e) {
        internal(e);
    }
    std::vector<std::string> out;
    out.reserve(files.size());
    for (const auto& parts : files) {
        std::string joined;
        for (const auto& p : parts) {
            // The separator goes in only once something is there, so {"a", "b.tex"} becomes
            // "a/b.tex" without a leading slash.
            if (!joined.empty()) joined += '/';
            joined += p;
        }
        out.push_back(base::decode_utf8_lossy(joined));
    }
    return out;
}

// Gives nothing when the note does not exist or lacks the vault marker. A missing folder is no
// error: the file list stays empty and the main file recorded in the note is returned unchecked.
std::optional<EditorProjectDoc> load_editor_project(Connection& conn, const fs::path& vault_root, int64_t note_id) {
    const auto note = get_note(conn, note_id);
    if (!note) return std::nullopt;
    const FrontMatter fm = parse_front_matter(note->content);
    if (!has_vault_marker(fm)) return std::nullopt;
    const EditorProjectEntry entry = read_editor_manifest(*note, fm);
    std::vector<std::string> files;
    if (kind_or_missing(vault_folder(vault_root), project_parts(note_id, {})) == Kind::Directory) {
        files = list_editor_project_files(vault_root, note_id);
        // binary_search below needs this order, and it also settles which .tex file counts as the
        // first.
        std::sort(files.begin(), files.end());
    }
    std::string main = entry.main_file;
    const auto has = [&](std::string_view f) { return std::binary_search(files.begin(), files.end(), f); };
    // If the recorded main file is gone, "main.tex" is taken, then the first .tex file in byte
    // order. With a recorded "old.tex" and the files "b.tex", "c.tex" and "fig.png", the answer is
    // "b.tex". Without a .tex file the recorded name stays.
    if (!files.empty() && !has(main)) {
        if (has("main.tex")) {
            main = "main.tex";
        } else {
            const auto tex = std::find_if(files.begin(), files.end(), [](const std::string& f) {
                const std::string low = base::ascii_lower(f);
                // The length test guards the subtraction, which would wrap around for names under
                // four characters. The lower-case copy serves only the test; the file's own
                // spelling is returned.
                return low.size() >= 4 && low.compare(low.size() - 4, 4, ".tex") == 0;
            });
            if (tex != files.end()) main = *tex;
        }
    }
    return EditorProjectDoc{std::move(main), entry.project_name};
}

base::Json run_vault_fs_op(const fs::path& vault_root, int64_t note_id, const VaultFsOp& op) {
    const auto inside = resolve_vault_path(op.path);
    const Folder f = vault_folder(vault_root);
    const Parts parts = project_parts(note_id, inside);
    // List and ReadFile return their own JSON from inside the switch; the operations that change
    // something break out of it and share the "ok" answer at the end.
    switch (op.kind) {
        case VaultFsOp::List: return list_op(f, parts);
        case VaultFsOp::ReadFile: return read_op(f, parts, op.path);
        // For a write, `binary` says that the data is base64, matching the form in which read_op
        // sends binary files.
        case VaultFsOp::WriteFile: write_parts(f, parts, op.data, op.binary); break;
        case VaultFsOp::Mkdir:
            try {
                // An empty path is accepted here, unlike for a write or a removal, and names the
                // project folder itself.
                f.make_dirs(parts);
            } catch (const OsError& e) {
                internal(e);
            }
            break;
        case VaultFsOp::Remove: remove_op(f, parts, op.recursive, op.path); break;
    }
    return base::Json{{"kind", "ok"}};
}

base::Json EditorProjectEntry::to_json() const {
    base::Json o = base::Json::object();
    o["noteId"] = note_id;
    o["projectName"] = project_name;
    o["mainFile"] = main_file;
    o["sourceFk"] = source_fk;
    // An absent value is written as null, so the key is present either way.
    o["projectId"] = project_id ? base::Json(*project_id) : base::Json();
    o["updatedAt"] = updated_at ? base::Json(*updated_at) : base::Json();
    return o;
}

base::Json EditorProjectDoc::to_json() const {
    base::Json o = base::Json::object();
    o["mainFile"] = main_file;
    // Stays empty: load_editor_project uses the file list only to choose the main file and does
    // not pass it on.
    o["files"] = base::Json::object();
    o["projectName"] = project_name;
    return o;
}

}  // namespace norvex::core
