#pragma once

// File access confined to one folder. Every path is a list of plain components below the
// folder, and each component is opened with O_NOFOLLOW relative to the one before it, so no
// symbolic link anywhere on the way (planted before or during the call) can lead out of the
// folder. A link is seen as a link: it is listed and removed, never read through or written
// through.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::base::beneath {

// "<reason> (os error N)", the form every caller shows for an operating-system failure.
std::string os_error_text(int err);

class OsError : public std::runtime_error {
public:
    explicit OsError(int err) : std::runtime_error(os_error_text(err)), code_(err) {}
    int code() const { return code_; }

private:
    int code_;
};

enum class Kind { Missing, File, Directory, Symlink, Other };

struct Entry {
    std::string name;  // the raw bytes of the name
    Kind kind;         // of the entry itself, links not followed
};

// Components of a relative path; empty for the folder itself. The caller has refused "",
// ".", ".." and anything holding "/"; these functions refuse them again with EINVAL.
using Parts = std::vector<std::string>;

class Folder {
public:
    // The folder at `root` (which must be a directory; the root path itself is taken as given).
    explicit Folder(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // What is at the path, without following a link at its end; Missing when a component is
    // absent. A link on the way is an error (ELOOP/ENOTDIR) rather than Missing.
    Kind kind(const Parts& parts) const;
    // A regular file's bytes (ELOOP for a link, EISDIR for a folder).
    std::string read_file(const Parts& parts) const;
    // What a write may find at its path besides nothing.
    enum class Existing {
        Any,
        // Only a regular file with no other name: a FIFO or a device fails (EINVAL) at once
        // instead of waiting or writing elsewhere, a file with more than one hard link (EMLINK)
        // since its other names may lie outside the folder.
        OwnRegularFile,
    };
    // Creates or truncates the file; with `make_parents` the missing folders above it first.
    void write_file(const Parts& parts, std::string_view bytes, bool make_parents,
                    Existing existing = Existing::Any) const;
    // Creates the folder and its missing parents (0777 before the umask); an existing folder
    // is no error. The root itself is created when missing.
    void make_dirs(const Parts& parts) const;
    // The folder's entries, unsorted.
    std::vector<Entry> list(const Parts& parts) const;
    // Removes a file or link (the link itself), an empty folder, or with `recursive` a folder
    // and everything below it (links inside are removed, never followed).
    void remove(const Parts& parts, bool recursive) const;
    // Every non-folder entry below the path, depth first, as components relative to it. However
    // deep the tree, only a few descriptors are open at a time; so for remove.
    std::vector<Parts> walk_files(const Parts& parts) const;

private:
    std::filesystem::path root_;
};

}  // namespace norvex::base::beneath
