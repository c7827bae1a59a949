/*
 * Makes a store's folder and files accessible to their owner alone. make_private creates missing
 * folders from the outermost inwards, opens the folder, and reaches the store and its side files
 * relative to that descriptor, stopping at the first failure. Modes are read and changed through
 * open descriptors, so the check and the change concern the same file.
 */
#include "tovik/privacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tovik {
namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string failure(const std::filesystem::path& path, int error) {
    return path.string() + ": " + std::strerror(error);
}

// Takes the group and other bits off an open file or folder.
bool restrict_to_owner(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // The mask keeps the set-id and sticky bits, so fchmod carries them over. A mode of 0644
    // becomes 0600; 0700 has nothing to remove and returns without a change.
    const mode_t mode = status.st_mode & 07777;
    if ((mode & 077) == 0) return true;
    return ::fchmod(fd, mode & ~static_cast<mode_t>(077)) == 0;
}

}  // namespace

std::expected<void, PrivacyFailure> make_private(const std::filesystem::path& folder,
                                                 std::string_view store_name) {
    // The flag tells the caller which part failed: false for the folder, true for the store or a
    // side file.
    auto folder_failure = [](std::string text) {
        return std::unexpected(PrivacyFailure{std::move(text), false});
    };
    auto store_failure = [](const std::filesystem::path& path, int error) {
        return std::unexpected(PrivacyFailure{failure(path, error), true});
    };
    if (!folder.is_absolute()) return folder_failure(folder.string() + ": not an absolute path");
    // Missing folders on the way are made owner-only too, as the XDG rules ask
    // of a base folder.
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // With only /a present, /a/b/c collects /a/b/c and then /a/b, so the next loop walks backwards
    // to make parents first. The root has no relative path, which ends the climb.
    for (auto at = folder; !std::filesystem::exists(at, ec) && at.has_relative_path();
         at = at.parent_path())
        missing.push_back(at);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return folder_failure(failure(*it, errno));

    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return folder_failure(failure(folder, errno));
    if (!restrict_to_owner(directory.get())) return folder_failure(failure(folder, errno));

    const std::string store(store_name);
    {
        // The 0600 applies only to a file created here; an existing one keeps its mode until
        // restrict_to_owner narrows it.
        Descriptor file(
            ::openat(directory.get(), store.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        if (file.get() < 0 || !restrict_to_owner(file.get()))
            return store_failure(folder / store, errno);
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string name = store + suffix;
        Descriptor file(::openat(directory.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            // Side files are opened without O_CREAT, so an absent one is normal and skipped.
            if (errno == ENOENT) continue;
            return store_failure(folder / name, errno);
        }
        if (!restrict_to_owner(file.get())) return store_failure(folder / name, errno);
    }
    return {};
}

std::expected<void, std::string> create_private(const std::filesystem::path& file) {
    // O_EXCL leaves an existing file untouched, and the resulting EEXIST counts as success.
    Descriptor made(::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A missing folder is left for the opening to name.
    if (made.get() < 0 && errno != EEXIST && errno != ENOENT)
        return std::unexpected(failure(file, errno));
    // The umask can only take bits away from 0600.
    return {};
}

}  // namespace tovik
